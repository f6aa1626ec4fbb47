#include "kernel/engine/recovery.h"

namespace vuo {

// Without statistics SQLite prices the IN list on the status index above `kind = 'jobs'` on the kind index,
// so it read every job ever kept at each open (half of a 65 MB folder for a `vuo list`); the status index
// finds the few running ones.
const char* const kRecoverJobsStatement =
    "UPDATE docs INDEXED BY idx_docs_job_status SET updated_at = ?1, data = json_set(data, '$.status', "
    "CASE WHEN json_extract(data, '$.status') = 'cancelling' THEN 'cancelled' "
    "WHEN COALESCE(json_extract(data, '$.attempts'), 0) < ?2 THEN 'queued' ELSE 'failed' END, "
    "'$.message', 'restarted', '$.error', CASE WHEN COALESCE(json_extract(data, '$.attempts'), 0) < ?2 THEN NULL "
    "ELSE 'interrupted by a restart' END) "
    "WHERE kind = 'jobs' AND json_extract(data, '$.status') IN ('running', 'cancelling')";

const char* const kInterruptedJobsStatement =
    "SELECT EXISTS(SELECT 1 FROM docs INDEXED BY idx_docs_job_status WHERE kind = 'jobs' AND "
    "json_extract(data, '$.status') IN ('running', 'cancelling'))";

Result<std::int64_t> recover_jobs_statement(Db& db, const std::string& now, std::int64_t attempts_limit) {
    // Looked for first: nearly every open finds nothing, and then takes no write lock and compiles no update.
    auto any = db_query_rows(db, kInterruptedJobsStatement, {});
    if (!any) return any.error();
    if (!any->empty() && !any->front().empty())
        if (auto* n = std::get_if<std::int64_t>(&any->front().front()); n && *n == 0) return std::int64_t{0};
    return db_run_statement(db, kRecoverJobsStatement, {now, attempts_limit});
}

}  // namespace vuo
