#pragma once
// What the kernel attaches to its jobs and notifications: the guard on deleting unfinished jobs, the job
// actions cancel and retry, and marking notifications as read.
#include <string>
#include <vector>

#include "kernel/context.h"
#include "kernel/document.h"
#include "kernel/error.h"
#include "kernel/json.h"

namespace vuo {

// forbidden "this job can only <verb> from its own page; use the button there" for an internal kind,
// unless the caller is an administrator.
Result<void> check_job_own_page(const Context& ctx, const Document& job, const std::string& verb);

// Writes the job's summary; never refuses the job.
Result<void> job_before_create(const Context& ctx, NewDoc& job);
// Only the system deletes a queued, running or cancelling job.
Result<void> job_before_delete(const Context& ctx, const Document& job);
Result<Json> cancel_job_action(const Context& ctx, const Document& job, const Json& args);
Result<Json> retry_job_action(const Context& ctx, const Document& job, const Json& args);

// The next document from `it` whose `read` is not exactly true.
std::vector<Document>::const_iterator first_unread(std::vector<Document>::const_iterator it,
                                                   std::vector<Document>::const_iterator end);
Result<Json> mark_read_action(const Context& ctx, const Document& notification, const Json& args);
// "notifications.mark_all_read": {"marked": n}.
Result<Json> mark_all_read_command(const Context& ctx, const Json& args);

}  // namespace vuo
