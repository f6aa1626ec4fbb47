/*
 * Answers two read commands from stored documents: the numbers for the caller's dashboard, and
 * usage figures for one organization or for all of them. Fixed SQL statements with positional
 * parameters do the counting and summing, and small helpers turn their rows into JSON. These
 * statements filter by the organization they are given and know nothing of the caller's rights, so
 * usage_command settles who may ask before it calls org_usage_figures. The dashboard mixes the
 * same kind of SQL with list_docs queries made for the caller. The statements are also published
 * by label through system_fixed_statements.
 */
#include <algorithm>
#include <cmath>
#include <limits>

#include "kernel/billing/billing.h"
#include "kernel/clock.h"
#include "kernel/engine/access.h"
#include "kernel/engine/engine.h"
#include "modules/system/system.h"

namespace vuo {

namespace {

// 1024 * 1024 bytes, so a sum of 5242880 bytes is reported as 5.0.
constexpr double kMegabyte = 1048576.0;
// Seconds in 24 hours, which is what the failed_24h and succeeded_24h members promise.
constexpr std::int64_t kDashboardWindow = 86400;
// Thirty days of 86400 seconds. The answer of org_usage_figures states its days as a separate
// literal 30, so the two must change together.
constexpr std::int64_t kUsageWindow = 2592000;
const char* const kOtherOrgRefused = "only a system administrator can look at other organizations";

// Each name serves three times: as the registered kind, as the front half of its read permission
// and as the key in the answer's counts.
const char* const kCountedResources[] = {"sources",   "aois",       "features",            "models", "reports",
                                         "workspaces", "annotation_projects", "orders", "workflows", "videos"};

}  // namespace

// SUM over no rows gives NULL in SQL, so COALESCE is what makes an organization without files read
// as 0.
const char* const kStoredBytesStatement =
    "SELECT COALESCE(SUM(json_extract(data, '$.size')), 0) FROM docs WHERE kind = 'files' AND org = ?1";
const char* const kJobsWithStatusStatement =
    "SELECT COUNT(*) FROM docs WHERE kind = 'jobs' AND org = ?1 AND json_extract(data, '$.status') = ?2";
// The time is compared with text made by window_start, so it works as long as finished_at is
// stored in that same sortable form. A job without finished_at compares as NULL and is not
// counted.
const char* const kJobsFinishedSinceStatement =
    "SELECT COUNT(*) FROM docs WHERE kind = 'jobs' AND org = ?1 AND json_extract(data, '$.status') = ?2"
    " AND json_extract(data, '$.finished_at') >= ?3";
// Files above the caller's clearance are left out: the list names them.
const char* const kLargestFilesStatement =
    "SELECT id, json_extract(data, '$.name'), json_extract(data, '$.size') FROM docs"
    " WHERE kind = 'files' AND org = ?1"
    " AND (json_extract(data, '$.sensitivity') IS NULL OR json_extract(data, '$.sensitivity') <= ?2)"
    " ORDER BY json_extract(data, '$.size') DESC LIMIT ?3";
// GROUP BY 1 and ORDER BY 2 point at positions in the select list, so moving a column changes the
// grouping. The window goes by when a job was created, not when it finished.
const char* const kJobsByKindStatement =
    "SELECT json_extract(data, '$.kind'), COUNT(*) FROM docs WHERE kind = 'jobs' AND org = ?1 AND created_at >= ?2"
    " GROUP BY 1 ORDER BY 2 DESC";
const char* const kFilesCountStatement = "SELECT COUNT(*) FROM docs WHERE kind = 'files' AND org = ?1";
const char* const kUsersCountStatement = "SELECT COUNT(*) FROM docs WHERE kind = 'users' AND org = ?1";
// storage_breakdown reads the columns by position as name, file count and bytes, so this order has
// to stay. Files without a mime share the group named unknown, and the largest group by bytes
// comes first.
const char* const kStorageByMimeStatement =
    "SELECT COALESCE(json_extract(data, '$.mime'), 'unknown'), COUNT(*), COALESCE(SUM(json_extract(data, '$.size')), 0)"
    " FROM docs WHERE kind = 'files' AND org = ?1 GROUP BY 1 ORDER BY 3 DESC";
const char* const kStorageByOriginStatement =
    "SELECT COALESCE(json_extract(data, '$.origin'), 'unknown'), COUNT(*), COALESCE(SUM(json_extract(data, '$.size')), 0)"
    " FROM docs WHERE kind = 'files' AND org = ?1 GROUP BY 1 ORDER BY 3 DESC";
// Adds up signed changes of one ledger kind. The kind is a parameter, so the same text serves both
// grants and debits.
const char* const kCreditSumStatement =
    "SELECT COALESCE(SUM(json_extract(data, '$.delta')), 0) FROM docs WHERE kind = 'credit_ledger' AND org = ?1"
    " AND created_at >= ?2 AND json_extract(data, '$.kind') = ?3";
// The rowid settles ties between organizations created at the same moment, which keeps the order
// of the rows steady between calls.
const char* const kOrganizationsStatement =
    "SELECT id, json_extract(data, '$.name') FROM docs WHERE kind = 'organizations' ORDER BY created_at ASC, rowid ASC";

namespace {

// The clock counts in milliseconds and the windows in seconds, hence the factor: 86400 becomes
// 86400000 milliseconds before now.
std::string window_start(std::int64_t seconds) { return time_text_of_millis(wall_millis() - seconds * 1000); }

// A count read as a number: truncated, saturating, and 0 for anything else.
std::int64_t whole_count(const Json& value) {
    // The unsigned case is tested first because reading a value such as 9223372036854775808 as
    // signed would not keep its value; it is held at INT64_MAX instead.
    if (value.is_number_integer()) return value.is_number_unsigned() && value.get<std::uint64_t>() > INT64_MAX
                                              ? INT64_MAX
                                              : value.get<std::int64_t>();
    if (!value.is_number()) return 0;
    double d = value.get<double>();
    if (std::isnan(d)) return 0;
    // As a double this literal rounds up to 2^63, so the test catches the first value that no
    // longer fits. Casting such a double to an integer would be undefined behaviour, so both
    // limits must be tested before the cast below, which turns 2.9 into 2 and -2.9 into -2.
    if (d >= 9223372036854775807.0) return INT64_MAX;
    if (d <= -9223372036854775808.0) return INT64_MIN;
    return static_cast<std::int64_t>(d);
}

bool is_system_admin(const Actor& actor) { return actor.superadmin || actor.system; }

// The two statements take different numbers of parameters, so the flag picks the statement and its
// list together. The since text is ignored when bounded is false.
Result<std::int64_t> count_jobs_with_status(Engine& engine, const std::string& org, const std::string& status,
                                            const std::string& since, bool bounded) {
    auto n = bounded ? sql_number(engine, kJobsFinishedSinceStatement, {org, status, since})
                     : sql_number(engine, kJobsWithStatusStatement, {org, status});
    if (!n) return n.error();
    return whole_count(Json(*n));
}

// With negate set, a debit sum of -12.5 comes back as 12.5, so spending can be shown as a positive
// amount.
Result<double> credit_sum_since(Engine& engine, const std::string& org, const std::string& since,
                                const std::string& kind, bool negate) {
    auto sum = sql_number(engine, kCreditSumStatement, {org, since, kind});
    if (!sum) return sum.error();
    return negate ? -*sum : *sum;
}

// Works for any statement that takes the organization as its one parameter and yields name, count
// and bytes in that order. Shorter rows are skipped rather than read past their end.
Result<Json> storage_breakdown(Engine& engine, const std::string& org, const char* statement) {
    auto rows = sql_rows(engine, statement, {org});
    if (!rows) return rows.error();
    Json out = Json::array();
    for (const SqlJsonRow& row : *rows) {
        if (row.size() < 3) continue;
        double bytes = row[2].is_number() ? row[2].get<double>() : 0.0;
        out.push_back(Json{{"name", row[0].is_string() ? row[0] : Json("unknown")},
                           {"files", whole_count(row[1])},
                           {"storage_mb", bytes / kMegabyte}});
    }
    return out;
}

// An entry that names no resource is hidden, because there is no permission to test it against.
// One that names files needs files:read.
bool may_read_history_entry(const Context& ctx, const Document& entry) {
    auto resource = doc_str(entry, "resource");
    if (!resource) return false;
    return actor_allows(ctx.actor, *resource + ":read");
}

}  // namespace

// Makes no check of its own on whether the caller may see this organization; that must be settled
// before the call. The first query that fails ends the whole answer, so a caller never gets
// partial figures.
Result<Json> org_usage_figures(const Context& ctx, const std::string& org) {
    Engine& engine = *ctx.engine;
    const std::string since = window_start(kUsageWindow);
    std::int64_t clearance = ctx.actor.clearance;
    // Lifts an administrator to at least 1000, the highest sensitivity level the module accepts,
    // so a clearance of 2 still lists files at every valid level. Taking the maximum keeps a
    // clearance that is already higher.
    if (is_system_admin(ctx.actor)) clearance = std::max<std::int64_t>(clearance, 1000);

    auto largest = sql_rows(engine, kLargestFilesStatement, {org, clearance, std::int64_t{10}});
    if (!largest) return largest.error();
    auto by_kind = sql_rows(engine, kJobsByKindStatement, {org, since});
    if (!by_kind) return by_kind.error();
    auto files = sql_number(engine, kFilesCountStatement, {org});
    if (!files) return files.error();
    auto users = sql_number(engine, kUsersCountStatement, {org});
    if (!users) return users.error();
    auto by_type = storage_breakdown(engine, org, kStorageByMimeStatement);
    if (!by_type) return by_type.error();
    auto by_origin = storage_breakdown(engine, org, kStorageByOriginStatement);
    if (!by_origin) return by_origin.error();
    auto granted = credit_sum_since(engine, org, since, "grant", false);
    if (!granted) return granted.error();
    auto spent = credit_sum_since(engine, org, since, "debit", true);
    if (!spent) return spent.error();

    Json largest_files = Json::array();
    for (const SqlJsonRow& row : *largest)
        if (row.size() >= 3) largest_files.push_back(Json{{"id", row[0]}, {"name", row[1]}, {"size", row[2]}});
    Json jobs_by_kind = Json::array();
    for (const SqlJsonRow& row : *by_kind)
        if (row.size() >= 2) jobs_by_kind.push_back(Json{{"kind", row[0]}, {"jobs", whole_count(row[1])}});
    return Json{{"org", org},
                {"files", whole_count(Json(*files))},
                {"users", whole_count(Json(*users))},
                {"storage_by_type", std::move(*by_type)},
                {"storage_by_origin", std::move(*by_origin)},
                {"largest_files", std::move(largest_files)},
                {"jobs_by_kind", std::move(jobs_by_kind)},
                {"credits_granted", *granted},
                {"credits_spent", *spent},
                {"days", 30}};
}

// Serves three requests: one row per organization, a named organization, or the caller's own when
// none is named. If both all and org are given, all wins.
Result<Json> usage_command(const Context& ctx, const Json& args) {
    const bool admin = is_system_admin(ctx.actor);
    // Only a real JSON true counts; the text "true" is treated as not set.
    const bool all = args.contains("all") && args["all"].is_boolean() && args["all"].get<bool>();
    std::optional<std::string> org;
    if (auto it = args.find("org"); it != args.end() && it->is_string() && !it->get<std::string>().empty())
        org = it->get<std::string>();

    if (all) {
        if (!admin) return forbidden(kOtherOrgRefused);
        auto orgs = sql_rows(ctx, kOrganizationsStatement, {});
        if (!orgs) return orgs.error();
        Json rows = Json::array();
        for (const SqlJsonRow& row : *orgs) {
            if (row.empty() || !row[0].is_string()) continue;
            const std::string id = row[0].get<std::string>();
            auto figures = org_usage_figures(ctx, id);
            // One organization whose figures fail ends the whole listing instead of leaving a gap
            // in it.
            if (!figures) return figures.error();
            double storage = 0.0;
            // Each file falls into exactly one type group, unknown included, so adding the groups
            // gives the organization's total without another query: 1.5 and 0.5 make 2.0.
            for (const Json& r : (*figures)["storage_by_type"]) storage += r["storage_mb"].get<double>();
            rows.push_back(Json{{"org", id},
                                {"name", row.size() > 1 ? row[1] : Json(nullptr)},
                                {"users", (*figures)["users"]},
                                {"files", (*figures)["files"]},
                                {"storage_mb", storage},
                                {"credits_granted", (*figures)["credits_granted"]},
                                {"credits_spent", (*figures)["credits_spent"]}});
        }
        return Json{{"organizations", std::move(rows)}};
    }

    // Refused before the organization is looked up, so the answer to someone who is not an
    // administrator is the same whether or not that id exists.
    if (org && !admin) return forbidden(kOtherOrgRefused);
    if (!org) {
        if (!ctx.actor.org_id) return invalid("this needs an organization");
        org = *ctx.actor.org_id;
    }
    // The outer result tells of a failed read, the inner one of a missing document. Without this
    // look-up an unknown id would yield a full answer of zeros, since the statements simply match
    // no rows.
    auto stored = load_doc(*ctx.engine, "organizations", *org);
    if (!stored) return stored.error();
    if (!*stored) return not_found("there is no such organization");
    return org_usage_figures(ctx, *org);
}

// Failures are handled in two ways. The direct SQL figures and the announcements end the answer
// with their error, while a failed list or balance leaves its default: zero, an empty list or an
// absent count.
Result<Json> dashboard_overview(const Context& ctx, const Json&) {
    Engine& engine = *ctx.engine;
    const std::string org = ctx.actor.org_id.value_or("");
    const Registry& reg = engine.registry;

    auto bytes = sql_number(engine, kStoredBytesStatement, {org});
    if (!bytes) return bytes.error();

    // Only the total of the page is used, so one item is enough to ask for.
    std::int64_t unread = 0;
    if (auto page = list_docs(ctx, "notifications", set_limit(add_eq_filter(ListQuery{}, "read", false), 1)))
        unread = page->total;

    Json counts = Json::object();
    // A kind that is not registered, or that the caller may not read, gets no key at all instead
    // of 0, so whoever reads counts must expect missing names.
    for (const char* name : kCountedResources) {
        const Resource* resource = reg.resource(name);
        if (!resource) continue;
        if (resource->superadmin_only && !ctx.actor.superadmin) continue;
        if (!actor_allows(ctx.actor, std::string(name) + ":read")) continue;
        ListQuery query = set_limit(ListQuery{}, 1);
        if (ctx.actor.org_id) query = with_org(std::move(query), *ctx.actor.org_id);
        if (auto page = list_docs(ctx, name, query)) counts[name] = page->total;
    }

    // Taken once before the loop, so the failed and succeeded counts cover the same stretch of
    // time.
    const std::string since = window_start(kDashboardWindow);
    Json jobs = Json::object();
    // Pairs each answer member with the stored status it counts. Queued and running jobs are
    // counted whatever their age; the other two only within the window.
    const struct {
        const char* member;
        const char* status;
        bool bounded;
    } job_counts[] = {{"queued", "queued", false},
                      {"running", "running", false},
                      {"failed_24h", "failed", true},
                      {"succeeded_24h", "succeeded", true}};
    for (const auto& c : job_counts) {
        auto n = count_jobs_with_status(engine, org, c.status, since, c.bounded);
        if (!n) return n.error();
        jobs[c.member] = *n;
    }

    double credits = 0.0;
    if (auto balance = org_credit_balance(ctx)) credits = *balance;

    Json recent_jobs = Json::array();
    ListQuery jobs_query = set_limit(set_sort(ListQuery{}, "updated_at", true), 8);
    if (ctx.actor.org_id) jobs_query = with_org(std::move(jobs_query), *ctx.actor.org_id);
    if (auto page = list_docs(ctx, "jobs", jobs_query))
        for (const Document& doc : page->items) recent_jobs.push_back(doc_json(ctx, "jobs", doc));

    // Read with system rights, then kept only where the caller may read what the record names.
    Json recent_activity = Json::array();
    // Reads 40 entries to fill at most 10 places, because the permission test comes after the
    // read. If few of the 40 pass, the list is shorter even when older readable entries exist. The
    // kept entries are rendered with the caller's own context, not the system one.
    ListQuery history_query = set_limit(set_sort(ListQuery{}, "at", true), 40);
    if (ctx.actor.org_id) history_query = with_org(std::move(history_query), *ctx.actor.org_id);
    if (auto page = list_docs(as_system(ctx), "history", history_query)) {
        for (const Document& doc : page->items) {
            if (recent_activity.size() >= 10) break;
            if (may_read_history_entry(ctx, doc)) recent_activity.push_back(doc_json(ctx, "history", doc));
        }
    }

    auto announcements = announcements_for(ctx);
    if (!announcements) return announcements.error();

    return Json{{"storage_mb", *bytes / kMegabyte},
                {"counts", std::move(counts)},
                {"jobs", std::move(jobs)},
                {"credits", credits},
                {"recent_jobs", std::move(recent_jobs)},
                {"recent_activity", std::move(recent_activity)},
                {"announcements", announcements_json(ctx, *announcements)},
                {"notifications_unread", unread}};
}

// Gathers this module's fixed SQL under readable labels, including the stats and maintenance
// statements defined elsewhere. The list is kept by hand, so a new statement has to be added here
// as well. It is built on first use, and the reference stays valid afterwards.
const std::vector<NamedStatement>& system_fixed_statements() {
    static const std::vector<NamedStatement> all = {
        {"stats documents", kStatsDocumentsStatement},
        {"stats jobs", kStatsJobsStatement},
        {"maintenance temporary data", kMaintenanceTemporaryStatement},
        {"maintenance jobs", kMaintenanceJobsStatement},
        {"maintenance notifications", kMaintenanceNotificationsStatement},
        {"maintenance outbox", kMaintenanceOutboxStatement},
        {"maintenance sessions", kMaintenanceSessionsStatement},
        {"stored bytes", kStoredBytesStatement},
        {"jobs with status", kJobsWithStatusStatement},
        {"jobs finished since", kJobsFinishedSinceStatement},
        {"largest files", kLargestFilesStatement},
        {"jobs by kind", kJobsByKindStatement},
        {"files", kFilesCountStatement},
        {"users", kUsersCountStatement},
        {"storage by type", kStorageByMimeStatement},
        {"storage by origin", kStorageByOriginStatement},
        {"credit sum", kCreditSumStatement},
        {"organizations", kOrganizationsStatement},
    };
    return all;
}

// Both commands ask for the same system:read permission, which cannot tell an administrator from a
// member; usage_command therefore makes the administrator check itself.
void register_system_overview(Registry& reg) {
    add_command(reg, command_permission(command_help(new_command("system.overview", "Dashboard numbers", dashboard_overview),
                                                     "Everything the dashboard shows, in one answer."),
                                        "system:read"));
    add_command(reg,
                command_permission(
                    command_args(command_help(new_command("system.usage", "Usage", usage_command),
                                              "Storage, files, jobs, credits and people for your organization over "
                                              "the last 30 days."),
                                 {field_help(text_field("org"), "A system administrator may look at another organization."),
                                  with_default(field_help(bool_field("all"),
                                                          "A system administrator may get one row per organization."),
                                               Json(false))}),
                    "system:read"));
}

}  // namespace vuo
