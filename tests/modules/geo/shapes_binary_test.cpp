// The shape commands through the real program: the command line on a fresh data folder and `vuo serve`
// with shapes far larger than a command line holds.
#include <gtest/gtest.h>

#include "kernel/json.h"
#include "tests/surfaces/cli/binary_support.h"
#include "tests/surfaces/http/http_client.h"
#include "tests/surfaces/http/server_fixture.h"

namespace vuo {
namespace {

using testing::BinaryFolder;
using testing::shell_quote;

testing::ProcessResult run_shape(const BinaryFolder& f, const std::string& name, const Json& args) {
    // The JSON is quoted for the shell, since its double quotes and spaces would otherwise be
    // taken apart before the program sees them.
    return f.local("--json run " + name + " --json-args " + shell_quote(args.dump()));
}

TEST(ShapesBinaryTest, CommandLineAnswersAndRefusals) {
    BinaryFolder f;
    ASSERT_EQ(f.vuo("--data data init").exit, 0);

    auto described = f.local("describe geo.buffer");
    ASSERT_EQ(described.exit, 0) << described.err;
    // Looks for pieces of text rather than the whole output, so the layout of the description may
    // change freely.
    for (const char* part : {"Circle around points", "Draws a circle of the given radius around a point or points.",
                             "geometry", "radius_km", "segments", "32"})
        EXPECT_NE(described.out.find(part), std::string::npos) << part << "\n" << described.out;

    auto point = run_shape(f, "geo.from_wkt", Json{{"wkt", "POINT (55.3 25.2)"}});
    ASSERT_EQ(point.exit, 0) << point.err;
    // Parsing and dumping again evens out the whitespace, so the comparison does not depend on how
    // the program lays out its JSON.
    EXPECT_EQ(Json::parse(point.out).dump(), R"({"geometry":{"coordinates":[55.3,25.2],"type":"Point"}})");

    struct Refusal { const char* wkt; const char* message; };
    // Character positions count from 1: in "POINT EMPTY" the E is character 7. They may point just
    // past the text, as 17 does for the 16 characters of "LINESTRING (1 2)". 1e400 is refused
    // because it is beyond the range of a double.
    const Refusal refusals[] = {
        {"POINT EMPTY", "WKT: an EMPTY shape has nothing to show (at character 7)"},
        {"POINT (200 10)", "WKT: longitude must be -180..180 and latitude -90..90, got 200 10 (at character 14)"},
        {"LINESTRING (1 2)", "WKT: a line needs at least 2 positions (at character 17)"},
        {"CIRCLE (1 2)", "WKT: \"CIRCLE\" is not a shape this app can read (at character 8)"},
        {"POINT (1 2) x", "WKT: unexpected text after the shape (at character 13)"},
        {"SRID=4326 POINT (1 2)", "WKT: the SRID prefix must end with a semicolon"},
        {"POINT (1e400 0)", "WKT: expected a number (at character 13)"},
    };
    for (const auto& r : refusals) {
        auto refused = run_shape(f, "geo.from_wkt", Json{{"wkt", r.wkt}});
        EXPECT_EQ(refused.exit, 2) << r.wkt;
        // Compares the whole error output, so an extra line or a changed position fails as well.
        EXPECT_EQ(refused.err, std::string("Error: ") + r.message + "\n") << r.wkt;
    }

    struct Written { Json geometry; const char* wkt; };
    // The third coordinate, 100, is not written, the closing point of a polygon ring is, and a
    // Feature is written as the geometry inside it.
    const Written written[] = {
        {Json::parse(R"({"type":"Point","coordinates":[30.5,-10.25,100]})"), "POINT (30.5 -10.25)"},
        {Json::parse(R"({"type":"MultiPolygon","coordinates":[[[[0,0],[1,0],[1,1],[0,1],[0,0]]]]})"),
         "MULTIPOLYGON (((0 0, 1 0, 1 1, 0 1, 0 0)))"},
        {Json::parse(R"({"type":"GeometryCollection","geometries":[{"type":"Point","coordinates":[30,10]},
            {"type":"LineString","coordinates":[[0,0],[1,1]]}]})"),
         "GEOMETRYCOLLECTION (POINT (30 10), LINESTRING (0 0, 1 1))"},
        {Json::parse(R"({"type":"Feature","properties":{},"geometry":{"type":"Point","coordinates":[30,10]}})"),
         "POINT (30 10)"},
    };
    for (const auto& w : written) {
        auto text = run_shape(f, "geo.to_wkt", Json{{"geometry", w.geometry}});
        // Stops on a failed run, whose output could not be parsed as the expected JSON.
        ASSERT_EQ(text.exit, 0) << text.err;
        EXPECT_EQ(Json::parse(text.out)["wkt"], w.wkt);
    }
    // A Feature may carry a null geometry; it is refused with exit code 2 and a message, not
    // written as empty text.
    auto no_shape = run_shape(f, "geo.to_wkt", Json{{"geometry", {{"type", "Feature"}, {"geometry", nullptr}}}});
    EXPECT_EQ(no_shape.exit, 2);
    EXPECT_EQ(no_shape.err, "Error: this feature has no shape\n");

    // Positions are longitude first, so 95 is a latitude beyond 90. Read the other way round, the
    // same pair would be valid, so this also pins the order.
    auto far = run_shape(f, "geo.distance", Json{{"from", {25.2, 95}}, {"to", {0, 0}}});
    EXPECT_EQ(far.exit, 2);
    EXPECT_EQ(far.err,
              "Error: \"from\" is outside the world: longitude goes from -180 to 180 and latitude from -90 to 90\n");
    auto measured = run_shape(f, "geo.measure", Json{{"geometry", {{"type", "Point"}, {"coordinates", {3, 4}}}}});
    ASSERT_EQ(measured.exit, 0) << measured.err;
    // The box is least longitude, least latitude, greatest longitude, greatest latitude; for a
    // single point both corners are that point.
    EXPECT_EQ(Json::parse(measured.out)["bbox"], Json::array({3, 4, 3, 4}));
}

// About 120,000 positions along latitude 10 from longitude -75, then [45, 11].
Json long_line(double lat, bool closing_jump) {
    Json coordinates = Json::array();
    // Steps of 0.001 degrees take the longitude from -75 to 44.999.
    for (int i = 0; i < 120000; ++i) coordinates.push_back(Json::array({i * 0.001 - 75, lat}));
    if (closing_jump) coordinates.push_back(Json::array({45, 11}));
    return {{"type", "LineString"}, {"coordinates", coordinates}};
}

// Comparing each segment of one line with each of the other would mean about 120,000 × 120,000, or
// 14.4 billion, pairs.
TEST(ShapesBinaryTest, LargeShapesAreComparedOnTheServerWithoutNestedLoops) {
    BinaryFolder f;
    ASSERT_EQ(f.vuo("--data data init").exit, 0);
    testing::ServedFolder s(f, "VUO_WORKERS=0");
    ASSERT_TRUE(s.up()) << s.log();

    // Asks for an uncompressed body, since the text is searched directly.
    auto catalog = testing::http_get(s.port(), "/api/v1/catalog", {"accept-encoding: identity"});
    ASSERT_EQ(catalog.status, 200);
    auto commands_at = catalog.body.find("COMMANDS");
    ASSERT_NE(commands_at, std::string::npos);
    // The search starts at the marker, so a name that appears only earlier in the catalog does not
    // count.
    for (const char* name : {"geo.measure", "geo.distance", "geo.buffer", "geo.contains", "geo.intersects",
                             "geo.simplify", "geo.convex_hull", "geo.bbox_polygon", "geo.from_wkt", "geo.to_wkt"})
        EXPECT_NE(catalog.body.find(name, commands_at), std::string::npos) << name;

    std::string token = testing::sign_in(s.port(), testing::kBinaryAdminEmail, testing::kBinaryAdminPassword);
    ASSERT_FALSE(token.empty());
    Json a = long_line(10, true);
    Json b = long_line(10.5, false);
    // The first line stays the same in both requests; the second is passed in, so b can be changed
    // between the calls.
    auto ask = [&](const Json& second) {
        std::string body = Json{{"a", a}, {"b", second}}.dump();
        EXPECT_LT(body.size(), 4u * 1024 * 1024);
        // The limit only guards against a hang; speed is the benchmark's business.
        return testing::http_call(s.port(), testing::HttpCall{"POST", "/api/v1/commands/geo.intersects",
                                                              testing::with_token(token), body, 60000});
    };
    // Line a climbs from (44.999, 10) to (45, 11) and passes latitude 10.5 at longitude 44.9995,
    // while b stops at 44.999. They miss by 0.0005 degrees although their bounding boxes overlap,
    // so comparing the boxes of the whole lines cannot settle it.
    auto apart = ask(b);
    ASSERT_EQ(apart.status, 200) << apart.body.substr(0, 300) << apart.error;
    EXPECT_EQ(Json::parse(apart.body), (Json{{"result", false}}));
    // Now the last segment of b drops from (44.998, 10.5) to (44.9995, 9) and crosses latitude 10
    // at about 44.9985, where a still runs. The crossing sits at the far end of both lines, so a
    // search that stops early would miss it.
    b["coordinates"].back() = Json::array({44.9995, 9});
    auto crossing = ask(b);
    ASSERT_EQ(crossing.status, 200) << crossing.body.substr(0, 300) << crossing.error;
    EXPECT_EQ(Json::parse(crossing.body), (Json{{"result", true}}));
}

}  // namespace
}  // namespace vuo
