#include "modules/register_modules.h"

namespace vuo {

// This area declares nothing yet; its resources, commands and hooks arrive with its own work.
void describe_amd_commands(Registry&) {}

}  // namespace vuo
