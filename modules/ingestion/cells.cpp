/*
 * Works out column types and sample texts from cells that hold either plain text or a JSON value.
 * Each cell is typed alone, with no answer for nulls and blank text, and combine folds the answers
 * into one type per column that can only widen. ProfileBuilder carries that state from row to row,
 * so rows can be streamed; profile_columns drives it over a finished table.
 */
#include <cmath>

#include "kernel/datetime.h"
#include "kernel/numbers.h"
#include "kernel/text.h"
#include "modules/ingestion/table_rows.h"

namespace vuo {

namespace {

// Empty input is refused, so a lone sign does not pass for a number in infer_text.
bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// Codes such as 007 or -012 stay texts.
bool has_leading_zero(std::string_view t) {
    // Only a minus is skipped. 007 and -012 match, while 0 is too short and 0.5 is not all digits,
    // so both can still be numbers.
    if (!t.empty() && t[0] == '-') t.remove_prefix(1);
    return t.size() >= 2 && t[0] == '0' && all_digits(t);
}

// The tests run from narrow to wide and the first match wins. Digits that do not parse as a 64-bit
// integer fall through to the float test.
std::optional<ColumnType> infer_text(std::string_view raw, bool decimal_comma) {
    auto t = trim_white(raw);
    if (t.empty()) return std::nullopt;
    if (has_leading_zero(t)) return ColumnType::text;
    std::string_view digits = t;
    if (digits[0] == '+' || digits[0] == '-') digits.remove_prefix(1);
    if (all_digits(digits) && parse_int64_text(t)) return ColumnType::int_;
    if (parse_number(t, decimal_comma)) return ColumnType::float_;
    if (parse_bool(t)) return ColumnType::bool_;
    if (parse_date_or_time(t)) return ColumnType::time;
    return ColumnType::text;
}

// Int and float meet in float, and any other mix becomes text. The order of rows does not matter:
// int, float, bool ends in text whichever comes first.
std::optional<ColumnType> combine(std::optional<ColumnType> a, ColumnType b) {
    if (!a || *a == b) return b;
    bool numbers = (*a == ColumnType::int_ || *a == ColumnType::float_) &&
                   (b == ColumnType::int_ || b == ColumnType::float_);
    return numbers ? ColumnType::float_ : ColumnType::text;
}

}  // namespace

// The plain reading is tried first, and the decimal comma only when it fails. Then 1,5 is retried
// as 1.5, but 1.234,5 is refused for its point and 1,2,3 for its second comma. Infinities and NaN
// are never returned.
std::optional<double> parse_number(std::string_view text, bool decimal_comma) {
    auto t = trim_white(text);
    auto value = parse_number_text(t, false);
    if (value && std::isfinite(*value)) return value;
    if (!decimal_comma || t.find('.') != std::string_view::npos) return std::nullopt;
    auto comma = t.find(',');
    if (comma == std::string_view::npos || t.find(',', comma + 1) != std::string_view::npos) return std::nullopt;
    std::string pointed(t);
    pointed[comma] = '.';
    value = parse_number_text(pointed, false);
    if (value && std::isfinite(*value)) return value;
    return std::nullopt;
}

std::optional<bool> parse_bool(std::string_view text) {
    auto t = trim_white(text);
    // No other character lower-cases into these ASCII words, so ASCII lower-casing decides the same.
    if (t.size() > 5) return std::nullopt;
    std::string word = ascii_lower(t);
    if (word == "true" || word == "yes") return true;
    if (word == "false" || word == "no") return false;
    return std::nullopt;
}

std::string cell_text(const Cell& cell) {
    if (cell.is_null) return {};
    if (!cell.json) return std::string(cell.text);
    return cell.json->dump();
}

std::string cell_value_text(const Json& cell) { return cell_text(Cell::of_json(cell)); }

// A JSON value keeps its own type and only plain text is parsed; whatever is neither boolean nor
// number counts as text.
std::optional<ColumnType> infer_type(const Cell& cell, bool decimal_comma) {
    if (cell.is_null) return std::nullopt;
    if (!cell.json) return infer_text(cell.text, decimal_comma);
    const Json& v = *cell.json;
    if (v.is_boolean()) return ColumnType::bool_;
    if (v.is_number_integer()) return ColumnType::int_;
    if (v.is_number_float()) return ColumnType::float_;
    return ColumnType::text;
}

std::optional<ColumnType> infer_cell_type(const Json& cell, bool decimal_comma) {
    return infer_type(Cell::of_json(cell), decimal_comma);
}

ProfileBuilder::ProfileBuilder(std::vector<std::string> names, bool decimal_comma)
    : names_(std::move(names)), decimal_comma_(decimal_comma), types_(names_.size()), samples_(names_.size()) {}

// Rows past kProfileRows no longer affect the types. A short row leaves the remaining columns as
// they were, and surplus cells are ignored.
void ProfileBuilder::add_types(const Cell* cells, std::size_t n) {
    if (typed_rows_ >= kProfileRows) return;
    ++typed_rows_;
    for (std::size_t i = 0; i < names_.size() && i < n; ++i) {
        // Text is final in combine, so parsing more cells of such a column would be wasted work.
        if (types_[i] == ColumnType::text) continue;
        if (auto t = infer_type(cells[i], decimal_comma_)) types_[i] = combine(types_[i], *t);
    }
}

// Keeps the first three non-blank cells of each column. The row limit of add_types does not apply
// here, so a sparse column can still find samples later; sampled_columns_ counts full columns and
// ends the search once it reaches them all.
void ProfileBuilder::add_samples(const Cell* cells, std::size_t n) {
    if (sampled_columns_ == names_.size()) return;
    for (std::size_t i = 0; i < names_.size() && i < n; ++i) {
        auto& samples = samples_[i];
        if (samples.size() >= 3) continue;
        const Cell& c = cells[i];
        if (c.is_null || (!c.json && is_blank(c.text))) continue;
        samples.push_back(cell_text(c));
        if (samples.size() == 3) ++sampled_columns_;
    }
}

std::vector<ColumnType> ProfileBuilder::types() const {
    std::vector<ColumnType> out;
    out.reserve(types_.size());
    // A column that had only nulls and blanks has no type yet and is reported as text.
    for (const auto& t : types_) out.push_back(t.value_or(ColumnType::text));
    return out;
}

std::vector<ColumnProfile> ProfileBuilder::profiles() const {
    std::vector<ColumnProfile> out;
    auto types = this->types();
    for (std::size_t i = 0; i < names_.size(); ++i) out.push_back({names_[i], types[i], samples_[i]});
    return out;
}

std::vector<ColumnProfile> profile_columns(const ImportTable& table, bool decimal_comma) {
    ProfileBuilder builder(table.columns, decimal_comma);
    std::vector<Cell> cells;
    for (const auto& row : table.rows) {
        cells.clear();
        for (const auto& v : row) cells.push_back(Cell::of_json(v));
        builder.add_types(cells.data(), cells.size());
        builder.add_samples(cells.data(), cells.size());
    }
    return builder.profiles();
}

// With duplicate names the last pair wins.
Json types_object(const std::vector<std::pair<std::string, ColumnType>>& pairs) {
    Json out = Json::object();
    for (const auto& [name, type] : pairs) out[name] = column_type_name(type);
    return out;
}

// The first pass collects the columns in the order their keys first appear, the second fills the
// rows, with null for a missing key. Objects {a: 1} and {b: 2} give columns a, b and rows (1,
// null), (null, 2).
ImportTable objects_to_table(const std::vector<Json>& objects) {
    ImportTable table;
    std::map<std::string, std::size_t> seen;
    for (const auto& object : objects)
        for (const auto& [key, unused] : object.items())
            if (seen.emplace(key, table.columns.size()).second) table.columns.push_back(key);
    for (const auto& object : objects) {
        std::vector<Json> row;
        row.reserve(table.columns.size());
        for (const auto& column : table.columns) {
            auto it = object.find(column);
            row.push_back(it == object.end() ? Json() : *it);
        }
        table.rows.push_back(std::move(row));
    }
    return table;
}

}  // namespace vuo
