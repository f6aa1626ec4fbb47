/*
 * Implements the hooks and actions that the jobs and notifications resources attach, plus the
 * command that marks all of a user's notifications as read. The job actions first check whether
 * the caller may act on this job, then hand over to the queue functions that change it. The
 * notification handlers write the `read` field directly with set_doc_fields, because the resource
 * does not allow generic updates.
 */
#include "kernel/builtin/kernel_handlers.h"

#include "kernel/db/field_set.h"
#include "kernel/engine/access.h"
#include "kernel/engine/engine.h"
#include "kernel/engine/list.h"
#include "kernel/engine/statements.h"
#include "kernel/jobs_view/jobs_view.h"

namespace vuo {

// Bounds how many notifications one mark_all_read_command call loads, counting those already read.
inline constexpr std::uint64_t kMarkAllLimit = 10000;

Result<void> check_job_own_page(const Context& ctx, const Document& job, const std::string& verb) {
    const JobKind* kind = ctx.engine->registry.job_kind(doc_str(job, "kind").value_or(""));
    // A job whose kind is missing or no longer registered has no JobKind, so it is not treated as
    // internal and passes.
    if (kind && kind->internal && !is_administrator(ctx.actor))
        return forbidden("this job can only " + verb + " from its own page; use the button there");
    return {};
}

Result<void> job_before_create(const Context& ctx, NewDoc& job) {
    (void)note_job_details(ctx, job);
    return {};
}

Result<void> job_before_delete(const Context& ctx, const Document& job) {
    auto status = doc_str(job, "status");
    // A job without a status counts as finished here and may be deleted.
    if (status && (*status == "queued" || *status == "running" || *status == "cancelling") && !ctx.actor.system)
        return conflict("stop this job first; only a finished job can be deleted");
    return {};
}

Result<Json> cancel_job_action(const Context& ctx, const Document& job, const Json&) {
    if (auto r = check_job_own_page(ctx, job, "be stopped"); !r) return r.error();
    auto status = cancel_job_now(*ctx.engine, job.id);
    if (!status) return status.error();
    return Json{{"status", *status}};
}

Result<Json> retry_job_action(const Context& ctx, const Document& job, const Json&) {
    if (auto r = check_job_own_page(ctx, job, "start again"); !r) return r.error();
    if (!is_administrator(ctx.actor) && ctx.actor.user_id != job.created_by)
        return forbidden("only the person who started this job can run it again");
    const JobKind* kind = ctx.engine->registry.job_kind(doc_str(job, "kind").value_or(""));
    // Having started the job once is not enough: the kind's permission is checked again, so
    // someone who has lost it since cannot run the job again.
    if (kind && kind->permission) {
        if (auto r = require_permission(ctx, *kind->permission); !r) return r.error();
    }
    // The token of the caller who retries is passed on, not the one stored with the job.
    if (auto r = rerun_job_now(*ctx.engine, job.id, ctx.actor.token_id); !r) return r.error();
    return Json{{"status", "queued"}};
}

std::vector<Document>::const_iterator first_unread(std::vector<Document>::const_iterator it,
                                                   std::vector<Document>::const_iterator end) {
    for (; it != end; ++it) {
        auto read = it->data.find("read");
        // A missing field, null or the text "true" all count as unread; only the JSON value true
        // is skipped.
        if (read == it->data.end() || *read != Json(true)) return it;
    }
    return end;
}

Result<Json> mark_read_action(const Context& ctx, const Document& notification, const Json&) {
    auto set = set_doc_fields(*ctx.engine->db, "notifications", notification.id, {{"read", Json(true)}});
    if (!set) return set.error();
    if (!*set) return not_found("notifications not found");
    return Json{{"read", true}};
}

Result<Json> mark_all_read_command(const Context& ctx, const Json&) {
    if (!ctx.actor.user_id) return unauthorized("sign in first");
    auto docs = find_docs_by_field(*ctx.engine, "notifications", "user", Json(*ctx.actor.user_id), kMarkAllLimit);
    if (!docs) return docs.error();
    std::int64_t marked = 0;
    // Stepping to `it + 1` is valid because the loop condition has ruled out the end. For read
    // values true, false and missing, the second and third are written and the reply is {"marked":
    // 2}.
    for (auto it = first_unread(docs->cbegin(), docs->cend()); it != docs->cend();
         it = first_unread(it + 1, docs->cend())) {
        auto set = set_doc_fields(*ctx.engine->db, "notifications", it->id, {{"read", Json(true)}});
        // An error ends the loop with the earlier notifications already written. Calling again
        // skips those and goes on with the rest.
        if (!set) return set.error();
        // A notification that vanished since the list was loaded is not an error; it is just not
        // counted.
        if (*set) ++marked;
    }
    return Json{{"marked", marked}};
}

}  // namespace vuo
