#pragma once
// Training tables: the properties of a source's features as numeric rows with their answers.
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/error.h"
#include "kernel/json.h"
#include "modules/models/fitted.h"

namespace vuo {

enum class TargetKind : unsigned char { none, label, number };

struct TrainingTable {
    std::vector<std::string> columns;
    std::vector<std::vector<double>> rows;  // one value per column, in column order
    std::vector<std::string> labels;        // one per row when the answers are labels
    std::vector<double> values;             // one per row when the answers are numbers
    std::uint64_t skipped = 0;
};

// A wider table could not be stored as a model (the reader's column bound).
inline constexpr std::size_t kMaxTableColumns = kMaxModelColumns;

Result<TrainingTable> build_training_table(std::span<const Json> objects, const std::vector<std::string>& columns,
                                           std::string_view target, TargetKind kind);

// Only the members a table reads, row by row: row r's member `names[i]` is cells[r * names.size() + i], null
// when the row has none.
struct TableCells {
    std::vector<std::string> names;  // distinct
    std::vector<Json> cells;
    std::size_t rows() const { return names.empty() ? 0 : cells.size() / names.size(); }
};
// The distinct names a table of these columns reads, and the target's unless the kind is none.
std::vector<std::string> table_cell_names(const std::vector<std::string>& columns, std::string_view target,
                                          TargetKind kind);
// The table and messages that rows holding these members give; `names` must hold every column and the target.
Result<TrainingTable> build_training_table(const TableCells& cells, const std::vector<std::string>& columns,
                                           std::string_view target, TargetKind kind);

// An answer read as a label: a trimmed text that is not empty, a number as its JSON text, true or false.
std::optional<std::string> read_label_cell(const Json* member);

// Appends the entry at each position, in the order of the positions. Positions come from the table's own
// row count; one outside the list is a programming error.
template <class T>
void take_rows(const std::vector<T>& list, std::span<const std::size_t> positions, std::vector<T>& out) {
    out.reserve(out.size() + positions.size());
    for (std::size_t p : positions) {
        assert(p < list.size());
        out.push_back(list[p]);
    }
}

template <class T>
std::vector<T> take_rows(const std::vector<T>& list, std::span<const std::size_t> positions) {
    std::vector<T> out;
    take_rows(list, positions, out);
    return out;
}

}  // namespace vuo
