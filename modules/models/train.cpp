#include "modules/models/train.h"

#include <algorithm>
#include <utility>

#include "kernel/text.h"

namespace vuo {

namespace {

// A member that is missing, or an object that is none, reads as no value (a k-means answer has no `prediction`).
const Json* member_of(const Json& object, const std::string& name) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

}  // namespace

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

Result<TrainingTable> build_training_table(std::span<const Json> objects, const std::vector<std::string>& columns,
                                           std::string_view target, TargetKind kind) {
    if (columns.size() > kMaxTableColumns) {
        return invalid("a table model reads at most " + std::to_string(kMaxTableColumns) + " input properties, but " +
                       std::to_string(columns.size()) + " were chosen. Choose fewer");
    }
    TrainingTable table;
    table.columns = columns;
    const std::string target_name(target);
    std::optional<std::string> first_failure;
    std::vector<double> row;
    for (std::size_t r = 0; r < objects.size(); ++r) {
        const Json& object = objects[r];
        std::optional<std::string> failure;
        row.clear();
        for (const auto& name : columns) {
            NumberCell cell = read_number_cell(member_of(object, name));
            if (cell.fault != CellFault::none) {
                failure = table_value_error(cell.fault, name, r + 1);
                break;
            }
            row.push_back(cell.value);
        }
        std::optional<std::string> label;
        double value = 0;
        if (!failure && kind != TargetKind::none) {
            const Json* answer = member_of(object, target_name);
            bool usable = false;
            if (kind == TargetKind::number) {
                NumberCell cell = read_number_cell(answer);
                usable = cell.fault == CellFault::none;
                value = cell.value;
            } else {
                label = read_label_cell(answer);
                usable = label.has_value();
            }
            if (!usable) {
                failure =
                    "the answer column `" + target_name + "` is empty or unusable in row " + std::to_string(r + 1);
            }
        }
        if (failure) {
            ++table.skipped;
            if (!first_failure) first_failure = std::move(failure);
            continue;
        }
        table.rows.push_back(row);
        if (kind == TargetKind::label) table.labels.push_back(std::move(*label));
        if (kind == TargetKind::number) table.values.push_back(value);
    }
    if (table.rows.size() < 2) {
        if (first_failure) return invalid(*first_failure + ". Fix the data or choose other columns");
        return invalid("there are not enough rows to learn from");
    }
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

std::vector<double> predict_numbers(const FittedModel& model, const std::vector<std::vector<double>>& rows) {
    std::vector<double> out;
    out.reserve(rows.size());
    for (const auto& row : rows) {
        Json answer = predict_fitted(model, row);
        const Json* p = member_of(answer, "prediction");
        out.push_back(p && p->is_number() ? p->get<double>() : 0.0);
    }
    return out;
}

std::vector<std::string> predict_labels(const FittedModel& model, const std::vector<std::vector<double>>& rows) {
    std::vector<std::string> out;
    out.reserve(rows.size());
    for (const auto& row : rows) {
        Json answer = predict_fitted(model, row);
        out.push_back(read_label_cell(member_of(answer, "prediction")).value_or(std::string()));
    }
    return out;
}

}  // namespace vuo
