#pragma once
// A video's flight track: one position of the camera per moment, checked, capped and drawn.
#include <cstdint>
#include <optional>
#include <vector>

#include "kernel/error.h"
#include "kernel/json.h"

namespace vuo {

struct TrackPoint {
    double t = 0;  // seconds from the start of the video
    double lon = 0;
    double lat = 0;
    std::optional<double> alt;
    std::optional<double> heading;
    std::optional<double> speed;
};

inline constexpr std::size_t kMaxTrackPoints = 20000;

Result<std::vector<TrackPoint>> read_track(const Json& value);
// Unchanged with no count up to the cap; beyond it, the cap's worth of points by index and the given count.
std::vector<TrackPoint> thin_track(const std::vector<TrackPoint>& points, std::optional<std::size_t>& thinned_from);
Json track_line(const std::vector<TrackPoint>& points);
Json track_point_json(const TrackPoint& point);
Json track_json(const std::vector<TrackPoint>& points);
// The track step of the video check: writes track, footprint, bbox and, when it changed, meta into `input`.
Result<void> apply_track(const Json& track, Json meta, Json& input);

}  // namespace vuo
