#include "kernel/engine/recovery.h"

namespace vuo {

Result<std::int64_t> recover_jobs_statement(Db& db, const std::string& now, std::int64_t attempts_limit) {
    return db_run_statement(
        db,
        "UPDATE docs SET updated_at = ?1, data = json_set(data, '$.status', "
        "CASE WHEN json_extract(data, '$.status') = 'cancelling' THEN 'cancelled' "
        "WHEN COALESCE(json_extract(data, '$.attempts'), 0) < ?2 THEN 'queued' ELSE 'failed' END, "
        "'$.message', 'restarted', '$.error', CASE WHEN COALESCE(json_extract(data, '$.attempts'), 0) < ?2 THEN NULL "
        "ELSE 'interrupted by a restart' END) "
        "WHERE kind = 'jobs' AND json_extract(data, '$.status') IN ('running', 'cancelling')",
        {now, attempts_limit});
}

}  // namespace vuo
