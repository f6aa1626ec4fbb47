#pragma once
// The table-model training job "model.train": fits a model on the properties of a source's features and
// writes what it learned, its scores and a new version onto the model.
#include <cstdint>
#include <string>

#include "kernel/context.h"
#include "kernel/document.h"
#include "kernel/error.h"
#include "kernel/json.h"
#include "kernel/registry/registry.h"

namespace vuo {

JobKind train_job_kind();

Result<Json> run_model_training(JobContext& job);
// The body, run once the model is marked "training". Every failure after the charge refunds it first.
Result<Json> train_table_model(JobContext& job, const Context& owner, const Document& model, const Document& source,
                               const Document& architecture);
Result<void> training_progress(const JobContext& job, double fraction);
// Writes "failed" and `meta.error`; the outcome of that change is not reported.
void mark_training_failed(const Context& owner, const Document& model, const std::string& message);
// A copy of the model's `meta` object without `error`; an empty object when it is not an object.
Json meta_without_error(const Document& model);
// The payload's `seed`: a whole number that fits 64 signed bits, 0 for a negative one, else 1.
std::uint64_t training_seed(const Json& payload);

}  // namespace vuo
