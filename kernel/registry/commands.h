#pragma once
// Running commands, and the checks every start of a job passes before anything is stored.
#include <string>

#include "kernel/context.h"
#include "kernel/error.h"
#include "kernel/json.h"
#include "kernel/registry/registry.h"

namespace vuo {

// Look-up, sign-in unless public, the command's permission, argument validation, then the handler with the
// caller's context; the handler's value or Error comes back unchanged. No lock is held while it runs.
Result<Json> execute_command(const Context& ctx, const std::string& name, const Json& args);

// A job kind that may start, with its payload validated. Stores nothing.
struct JobStart {
    const JobKind* kind = nullptr;  // owned by the engine's registry
    Json payload = Json::object();
};

// from_own_button: the start comes from the kind's own button, command or timed start; only then (or for
// the system actor) may an internal kind start.
Result<JobStart> check_job_start(const Context& ctx, const std::string& kind, const Json& payload,
                                 bool from_own_button);

}  // namespace vuo
