/*
 * Connects plans to the rest of the program through the registry. It declares the plans resource
 * and its start hook, adds the set_plan action to organizations, puts quota checks in front of the
 * creation of users and files, and offers the usage figures as a command. The rules themselves are
 * in the handlers named here.
 */
#include "modules/organizations/organizations.h"
#include "modules/register_modules.h"

namespace vuo {

static Result<void> user_quota_hook(const Context& ctx, NewDoc& doc) { return check_user_quota(ctx, doc.org); }

// A size that is missing, fractional or not a number counts as 0, so the check then refuses the
// file just when the stored total is already above the limit.
static Result<void> storage_quota_hook(const Context& ctx, NewDoc& doc) {
    std::int64_t size = 0;
    if (auto it = doc.data.find("size"); it != doc.data.end())
        if (auto whole = whole_number(*it)) size = *whole;
    return check_storage_quota(ctx, doc.org, size);
}

void register_organizations(Registry& reg) {
    add_resource(reg, plans_resource());
    on_start(reg, "plans.defaults", default_plans, {"plans"});

    extend_resource(reg, "organizations", [](Resource& r) {
        Action a = new_action("set_plan", "Set plan", set_plan);
        a = action_help(std::move(a), "Limits for users and storage follow the plan.");
        a = action_arg(std::move(a), required(text_field("plan")));
        r.actions.push_back(std::move(a));
    });
    extend_resource(reg, "users", [](Resource& r) { r.before_create.push_back(user_quota_hook); });
    // The files kind is declared with the file store; until it is, there are no files to count.
    if (reg.resource("files"))
        extend_resource(reg, "files", [](Resource& r) { r.before_create.push_back(storage_quota_hook); });

    Command usage = new_command("organizations.usage", "Usage and limits", usage_and_limits);
    usage = command_help(std::move(usage), "How much of the plan this organization uses.");
    usage = command_permission(std::move(usage), "organizations:read");
    add_command(reg, std::move(usage));
}

}  // namespace vuo
