#pragma once
// Starting workflows by themselves: on events and on their schedule.
#include "kernel/registry/registry.h"

namespace vuo {

// The last step of register_workflows.
void register_workflow_triggers(Registry& reg);

}  // namespace vuo
