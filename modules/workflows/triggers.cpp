#include "modules/workflows/triggers.h"

namespace vuo {

// Workflows start only by hand until the event listener and the schedule tick are added here.
void register_workflow_triggers(Registry&) {}

}  // namespace vuo
