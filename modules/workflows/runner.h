#pragma once
// The body of the job kind "workflow.run": one run of one workflow, step by step.
#include <cstddef>
#include <cstdint>
#include <string>

#include "kernel/context.h"
#include "kernel/error.h"
#include "kernel/json.h"

namespace vuo {

inline constexpr std::size_t kMaxStoredResultBytes = 50000;
inline constexpr std::int64_t kMaxRunDepth = 3;
inline constexpr std::int64_t kJobStepMillis = 6LL * 3600 * 1000;
// How many runs may wait on one thread while it still starts further runs inline.
inline constexpr int kMaxWaitingRuns = 3;

inline constexpr const char* kDepthMessage =
    "This workflow keeps starting itself, so it was stopped. Check what its steps and its trigger do.";
inline constexpr const char* kCancelledMessage = "The run was cancelled.";
inline constexpr const char* kInterruptedMessage =
    "The run was interrupted before it finished; it was started again.";

Result<Json> run_workflow_job(JobContext& job);

// The depth of the run whose steps (or final writes) this thread is carrying out; 0 outside any run.
std::int64_t workflow_depth();

// What a step's result looks like in the run document: the value, or {truncated, text} past 50,000 bytes.
Json stored_step_result(const Json& value);

// Tests: the most runs ever seen waiting on one thread at once, since the last reset.
int workflow_wait_nesting_peak();
void reset_workflow_wait_nesting_peak();

}  // namespace vuo
