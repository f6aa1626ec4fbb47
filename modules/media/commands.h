#pragma once
// The media commands: the camera at a moment, the track for drawing, the notes export and the video probe.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "kernel/context.h"
#include "kernel/document.h"
#include "kernel/error.h"
#include "kernel/json.h"
#include "kernel/registry/registry.h"
#include "modules/media/track.h"

namespace vuo {

void register_media_commands(Registry& reg);

Result<std::vector<TrackPoint>> video_track(const Document& video);
Result<std::vector<Document>> video_notes(const Context& ctx, const std::string& video_id);
bool note_near(const Json& note, double t);
Json point_feature(const TrackPoint& point);
std::vector<TrackPoint> track_for_drawing(const std::vector<TrackPoint>& points, std::size_t max_points);

// The first PATH folder whose entry "ffprobe" is a regular file; searched once per process.
std::optional<std::string> find_ffprobe();
// The same search over a given PATH text, uncached.
std::optional<std::string> search_ffprobe(const char* path_variable);

// media.probe with the program and the time limit given: the command passes find_ffprobe() and 20 seconds.
Result<Json> probe_video_with(const Context& ctx, const Json& args, const std::optional<std::string>& ffprobe,
                              std::chrono::milliseconds limit);

}  // namespace vuo
