#pragma once
// The job queue: every job is one `jobs` document; queueing, claiming and writing job fields.
// Cancelling (cancel_job, cancel_job_now), the retry (rerun_job_now) and the restart recovery are the
// engine's fixed statements in kernel/engine/statements.h and kernel/engine/recovery.h.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kernel/context.h"
#include "kernel/db/database.h"
#include "kernel/document.h"
#include "kernel/engine/statements.h"
#include "kernel/error.h"
#include "kernel/json.h"

namespace vuo {

struct Engine;

// from_own_button: the start comes from the kind's own button, command or timed start, which lets an
// internal kind start. The job belongs to the caller's organisation and user; "job.queued" follows.
Result<Document> enqueue_job(const Context& ctx, const std::string& kind, const std::string& title,
                             const Json& payload, const std::optional<std::string>& run_after, bool from_own_button);
Result<Document> queue_job(const Context& ctx, const std::string& kind, const std::string& title, const Json& payload);
Result<Document> queue_job_after(const Context& ctx, const std::string& kind, const std::string& title,
                                 const Json& payload, const std::string& run_after);
Result<Document> queue_own_job_after(const Context& ctx, const std::string& kind, const std::string& title,
                                     const Json& payload, const std::string& run_after);

// The claim's look-up. Literal kind and the expressions of idx_docs_job_claim, so SQLite walks that
// index in the claim's order and stops at the first due job, sorting nothing however long the queue;
// ?1 is now: run_after is compared as text, which orders because every writer uses one time form.
extern const char* const kClaimNextJobStatement;

// The next due queued job, marked running with one more attempt; none when nothing is due.
// Only the worker step calls it.
Result<std::optional<Document>> claim_next_job(Db& db, const std::string& now);

// The same inside the caller's hold of the writer and its transaction (a finish that claims the next job).
Result<std::optional<Document>> claim_next_job_locked(DbLock& lock, const std::string& now);

// The claim's look-up with one more condition: the job's kind is not ?2. The walk of idx_docs_job_claim
// and its order stay; rows of that kind are passed over.
extern const char* const kClaimNextJobExceptStatement;
// claim_next_job over the jobs of every kind but one.
Result<std::optional<Document>> claim_next_job_except(Db& db, const std::string& now, const std::string& kind);

// Field names are fixed names from the code, never caller text. One statement; a job that no longer
// exists changes nothing and is no error.
using JobFields = std::vector<std::pair<std::string, Json>>;
Result<void> set_job_fields(Engine& engine, const std::string& job_id, const JobFields& fields);
Result<void> set_job_fields_locked(DbLock& lock, const std::string& job_id, const JobFields& fields);

}  // namespace vuo
