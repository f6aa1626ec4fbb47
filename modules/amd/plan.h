#pragma once
// What an auto model run tries: a fixed, ordered list of settings cut to the run's budget, the score of one
// try and the order of the leaderboard. The same data and budget always give the same plan.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kernel/json.h"

namespace vuo {

struct AmdCandidate {
    std::string algorithm;  // "logistic", "nearest", "linear" or "pixel_classifier"
    Json params;
};

// A budget is a JSON whole number that fits 64 signed bits; anything else (missing, 10.0, a text) is none.
std::optional<std::int64_t> read_budget(const Json* budget);

// `task` and `budget` are the run's fields (null when absent). Budgets count tries per family of model.
std::vector<AmdCandidate> plan_candidates(const Json* task, const Json* budget);
std::vector<AmdCandidate> linear_candidates(std::size_t n);
std::vector<AmdCandidate> classifier_candidates(std::size_t n);
// The forest rows a picture run tries, then the logistic regression.
std::vector<AmdCandidate> plan_picture_candidates(const Json* budget);

// "regression" exactly selects r2; anything else, or none, accuracy.
bool is_regression_task(const Json* task);
const char* task_metric(const Json* task);

// The task's metric as a finite number, else minus infinity.
double trial_score(const Json* task, const Json& metrics);
// Minus infinity becomes null: JSON has no infinity.
Json score_json(double score);
// Highest `score` first; a score that is not a number counts as minus infinity; ties keep their order.
void rank_trials(std::vector<Json>& trials);

}  // namespace vuo
