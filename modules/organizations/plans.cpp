/*
 * Defines the plans, creates the built-in ones and ties an organisation to one of them. An
 * organisation stores the name of its plan: set_plan writes it after checking that such a plan
 * exists, and org_plan reads it back and looks the plan up again. The quota checks and the usage
 * figures get their limits through that lookup, so a changed plan applies to its organisations
 * without touching them.
 */
#include <cmath>

#include "kernel/engine/create.h"
#include "kernel/engine/engine.h"
#include "kernel/engine/list.h"
#include "kernel/engine/write.h"
#include "modules/organizations/organizations.h"

namespace vuo {

Resource plans_resource() {
    Resource r = new_resource("plans", "plan", "Plans");
    r = resource_group(std::move(r), "access");
    r = resource_help(std::move(r), "Limits for an organization. A limit of 0 means no limit.");
    r.scope = ResourceScope::global;
    r = resource_fields(std::move(r), {
        unique(searched(listed(required(text_field("name")))), Unique::all),
        listed(text_field("description")),
        with_default(listed(int_field("max_users")), 0),
        with_default(listed(int_field("max_storage_mb")), 0),
        with_default(listed(float_field("monthly_credits")), 0),
        tags_field("features"),
    });
    return r;
}

namespace {

struct DefaultPlan {
    const char* name;
    const char* description;
    std::int64_t max_users;
    std::int64_t max_storage_mb;
    double monthly_credits;
};

// The zeros of "enterprise" mean no limit, because the quota checks ignore limits below 1. The
// 20480 MB of "team" are 20 GB.
const DefaultPlan kDefaultPlans[] = {
    {"free", "For trying things out", 3, 500, 0.0},
    {"team", "For small teams", 25, 20480, 100.0},
    {"enterprise", "No limits on people or storage", 0, 0, 1000.0},
};

// An unknown name is an empty optional and not an error, which leaves each caller to decide:
// set_plan answers not_found, while org_plan reports no plan.
Result<std::optional<Document>> plan_named(Engine& engine, const std::string& name) {
    auto found = find_docs_by_field(engine, "plans", "name", Json(name), 1);
    if (!found) return found.error();
    if (found->empty()) return std::optional<Document>{};
    return std::optional<Document>{found->front()};
}

}  // namespace

// Gives 3 for both 3 and 3.0, and nothing for 3.5 or the text "3". Callers treat nothing as an
// unusable value, never as a rounded one.
std::optional<std::int64_t> whole_number(const Json& value) {
    if (value.is_number_integer()) {
        // Integers above INT64_MAX are held as unsigned; reading one as signed would turn it into
        // a negative number.
        if (value.is_number_unsigned() && value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
            return std::nullopt;
        return value.get<std::int64_t>();
    }
    if (value.is_number_float()) {
        double d = value.get<double>();
        // 2^63 itself is out of range; every double below it converts exactly.
        if (!std::isfinite(d) || d != std::floor(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0)
            return std::nullopt;
        return static_cast<std::int64_t>(d);
    }
    return std::nullopt;
}

// Creates just the built-in plans whose name is not found, so a plan whose limits were edited
// keeps them. One that was renamed or deleted is created again on the next run. If a creation
// fails, the plans made before it stay, and a later run adds the rest.
Result<void> default_plans(const Context& ctx) {
    std::vector<Json> names;
    for (const DefaultPlan& plan : kDefaultPlans) names.emplace_back(plan.name);
    auto missing = missing_field_values(*ctx.engine, "plans", "name", names, FieldScope::any_org);
    if (!missing) return missing.error();
    // The indexes refer to `names`, which was filled in the order of kDefaultPlans, so they fit
    // both. With only "team" missing, the list holds 1 and that single entry is created.
    for (std::size_t i : *missing) {
        const DefaultPlan& plan = kDefaultPlans[i];
        auto created = create_doc(ctx, "plans",
                                  Json{{"name", plan.name},
                                       {"description", plan.description},
                                       {"max_users", plan.max_users},
                                       {"max_storage_mb", plan.max_storage_mb},
                                       {"monthly_credits", plan.monthly_credits}});
        if (!created) return created.error();
    }
    return {};
}

// The rights check comes first because the update below runs as the system and would not stop an
// ordinary caller.
Result<Json> set_plan(const Context& ctx, const Document& org, const Json& args) {
    if (!ctx.actor.superadmin && !ctx.actor.system)
        return forbidden("only a system administrator can change an organization's plan");
    std::string name;
    if (args.is_object())
        if (auto it = args.find("plan"); it != args.end() && it->is_string()) name = it->get<std::string>();
    auto plan = plan_named(*ctx.engine, name);
    if (!plan) return plan.error();
    if (!*plan) return not_found("there is no plan named \"" + name + "\"");
    // As the system, so the organisation's own guard on plan changes lets this one through.
    auto updated = update_doc(system_context(ctx.engine), "organizations", org.id, Json{{"plan", name}});
    if (!updated) return updated.error();
    return Json{{"plan", name}};
}

// The link is the plan's name and not its id. An organisation whose stored name matches no plan is
// treated as having none, and the quota checks then set no limit.
Result<std::optional<Document>> org_plan(const Context& ctx, const std::string& org_id) {
    auto org = load_doc(*ctx.engine, "organizations", org_id);
    if (!org) return org.error();
    if (!*org) return std::optional<Document>{};
    auto name = doc_str(**org, "plan");
    if (!name) return std::optional<Document>{};
    return plan_named(*ctx.engine, *name);
}

}  // namespace vuo
