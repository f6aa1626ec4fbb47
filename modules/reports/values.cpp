/*
 * Turns the {{name}} blanks of a nested JSON value into display text. fill_report_placeholders
 * walks the value recursively and hands each string to fill_text, which looks every blank's name
 * up with lookup_variable and writes the find with value_text; numbers go on to number_text. The
 * input is left as it was, because each level builds a new value. The compiled pattern is the one
 * piece of shared state, built on first use.
 */
#include "modules/reports/values.h"

#include <re2/re2.h>

#include <cmath>

#include "kernel/numbers.h"

namespace vuo {

namespace {

// RE2's \s is ASCII only: blanks may hold any Unicode white space around the name.
const RE2& blank_pattern() {
    static const RE2 re("\\{\\{[\\x{09}-\\x{0D}\\x{85}\\p{Z}]*([A-Za-z0-9_.\\-]+)[\\x{09}-\\x{0D}\\x{85}\\p{Z}]*\\}\\}");
    return re;
}

// The search resumes after each blank in the source text, so a replacement that itself contains
// {{x}} is not filled again. With n = 12.5, "Total {{ n }} km" gives "Total 12.5 km"; an unknown n
// gives "Total  km".
std::string fill_text(const std::string& text, const Json& variables) {
    const RE2& re = blank_pattern();
    re2::StringPiece whole(text), groups[2];
    std::size_t pos = 0;
    std::string out;
    bool any = false;
    while (pos < text.size() && re.Match(whole, pos, text.size(), RE2::UNANCHORED, groups, 2)) {
        const auto start = static_cast<std::size_t>(groups[0].data() - text.data());
        out.append(text, pos, start - pos);
        const Json* found = lookup_variable(variables, std::string_view(groups[1].data(), groups[1].size()));
        if (found) out += value_text(*found);
        pos = start + groups[0].size();
        any = true;
    }
    if (!any) return text;
    out.append(text, pos, std::string::npos);
    return out;
}

}  // namespace

Json fill_report_placeholders(const Json& value, const Json& variables) {
    if (value.is_string()) return fill_text(value.get_ref<const std::string&>(), variables);
    if (value.is_array()) {
        Json out = Json::array();
        for (const Json& item : value) out.push_back(fill_report_placeholders(item, variables));
        return out;
    }
    if (value.is_object()) {
        Json out = Json::object();
        for (auto it = value.begin(); it != value.end(); ++it) out[it.key()] = fill_report_placeholders(*it, variables);
        return out;
    }
    return value;
}

const Json* lookup_variable(const Json& variables, std::string_view name) {
    const Json* current = &variables;
    std::size_t start = 0;
    // The comparison is <= because a trailing dot leaves start equal to the size: "a." yields "a",
    // then an empty part that is skipped. After the last part start is size + 1, which ends the
    // loop.
    while (start <= name.size()) {
        std::size_t dot = name.find('.', start);
        if (dot == std::string_view::npos) dot = name.size();
        const std::string_view part = name.substr(start, dot - start);
        start = dot + 1;
        if (part.empty()) continue;
        if (current->is_array()) {
            auto index = parse_uint64_text(part);
            if (!index || *index >= current->size()) return nullptr;
            current = &(*current)[static_cast<std::size_t>(*index)];
        } else if (current->is_object()) {
            auto it = current->find(std::string(part));
            if (it == current->end()) return nullptr;
            current = &*it;
        } else {
            return nullptr;
        }
    }
    return current;
}

std::string value_text(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: return "";
        case Json::value_t::boolean: return value.get<bool>() ? "true" : "false";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
        case Json::value_t::number_float: return number_text(value.get<double>());
        case Json::value_t::string: return value.get<std::string>();
        // With the replace handler, invalid UTF-8 inside a list or object becomes a replacement
        // character; the default handler would throw.
        default: return value.dump(-1, ' ', false, Json::error_handler_t::replace);
    }
}

std::string number_text(double value) {
    if (!std::isfinite(value)) return "";
    // From 2^53 / 10,000 on, neighbouring doubles lie at least about 1e-4 apart, so the value is already as
    // rounded as it can be, and scaling it would change it (1e21 came back as 1000000000000000131072).
    constexpr double kRoundedAlready = 9007199254740992.0 / 10000.0;
    // 2.71828 scales to 27182.8, rounds to 27183 and gives 2.7183; -0.00004 rounds to -0.0, which
    // the next line turns into plain zero.
    double rounded = std::fabs(value) >= kRoundedAlready ? value : std::round(value * 10000.0) / 10000.0;
    if (rounded == 0) rounded = 0;  // -0.0 becomes 0.0
    return plain_decimal_text(rounded);
}

}  // namespace vuo
