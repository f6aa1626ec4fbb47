/*
 * Checks what validate_field_value accepts for a geo field and for a JSON field, and the exact
 * message it refuses with. Small builders make points, nested lists and bracket text of a chosen
 * depth, and shape_error turns each geo result into one string to compare. The limits are tested
 * from both sides: six levels of coordinates against seven, eight collections against nine,
 * 500,000 points against 500,001, and 256 levels of JSON against 257. A value can arrive as JSON
 * or as text holding JSON, and both ways are covered. The last test calls the depth helpers
 * directly.
 */
#include <gtest/gtest.h>

#include "kernel/validate/json_depth.h"
#include "kernel/validate/validate.h"

namespace vuo {
namespace {

Json point(Json coordinates) { return Json{{"type", "Point"}, {"coordinates", std::move(coordinates)}}; }

// Folds a result into one string, so a table row can expect either "ok" or a message in the same
// column.
std::string shape_error(const Json& value) {
    auto r = validate_field_value(geo_field("shape"), value);
    return r ? "ok" : r.error().message;
}

// The inner value counts as the first level, so the loop adds levels - 1 lists: nested_lists(3)
// gives [[[]]]. Moving v into each new list keeps the build from copying the nested value again at
// every step.
Json nested_lists(std::size_t levels, Json inner = Json::array()) {
    Json v = std::move(inner);
    for (std::size_t i = 1; i < levels; ++i) v = Json::array({std::move(v)});
    return v;
}

std::string nested_text(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// Each refused row has a single fault and expects the message for it, so a change in the order of
// the checks can show up here as a different message.
TEST(ValidateGeoTest, GeometriesAndTheirMessages) {
    struct Case {
        const char* name;
        Json value;
        const char* want;
    };
    // [1, 2] is already one level, so five wraps make six, the deepest that is accepted, and one
    // more makes seven.
    Json six = Json::array({1, 2});
    for (int i = 0; i < 5; ++i) six = Json::array({six});
    Json seven = Json::array({six});
    // The point itself is not a collection: after the loop it sits inside eight of them, and nine
    // adds the one that is refused.
    Json eight = point(Json::array({0, 0}));
    for (int i = 0; i < 8; ++i) eight = Json{{"type", "GeometryCollection"}, {"geometries", Json::array({eight})}};
    Json nine = Json{{"type", "GeometryCollection"}, {"geometries", Json::array({eight})}};
    // The rows "nope" and "[1]" are JSON strings read as text: the first does not parse, the
    // second parses but holds a list, so their messages differ.
    for (const auto& c : std::vector<Case>{
             {"corner", point(Json::array({180, -90})), "ok"},
             {"with height", point(Json::array({1, 2, 3})), "ok"},
             {"east of 180", point(Json::array({180.5, 0})), "longitude must be -180..180 and latitude -90..90"},
             {"north of 90", point(Json::array({0, 90.01})), "longitude must be -180..180 and latitude -90..90"},
             {"one number", point(Json::array({1})), "a position needs longitude and latitude"},
             {"four numbers", point(Json::array({1, 2, 3, 4})), "a position needs longitude and latitude"},
             {"empty", point(Json::array()), "a position needs longitude and latitude"},
             {"mixed", point(Json::array({Json::array({1, 2}), 3})), "coordinates must be lists of numbers"},
             {"not a list", point("1,2"), "coordinates must be lists of numbers"},
             {"six levels", Json{{"type", "MultiPolygon"}, {"coordinates", six}}, "ok"},
             {"seven levels", Json{{"type", "MultiPolygon"}, {"coordinates", seven}}, "coordinates are nested too deeply"},
             {"not JSON", "nope", "must be GeoJSON"},
             {"list text", "[1]", "GeoJSON must be an object"},
             {"number type", Json{{"type", 1}}, "GeoJSON needs a \"type\""},
             {"circle", Json{{"type", "Circle"}}, "unknown GeoJSON type Circle"},
             {"bare point", Json{{"type", "Point"}}, "a geometry needs \"coordinates\""},
             {"no features", Json{{"type", "FeatureCollection"}}, "a FeatureCollection needs \"features\""},
             {"no geometries", Json{{"type", "GeometryCollection"}, {"geometries", 1}},
              "a GeometryCollection needs \"geometries\""},
             {"null geometry", Json{{"type", "Feature"}, {"geometry", nullptr}}, "ok"},
             {"no geometry", Json{{"type", "Feature"}, {"properties", {{"a", 1}}}}, "ok"},
             {"bad geometry", Json{{"type", "Feature"}, {"geometry", point(Json::array({0, 91}))}},
              "longitude must be -180..180 and latitude -90..90"},
             {"eight collections", eight, "ok"},
             {"nine collections", nine, "GeoJSON is nested too deeply"},
         }) {
        EXPECT_EQ(shape_error(c.value), c.want) << c.name;
    }
}

TEST(ValidateGeoTest, CountsPointsAcrossAWholeCollection) {
    // Two features of 250,000 positions each; the counter runs across both.
    Json collection = {{"type", "FeatureCollection"}, {"features", Json::array()}};
    for (int f = 0; f < 2; ++f) {
        Json geometry = {{"type", "MultiPoint"}, {"coordinates", Json::array()}};
        auto& coordinates = geometry["coordinates"];
        for (int i = 0; i < 250000; ++i) coordinates.push_back(Json::array({0.5, 0.5}));
        // Moved, so that the 250,000 positions are not copied into the feature.
        collection["features"].push_back(Json{{"type", "Feature"}, {"geometry", std::move(geometry)}});
    }
    EXPECT_EQ(shape_error(collection), "ok");
    // One bare Point among the features brings the total from 500,000 to 500,001, which shows that
    // the limit itself is still allowed.
    collection["features"].push_back(point(Json::array({1, 1})));
    EXPECT_EQ(shape_error(collection), "GeoJSON has too many points");
}

// The text is given as a JSON string, and what comes back is the object it describes, not the
// string.
TEST(ValidateGeoTest, TextIsStoredParsed) {
    auto r = validate_field_value(geo_field("shape"), R"({"type":"Point","coordinates":[1,2]})");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, point(Json::array({1, 2})));
}

TEST(ValidateDepthTest, DeepValuesAreRefusedWithoutRecursion) {
    Field cfg = json_field("cfg");
    EXPECT_TRUE(validate_field_value(cfg, nested_lists(256)).ok());
    EXPECT_TRUE(validate_field_value(cfg, nested_text(256)).ok());
    EXPECT_EQ(*validate_field_value(cfg, nested_text(256)), nested_lists(256));
    // Takes the value by reference and gives back only a message, so a failed expectation never
    // has to print the nested value.
    auto message = [&](const Json& given) {
        auto r = validate_field_value(cfg, given);
        return r ? std::string("ok") : r.error().message;
    };
    // Copying or printing such values would recurse, so each is built once and only checked.
    for (std::size_t levels : {257u, 3000u, 200000u}) {
        EXPECT_EQ(message(nested_lists(levels)), "JSON is nested too deeply") << levels;
        // Json(...) wraps the brackets as a JSON string, so this checks the path that parses text,
        // while the line above checks a value already built.
        EXPECT_EQ(message(Json(nested_text(levels))), "JSON is nested too deeply") << levels;
    }
    // A deep text that is no JSON stays a text.
    std::string broken = std::string(3000, '[') + "x";
    // 3000 open brackets pass the depth limit, yet the text is kept unchanged because the x makes
    // it invalid JSON: bad syntax wins over depth here.
    EXPECT_EQ(*validate_field_value(cfg, broken), broken);

    // The feature and its properties object add two levels around the lists: 300 becomes 302 and
    // is refused, while the 250 further down becomes 252 and fits in 256.
    Json props = nested_lists(300);
    Json feature = {{"type", "Feature"}, {"geometry", nullptr}, {"properties", {{"deep", props}}}};
    EXPECT_EQ(shape_error(feature), "GeoJSON is nested too deeply");
    EXPECT_EQ(shape_error(feature.dump()), "GeoJSON is nested too deeply");
    Json shallow = {{"type", "Feature"}, {"geometry", nullptr}, {"properties", {{"deep", nested_lists(250)}}}};
    EXPECT_EQ(shape_error(shallow), "ok");
}

// Depth counts containers only: 5 has depth 0, an empty list depth 1, {"a": [1]} depth 2 and {"a":
// [{}]} depth 3. The helper answers true only when the depth is above the given limit.
TEST(ValidateDepthTest, DepthHelpers) {
    EXPECT_FALSE(json_deeper_than(Json(5), 0));
    EXPECT_TRUE(json_deeper_than(Json::array(), 0));
    EXPECT_FALSE(json_deeper_than(Json{{"a", Json::array({1})}}, 2));
    EXPECT_TRUE(json_deeper_than(Json{{"a", Json::array({Json::object()})}}, 2));
    // Starts as true so that the check after the call proves the parser cleared it.
    bool too_deep = true;
    auto v = parse_json_limited(" [1, {\"a\": []}] ", 3, too_deep);
    ASSERT_TRUE(v.has_value());
    EXPECT_FALSE(too_deep);
    EXPECT_FALSE(parse_json_limited("[1,", 3, too_deep).has_value());
    // Text past the limit still gives a value here, unlike broken text, so a caller has to look at
    // too_deep before using the result.
    EXPECT_TRUE(parse_json_limited("[[[[]]]]", 3, too_deep).has_value());
    EXPECT_TRUE(too_deep);
}

}  // namespace
}  // namespace vuo
