#include "kernel/jobs/queue.h"

#include "kernel/db/group_commit.h"
#include "kernel/engine/create.h"
#include "kernel/engine/engine.h"
#include "kernel/engine/list.h"
#include "kernel/registry/commands.h"
#include "kernel/text.h"

namespace vuo {

static Json job_text_or_null(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

Result<Document> enqueue_job(const Context& ctx, const std::string& kind, const std::string& title,
                             const Json& payload, const std::optional<std::string>& run_after, bool from_own_button) {
    auto start = check_job_start(ctx, kind, payload, from_own_button);
    if (!start) return start.error();

    std::string job_title(trim_white(title));
    if (job_title.empty()) job_title = start->kind->title;

    Json data = Json::object();
    data["kind"] = kind;
    data["title"] = job_title;
    data["status"] = "queued";
    data["progress"] = 0.0;
    data["payload"] = std::move(start->payload);
    data["attempts"] = 0;
    data["run_after"] = job_text_or_null(run_after);
    data["token"] = job_text_or_null(ctx.actor.token_id);

    // System rights get the row past the resource's own checks; the caller's organisation and user stay
    // on it as the job's org and owner.
    auto job = create_doc(as_system(ctx), "jobs", std::move(data));
    if (!job) return job.error();
    emit_event(ctx, "job.queued", Json{{"id", job->id}, {"kind", kind}, {"title", job_title}});
    return job;
}

Result<Document> queue_job(const Context& ctx, const std::string& kind, const std::string& title, const Json& payload) {
    return enqueue_job(ctx, kind, title, payload, std::nullopt, false);
}

Result<Document> queue_job_after(const Context& ctx, const std::string& kind, const std::string& title,
                                 const Json& payload, const std::string& run_after) {
    return enqueue_job(ctx, kind, title, payload, run_after, false);
}

Result<Document> queue_own_job_after(const Context& ctx, const std::string& kind, const std::string& title,
                                     const Json& payload, const std::string& run_after) {
    return enqueue_job(ctx, kind, title, payload, run_after, true);
}

const char* const kClaimNextJobStatement =
    "SELECT id FROM docs WHERE kind = 'jobs' AND json_extract(data, '$.status') = 'queued'\n"
    "  AND (json_extract(data, '$.run_after') IS NULL OR json_extract(data, '$.run_after') <= ?1)\n"
    "  ORDER BY COALESCE(json_extract(data, '$.priority'), 0) DESC, created_at ASC, rowid ASC LIMIT 1";

const char* const kClaimNextJobExceptStatement =
    "SELECT id FROM docs WHERE kind = 'jobs' AND json_extract(data, '$.status') = 'queued'\n"
    "  AND (json_extract(data, '$.run_after') IS NULL OR json_extract(data, '$.run_after') <= ?1)\n"
    "  AND json_extract(data, '$.kind') <> ?2\n"
    "  ORDER BY COALESCE(json_extract(data, '$.priority'), 0) DESC, created_at ASC, rowid ASC LIMIT 1";

namespace {

// One statement: the look-up and the status change are one write, so two workers (or processes) never
// take the same job, and a write statement waits for the write lock on the busy time-out before it
// reads, so it never fails on a stale snapshot.
std::string claim_statement(const char* look_up) {
    return std::string("UPDATE docs SET updated_at = ?1, data = json_set(data, '$.status', 'running', '$.started_at', ?1,\n"
                       "  '$.attempts', COALESCE(json_extract(data, '$.attempts'), 0) + 1, '$.progress', 0.0)\n"
                       "  WHERE id = (") +
           look_up + ")\n  RETURNING " + kDocColumns;
}

// Claims made at the same moment share a commit: each sees the ones before it in the transaction, so no two
// take one job, and none is handed over before its commit.
Result<std::optional<Document>> claim_with(Db& db, const std::string& sql, const SqlParams& params) {
    std::optional<Document> claimed;
    auto done = write_in_group(db, [&](DbLock& lock) -> Result<void> {
        claimed.reset();
        auto docs = query_docs_locked(lock, sql, params);
        if (!docs) return docs.error();
        if (!docs->empty()) claimed = std::move(docs->front());
        return {};
    });
    if (!done) return done.error();
    return claimed;
}

}  // namespace

const std::string& claim_next_statement() {
    static const std::string claim = claim_statement(kClaimNextJobStatement);
    return claim;
}

Result<std::optional<Document>> claim_next_job(Db& db, const std::string& now) {
    return claim_with(db, claim_next_statement(), {now});
}

Result<std::optional<Document>> claim_next_job_locked(DbLock& lock, const std::string& now) {
    auto docs = query_docs_locked(lock, claim_next_statement(), {now});
    if (!docs) return docs.error();
    if (docs->empty()) return std::optional<Document>{};
    return std::optional<Document>{std::move(docs->front())};
}

Result<std::optional<Document>> claim_next_job_except(Db& db, const std::string& now, const std::string& kind) {
    static const std::string claim = claim_statement(kClaimNextJobExceptStatement);
    return claim_with(db, claim, {now, kind});
}

Result<void> set_job_fields(Engine& engine, const std::string& job_id, const JobFields& fields) {
    if (fields.empty()) return {};
    return write_in_group(*engine.db, [&](DbLock& lock) { return set_job_fields_locked(lock, job_id, fields); });
}

Result<void> set_job_fields_locked(DbLock& lock, const std::string& job_id, const JobFields& fields) {
    if (fields.empty()) return {};
    std::string sql = "UPDATE docs SET data = json_set(data";
    SqlParams params;
    params.reserve(fields.size() + 2);
    for (const auto& [name, value] : fields) {
        // The names are spliced into the path text; anything but a plain name is a programming error.
        if (!is_plain_name(name)) return internal_error("set_job_fields: bad field name " + name);
        auto text = encode_json(value);
        if (!text) return text.error();
        sql += ", '$." + name + "', json(?)";
        params.emplace_back(std::move(*text));
    }
    // The kind is named so that a stray id can never write into a document that is not a job.
    sql += "), updated_at = ? WHERE id = ? AND kind = 'jobs'";
    params.emplace_back(now_text());
    params.emplace_back(job_id);
    auto r = run_locked(lock, sql, params);
    if (!r) return r.error();
    return {};
}

}  // namespace vuo
