#include <charconv>

#include "modules/credits/credits.h"

namespace vuo {

std::string credits_text(double amount) {
    // The shortest plain decimal that reads back as the same double: no ".0", and never "1e+06".
    char buf[400];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, amount, std::chars_format::fixed);
    if (ec != std::errc()) return "0";
    return std::string(buf, end);
}

std::vector<std::string> first_column_texts(const std::vector<SqlRow>& rows) {
    std::vector<std::string> texts;
    for (const SqlRow& row : rows)
        if (!row.empty())
            if (auto* text = std::get_if<std::string>(&row[0])) texts.push_back(*text);
    return texts;
}

bool count_above_zero(const std::vector<SqlRow>& rows) {
    if (rows.empty() || rows.front().empty()) return false;
    auto* n = std::get_if<std::int64_t>(&rows.front()[0]);
    return n && *n > 0;
}

bool credits_in_range(const Json& value) {
    if (!value.is_number()) return false;
    double units = value.get<double>();
    return units > 0.0 && units <= 1000000.0;
}

}  // namespace vuo
