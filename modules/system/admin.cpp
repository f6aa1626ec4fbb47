#include "modules/system/system.h"

namespace vuo {

// Declares nothing yet: the database statistics, integrity check, maintenance and backup arrive with their
// own work, at this place in the module's order.
void register_system_admin(Registry&) {}

}  // namespace vuo
