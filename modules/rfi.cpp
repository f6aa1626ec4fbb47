#include "modules/register_modules.h"

namespace vuo {

// This area declares nothing yet; its resources, commands and hooks arrive with its own work.
void register_rfis(Registry&) {}

}  // namespace vuo
