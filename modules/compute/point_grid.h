#pragma once
// The neighbour search of the change and cluster analyses: one optional point per feature and a hash grid
// whose cells are one search distance high, searched in the 3 x 3 block of cells around a position.
#include <cmath>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "kernel/features/feature_store.h"

namespace vuo {

struct GridPoint {
    double lon = 0;
    double lat = 0;
};
// Index i belongs to feature i; absent for a feature without a place.
using FeaturePoints = std::vector<std::optional<GridPoint>>;

struct GridCell {
    std::int64_t column = 0;
    std::int64_t row = 0;
    bool operator==(const GridCell&) const = default;
};
struct GridCellHash {
    std::size_t operator()(const GridCell& c) const noexcept;
};

// The grid holds indices into the point list it was built from; the caller keeps that list beside it.
struct PointGrid {
    std::unordered_map<GridCell, std::vector<std::uint32_t>, GridCellHash> cells;
    double cell_width_deg = 0;
    double cell_height_deg = 0;
    // cos(lat) of each present point by index, worked out once instead of in every distance.
    std::vector<double> cos_lat;
};

// The shape_centre of a geometry, or none (also for null).
std::optional<GridPoint> feature_point(const Json& geometry);
// The shape_centre of each feature's geometry, or none.
FeaturePoints feature_points(const std::vector<FeatureRecord>& features);
PointGrid point_grid_index(const FeaturePoints& points, double distance_km);
GridCell cell_of(const PointGrid& grid, double lon, double lat);
// The haversine distance from candidate a to query b, in the one order of operations both analyses use.
double point_distance_km(GridPoint a, GridPoint b);
// point_distance_km with both cosines of the latitudes given, in the same order of operations.
inline double point_distance_cos_km(GridPoint a, double cos_a, GridPoint b, double cos_b) {
    const double h = std::sin((a.lat * 0.017453292519943295 - b.lat * 0.017453292519943295) * 0.5);
    const double s = std::sin((a.lon - b.lon) * 0.017453292519943295 * 0.5);
    return std::asin(std::sqrt(s * s * (cos_a * cos_b) + h * h)) * 12742.0176;
}
// Inclusive: a point exactly eps_km away is within.
bool within_eps_km(const std::optional<GridPoint>& point, GridPoint query, double eps_km);

// Calls visit(index, distance) for each present point within eps_km of the query, cell by cell in the
// order (c-1, r-1), (c-1, r), ..., (c+1, r+1) and by ascending index inside a cell.
template <class Visit>
void visit_grid_neighbours(const PointGrid& grid, const FeaturePoints& points, GridPoint query, double eps_km,
                           Visit&& visit) {
    const GridCell centre = cell_of(grid, query.lon, query.lat);
    const double cos_query = std::cos(query.lat * 0.017453292519943295);
    // No distance is below the latitude difference times the km per degree; the margin covers rounding, so
    // a point this bound rules out is one the full test would refuse too.
    const double lat_reach = eps_km / 111.1950802335329 * (1.0 + 1e-9) + 1e-12;
    for (std::int64_t dc = -1; dc <= 1; ++dc) {
        for (std::int64_t dr = -1; dr <= 1; ++dr) {
            // Wrapping arithmetic: a saturated cell at the edge of the range has no neighbour beyond it
            // that a point could fall into, and no overflow is undefined.
            GridCell cell{static_cast<std::int64_t>(static_cast<std::uint64_t>(centre.column) + static_cast<std::uint64_t>(dc)),
                          static_cast<std::int64_t>(static_cast<std::uint64_t>(centre.row) + static_cast<std::uint64_t>(dr))};
            auto it = grid.cells.find(cell);
            if (it == grid.cells.end()) continue;
            for (std::uint32_t j : it->second) {
                const auto& p = points[j];
                if (!p) continue;
                if (std::fabs(p->lat - query.lat) > lat_reach) continue;
                const double d = point_distance_cos_km(*p, grid.cos_lat[j], query, cos_query);
                if (eps_km >= d) visit(j, d);
            }
        }
    }
}

// The same indices collected into `out` (cleared first).
void grid_neighbours(const PointGrid& grid, const FeaturePoints& points, GridPoint query, double eps_km,
                     std::vector<std::uint32_t>& out);

}  // namespace vuo
