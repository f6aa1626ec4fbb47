#include "kernel/jobs/runner.h"

#include <cstdio>
#include <exception>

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

// The status is read and the outcome written in one write transaction: a cancel can no longer land between
// the look and the write, and the finish costs one commit and no read on another connection.
Outcome finish_job(Engine& engine, const std::string& job_id, Result<Json> answer) {
    DbLock lock(*engine.db);
    Transaction tx(lock, TxMode::immediate);
    auto fail = [&](const Error& e) {
        std::string line = "could not save the result of job " + job_id + ": " + e.message + "\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
    };
    if (auto r = tx.begin(); !r) {
        fail(r.error());
        return outcome_of(false, std::move(answer));
    }
    auto rows =
        query_rows_locked(lock, "SELECT json_extract(data, '$.status') FROM docs WHERE id = ?1 AND kind = 'jobs'", {job_id});
    bool cancelling = false;
    if (rows && !rows->empty() && !rows->front().empty())
        if (auto* status = std::get_if<std::string>(&rows->front().front())) cancelling = *status == "cancelling";
    Outcome outcome = outcome_of(cancelling, std::move(answer));
    Result<void> saved = rows ? set_job_fields_locked(lock, job_id, outcome.fields) : Result<void>(rows.error());
    if (saved) saved = tx.commit();
    if (!saved) fail(saved.error());
    return outcome;
}

// Runs a job already claimed (marked running) to its end: runner, outcome, event and notice.
void run_claimed_job(const EngineHandle& engine, const Document& job) {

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

    Outcome outcome = finish_job(*engine, job.id, std::move(answer));

    const std::string title = doc_str(job, "title").value_or("job");
    emit_event(owner, std::string("job.") + outcome.status,
               Json{{"id", job.id}, {"kind", kind_text ? Json(*kind_text) : Json(nullptr)}, {"title", title}});
    if (job.created_by && engine->registry.notifier)
        engine->registry.notifier(owner, *job.created_by, outcome.level, std::string("Job ") + outcome.status + ": " + title, "",
                    "#/jobs/" + job.id);
}

}  // namespace

Result<bool> run_one_job(const EngineHandle& engine) {
    if (!holds_folder_lock(*engine)) return false;
    auto claimed = claim_next_job(*engine->db, now_text());
    if (!claimed) return claimed.error();
    if (!*claimed) return false;
    run_claimed_job(engine, **claimed);
    return true;
}

Result<bool> run_one_job_except(const EngineHandle& engine, const std::string& kind) {
    if (!holds_folder_lock(*engine)) return false;
    auto claimed = claim_next_job_except(*engine->db, now_text(), kind);
    if (!claimed) return claimed.error();
    if (!*claimed) return false;
    run_claimed_job(engine, **claimed);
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
