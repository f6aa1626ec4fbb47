// Report maps as SVG: the box, the projection, the grid, shapes, outlines, the box line and escaping.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "modules/reports/map_svg.h"

namespace vuo {
namespace {

// Counts matches that do not overlap, moving on by the length of the part after each one. The part
// must not be empty, or the search would stay at the same place forever.
std::size_t map_count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

bool map_has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(ReportMapSvgTest, TheWholeEarthWithoutAnything) {
    // With neither shapes nor a given box the extent falls back to the whole earth.
    const MapBox box = map_extent({}, std::nullopt);
    EXPECT_EQ(map_bounds_text(box), "West -180.0000, south -90.0000, east 180.0000, north 90.0000");
    // The drawing is 640 x 400, and the SVG is 20 higher to make room for the line of bounds below
    // it.
    const std::string svg = draw_report_map("Map", {}, nullptr, box, "#2b8a3e", 640, 400);
    EXPECT_TRUE(svg.starts_with("<svg xmlns=\"http://www.w3.org/2000/svg\" class=\"map\" viewBox=\"0 0 640 420\" width=\"640\" "
                                "height=\"420\" role=\"img\" aria-label=\"Map\"><title>Map</title><rect x=\"0\" y=\"0\" "
                                "width=\"640\" height=\"400\" fill=\"#f7fafc\" stroke=\"#cbd5e0\"/>"))
        << svg;
    // A step of 100 degrees; the scale is 640 / 360 and the drawing has equal bands of 40 above and below.
    EXPECT_EQ(map_count(svg, "<line class=\"grid\""), 4u) << svg;
    // x is (longitude + 180) * 640 / 360, so -100, 0 and 100 degrees land on 142.22, 320 and
    // 497.78. Latitudes of 100 either way do not exist, which leaves one horizontal line, at 90 *
    // 640 / 360 + 40 = 200. The lines run across the empty bands too.
    for (const char* line : {"x1=\"142.22\" y1=\"0\" x2=\"142.22\" y2=\"400\"", "x1=\"320.00\" y1=\"0\" x2=\"320.00\"",
                             "x1=\"497.78\" y1=\"0\"", "x1=\"0\" y1=\"200.00\" x2=\"640\" y2=\"200.00\""})
        EXPECT_TRUE(map_has(svg, line)) << line;
    EXPECT_TRUE(svg.ends_with("<text class=\"bounds\" x=\"4\" y=\"414\" font-size=\"11\" fill=\"#4a5568\">West -180.0000, "
                              "south -90.0000, east 180.0000, north 90.0000</text></svg>"));
}

TEST(ReportMapSvgTest, ExtentOfShapes) {
    const Json point = Json::parse(R"({"type":"Point","coordinates":[10,20]})");
    const Json line = Json::parse(R"({"type":"LineString","coordinates":[[0,0],[10,20]]})");
    const Json area = Json::parse(R"({"type":"Polygon","coordinates":[[[30,40],[31,40],[31,41],[30,40]]]})");
    // The margin is taken from each span separately: the line spans 10 by 20 degrees and gets 0.5
    // and 1. Point and area together span 21 both ways, so 1.05 is added on each side. A single
    // point has no span and needs the fixed half degree. A given box is taken without a margin,
    // even though the point lies outside it.
    const struct {
        const char* what;
        std::vector<const Json*> shapes;
        std::optional<MapBox> box;
        std::string bounds;
    } cases[] = {
        {"one point: half a degree each side", {&point}, std::nullopt,
         "West 9.5000, south 19.5000, east 10.5000, north 20.5000"},
        {"5% of each span", {&line}, std::nullopt, "West -0.5000, south -1.0000, east 10.5000, north 21.0000"},
        {"an area after the shapes counts too", {&point, &area}, std::nullopt,
         "West 8.9500, south 18.9500, east 32.0500, north 42.0500"},
        {"a given box stays", {&point}, MapBox{1, 2, 3, 4}, "West 1.0000, south 2.0000, east 3.0000, north 4.0000"},
    };
    for (const auto& c : cases) EXPECT_EQ(map_bounds_text(map_extent(c.shapes, c.box)), c.bounds) << c.what;
}

TEST(ReportMapSvgTest, ShapesOutlinesAndEscaping) {
    // Features and bare geometries may be mixed in one list.
    const std::vector<Json> features = {
        Json::parse(R"({"type":"Feature","geometry":{"type":"MultiPoint","coordinates":[[0,0],[10,10]]}})"),
        Json::parse(R"({"type":"LineString","coordinates":[[0,0],[10,10]]})"),
        Json::parse(R"({"type":"Polygon","coordinates":[[[0,0],[10,0],[10,10],[0,0]],[[2,2],[3,2],[3,3],[2,2]]]})"),
        Json::parse(R"({"type":"Feature","geometry":null})"),
    };
    // Of this collection only the two polygons can give an outline; the point and the line are
    // there to show that they add none.
    const Json outline = Json::parse(R"({"type":"GeometryCollection","geometries":[
        {"type":"MultiPolygon","coordinates":[[[[0,0],[1,0],[1,1],[0,0]]],[[[5,5],[6,5],[6,6],[5,5]]]]},
        {"type":"Point","coordinates":[1,1]}, {"type":"LineString","coordinates":[[0,0],[1,1]]}]})");
    // A 100 x 100 drawing of a 10-degree square: 10 units per degree, no offsets.
    const std::string svg = draw_report_map("A & B", features, &outline, MapBox{0, 0, 10, 10}, "#1C7ED6", 100, 100);
    EXPECT_TRUE(map_has(svg, "aria-label=\"A &amp; B\"><title>A &amp; B</title>"));
    // The feature without a geometry still writes an empty group, so the groups match the features
    // one to one.
    EXPECT_EQ(map_count(svg, "<g class=\"feat\">"), 4u);
    // The empty group comes last among the features, and either the end of the drawing or an
    // outline may follow it.
    EXPECT_TRUE(map_has(svg, "<g class=\"feat\"></g></svg>") || map_has(svg, "<g class=\"feat\"></g><path class=\"outline\""));
    // Latitude grows upwards and y grows downwards: the point at 0,0 is drawn at y 100 and the one
    // at 10,10 at y 0.
    EXPECT_TRUE(map_has(svg, "<g class=\"feat\"><circle cx=\"0.00\" cy=\"100.00\" r=\"3\" fill=\"#1C7ED6\"/><circle cx=\"100.00\" "
                         "cy=\"0.00\" r=\"3\" fill=\"#1C7ED6\"/></g>"));
    EXPECT_TRUE(map_has(svg, "<polyline points=\"0.00,100.00 100.00,0.00\" fill=\"none\" stroke=\"#1C7ED6\" stroke-width=\"1.5\"/>"));
    // The hole is a second ring in the same path, and the even-odd rule leaves it unfilled
    // whichever way its points run. Its corner 2,2 becomes 20,80.
    EXPECT_TRUE(map_has(svg, "<path d=\"M0.00,100.00 L100.00,100.00 L100.00,0.00 L0.00,100.00 Z M20.00,80.00 L30.00,80.00 "
                         "L30.00,70.00 L20.00,80.00 Z\" fill=\"#1C7ED6\" fill-opacity=\"0.45\" fill-rule=\"evenodd\" "
                         "stroke=\"#1C7ED6\"/>"));
    EXPECT_EQ(map_count(svg, "<path class=\"outline\""), 2u);
    // The second polygon's corner 5,5 lies at 50,50 and its corner 6,6 at 60,40.
    EXPECT_TRUE(map_has(svg, "<path class=\"outline\" d=\"M50.00,50.00 L60.00,50.00 L60.00,40.00 L50.00,50.00 Z\" fill=\"none\" "
                         "stroke=\"#c53030\" stroke-width=\"2\"/>"));
    // The grid of a 10-degree box: step 5, lines at 0, 5 and 10 both ways, the edges included.
    EXPECT_EQ(map_count(svg, "<line class=\"grid\""), 6u);
    // The line of bounds sits 14 below the drawing, whatever its height: 114 here, 414 for a
    // height of 400.
    EXPECT_TRUE(map_has(svg, "y=\"114\""));

    // A point drawn alone sits at the centre of its one-degree box.
    const std::vector<Json> one = {Json::parse(R"({"type":"Point","coordinates":[7.25,-3]})")};
    // The box runs from 6.75 to 7.75 and from -3.5 to -2.5. The height limits the scale to 400,
    // which leaves 120 on the left, so x is 0.5 * 400 + 120 = 320 and y is 0.5 * 400 = 200.
    const MapBox around = map_extent({&one[0]}, std::nullopt);
    EXPECT_TRUE(map_has(draw_report_map("Map", one, nullptr, around, "#2b8a3e", 640, 400), "<circle cx=\"320.00\" cy=\"200.00\""));
}

TEST(ReportMapSvgTest, PointListsAndRings) {
    // The members are west, north, scale and the two offsets. For 10.5,49.75 that gives 0.5 * 100
    // + 20 = 70 and 0.25 * 100 + 20 = 45.
    const MapProjection p{10, 50, 100, 20, 20};
    EXPECT_EQ(map_point_list({{10.5, 49.75}, {10, 50}}, p), (std::vector<std::string>{"70.00,45.00", "20.00,20.00"}));
    // An empty ring still gives a path text, and a ring that does not repeat its first point is
    // closed by the Z alone.
    EXPECT_EQ(map_ring_path(p, {}), "M Z");
    EXPECT_EQ(map_ring_path(p, {{10, 50}, {11, 50}}), "M20.00,20.00 L120.00,20.00 Z");
    // A box twice as wide as high fills the width: bands of 40 above and below in 640 x 400.
    const MapProjection wide = map_projection(MapBox{0, 0, 20, 10}, 640, 400);
    // The smaller of 640 / 20 and 400 / 10 is used, so that the whole box fits. At 32 the box is
    // 320 high, and half of the remaining 80 goes above it.
    EXPECT_DOUBLE_EQ(wide.scale, 32);
    EXPECT_DOUBLE_EQ(wide.offset_x, 0);
    EXPECT_DOUBLE_EQ(wide.offset_y, 40);
}

}  // namespace
}  // namespace vuo
