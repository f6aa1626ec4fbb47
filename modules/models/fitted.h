#pragma once
// Fitted table models: the records, their one stored JSON form, and how they answer one row.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kernel/error.h"
#include "kernel/json.h"
#include "kernel/validate/json_depth.h"

namespace vuo {

struct Scaler {
    std::vector<double> means;
    std::vector<double> stds;
    bool operator==(const Scaler&) const = default;
};

struct Linear {
    std::vector<std::string> columns;
    Scaler scaler;
    std::vector<double> weights;
    double intercept = 0;
    bool operator==(const Linear&) const = default;
};

struct Logistic {
    std::vector<std::string> columns;
    Scaler scaler;
    std::vector<std::string> labels;
    std::vector<std::vector<double>> weights;  // one row per label: p weights, then the bias
    bool operator==(const Logistic&) const = default;
};

struct Kmeans {
    std::vector<std::string> columns;
    Scaler scaler;
    std::vector<std::vector<double>> centroids;
    bool operator==(const Kmeans&) const = default;
};

struct Nearest {
    std::vector<std::string> columns;
    Scaler scaler;
    std::uint64_t k = 0;
    std::vector<std::vector<double>> points;
    std::vector<std::string> labels;
    bool operator==(const Nearest&) const = default;
};

using FittedModel = std::variant<Linear, Logistic, Kmeans, Nearest>;

// Bounds of a stored model from anywhere (a bundle, a search record): what a fit can make, and no more.
inline constexpr std::size_t kMaxModelColumns = 1000;
inline constexpr std::size_t kMaxNearestPoints = 5000;
inline constexpr std::size_t kMaxModelGroups = 1000;  // k-means centroids and logistic labels
inline constexpr std::size_t kMaxModelTextValues = 6000000;
inline constexpr std::string_view kDamagedModel =
    "the saved model data is damaged or belongs to a different kind of model";

// The reader options of a stored model's text: one more value than the largest record (5,000 points of
// 1,000 numbers) is never built.
JsonReadLimits fitted_model_read_limits();

// Every number the model area writes: a value that is not finite becomes null.
Json json_number(double value);

const std::vector<std::string>& fitted_columns(const FittedModel& model);
const Scaler& fitted_scaler(const FittedModel& model);

Json write_fitted_model(const FittedModel& model);
// `name` is the algorithm kept beside the record: "linear", "logistic", "kmeans" or "nearest".
Result<FittedModel> read_fitted_model(std::string_view name, const Json& value);
// The same from text that may come from elsewhere: a member given twice or a text of more values than any
// model holds is refused while parsing.
Result<FittedModel> read_fitted_model_text(std::string_view name, std::string_view text);

// A pixel model keeps a `Logistic` of its own; it is read and written by the same rules.
Json write_logistic_record(const Logistic& model);
Result<Logistic> read_logistic_record(const Json& value);

// True when every number the record holds is finite: a record that is not cannot be read back.
bool fitted_numbers_finite(const FittedModel& model);

// A linear model's answer for one row of numbers, as predict_fitted's prediction before it is written (so
// not finite when the sum is not), without building the answer.
double linear_prediction(const Linear& model, std::span<const double> row);
// The same for a row already standardised with the model's scaler.
double linear_prediction_standardised(const Linear& model, std::span<const double> xs);

// Standardises the first values of a row (as many as the row, the means and the deviations allow).
std::vector<double> standardise_row(const Scaler& scaler, std::span<const double> row);

// Some rows of a table by position, in the order of the positions, read in place instead of copied.
struct RowSelection {
    const std::vector<std::vector<double>>* rows = nullptr;
    const std::vector<std::size_t>* positions = nullptr;  // none: every row, in order
    std::size_t size() const { return positions ? positions->size() : rows->size(); }
    const std::vector<double>& operator[](std::size_t i) const { return (*rows)[positions ? (*positions)[i] : i]; }
};

// The answer for one row of numbers in the model's column order. Never fails.
Json predict_fitted(const FittedModel& model, std::span<const double> row);

// The "prediction" of each row's predict_fitted answer as it reads back: a number (0 when it is none or not a
// number), a label (a number as its JSON text, "" for none), without writing the answers.
std::vector<double> predict_numbers(const FittedModel& model, const std::vector<std::vector<double>>& rows);
std::vector<std::string> predict_labels(const FittedModel& model, const std::vector<std::vector<double>>& rows);
std::vector<double> predict_numbers(const FittedModel& model, const RowSelection& rows);
std::vector<std::string> predict_labels(const FittedModel& model, const RowSelection& rows);

// A k-means model's nearest centroid for each row, as predict_fitted answers "cluster" and "distance".
struct ClusterAnswer {
    std::uint64_t cluster = 0;
    double distance = 0;
};
std::vector<ClusterAnswer> predict_clusters(const Kmeans& model, const std::vector<std::vector<double>>& rows);

enum class CellFault : unsigned char { none, empty, text };

// One table cell read as a number; `member` is null when the property is missing.
struct NumberCell {
    double value = 0;
    CellFault fault = CellFault::none;
};
NumberCell read_number_cell(const Json* member);

std::string table_value_error(CellFault fault, std::string_view column, std::optional<std::size_t> row = {});

// The answer for one feature's properties, or the text that says why the row has none.
struct RowAnswer {
    Json outputs;
    std::string error;
    bool ok() const { return error.empty(); }
};
RowAnswer predict_rows(const FittedModel& model, const Json& properties);

}  // namespace vuo
