// Walking GeoJSON, the families, the spherical measures, the centre and the number readers.
#include <gtest/gtest.h>

#include <cmath>

#include "kernel/geom/geometry.h"
#include "kernel/geom/json_numbers.h"
#include "kernel/geom/spatial.h"

namespace vuo {
namespace {

Json geometry_json(const char* text) { return Json::parse(text); }

// Each reader has its own empty answer: no geometries, no positions, a measure of 0 or no centre.
// A member of the wrong kind must not throw.
TEST(GeometryKernelTest, ValuesWithoutGeometriesGiveNothing) {
    struct Row { const char* name; const char* json; };
    const Row rows[] = {
        {"bare coordinates", "[[0,0],[1,1]]"},
        {"string", "\"Point\""},
        {"number", "5"},
        {"no string type", "{\"type\":5,\"coordinates\":[1,2]}"},
        {"feature with null geometry", "{\"type\":\"Feature\",\"geometry\":null}"},
        {"features not a list", "{\"type\":\"FeatureCollection\",\"features\":{}}"},
    };
    for (const auto& row : rows) {
        Json v = geometry_json(row.json);
        EXPECT_TRUE(collect_geometries(v).empty()) << row.name;
        EXPECT_TRUE(all_positions(v).empty()) << row.name;
        EXPECT_EQ(geometry_area_km2(v), 0) << row.name;
        EXPECT_EQ(lines_length_km(v), 0) << row.name;
        EXPECT_FALSE(shape_centre(v)) << row.name;
    }
    // An unknown type is a geometry, but of no family.
    Json circle = geometry_json(R"({"type":"Circle","coordinates":[1,2]})");
    EXPECT_EQ(collect_geometries(circle).size(), 1u);
    EXPECT_TRUE(all_positions(circle).empty());
}

TEST(GeometryKernelTest, PositionsComeInFamilyOrderAndSkipWhatCannotBeRead) {
    Json v = geometry_json(R"({"type":"GeometryCollection","geometries":[
        {"type":"Polygon","coordinates":[[[0,0],[1,0],[1,1],[0,0]]]},
        {"type":"LineString","coordinates":[["10",20],[10,20,300]]},
        {"type":"Feature","geometry":{"type":"Point","coordinates":[7,8]}},
        {"type":"MultiLineString","coordinates":[5,[[3,3],[4,4]]]}]})");
    // The collection and the Feature are unwrapped and not counted themselves, which leaves the
    // polygon, the line, the point and the multi-line.
    auto geometries = collect_geometries(v);
    ASSERT_EQ(geometries.size(), 4u);
    auto lines = shape_positions(geometries);
    // One entry for the LineString and two for the MultiLineString: a member that cannot be read
    // still takes its place as an empty line.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].size(), 1u);  // ["10", 20] skipped; the altitude ignored
    EXPECT_TRUE(lines[1].empty());   // 5 is not a line
    auto all = all_positions(v);
    // One point, one readable position of the first line, two of the last line and four of the
    // ring. The ring therefore starts at index 1 + 1 + 2 = 4, and index 7 is its closing position.
    ASSERT_EQ(all.size(), 1u + 1 + 2 + 4);
    EXPECT_EQ(all[0].x, 7);  // points first
    EXPECT_EQ(all[1].x, 10);
    EXPECT_EQ(all[1].y, 20);
    EXPECT_EQ(all[4].x, 0);  // then rings, the closing position counted again
    EXPECT_EQ(all[7].x, 0);
}

TEST(GeometryKernelTest, AreasOnTheSphere) {
    Json cell = geometry_json(R"({"type":"Polygon","coordinates":[[[0,0],[1,0],[1,1],[0,1],[0,0]]]})");
    Json reversed = geometry_json(R"({"type":"Polygon","coordinates":[[[0,0],[0,1],[1,1],[1,0],[0,0]]]})");
    EXPECT_NEAR(geometry_area_km2(cell), 12363.718, 0.01);
    EXPECT_NEAR(geometry_area_km2(cell), geometry_area_km2(reversed), 1e-9);
    // The hole is 3 by 3 degrees in a cell of 1 by 1, so subtracting it would give a negative
    // area; the result stops at 0.
    Json big_hole = geometry_json(
        R"({"type":"Polygon","coordinates":[[[0,0],[1,0],[1,1],[0,1],[0,0]],[[-1,-1],[2,-1],[2,2],[-1,2],[-1,-1]]]})");
    EXPECT_EQ(geometry_area_km2(big_hole), 0);
    Json two_positions = geometry_json(R"({"type":"Polygon","coordinates":[[[0,0],[1,1]]]})");
    EXPECT_EQ(geometry_area_km2(two_positions), 0);
    // Kept as specified: a ring across the antimeridian is measured the long way round.
    Json across = geometry_json(R"({"type":"Polygon","coordinates":[[[179,0],[-179,0],[-179,1],[179,1],[179,0]]]})");
    // The ring spans 2 degrees across the antimeridian but is measured over the other 358, which
    // makes it hundreds of times the one-degree cell.
    EXPECT_GT(geometry_area_km2(across), 100 * geometry_area_km2(cell));
}

TEST(GeometryKernelTest, LengthsAndCentres) {
    Json line = geometry_json(R"({"type":"LineString","coordinates":[[0,0],[0,1]]})");
    EXPECT_NEAR(lines_length_km(line), 111.1950802335329, 1e-9);
    EXPECT_EQ(lines_length_km(geometry_json(R"({"type":"Polygon","coordinates":[[[0,0],[1,0],[1,1],[0,0]]]})")), 0);

    // Once a polygon has area, the point no longer counts: the centre is that of the 2 by 2
    // square, (1, 1). The mean of all six positions would give x = 54 / 6 = 9.
    Json mixed = geometry_json(R"({"type":"GeometryCollection","geometries":[
        {"type":"Point","coordinates":[50,50]},
        {"type":"Polygon","coordinates":[[[0,0],[2,0],[2,2],[0,2],[0,0]]]}]})");
    auto c = shape_centre(mixed);
    ASSERT_TRUE(c);
    EXPECT_NEAR(c->x, 1, 1e-12);
    EXPECT_NEAR(c->y, 1, 1e-12);
    // A flat outer ring weighs nothing: the plain mean of every position, the closing one included.
    auto flat = shape_centre(geometry_json(R"({"type":"Polygon","coordinates":[[[0,0],[1,1],[2,2],[0,0]]]})"));
    ASSERT_TRUE(flat);
    // (0 + 1 + 2 + 0) / 4 = 0.75; leaving out the closing position would give 1.
    EXPECT_NEAR(flat->x, 0.75, 1e-12);
    auto mp = shape_centre(geometry_json(R"({"type":"MultiPoint","coordinates":[[0,0],[4,2]]})"));
    ASSERT_TRUE(mp);
    EXPECT_EQ(mp->x, 2);
    EXPECT_EQ(mp->y, 1);
}

TEST(GeometryKernelTest, NumberReaders) {
    // The lenient readers drop what does not fit and keep the rest in order. "2" is dropped here
    // because it is a text, whatever it says.
    auto numbers = json_number_list(geometry_json(R"([1, "2", null, 2.5, -3, [4]])"));
    EXPECT_EQ(numbers, (std::vector<double>{1, 2.5, -3}));
    // This reader takes texts and plain numbers. A text must be a number as a whole, so "25.3e" is
    // dropped and not read as 25.3.
    auto texts = json_number_text_list(geometry_json(R"(["24.9", "x", "25.3e", 55, true])"));
    EXPECT_EQ(texts, (std::vector<double>{24.9, 55.0}));
    EXPECT_TRUE(json_number_list(Json::array()).empty());
    EXPECT_TRUE(json_number_text_list(Json::array()).empty());
    EXPECT_TRUE(json_number_list(Json::object()).empty());

    // The strict reader drops nothing: one element that is not a number, and there is no list at all.
    auto strict = strict_json_number_list(geometry_json(R"([1, -2, 2.5, 18446744073709551615])"));
    ASSERT_TRUE(strict);
    EXPECT_EQ(*strict, (std::vector<double>{1, -2, 2.5, 18446744073709551615.0}));
    EXPECT_FALSE(strict_json_number_list(geometry_json(R"([1, 2, "3", 4])")));
    EXPECT_FALSE(strict_json_number_list(geometry_json(R"([1, null])")));
    EXPECT_FALSE(strict_json_number_list(Json::object()));
    // An empty list is still a list, unlike the object above, so a caller can tell nothing given
    // from something unusable.
    ASSERT_TRUE(strict_json_number_list(Json::array()));
    EXPECT_TRUE(strict_json_number_list(Json::array())->empty());
}

TEST(GeometryKernelTest, FlatDistancesToEdges) {
    // The nearest point of the edge is (1, 0), one degree away, and this flat measure takes a
    // degree as 111.32 km.
    EXPECT_NEAR(point_segment_distance_km({0, 0}, {1, -1}, {1, 1}), 111.32, 1e-9);
    // The edge from 179 to -179 is taken the short way over 180, so the point lies on it.
    EXPECT_EQ(point_segment_distance_km({180, 0}, {179, 0}, {-179, 0}), 0);
    std::vector<PolygonRings> polygons{{{{1, -1}, {1, 1}, {3, 1}}}};
    // The last argument is the distance to beat: it comes back unchanged when no edge is nearer,
    // as with 5 against 111.32 below.
    EXPECT_NEAR(rings_min_distance_km(polygons, {0, 0}, 1e9), 111.32, 1e-9);
    EXPECT_EQ(rings_min_distance_km(polygons, {0, 0}, 5), 5);
    std::vector<PolygonRings> lone{PolygonRings{Ring{Position{1, 1}}}};
    EXPECT_EQ(rings_min_distance_km(lone, {0, 0}, 7), 7);  // a one-position ring has no edge
}

TEST(GeometryKernelTest, CirclesAndBoxes) {
    // The radius equals the one degree of meridian measured in LengthsAndCentres. With 8 steps of
    // 45 degrees the ring starts due north at (0, 1), and position 2 is due east at (1, 0).
    Json c = circles_around(0, 0, 111.1950802335329, 8);
    const Json& ring = c["coordinates"][0];
    ASSERT_EQ(ring.size(), 9u);
    EXPECT_NEAR(ring[0][0].get<double>(), 0, 1e-9);
    EXPECT_NEAR(ring[0][1].get<double>(), 1, 1e-9);
    EXPECT_NEAR(ring[2][0].get<double>(), 1, 1e-9);
    EXPECT_NEAR(ring[2][1].get<double>(), 0, 1e-9);
    EXPECT_EQ(ring[8], ring[0]);
    // The number of steps is held between 8 and 360: 4 becomes 8 and 1000 becomes 360, each with a
    // closing position added.
    EXPECT_EQ(circles_around(0, 0, 1, 4)["coordinates"][0].size(), 9u);
    EXPECT_EQ(circles_around(0, 0, 1, 1000)["coordinates"][0].size(), 361u);
    // Compares the text, so the order of the corners and the .0 that marks each number as a double
    // count too.
    EXPECT_EQ(bbox_polygon(1, 2, 3, 4).dump(),
              R"({"coordinates":[[[1.0,2.0],[3.0,2.0],[3.0,4.0],[1.0,4.0],[1.0,2.0]]],"type":"Polygon"})");
}

}  // namespace
}  // namespace vuo
