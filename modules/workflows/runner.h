#pragma once
// The body of the job kind "workflow.run": one run of one workflow, step by step.
#include "kernel/context.h"
#include "kernel/error.h"
#include "kernel/json.h"

namespace vuo {

Result<Json> run_workflow_job(JobContext& job);

}  // namespace vuo
