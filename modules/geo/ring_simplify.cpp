/*
 * Thins a traced ring in two passes. simplify_ring first drops corners on a straight stretch using
 * exact integer arithmetic, then cuts the ring into two open lines that simplify_line reduces
 * separately, and joins the halves again. The cut is needed because simplify_line works between
 * two fixed end points, which a ring does not have.
 */
#include "modules/geo/ring_simplify.h"

#include <cmath>
#include <cstddef>
#include <utility>

namespace vuo {

double point_line_distance(const RingPosition& p, const RingPosition& a, const RingPosition& b) {
    const double length = std::hypot(b[0] - a[0], b[1] - a[1]);
    // Coinciding end points give no line and would make the division below divide by zero.
    if (length == 0) return std::hypot(p[0] - a[0], p[1] - a[1]);
    // The cross product is the parallelogram's area, and dividing by the base gives the height:
    // for a (0,0), b (4,0) and p (1,3) it is 12 / 4 = 3.
    return std::fabs((p[0] - a[0]) * (b[1] - a[1]) - (p[1] - a[1]) * (b[0] - a[0])) / length;
}

std::vector<RingPosition> simplify_line(const std::vector<RingPosition>& points, double tolerance) {
    const std::size_t n = points.size();
    if (n <= 2) return points;
    std::vector<unsigned char> keep(n, 0);
    keep[0] = keep[n - 1] = 1;
    std::vector<std::pair<std::size_t, std::size_t>> stack{{0, n - 1}};
    while (!stack.empty()) {
        auto [i, j] = stack.back();
        stack.pop_back();
        if (j <= i + 1) continue;
        std::size_t k = i + 1;
        double farthest = -1;
        for (std::size_t m = i + 1; m < j; ++m) {
            const double d = point_line_distance(points[m], points[i], points[j]);
            if (d >= farthest) farthest = d, k = m;  // the later of equal distances
        }
        // A farthest point exactly at the tolerance is dropped together with all others between i
        // and j.
        if (farthest > tolerance) {
            keep[k] = 1;
            stack.emplace_back(i, k);
            stack.emplace_back(k, j);
        }
    }
    std::vector<RingPosition> out;
    for (std::size_t m = 0; m < n; ++m)
        if (keep[m]) out.push_back(points[m]);
    return out;
}

std::vector<RingPosition> simplify_ring(const std::vector<RingCorner>& corners, double tolerance) {
    const std::size_t count = corners.size();
    std::vector<RingPosition> kept;
    kept.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const RingCorner& c = corners[i];
        // Adding count before subtracting keeps the unsigned index from wrapping at i = 0.
        const RingCorner& prev = corners[(count + i - 1) % count];
        const RingCorner& next = corners[(i + 1) % count];
        // 64-bit products: corner differences fit 32 bits, their products do not.
        const std::int64_t lhs = std::int64_t(c[0] - next[0]) * (c[1] - prev[1]);
        const std::int64_t rhs = std::int64_t(c[1] - next[1]) * (c[0] - prev[0]);
        // Equal products mean the three corners are collinear: (0,0), (1,0), (3,0) gives 0 and 0
        // and drops the middle one, while (0,0), (2,0), (2,1) gives 0 and -2 and keeps it.
        if (lhs != rhs) kept.push_back({double(c[0]), double(c[1])});
    }
    const std::size_t n = kept.size();
    if (tolerance <= 0 || n <= 4) return kept;
    // Squared distances order the corners as the distances do and tie exactly where they tie.
    std::size_t k = 1;
    double farthest = -1;
    for (std::size_t m = 1; m < n; ++m) {
        const double dx = kept[m][0] - kept[0][0], dy = kept[m][1] - kept[0][1];
        const double d = dx * dx + dy * dy;
        if (d >= farthest) farthest = d, k = m;
    }
    // Both halves contain corner k, and the second is closed with corner 0. With six corners and k
    // = 3 they are 0 1 2 3 and 3 4 5 0.
    std::vector<RingPosition> first(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(k) + 1);
    std::vector<RingPosition> second(kept.begin() + static_cast<std::ptrdiff_t>(k), kept.end());
    second.push_back(kept[0]);
    std::vector<RingPosition> a = simplify_line(first, tolerance);
    std::vector<RingPosition> b = simplify_line(second, tolerance);
    // Leaving out the last point of each half puts corners k and 0 into the answer once.
    std::vector<RingPosition> out(a.begin(), a.end() - 1);
    out.insert(out.end(), b.begin(), b.end() - 1);
    return out;
}

}  // namespace vuo
