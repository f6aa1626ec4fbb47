#include "modules/maps/maps.h"

namespace vuo {

// Live feeds and their tick are filled in with the feed readers.
void register_live_feeds(Registry&) {}

}  // namespace vuo
