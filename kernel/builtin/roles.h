#pragma once
// The four built-in global roles, installed on the first open and reset to their built-in form at every open.
#include <string>
#include <vector>

#include "kernel/context.h"
#include "kernel/error.h"
#include "kernel/registry/registry.h"

namespace vuo {

// What editors and viewers may never touch: the kernel's own list, then "!" and each role denial of the
// registry, in registration order.
std::vector<std::string> member_denials(const Registry& reg);

// The start hook "builtin.roles".
Result<void> builtin_roles(const Context& ctx);

}  // namespace vuo
