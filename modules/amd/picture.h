#pragma once
// An auto model run over shapes labelled on a picture: the labelled pixels are drawn once, several pixel
// classifier settings are trained on part of them and scored on the rest, and the best is saved.
#include <vector>

#include "kernel/context.h"
#include "kernel/document.h"
#include "kernel/error.h"
#include "kernel/json.h"

namespace vuo {

Result<Json> run_picture_search(JobContext& job, const Context& owner, const Document& run, const Document& source);
// The `f1` numbers of the metrics' `per_class` entries; entries without a number are skipped.
std::vector<double> class_f1_values(const Json& metrics);
// Only the best trial keeps its whole metrics; every trial gets `macro_f1`.
void shorten_picture_trials(std::vector<Json>& ranked);

}  // namespace vuo
