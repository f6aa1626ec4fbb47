/*
 * Turns a run's task and budget into a list of settings to try, and gives the scoring and ordering
 * used on the results. Each family of model has a fixed table, and a budget takes rows from its
 * start, so table order decides what a small budget tries. Scores that are missing or not finite
 * become minus infinity in memory and null in JSON, and ranking reads that null back as the lowest
 * score.
 */
#include "modules/amd/plan.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vuo {

namespace {

struct LogisticSetting {
    double learning_rate;
    std::int64_t epochs;
};
// A larger budget extends the list without changing its beginning; reordering rows changes what
// existing budgets try.
constexpr LogisticSetting kLogistic[] = {{0.1, 300}, {0.3, 300}, {0.05, 600}, {0.5, 150},
                                         {0.1, 100}, {1.0, 300}, {0.02, 1000}, {0.2, 600}};
constexpr std::int64_t kNearest[] = {3, 5, 9, 15};
constexpr double kL2[] = {0.0, 0.01, 0.1, 1.0, 10.0, 100.0, 1000.0, 10000.0};
struct ForestSetting {
    std::int64_t trees;
    std::int64_t max_depth;
};
constexpr ForestSetting kForest[] = {{50, 12}, {30, 6},  {100, 12}, {100, 18}, {50, 24}, {80, 8},
                                     {30, 12}, {100, 24}, {60, 16}, {40, 10}, {100, 6}, {70, 20}};
constexpr std::int64_t kDefaultBudget = 6;
constexpr std::int64_t kMaxBudget = 20;

constexpr double kMinusInfinity = -std::numeric_limits<double>::infinity();

// A null written by score_json lands here as minus infinity, so an unscored trial sorts after
// every scored one.
double sort_value(const Json& trial) {
    if (!trial.is_object()) return kMinusInfinity;
    auto it = trial.find("score");
    if (it == trial.end() || !it->is_number()) return kMinusInfinity;
    return it->get<double>();
}

}  // namespace

std::optional<std::int64_t> read_budget(const Json* budget) {
    if (!budget || !budget->is_number_integer()) return std::nullopt;
    // The JSON library keeps large positive whole numbers as unsigned. Reading one above the
    // signed maximum directly as signed would turn it negative, so it counts as no budget.
    if (budget->is_number_unsigned()) {
        const auto u = budget->get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    return budget->get<std::int64_t>();
}

bool is_regression_task(const Json* task) { return task && task->is_string() && *task == "regression"; }

const char* task_metric(const Json* task) { return is_regression_task(task) ? "r2" : "accuracy"; }

std::vector<AmdCandidate> linear_candidates(std::size_t n) {
    std::vector<AmdCandidate> out;
    for (std::size_t i = 0; i < std::min<std::size_t>(n, std::size(kL2)); ++i)
        out.push_back({"linear", Json{{"l2", kL2[i]}}});
    return out;
}

std::vector<AmdCandidate> classifier_candidates(std::size_t n) {
    std::vector<AmdCandidate> out;
    for (std::size_t i = 0; i < std::min<std::size_t>(n, std::size(kLogistic)); ++i)
        out.push_back({"logistic", Json{{"learning_rate", kLogistic[i].learning_rate},
                                        {"epochs", kLogistic[i].epochs},
                                        {"l2", 0.0}}});
    for (std::size_t i = 0; i < std::min<std::size_t>(n, std::size(kNearest)); ++i)
        out.push_back({"nearest", Json{{"k", kNearest[i]}}});
    return out;
}

// Out-of-range budgets are clamped: 0 becomes 1 and 50 becomes 20. The budget counts per family,
// so the default 6 gives 6 linear tries, or 6 logistic plus 4 nearest, because that table has four
// rows. Budget 20 gives 8 or 12.
std::vector<AmdCandidate> plan_candidates(const Json* task, const Json* budget) {
    const std::int64_t n = std::clamp<std::int64_t>(read_budget(budget).value_or(kDefaultBudget), 1, kMaxBudget);
    if (is_regression_task(task)) return linear_candidates(static_cast<std::size_t>(n));
    return classifier_candidates(static_cast<std::size_t>(n));
}

std::vector<AmdCandidate> plan_picture_candidates(const Json* budget) {
    const std::int64_t wanted = std::max<std::int64_t>(read_budget(budget).value_or(kDefaultBudget), 1);
    // Capped at the table's twelve rows to keep the index in range. Budget 6 yields 7 candidates
    // with the logistic one, budget 20 yields 13.
    const auto rows = static_cast<std::size_t>(std::min<std::int64_t>(wanted, std::size(kForest)));
    std::vector<AmdCandidate> out;
    for (std::size_t i = 0; i < rows; ++i)
        out.push_back({"pixel_classifier", Json{{"algorithm", "random_forest"},
                                                {"trees", kForest[i].trees},
                                                {"max_depth", kForest[i].max_depth}}});
    out.push_back({"pixel_classifier", Json{{"algorithm", "logistic"}}});
    return out;
}

double trial_score(const Json* task, const Json& metrics) {
    if (!metrics.is_object()) return kMinusInfinity;
    auto it = metrics.find(task_metric(task));
    if (it == metrics.end() || !it->is_number()) return kMinusInfinity;
    const double v = it->get<double>();
    // NaN must not reach the sort, whose comparison needs a consistent order. Zero wouldn't do as
    // the worst score, since r2 can be negative.
    return std::isfinite(v) ? v : kMinusInfinity;
}

Json score_json(double score) { return std::isfinite(score) ? Json(score) : Json(nullptr); }

void rank_trials(std::vector<Json>& trials) {
    // The stable sort lets the setting that was planned earlier win a tie, so equal scores rank
    // the same way on each run.
    std::stable_sort(trials.begin(), trials.end(),
                     [](const Json& a, const Json& b) { return sort_value(a) > sort_value(b); });
}

}  // namespace vuo
