#include "modules/maps/maps.h"

namespace vuo {

// The map preview command is filled in with the preview painter.
void register_map_preview(Registry&) {}

}  // namespace vuo
