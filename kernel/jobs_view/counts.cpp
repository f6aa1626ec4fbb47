/*
 * Counts jobs per status, overall and per group, with one grouped query. count_jobs_by_group
 * settles the group and the organisation first, then read_job_counts returns a row for each pair
 * of kind and status. add_job_count adds each row to the overall object and, where job_group names
 * a group, to that group's object. The whole answer comes from one read, so its figures agree with
 * each other.
 */
#include "kernel/jobs_view/jobs_view.h"

#include <algorithm>

#include "kernel/engine/engine.h"
#include "kernel/text.h"

namespace vuo {

const char* const kJobGroups[4] = {"ingestion", "inference", "analytics", "training"};

static bool starts_with(const std::string& s, std::string_view prefix) {
    return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

std::optional<std::string> job_group(const std::string& kind) {
    static const char* const inference[] = {"model.infer", "model.infer_picture", "pixel.classify"};
    static const char* const analytics[] = {"geo.process", "raster.index", "raster.change", "geo.overviews",
                                            "geo.raster_calc"};
    static const char* const training[] = {"model.train", "pixel.train", "optimizer.run", "model.validate"};
    auto among = [&](const auto& names) {
        return std::any_of(std::begin(names), std::end(names), [&](const char* n) { return kind == n; });
    };
    // The lists match whole names and the prefixes include the dot: "export.csv" is analytics,
    // while "model.infer2" has no group.
    if (starts_with(kind, "ingest.")) return "ingestion";
    if (among(inference)) return "inference";
    if (starts_with(kind, "analytics.") || starts_with(kind, "export.") || among(analytics)) return "analytics";
    if (among(training)) return "training";
    return std::nullopt;
}

Json empty_job_counts() {
    return Json{{"cancelled", 0}, {"failed", 0}, {"queued", 0}, {"running", 0}, {"succeeded", 0}, {"total", 0}};
}

Json group_job_counts() {
    Json groups = Json::object();
    for (const char* g : kJobGroups) groups[g] = empty_job_counts();
    return groups;
}

static std::int64_t whole_or_zero(const Json& v) {
    if (v.is_number_integer()) return v.get<std::int64_t>();
    return 0;
}

void add_job_count(Json& counts, const std::string& status, std::int64_t count) {
    const std::string member = status == "cancelling" ? "running" : status;
    // A stored status that reads "total" is kept out here, or its rows would be added to total
    // twice. Rows of 2 running and 1 cancelling give running 3 and total 3.
    if (member != "total" && counts.contains(member)) counts[member] = whole_or_zero(counts[member]) + count;
    counts["total"] = whole_or_zero(counts["total"]) + count;
}

Result<std::vector<JobCountRow>> read_job_counts(Db& db, const std::optional<std::string>& org) {
    // The column kind picks the job documents, while '$.kind' inside data is the job's own kind. A
    // null ?1 lifts the organisation filter, and a missing kind or status becomes empty text.
    static const std::string sql =
        "SELECT COALESCE(json_extract(data, '$.kind'), ''), COALESCE(json_extract(data, '$.status'), ''), COUNT(*)\n"
        "  FROM docs WHERE kind = 'jobs' AND (?1 IS NULL OR org = ?1) GROUP BY 1, 2";
    auto rows = db_query_rows(db, sql, {org ? SqlValue(*org) : SqlValue(std::monostate{})});
    if (!rows) return rows.error();
    std::vector<JobCountRow> out;
    out.reserve(rows->size());
    for (const auto& row : *rows) {
        JobCountRow r;
        // A kind or status stored as a number or list comes back as that value; only text names a group.
        if (const auto* s = std::get_if<std::string>(&row[0])) r.kind = *s;
        if (const auto* s = std::get_if<std::string>(&row[1])) r.status = *s;
        if (const auto* n = std::get_if<std::int64_t>(&row[2])) r.count = *n;
        out.push_back(std::move(r));
    }
    return out;
}

Result<Json> count_jobs_by_group(const Context& ctx, const Json& args) {
    std::optional<std::string> group;
    // Blank text, "all" and a value that is not text leave the group unset, which selects the
    // overall counts.
    if (auto it = args.find("group"); args.is_object() && it != args.end() && it->is_string()) {
        std::string text(trim_white(it->get<std::string>()));
        if (!text.empty() && text != "all") {
            if (std::none_of(std::begin(kJobGroups), std::end(kJobGroups), [&](const char* g) { return text == g; }))
                return invalid("unknown job group \"" + text + "\"; use ingestion, inference, analytics or training");
            group = text;
        }
    }
    const Actor& actor = ctx.actor;
    std::optional<std::string> org;
    // Leaves org unset, and so reads every organisation, only for a superadmin or a system actor
    // without one; a system actor that has an organisation is held to it.
    if (!actor.superadmin && !(actor.system && !actor.org_id)) {
        if (!actor.org_id) return invalid("this needs an organization");
        org = actor.org_id;
    }
    auto rows = read_job_counts(*ctx.engine->db, org);
    if (!rows) return rows.error();
    Json all = empty_job_counts();
    Json groups = group_job_counts();
    for (const auto& row : *rows) {
        add_job_count(all, row.status, row.count);
        // A kind outside the groups counts only in all, so the four group totals can sum to less
        // than the overall total.
        if (auto g = job_group(row.kind)) add_job_count(groups[*g], row.status, row.count);
    }
    Json counts = group ? groups[*group] : all;
    return Json{{"group", group ? Json(*group) : Json(nullptr)}, {"counts", counts}, {"all", all}, {"groups", groups}};
}

}  // namespace vuo
