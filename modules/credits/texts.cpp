/*
 * Small helpers the module's files share for showing amounts, reading simple query results and
 * checking the range of an amount.
 */
#include "kernel/numbers.h"
#include "modules/credits/credits.h"

namespace vuo {

std::string credits_text(double amount) { return plain_decimal_text(amount); }

std::vector<std::string> first_column_texts(const std::vector<SqlRow>& rows) {
    std::vector<std::string> texts;
    // Rows whose first column is not text are left out, so the result can be shorter than the
    // input.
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

// Zero is refused and exactly 1,000,000 is accepted.
bool credits_in_range(const Json& value) {
    if (!value.is_number()) return false;
    double units = value.get<double>();
    return units > 0.0 && units <= 1000000.0;
}

}  // namespace vuo
