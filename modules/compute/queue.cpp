/*
 * Reports on the job queue and cancels the waiting jobs of one organization. For the report, SQL
 * groups jobs by kind and status, and job_queue_counts folds those rows into overall counts and
 * one row per kind, then adds the age of the oldest waiting job. Cancelling lists the queued jobs
 * first and then sends each through the ordinary cancel action, so a job may have changed state in
 * between.
 */
#include "modules/compute/queue.h"

#include <map>

#include "kernel/clock.h"
#include "kernel/datetime.h"
#include "kernel/engine/engine.h"
#include "kernel/registry/actions.h"
#include "kernel/text.h"

namespace vuo {

namespace {

constexpr std::int64_t kDayMillis = 86400 * 1000;

Error needs_org() { return invalid("this needs an organization"); }

// A bound NULL switches the filter off, since the statements test "IS NULL OR" before comparing.
// The optional kind in list_queued_jobs is passed the same way.
SqlValue org_param(const std::optional<std::string>& org) {
    return org ? SqlValue(*org) : SqlValue(std::monostate{});
}

std::string text_or_empty(const SqlValue& v) {
    if (auto* s = std::get_if<std::string>(&v)) return *s;
    return "";
}

std::optional<std::int64_t> int_or_none(const SqlValue& v) {
    if (auto* i = std::get_if<std::int64_t>(&v)) return *i;
    if (auto* d = std::get_if<double>(&v)) return static_cast<std::int64_t>(*d);
    return std::nullopt;
}

std::optional<double> real_or_none(const SqlValue& v) {
    if (auto* d = std::get_if<double>(&v)) return *d;
    if (auto* i = std::get_if<std::int64_t>(&v)) return static_cast<double>(*i);
    return std::nullopt;
}

// A cancelling job has started and not yet stopped: it counts as running.
std::string counted_status(const std::string& status) { return status == "cancelling" ? "running" : status; }

// The counters must start as numbers, because job_queue_counts reads the old value as an integer
// before adding to it.
Json empty_kind_row(const std::string& kind) {
    return Json{{"kind", kind},          {"queued", 0},          {"running", 0},
                {"failed_24h", 0},       {"succeeded_24h", 0},   {"avg_seconds", nullptr}};
}

}  // namespace

// The comparison yields 1 or 0, so its SUM counts the jobs finished since ?2. A job without
// finished_at yields NULL, which SUM and AVG skip; a group made up of such jobs gives NULL for
// both. The average is not bound to ?2 and covers all finished jobs of the group. julianday counts
// in days, hence the factor 86400 to get seconds.
const char* const kJobStatusRowsStatement =
    "SELECT json_extract(data, '$.kind'), json_extract(data, '$.status'), COUNT(*),\n"
    "       SUM(julianday(json_extract(data, '$.finished_at')) >= julianday(?2)),\n"
    "       AVG((julianday(json_extract(data, '$.finished_at')) - julianday(json_extract(data, '$.started_at')))"
    " * 86400.0)\n"
    "  FROM docs WHERE kind = 'jobs' AND (?1 IS NULL OR org = ?1) GROUP BY 1, 2";

const char* const kOldestQueuedStatement =
    "SELECT MIN(created_at) FROM docs WHERE kind = 'jobs' AND json_extract(data, '$.status') = 'queued'"
    " AND (?1 IS NULL OR org = ?1)";

// Unlike the two statements above, the organization is compared without a NULL escape, so this
// list cannot span organizations.
const char* const kQueuedJobsStatement =
    "SELECT id, json_extract(data, '$.kind') FROM docs WHERE kind = 'jobs' AND json_extract(data, '$.status') = 'queued'"
    " AND org = ?1 AND (?2 IS NULL OR json_extract(data, '$.kind') = ?2)";

Result<std::vector<JobStatusRow>> job_status_rows(Db& db, const std::optional<std::string>& org,
                                                  const std::string& since) {
    auto rows = db_query_rows(db, kJobStatusRowsStatement, {org_param(org), since});
    if (!rows) return rows.error();
    std::vector<JobStatusRow> out;
    out.reserve(rows->size());
    for (const SqlRow& r : *rows)
        out.push_back(JobStatusRow{text_or_empty(r[0]), text_or_empty(r[1]), int_or_none(r[2]).value_or(0),
                                   int_or_none(r[3]), real_or_none(r[4])});
    return out;
}

Result<std::optional<std::string>> oldest_queued_at(Db& db, const std::optional<std::string>& org) {
    auto rows = db_query_rows(db, kOldestQueuedStatement, {org_param(org)});
    if (!rows) return rows.error();
    if (rows->empty()) return std::optional<std::string>();
    // MIN over no matching jobs still answers one row, holding NULL. That is not a string, so it
    // falls through to none.
    if (auto* s = std::get_if<std::string>(&rows->front()[0])) return std::optional<std::string>(*s);
    return std::optional<std::string>();
}

Result<std::vector<QueuedJob>> list_queued_jobs(Db& db, const std::string& org, const std::optional<std::string>& kind) {
    auto rows = db_query_rows(db, kQueuedJobsStatement, {org, org_param(kind)});
    if (!rows) return rows.error();
    std::vector<QueuedJob> out;
    out.reserve(rows->size());
    for (const SqlRow& r : *rows) out.push_back(QueuedJob{text_or_empty(r[0]), text_or_empty(r[1])});
    return out;
}

Result<Json> job_queue_counts(const Context& ctx, const Json&) {
    std::optional<std::string> org;
    // A superadmin leaves org empty and sees the jobs of all organizations, even when the account
    // has one of its own.
    if (!ctx.actor.superadmin) {
        if (!ctx.actor.org_id) return needs_org();
        org = ctx.actor.org_id;
    }
    // Read once, so that the 24-hour window and the age of the oldest job are measured from the
    // same moment.
    const std::int64_t now = wall_millis();
    auto rows = job_status_rows(*ctx.engine->db, org, time_text_of_millis(now - kDayMillis));
    if (!rows) return rows.error();

    Json counts = {{"queued", 0}, {"running", 0}, {"succeeded", 0}, {"failed", 0}, {"cancelled", 0}};
    // An ordered map, which makes by_kind come out sorted by kind name.
    std::map<std::string, Json> kinds;
    for (const JobStatusRow& row : *rows) {
        const std::string status = counted_status(row.status);
        // A status outside these five is left out of the counts, though its kind still gets a row.
        // These totals have no time limit, unlike the succeeded_24h and failed_24h figures below.
        if (counts.contains(status)) counts[status] = counts[status].get<std::int64_t>() + row.count;
        auto [entry, fresh] = kinds.try_emplace(row.kind, Json());
        if (fresh) entry->second = empty_kind_row(row.kind);
        Json& k = entry->second;
        // Adding is needed because running and cancelling arrive as separate rows: 3 running and 1
        // cancelling show as 4 running.
        auto add = [&](const char* key, std::int64_t n) { k[key] = k[key].get<std::int64_t>() + n; };
        if (status == "queued") add("queued", row.count);
        else if (status == "running") add("running", row.count);
        else if (status == "succeeded") {
            add("succeeded_24h", row.finished_since.value_or(0));
            k["avg_seconds"] = row.avg_seconds ? Json(*row.avg_seconds) : Json(nullptr);
        } else if (status == "failed") add("failed_24h", row.finished_since.value_or(0));
    }
    Json by_kind = Json::array();
    for (auto& [name, row] : kinds) by_kind.push_back(std::move(row));

    auto oldest = oldest_queued_at(*ctx.engine->db, org);
    if (!oldest) return oldest.error();
    Json oldest_seconds = nullptr;
    if (*oldest) {
        // A creation time that cannot be read leaves null, and one ahead of this clock gives 0
        // instead of a negative age. Part seconds are dropped: 1999 ms is 1.
        if (auto at = instant_millis(**oldest)) oldest_seconds = std::max<std::int64_t>((now - *at) / 1000, 0);
    }
    return Json{{"by_kind", std::move(by_kind)},
                {"counts", std::move(counts)},
                {"oldest_queued_seconds", std::move(oldest_seconds)},
                {"workers", ctx.engine->config.workers}};
}

Result<Json> cancel_queued_jobs(const Context& ctx, const Json& args) {
    if (!ctx.actor.org_id) return needs_org();
    std::optional<std::string> kind;
    // A kind that is missing, blank or not a text sets no filter, so the queued jobs of all kinds
    // are then cancelled.
    if (auto it = args.find("kind"); it != args.end() && it->is_string()) {
        std::string_view k = trim_white(it->get_ref<const std::string&>());
        if (!k.empty()) kind = std::string(k);
    }
    auto jobs = list_queued_jobs(*ctx.engine->db, *ctx.actor.org_id, kind);
    if (!jobs) return jobs.error();
    std::int64_t cancelled = 0, skipped = 0;
    for (const QueuedJob& job : *jobs) {
        // The jobs' own cancel decides: the caller's rights on jobs, what it may see, and own-button kinds.
        auto answer = run_action(ctx, "jobs", job.id, "cancel", Json::object());
        if (!answer) {
            // The list is known to be stale and each refusal concerns one job; only a broken database ends it.
            if (answer.error().kind == ErrorKind::internal) return answer.error();
            ++skipped;
            continue;
        }
        // A job that started meanwhile is now cancelling: neither cancelled nor left alone.
        if (answer->value("status", "") == "cancelled") ++cancelled;
    }
    // The two numbers need not add up to the jobs listed: of five jobs, three cancelled, one
    // refused and one now cancelling give 3 and 1.
    return Json{{"cancelled", cancelled}, {"skipped", skipped}};
}

}  // namespace vuo
