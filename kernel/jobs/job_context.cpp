#include "kernel/jobs/job_context.h"

#include <cstdio>

#include "kernel/accounts/user_actor.h"
#include "kernel/db/database.h"
#include "kernel/engine/engine.h"
#include "kernel/jobs/queue.h"

namespace vuo {

static void print_line(const std::string& line) {
    std::string text = line + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
}

namespace {

// Only the status is read: a job's document (its payload, its log) is not built for one member.
const char* const kJobStatus = "SELECT json_extract(data, '$.status') FROM docs WHERE id = ?1 AND kind = 'jobs'";
// The write of set_job_fields for these two members, made only while no cancel was asked for: checking and
// writing are one statement, not a read on another connection and then a write.
const char* const kWriteProgress =
    "UPDATE docs SET data = json_set(data, '$.progress', json(?1), '$.message', json(?2)), updated_at = ?3 "
    "WHERE id = ?4 AND kind = 'jobs' AND json_extract(data, '$.status') IS NOT 'cancelling'";

bool is_cancelling(const Result<std::vector<SqlRow>>& rows) {
    if (!rows || rows->empty() || rows->front().empty()) return false;
    const auto* status = std::get_if<std::string>(&rows->front().front());
    return status && *status == "cancelling";
}

}  // namespace

bool job_cancel_requested(const JobContext& job) {
    return is_cancelling(db_query_rows(*job.ctx.engine->db, kJobStatus, {job.job.id}));
}

Result<void> set_job_progress(const JobContext& job, double fraction, const std::string& message) {
    // Written as comparisons so that a fraction that is not a number passes through (stored as null).
    if (fraction < 0.0) fraction = 0.0;
    else if (fraction > 1.0) fraction = 1.0;
    auto fraction_text = encode_json(Json(fraction));
    if (!fraction_text) return fraction_text.error();
    auto message_text = encode_json(Json(message));
    if (!message_text) return message_text.error();
    DbLock lock(*job.ctx.engine->db);
    auto written = run_locked(lock, kWriteProgress, {*fraction_text, *message_text, now_text(), job.job.id});
    if (!written) return written.error();
    // Nothing written: the job is being cancelled, or it is gone (then there is nothing to tell).
    if (*written == 0 && is_cancelling(query_rows_locked(lock, kJobStatus, {job.job.id})))
        return conflict("the job was cancelled");
    return {};
}

void write_job_log(const JobContext& job, const std::string& text) {
    Engine& engine = *job.ctx.engine;
    auto stored = load_doc(engine, "jobs", job.job.id);
    if (!stored || !*stored) {
        print_line("could not write a job log line: " + (stored ? std::string("job not found") : stored.error().message));
        return;
    }
    Json logs = Json::array();
    if (auto it = (*stored)->data.find("logs"); it != (*stored)->data.end() && it->is_array()) logs = *it;
    logs.push_back(now_text() + " " + text);
    if (logs.size() > kJobLogLines) logs.erase(logs.begin(), logs.begin() + static_cast<std::ptrdiff_t>(logs.size() - kJobLogLines));
    if (auto r = set_job_fields(engine, job.job.id, {{"logs", std::move(logs)}}); !r)
        print_line("could not write a job log line: " + r.error().message);
}

Result<Context> job_owner_context(const JobContext& job) {
    if (!job.job.created_by) return forbidden("this job has no owner");
    Engine& engine = *job.ctx.engine;
    auto user = load_doc(engine, "users", *job.job.created_by);
    if (!user) return user.error();
    if (!*user) return forbidden("the job's owner no longer exists");
    if (doc_str(**user, "status") != "active") return forbidden("the job's owner is disabled");
    auto token = doc_str(job.job, "token");
    auto actor = token ? actor_for_token(engine, **user, *token) : actor_for_user(engine, **user);
    if (!actor) return actor.error();
    return Context{std::move(*actor), job.ctx.engine};
}

}  // namespace vuo
