#pragma once
// Thinning of traced pixel outlines: corners where the outline goes straight on are dropped, then, with a
// tolerance above 0, Douglas–Peucker over the ring split at the corner farthest from its first.
#include <array>
#include <cstdint>
#include <vector>

namespace vuo {

using RingCorner = std::array<std::int32_t, 2>;  // pixel-corner coordinates while tracing
using RingPosition = std::array<double, 2>;

// The ring is listed once round, not closed; the answer begins with its first surviving corner, not closed.
std::vector<RingPosition> simplify_ring(const std::vector<RingCorner>& corners, double tolerance);

// The retained points in input order; the first and the last are always kept. An explicit stack, no recursion.
std::vector<RingPosition> simplify_line(const std::vector<RingPosition>& points, double tolerance);

// Distance of p from the infinite line through a and b; from p to a when a and b coincide.
double point_line_distance(const RingPosition& p, const RingPosition& a, const RingPosition& b);

}  // namespace vuo
