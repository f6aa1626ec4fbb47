#pragma once
// Table-model algorithms: the standardiser, k-means, linear and logistic regression, nearest neighbours,
// and the scores of held-back rows. Pure computation; the only call out is the progress function.
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/error.h"
#include "kernel/json.h"
#include "modules/models/fitted.h"
#include "modules/models/train.h"

namespace vuo {

// Given the fraction done; an Error (the job is being cancelled) ends the work and is returned unchanged.
using FitProgress = std::function<Status(double)>;

struct FitResult {
    FittedModel model;
    Json metrics;
};

// A logistic model of more labels could not be stored (the reader's bound), nor any classifier's scores.
inline constexpr std::size_t kMaxClassifierLabels = kMaxModelGroups;

Scaler fit_scaler(const std::vector<std::vector<double>>& rows);

Result<FitResult> fit_model(std::string_view algorithm, const Json& params, const TrainingTable& table,
                            double test_fraction, std::uint64_t seed, const FitProgress& progress);

// Fits of several settings on one table, share held back and seed: each answers exactly what fit_model
// would, while the split, the checks of the table and what a linear fit sums before its `l2` matters are
// worked out once. The table must outlive the batch, unchanged.
class FitBatch {
public:
    FitBatch(const TrainingTable& table, double test_fraction, std::uint64_t seed);
    ~FitBatch();
    FitBatch(FitBatch&&) noexcept;
    FitBatch& operator=(FitBatch&&) noexcept;

    Result<FitResult> fit(std::string_view algorithm, const Json& params, const FitProgress& progress);

private:
    struct State;
    std::unique_ptr<State> state_;
};

Result<Logistic> train_logistic(const std::vector<std::string>& columns, const std::vector<std::vector<double>>& rows,
                                const std::vector<std::string>& labels, double learning_rate, double l2,
                                std::uint64_t epochs, const FitProgress& progress);

Json regression_scores(std::span<const double> actual, std::span<const double> predicted);
Json classification_scores(std::span<const std::string> actual, std::span<const std::string> predicted);

}  // namespace vuo
