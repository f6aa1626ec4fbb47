#include "kernel/jobs/runner.h"

#include <cstdio>
#include <exception>
#include <optional>

#include "kernel/db/group_commit.h"
#include "kernel/engine/engine.h"
#include "kernel/jobs/queue.h"

namespace vuo {

namespace {

struct Outcome {
    const char* status;
    const char* level;
    JobFields fields;
};

// The runner's answer; an exception escaping it fails the job like an Error, and the worker lives on.
Result<Json> call_runner(const JobKind& kind, JobContext& job) {
    try {
        return kind.runner(job);
    } catch (...) {
        return internal_error("the runner for " + kind.name + " panicked");
    }
}

Outcome outcome_of(bool cancelling, Result<Json> answer) {
    const std::string now = now_text();
    // A cancel asked for while the runner worked wins over whatever it answered.
    if (cancelling)
        return {"cancelled", "info", {{"status", "cancelled"}, {"finished_at", now}, {"message", "cancelled"}}};
    if (!answer)
        return {"failed",
                "error",
                {{"status", "failed"}, {"finished_at", now}, {"error", answer.error().message}, {"message", "failed"}}};
    return {"succeeded",
            "success",
            {{"status", "succeeded"},
             {"finished_at", now},
             {"progress", 1.0},
             {"result", std::move(*answer)},
             {"message", "done"}}};
}

struct Finished {
    Outcome outcome;
    std::optional<Document> next;  // claimed in the same commit, when asked for and one was due
};

// The status is read and the outcome written in one write transaction: a cancel can no longer land between
// the look and the write. With `claim_next`, the same transaction claims the worker's next job, unless the
// engine is stopping; outcomes and claims of other workers at the same moment share its commit.
Finished finish_job(Engine& engine, const std::string& job_id, Result<Json> answer, bool claim_next) {
    std::optional<Outcome> outcome;
    std::optional<Document> next;
    auto saved = write_in_group(*engine.db, [&](DbLock& lock) -> Result<void> {
        next.reset();
        auto rows = query_rows_locked(
            lock, "SELECT json_extract(data, '$.status') FROM docs WHERE id = ?1 AND kind = 'jobs'", {job_id});
        if (!rows) return rows.error();
        bool cancelling = false;
        if (!rows->empty() && !rows->front().empty())
            if (auto* status = std::get_if<std::string>(&rows->front().front())) cancelling = *status == "cancelling";
        // Built once: the answer moves into it.
        if (!outcome) outcome = outcome_of(cancelling, std::move(answer));
        if (auto r = set_job_fields_locked(lock, job_id, outcome->fields); !r) return r;
        // A claim that fails leaves the outcome saved; the worker claims again on its own.
        if (claim_next && !engine.stop.load())
            if (auto claimed = claim_next_job_locked(lock, now_text()); claimed && *claimed) next = std::move(**claimed);
        return {};
    });
    if (!saved) {
        next.reset();
        std::string line = "could not save the result of job " + job_id + ": " + saved.error().message + "\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
    }
    if (!outcome) outcome = outcome_of(false, std::move(answer));
    return {std::move(*outcome), std::move(next)};
}

// Runs a job already claimed (marked running) to its end: runner, outcome, event and notice. Answers the
// next job, claimed with the outcome, when `claim_next` asked for one.
std::optional<Document> run_claimed_job(const EngineHandle& engine, const Document& job, bool claim_next) {

    auto kind_text = doc_str(job, "kind");
    const std::string kind = kind_text.value_or("");
    Context base = system_context(engine);
    Context owner = job.org ? system_for(base, job.org, job.created_by) : base;

    Result<Json> answer = Json(nullptr);
    const JobKind* job_kind = engine->registry.job_kind(kind);
    if (!job_kind || !job_kind->runner) {
        answer = unavailable("no worker knows how to run \"" + kind + "\" jobs");
    } else {
        JobContext run{owner, job};
        answer = call_runner(*job_kind, run);
    }

    Finished finished = finish_job(*engine, job.id, std::move(answer), claim_next);
    const Outcome& outcome = finished.outcome;

    const std::string title = doc_str(job, "title").value_or("job");
    emit_event(owner, std::string("job.") + outcome.status,
               Json{{"id", job.id}, {"kind", kind_text ? Json(*kind_text) : Json(nullptr)}, {"title", title}});
    if (job.created_by && engine->registry.notifier)
        engine->registry.notifier(owner, *job.created_by, outcome.level, std::string("Job ") + outcome.status + ": " + title, "",
                    "#/jobs/" + job.id);
    return std::move(finished.next);
}

}  // namespace

Result<bool> run_one_job(const EngineHandle& engine) {
    if (!holds_folder_lock(*engine)) return false;
    auto claimed = claim_next_job(*engine->db, now_text());
    if (!claimed) return claimed.error();
    if (!*claimed) return false;
    run_claimed_job(engine, **claimed, false);
    return true;
}

Result<bool> run_due_jobs(const EngineHandle& engine) {
    if (!holds_folder_lock(*engine)) return false;
    auto claimed = claim_next_job(*engine->db, now_text());
    if (!claimed) return claimed.error();
    if (!*claimed) return false;
    std::optional<Document> job = std::move(*claimed);
    while (job) job = run_claimed_job(engine, *job, true);
    return true;
}

Result<bool> run_one_job_except(const EngineHandle& engine, const std::string& kind) {
    if (!holds_folder_lock(*engine)) return false;
    auto claimed = claim_next_job_except(*engine->db, now_text(), kind);
    if (!claimed) return claimed.error();
    if (!*claimed) return false;
    run_claimed_job(engine, **claimed, false);
    return true;
}

Result<std::int64_t> drain_jobs(const EngineHandle& engine) {
    std::int64_t ran = 0;
    for (;;) {
        auto r = run_one_job(engine);
        if (!r) return r.error();
        if (!*r) return ran;
        ++ran;
    }
}

}  // namespace vuo
