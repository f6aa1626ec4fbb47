/*
 * Turns feature properties into the numeric rows and answers a table model learns from. Both
 * build_training_table overloads only supply a lookup from row and column to a member: one
 * searches whole JSON objects, the other indexes cells picked out beforehand. table_from_cells
 * does the rest for both: it reads the cells, skips unusable rows and refuses a table with too few
 * rows or a single answer. table_cell_names lists the members such cells must hold, and they are
 * found again by name, so their order need not match the columns.
 */
#include "modules/models/train.h"

#include <algorithm>
#include <utility>

#include "kernel/text.h"

namespace vuo {

namespace {

// A member that is missing, or an object that is none, reads as no value.
const Json* member_of(const Json& object, const std::string& name) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

}  // namespace

// Text is trimmed, so " yes " and "yes" are one label, and blank text counts as no answer. The
// number 3 and the text "3" give the same label, as do true and "true". JSON null, lists and
// objects give none.
std::optional<std::string> read_label_cell(const Json* member) {
    if (!member) return std::nullopt;
    if (member->is_string()) {
        auto text = trim_white(member->get_ref<const std::string&>());
        if (text.empty()) return std::nullopt;
        return std::string(text);
    }
    // The writer's own text: 3, -2, 2.5, and 2.0 for a float, so 1 and 1.0 stay two labels.
    if (member->is_number()) return member->dump();
    if (member->is_boolean()) return std::string(member->get<bool>() ? "true" : "false");
    return std::nullopt;
}

namespace {

// `cell(r, i)` is row r's member for column i, the target at i = columns.size(); null when the row has none.
template <typename Cell>
Result<TrainingTable> table_from_cells(std::size_t n, const std::vector<std::string>& columns, std::string_view target,
                                       TargetKind kind, Cell&& cell) {
    // Must stay ahead of the first cell() call: past this limit the TableCells overload leaves its
    // slot list empty, and a lookup would index outside it.
    if (columns.size() > kMaxTableColumns) {
        return invalid("a table model reads at most " + std::to_string(kMaxTableColumns) + " input properties, but " +
                       std::to_string(columns.size()) + " were chosen. Choose fewer");
    }
    TrainingTable table;
    table.columns = columns;
    const std::string target_name(target);
    std::optional<std::string> first_failure;
    std::vector<double> row;
    for (std::size_t r = 0; r < n; ++r) {
        std::optional<std::string> failure;
        row.clear();
        for (std::size_t c = 0; c < columns.size(); ++c) {
            NumberCell value = read_number_cell(cell(r, c));
            if (value.fault != CellFault::none) {
                // The first bad column ends the row, and the answer is then not read. Row numbers
                // count from 1 over the input, skipped rows included.
                failure = table_value_error(value.fault, columns[c], r + 1);
                break;
            }
            row.push_back(value.value);
        }
        std::optional<std::string> label;
        double value = 0;
        if (!failure && kind != TargetKind::none) {
            const Json* answer = cell(r, columns.size());
            bool usable = false;
            if (kind == TargetKind::number) {
                NumberCell number = read_number_cell(answer);
                usable = number.fault == CellFault::none;
                value = number.value;
            } else {
                label = read_label_cell(answer);
                usable = label.has_value();
            }
            if (!usable) {
                failure =
                    "the answer column `" + target_name + "` is empty or unusable in row " + std::to_string(r + 1);
            }
        }
        // A failed row adds to none of the lists, so rows and labels or values keep matching by
        // index. With four inputs and the second one bad, index 1 holds the third input and
        // skipped is 1.
        if (failure) {
            ++table.skipped;
            if (!first_failure) first_failure = std::move(failure);
            continue;
        }
        table.rows.push_back(row);
        if (kind == TargetKind::label) table.labels.push_back(std::move(*label));
        if (kind == TargetKind::number) table.values.push_back(value);
    }
    // Of three rows where the second and third fail, one is left and the message names row 2.
    // Without any failure, the input itself had fewer than two rows.
    if (table.rows.size() < 2) {
        if (first_failure) return invalid(*first_failure + ". Fix the data or choose other columns");
        return invalid("there are not enough rows to learn from");
    }
    // At least two rows are left here, so front() exists for the list that was filled. Labels
    // compare as text, numbers by exact equality.
    bool one_value = false;
    if (kind == TargetKind::label) {
        one_value = std::all_of(table.labels.begin(), table.labels.end(),
                                [&](const std::string& l) { return l == table.labels.front(); });
    } else if (kind == TargetKind::number) {
        one_value =
            std::all_of(table.values.begin(), table.values.end(), [&](double v) { return v == table.values.front(); });
    }
    if (one_value) {
        return invalid("the answer column `" + target_name +
                       "` has only one value, so there is nothing to learn. Choose a column with different values");
    }
    return table;
}

}  // namespace

Result<TrainingTable> build_training_table(std::span<const Json> objects, const std::vector<std::string>& columns,
                                           std::string_view target, TargetKind kind) {
    const std::string target_name(target);
    return table_from_cells(objects.size(), columns, target, kind, [&](std::size_t r, std::size_t c) {
        return member_of(objects[r], c < columns.size() ? columns[c] : target_name);
    });
}

// Names come out distinct, in order of first appearance, as load_source_cells expects: columns a,
// b, a with target b give a, b.
std::vector<std::string> table_cell_names(const std::vector<std::string>& columns, std::string_view target,
                                          TargetKind kind) {
    std::vector<std::string> names;
    auto add = [&](std::string_view name) {
        if (std::find(names.begin(), names.end(), name) == names.end()) names.emplace_back(name);
    };
    for (const std::string& c : columns) add(c);
    if (kind != TargetKind::none) add(target);
    return names;
}

// With cell names a, b, column b and target a, slot is 1, 0; column 0 of r = 2 is then cells[2 * 2
// + 1], the sixth cell.
Result<TrainingTable> build_training_table(const TableCells& cells, const std::vector<std::string>& columns,
                                           std::string_view target, TargetKind kind) {
    const std::size_t width = cells.names.size();
    // Where each column (and the target, last) sits in a row of cells; a name missing there reads as null.
    constexpr std::size_t kAbsent = static_cast<std::size_t>(-1);
    std::vector<std::size_t> slot;
    if (columns.size() <= kMaxTableColumns) {
        slot.reserve(columns.size() + 1);
        auto place = [&](std::string_view name) {
            auto it = std::find(cells.names.begin(), cells.names.end(), name);
            slot.push_back(it == cells.names.end() ? kAbsent : static_cast<std::size_t>(it - cells.names.begin()));
        };
        for (const std::string& c : columns) place(c);
        place(target);
    }
    // The lookup hands out a pointer, so the null standing for an absent name has to outlive the
    // lambda's call.
    static const Json kNull;
    return table_from_cells(cells.rows(), columns, target, kind, [&](std::size_t r, std::size_t c) -> const Json* {
        const std::size_t at = slot[c];
        return at == kAbsent ? &kNull : &cells.cells[r * width + at];
    });
}

}  // namespace vuo
