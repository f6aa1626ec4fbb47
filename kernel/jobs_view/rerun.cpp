/*
 * Queues a new job from the kind, title and payload of an ended one. Both handlers lead to
 * rerun_job: the command loads the job through get_doc with the caller's context, while the action
 * is handed the document. rerun_job makes its own checks before enqueue_job, so a job refused by
 * them queues nothing.
 */
#include "kernel/jobs_view/jobs_view.h"

#include "kernel/engine/access.h"
#include "kernel/engine/engine.h"
#include "kernel/jobs/queue.h"

namespace vuo {

Result<Json> rerun_job(const Context& ctx, const Document& old_job) {
    auto status = doc_str(old_job, "status");
    if (status != "succeeded" && status != "failed" && status != "cancelled")
        return conflict("only a finished, failed or cancelled job can be run again");
    // Equality also covers none: a job without an organisation can be rerun only by an actor
    // without one, and a superadmin gets no exception.
    if (old_job.org != ctx.actor.org_id) return forbidden("run this job again from inside its own organization");
    const std::string kind = doc_str(old_job, "kind").value_or("");
    const JobKind* job_kind = ctx.engine->registry.job_kind(kind);
    if (!job_kind) return not_found("unknown job kind \"" + kind + "\"");
    const std::string title = doc_str(old_job, "title").value_or("");
    Json payload = doc_value(old_job, "payload").value_or(Json(nullptr));
    if (payload.is_null()) payload = Json::object();
    if (job_kind->internal && !is_administrator(ctx.actor))
        return forbidden("this job starts only from its own button; start it again from there");

    // The internal flag can be true here only for an administrator, as others were turned away
    // above.
    auto queued = enqueue_job(ctx, kind, title, payload, std::nullopt, job_kind->internal);
    if (!queued) return queued.error();
    if (auto r = set_job_fields(*ctx.engine, queued->id, {{"rerun_of", Json(old_job.id)}}); !r) return r.error();
    return Json{{"status", "queued"}, {"job", queued->id}, {"rerun_of", old_job.id}};
}

Result<Json> rerun_job_command(const Context& ctx, const Json& args) {
    std::string id;
    if (auto it = args.find("id"); args.is_object() && it != args.end() && it->is_string()) id = *it;
    auto job = get_doc(ctx, "jobs", id);
    if (!job) return job.error();
    return rerun_job(ctx, *job);
}

Result<Json> job_rerun_action(const Context& ctx, const Document& job, const Json&) { return rerun_job(ctx, job); }

}  // namespace vuo
