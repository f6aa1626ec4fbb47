/*
 * Takes an action call through a fixed order of checks: resource, administrator restriction,
 * action, permission, document, arguments. Each failure returns at once, so the first one decides
 * the answer. The handler runs last and gets the loaded document and the value validate_arguments
 * returned, not the raw arguments.
 */
#include "kernel/registry/actions.h"

#include "kernel/engine/access.h"
#include "kernel/engine/engine.h"
#include "kernel/validate/validate.h"

namespace vuo {

Result<Json> run_action(const Context& ctx, const std::string& name, const std::string& id,
                        const std::string& action_name, Json args) {
    const Resource* resource = ctx.engine->registry.resource(name);
    if (!resource) return not_found("unknown resource \"" + name + "\"");
    if (resource->superadmin_only && !is_administrator(ctx.actor))
        return forbidden("only a system administrator can use " + resource->title);
    // The first action of that name wins; one appended later under the same name is never reached.
    const Action* action = nullptr;
    for (const Action& a : resource->actions) {
        if (a.name == action_name) {
            action = &a;
            break;
        }
    }
    if (!action) return not_found(resource->title + " has no action \"" + action_name + "\"");
    // An action without a permission of its own needs the resource's write permission,
    // "notes:write" for a resource "notes".
    if (auto r = require_permission(ctx, effective_action_permission(*action, name)); !r) return r.error();
    // Loaded before the arguments are validated, so an id that cannot be loaded is reported even
    // when the arguments are wrong too.
    auto doc = load_visible_doc(ctx, *resource, id);
    if (!doc) return doc.error();
    auto checked = validate_arguments(action->args, args, "action " + action_name);
    if (!checked) return checked.error();
    if (!action->handler) return internal_error("action " + action_name + " of " + name + " has no handler");
    return action->handler(ctx, *doc, *checked);
}

}  // namespace vuo
