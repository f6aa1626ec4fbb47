#pragma once
// The shape commands' argument readers and the builders that other work (vector processing, neighbours)
// calls directly.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "kernel/context.h"
#include "kernel/error.h"
#include "kernel/geom/geometry.h"
#include "kernel/json.h"

namespace vuo {

// A valid GeoJSON value; a Feature gives its geometry ("this feature has no shape" when it has none).
Result<Json> shape_arg(const Json& value);
// [longitude, latitude, ...]; errors begin with the label.
Result<Position> place_arg(const Json& value, const std::string& label);

// Circles around a Point or each position of a MultiPoint; none for every other shape.
std::optional<Json> buffer_shape(const Json& shape, double radius_km, unsigned segments);
// Every line and ring simplified, through Features and collections; the rest copied.
Json simplify_shape(const Json& value, double tolerance_km);
// Douglas–Peucker in a local plane, keeping the input's own elements; an unchanged copy when the value is
// not a list of positions or when fewer than `minimum` would remain.
Json simplify_positions(const Json& value, double tolerance_km, std::size_t minimum);

// The convex outline of every position (Point, LineString or closed Polygon ring), or none without positions.
std::optional<Json> outline_geometry(const Json& shape);

// The handlers of "geo.buffer", "geo.simplify" and "geo.convex_hull".
Result<Json> buffer_command(const Context& ctx, const Json& args);
Result<Json> simplify_command(const Context& ctx, const Json& args);
Result<Json> convex_hull(const Context& ctx, const Json& args);

// Past this many point-edge and segment-pair tests "geo.intersects" asks for simpler shapes.
inline constexpr std::uint64_t kIntersectsTestBudget = 1000000000ULL;

}  // namespace vuo
