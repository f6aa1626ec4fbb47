#pragma once
// The job queue as the analytics module shows it (counts, each kind over the last day, the oldest wait, the
// worker count) and the cancelling of the jobs that have not started yet.
#include <optional>
#include <string>
#include <vector>

#include "kernel/context.h"
#include "kernel/db/database.h"
#include "kernel/error.h"
#include "kernel/json.h"

namespace vuo {

// Fixed statements on the jobs-by-status index; ?1 is the organisation, NULL for every organisation.
extern const char* const kJobStatusRowsStatement;
extern const char* const kOldestQueuedStatement;
extern const char* const kQueuedJobsStatement;

struct JobStatusRow {
    std::string kind;    // "" for a job without a kind
    std::string status;  // "" for a job without a status
    std::int64_t count = 0;
    std::optional<std::int64_t> finished_since;
    std::optional<double> avg_seconds;
};
struct QueuedJob {
    std::string id;
    std::string kind;
};

Result<std::vector<JobStatusRow>> job_status_rows(Db& db, const std::optional<std::string>& org,
                                                  const std::string& since);
Result<std::optional<std::string>> oldest_queued_at(Db& db, const std::optional<std::string>& org);
Result<std::vector<QueuedJob>> list_queued_jobs(Db& db, const std::string& org, const std::optional<std::string>& kind);

// "compute.queue": {"by_kind", "counts", "oldest_queued_seconds", "workers"}.
Result<Json> job_queue_counts(const Context& ctx, const Json& args);
// "compute.cancel_queued": {"cancelled", "skipped"}; each job goes through the jobs' own cancel action.
Result<Json> cancel_queued_jobs(const Context& ctx, const Json& args);

}  // namespace vuo
