/*
 * Holds the checks before a command runs or a job starts. Both functions look the name up in the
 * engine's registry, test the actor, and validate the arguments last, so a caller without
 * permission learns nothing about them. execute_command then calls the handler, while
 * check_job_start only returns the kind and its payload.
 */
#include "kernel/registry/commands.h"

#include "kernel/engine/access.h"
#include "kernel/engine/engine.h"
#include "kernel/validate/validate.h"

namespace vuo {

Result<Json> execute_command(const Context& ctx, const std::string& name, const Json& args) {
    const Command* command = ctx.engine->registry.command(name);
    if (!command) return not_found("unknown command \"" + name + "\"");
    if (!command->public_ && !ctx.actor.user_id && !ctx.actor.system) return unauthorized("sign in first");
    // Applies to public commands too: public only waives the sign-in above.
    if (command->permission)
        if (auto r = require_permission(ctx, *command->permission); !r) return r.error();
    auto checked = validate_arguments(command->args, args, "command " + name);
    if (!checked) return checked.error();
    if (!command->handler) return internal_error("command " + name + " has no handler");
    return command->handler(ctx, *checked);
}

Result<JobStart> check_job_start(const Context& ctx, const std::string& name, const Json& payload,
                                 bool from_own_button) {
    const JobKind* kind = ctx.engine->registry.job_kind(name);
    if (!kind) return not_found("unknown job kind \"" + name + "\"");
    if (kind->internal && !from_own_button && !ctx.actor.system)
        return forbidden("this job starts only from its own button or command, not by hand");
    // The general permission is needed in addition to the kind's own, and also for starts from a
    // button.
    if (auto r = require_permission(ctx, "jobs:write"); !r) return r.error();
    if (kind->permission)
        if (auto r = require_permission(ctx, *kind->permission); !r) return r.error();
    auto checked = validate_arguments(kind->args, payload, "job " + name);
    if (!checked) return checked.error();
    // Carries the validated payload, not the one the caller passed in.
    return JobStart{kind, std::move(*checked)};
}

}  // namespace vuo
