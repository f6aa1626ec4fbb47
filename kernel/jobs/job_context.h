#pragma once
// What a running job's runner talks back through: progress (where it also learns of a cancel), its log,
// and the Context of the person who queued it.
#include <string>

#include "kernel/context.h"
#include "kernel/error.h"

namespace vuo {

inline constexpr std::size_t kJobLogLines = 500;

// conflict "the job was cancelled" once a cancel was asked for: the runner should stop and answer it.
// The fraction is held to 0..1; one read and one write of the job per call.
Result<void> set_job_progress(const JobContext& job, double fraction, const std::string& message);

// The stored job's status is "cancelling"; a missing job or a failed read answers false.
bool job_cancel_requested(const JobContext& job);

// Appends "<now> <text>", keeping the last 500 lines. Never fails its caller; a lost line is printed.
void write_job_log(const JobContext& job, const std::string& text);

// The owner's own rights (narrowed to the access token the job was queued with), for runners that read or
// change documents named in their payload. The user is read fresh at every call.
Result<Context> job_owner_context(const JobContext& job);

}  // namespace vuo
