/*
 * Checks JSON values against a list of fields and brings them into the normal form of each field's
 * kind. validate_doc matches the members of a body to fields, settles read-only, masked, null and
 * as_given values itself, and passes the rest to validate_field_value, which picks the check for
 * the kind. Those checks return a new value or a message without the field's name; validate_doc
 * puts label and name in front. For a full document it then fills in defaults and looks for
 * missing required fields. The first error ends the work.
 */
#include "kernel/validate/validate.h"

#include <cmath>
#include <limits>
#include <unordered_set>

#include "kernel/datetime.h"
#include "kernel/db/database.h"
#include "kernel/numbers.h"
#include "kernel/text.h"
#include "kernel/url.h"
#include "kernel/validate/json_depth.h"

namespace vuo {

namespace {

// Names ending in Chars are limits in code points, those ending in Bytes in bytes of UTF-8.
constexpr std::size_t kMaxTextChars = 4096;
constexpr std::size_t kMaxLongBytes = 1'000'000;
constexpr std::size_t kMaxJsonBytes = 8'000'000;
constexpr std::size_t kMaxRefBytes = 128;
constexpr std::size_t kMaxTagChars = 128;
constexpr std::size_t kMaxTags = 200;
constexpr std::size_t kMaxEmailBytes = 254;
constexpr std::size_t kMaxUrlBytes = 2048;
const char* const kSecretMask = "********";

// White space is kept in the result; it matters only for a required field, where a blank text
// counts as empty.
Result<Json> check_text(const Field& field, const Json& value) {
    auto text = value_as_text(value);
    if (!text) return text.error();
    if (code_point_length(*text) > kMaxTextChars)
        return invalid("longer than " + std::to_string(kMaxTextChars) + " characters");
    if (field.required && is_blank(*text)) return invalid("must not be empty");
    return Json(std::move(*text));
}

// Takes integers, floats without a fraction and texts holding an integer: 3.0 and " 3 " both
// become 3, while 2.5 is refused.
Result<Json> check_int(const Json& value) {
    const char* bad = "must be a whole number";
    if (value.is_number_unsigned()) {
        // Above this the value would not fit a signed 64-bit integer; 9223372036854775808 is the
        // first one refused.
        if (value.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return invalid(bad);
        return value;
    }
    if (value.is_number_integer()) return value;
    if (value.is_number_float()) {
        double d = value.get<double>();
        // 9e15 lies just below 2^53, so every whole number under it is held exactly by a double
        // and the cast cannot overflow.
        if (!std::isfinite(d) || std::trunc(d) != d || std::fabs(d) >= 9e15) return invalid(bad);
        return Json(static_cast<std::int64_t>(d));
    }
    if (value.is_string()) {
        if (auto n = parse_int64_text(trim_white(value.get_ref<const std::string&>()))) return Json(*n);
    }
    return invalid(bad);
}

// Numbers come back unchanged, so an integer 3 stays an integer; only texts are turned into a
// double.
Result<Json> check_float(const Json& value) {
    const char* bad = "must be a number";
    if (value.is_number()) {
        // A parsed JSON number is always finite; one built in code may not be, and cannot be written out.
        if (value.is_number_float() && !std::isfinite(value.get<double>())) return invalid(bad);
        return value;
    }
    if (value.is_string()) {
        auto d = parse_number_text(trim_white(value.get_ref<const std::string&>()), false);
        if (d && std::isfinite(*d)) return Json(*d);
    }
    return invalid(bad);
}

// The words count in any letter case. The number 1 is refused, though the text "1" is accepted.
Result<Json> check_bool(const Json& value) {
    if (value.is_boolean()) return value;
    if (value.is_string()) {
        std::string t = ascii_lower(trim_white(value.get_ref<const std::string&>()));
        if (t == "true" || t == "yes" || t == "on" || t == "1") return Json(true);
        if (t == "false" || t == "no" || t == "off" || t == "0") return Json(false);
    }
    return invalid("must be true or false");
}

// The comparison is exact, including letter case. Since the value is made text first, a JSON true
// matches an allowed "true".
Result<Json> check_enum(const Field& field, const Json& value) {
    auto text = value_as_text(value);
    if (!text) return text.error();
    for (const auto& allowed : field.values) {
        if (*text == allowed) return Json(std::move(*text));
    }
    std::string list;
    for (const auto& allowed : field.values) {
        if (!list.empty()) list += ", ";
        list += allowed;
    }
    return invalid("must be one of: " + list);
}

// A text that starts like a list or object is read as JSON; if it does not parse, it stays a plain
// text and is no error. Other texts are not parsed, so "12" stays a text.
Result<Json> check_json(const Json& value) {
    Json result;
    if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        std::string_view rest = trim_white(text);
        // trim_white also cuts the end; only the first character matters here.
        if (!rest.empty() && (rest.front() == '[' || rest.front() == '{')) {
            bool too_deep = false;
            auto parsed = parse_json_limited(text, kMaxJsonDepth, too_deep);
            // Both are needed: a deep text that is not JSON after all is kept as a text.
            if (parsed && too_deep) return invalid("JSON is nested too deeply");
            result = parsed ? std::move(*parsed) : value;
        } else {
            result = value;
        }
    } else {
        // Must come before the copy below, because copying a value recurses through its levels.
        if (json_deeper_than(value, kMaxJsonDepth)) return invalid("JSON is nested too deeply");
        result = value;
    }
    // Encoded only to measure the size and to refuse what cannot be written out; the value itself
    // is returned.
    auto compact = encode_json(result);
    if (!compact) return compact.error();
    if (compact->size() > kMaxJsonBytes) return invalid("JSON is too large");
    return result;
}

Result<Json> check_time(const Json& value) {
    auto text = value_as_text(value);
    if (!text) return text.error();
    auto t = parse_date_or_time(*text);
    if (!t) return t.error();
    return Json(std::move(*t));
}

bool id_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

Result<Json> check_ref(const Json& value) {
    auto text = value_as_text(value);
    if (!text) return text.error();
    // One to 128 bytes from letters, digits, "-" and "_". A number is made text first, so 12
    // becomes "12".
    bool ok = !text->empty() && text->size() <= kMaxRefBytes;
    for (char c : *text) ok = ok && id_byte(c);
    if (!ok) return invalid("must be an id");
    return Json(std::move(*text));
}

// Unlike in check_json, a text has to parse. The general depth limit is needed besides the GeoJSON
// one, because validate_geojson does not look into members such as "properties", which may nest on
// their own.
Result<Json> check_geo(const Json& value) {
    if (value.is_string()) {
        bool too_deep = false;
        auto parsed = parse_json_limited(value.get_ref<const std::string&>(), kMaxJsonDepth, too_deep);
        // Asked before too_deep, which may also be set for a text that is not JSON.
        if (!parsed) return invalid("must be GeoJSON");
        if (too_deep) return invalid("GeoJSON is nested too deeply");
        if (auto r = validate_geojson(*parsed); !r) return r.error();
        return std::move(*parsed);
    }
    if (json_deeper_than(value, kMaxJsonDepth)) return invalid("GeoJSON is nested too deeply");
    if (auto r = validate_geojson(value); !r) return r.error();
    return value;
}

// Takes a comma-separated text or a list. "a, b,,a" gives ["a","b"]: pieces are trimmed, empty
// ones dropped, and the first of equal tags keeps its place. An empty text gives an empty list.
Result<Json> check_tags(const Json& value) {
    std::vector<std::string> pieces;
    if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        std::size_t start = 0;
        while (true) {
            auto comma = text.find(',', start);
            pieces.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
    } else if (value.is_array()) {
        for (const auto& item : value) {
            auto t = value_as_text(item);
            if (!t) return t.error();
            pieces.push_back(std::move(*t));
        }
    } else {
        return invalid("must be a list of words");
    }
    Json tags = Json::array();
    std::unordered_set<std::string> seen;
    for (const auto& piece : pieces) {
        std::string_view tag = trim_white(piece);
        if (tag.empty()) continue;
        if (code_point_length(tag) > kMaxTagChars)
            return invalid("a tag is longer than " + std::to_string(kMaxTagChars) + " characters");
        if (!seen.emplace(tag).second) continue;
        tags.push_back(std::string(tag));
    }
    // Counted after empty and repeated tags are gone, so those do not use up the limit.
    if (tags.size() > kMaxTags) return invalid("more than " + std::to_string(kMaxTags) + " items");
    return tags;
}

bool holds_white_space(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto cp = next_code_point(text, pos);
        if (!cp) {
            // Steps over a byte that does not decode, so that the scan goes on behind it.
            ++pos;
            continue;
        }
        if (is_white_space(*cp)) return true;
    }
    return false;
}

// Requires exactly one "@" with something before it, and a domain with a dot that neither starts
// nor ends it. The whole address is put in lower case, the part before the "@" included.
Result<Json> check_email(const Json& value) {
    auto text = value_as_text(value);
    if (!text) return text.error();
    std::string address = ascii_lower(trim_white(*text));
    auto at = address.find('@');
    bool ok = address.size() <= kMaxEmailBytes && at != std::string::npos && at > 0;
    if (ok) {
        std::string_view domain = std::string_view(address).substr(at + 1);
        // The search for a dot comes first: it fails on an empty domain, as in "a@", and so keeps
        // front() and back() from being called on an empty view.
        ok = domain.find('.') != std::string_view::npos && domain.front() != '.' && domain.back() != '.' &&
             domain.find('@') == std::string_view::npos;
    }
    if (!ok || holds_white_space(address)) return invalid("must be an email address");
    return Json(std::move(address));
}

Result<Json> check_url(const Json& value) {
    auto text = value_as_text(value);
    if (!text) return text.error();
    // Measured before trimming, so white space around the address counts.
    if (text->size() > kMaxUrlBytes) return invalid("must be at most 2048 bytes long");
    auto url = parse_url(trim_white(*text));
    if (!url) return url.error();
    // parse_url also accepts smtp and smtps, which are refused here.
    if (url->scheme != "http" && url->scheme != "https") return invalid("must be an http or https address");
    return Json(url_text(*url));
}

// The problem brings its own separator, such as " is required" or ": must be an id", and follows
// the quoted name directly.
Error field_error(const std::string& label, const std::string& name, const std::string& problem) {
    return invalid(label + ": \"" + name + "\"" + problem);
}

}  // namespace

// Numbers become their JSON spelling, so 1.5 gives "1.5". Null, lists and objects are refused.
Result<std::string> value_as_text(const Json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_boolean()) return std::string(value.get<bool>() ? "true" : "false");
    if (value.is_number()) return value.dump();
    return invalid("must be text");
}

Result<Json> validate_field_value(const Field& field, const Json& value) {
    switch (field.kind) {
        case FieldKind::text:
        case FieldKind::secret: return check_text(field, value);
        // Limited in bytes, and a blank text passes even when the field is required.
        case FieldKind::long_text: {
            auto text = value_as_text(value);
            if (!text) return text.error();
            if (text->size() > kMaxLongBytes) return invalid("too long");
            return Json(std::move(*text));
        }
        case FieldKind::int_: return check_int(value);
        case FieldKind::float_: return check_float(value);
        case FieldKind::bool_: return check_bool(value);
        case FieldKind::enum_: return check_enum(field, value);
        case FieldKind::json: return check_json(value);
        case FieldKind::time: return check_time(value);
        case FieldKind::ref:
        case FieldKind::file: return check_ref(value);
        case FieldKind::geo: return check_geo(value);
        case FieldKind::tags: return check_tags(value);
        case FieldKind::email: return check_email(value);
        case FieldKind::url: return check_url(value);
    }
    return invalid("must be text");
}

// With partial set, the result holds only members that were given; otherwise defaults are added
// and required fields enforced. Unknown names are refused in both cases.
Result<Json> validate_doc(const std::vector<Field>& fields, const Json& body, bool partial, bool readonly_allowed,
                          const std::string& label) {
    if (!body.is_object()) return invalid(label + ": arguments must be a JSON object");
    if (fields.empty()) {
        if (body.empty()) return Json::object();
        return invalid(label + ": unknown field \"" + body.begin().key() + "\"");
    }
    Json result = Json::object();
    // Objects keep their names in ascending order, so the first bad name in that order is reported.
    for (auto it = body.begin(); it != body.end(); ++it) {
        const std::string& name = it.key();
        const Json& value = it.value();
        const Field* field = nullptr;
        for (const auto& f : fields) {
            if (f.name == name) {
                field = &f;
                break;
            }
        }
        if (!field) return invalid(label + ": unknown field \"" + name + "\"");
        if (field->readonly && !readonly_allowed) return field_error(label, name, " is read-only");
        // The mask stands for a secret that was not changed. Leaving it out of the result keeps
        // the mask from being returned as the new value; in a full document the field then counts
        // as missing.
        if (field->kind == FieldKind::secret && value.is_string() && value.get_ref<const std::string&>() == kSecretMask)
            continue;
        // A required field refuses null even if it has a default. For others the null is kept, so
        // a partial update can tell "set to null" from "not given".
        if (value.is_null()) {
            if (field->required) return field_error(label, name, " is required");
            result[name] = nullptr;
            continue;
        }
        // Such values skip the kind's check and normalising altogether, but not the read-only and
        // null rules above.
        if (field->as_given) {
            result[name] = value;
            continue;
        }
        auto normalised = validate_field_value(*field, value);
        if (!normalised) return field_error(label, name, ": " + normalised.error().message);
        result[name] = std::move(*normalised);
    }
    if (!partial) {
        for (const auto& f : fields) {
            auto it = result.find(f.name);
            // From here a null counts the same as a missing member.
            if (it != result.end() && !it->is_null()) continue;
            if (f.default_value) {
                // The default goes in as it stands, without passing the kind's check.
                result[f.name] = *f.default_value;
            } else if (f.required) {
                return field_error(label, f.name, " is required");
            } else if (it != result.end()) {
                // An optional null without a default is dropped from a full document.
                result.erase(it);
            }
        }
    }
    return result;
}

// Null goes through the full check as an empty object, so defaults are still filled in and a
// missing required argument is still an error.
Result<Json> validate_arguments(const std::vector<Field>& fields, const Json& args, const std::string& label) {
    if (args.is_null()) return validate_doc(fields, Json::object(), false, true, label);
    if (!args.is_object()) return invalid(label + ": arguments must be a JSON object");
    return validate_doc(fields, args, false, true, label);
}

}  // namespace vuo
