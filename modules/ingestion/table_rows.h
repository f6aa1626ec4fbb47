#pragma once
// The reading machinery the CSV and JSON readers share: one cell as the rules see it, the column profile
// as it grows row by row, and the plan that turns one row into a feature.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "modules/ingestion/table.h"

namespace vuo {

// A CSV cell is null or a trimmed text; a JSON cell any value (a JSON text is read as a text cell).
struct Cell {
    const Json* json = nullptr;
    std::string_view text;
    bool is_null = true;

    static Cell of_text(std::string_view t) { return Cell{nullptr, t, false}; }
    static Cell of_json(const Json& value) {
        if (value.is_null()) return Cell{};
        if (value.is_string()) return of_text(value.get_ref<const std::string&>());
        return Cell{&value, {}, false};
    }
};

std::string cell_text(const Cell& cell);
std::optional<ColumnType> infer_type(const Cell& cell, bool decimal_comma);

// Types from the first 1000 rows, samples from every row until each column has three.
class ProfileBuilder {
public:
    ProfileBuilder(std::vector<std::string> names, bool decimal_comma);
    void add_types(const Cell* cells, std::size_t n);
    void add_samples(const Cell* cells, std::size_t n);
    bool types_done() const { return typed_rows_ >= kProfileRows; }
    std::vector<ColumnType> types() const;
    std::vector<ColumnProfile> profiles() const;

private:
    std::vector<std::string> names_;
    bool decimal_comma_;
    std::vector<std::optional<ColumnType>> types_;
    std::vector<std::vector<std::string>> samples_;
    std::size_t typed_rows_ = 0;
    std::size_t sampled_columns_ = 0;  // columns that hold three samples
};

struct PropertyColumn {
    std::string name;
    std::size_t position = 0;
    bool explicit_type = false;
    ColumnType type = ColumnType::text;
};

// What the mapping says for these columns, guesses filled in; the first missing column is the error.
struct RowPlan {
    ImportMapping mapping;
    std::string geometry = "none";
    std::optional<std::size_t> wkt, lat, lon, id, label;
    std::vector<PropertyColumn> properties;
    bool decimal_comma = false;
};

Result<RowPlan> plan_rows(const std::vector<std::string>& columns, const std::vector<ColumnType>& types,
                          const ImportMapping& mapping, bool decimal_comma);
// One row into a feature; false with the refusal's message. Without `keep` only the refusal is decided and
// `out` is left as it was.
bool convert_row(const RowPlan& plan, const Cell* cells, std::size_t n, NewFeature& out, std::string& refusal,
                 bool keep = true);

// Counts refusals and lists the first 50.
struct RowErrors {
    Json errors = Json::array();
    std::int64_t skipped = 0;
    void record(std::int64_t row, std::string message);
};

// The TableRead of a table reader, its rows left empty.
TableRead table_read_of(const RowPlan& plan, std::vector<ColumnProfile> columns, RowErrors errors,
                        std::int64_t total_rows, FileFormat format, std::optional<char> delimiter);

}  // namespace vuo
