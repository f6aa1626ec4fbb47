#pragma once
// Tests between positions and shapes, the box and circle polygon builders and flat distances to edges.
// Everything works in degrees as stored, on the families of kernel/geom/geometry.h, and never fails.
#include <cstdint>
#include <optional>
#include <vector>

#include "kernel/geom/geometry.h"
#include "kernel/json.h"

namespace vuo {

struct Segment {
    double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
};

// True when some polygon of the value holds the position (even-odd rule, outside its holes).
bool point_in_shape(const Json& value, double x, double y);

// True when the two shapes overlap or touch.
bool shapes_intersect(const Json& a, const Json& b);
// The same answer, or none once more than `max_tests` point-edge and segment-pair tests were needed.
std::optional<bool> shapes_intersect_within(const Json& a, const Json& b, std::uint64_t max_tests);

// Consecutive position pairs of every line, then of every ring as stored (a closed ring gives its closing edge).
std::vector<Segment> geometry_segments(const Json& value);
// Whether the two closed segments share a point.
bool segment_pair_meets(const Segment& a, const Segment& b);
// True when a segment of the first list meets one of the second.
bool segments_cross(const std::vector<Segment>& a, const std::vector<Segment>& b);

// {"type": "Polygon"} with the one closed ring (west, south), (east, south), (east, north), (west, north).
Json bbox_polygon(double west, double south, double east, double north);
// A clockwise ring of `segments` (held to 8..360) positions from due north, closed: segments + 1 positions.
Json circles_around(double lon, double lat, double radius_km, unsigned segments);
// The ring of circles_around's polygon.
Ring circle_ring(double lon, double lat, double radius_km, unsigned segments);

// The distance from p to the segment a-b on a flat approximation around p.
double point_segment_distance_km(Position p, Position a, Position b);
// The smallest of `start` and the distances from p to every ring edge.
double rings_min_distance_km(const std::vector<PolygonRings>& polygons, Position p, double start);

}  // namespace vuo
