// Reading and writing WKT: every edge case of the reader and the writer, and the round trip.
#include <gtest/gtest.h>

#include "kernel/wkt/wkt.h"

namespace vuo {
namespace {

// The "(read) " prefix keeps an unexpected success from looking like a message, and shows what was
// read.
std::string wkt_error(const Result<Json>& r) { return r ? "(read) " + r->dump() : r.error().message; }

// Compares the dumped text and not the value, so it also fixes that numbers are read as floating
// point: 30 comes back as 30.0. The library sorts object members by name, which puts "coordinates"
// before "type".
TEST(WktReadTest, ShapesThatRead) {
    struct Row { std::string text; const char* geojson; };
    // Z and M numbers are read and dropped, whether the letters are attached to the word or stand
    // apart. An SRID prefix is skipped whatever it says, as long as a semicolon ends it.
    // Non-breaking, em and ideographic spaces count as white space. An open ring is closed by
    // repeating its first position, so three positions become four, while a ring that already ends
    // where it began stays at three.
    const Row rows[] = {
        {"point(30 10)", R"({"coordinates":[30.0,10.0],"type":"Point"})"},
        {" \t POINT (30 10) \n", R"({"coordinates":[30.0,10.0],"type":"Point"})"},
        {" POINT Z (30 10 5) ", R"({"coordinates":[30.0,10.0],"type":"Point"})"},
        {"POINTZM (30 10 5 6)", R"({"coordinates":[30.0,10.0],"type":"Point"})"},
        {"POINT M(30 10 5)", R"({"coordinates":[30.0,10.0],"type":"Point"})"},
        {"SRID=4326;POINT (1 2)", R"({"coordinates":[1.0,2.0],"type":"Point"})"},
        {"srid=anything; POINT(1 2)", R"({"coordinates":[1.0,2.0],"type":"Point"})"},
        {"POINT (.5 -5.)", R"({"coordinates":[0.5,-5.0],"type":"Point"})"},
        {"POINT (1e1 +2)", R"({"coordinates":[10.0,2.0],"type":"Point"})"},
        {"\u00a0POINT\u3000(1\u20032)\u00a0", R"({"coordinates":[1.0,2.0],"type":"Point"})"},
        {"LINESTRING (0 0, 1 1)", R"({"coordinates":[[0.0,0.0],[1.0,1.0]],"type":"LineString"})"},
        {"MULTILINESTRING ((1 2))", R"({"coordinates":[[[1.0,2.0]]],"type":"MultiLineString"})"},
        {"POLYGON ((0 0, 1 0, 1 1))",
         R"({"coordinates":[[[0.0,0.0],[1.0,0.0],[1.0,1.0],[0.0,0.0]]],"type":"Polygon"})"},
        {"POLYGON ((0 0, 1 0, 0 0))", R"({"coordinates":[[[0.0,0.0],[1.0,0.0],[0.0,0.0]]],"type":"Polygon"})"},
        {"MULTIPOINT (1 2, 3 4)", R"({"coordinates":[[1.0,2.0],[3.0,4.0]],"type":"MultiPoint"})"},
        {"MULTIPOINT ((1 2), (3 4))", R"({"coordinates":[[1.0,2.0],[3.0,4.0]],"type":"MultiPoint"})"},
        {"MULTIPOLYGON (((0 0, 1 0, 1 1, 0 0)), ((5 5, 6 5, 6 6, 5 5)))",
         R"({"coordinates":[[[[0.0,0.0],[1.0,0.0],[1.0,1.0],[0.0,0.0]]],[[[5.0,5.0],[6.0,5.0],[6.0,6.0],[5.0,5.0]]]],"type":"MultiPolygon"})"},
        {"GEOMETRYCOLLECTION (GEOMETRYCOLLECTION (GEOMETRYCOLLECTION (GEOMETRYCOLLECTION (GEOMETRYCOLLECTION "
         "(POINT (1 2))))))",
         R"({"geometries":[{"geometries":[{"geometries":[{"geometries":[{"geometries":[{"coordinates":[1.0,2.0],"type":"Point"}],"type":"GeometryCollection"}],"type":"GeometryCollection"}],"type":"GeometryCollection"}],"type":"GeometryCollection"}],"type":"GeometryCollection"})"},
    };
    for (const auto& row : rows) {
        auto r = parse_wkt(row.text);
        ASSERT_TRUE(r) << row.text << ": " << r.error().message;
        EXPECT_EQ(r->dump(), row.geojson) << row.text;
    }
}

TEST(WktReadTest, RefusalsNameTheCharacter) {
    struct Row { std::string text; const char* message; };
    // The place is where the reader stood when it gave up, which can be past the faulty part.
    // "POINT (200 10)" is refused at the closing bracket, 14, once both numbers are known, and
    // "POINT (1 2" at 11, one past its end. "1-2" is taken as one word and refused behind it. Six
    // collections take 120 characters with their brackets, so the limit strikes at 121, where
    // POINT begins; five are accepted in the test above.
    const Row rows[] = {
        {"SRID=4326 POINT (1 2)", "WKT: the SRID prefix must end with a semicolon"},
        {"POINT EMPTY", "WKT: an EMPTY shape has nothing to show (at character 7)"},
        {"POINT (200 10)", "WKT: longitude must be -180..180 and latitude -90..90, got 200 10 (at character 14)"},
        {"POINT (1e21 0.5)",
         "WKT: longitude must be -180..180 and latitude -90..90, got 1000000000000000000000 0.5 (at character 16)"},
        {"LINESTRING (1 2)", "WKT: a line needs at least 2 positions (at character 17)"},
        {"POLYGON ((0 0, 1 1))", "WKT: a polygon ring needs at least 3 positions (at character 20)"},
        {"CIRCLE (1 2)", "WKT: \"CIRCLE\" is not a shape this app can read (at character 8)"},
        {"CIRCLEZ (1 2)", "WKT: \"CIRCLE\" is not a shape this app can read (at character 9)"},
        {"POINT (1 2) x", "WKT: unexpected text after the shape (at character 13)"},
        {"POINT (1 2)\u00a0x", "WKT: unexpected text after the shape (at character 13)"},
        {"\u00e9", "WKT: expected a shape such as POINT or POLYGON (at character 1)"},
        {"POINT (1e400 0)", "WKT: expected a number (at character 13)"},
        {"POINT (1 , 2)", "WKT: expected a number (at character 10)"},
        {"POINT (1-2 3)", "WKT: expected a number (at character 11)"},
        {"POINT (1 2", "WKT: expected \")\" (at character 11)"},
        {"POINT 1 2", "WKT: expected \"(\" (at character 7)"},
        {"", "WKT: expected a shape such as POINT or POLYGON (at character 1)"},
        {"GEOMETRYCOLLECTION (GEOMETRYCOLLECTION (GEOMETRYCOLLECTION (GEOMETRYCOLLECTION (GEOMETRYCOLLECTION "
         "(GEOMETRYCOLLECTION (POINT (1 2)))))))",
         "WKT: shapes are nested too deeply (at character 121)"},
    };
    for (const auto& row : rows) EXPECT_EQ(wkt_error(parse_wkt(row.text)), row.message) << row.text;
}

// The writer checks structure and not ranges: longitude 200 is written, although the reader
// refuses it, and an empty line becomes "LINESTRING ()".
TEST(WktWriteTest, WrittenTexts) {
    struct Row { const char* geojson; const char* wkt; };
    // A height is left out, and a Feature is replaced by its geometry, also inside a collection.
    // Numbers are written without an exponent, so 1e21 becomes a 1 with 21 zeros and 1e-7 becomes
    // 0.0000001. The sign of -0.0 is kept.
    const Row rows[] = {
        {R"({"type":"Point","coordinates":[30,10]})", "POINT (30 10)"},
        {R"({"type":"Point","coordinates":[30.5,-10.25,100]})", "POINT (30.5 -10.25)"},
        {R"({"type":"LineString","coordinates":[[0,0],[1,1]]})", "LINESTRING (0 0, 1 1)"},
        {R"({"type":"MultiPoint","coordinates":[[0,0],[1,1]]})", "MULTIPOINT (0 0, 1 1)"},
        {R"({"type":"Polygon","coordinates":[[[0,0],[1,0],[1,1],[0,1],[0,0]]]})", "POLYGON ((0 0, 1 0, 1 1, 0 1, 0 0))"},
        {R"({"type":"MultiPolygon","coordinates":[[[[0,0],[1,0],[1,1],[0,1],[0,0]]]]})",
         "MULTIPOLYGON (((0 0, 1 0, 1 1, 0 1, 0 0)))"},
        {R"({"type":"GeometryCollection","geometries":[{"type":"Point","coordinates":[30,10]},
            {"type":"Feature","geometry":{"type":"LineString","coordinates":[[0,0],[1,1]]}}]})",
         "GEOMETRYCOLLECTION (POINT (30 10), LINESTRING (0 0, 1 1))"},
        {R"({"type":"Feature","geometry":{"type":"Point","coordinates":[30,10]}})", "POINT (30 10)"},
        {R"({"type":"LineString","coordinates":[]})", "LINESTRING ()"},
        {R"({"type":"GeometryCollection","geometries":[]})", "GEOMETRYCOLLECTION ()"},
        {R"({"type":"Point","coordinates":[200,10]})", "POINT (200 10)"},
        {R"({"type":"Point","coordinates":[1e21,-0.0]})", "POINT (1000000000000000000000 -0)"},
        {R"({"type":"Point","coordinates":[1e-7,0.1]})", "POINT (0.0000001 0.1)"},
    };
    for (const auto& row : rows) {
        auto r = geometry_to_wkt(Json::parse(row.geojson));
        ASSERT_TRUE(r) << row.geojson << ": " << r.error().message;
        EXPECT_EQ(*r, row.wkt);
    }
}

// Every refusal has the kind invalid, whatever the message. A Feature can be written only through
// its geometry, so a null or absent one gets the same message as a value that is no geometry at
// all.
TEST(WktWriteTest, StructureFaults) {
    struct Row { const char* geojson; const char* message; };
    // The polygon with a 5 after a proper ring shows that later elements are checked too, not just
    // the first.
    const Row rows[] = {
        {R"({"type":"Feature","geometry":null})", "this is not a GeoJSON geometry"},
        {R"({"type":"Feature"})", "this is not a GeoJSON geometry"},
        {R"({"type":"FeatureCollection","features":[]})", "this is not a GeoJSON geometry"},
        {R"([1,2])", "this is not a GeoJSON geometry"},
        {R"({"type":"Point","coordinates":["30","10"]})", "a position must be numbers"},
        {R"({"type":"Point","coordinates":[30]})", "a position needs longitude and latitude"},
        {R"({"type":"Polygon","coordinates":"x"})", "coordinates must be a list"},
        {R"({"type":"Polygon","coordinates":[[[0,0]],5]})", "coordinates must be a list"},
        {R"({"type":"GeometryCollection"})", "a GeometryCollection needs geometries"},
    };
    for (const auto& row : rows) {
        auto r = geometry_to_wkt(Json::parse(row.geojson));
        ASSERT_FALSE(r) << row.geojson;
        EXPECT_EQ(r.error().kind, ErrorKind::invalid);
        EXPECT_EQ(r.error().message, row.message) << row.geojson;
    }
}

// The shapes have no heights and their rings are closed, since the writer drops the first and the
// reader adds to open rings; either would make the result differ from the input.
TEST(WktWriteTest, WhatIsWrittenReadsBack) {
    // Values such as 0.30000000000000004 and 1e-300 need every significant digit written out.
    // Fewer digits would still read without complaint, but as another number.
    const char* shapes[] = {
        R"({"type":"Point","coordinates":[55.3,25.2]})",
        R"({"type":"Point","coordinates":[-179.99999999999997,1e-300]})",
        R"({"type":"LineString","coordinates":[[0.1,0.2],[0.30000000000000004,-89.99]]})",
        R"({"type":"Polygon","coordinates":[[[0,0],[10,0],[10,10],[0,0]],[[2,2],[3,2],[3,3],[2,2]]]})",
        R"({"type":"MultiPoint","coordinates":[[1,2],[3,4]]})",
        R"({"type":"MultiLineString","coordinates":[[[1,2]],[[3,4],[5,6]]]})",
        R"({"type":"MultiPolygon","coordinates":[[[[0,0],[1,0],[1,1],[0,0]]],[[[5,5],[6,5],[6,6],[5,5]]]]})",
        R"({"type":"GeometryCollection","geometries":[{"type":"Point","coordinates":[1,2]},
            {"type":"GeometryCollection","geometries":[{"type":"LineString","coordinates":[[0,0],[1,1]]}]}]})",
    };
    for (const char* text : shapes) {
        Json g = Json::parse(text);
        auto wkt = geometry_to_wkt(g);
        ASSERT_TRUE(wkt) << text;
        auto back = parse_wkt(*wkt);
        ASSERT_TRUE(back) << *wkt << ": " << back.error().message;
        // Compares values and not text, because the reader gives 1.0 where the input has 1, and
        // the library treats the two as equal.
        EXPECT_EQ(*back, g) << *wkt;
    }
}

}  // namespace
}  // namespace vuo
