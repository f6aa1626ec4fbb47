// The ten shape commands through the kit's real engine: rights, answers and refusals.
#include <gtest/gtest.h>

#include <cmath>

#include "kernel/accounts/session.h"
#include "kernel/accounts/token_auth.h"
#include "kernel/geom/geometry.h"
#include "kernel/geom/spatial.h"
#include "kernel/registry/commands.h"
#include "kernel/testkit/testkit.h"
#include "modules/geo/shapes.h"

namespace vuo {
namespace {

// Calls the geo commands by name through execute_command with JSON arguments and checks the JSON
// answer or the refusal text. The fixture starts an engine for each test and a viewer context on
// it. Expected answers go through run, which hands back the Result as it is; expected refusals go
// through refusal, which turns the Result into a message to compare. Comparisons of dump() pin key
// order and number form as well, while comparisons of Json values treat 0 and 0.0 as equal. Two
// helpers, simplify_positions and shapes_intersect, are also called directly, for cases beneath
// the command layer.
const char* const kShapeCommands[] = {"geo.measure",  "geo.distance",    "geo.buffer",       "geo.contains",
                                      "geo.intersects", "geo.simplify",  "geo.convex_hull", "geo.bbox_polygon",
                                      "geo.from_wkt", "geo.to_wkt"};

class ShapeCommandsTest : public ::testing::Test {
protected:
    // kit has to stay declared above viewer: members are initialised in declaration order, and
    // viewer is built from kit.
    TestKit kit = start_test_kit();
    Context viewer = kit_user_context(kit, {"viewer"});

    Result<Json> run(const char* name, const Json& args) { return execute_command(viewer, name, args); }
    // Returns the message of a refused call. An unexpected answer comes back as "(answered) " plus
    // its JSON, so the caller's comparison fails and prints what was answered. The kind is checked
    // here too, so a rights refusal cannot pass as a refusal of the arguments. EXPECT is used
    // because a gtest ASSERT cannot stand in a function that returns a value.
    std::string refusal(const char* name, const Json& args) {
        auto r = run(name, args);
        if (r) return "(answered) " + r->dump();
        EXPECT_EQ(r.error().kind, ErrorKind::invalid) << r.error().message;
        return r.error().message;
    }
};

// The ring repeats its first position at the end, as GeoJSON requires, so this square counts five
// positions and not four.
const Json kUnitSquare = Json::parse(R"({"type":"Polygon","coordinates":[[[0,0],[1,0],[1,1],[0,1],[0,0]]]})");
const Json kTenSquare = Json::parse(R"({"type":"Polygon","coordinates":[[[0,0],[10,0],[10,10],[0,10],[0,0]]]})");

TEST_F(ShapeCommandsTest, OnlyCallersWithGeoReadRunThem) {
    // The viewer may use the geo commands, but this session is narrowed to sources:read, so the
    // actor made from its token lacks geo:read.
    auto limited = create_session(viewer, "script", "token", 24, {"sources:read"});
    ASSERT_TRUE(limited) << limited.error().message;
    auto actor = authenticate_token(*kit.engine, limited->token);
    ASSERT_TRUE(actor);
    Context script{*actor, kit.engine};
    // Empty arguments are enough here. The expected kind is forbidden and not invalid, so the
    // right has to be checked before the arguments are.
    for (const char* name : kShapeCommands) {
        auto r = execute_command(script, name, Json::object());
        ASSERT_FALSE(r) << name;
        EXPECT_EQ(r.error().kind, ErrorKind::forbidden) << name;
        EXPECT_EQ(r.error().message, "you are not allowed to do this (geo:read)") << name;
    }
    // The same command answers the viewer, which ties the refusals above to the narrowed session
    // and not to the commands.
    auto fine = run("geo.distance", Json{{"from", {0, 0}}, {"to", {0, 1}}});
    EXPECT_TRUE(fine) << fine.error().message;
    // A missing shape is refused before the handler.
    auto missing = run("geo.measure", Json::object());
    // Stops the test if the call was answered, because the next line reads error().
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().message.find("geometry"), std::string::npos) << missing.error().message;
}

TEST_F(ShapeCommandsTest, Measure) {
    // The square comes wrapped in a Feature, and the answer describes the shape inside: the type
    // is "Polygon", and the outline goes into the perimeter while length_km stays 0.
    auto square = run("geo.measure", Json{{"geometry", {{"type", "Feature"}, {"geometry", kUnitSquare}, {"properties", {}}}}});
    ASSERT_TRUE(square) << square.error().message;
    EXPECT_EQ((*square)["type"], "Polygon");
    EXPECT_EQ((*square)["vertices"], 5);
    EXPECT_EQ((*square)["length_km"], 0);
    EXPECT_NEAR((*square)["area_km2"].get<double>(), 12363.718, 0.01);
    // Three sides are one degree of a great circle, about 111.195 km each. The top side runs at
    // latitude 1 and is shorter, about 111.178 km, which gives 444.763 km together.
    EXPECT_NEAR((*square)["perimeter_km"].get<double>(), 444.7633849550064, 1e-6);
    EXPECT_EQ((*square)["centroid"], Json::array({0.5, 0.5}));
    EXPECT_EQ((*square)["bbox"], Json::array({0, 0, 1, 1}));

    auto point = run("geo.measure", Json{{"geometry", {{"type", "Point"}, {"coordinates", {3, 4}}}}});
    ASSERT_TRUE(point);
    // The whole text is compared, so a change in key order or from 3.0 to 3 fails. A point has a
    // box of no size, zero for length and area, but null for the perimeter.
    EXPECT_EQ(point->dump(),
              R"({"area_km2":0.0,"bbox":[3.0,4.0,3.0,4.0],"centroid":[3.0,4.0],"length_km":0.0,"perimeter_km":null,"type":"Point","vertices":1})");

    Json holed = kTenSquare;
    // Adds a hole of five positions. With the five of the outer ring and the two of the line
    // below, the collection has the 12 vertices expected further down.
    holed["coordinates"].push_back(Json::parse("[[2,2],[3,2],[3,3],[2,3],[2,2]]"));
    Json collection = {{"type", "FeatureCollection"},
                       {"features", {{{"type", "Feature"}, {"geometry", holed}, {"properties", {}}},
                                     {{"type", "Feature"},
                                      {"geometry", {{"type", "LineString"}, {"coordinates", {{0, 0}, {0, 1}}}}},
                                      {"properties", {}}}}}};
    auto many = run("geo.measure", Json{{"geometry", collection}});
    ASSERT_TRUE(many);
    EXPECT_EQ((*many)["type"], "FeatureCollection");
    EXPECT_EQ((*many)["vertices"], 12);
    // The polygon adds nothing to the length, so what remains is the line from latitude 0 to 1:
    // one degree, about 111.195 km.
    EXPECT_NEAR((*many)["length_km"].get<double>(), 111.1950802335329, 1e-9);
    auto outer = run("geo.measure", Json{{"geometry", kTenSquare}});
    EXPECT_EQ((*many)["perimeter_km"], (*outer)["perimeter_km"]);  // holes are not counted

    EXPECT_EQ(refusal("geo.measure", Json{{"geometry", 5}}), "GeoJSON must be an object");
    // GeoJSON allows a Feature whose geometry is null, so this input is well formed. The commands
    // still refuse it, because there is nothing to measure, write or outline.
    for (const char* name : {"geo.measure", "geo.to_wkt", "geo.convex_hull"})
        EXPECT_EQ(refusal(name, Json{{"geometry", {{"type", "Feature"}, {"geometry", nullptr}}}}),
                  "this feature has no shape");
    // The shape without geometry is put in b, behind a good a, so the second argument has to be
    // checked as well.
    EXPECT_EQ(refusal("geo.intersects", Json{{"a", kUnitSquare}, {"b", {{"type", "Feature"}, {"geometry", nullptr}}}}),
              "this feature has no shape");
}

TEST_F(ShapeCommandsTest, Distance) {
    auto north = run("geo.distance", Json{{"from", {0, 0}}, {"to", {0, 1}}});
    ASSERT_TRUE(north);
    EXPECT_NEAR((*north)["km"].get<double>(), 111.1950802335329, 1e-9);
    EXPECT_EQ((*north)["bearing_deg"], 0);
    EXPECT_NEAR((*north)["midpoint"][0].get<double>(), 0, 1e-12);
    EXPECT_NEAR((*north)["midpoint"][1].get<double>(), 0.5, 1e-12);
    // Going east along the equator gives 90, so bearings run clockwise from north, which is 0.
    auto east = run("geo.distance", Json{{"from", {0, 0}}, {"to", {1, 0}}});
    EXPECT_NEAR((*east)["bearing_deg"].get<double>(), 90, 1e-12);
    // The third number of "from" does not count: the distance is exactly 0 although one place has
    // it and the other does not. Two equal places have no direction between them, and the bearing
    // is then 0.
    auto same = run("geo.distance", Json{{"from", {55.3, 25.2, 10}}, {"to", {55.3, 25.2}}});
    EXPECT_EQ((*same)["km"], 0);
    EXPECT_EQ((*same)["bearing_deg"], 0);
    EXPECT_NEAR((*same)["midpoint"][0].get<double>(), 55.3, 1e-12);
    EXPECT_NEAR((*same)["midpoint"][1].get<double>(), 25.2, 1e-12);
    auto edge = run("geo.distance", Json{{"from", {180, 0}}, {"to", {180, 0}}});
    // Longitudes 180 and -180 are the same meridian. The midpoint is written with -180 even when
    // both inputs say 180.
    EXPECT_EQ((*edge)["midpoint"], Json::array({-180.0, 0.0}));

    // Latitude 95 is beyond 90. The message names the argument at fault, here "from", so a caller
    // with two places knows which one to correct.
    EXPECT_EQ(refusal("geo.distance", Json{{"from", {25.2, 95}}, {"to", {0, 0}}}),
              "\"from\" is outside the world: longitude goes from -180 to 180 and latitude from -90 to 90");
    EXPECT_EQ(refusal("geo.distance", Json{{"from", {0, 0}}, {"to", "x"}}),
              "\"to\" must be a place like [55.3, 25.2], longitude first");
    // One number is no place. It gets the message about the form, the same as text does, and not
    // the one about the range.
    EXPECT_EQ(refusal("geo.distance", Json{{"from", {55.3}}, {"to", {0, 0}}}),
              "\"from\" must be a place like [55.3, 25.2], longitude first");
}

TEST_F(ShapeCommandsTest, ContainsAndIntersects) {
    struct Row { double x, y; bool inside; };
    // West and south edges belong to the square, east and north edges do not. So (0,5) and (5,0)
    // are inside while (10,5) and (5,10) are outside. A corner needs both of its edges to count:
    // (0,0) is inside, but (0,10) and (10,0) are not.
    for (const Row& r : {Row{5, 5, true}, Row{0, 5, true}, Row{5, 0, true}, Row{0, 0, true}, Row{10, 5, false},
                         Row{5, 10, false}, Row{10, 10, false}, Row{0, 10, false}, Row{10, 0, false}}) {
        auto answer = run("geo.contains", Json{{"geometry", kTenSquare}, {"point", {r.x, r.y}}});
        ASSERT_TRUE(answer);
        EXPECT_EQ((*answer)["result"], r.inside) << r.x << " " << r.y;
    }
    // Points and lines have no inside. The answer is false even for a place that lies exactly on
    // them, and it is an answer, not a refusal.
    Json point = {{"type", "Point"}, {"coordinates", {5, 5}}};
    EXPECT_EQ((*run("geo.contains", Json{{"geometry", point}, {"point", {5, 5}}}))["result"], false);
    Json line = {{"type", "LineString"}, {"coordinates", {{0, 0}, {10, 0}}}};
    EXPECT_EQ((*run("geo.contains", Json{{"geometry", line}, {"point", {5, 0}}}))["result"], false);
    EXPECT_EQ(refusal("geo.contains", Json{{"geometry", kTenSquare}, {"point", {55.3}}}),
              "the point must be a place like [55.3, 25.2], longitude first");

    struct Pair { const char* name; Json a, b; bool meets; };
    // A point meets a line at the line's own positions. (10,0) is an end of the line from (0,0) to
    // (10,0) and meets it; (5,0) lies halfway along and does not. Two lines do meet where they
    // cross between their positions, as at (5,0) in the last pair.
    const Pair pairs[] = {
        {"equal points", point, point, true},
        {"points 1e-5 apart", point, {{"type", "Point"}, {"coordinates", {5.00001, 5}}}, false},
        {"point between vertices", {{"type", "Point"}, {"coordinates", {5, 0}}}, line, false},
        {"point on a vertex", {{"type", "Point"}, {"coordinates", {10, 0}}}, line, true},
        {"X of lines", line, {{"type", "LineString"}, {"coordinates", {{5, -1}, {5, 1}}}}, true},
    };
    for (const auto& p : pairs) {
        auto answer = run("geo.intersects", Json{{"a", p.a}, {"b", p.b}});
        ASSERT_TRUE(answer) << p.name;
        EXPECT_EQ((*answer)["result"], p.meets) << p.name;
    }
}

TEST_F(ShapeCommandsTest, TooDetailedComparisonsAreRefused) {
    // Builds 40000 parallel lines, each rising from (x,0) to (x+5,5), with x growing by 0.0001.
    // The starts spread over less than 4 degrees while each line is 5 degrees wide, so the
    // bounding box of each line overlaps that of each other line, and comparing boxes rules out no
    // pair.
    auto slanted = [](double offset) {
        Json lines = Json::array();
        for (int i = 0; i < 40000; ++i) {
            double x = i * 0.0001 + offset;
            lines.push_back(Json::array({Json::array({x, 0.0}), Json::array({x + 5.0, 5.0})}));
        }
        return Json{{"type", "MultiLineString"}, {"coordinates", lines}};
    };
    // The second set is shifted by half a step, so its lines run between those of the first and
    // never touch them. Finding that out means facing 40000 times 40000 pairs, 1.6 billion.
    Json a = slanted(0), b = slanted(0.00005);
    EXPECT_EQ(refusal("geo.intersects", Json{{"a", a}, {"b", b}}),
              "These shapes are too detailed to compare in one call. Simplify them first with geo.simplify.");
    EXPECT_FALSE(shapes_intersect(a, b));  // in-process callers without a budget get the full answer
}

TEST_F(ShapeCommandsTest, BufferDrawsCirclesAroundPoints) {
    auto circle = run("geo.buffer", Json{{"geometry", {{"type", "Point"}, {"coordinates", {55.3, 25.2}}}}, {"radius_km", 1}});
    ASSERT_TRUE(circle) << circle.error().message;
    const Json& g = (*circle)["geometry"];
    EXPECT_EQ(g["type"], "Polygon");
    ASSERT_EQ(g["coordinates"].size(), 1u);
    const Json& ring = g["coordinates"][0];
    // No segments were given, so the default of 32 applies; the closing position makes it 33.
    ASSERT_EQ(ring.size(), 33u);
    EXPECT_EQ(ring.front(), ring.back());
    EXPECT_NEAR(ring[0][0].get<double>(), 55.3, 1e-9);
    // The ring starts due north of the centre: the longitude is unchanged, and 1 km is 1 / 111.195
    // = 0.008993 degrees of latitude.
    EXPECT_NEAR(ring[0][1].get<double>(), 25.20899320363725, 1e-9);
    for (const auto& p : ring)
        EXPECT_NEAR(haversine_km({55.3, 25.2}, {p[0].get<double>(), p[1].get<double>()}), 1, 0.001);

    // More than one point gives a MultiPolygon with one circle per point, even where the input is
    // a single shape. Eight segments make rings of nine positions.
    Json two = {{"type", "MultiPoint"}, {"coordinates", {{0, 0}, {1, 1}}}};
    auto circles = run("geo.buffer", Json{{"geometry", two}, {"radius_km", 5}, {"segments", 8}});
    ASSERT_TRUE(circles);
    EXPECT_EQ((*circles)["geometry"]["type"], "MultiPolygon");
    EXPECT_EQ((*circles)["geometry"]["coordinates"].size(), 2u);
    EXPECT_EQ((*circles)["geometry"]["coordinates"][0][0].size(), 9u);

    Json p = {{"type", "Point"}, {"coordinates", {0, 0}}};
    // Both limits are themselves allowed; the values in the next loop lie just beyond them.
    for (double ok : {0.001, 2000.0}) EXPECT_TRUE(run("geo.buffer", Json{{"geometry", p}, {"radius_km", ok}})) << ok;
    for (double bad : {2000.5, 0.0009})
        EXPECT_EQ(refusal("geo.buffer", Json{{"geometry", p}, {"radius_km", bad}}),
                  "the radius must be between 0.001 and 2,000 km");
    for (int ok : {8, 128}) EXPECT_TRUE(run("geo.buffer", Json{{"geometry", p}, {"radius_km", 1}, {"segments", ok}}));
    for (int bad : {7, 129, -5})
        EXPECT_EQ(refusal("geo.buffer", Json{{"geometry", p}, {"radius_km", 1}, {"segments", bad}}),
                  "segments must be between 8 and 128");
    EXPECT_EQ(refusal("geo.buffer", Json{{"geometry", {{"type", "LineString"}, {"coordinates", {{0, 0}, {1, 1}}}}},
                                         {"radius_km", 1}}),
              "buffer works on points in this version");
    // A collection is refused even when the one shape in it is a point, so callers have to pass
    // the point itself.
    Json points = {{"type", "FeatureCollection"},
                   {"features", {{{"type", "Feature"}, {"geometry", p}, {"properties", {}}}}}};
    EXPECT_EQ(refusal("geo.buffer", Json{{"geometry", points}, {"radius_km", 1}}), "buffer works on points in this version");
}

TEST_F(ShapeCommandsTest, SimplifyKeepsTheInputsOwnPositions) {
    // The middle position lies exactly on the line, at distance 0. It is dropped at tolerance 0,
    // so a position has to be farther away than the tolerance to stay.
    auto line = run("geo.simplify", Json{{"geometry", {{"type", "LineString"}, {"coordinates", {{0, 0}, {1, 0}, {2, 0}}}}},
                                         {"tolerance_km", 0}});
    ASSERT_TRUE(line);
    EXPECT_EQ(line->dump(), R"({"after":2,"before":3,"geometry":{"coordinates":[[0,0],[2,0]],"type":"LineString"}})");
    // The farthest corner is about 157 km from the start, so a tolerance of 200 km would remove
    // all corners and leave no ring. The ring is then given back whole, with five positions before
    // and after.
    auto square = run("geo.simplify", Json{{"geometry", kUnitSquare}, {"tolerance_km", 200}});
    ASSERT_TRUE(square);
    EXPECT_EQ((*square)["geometry"], kUnitSquare);
    EXPECT_EQ((*square)["before"], 5);
    EXPECT_EQ((*square)["after"], 5);
    auto kept = run("geo.simplify", Json{{"geometry", {{"type", "LineString"}, {"coordinates", {{0, 0}, {10, 20, 5}, {20, 0}}}}},
                                         {"tolerance_km", 1}});
    ASSERT_TRUE(kept);
    // The height 5 survives, and the numbers stay integers as they were sent: positions are taken
    // over from the input, not rebuilt from the values used for measuring.
    EXPECT_EQ((*kept)["geometry"]["coordinates"].dump(), "[[0,0],[10,20,5],[20,0]]");
    Json collection = {{"type", "FeatureCollection"},
                       {"features", {{{"type", "Feature"},
                                      {"geometry", {{"type", "LineString"}, {"coordinates", {{0, 0}, {1, 0.000001}, {2, 0}}}}},
                                      {"properties", {{"name", "road"}}}}}}};
    // The middle position is about 0.1 m off the line, far below 1 km, so two of three remain. The
    // properties of the feature have to come through untouched.
    auto roads = run("geo.simplify", Json{{"geometry", collection}, {"tolerance_km", 1}});
    ASSERT_TRUE(roads);
    EXPECT_EQ((*roads)["geometry"]["features"][0]["properties"]["name"], "road");
    EXPECT_EQ((*roads)["after"], 2);
    EXPECT_EQ(refusal("geo.simplify", Json{{"geometry", kUnitSquare}, {"tolerance_km", -1}}),
              "the tolerance must be zero or more kilometres");
    // On equal distances the later position is the one kept.
    Json tie = Json::parse("[[0,0],[1,1],[2,1],[3,0]]");
    // Both middle positions are about 111 km from the base line, above 60, and [2,1] wins. [1,1]
    // is then about 50 km from the new line to [2,1] and is dropped. Had the earlier one won, the
    // result would hold [1,1] instead.
    EXPECT_EQ(simplify_positions(tie, 60, 2).dump(), "[[0,0],[2,1],[3,0]]");
    // Both middle positions are about 111 km away, below 120, so just the two ends remain.
    EXPECT_EQ(simplify_positions(Json::parse("[[0,0],[1,1],[2,1.0001],[3,0]]"), 120, 2).dump(), "[[0,0],[3,0]]");
    // A position with text in place of a number is passed on as it is, with no exception and no
    // refusal.
    EXPECT_EQ(simplify_positions(Json::parse("[[0,0],[\"x\",1],[3,0]]"), 0, 2).dump(), R"([[0,0],["x",1],[3,0]])");
}

TEST_F(ShapeCommandsTest, ConvexHull) {
    // The positions are out of order, with one inside and one given twice. The outline has
    // neither: it starts at (0,0), runs counterclockwise and closes on its first position.
    Json corners = {{"type", "MultiPoint"}, {"coordinates", {{1, 1}, {0, 0}, {0.5, 0.5}, {1, 0}, {0, 1}, {0, 0}}}};
    auto hull = run("geo.convex_hull", Json{{"geometry", corners}});
    ASSERT_TRUE(hull);
    EXPECT_EQ((*hull)["geometry"].dump(),
              R"({"coordinates":[[[0.0,0.0],[1.0,0.0],[1.0,1.0],[0.0,1.0],[0.0,0.0]]],"type":"Polygon"})");
    // Positions on one line enclose no area, so the result is a LineString between the two
    // outermost ones, here without (1,1).
    auto collinear = run("geo.convex_hull", Json{{"geometry", {{"type", "MultiPoint"}, {"coordinates", {{2, 2}, {0, 0}, {1, 1}}}}}});
    EXPECT_EQ((*collinear)["geometry"].dump(), R"({"coordinates":[[0.0,0.0],[2.0,2.0]],"type":"LineString"})");
    // Equal positions count once, and a single one gives a Point.
    auto one = run("geo.convex_hull", Json{{"geometry", {{"type", "MultiPoint"}, {"coordinates", {{3, 4}, {3, 4}}}}}});
    EXPECT_EQ((*one)["geometry"].dump(), R"({"coordinates":[3.0,4.0],"type":"Point"})");
    // An empty collection is valid GeoJSON, so this refusal comes from the lack of positions and
    // not from the form.
    EXPECT_EQ(refusal("geo.convex_hull", Json{{"geometry", {{"type", "GeometryCollection"}, {"geometries", Json::array()}}}}),
              "the shape has no points to draw an outline around");
}

TEST_F(ShapeCommandsTest, BoxesAndWkt) {
    // Equal edges are allowed: west and east are both 10, south and north both 20.
    auto box = run("geo.bbox_polygon", Json{{"bbox", {10, 20, 10, 20}}});
    ASSERT_TRUE(box);
    EXPECT_EQ((*box)["geometry"], bbox_polygon(10, 20, 10, 20));
    // West 10 is beyond east 5. This also means that a box cannot be written across the 180 degree
    // meridian by giving a west larger than its east.
    EXPECT_EQ(refusal("geo.bbox_polygon", Json{{"bbox", {10, 20, 5, 30}}}),
              "the west and south edges of a box must not be beyond the east and north edges");
    EXPECT_EQ(refusal("geo.bbox_polygon", Json{{"bbox", {10, 20, 30}}}), "a box needs four numbers: [west, south, east, north]");
    // "30" is text and is not converted, so the box gets the same message as one with three
    // numbers.
    EXPECT_EQ(refusal("geo.bbox_polygon", Json{{"bbox", Json::parse(R"([10, 20, "30", 40])")}}),
              "a box needs four numbers: [west, south, east, north]");
    // The two corners are checked one by one, and the message says which of them is outside.
    EXPECT_EQ(refusal("geo.bbox_polygon", Json{{"bbox", {-200, 0, 10, 10}}}),
              "the south-west corner is outside the world: longitude goes from -180 to 180 and latitude from -90 to 90");
    EXPECT_EQ(refusal("geo.bbox_polygon", Json{{"bbox", {0, 0, 10, 100}}}),
              "the north-east corner is outside the world: longitude goes from -180 to 180 and latitude from -90 to 90");

    auto read = run("geo.from_wkt", Json{{"wkt", "POINT (55.3 25.2)"}});
    ASSERT_TRUE(read);
    EXPECT_EQ(read->dump(), R"({"geometry":{"coordinates":[55.3,25.2],"type":"Point"}})");
    // Characters are counted from 1: "POINT" takes 1 to 5, the space is 6, and EMPTY starts at 7.
    EXPECT_EQ(refusal("geo.from_wkt", Json{{"wkt", "POINT EMPTY"}}), "WKT: an EMPTY shape has nothing to show (at character 7)");
    // The Feature is unwrapped and its shape written, with whole numbers left without a decimal
    // point.
    auto written = run("geo.to_wkt", Json{{"geometry", {{"type", "Feature"}, {"geometry", {{"type", "Point"}, {"coordinates", {30, 10}}}}, {"properties", {}}}}});
    ASSERT_TRUE(written);
    EXPECT_EQ((*written)["wkt"], "POINT (30 10)");
}

}  // namespace
}  // namespace vuo
