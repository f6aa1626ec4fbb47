#pragma once
// The small static map of a report: an equirectangular drawing of shapes, an area's outline and a light
// grid, as one inline SVG element with a line of text giving the box. Nothing is fetched to show it.
#include <optional>
#include <string>
#include <vector>

#include "kernel/geom/geometry.h"
#include "kernel/json.h"

namespace vuo {

struct MapBox {
    double west = -180, south = -90, east = 180, north = 90;
};

// Degrees to drawing units: one scale for both axes, the drawing centred by the offsets.
struct MapProjection {
    double west = 0, north = 0, scale = 1, offset_x = 0, offset_y = 0;
};
MapProjection map_projection(const MapBox& box, double width, double height);

// The box itself when given; else the extent of every position of the shapes padded by 5% of each span
// (0.5 degree for a zero span), the whole Earth when there is no position.
MapBox map_extent(const std::vector<const Json*>& shapes, const std::optional<MapBox>& box);

// "West {}, south {}, east {}, north {}", four decimals each.
std::string map_bounds_text(const MapBox& box);

// Each point as "x,y" with two decimals; north is up.
std::vector<std::string> map_point_list(const std::vector<Position>& points, const MapProjection& projection);

// "M{} Z" with the ring's points joined by " L".
std::string map_ring_path(const MapProjection& projection, const Ring& ring);

// The features (GeoJSON values of any kind) in `colour`, the outline's rings in red; width and height are
// those of the map, the SVG is 20 units taller for the box line. Never fails.
std::string draw_report_map(const std::string& title, const std::vector<Json>& features, const Json* outline,
                            const MapBox& box, const std::string& colour, int width, int height);

}  // namespace vuo
