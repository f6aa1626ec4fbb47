#pragma once
// A saved map's small picture: its shapes drawn as SVG on a 480 by 300 canvas, stored as its thumbnail.
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "kernel/context.h"
#include "kernel/error.h"
#include "kernel/geom/geometry.h"
#include "kernel/json.h"

namespace vuo {

inline constexpr std::size_t kMaxPreviewShapes = 1000;
inline constexpr std::int64_t kPreviewFeaturesPerLayer = 400;

struct PreviewShape {
    Json geometry;  // null when the feature has none
    std::string colour;
};

// The common box of every drawn position, squeezed in longitude by the middle latitude and centred.
struct PreviewProjection {
    double min_lon = 0, max_lon = 0, min_lat = 0, max_lat = 0;
    double k = 1, s = 1, x0 = 0, y0 = 0;
};

// `positions` holds at least one position.
PreviewProjection preview_projection(const std::vector<Position>& positions);
// x to the right, y downwards, on the canvas.
std::pair<double, double> project(const PreviewProjection& p, const Position& at);
std::string path_data(const PreviewProjection& p, const std::vector<Position>& positions, bool closed);
std::string shape_svg(const PreviewProjection& p, const PreviewShape& shape);

Result<Json> make_map_preview(const Context& ctx, const Json& args);

}  // namespace vuo
