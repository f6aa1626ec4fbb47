#pragma once
// Validation: sets of labelled examples, frozen numbered versions of their data, and the job that scores a
// model against one version and records the outcome as a run.
#include "kernel/context.h"
#include "kernel/document.h"
#include "kernel/error.h"
#include "kernel/json.h"
#include "kernel/registry/registry.h"
#include "modules/models/predictor.h"

namespace vuo {

inline constexpr std::int64_t kMaxValidationFeatures = 50000;

Resource validation_sets_resource();
Resource validation_versions_resource();
Resource validation_runs_resource();

// Copies the source's features into a new source and numbers the version within its set.
Result<void> freeze_validation_version(const Context& ctx, NewDoc& doc);
// Deletes the version's copy; a copy already gone is no failure.
Result<void> drop_version_snapshot(const Context& ctx, const Document& version);

JobKind validate_job_kind();
Result<Json> run_model_validation(JobContext& job);
// The metrics of the model's answers on the version's copy, with "n" pairs compared and "skipped" rows.
Result<Json> score_validation_version(JobContext& job, const Context& owner, const Document& model,
                                      const Document& version, const Document& set, const Predictor& predictor);
// A true or predicted answer read as a finite number, or as a label text; none when it gives none.
std::optional<double> validation_number(const Json& value);
std::optional<std::string> validation_label(const Json& value);

}  // namespace vuo
