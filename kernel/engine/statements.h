#pragma once
// Fixed statements that change many documents at once: no permission test, hooks, history or event.
// Each runs under one hold of the database lock and answers the number of rows it changed.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kernel/db/database.h"
#include "kernel/engine/recovery.h"  // recover_jobs_statement, the one run at engine open
#include "kernel/error.h"

namespace vuo {

struct Engine;

// A failed or cancelled job goes back to the queue; any other status is left alone and answers 0.
Result<std::int64_t> rerun_job_statement(Db& db, const std::string& now, const std::string& job_id,
                                         const std::optional<std::string>& token_id);

// The children whose sensitivity follows their parent's.
enum class SensitivityChildren { report_pages, map_comments };
Result<std::int64_t> set_children_sensitivity(Db& db, SensitivityChildren children, std::int64_t sensitivity,
                                              const std::string& parent_id);
// Every message of the space whose stored sensitivity differs takes the level; the others are not written.
Result<std::int64_t> set_zuzor_posts_sensitivity(Db& db, std::int64_t sensitivity, const std::optional<std::string>& org,
                                                 const std::string& space_id);

// fids_json: the JSON text of a list of fids.
Result<std::int64_t> delete_features_by_fid(Db& db, const std::string& org, const std::string& source,
                                            const std::string& fids_json);
Result<std::int64_t> delete_workspace_comments(Db& db, const std::string& workspace_id);
Result<std::int64_t> delete_zuzor_posts(Db& db, const std::string& space_id);
Result<std::int64_t> delete_category_attachments(Db& db, const std::string& category_id);

// Sets `status` only while the stored one is among `allowed`, in one statement, so two callers racing for
// the same document cannot both win. True when a row changed. No hooks, history or event.
Result<bool> set_status_if(Db& db, const std::string& resource, const std::string& id, const std::string& status,
                           const std::vector<std::string>& allowed);
// Its text for that many allowed statuses.
std::string set_status_if_statement(std::size_t allowed);

// Pending invitations whose expiry sorts before now become "expired".
Result<std::int64_t> expire_docs(Db& db);
Result<std::int64_t> expire_docs_at(Db& db, const std::string& now);

// The job's status after the request: queued -> cancelled, running -> cancelling, others unchanged.
// A missing job (or a document of another kind) is not_found "not found".
Result<std::string> cancel_job(Db& db, const std::string& now, const std::string& job_id);
Result<std::string> cancel_job_now(Engine& engine, const std::string& job_id);
// conflict "only a failed or cancelled job can be retried" when the job was not failed or cancelled.
Result<void> rerun_job_now(Engine& engine, const std::string& job_id, const std::optional<std::string>& token_id);

}  // namespace vuo
