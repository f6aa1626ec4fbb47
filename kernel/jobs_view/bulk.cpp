/*
 * Checks a bulk request, then runs the chosen action on one job after another and tallies the
 * answers. bulk_job_action does the checks first, so nothing is run when the action or the number
 * of ids is refused; bulk_job_results goes through run_action for each id and turns an error into
 * an entry of the list.
 */
#include "kernel/jobs_view/jobs_view.h"

#include <set>

#include "kernel/registry/actions.h"

namespace vuo {

// One answer per id in order; a refusal of one id does not stop the others.
static Json bulk_job_results(const Context& ctx, const std::vector<std::string>& ids, const std::string& action) {
    Json results = Json::array();
    for (const auto& id : ids) {
        auto r = run_action(ctx, "jobs", id, action, Json::object());
        if (r)
            results.push_back(Json{{"id", id}, {"ok", true}, {"result", std::move(*r)}});
        else
            results.push_back(
                Json{{"id", id}, {"ok", false}, {"error", r.error().message}, {"code", error_code(r.error().kind)}});
    }
    return results;
}

Result<Json> bulk_job_action(const Context& ctx, const Json& args) {
    std::string action;
    if (auto it = args.find("action"); args.is_object() && it != args.end() && it->is_string()) action = *it;
    if (action != "rerun" && action != "cancel") return invalid("action must be rerun or cancel");

    std::vector<std::string> ids;
    std::set<std::string> seen;
    if (auto it = args.find("ids"); it != args.end() && it->is_array()) {
        for (const auto& item : *it) {
            if (!item.is_string()) continue;
            std::string id = item.get<std::string>();
            // Keeps the first place of a repeated id: [a, b, a] runs a and b once each, where a
            // second rerun of a would queue another job.
            if (seen.insert(id).second) ids.push_back(std::move(id));
        }
    }
    // Counted after repeats and items that are not text are dropped: 201 ids with one repeat pass
    // as 200.
    if (ids.empty() || ids.size() > kBulkJobLimit)
        return invalid("choose between 1 and " + std::to_string(kBulkJobLimit) + " jobs");

    Json results = bulk_job_results(ctx, ids, action);
    std::int64_t succeeded = 0;
    for (const auto& entry : results)
        if (entry["ok"] == true) ++succeeded;
    std::int64_t failed = static_cast<std::int64_t>(results.size()) - succeeded;
    return Json{{"action", action}, {"results", std::move(results)}, {"succeeded", succeeded}, {"failed", failed}};
}

}  // namespace vuo
