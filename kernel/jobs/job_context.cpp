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

bool job_cancel_requested(const JobContext& job) {
    auto stored = load_doc(*job.ctx.engine, "jobs", job.job.id);
    if (!stored || !*stored) return false;
    return doc_str(**stored, "status") == "cancelling";
}

Result<void> set_job_progress(const JobContext& job, double fraction, const std::string& message) {
    if (job_cancel_requested(job)) return conflict("the job was cancelled");
    // Written as comparisons so that a fraction that is not a number passes through (stored as null).
    if (fraction < 0.0) fraction = 0.0;
    else if (fraction > 1.0) fraction = 1.0;
    return set_job_fields(*job.ctx.engine, job.job.id, {{"progress", Json(fraction)}, {"message", Json(message)}});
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
