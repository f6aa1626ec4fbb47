#pragma once
#include "kernel/registry/registry.h"

namespace vuo {

// The kernel's own groups, resources, commands and start hooks; registered before every module.
void register_builtins(Registry& reg);

}  // namespace vuo
