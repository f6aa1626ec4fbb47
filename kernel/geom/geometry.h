#pragma once
// Walking GeoJSON values down to their geometries, reading their positions and measuring them on the sphere.
// Nothing here fails: malformed parts are skipped, so any JSON value may be passed.
#include <optional>
#include <span>
#include <vector>

#include "kernel/json.h"

namespace vuo {

// The one Earth model of the system.
inline constexpr double kEarthRadiusKm = 6371.0088;
inline constexpr double kEarthDiameterKm = 12742.0176;
inline constexpr double kDegToRad = 0.017453292519943295;
inline constexpr double kRadToDeg = 57.29577951308232;
inline constexpr double kKmPerDegree = 111.1950802335329;

// x is the longitude and y the latitude, in degrees.
struct Position {
    double x = 0;
    double y = 0;
};
using Line = std::vector<Position>;
using Ring = std::vector<Position>;
// The first ring is the outer boundary, the others are holes.
using PolygonRings = std::vector<Ring>;

// The geometry objects of a value in document order, pointing into it: Feature, FeatureCollection and
// GeometryCollection are walked through; every other string "type" is a geometry, known or not.
std::vector<const Json*> collect_geometries(const Json& value);

// The elements that are arrays starting with two numbers, as (first, second); the rest is skipped.
std::vector<Position> json_positions(const Json& value);

// The points family: Point and MultiPoint positions.
std::vector<Position> geometry_positions(const std::vector<const Json*>& geometries);
// The lines family: one line per LineString, one per member of a MultiLineString.
std::vector<Line> shape_positions(const std::vector<const Json*>& geometries);
// The polygons family: one per Polygon, one per member of a MultiPolygon.
std::vector<PolygonRings> shape_rings(const std::vector<const Json*>& geometries);

// Points first, then every line's positions, then every ring's positions as stored.
std::vector<Position> all_positions(const Json& value);

// The great-circle distance by the haversine formula.
double haversine_km(Position a, Position b);

// Polygon areas on the sphere, holes subtracted, never below 0 per polygon; nothing wrapped at ±180°.
double geometry_area_km2(const Json& value);
// The haversine length of the lines family; rings and points are not counted.
double lines_length_km(const Json& value);
// The area-weighted centroid of the outer rings, else the mean of all positions, else none.
std::optional<Position> shape_centre(const Json& value);

// shape_centre's arithmetic, for shapes read some other way: outer rings are added one by one, and when none
// had an area the mean of all positions stands instead.
struct CentroidSum {
    double weight_sum = 0, cx_sum = 0, cy_sum = 0;
    void add_outer_ring(std::span<const Position> ring);
    // None when no ring added had an area.
    std::optional<Position> centre() const;
};
std::optional<Position> mean_position(std::span<const Position> positions);

}  // namespace vuo
