#pragma once
// The kit set up for the model jobs: sources of property rows, models, jobs run by hand, prices of one
// credit per unit, and database triggers that act at a chosen progress point.
#include <string>
#include <vector>

#include "kernel/document.h"
#include "kernel/features/feature_store.h"
#include "kernel/json.h"
#include "kernel/testkit/testkit.h"

namespace vuo::testing {

TestKit model_jobs_kit(bool billing = false);
// Prices "model.train" and "model.infer" at one credit per unit with no minimum, and grants 1,000 credits.
void model_jobs_prices(const TestKit& kit);
// A source of the organisation holding one feature per property object, points on a grid.
Document model_jobs_source(const Context& ctx, const std::string& name, const std::vector<Json>& rows);
Document model_jobs_model(const Context& ctx, const Json& body);
Document model_jobs_stored(const TestKit& kit, const std::string& kind, const std::string& id);
// Runs the model's action, then the queue; the job document afterwards (or {"refused": message}).
Json model_jobs_action(const TestKit& kit, const Context& ctx, const std::string& model, const std::string& action,
                       const Json& args);
// The job queued by hand and run; its document afterwards.
Json model_jobs_run(const TestKit& kit, const Context& ctx, const std::string& kind, const Json& payload);
// Once the job stored under `job` gets the progress message, runs `sql` (inside the trigger, so `NEW` is
// the job row).
void model_jobs_on_progress(const TestKit& kit, const std::string& message, const std::string& sql);
// Every progress value written to any job from now on, in order.
void model_jobs_watch_progress(const TestKit& kit);
std::vector<double> model_jobs_progress_seen(const TestKit& kit);
std::vector<Document> model_jobs_features(const TestKit& kit, const std::string& source);

}  // namespace vuo::testing
