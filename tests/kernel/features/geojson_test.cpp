// GeoJSON read into features and written back, and the plain-text search over stored features.
#include <gtest/gtest.h>

#include "kernel/features/feature_object.h"
#include "kernel/features/geojson.h"
#include "kernel/validate/json_depth.h"

namespace vuo {
namespace {

// Parses a test's JSON text into a value. Text that does not parse throws with the text in the
// message, so a typo in a table row shows up as a broken fixture and can't be mistaken for the
// refusal a case expects. The details in the fault are dropped.
Json geojson_value(const std::string& text) {
    JsonFault fault;
    auto v = read_json_text(text, fault);
    if (!v) throw std::runtime_error("test JSON does not parse: " + text);
    return *v;
}

// Wraps raw data as a stored document of kind "features". Nothing is checked, so a test can store
// odd shapes such as a numeric fid or data without properties.
Document geojson_doc(const std::string& id, Json data) {
    Document d;
    d.id = id;
    d.kind = "features";
    d.data = std::move(data);
    return d;
}

// Each row gives either an item count or the whole refusal message, compared word for word, so
// rewording an error in the reader breaks this test. Positions in messages count from 1: in the
// array whose second entry is 5, the refusal names "feature 2".
TEST(GeoJsonItemsTest, WhatCountsAsItemsAndHowTheyFail) {
    struct Case {
        const char* name;
        const char* text;
        int items;            // -1: refused
        const char* message;  // when refused
    } cases[] = {
        {"empty collection", R"({"type":"FeatureCollection","features":[]})", 0, ""},
        {"empty array", "[]", 0, ""},
        {"bare point", R"({"type":"Point","coordinates":[1,2]})", 1, ""},
        {"array of two", R"([{"type":"Feature","geometry":null},{"type":"Point","coordinates":[1,2]}])", 2, ""},
        {"full features", R"({"type":"FeatureCollection","features":[{"type":"Feature","id":7,"geometry":{"type":"Point","coordinates":[1,2]},"properties":{"name":"A","n":[1,{"b":2}]}},{"type":"LineString","coordinates":[[0,0],[1,1]]}]})", 2, ""},
        {"not an object", "5", -1, "this is not GeoJSON"},
        {"no type", R"({"features":[]})", -1, "this is not GeoJSON: it has no \"type\""},
        {"collection without list", R"({"type":"FeatureCollection","features":{}})", -1,
         "a FeatureCollection needs \"features\""},
        {"number item", R"([{"type":"Feature","geometry":null},5])", -1, "feature 2: a feature must be an object"},
        {"bad geometry", R"({"type":"FeatureCollection","features":[{"type":"Feature","geometry":{"type":"Point"}}]})", -1,
         "feature 1: a geometry needs \"coordinates\""},
        {"typeless item", R"([{"coordinates":[1,2]}])", -1, "feature 1: GeoJSON needs a \"type\""},
    };
    for (const auto& c : cases) {
        // Kept as a const named value so that this call can only read from it; the second call
        // gets a temporary instead, which the reader may take apart.
        const Json value = geojson_value(c.text);
        auto r = geojson_items(value);
        // Handing the value over moves its parts out; what is read stays the same.
        auto moved = geojson_items(geojson_value(c.text));
        // Both results must agree on success before either is opened, since the branches below
        // look only at r to decide whether to read an error or a list.
        ASSERT_EQ(moved.ok(), r.ok()) << c.name;
        if (!r.ok()) {
            EXPECT_EQ(moved.error().message, r.error().message) << c.name;
        } else {
            // Equal sizes are asserted first because the loop indexes both lists with the size of
            // r.
            ASSERT_EQ(moved->size(), r->size()) << c.name;
            for (std::size_t i = 0; i < r->size(); ++i) {
                EXPECT_EQ((*moved)[i].fid, (*r)[i].fid) << c.name;
                EXPECT_EQ((*moved)[i].label, (*r)[i].label) << c.name;
                EXPECT_EQ((*moved)[i].geometry, (*r)[i].geometry) << c.name;
                EXPECT_EQ((*moved)[i].properties, (*r)[i].properties) << c.name;
            }
        }
        if (c.items < 0) {
            ASSERT_FALSE(r.ok()) << c.name;
            EXPECT_EQ(r.error().kind, ErrorKind::invalid) << c.name;
            EXPECT_EQ(r.error().message, c.message) << c.name;
        } else {
            ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message;
            // The cast keeps the comparison unsigned on both sides; the -1 marker never gets here,
            // as the branch above takes negative counts.
            EXPECT_EQ(r->size(), static_cast<std::size_t>(c.items)) << c.name;
        }
    }
    // A geometry without a Feature around it still becomes one item: the geometry is kept, fid and
    // label stay unset, and properties are an empty object, not null.
    auto bare = geojson_items(geojson_value(R"({"type":"Point","coordinates":[1,2]})"));
    EXPECT_FALSE(bare->at(0).fid);
    EXPECT_FALSE(bare->at(0).label);
    EXPECT_EQ(bare->at(0).properties, Json::object());
    EXPECT_EQ((*bare->at(0).geometry)["type"], "Point");
}

// Number ids turn into text, so 42 becomes "42" and 1.5 becomes "1.5", while a boolean id is
// ignored without an error. In the "label order" row the label 5 is not text, so it is passed over
// and name "N" wins over title "T".
TEST(GeoJsonItemsTest, IdsLabelsAndGeometryOfAFeature) {
    struct Case {
        const char* name;
        const char* text;
        // An unset value means the reader must leave the field empty; an empty string would not
        // match it.
        std::optional<std::string> fid, label;
        bool geometry;
    } cases[] = {
        {"number id", R"({"type":"Feature","id":42,"geometry":null})", "42", std::nullopt, false},
        {"fraction id", R"({"type":"Feature","id":1.5})", "1.5", std::nullopt, false},
        {"text id", R"({"type":"Feature","id":"a-1"})", "a-1", std::nullopt, false},
        {"boolean id", R"({"type":"Feature","id":true})", std::nullopt, std::nullopt, false},
        {"label order", R"({"type":"Feature","properties":{"label":5,"name":"N","title":"T"}})", std::nullopt, "N", false},
        {"title last", R"({"type":"Feature","properties":{"title":"T"}})", std::nullopt, "T", false},
        {"with geometry", R"({"type":"Feature","geometry":{"type":"Point","coordinates":[1,2]},"properties":7})",
         std::nullopt, std::nullopt, true},
    };
    for (const auto& c : cases) {
        auto f = read_feature_object(geojson_value(c.text));
        ASSERT_TRUE(f.ok()) << c.name;
        EXPECT_EQ(f->fid, c.fid) << c.name;
        EXPECT_EQ(f->label, c.label) << c.name;
        EXPECT_EQ(f->geometry.has_value(), c.geometry) << c.name;
        // Holds for every row, including those with no properties and the one where properties is
        // the number 7, so callers can rely on getting an object.
        EXPECT_TRUE(f->properties.is_object()) << c.name;
    }
    // A Feature as geometry passes the reader; the store refuses it.
    auto wrapped = read_feature_object(geojson_value(R"({"type":"Feature","geometry":{"type":"Feature","geometry":null}})"));
    EXPECT_TRUE(wrapped.ok());

    // A coordinate that is not a number is expected as null, with its place in the array kept: 1.5
    // and NaN give [1.5, null].
    NewFeature p = point_geometry(1.5, std::nan(""), Json{{"a", 1}});
    EXPECT_EQ(*p.geometry, (Json{{"type", "Point"}, {"coordinates", {1.5, nullptr}}}));
    EXPECT_EQ(p.properties, (Json{{"a", 1}}));
}

// The written "id" is the document's id, not the fid from the source. A fid is written only when
// stored as text: 3 comes out as null, "x" is kept. Source and seq do not appear in the output,
// and missing parts are written as null or an empty object, so the keys are the same.
TEST(GeoJsonWriteTest, StoredFeaturesBecomeFeatures) {
    Document bare = geojson_doc("f1", Json{{"source", "s"}, {"seq", 0}, {"fid", 3}});
    Document full = geojson_doc("f2", Json{{"source", "s"},
                                           {"seq", 1},
                                           {"fid", "x"},
                                           {"label", "L"},
                                           {"geometry", {{"type", "Point"}, {"coordinates", {1, 2}}}},
                                           {"properties", {{"k", "v"}}}});
    Json fc = feature_collection({bare, full});
    EXPECT_EQ(fc["type"], "FeatureCollection");
    ASSERT_EQ(fc["features"].size(), 2u);
    EXPECT_EQ(fc["features"][0], (Json{{"type", "Feature"},
                                       {"id", "f1"},
                                       {"label", nullptr},
                                       {"fid", nullptr},
                                       {"geometry", nullptr},
                                       {"properties", Json::object()}}));
    EXPECT_EQ(fc["features"][1]["fid"], "x");
    EXPECT_EQ(fc["features"][1]["properties"], (Json{{"k", "v"}}));
    EXPECT_EQ(feature_properties(bare), Json::object());

    // Fid, label and geometry come from the stored document, but the given properties replace the
    // stored ones: the result holds only score, and k is gone.
    NewFeature copy = feature_json(full, Json{{"score", 0.5}});
    EXPECT_EQ(copy.fid, "x");
    EXPECT_EQ(copy.label, "L");
    EXPECT_EQ((*copy.geometry)["type"], "Point");
    EXPECT_EQ(copy.properties, (Json{{"score", 0.5}}));
    EXPECT_FALSE(feature_json(bare, Json::object()).fid);
}

// Matching ignores case and looks for the query inside the text of a value, so "12" is found in
// 12.5 and a list is searched as its compact JSON, "[1,2]". Null values, property names and the
// fid do not count. Several rows lack a label or properties, which must not cause a failure.
TEST(GeoJsonSearchTest, MatchesLabelsAndPropertyValuesOnly) {
    struct Case {
        const char* name;
        const char* text;
        Json data;
        bool match;
    } cases[] = {
        {"label in capitals", "road", {{"label", "ROAD works"}}, true},
        {"mixed case property", "road", {{"properties", {{"name", "Road 7"}}}}, true},
        {"number as text", "12", {{"properties", {{"len", 12.5}}}}, true},
        {"null never", "null", {{"properties", {{"gone", nullptr}}}}, false},
        {"names are not searched", "road", {{"properties", {{"road", 1}}}}, false},
        {"fid is not searched", "abc", {{"fid", "abc"}, {"properties", Json::object()}}, false},
        {"full unicode", "straße", {{"label", "STRASSE"}, {"properties", {{"n", "GROẞE STRAßE"}}}}, true},
        {"list value", "[1,2]", {{"properties", {{"l", {1, 2}}}}}, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(feature_matches_text(c.text, geojson_doc("x", c.data)), c.match) << c.name;

    // All ten documents match, so only the limit of 3 can shorten the result, and the ids d0 to d2
    // show that the first matches are kept in input order.
    std::vector<Document> docs;
    for (int i = 0; i < 10; ++i) docs.push_back(geojson_doc("d" + std::to_string(i), Json{{"label", "Road"}}));
    auto three = filter_features(docs, "road", 3);
    ASSERT_EQ(three.size(), 3u);
    EXPECT_EQ(three[0].id, "d0");
    EXPECT_EQ(three[2].id, "d2");
}

}  // namespace
}  // namespace vuo
