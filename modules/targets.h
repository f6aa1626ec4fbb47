#pragma once
// Targets: the places and things an organisation watches, and the search for those near a point.
#include <optional>
#include <utility>
#include <vector>

#include "kernel/context.h"
#include "kernel/document.h"
#include "kernel/engine/list.h"
#include "kernel/error.h"
#include "kernel/geom/geometry.h"

namespace vuo {

inline constexpr std::int64_t kMaxTargetsPerOrg = 20000;
inline constexpr std::size_t kMaxTargetsFromSource = 5000;

// Every target the context may see for the query, read in pages of 500.
Result<std::vector<Document>> list_all_targets(const Context& ctx, ListQuery query);

// The distance from the point to each segment between consecutive positions, in order.
std::vector<double> segment_distances_km(Position point, const std::vector<Position>& positions);
// The smaller of `running` and the list's segment distances; a NaN never replaces it.
double min_distance_km(Position point, double running, const std::vector<Position>& positions);
// The smallest distance to the points, rings and lines; the largest finite double when there are none.
double geometry_distance_km(Position point, const std::vector<Position>& points, const std::vector<Line>& lines,
                            const std::vector<PolygonRings>& rings);
// The target with its distance when it has a geometry within the radius.
std::optional<std::pair<Document, double>> target_distance(Position point, double radius_km, const Document& target);

}  // namespace vuo
