/*
 * Reduces feature geometries to single points, files their indices in a hash grid of longitude and
 * latitude cells and finds the neighbours of a position. The index order set by feature_points
 * runs through the cells and cos_lat, so a search needs the same point list the grid was built
 * from. As a search looks one cell to each side, its eps_km must not exceed the distance_km the
 * grid was built with.
 */
#include "modules/compute/point_grid.h"

#include <algorithm>
#include <cmath>

#include "kernel/geom/geometry.h"
#include "kernel/numbers.h"

namespace vuo {

namespace {

constexpr double kLatitudeMargin = 1.0;
constexpr double kLatitudeCap = 89.9;
constexpr double kEmptyWidthFactor = 0.9998476951563913;  // cos(1°)

}  // namespace

std::size_t GridCellHash::operator()(const GridCell& c) const noexcept {
    std::uint64_t h = static_cast<std::uint64_t>(c.column) * 0x9e3779b97f4a7c15ULL;
    h ^= static_cast<std::uint64_t>(c.row) + 0x7f4a7c159e3779b9ULL + (h << 6) + (h >> 2);
    h ^= h >> 31;
    return static_cast<std::size_t>(h);
}

std::optional<GridPoint> feature_point(const Json& geometry) {
    if (geometry.is_null()) return std::nullopt;
    auto centre = shape_centre(geometry);
    if (!centre) return std::nullopt;
    return GridPoint{centre->x, centre->y};
}

FeaturePoints feature_points(const std::vector<FeatureRecord>& features) {
    FeaturePoints points;
    points.reserve(features.size());
    for (const FeatureRecord& f : features) points.push_back(feature_point(f.geometry));
    return points;
}

GridCell cell_of(const PointGrid& grid, double lon, double lat) {
    // Rounding down, not toward zero: with a width of 1, longitudes -0.5 and 0.5 fall into columns
    // -1 and 0 instead of sharing one.
    return GridCell{saturating_int64(std::floor(lon / grid.cell_width_deg)),
                    saturating_int64(std::floor(lat / grid.cell_height_deg))};
}

PointGrid point_grid_index(const FeaturePoints& points, double distance_km) {
    double lat_max = 0.0;
    for (const auto& p : points)
        if (p) lat_max = std::fmax(lat_max, std::fabs(p->lat));
    // Degrees of longitude shrink toward the poles, so cells are widened by the cosine at the
    // highest absolute latitude plus a margin. At 59 degrees the factor is cos(60°) = 0.5, making
    // cells twice as wide as high. The cap keeps the divisor above zero.
    const double factor =
        points.empty() ? kEmptyWidthFactor : std::cos(std::min(lat_max + kLatitudeMargin, kLatitudeCap) * kDegToRad);
    PointGrid grid;
    grid.cell_height_deg = distance_km / kKmPerDegree;
    grid.cell_width_deg = grid.cell_height_deg / factor;
    grid.cos_lat.assign(points.size(), 0.0);
    for (std::size_t i = 0; i < points.size(); ++i) {
        if (!points[i]) continue;
        grid.cos_lat[i] = std::cos(points[i]->lat * kDegToRad);
        grid.cells[cell_of(grid, points[i]->lon, points[i]->lat)].push_back(static_cast<std::uint32_t>(i));
    }
    return grid;
}

double point_distance_km(GridPoint a, GridPoint b) {
    return point_distance_cos_km(a, std::cos(a.lat * kDegToRad), b, std::cos(b.lat * kDegToRad));
}

bool within_eps_km(const std::optional<GridPoint>& point, GridPoint query, double eps_km) {
    return point && eps_km >= point_distance_km(*point, query);
}

void grid_neighbours(const PointGrid& grid, const FeaturePoints& points, GridPoint query, double eps_km,
                     std::vector<std::uint32_t>& out) {
    out.clear();
    visit_grid_neighbours(grid, points, query, eps_km, [&](std::uint32_t j, double) { out.push_back(j); });
}

}  // namespace vuo
