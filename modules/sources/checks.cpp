/*
 * Checks sources, map servers and mapping presets before they are written, and decides who may
 * delete countries and built-in categories. attach_source_checks hangs the checks on the resources
 * as hooks. A create is checked as given; an update of a source or map server is checked on the
 * stored data with the changes merged in, because some rules compare two fields. A check stops at
 * the first broken rule and returns its message. The checks leave the data as it is;
 * unescape_url_braces rewrites the address in place and therefore runs before check_map_server.
 */
#include "modules/sources/checks.h"

#include <re2/re2.h>

#include <algorithm>
#include <limits>
#include <vector>

#include "kernel/url.h"

namespace vuo {

bool is_style_colour(std::string_view text) {
    // Compiled once, on the first call, and shared afterwards; C++ makes the initialisation of a
    // local static thread-safe. The alternatives list exact lengths, so "#fff" matches and "#ffff"
    // does not.
    static const RE2 colour("^#([0-9a-fA-F]{3}|[0-9a-fA-F]{6}|[0-9a-fA-F]{8})$");
    return RE2::FullMatch(re2::StringPiece(text.data(), text.size()), colour);
}

namespace {

const char* const kHiddenKey = "********";

// Returns a pointer into data, valid while data lives and is not changed. A member holding JSON
// null gives a pointer to that null and not nullptr, so callers that accept null have to test for
// it.
const Json* member(const Json& data, const char* name) {
    if (!data.is_object()) return nullptr;
    auto it = data.find(name);
    return it == data.end() ? nullptr : &*it;
}

// Missing, non-text and blank values all come back as "", so callers need one test for emptiness.
std::string trimmed_text(const Json& data, const char* name) {
    const Json* v = member(data, name);
    if (!v || !v->is_string()) return "";
    const std::string& s = v->get_ref<const std::string&>();
    std::size_t b = s.find_first_not_of(" \t\r\n\f\v");
    if (b == std::string::npos) return "";
    std::size_t e = s.find_last_not_of(" \t\r\n\f\v");
    return s.substr(b, e - b + 1);
}

// The fallback stands in for a missing, null or non-text member; an empty text is returned as it
// is.
std::string text_or(const Json& data, const char* name, const char* fallback) {
    const Json* v = member(data, name);
    return v && v->is_string() ? v->get<std::string>() : std::string(fallback);
}

// Fractions and numbers beyond the signed 64-bit range count as missing.
std::int64_t int_or(const Json& data, const char* name, std::int64_t fallback) {
    const Json* v = member(data, name);
    if (!v || !v->is_number_integer()) return fallback;
    // The JSON library keeps signed and unsigned integers apart. An unsigned value is compared
    // with the signed maximum before the cast, which would otherwise turn a huge number into a
    // negative one.
    if (v->is_number_unsigned()) {
        auto u = v->get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return fallback;
        return static_cast<std::int64_t>(u);
    }
    return v->get<std::int64_t>();
}

// Both ends are included. Text such as "5" is not a number here, and NaN fails because its
// comparisons are false.
bool number_within(const Json& v, double low, double high) {
    if (!v.is_number()) return false;
    double d = v.get<double>();
    return d >= low && d <= high;
}

// A missing or null style passes, but an option that is present must have the right type, so a
// null colour or width is refused. Options not named here are let through unchecked.
Result<void> check_style(const Json& data) {
    const Json* style = member(data, "style");
    if (!style || style->is_null()) return {};
    if (!style->is_object())
        return invalid("The style must be a set of drawing options, such as {\"color\": \"#2b8a3e\"}.");
    if (const Json* c = member(*style, "color"))
        if (!c->is_string() || !is_style_colour(c->get_ref<const std::string&>()))
            return invalid("The style colour must look like #2b8a3e.");
    if (const Json* w = member(*style, "width"); w && !number_within(*w, 0, 50))
        return invalid("The line width must be a number from 0 to 50.");
    if (const Json* o = member(*style, "opacity"); o && !number_within(*o, 0, 1))
        return invalid("The opacity must be a number from 0 (invisible) to 1 (solid).");
    if (const Json* l = member(*style, "label_field"); l && !l->is_string())
        return invalid("The label field must be the name of a column.");
    return {};
}

bool contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

}  // namespace

Result<void> check_web_address(const std::string& address, const std::string& label) {
    auto url = parse_url(address);
    if (!url) {
        // Recognises the wrong-scheme case by the exact wording of the parse_url error. If that
        // wording changes, the address is still refused, but with the more general message below.
        if (url.error().message == "must be an http or https address")
            return invalid(label + " must start with http:// or https://.");
        return invalid(label + " is not a web address. Use one that starts with http:// or https://.");
    }
    if (url->scheme != "http" && url->scheme != "https") return invalid(label + " must start with http:// or https://.");
    return {};
}

Result<void> check_source_settings(const Json& data) {
    // A missing or non-text kind is treated as "vector", for which the address is optional. An
    // address that is given is checked whatever the kind.
    std::string kind = text_or(data, "kind", "vector");
    std::string uri = trimmed_text(data, "uri");
    bool needs_address = kind == "tiles" || kind == "wms" || kind == "stream";
    if (needs_address && uri.empty())
        return invalid("A source of this kind needs an address. Fill in the web address of the " + kind + " service.");
    if (!uri.empty())
        if (auto r = check_web_address(uri, "The source address"); !r) return r;
    return check_style(data);
}

Result<void> check_map_server(const Json& data) {
    std::string url = trimmed_text(data, "url");
    if (auto r = check_web_address(url, "The map server address"); !r) return r;
    // What a reader without the right to change the server sees; given back as it is, the key would be lost.
    if (contains(url, kHiddenKey))
        return invalid("The map server address still holds a hidden key (********). Type the key again.");
    const Json* kind = member(data, "kind");
    // A server without a usable kind is held to the tile rules, so its address needs the three
    // placeholders as well.
    bool xyz = !kind || !kind->is_string() || *kind == "xyz";
    if (xyz && !(contains(url, "{z}") && contains(url, "{x}") && contains(url, "{y}")))
        return invalid("A tile server address must contain {z}, {x} and {y}, for example "
                       "https://tiles.example.org/{z}/{x}/{y}.png.");
    std::string step = text_or(data, "time_step", "none");
    // Refuses when both sides agree: step "none" with {time} in the address (true and true), or
    // step "day" without it (false and false). A date step and {time} must come together.
    if ((step == "none") == contains(url, "{time}"))
        return invalid("A service that changes with the date needs {time} in its address, where the date goes, and a "
                       "date step of day or month. Without a date step, leave {time} out.");
    // The fallbacks fill in a missing end of the range: a min_zoom of 20 without a max_zoom is
    // compared with 19 and refused. Equal levels pass.
    if (int_or(data, "min_zoom", 0) > int_or(data, "max_zoom", 19))
        return invalid("The smallest zoom level cannot be larger than the largest.");
    return {};
}

Result<void> check_mapping(const Json* mapping) {
    if (!mapping || !mapping->is_object())
        return invalid("The column mapping must be a set of settings such as {\"lat\": \"latitude\", \"lon\": "
                       "\"longitude\"}.");
    static const std::vector<std::string> known = {"lat", "lon", "wkt", "id", "label", "properties", "types"};
    // Object members come in ascending byte order.
    for (const auto& item : mapping->items())
        if (std::find(known.begin(), known.end(), item.key()) == known.end())
            return invalid("The mapping has an unknown setting \"" + item.key() +
                           "\". You can use: lat, lon, wkt, id, label, properties, types.");
    // A null is refused here, unlike for "properties" and "types" below; a column that is not used
    // has to be left out.
    for (const char* key : {"lat", "lon", "wkt", "id", "label"})
        if (const Json* v = member(*mapping, key); v && !v->is_string())
            return invalid("\"" + std::string(key) + "\" must be the name of a column.");
    // Null, "*" and a list of texts pass, including an empty list, for which all_of is true.
    // Another text, such as a single column name, is refused.
    if (const Json* p = member(*mapping, "properties"); p && !p->is_null() && !(p->is_string() && *p == "*")) {
        bool names = p->is_array() && std::all_of(p->begin(), p->end(), [](const Json& v) { return v.is_string(); });
        if (!names) return invalid("\"properties\" must be a list of column names, or \"*\" for every column.");
    }
    if (const Json* t = member(*mapping, "types"); t && !t->is_null()) {
        if (!t->is_object()) return invalid("\"types\" must pair column names with a type.");
        static const std::vector<std::string> types = {"int", "float", "bool", "text", "time"};
        for (const auto& item : t->items()) {
            const Json& v = item.value();
            if (!v.is_string() || std::find(types.begin(), types.end(), v.get<std::string>()) == types.end())
                return invalid("The type of column \"" + item.key() + "\" must be one of: int, float, bool, text, time.");
        }
    }
    return {};
}

void unescape_url_braces(Json& data) {
    if (!data.is_object()) return;
    auto it = data.find("url");
    if (it == data.end() || !it->is_string()) return;
    std::string url = it->get<std::string>();
    // Percent escapes may use either letter case, so both spellings are listed. "%7Bz%7D" becomes
    // "{z}", the form check_map_server looks for.
    for (auto [from, to] : {std::pair{"%7B", "{"}, {"%7b", "{"}, {"%7D", "}"}, {"%7d", "}"}}) {
        std::size_t pos = 0;
        while ((pos = url.find(from, pos)) != std::string::npos) {
            // Three characters shrink to one, so moving on by one resumes the search right after
            // the new brace.
            url.replace(pos, 3, to);
            pos += 1;
        }
    }
    *it = url;
}

// Lets a partial update be checked against fields it does not mention: with a stored min_zoom of
// 5, a change of max_zoom to 3 yields 5 and 3 together and is refused. Works on a copy, so the
// stored document stays untouched.
Json merged_data(const Document& stored, const Json& changes) {
    Json data = stored.data.is_object() ? stored.data : Json::object();
    if (changes.is_object())
        for (const auto& item : changes.items()) data[item.key()] = item.value();
    return data;
}

Result<void> refuse_builtin_delete(bool allowed, const std::string& what) {
    if (allowed) return {};
    return forbidden(what + ", are part of Vuo Zurur and cannot be deleted");
}

void attach_source_checks(Registry& reg) {
    extend_resource(reg, "sources", [](Resource& r) {
        r.before_create.push_back([](const Context&, NewDoc& doc) { return check_source_settings(doc.data); });
        r.before_update.push_back([](const Context&, const Document& stored, Json& changes) {
            return check_source_settings(merged_data(stored, changes));
        });
    });
    extend_resource(reg, "map_servers", [](Resource& r) {
        r.before_create.push_back([](const Context&, NewDoc& doc) {
            unescape_url_braces(doc.data);
            return check_map_server(doc.data);
        });
        r.before_update.push_back([](const Context&, const Document& stored, Json& changes) {
            // Must come before the merge, so that the merged copy holds the plain braces and the
            // changed address is kept in the same form.
            unescape_url_braces(changes);
            return check_map_server(merged_data(stored, changes));
        });
    });
    extend_resource(reg, "mapping_presets", [](Resource& r) {
        r.before_create.push_back([](const Context&, NewDoc& doc) { return check_mapping(member(doc.data, "mapping")); });
        r.before_update.push_back([](const Context&, const Document&, Json& changes) -> Result<void> {
            // An update that leaves the mapping out has nothing to check. An explicit null is
            // present, so it reaches check_mapping and is refused; on create, a missing mapping is
            // refused too.
            const Json* mapping = member(changes, "mapping");
            if (!mapping) return {};
            return check_mapping(mapping);
        });
    });
    extend_resource(reg, "countries", [](Resource& r) {
        r.before_delete.push_back(
            [](const Context& ctx, const Document&) { return refuse_builtin_delete(ctx.actor.system, "countries"); });
    });
    extend_resource(reg, "categories", [](Resource& r) {
        r.before_delete.push_back([](const Context& ctx, const Document& doc) {
            const Json* builtin = member(doc.data, "builtin");
            // Just a boolean true marks a category as built in; a missing flag, a null or the text
            // "true" does not. The system actor may delete built-in ones as well.
            bool is_builtin = builtin && builtin->is_boolean() && builtin->get<bool>();
            return refuse_builtin_delete(!is_builtin || ctx.actor.system, "built-in categories");
        });
    });
}

}  // namespace vuo
