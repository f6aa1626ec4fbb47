#pragma once
// The neighbour search of the change and cluster analyses: one optional point per feature and a hash grid
// whose cells are one search distance high, searched in the 3 x 3 block of cells around a position.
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
};

// The shape_centre of each feature's geometry, or none.
FeaturePoints feature_points(const std::vector<FeatureRecord>& features);
PointGrid point_grid_index(const FeaturePoints& points, double distance_km);
GridCell cell_of(const PointGrid& grid, double lon, double lat);
// The haversine distance from candidate a to query b, in the one order of operations both analyses use.
double point_distance_km(GridPoint a, GridPoint b);
// Inclusive: a point exactly eps_km away is within.
bool within_eps_km(const std::optional<GridPoint>& point, GridPoint query, double eps_km);

// Calls visit(index, distance) for each present point within eps_km of the query, cell by cell in the
// order (c-1, r-1), (c-1, r), ..., (c+1, r+1) and by ascending index inside a cell.
template <class Visit>
void visit_grid_neighbours(const PointGrid& grid, const FeaturePoints& points, GridPoint query, double eps_km,
                           Visit&& visit) {
    const GridCell centre = cell_of(grid, query.lon, query.lat);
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
                const double d = point_distance_km(*p, query);
                if (eps_km >= d) visit(j, d);
            }
        }
    }
}

// The same indices collected into `out` (cleared first).
void grid_neighbours(const PointGrid& grid, const FeaturePoints& points, GridPoint query, double eps_km,
                     std::vector<std::uint32_t>& out);

}  // namespace vuo
