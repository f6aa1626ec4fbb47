#include "modules/system/system.h"

namespace vuo {

// Declares nothing yet: the dashboard figures and usage arrive with their own work, at this place in the
// module's order.
void register_system_overview(Registry&) {}

}  // namespace vuo
