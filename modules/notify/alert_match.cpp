/*
 * Decides whether an event meets a rule and fills in the rule's texts, without touching the
 * database. Both jobs look at the same JSON form of the event, built by event_json, and find their
 * values through value_at_path, so "data.kind" means the same in a condition as in a template.
 * Comparisons come in two strengths: json_equal keeps whole numbers and fractions apart, while
 * conditions compare two plain numbers by value.
 */
#include "modules/notify/alert_match.h"

#include <re2/re2.h>

#include <cmath>
#include <cstdint>

#include "kernel/text.h"

namespace vuo {

Json event_json(const Event& event) {
    Json j = Json::object();
    j["name"] = event.name;
    // A missing organisation becomes null, which value_at_path reports as no value.
    j["org"] = event.org ? Json(*event.org) : Json(nullptr);
    j["data"] = event.data;
    j["at"] = event.at;
    return j;
}

static bool is_whole(const Json& v) { return v.is_number_integer(); }  // signed or unsigned

static bool whole_equal(const Json& a, const Json& b) {
    if (a.is_number_unsigned() && b.is_number_unsigned()) return a.get<std::uint64_t>() == b.get<std::uint64_t>();
    if (!a.is_number_unsigned() && !b.is_number_unsigned()) return a.get<std::int64_t>() == b.get<std::int64_t>();
    // One side is unsigned and the other signed. The sign is tested before the cast, because -1
    // cast to 64 unsigned bits would become 18446744073709551615 and could equal a real value.
    const Json& u = a.is_number_unsigned() ? a : b;
    const Json& s = a.is_number_unsigned() ? b : a;
    std::int64_t signed_value = s.get<std::int64_t>();
    return signed_value >= 0 && static_cast<std::uint64_t>(signed_value) == u.get<std::uint64_t>();
}

bool json_equal(const Json& a, const Json& b) {
    // Numbers are handled before the type check below, because signed and unsigned whole numbers
    // have different JSON types and would be told apart there.
    if (a.is_number() && b.is_number()) {
        if (is_whole(a) != is_whole(b)) return false;
        if (is_whole(a)) return whole_equal(a, b);
        return a.get<double>() == b.get<double>();
    }
    if (a.type() != b.type()) return false;
    if (a.is_array()) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!json_equal(a[i], b[i])) return false;
        return true;
    }
    if (a.is_object()) {
        // Keys are unique within an object, so equal sizes plus finding each key of one side in
        // the other are enough. Member order plays no part.
        if (a.size() != b.size()) return false;
        for (auto it = a.begin(); it != a.end(); ++it) {
            auto other = b.find(it.key());
            if (other == b.end() || !json_equal(it.value(), *other)) return false;
        }
        return true;
    }
    return a == b;
}

bool event_pattern_matches(const Json& pattern, std::string_view name) {
    if (!pattern.is_string()) return name.empty();
    std::string_view text = pattern.get_ref<const std::string&>();
    // "job.*" leaves "job.", which matches "job.failed" but not "jobs.created". A lone "*" leaves
    // nothing to compare and so matches every name.
    if (!text.empty() && text.back() == '*') {
        text.remove_suffix(1);
        return name.substr(0, text.size()) == text;
    }
    return name == text;
}

// "data.kind" looks up "data" and then "kind" inside it. Dots always separate steps, so a key that
// itself contains a dot cannot be reached, nor can an element of a list. The pointer leads into
// the event passed in and is valid only as long as that JSON lives unchanged.
const Json* value_at_path(const Json& event, std::string_view path) {
    const Json* at = &event;
    std::size_t start = 0;
    while (true) {
        std::size_t dot = path.find('.', start);
        std::string_view step = path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (!at->is_object()) return nullptr;
        auto it = at->find(std::string(step));
        if (it == at->end()) return nullptr;
        at = &*it;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return at->is_null() ? nullptr : at;
}

namespace {

// Both numbers, compared as doubles; a NaN never compares.
template <class Compare>
bool order_holds(const Json& target, const Json& value, Compare compare) {
    if (target.is_number() && value.is_number()) {
        double t = target.get<double>(), v = value.get<double>();
        if (std::isnan(t) || std::isnan(v)) return false;
        return compare(t, v);
    }
    // Texts are ordered character by character, so "10" comes before "9" although 10 is greater
    // than 9. A number against a text satisfies no ordering at all, so gt and lte can both fail
    // for the same pair.
    if (target.is_string() && value.is_string())
        return compare(target.get_ref<const std::string&>(), value.get_ref<const std::string&>());
    return false;
}

// Callers make sure that both sides are numbers. Here 1 equals 1.0, which json_equal denies.
bool number_equal(const Json& a, const Json& b) { return a.get<double>() == b.get<double>(); }

// In a list, one element must equal the value; in a text, the value must occur as a substring.
// Numbers directly in the list are compared by value, so [1, 2] contains 1.0, but numbers nested
// deeper follow json_equal.
bool contains_holds(const Json& target, const Json& value) {
    if (target.is_array()) {
        for (const auto& element : target) {
            bool equal = value.is_number() && element.is_number() ? number_equal(element, value)
                                                                  : json_equal(element, value);
            if (equal) return true;
        }
        return false;
    }
    if (target.is_string() && value.is_string())
        return target.get_ref<const std::string&>().find(value.get_ref<const std::string&>()) != std::string::npos;
    return false;
}

}  // namespace

// A condition that is malformed or has an unknown operator does not hold, and through
// conditions_hold it keeps the whole rule from firing.
bool condition_holds(const Json& condition, const Json& event) {
    if (!condition.is_object()) return false;
    auto field = condition.find("field");
    auto op_it = condition.find("op");
    if (field == condition.end() || !field->is_string() || op_it == condition.end() || !op_it->is_string())
        return false;
    static const Json null_value = nullptr;
    auto value_it = condition.find("value");
    const Json& value = value_it == condition.end() ? null_value : *value_it;
    const std::string& op = op_it->get_ref<const std::string&>();
    const Json* target = value_at_path(event, field->get_ref<const std::string&>());

    // Must come before the test for a missing target, since {"op": "exists", "value": false} holds
    // exactly when the field is missing or null. Without a boolean value the field has to be
    // there.
    if (op == "exists") {
        if (value.is_boolean()) return (target != nullptr) == value.get<bool>();
        return target != nullptr;
    }
    // A missing field fails every remaining operator, "ne" included.
    if (!target) return false;
    if (op == "eq") {
        if (target->is_number() && value.is_number()) return number_equal(*target, value);
        return json_equal(*target, value);
    }
    if (op == "ne") {
        if (target->is_number() && value.is_number()) return !number_equal(*target, value);
        return !json_equal(*target, value);
    }
    if (op == "gt") return order_holds(*target, value, [](const auto& a, const auto& b) { return a > b; });
    if (op == "gte") return order_holds(*target, value, [](const auto& a, const auto& b) { return a >= b; });
    if (op == "lt") return order_holds(*target, value, [](const auto& a, const auto& b) { return a < b; });
    if (op == "lte") return order_holds(*target, value, [](const auto& a, const auto& b) { return a <= b; });
    if (op == "contains") return contains_holds(*target, value);
    return false;
}

bool conditions_hold(const Json& conditions, const Json& event) {
    if (!conditions.is_array()) return true;
    for (const auto& condition : conditions)
        if (!condition_holds(condition, event)) return false;
    return true;
}

// Compiled once for the process: every event of every organisation may render templates.
static const RE2& placeholder_pattern() {
    // {data} by itself is no placeholder, as at least one member name must follow. Other text in
    // braces is copied unchanged.
    static const RE2 pattern(R"(\{(event|at|data(?:\.[A-Za-z0-9_-]+)+)\})");
    return pattern;
}

std::string render_alert_template(std::string_view tmpl, const Json& event, std::size_t maximum) {
    const RE2& pattern = placeholder_pattern();
    re2::StringPiece input(tmpl.data(), tmpl.size());
    re2::StringPiece groups[2];
    std::string out;
    std::size_t pos = 0;
    while (pos < tmpl.size() && pattern.Match(input, pos, tmpl.size(), RE2::UNANCHORED, groups, 2)) {
        // The match points into the template itself, so subtracting the pointers gives an offset
        // from its start. In "Job {event} done" the match starts at 4 and is 7 long, and the
        // search resumes at 11.
        std::size_t start = static_cast<std::size_t>(groups[0].data() - tmpl.data());
        out.append(tmpl.substr(pos, start - pos));
        std::string_view path(groups[1].data(), groups[1].size());
        // The placeholder is called event, but event_json keeps that text under "name".
        const Json* value = value_at_path(event, path == "event" ? std::string_view("name") : path);
        // A placeholder without a value disappears from the text. Values other than text are
        // written as compact JSON, and the replace handler keeps invalid UTF-8 from throwing.
        if (value)
            out += value->is_string() ? value->get<std::string>()
                                      : value->dump(-1, ' ', false, Json::error_handler_t::replace);
        // The search goes on in the template and not in the output, so braces inside an inserted
        // value are never expanded.
        pos = start + groups[0].size();
    }
    if (pos < tmpl.size()) out.append(tmpl.substr(pos));
    // Cutting comes last, so the limit applies to the filled text and not to the template.
    return first_code_points(out, maximum);
}

}  // namespace vuo
