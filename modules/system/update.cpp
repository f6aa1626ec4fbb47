#include "modules/system/system.h"

namespace vuo {

// Declares nothing yet: the update check arrives with its own work, at this place in the module's order.
void register_update_check(Registry&) {}

}  // namespace vuo
