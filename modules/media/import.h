#pragma once
// Track files: CSV, JSON and GeoJSON flight tracks turned into track points.
#include <cstdint>
#include <string_view>
#include <vector>

#include "kernel/error.h"
#include "modules/media/track.h"

namespace vuo {

struct ImportedTrack {
    std::vector<TrackPoint> points;
    std::uint64_t skipped = 0;  // rows read minus points kept
};

Result<ImportedTrack> import_track_file(std::string_view bytes);

}  // namespace vuo
