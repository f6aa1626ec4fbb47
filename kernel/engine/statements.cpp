/*
 * Changes and deletes documents directly in SQL, mostly with one statement per call. The condition
 * for a change stands in the WHERE clause, so test and write are one step, and the number of rows
 * changed tells the caller whether it applied. cancel_job differs: it updates and then reads the
 * status back inside a transaction. The functions ending in _now supply the engine's database and
 * the current time.
 */
#include "kernel/engine/statements.h"

#include "kernel/document.h"
#include "kernel/engine/engine.h"
#include "kernel/features/feature_store.h"
#include "kernel/features/feature_upsert.h"

namespace vuo {

// Lets an absent text reach the statement as a null instead of an empty text.
static SqlValue text_or_null(const std::optional<std::string>& v) {
    if (!v) return std::monostate{};
    return *v;
}

Result<std::int64_t> rerun_job_statement(Db& db, const std::string& now, const std::string& job_id,
                                         const std::optional<std::string>& token_id) {
    // A job that is queued, running or already done matches nothing, so the count is 0 and its
    // fields stay as they are. Without a token id, '$.token' is overwritten with null, so the
    // token of the earlier run does not linger.
    static const std::string sql =
        "UPDATE docs SET updated_at = ?1, data = json_set(data, '$.status', 'queued', '$.progress', 0.0, "
        "'$.error', NULL, '$.finished_at', NULL, '$.message', 'queued again', '$.token', ?3) "
        "WHERE id = ?2 AND kind = 'jobs' AND json_extract(data, '$.status') IN ('failed', 'cancelled')";
    return db_run_statement(db, sql, {now, job_id, text_or_null(token_id)});
}

Result<std::int64_t> set_children_sensitivity(Db& db, SensitivityChildren children, std::int64_t sensitivity,
                                              const std::string& parent_id) {
    // Has no test for a differing value, so the count is the number of pages in the report,
    // including those that already had this sensitivity.
    static const std::string pages =
        "UPDATE docs SET data = json_set(data, '$.sensitivity', ?1) "
        "WHERE kind = 'report_pages' AND json_extract(data, '$.report') = ?2";
    // Only comments whose sensitivity differs are written, so the count tells how many moved.
    static const std::string comments =
        "UPDATE docs SET data = json_set(data, '$.sensitivity', ?1) "
        "WHERE kind = 'workspace_comments' AND json_extract(data, '$.workspace') = ?2 "
        "AND COALESCE(json_extract(data, '$.sensitivity'), 0) <> ?1";
    // In the comments statement a missing sensitivity counts as 0: setting 0 leaves such a comment
    // alone, setting 2 writes it.
    const std::string& sql = children == SensitivityChildren::report_pages ? pages : comments;
    return db_run_statement(db, sql, {sensitivity, parent_id});
}

Result<std::int64_t> set_zuzor_posts_sensitivity(Db& db, std::int64_t sensitivity, const std::optional<std::string>& org,
                                                 const std::string& space_id) {
    // Every differing message is found, not one taken as a sample: a message written while the space was
    // being raised may still carry the old level.
    static const std::string sql =
        "UPDATE docs SET data = json_set(data, '$.sensitivity', ?1) "
        "WHERE kind = 'zuzor_posts' AND org IS ?2 AND json_extract(data, '$.zuzor') = ?3 "
        "AND COALESCE(json_extract(data, '$.sensitivity'), 0) <> ?1";
    // The statement compares with "org IS ?2" because the organisation may be null: IS matches
    // null with null, where = would match no row at all.
    return db_run_statement(db, sql, {sensitivity, text_or_null(org), space_id});
}

Result<std::int64_t> delete_features_by_fid(Db& db, const std::string& org, const std::string& source,
                                            const std::string& fids_json) {
    // The fids come as one JSON list so that one statement removes any number of them.
    return db_run_statement(db, feature_sql::kDeleteByFid, {org, source, fids_json});
}

Result<std::int64_t> delete_workspace_comments(Db& db, const std::string& workspace_id) {
    return db_run_statement(
        db, "DELETE FROM docs WHERE kind = 'workspace_comments' AND json_extract(data, '$.workspace') = ?1",
        {workspace_id});
}

Result<std::int64_t> delete_zuzor_posts(Db& db, const std::string& space_id) {
    return db_run_statement(db, "DELETE FROM docs WHERE kind = 'zuzor_posts' AND json_extract(data, '$.zuzor') = ?1",
                            {space_id});
}

Result<std::int64_t> delete_category_attachments(Db& db, const std::string& category_id) {
    return db_run_statement(
        db, "DELETE FROM docs WHERE kind = 'category_attachments' AND json_extract(data, '$.category') = ?1",
        {category_id});
}

Result<std::int64_t> expire_docs(Db& db) { return expire_docs_at(db, now_text()); }

Result<std::int64_t> expire_docs_at(Db& db, const std::string& now) {
    // Time texts share one RFC 3339 UTC form, so comparing them as text compares the times.
    static const std::string sql =
        "UPDATE docs SET data = json_set(data, '$.status', 'expired'), updated_at = ?1 "
        "WHERE kind = 'invitations' AND json_extract(data, '$.status') = 'pending' "
        "AND json_extract(data, '$.expires_at') < ?1";
    // The comparison is strict, so an invitation that expires exactly at `now` stays pending. One
    // without an expiry time compares as null and is never expired here.
    return db_run_statement(db, sql, {now});
}

// The text depends on the number of allowed states: two give "IN (?, ?)", which SQLite binds as
// parameters 5 and 6.
std::string set_status_if_statement(std::size_t allowed) {
    std::string places;
    // Plain places after ?4 take the numbers 5, 6, ...
    for (std::size_t i = 0; i < allowed; ++i) places += i ? ", ?" : "?";
    return "UPDATE docs SET data = json_set(data, '$.status', ?1), updated_at = ?2 WHERE id = ?3 AND kind = ?4 AND "
           "json_extract(data, '$.status') IN (" + places + ")";
}

Result<bool> set_status_if(Db& db, const std::string& resource, const std::string& id, const std::string& status,
                           const std::vector<std::string>& allowed) {
    // No status can be in an empty list, so the answer is known without asking the database.
    if (allowed.empty()) return false;
    // The order is that of ?1 to ?4 in the statement, and the allowed states must follow as
    // parameters 5 and up.
    SqlParams params = {status, now_text(), id, resource};
    for (const std::string& s : allowed) params.emplace_back(s);
    auto changed = db_run_statement(db, set_status_if_statement(allowed.size()), params);
    if (!changed) return changed.error();
    // False covers an unknown id, another kind and a status outside the list alike; only a failed
    // statement is an error.
    return *changed > 0;
}

Result<std::string> cancel_job(Db& db, const std::string& now, const std::string& job_id) {
    // A queued job is cancelled at once, while a running one only becomes 'cancelling'. Any other
    // status is written back unchanged, though updated_at still moves.
    static const std::string update =
        "UPDATE docs SET updated_at = ?1, data = json_set(data, '$.status', CASE json_extract(data, '$.status')\n"
        "               WHEN 'queued' THEN 'cancelled' WHEN 'running' THEN 'cancelling' ELSE "
        "json_extract(data, '$.status') END)\n"
        "             WHERE id = ?2 AND kind = 'jobs'";
    // The read-back names the kind too: another document's id must not answer its own status.
    static const std::string read_back = "SELECT json_extract(data, '$.status') FROM docs WHERE id = ?1 AND kind = 'jobs'";
    // One lock spans the update and the read-back, so the status returned is the one this update
    // left.
    DbLock lock(db);
    Transaction tx(lock);
    if (auto r = tx.begin(); !r) return r.error();
    if (auto r = run_locked(lock, update, {now, job_id}); !r) return r.error();
    auto rows = query_rows_locked(lock, read_back, {job_id});
    if (!rows) return rows.error();
    // The update does not fail when it matches nothing, so a missing job first shows here.
    if (rows->empty()) return db_error(DbFailure{true, "no rows"});
    std::string status;
    if (auto* s = std::get_if<std::string>(&(*rows)[0][0])) status = *s;
    if (auto r = tx.commit(); !r) return r.error();
    return status;
}

Result<std::string> cancel_job_now(Engine& engine, const std::string& job_id) {
    return cancel_job(*engine.db, now_text(), job_id);
}

Result<void> rerun_job_now(Engine& engine, const std::string& job_id, const std::optional<std::string>& token_id) {
    auto changed = rerun_job_statement(*engine.db, now_text(), job_id, token_id);
    if (!changed) return changed.error();
    // Zero rows also covers an id that names no job, which gets the same answer.
    if (*changed == 0) return conflict("only a failed or cancelled job can be retried");
    return {};
}

}  // namespace vuo
