#pragma once
// The kernel's sixteen built-in commands, in registration order.
#include "kernel/registry/registry.h"

namespace vuo {

void register_builtin_commands(Registry& reg);

}  // namespace vuo
