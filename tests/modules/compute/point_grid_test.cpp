// The neighbour search of the change and cluster analyses: cell keys, the 3 x 3 enumeration order and the
// inclusive distance test.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "modules/compute/point_grid.h"
#include "tests/modules/compute/analysis_fixture.h"

using namespace vuo;

namespace {

std::vector<std::uint32_t> point_grid_query(const PointGrid& grid, const FeaturePoints& points, GridPoint q, double eps) {
    std::vector<std::uint32_t> out;
    grid_neighbours(grid, points, q, eps, out);
    return out;
}

}  // namespace

TEST(PointGridTest, CellsAndEmptyLists) {
    PointGrid empty = point_grid_index({}, 1.0);
    EXPECT_TRUE(empty.cells.empty());
    EXPECT_DOUBLE_EQ(empty.cell_height_deg, 1.0 / 111.1950802335329);
    EXPECT_EQ(empty.cell_width_deg, empty.cell_height_deg / 0.9998476951563913);
    EXPECT_TRUE(point_grid_query(empty, {}, {0, 0}, 5.0).empty());

    FeaturePoints absent(3);
    PointGrid none = point_grid_index(absent, 1.0);
    EXPECT_TRUE(none.cells.empty());
    EXPECT_EQ(none.cell_width_deg, empty.cell_width_deg);

    // Above 88.9 degrees the width stops at the cosine of 89.9.
    FeaturePoints polar = {GridPoint{0, 89.5}, GridPoint{0, -10}};
    PointGrid p = point_grid_index(polar, 1.0);
    EXPECT_EQ(p.cell_width_deg, p.cell_height_deg / std::cos(89.9 * 0.017453292519943295));
    EXPECT_EQ(p.cells.size(), 2u);

    // NaN, huge and negative positions get saturated keys instead of undefined conversions.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(cell_of(p, nan, 0.0), (GridCell{0, 0}));
    EXPECT_EQ(cell_of(p, 1e300, -1e300),
              (GridCell{std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min()}));
    EXPECT_EQ(cell_of(p, -0.5 * p.cell_width_deg, 1.5 * p.cell_height_deg), (GridCell{-1, 1}));
    FeaturePoints odd = {GridPoint{1e300, nan}};
    PointGrid g = point_grid_index(odd, 1.0);
    EXPECT_EQ(g.cells.size(), 1u);
}

TEST(PointGridTest, NeighboursComeInCellOrderThenIndexOrder) {
    // One point in each of the nine cells around the query's cell, added in reverse of the enumeration
    // order, and a second point in the centre cell.
    FeaturePoints spread;
    const double H = 1.0 / 111.1950802335329;
    for (int dc = 1; dc >= -1; --dc)
        for (int dr = 1; dr >= -1; --dr) spread.push_back(GridPoint{(dc + 0.5) * H * 1.0001, (dr + 0.5) * H});
    spread.push_back(GridPoint{0.5 * H, 0.6 * H});  // index 9, in the centre cell after index 4
    PointGrid g = point_grid_index(spread, 1.0);
    EXPECT_EQ(g.cells.size(), 9u);
    auto order = point_grid_query(g, spread, GridPoint{0.5 * H, 0.5 * H}, 10.0);
    // (c-1, r-1) is index 8, (c-1, r) 7, ..., (c+1, r+1) 0; the centre cell holds 4 then 9.
    EXPECT_EQ(order, (std::vector<std::uint32_t>{8, 7, 6, 5, 4, 9, 3, 2, 1, 0}));

    // Only the 3 x 3 block is searched, however large eps_km is.
    FeaturePoints far = {GridPoint{0, 0}, GridPoint{0, 3 * H}};
    PointGrid fg = point_grid_index(far, 1.0);
    EXPECT_EQ(point_grid_query(fg, far, GridPoint{0, 0}, 1000.0), (std::vector<std::uint32_t>{0}));
}

TEST(PointGridTest, TheDistanceTestIsInclusive) {
    const GridPoint a{10.0, 45.0};
    const GridPoint b{10.0003, 45.0002};
    const double d = point_distance_km(a, b);
    EXPECT_NEAR(d, 0.0327, 0.001);
    EXPECT_TRUE(within_eps_km(a, b, d));
    EXPECT_FALSE(within_eps_km(a, b, std::nextafter(d, 0.0)));
    EXPECT_FALSE(within_eps_km(std::nullopt, b, 1e9));
    EXPECT_TRUE(within_eps_km(a, a, 0.0));

    FeaturePoints points = {a};
    PointGrid grid = point_grid_index(points, d);
    EXPECT_EQ(point_grid_query(grid, points, b, d), (std::vector<std::uint32_t>{0}));
    EXPECT_TRUE(point_grid_query(grid, points, b, std::nextafter(d, 0.0)).empty());

    // Columns do not wrap at the antimeridian.
    FeaturePoints date_line = {GridPoint{179.99, 10}, GridPoint{-179.99, 10}};
    PointGrid dl = point_grid_index(date_line, 5.0);
    EXPECT_EQ(point_grid_query(dl, date_line, *date_line[0], 5.0), (std::vector<std::uint32_t>{0}));

    // A query farther from the equator than every point still gets its cell from the grid's sizes.
    FeaturePoints low = {GridPoint{0, 1}};
    PointGrid lg = point_grid_index(low, 1.0);
    EXPECT_EQ(cell_of(lg, 0, 60).row, static_cast<std::int64_t>(std::floor(60 / lg.cell_height_deg)));
}

TEST(PointGridTest, FeaturePointsAreShapeCentres) {
    std::vector<FeatureRecord> features(4);
    features[0].geometry = Json{{"type", "Point"}, {"coordinates", {3.0, 4.0}}};
    features[1].geometry = nullptr;
    features[2].geometry = Json{{"type", "Polygon"}, {"coordinates", {{{0, 0}, {2, 0}, {2, 2}, {0, 2}, {0, 0}}}}};
    features[3].geometry = Json{{"type", "Point"}, {"coordinates", Json::array()}};
    FeaturePoints points = feature_points(features);
    ASSERT_EQ(points.size(), 4u);
    ASSERT_TRUE(points[0]);
    EXPECT_EQ(points[0]->lon, 3.0);
    EXPECT_EQ(points[0]->lat, 4.0);
    EXPECT_FALSE(points[1]);
    ASSERT_TRUE(points[2]);
    EXPECT_DOUBLE_EQ(points[2]->lon, 1.0);
    EXPECT_FALSE(points[3]);
}
