#pragma once
// Running one named action of a resource on one stored document.
#include <string>

#include "kernel/context.h"
#include "kernel/error.h"
#include "kernel/json.h"

namespace vuo {

// The permission is tested before the document is read; the handler's answer or Error comes back unchanged.
// No history, no event: what the handler changes goes through the engine operations it calls.
Result<Json> run_action(const Context& ctx, const std::string& resource, const std::string& id,
                        const std::string& action, Json args);

}  // namespace vuo
