// Geometries read from their text: what is taken must give the centre and positions of the parsed value bit for
// bit, and everything else must be left to the value.
#include <gtest/gtest.h>

#include <cstring>

#include "kernel/geom/geometry.h"
#include "kernel/geom/shape_text.h"

namespace vuo {
namespace {

// Compares the bytes because == calls 0.0 and -0.0 equal, and the sign of zero has to match too.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Reads each text two ways, directly and through the parsed Json, and asks for the same result.
// The Json way is the reference, so no expected coordinates are written down.
TEST(ShapeTextTest, WhatIsReadGivesTheValuesCentreAndPositionsExactly) {
    struct Row {
        const char* name;
        const char* text;
        // Stated for each row because a MultiPoint and a LineString with the same coordinates have
        // the same positions, which would hide a wrong type.
        TextShape::Type type;
    };
    using T = TextShape::Type;
    // Several numbers are chosen for rounding. 9007199254740993 is 2 to the power 53 plus 1, which
    // no double can hold, and 12345678901234567890 is beyond a signed 64-bit integer; both must
    // round as the Json value does. -0 written whole and -0.0 must each end with the sign the
    // value gives them. Empty lists are accepted at the level of rings and polygons.
    const Row rows[] = {
        {"point", R"({"coordinates":[10.25,-50.5],"type":"Point"})", T::point},
        {"point with height and whole numbers", R"({"coordinates":[10,0,5.5],"type":"Point"})", T::point},
        {"negative zero as a whole number and as a fraction", R"({"coordinates":[-0,-0.0],"type":"Point"})", T::point},
        {"large whole numbers and exponents",
         R"({"coordinates":[12345678901234567890,9007199254740993,1E2],"type":"Point"})", T::point},
        {"type first, with spaces", " { \"type\" : \"Point\" ,\n \"coordinates\" : [ 1e-300 , -1.5e-05 ] } ", T::point},
        {"multipoint", R"({"coordinates":[[1,2],[3.25,4],[-5,0.006]],"type":"MultiPoint"})", T::multi_point},
        {"line", R"({"coordinates":[[1,2],[3,4],[5,7]],"type":"LineString"})", T::line_string},
        {"lines", R"({"coordinates":[[[1,2],[3,4]],[[-1,-2],[0,0]]],"type":"MultiLineString"})", T::multi_line_string},
        {"polygon with a hole",
         R"({"coordinates":[[[0,0],[4,0],[4,3],[0,3],[0,0]],[[1,1],[2,1],[2,2],[1,1]]],"type":"Polygon"})", T::polygon},
        {"flat polygon falls back to the mean", R"({"coordinates":[[[0,0],[1,0],[2,0],[0,0]]],"type":"Polygon"})",
         T::polygon},
        {"polygon without rings", R"({"coordinates":[],"type":"Polygon"})", T::polygon},
        {"polygon with an empty ring", R"({"coordinates":[[]],"type":"Polygon"})", T::polygon},
        {"multipolygon with holes, an empty polygon and a flat one",
         R"({"coordinates":[[[[10,10],[12,10],[12,13],[10,10]],[[10.5,10.5],[11,10.5],[11,11],[10.5,10.5]]],[],)"
         R"([[[0,0],[1,0],[2,0],[0,0]]],[[[-20,30],[-19,30],[-19,31.5],[-20,31],[-20,30]]]],"type":"MultiPolygon"})",
         T::multi_polygon},
        {"empty multipolygon", R"({"coordinates":[],"type":"MultiPolygon"})", T::multi_polygon},
    };
    for (const Row& row : rows) {
        const Json value = Json::parse(row.text);
        auto shape = read_text_shape(row.text);
        // Stops here when nothing was read, because the lines below look into shape.
        ASSERT_TRUE(shape) << row.name;
        EXPECT_EQ(shape->type, row.type) << row.name;
        const std::vector<Position> expected = all_positions(value);
        const auto positions = all_positions(*shape);
        // Equal counts keep the loop within both lists.
        ASSERT_EQ(positions.size(), expected.size()) << row.name;
        for (std::size_t i = 0; i < expected.size(); ++i)
            EXPECT_TRUE(same_bits(positions[i].x, expected[i].x) && same_bits(positions[i].y, expected[i].y))
                << row.name << " position " << i;
        // Equal bits call for the same sums in the same order, since floating-point addition
        // depends on it. For the flat polygon the result is the mean of four positions, x = (0 + 1
        // + 2 + 0) / 4 = 0.75.
        auto centre = shape_centre(*shape);
        auto expected_centre = shape_centre(value);
        // Some shapes here have no positions, so whether there is a centre is compared before
        // either one is dereferenced.
        ASSERT_EQ(bool(centre), bool(expected_centre)) << row.name;
        if (centre)
            EXPECT_TRUE(same_bits(centre->x, expected_centre->x) && same_bits(centre->y, expected_centre->y)) << row.name;
    }
}

// An empty result is not a failure but the sign to fall back to the parsed value. Refusing a
// readable text costs only that detour, while accepting one and reading it differently would give
// a wrong shape.
TEST(ShapeTextTest, AnythingElseIsLeftToTheValue) {
    struct Row {
        const char* name;
        const char* text;
    };
    // Some rows are valid JSON outside the narrow form that is read, such as a bbox member, a
    // collection or an escaped letter in "Point". Others are not JSON at all: +1, 01, 1., a
    // trailing comma or a cut text. A third element is checked although a position uses only two,
    // so [3,4,"x"] is refused. An empty list fails as a position but passes as a ring above. 1e400
    // is beyond the largest double, about 1.8e308.
    const Row rows[] = {
        {"not an object", R"([[1,2]])"},
        {"null", "null"},
        {"another member", R"({"bbox":[1,2,1,2],"coordinates":[1,2],"type":"Point"})"},
        {"type twice", R"({"coordinates":[1,2],"type":"Point","type":"LineString"})"},
        {"coordinates twice", R"({"coordinates":[1,2],"coordinates":[3,4],"type":"Point"})"},
        {"no type", R"({"coordinates":[1,2]})"},
        {"no coordinates", R"({"type":"Point"})"},
        {"collection", R"({"geometries":[],"type":"GeometryCollection"})"},
        {"feature", R"({"geometry":null,"type":"Feature"})"},
        {"unknown type", R"({"coordinates":[1,2],"type":"Circle"})"},
        {"escaped type", R"({"coordinates":[1,2],"type":"Poin\u0074"})"},
        {"escaped member name", R"({"coordinates":[1,2],"\u0074ype":"Point"})"},
        {"type not a text", R"({"coordinates":[1,2],"type":5})"},
        {"null coordinates", R"({"coordinates":null,"type":"Polygon"})"},
        {"point without position", R"({"coordinates":[],"type":"Point"})"},
        {"point of one number", R"({"coordinates":[1],"type":"Point"})"},
        {"point of a list", R"({"coordinates":[[1,2]],"type":"Point"})"},
        {"position with null", R"({"coordinates":[[1,2],[3,null]],"type":"LineString"})"},
        {"position with text", R"({"coordinates":[[1,2],[3,4,"x"]],"type":"LineString"})"},
        {"position not a list", R"({"coordinates":[[1,2],5],"type":"LineString"})"},
        {"empty position in a line", R"({"coordinates":[[1,2],[]],"type":"LineString"})"},
        {"positions at two depths", R"({"coordinates":[[[1,2],[3,4]],[[[5,6]]]],"type":"MultiLineString"})"},
        {"line as polygon", R"({"coordinates":[[1,2],[3,4]],"type":"Polygon"})"},
        {"polygon as line", R"({"coordinates":[[[1,2],[3,4]]],"type":"LineString"})"},
        {"too deep", R"({"coordinates":[[[[[1,2]]]]],"type":"MultiPolygon"})"},
        {"number too large", R"({"coordinates":[1e400,2],"type":"Point"})"},
        {"number with a plus", R"({"coordinates":[+1,2],"type":"Point"})"},
        {"leading zero", R"({"coordinates":[01,2],"type":"Point"})"},
        {"bare fraction", R"({"coordinates":[1.,2],"type":"Point"})"},
        {"trailing comma", R"({"coordinates":[1,2,],"type":"Point"})"},
        {"text after the object", R"({"coordinates":[1,2],"type":"Point"} x)"},
        {"cut short", R"({"coordinates":[[1,2],[3,4)"},
        {"empty", ""},
    };
    for (const Row& row : rows) EXPECT_FALSE(read_text_shape(row.text)) << row.name;
}

}  // namespace
}  // namespace vuo
