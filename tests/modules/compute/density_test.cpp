// The density grid on the kit's engine and its pure steps: cell size checks, the 100,000-cell limit, counts
// and weights with their JSON types, edge points, the output's name and sensitivity.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "kernel/db/database.h"
#include "kernel/engine/access.h"
#include "kernel/engine/engine.h"
#include "kernel/features/feature_store.h"
#include "kernel/features/geometry_text.h"
#include "kernel/numbers.h"
#include "modules/compute/analyses.h"
#include "modules/compute/stats.h"
#include "tests/modules/compute/analysis_fixture.h"

using namespace vuo;
using namespace vuo::testing;

namespace {

// Every copy has the same place, so all n features land in one grid cell and the expected total is
// simple to work out. n must not be negative, because the cast would turn it into a huge size.
std::vector<NewFeature> density_same_place(int n, Json properties = Json::object()) {
    return std::vector<NewFeature>(static_cast<std::size_t>(n), analysis_point(10, 50, std::move(properties)));
}

}  // namespace

TEST(AnalysisDensityTest, CellSizeAndTheCellLimit) {
    TestKit kit = analysis_kit();
    Context admin = kit_admin_context(kit);
    // No cell_km is given for this source below, and the count fits cells of 1 km: 3.59 degrees of
    // longitude need 400 columns and 2.69 degrees of latitude need 300 rows, which makes 120000.
    std::string two = analysis_source(admin, {{"name", "Two"}}, {analysis_point(0, 0), analysis_point(3.59, 2.69)});
    std::string one = analysis_source(admin, {{"name", "One"}}, {analysis_point(0, 0)});
    EXPECT_EQ(analysis_error(analysis_job(kit, admin, "analytics.density", {{"source", one}, {"cell_km", 0.05}})),
              "The cell size must be at least 0.1 km.");
    // The lower bound is inclusive: 0.1 km is accepted while 0.05 km is refused.
    EXPECT_EQ(analysis_job(kit, admin, "analytics.density", {{"source", one}, {"cell_km", 0.1}})["status"], "succeeded");
    EXPECT_EQ(analysis_error(analysis_job(kit, admin, "analytics.density", {{"source", two}})),
              "That would make 120000 grid cells, and the limit is 100,000. Use a bigger cell size.");

    // A point on the grid's east and north edges falls into the last column and row.
    std::vector<DensityPoint> corners = {{0, 0, 1}, {1, 1, 1}};
    // The points span 1 degree each way and a 100 km cell is about 0.9 degrees high, so the span
    // needs a second row and a second column.
    auto grid = density_grid(corners, 100);
    ASSERT_TRUE(grid);
    const double height = 100 / 111.1950802335329;
    EXPECT_EQ(grid->cell_height, height);
    // A degree of longitude shrinks away from the equator, so the width is the height divided by
    // the cosine of the middle latitude, here 0.5 degrees. The comparison is exact, so the order
    // of the arithmetic matters.
    EXPECT_EQ(grid->cell_width, height / std::cos(0.5 * 0.017453292519943295));
    EXPECT_EQ(grid->columns, 2u);
    EXPECT_EQ(grid->rows, 2u);
    // Only cells that hold a point are returned: 2 of the 4, with the one at row 1 and column 1
    // last.
    DensityCells cells = count_density_cells(*grid, corners);
    ASSERT_EQ(cells.size(), 2u);
    EXPECT_EQ(cells[1].row, 1u);
    EXPECT_EQ(cells[1].col, 1u);
    // Dividing this longitude by the cell width gives 2, one past the last column, which is 1. The
    // count has to hold it inside the grid.
    DensityPoint on_edge{grid->cell_width * 2, 0.5, 1};
    EXPECT_EQ(count_density_cells(*grid, {{0, 0, 1}, on_edge}).back().col, 1u);

    // Near a pole the cosine is held at 0.01.
    auto polar = density_grid({{0, 89.999, 1}, {0, 90, 1}}, 1);
    ASSERT_TRUE(polar);
    // The middle latitude is 89.9995 degrees, whose cosine is below 0.00001. Without the floor the
    // cell would be over 100,000 times as wide as it is high; with it the ratio stops at 100.
    EXPECT_EQ(polar->cell_width, polar->cell_height / 0.01);
    // Exactly 100,000 cells pass.
    const double w = 1 / 111.1950802335329;
    // The far point lies 999.5 cells east and 99.5 cells north, which rounds up to 1000 columns
    // and 100 rows. The half cells keep rounding errors from tipping either count over.
    auto full = density_grid({{0, 0, 1}, {w * 1000 - w / 2, w * 100 - w / 2, 1}}, 1);
    ASSERT_TRUE(full) << full.error().message;
    EXPECT_EQ(full->columns * full->rows, 100000u);
}

TEST(AnalysisDensityTest, CountsAndWeightsKeepTheirNumberTypes) {
    TestKit kit = analysis_kit();
    Context admin = kit_admin_context(kit);
    std::string counted = analysis_source(admin, {{"name", "Here"}}, density_same_place(17, {{"w", 1}}));
    Json job = analysis_job(kit, admin, "analytics.density", {{"source", counted}});
    ASSERT_EQ(job["status"], "succeeded") << job.dump();
    const std::string s = job["result"]["source"];
    // Without a weight field the maximum is a whole number, 17. Comparing the text and not the
    // value is what tells it apart from 17.0.
    EXPECT_EQ(job["result"].dump(), R"({"cells":1,"max":17,"source":")" + s + R"("})");
    EXPECT_EQ(get_doc(admin, "sources", s)->data["name"], "Here - density");
    auto cells = list_features(*kit.engine, kit.org, s, std::nullopt, 10, 0);
    ASSERT_EQ(cells->size(), 1u);
    const Json& cell = cells->at(0).data;
    EXPECT_EQ(cell["properties"].dump(), R"({"count":17})");
    EXPECT_EQ(cell["geometry"]["type"], "Polygon");
    // The ring starts at the cell's south-west corner. That is the grid's origin, taken from the
    // lowest longitude and latitude of the points.
    EXPECT_EQ(cell["geometry"]["coordinates"][0][0], Json::parse("[10,50]"));

    // The same 17 features with a weight of 1 now give 17.0, since a sum of weights is a floating
    // number even when each weight is whole. The cell's property is also called value and no
    // longer count.
    Json weighted = analysis_job(kit, admin, "analytics.density", {{"source", counted}, {"weight_field", "w"}});
    EXPECT_EQ(weighted["result"]["max"].dump(), "17.0");
    auto weighted_cells = list_features(*kit.engine, kit.org, weighted["result"]["source"], std::nullopt, 10, 0);
    EXPECT_EQ(weighted_cells->at(0).data["properties"].dump(), R"({"value":17.0})");

    // Three weights of -2.5 add up to -7.5. The feature with the text "4" and the one without a
    // weight sit in the same cell but add nothing.
    std::vector<NewFeature> mixed = density_same_place(3, {{"w", -2.5}});
    mixed.push_back(analysis_point(10, 50, {{"w", "4"}}));
    mixed.push_back(analysis_point(10, 50));
    std::string negative = analysis_source(admin, {{"name", "Below"}}, mixed);
    Json below = analysis_job(kit, admin, "analytics.density", {{"source", negative}, {"weight_field", "w"}});
    // The reported maximum does not go below 0.0, even though the only cell holds -7.5.
    EXPECT_EQ(below["result"]["max"].dump(), "0.0");
    auto below_cells = list_features(*kit.engine, kit.org, below["result"]["source"], std::nullopt, 10, 0);
    EXPECT_EQ(below_cells->at(0).data["properties"].dump(), R"({"value":-7.5})");
    // When no feature has a number in the weight field nothing is left to count, and the job fails
    // as it would for a source without places.
    EXPECT_EQ(analysis_error(analysis_job(kit, admin, "analytics.density", {{"source", counted}, {"weight_field", "nope"}})),
              "The source has no features with a place on the map to count.");
}

TEST(AnalysisDensityTest, UnnamedAndSensitiveSources) {
    TestKit kit = analysis_kit();
    Context admin = kit_admin_context(kit);
    std::string unnamed = analysis_source(admin, {{"name", "x"}, {"sensitivity", 3}}, density_same_place(5));
    // The name is taken out of the stored document directly, past the checks on sources, so the
    // job meets a source that has none.
    ASSERT_TRUE(db_run_statement(*kit.engine->db, "UPDATE docs SET data = json_remove(data, '$.name') WHERE id = ?1",
                                 {unnamed}));
    // Created after the source is filled, so only the job and the reads after it are recorded.
    AnalysisStatementWatch watch(kit);
    Json job = analysis_job(kit, admin, "analytics.density", {{"source", unnamed}});
    ASSERT_EQ(job["status"], "succeeded") << job.dump();
    // The progress text is a bound value and shows up only in the expanded statements. It must be
    // written once, with the final 5 of 5.
    EXPECT_EQ(watch.containing("Reading the source: 5 of 5 features").size(), 1u);
    const std::string s = job["result"]["source"];
    auto made = get_doc(admin, "sources", s);
    // Without a name the output falls back to "Source" in front of the suffix.
    EXPECT_EQ(made->data["name"], "Source - density");
    // The output keeps the source's sensitivity, on the new source as well as on its cells, so the
    // analysis cannot lower the protection of the data.
    EXPECT_EQ(made->data["sensitivity"], 3);
    auto cells = list_features(*kit.engine, kit.org, s, std::nullopt, 10, 0);
    EXPECT_EQ(cells->at(0).data["sensitivity"], 3);
    // A viewer gets not found instead of a refusal, so the answer does not reveal that the source
    // exists.
    auto hidden = get_doc(kit_user_context(kit, {"viewer"}), "sources", s);
    ASSERT_FALSE(hidden);
    EXPECT_EQ(hidden.error().kind, ErrorKind::not_found);
    EXPECT_EQ(hidden.error().message, "source not found");
}

// Each cell's rectangle is written from its column's and row's edges: the same text and extent box_geometry
// gives for its corners, for every cell of grids with awkward origins and sizes, and a cell beyond the grid.
TEST(AnalysisDensityTest, CellRectanglesAreTheBoxesOfTheirCorners) {
    // Each row gives the origin's longitude and latitude, the cell's width and height, then the
    // columns and rows. Thirds, tiny values and negative zero give edges whose decimal text is
    // long or unusual.
    const DensityGrid grids[] = {
        {-179.99999999999997, -89.5, 0.1 / 111.1950802335329 / 0.3, 0.1 / 111.1950802335329, 40, 25},
        {10.000007701700241, 40.00000727442416, 0.011772681426930366, 0.008993216059187306, 7, 9},
        {-0.0, 1e-300, 1.0 / 3.0, 0.7, 3, 3},
    };
    for (const DensityGrid& grid : grids) {
        DensityCells cells;
        // Each cell gets its own total, row * columns + col, so a feature written for the wrong
        // cell shows up in its properties as well as in its rectangle.
        for (std::uint64_t row = 0; row < grid.rows; ++row)
            for (std::uint64_t col = 0; col < grid.columns; ++col)
                cells.push_back({row, col, static_cast<double>(row * grid.columns + col)});
        // This cell lies outside the grid, so edges prepared only for the grid's own rows and
        // columns would not cover it.
        cells.push_back({grid.rows + 2, grid.columns + 5, 1.0});
        // Totals whose text is awkward: not finite, negative zero, past the largest whole number, inexact.
        for (double total : {std::numeric_limits<double>::infinity(), -0.0, 1e20, -1e20, 0.1 + 0.2, 123456.789})
            cells.push_back({1, 1, total});
        // The same cells run both ways because totals are written differently: a count becomes a
        // whole number and a weighted total stays floating. 1e20, for example, is beyond a 64-bit
        // integer but an ordinary double.
        for (bool weighted : {false, true}) {
            std::vector<NewFeature> features = density_cell_features(cells, grid, weighted);
            ASSERT_EQ(features.size(), cells.size());
            for (std::size_t i = 0; i < cells.size(); ++i) {
                // The far edges are x0 plus the width and y0 plus the height. Working them out as
                // the origin plus the next column times the width can differ in the last digit,
                // and the exact text comparison would fail.
                const double x0 = grid.origin_lon + grid.cell_width * static_cast<double>(cells[i].col);
                const double y0 = grid.origin_lat + grid.cell_height * static_cast<double>(cells[i].row);
                const WrittenGeometry expected = box_geometry(x0, y0, x0 + grid.cell_width, y0 + grid.cell_height);
                ASSERT_TRUE(features[i].written_geometry) << i;
                const WrittenGeometry& got = *features[i].written_geometry;
                ASSERT_EQ(got.text, expected.text) << i;
                ASSERT_EQ(got.positions, expected.positions) << i;
                ASSERT_EQ(got.extent.has_value(), expected.extent.has_value()) << i;
                for (int k = 0; k < 4; ++k) ASSERT_EQ((*got.extent)[k], (*expected.extent)[k]) << i << " " << k;
                // The cells carry their geometry only as written text, with the parsed geometry
                // left empty.
                EXPECT_FALSE(features[i].geometry);
                const Json properties = weighted ? Json{{"value", finite_or_null(cells[i].total)}}
                                                 : Json{{"count", saturating_int64(cells[i].total)}};
                ASSERT_TRUE(features[i].written_properties) << i;
                // The properties are written by hand as well, so their text must match byte for
                // byte what dumping the JSON object gives.
                EXPECT_EQ(*features[i].written_properties, properties.dump()) << i;
            }
        }
    }
}
