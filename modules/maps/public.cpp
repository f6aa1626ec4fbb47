#include "modules/maps/maps.h"

namespace vuo {

// The public map, feature and story commands are filled in with the public link readers.
void register_public_maps(Registry&) {}

}  // namespace vuo
