#include "modules/maps/catalog.h"
#include "modules/register_modules.h"

namespace vuo {

// The layer catalogue so far; the map workspaces and the rest of the area join it with their own work.
void register_maps(Registry& reg) { register_map_catalog(reg); }

}  // namespace vuo
