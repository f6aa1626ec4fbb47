#pragma once
// Manual tasks: small jobs people take from a queue and hand in with a result checked by the task's kind.
// Every change of state goes through an action, and each action writes only while the stored task is still
// as the action found it, so two people can never both be told that they hold one task.
#include "kernel/context.h"
#include "kernel/document.h"
#include "kernel/error.h"
#include "kernel/json.h"
#include "kernel/registry/registry.h"

namespace vuo {

Resource register_manual_tasks();

// before_create: the caller must see the named project; a person becomes the requester.
Result<void> manual_task_before_create(const Context& ctx, NewDoc& task);
// before_update: the caller must see a newly named project.
Result<void> manual_task_before_update(const Context& ctx, const Document& stored, Json& change);

// The task becomes the caller's; a task already in progress for the caller comes back as it is.
Result<Document> claim_task(const Context& ctx, const Document& task);
// The result against the form of the task's kind, and the labels it names against the task's project.
Result<void> check_task_result(const Context& ctx, const Document& task, const Json& result);
// Writes `change` with system rights, only while the stored task still has the status of `task`.
Result<Document> save_task_change(const Context& ctx, const Document& task, const Json& change);
// Done now: written, then "annotation.task_done" and the requester's notification, only once the write won.
Result<Document> finish_task(const Context& ctx, const Document& task, const Json& change);

Result<Json> release_task(const Context& ctx, const Document& task, const Json& args);
Result<Json> submit_task(const Context& ctx, const Document& task, const Json& args);
Result<Json> approve_task(const Context& ctx, const Document& task, const Json& args);
Result<Json> reject_task(const Context& ctx, const Document& task, const Json& args);
Result<Json> cancel_task(const Context& ctx, const Document& task, const Json& args);

}  // namespace vuo
