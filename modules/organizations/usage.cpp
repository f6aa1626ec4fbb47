/*
 * Answers the usage command for the caller's organisation by joining three sources: the stored
 * totals, the plan and the credit balance. A failure in any of them fails the whole answer, so no
 * partial figures are returned. Having no plan is not a failure.
 */
#include "kernel/billing/billing.h"
#include "kernel/engine/engine.h"
#include "modules/organizations/organizations.h"

namespace vuo {

// Limits are shown as stored, so "no limit" appears as 0. Null means that the value is missing or
// cannot be read as a number of the expected kind.
static Json plan_limits(const Document& plan) {
    Json limits = Json::object();
    for (const char* field : {"max_users", "max_storage_mb"}) {
        auto value = doc_value(plan, field);
        auto whole = value ? whole_number(*value) : std::nullopt;
        limits[field] = whole ? Json(*whole) : Json(nullptr);
    }
    auto monthly = doc_float(plan, "monthly_credits");
    limits["monthly_credits"] = monthly ? Json(*monthly) : Json(nullptr);
    return limits;
}

Result<Json> usage_and_limits(const Context& ctx, const Json&) {
    if (!ctx.actor.org_id) return invalid("this needs an organization");
    const std::string& org = *ctx.actor.org_id;
    auto usage = organization_usage(*ctx.engine, org);
    if (!usage) return usage.error();
    auto plan = org_plan(ctx, org);
    if (!plan) return plan.error();

    Json answer = Json::object();
    // Both keys start as null so that they are present even without a plan.
    answer["plan"] = nullptr;
    answer["limits"] = nullptr;
    if (*plan) {
        auto name = doc_str(**plan, "name");
        answer["plan"] = name ? Json(*name) : Json(nullptr);
        answer["limits"] = plan_limits(**plan);
    }
    answer["users"] = usage->users;
    answer["files"] = usage->files;
    // Fractions are kept: 1572864 bytes give 1.5.
    answer["storage_mb"] = static_cast<double>(usage->bytes) / 1048576.0;
    auto balance = org_credit_balance(ctx);
    if (!balance) return balance.error();
    answer["credits"] = *balance;
    return answer;
}

}  // namespace vuo
