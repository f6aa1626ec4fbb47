#pragma once
// Putting a ready model to work: the job "model.infer" scores every feature of a source into a new source,
// and the command "models.sandbox" answers up to 100 examples at once without saving anything.
#include <cstdint>
#include <string>
#include <vector>

#include "kernel/context.h"
#include "kernel/document.h"
#include "kernel/error.h"
#include "kernel/json.h"
#include "kernel/registry/registry.h"
#include "modules/models/predictor.h"

namespace vuo {

inline constexpr std::size_t kSandboxExamples = 100;
inline constexpr std::size_t kScoringChunk = 1000;

JobKind infer_job_kind();
Command sandbox_command();

Result<Json> run_model_scoring(JobContext& job);
Result<Json> score_source(JobContext& job, const Context& owner, double units, const std::string& model_id,
                          const Document& model, const Document& source, const Predictor& predictor);
// invalid "this model is not ready yet. ..." unless its `status` is "ready"; then the predictor of its kind.
Result<Predictor> model_predictor(const Context& ctx, const Document& model);
Result<std::int64_t> count_source_features(const Context& ctx, const Document& source);
Result<Json> try_model(const Context& ctx, const Json& args);
Result<std::vector<Json>> examples_to_rows(const Json& examples);
// "cluster" for a fitted k-means model, "label" for rules, "prediction" otherwise.
std::string answer_name(const Predictor& predictor);
Json answers_to_json(const std::vector<RowPrediction>& answers, const std::string& name);
Json failed_answer(const std::string& name, const std::string& error);

}  // namespace vuo
