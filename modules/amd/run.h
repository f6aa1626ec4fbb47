#pragma once
// The "amd.run" job: reads the run and its source, tries every planned setting on the same rows with the
// same held-back share, ranks the tries, saves the best and writes the leaderboard back into the run.
#include <functional>
#include <string>
#include <vector>

#include "kernel/context.h"
#include "kernel/document.h"
#include "kernel/error.h"
#include "kernel/json.h"
#include "kernel/registry/registry.h"
#include "modules/amd/plan.h"
#include "modules/models/train.h"

namespace vuo {

// One candidate that could be fitted. Stored as {"architecture", "metrics", "params", "score", "seconds"}.
struct AmdTrial {
    std::string architecture;
    Json params;
    double score = 0;  // minus infinity is stored as null
    Json metrics;
    double seconds = 0;
};
Json amd_trial_json(const AmdTrial& trial);

// The run's `best`, copied from its first trial: {"architecture", "metric", "params", "score"}.
struct AmdBest {
    Json architecture;
    Json params;
    Json score;
    std::string metric;
};
AmdBest best_of(const Json& first_trial, const Json* task);
Json amd_best_json(const AmdBest& best);

JobKind amd_run_job_kind();
Result<Json> run_amd_job(JobContext& job);
// `count` is the source's feature count the run was checked and is priced by.
Result<Json> run_table_search(JobContext& job, const Context& owner, const Document& run, const Document& source,
                              const std::vector<AmdCandidate>& plan, std::int64_t count);
// The ranked trials (JSON records); fails only when no candidate could be fitted.
Result<std::vector<Json>> try_candidates(JobContext& job, const Document& run, const TrainingTable& table,
                                         const std::vector<AmdCandidate>& plan);

// Saves the best choice and answers the new model.
using SaveBest = std::function<Result<Document>(const Json& best)>;
// `trials` ranked and not empty.
Result<Json> finish_amd_run(JobContext& job, const Context& owner, const Document& run, std::vector<Json> trials,
                            const SaveBest& save);
// "Tried n choices. Best: <name> with <metric> <score to 3 decimals>".
std::string run_summary(const std::vector<Json>& trials, const AmdBest& best);

// Seconds from `start` until now, on the monotonic clock.
double seconds_since(std::int64_t start_ns);
std::int64_t monotonic_ns();

}  // namespace vuo
