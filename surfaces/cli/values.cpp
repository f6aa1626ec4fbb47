/*
 * Merges up to three layers of values into one JSON object: a file, a body, then single name=value
 * items. Each layer writes its keys into the same object, so the order of the steps in
 * build_values is what decides which value survives. An item passes through apply_set, which picks
 * a reading of the text from the form of the item first and from the field's declaration second.
 * The first failure ends the build and comes back as an error, without the partly filled object.
 */
#include "surfaces/cli/values.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>

#include "kernel/text.h"
#include "kernel/validate/json_depth.h"

namespace vuo {
namespace {

const char* const example = "{\"name\": \"Roads\"}";

// The whole file as UTF-8 text; none when it cannot be read or is not UTF-8.
std::optional<std::string> read_text_file(const std::filesystem::path& path) {
    std::error_code ec;
    // Opening a directory as a stream can succeed on Linux, so it is ruled out first. The
    // error_code form does not throw when the path cannot be examined; it answers false and the
    // open below decides.
    if (std::filesystem::is_directory(path, ec)) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad() || !valid_utf8(text)) return std::nullopt;
    return text;
}

// Any JSON value, or none with `fault` set; never throws. Values given on the command line are outside text.
std::optional<Json> parse_json(std::string_view text, JsonFault& fault) { return read_json_text(text, fault); }

Error too_deep(const std::string& what) { return invalid(what + ": " + std::string(kJsonTooDeep)); }

// The first entry with a matching name wins, and entries of another shape are skipped. The result
// points into `fields`, so it is good only as long as that array is alive and unchanged.
const Json* declared_field(const Json& fields, const std::string& name) {
    if (!fields.is_array()) return nullptr;
    for (const auto& f : fields) {
        if (!f.is_object()) continue;
        auto n = f.find("name");
        if (n != f.end() && n->is_string() && n->get<std::string>() == name) return &f;
    }
    return nullptr;
}

// A field that is not declared, or has no string kind, counts as text. Unknown names are therefore
// not refused here; their value is stored as a string.
std::string declared_kind(const Json& fields, const std::string& name) {
    const Json* f = declared_field(fields, name);
    if (!f) return "text";
    auto k = f->find("kind");
    return (k != f->end() && k->is_string()) ? k->get<std::string>() : "text";
}

// A field the engine hands over as it came: the command's own rule reads the value, so the typed text is
// not turned into the declared kind here (limit=2.5 must reach it as 2.5).
bool declared_as_given(const Json& fields, const std::string& name) {
    const Json* f = declared_field(fields, name);
    if (!f) return false;
    auto g = f->find("as_given");
    // Only a JSON true switches this on; the string "true" or a number does not.
    return g != f->end() && g->is_boolean() && g->get<bool>();
}

// Changes A to Z alone, whatever the locale, so the bytes of multi-byte UTF-8 characters stay as
// they are.
std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The whole view must be a sign and digits; surrounding white space is refused, so convert trims
// before calling.
std::optional<std::int64_t> parse_whole(std::string_view t) {
    std::size_t i = 0;
    bool negative = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) negative = t[i++] == '-';
    // Refuses both an empty text and a lone sign.
    if (i == t.size()) return std::nullopt;
    // Accumulated as a negative magnitude so the smallest 64-bit value fits too.
    std::int64_t value = 0;
    for (; i < t.size(); ++i) {
        if (t[i] < '0' || t[i] > '9') return std::nullopt;
        int d = t[i] - '0';
        // Tests before multiplying, since signed overflow is undefined. Division rounds toward
        // zero: with value at -922337203685477580, a next digit 8 gives the limit
        // -922337203685477580 and passes, while 9 gives -922337203685477579 and is refused.
        if (value < (std::numeric_limits<std::int64_t>::min() + d) / 10) return std::nullopt;
        value = value * 10 - d;
    }
    if (!negative) {
        // The smallest value has no positive counterpart, so "-9223372036854775808" is accepted
        // and "9223372036854775808" is not.
        if (value == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
        value = -value;
    }
    return value;
}

// Optional sign, digits with an optional point (or a point and digits), optional exponent; finite.
std::optional<double> parse_decimal(std::string_view t) {
    std::size_t i = 0;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    std::size_t int_digits = 0, frac_digits = 0;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++int_digits;
    if (i < t.size() && t[i] == '.') {
        ++i;
        while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++frac_digits;
    }
    // One digit on either side of the point is enough: "5." and ".5" pass, "." does not.
    if (int_digits + frac_digits == 0) return std::nullopt;
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
        std::size_t exp_digits = 0;
        while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++exp_digits;
        if (exp_digits == 0) return std::nullopt;
    }
    // The scan has to reach the end, which keeps out "2.5x" and also the hex, "inf" and "nan"
    // forms that strtod itself would take.
    if (i != t.size()) return std::nullopt;
    // strtod needs a terminated string, which a view does not promise.
    std::string copy(t);
    double d = std::strtod(copy.c_str(), nullptr);
    // A well-formed text can still overflow: "1e999" becomes infinity, which JSON has no number
    // for.
    if (!std::isfinite(d)) return std::nullopt;
    return d;
}

// Empty pieces are dropped, while order and duplicates are kept: "a, ,b," gives ["a","b"], and an
// empty text gives an empty array.
Json split_tags(std::string_view text) {
    Json out = Json::array();
    std::size_t start = 0;
    while (true) {
        std::size_t comma = text.find(',', start);
        auto piece = trim_white(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        if (!piece.empty()) out.push_back(std::string(piece));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return out;
}

// Turns typed text into the JSON type of its kind. A kind not listed here, "text" among them,
// falls through to the end and keeps the text untrimmed as a string.
Result<Json> convert(const std::string& kind, const std::string& name, const std::string& text) {
    if (kind == "int") {
        if (auto n = parse_whole(trim_white(text))) return Json(*n);
        return invalid(name + " must be a whole number, for example 5");
    }
    if (kind == "float") {
        if (auto d = parse_decimal(trim_white(text))) return Json(*d);
        return invalid(name + " must be a number, for example 2.5");
    }
    if (kind == "bool") {
        std::string t = lower_ascii(trim_white(text));
        if (t == "true") return Json(true);
        if (t == "false") return Json(false);
        return invalid(name + " must be true or false");
    }
    if (kind == "tags") return split_tags(text);
    JsonFault fault;
    if (kind == "json") {
        if (auto v = parse_json(text, fault)) return std::move(*v);
        if (fault == JsonFault::too_deep) return too_deep(name);
        return invalid(name + " is not valid JSON. Check the quotes and brackets.");
    }
    if (kind == "geo") {
        if (auto v = parse_json(text, fault)) return std::move(*v);
        // Text that is not JSON is an acceptable geo value and stays a string, but JSON nested too
        // deeply is still an error and must not slip through as text.
        if (fault == JsonFault::too_deep) return too_deep(name);
        return Json(text);
    }
    return Json(text);
}

Result<void> apply_set(Json& out, const Json& fields, const std::string& item) {
    // Only the first equals sign separates, so "a=b=c" sets a to "b=c".
    std::size_t eq = item.find('=');
    if (eq == std::string::npos) return invalid("\"" + item + "\" is not a value. Write it as name=value.");
    const std::string no_name = "\"" + item + "\" has no field name before the equals sign.";
    // The name:=value form takes raw JSON and ignores the declared kind: "n:=5" stores the number
    // 5 even for a text field. Testing eq > 0 first keeps the index in range when the item starts
    // with the equals sign.
    if (eq > 0 && item[eq - 1] == ':') {
        std::string name(trim_white(std::string_view(item).substr(0, eq - 1)));
        if (name.empty()) return invalid(no_name);
        JsonFault fault;
        auto value = parse_json(trim_white(std::string_view(item).substr(eq + 1)), fault);
        if (fault == JsonFault::too_deep) return too_deep(name);
        if (!value) return invalid("the JSON given for " + name + " is not valid");
        out[name] = std::move(*value);
        return {};
    }
    std::string name(trim_white(std::string_view(item).substr(0, eq)));
    if (name.empty()) return invalid(no_name);
    std::string text = item.substr(eq + 1);
    std::string kind = declared_kind(fields, name);
    // A leading @ means the value is in a file. This comes before the kind is applied, so file
    // content is converted by the same rules as typed text. A lone @ has no path and fails as
    // unreadable.
    if (!text.empty() && text[0] == '@') {
        std::string path = text.substr(1);
        auto content = path.empty() ? std::nullopt : read_text_file(path);
        if (!content) return invalid("could not read the file \"" + path + "\" for " + name + ". Check the path.");
        text = std::move(*content);
    }
    if (declared_as_given(fields, name)) {
        // JSON when the text is JSON (a number, true, a quoted text), else the text itself.
        JsonFault fault;
        auto parsed = parse_json(trim_white(text), fault);
        if (fault == JsonFault::too_deep) return too_deep(name);
        out[name] = parsed ? std::move(*parsed) : Json(text);
        return {};
    }
    auto value = convert(kind, name, text);
    if (!value) return value.error();
    out[name] = std::move(*value);
    return {};
}

}  // namespace

Result<Json> build_values(const Json& fields, const std::optional<std::string>& body, const std::string& body_label,
                          const std::optional<std::filesystem::path>& file, const std::vector<std::string>& sets) {
    Json out = Json::object();
    if (file) {
        auto text = read_text_file(*file);
        if (!text) return invalid("could not read the file \"" + file->string() + "\" for the values. Check the path.");
        JsonFault fault;
        auto value = parse_json(*text, fault);
        if (fault == JsonFault::too_deep) return too_deep("the file \"" + file->string() + "\"");
        if (!value || !value->is_object())
            return invalid(std::string("the file must be a JSON object, for example ") + example);
        // Keys are replaced whole, not merged in depth: {"a":{"x":1}} followed by a body
        // {"a":{"y":2}} leaves {"a":{"y":2}}.
        for (auto& [k, v] : value->items()) out[k] = v;
    }
    if (body) {
        JsonFault fault;
        auto value = parse_json(*body, fault);
        if (fault == JsonFault::too_deep) return too_deep(body_label);
        if (!value || !value->is_object())
            return invalid(body_label + " must be a JSON object, for example " + example);
        for (auto& [k, v] : value->items()) out[k] = v;
    }
    for (const auto& item : sets) {
        if (auto r = apply_set(out, fields, item); !r) return r.error();
    }
    return out;
}

}  // namespace vuo
