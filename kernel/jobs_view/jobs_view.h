#pragma once
// What people see of the job queue and do with many jobs at once: counts per state and group, bulk
// rerun or cancel, running a finished job again, and the summary every new job gets.
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "kernel/context.h"
#include "kernel/db/database.h"
#include "kernel/document.h"
#include "kernel/error.h"
#include "kernel/json.h"
#include "kernel/registry/registry.h"

namespace vuo {

struct Engine;

inline constexpr std::size_t kBulkJobLimit = 200;

// "ingestion", "inference", "analytics", "training", or none.
std::optional<std::string> job_group(const std::string& kind);
extern const char* const kJobGroups[4];

// {"cancelled", "failed", "queued", "running", "succeeded", "total"}, all 0.
Json empty_job_counts();
// The four groups, each with its own empty counts.
Json group_job_counts();
// "cancelling" counts as running; a status that is no member counts only in total.
void add_job_count(Json& counts, const std::string& status, std::int64_t count);

struct JobCountRow {
    std::string kind;
    std::string status;
    std::int64_t count = 0;
};
// One grouped statement over the jobs of one organisation, or of all when none is given.
Result<std::vector<JobCountRow>> read_job_counts(Db& db, const std::optional<std::string>& org);

// Handler of "jobs.counts": {"group", "counts", "all", "groups"}.
Result<Json> count_jobs_by_group(const Context& ctx, const Json& args);
// Handler of "jobs.bulk": {"action", "results", "succeeded", "failed"}.
Result<Json> bulk_job_action(const Context& ctx, const Json& args);

// Queues a new job with the kind, title and payload of a finished one and records which one it repeats:
// {"status": "queued", "job": new id, "rerun_of": old id}.
Result<Json> rerun_job(const Context& ctx, const Document& old_job);
// Handler of "job.rerun": reads the job as the caller may see it, then rerun_job.
Result<Json> rerun_job_command(const Context& ctx, const Json& args);
// The jobs resource's action "rerun".
Result<Json> job_rerun_action(const Context& ctx, const Document& job, const Json& args);

// before_create hook of jobs: writes `summary` as things stand now; never fails the creation.
Result<void> note_job_details(const Context& ctx, NewDoc& job);
// By id without permission checks; a document of another organisation than the job's counts as none.
std::optional<Document> load_related_doc(Engine& engine, const std::string& kind, const std::string& id,
                                         const std::optional<std::string>& job_org);

// The declarations the kernel's built-in registration adds for these handlers.
Command jobs_counts_command();
Command jobs_bulk_command();
Command job_rerun_command();
Action jobs_rerun_action();

}  // namespace vuo
