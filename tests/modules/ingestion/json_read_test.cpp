// JSON lists of objects and the whole-file refusals of JSON and GeoJSON files.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>

#include "modules/ingestion/byte_source.h"
#include "modules/ingestion/geojson_rows.h"
#include "modules/ingestion/table.h"

using namespace vuo;

namespace {

// These tests feed in-memory bytes to the table reader and check its three outcomes: a refusal of
// the whole file, a row, or a skipped item with a message and its row number counted from 1. Small
// inputs are compared with written-out results, and the limits are tried at the last accepted size
// and one past it. The last two tests compare the reader with a second path instead, either the
// same item parsed alone or the same number parsed by the JSON library. That second path supplies
// the expected value, so a change in how rows are built must keep both paths in step. The tests
// share the messages and small helpers here but no changing state.
const char* kNotJson = "The file is not valid JSON. Check that it is complete and try again.";
const char* kNotList = "A JSON file must hold a list of objects, or GeoJSON.";
const char* kTooDeep = "The file is nested too deeply: more than 256 levels of lists and objects.";

// The defaults stand for a plain JSON load with no mapping; the GeoJSON tests pass their format
// explicitly.
Result<TableRead> json_read(const std::string& bytes, FileFormat format = FileFormat::json, ImportOptions options = {}) {
    return read_table_file(bytes, format, options);
}

TEST(JsonReadTest, RefusesWholeFiles) {
    struct Case {
        const char* name;
        std::string bytes;
        FileFormat format;
        const char* error;
    };
    // Where a file has two faults, the message shows which is found first. The deep list never
    // closes its 100000 brackets, yet the depth is reported and not the missing end, so reading
    // has to stop at the limit. The two broken texts around 1e400 must stay invalid JSON, although
    // a well-placed 1e400 costs no more than its own row. The UTF-16 texts give their length of 4
    // because the zero byte would otherwise end them early.
    const Case cases[] = {
        {"two documents", "[{\"a\":1}] [{\"a\":2}]", FileFormat::json, kNotJson},
        {"cut", "[{\"a\":1},{\"a\":", FileFormat::json, kNotJson},
        {"invalid UTF-8 in a text", "[{\"a\":\"caf\xC3\"}]", FileFormat::json, kNotJson},
        {"empty", "", FileFormat::json, kNotJson},
        {"a number where a name goes", "[{1e400:1}]", FileFormat::json, kNotJson},
        {"broken number kept broken", "[{\"a\":--1e400}]", FileFormat::json, kNotJson},
        {"not objects", "[1,2]", FileFormat::json, "Item 1 in the list is not an object."},
        {"second not an object", "[{\"a\":1},2]", FileFormat::json, "Item 2 in the list is not an object."},
        {"rows member", "{\"rows\":[]}", FileFormat::json, kNotList},
        {"type not a text", "{\"type\":5}", FileFormat::json, kNotList},
        {"a text", "\"x\"", FileFormat::json, kNotList},
        {"null", "null", FileFormat::json, kNotList},
        {"no type as GeoJSON", "{\"features\":[]}", FileFormat::geojson, "This file is not GeoJSON."},
        {"a number as GeoJSON", "5", FileFormat::geojson, "This file is not GeoJSON."},
        {"features missing", "{\"type\":\"FeatureCollection\"}", FileFormat::geojson, "This GeoJSON has no list of features."},
        {"features null", "{\"type\":\"FeatureCollection\",\"features\":null}", FileFormat::geojson,
         "This GeoJSON has no list of features."},
        {"features an object", "{\"features\":{},\"type\":\"FeatureCollection\"}", FileFormat::geojson,
         "This GeoJSON has no list of features."},
        // A text there once went to the object's builder without its member name and stopped the process.
        {"features a text before the type", "{\"features\":\"abc\",\"type\":\"FeatureCollection\"}", FileFormat::geojson,
         "This GeoJSON has no list of features."},
        {"features a text", "{\"type\":\"FeatureCollection\",\"features\":\"abc\"}", FileFormat::geojson,
         "This GeoJSON has no list of features."},
        {"deep list", std::string(100000, '['), FileFormat::json, kTooDeep},
        {"deep GeoJSON", "{\"type\":\"FeatureCollection\",\"features\":" + std::string(300, '[') + std::string(300, ']') + "}",
         FileFormat::geojson, kTooDeep},
        {"deep inside an element", "[{\"a\":" + std::string(300, '[') + std::string(300, ']') + "}]", FileFormat::json, kTooDeep},
        {"UTF-16", std::string("\xFE\xFF\0[", 4), FileFormat::json, "This file is in UTF-16. Save it as UTF-8 and load it again."},
        {"UTF-16 GeoJSON", std::string("\xFF\xFE{\0", 4), FileFormat::geojson, "This file is in UTF-16. Save it as UTF-8 and load it again."},
    };
    for (const auto& c : cases) {
        auto read = json_read(c.bytes, c.format);
        // This has to stop the test on an unexpected success, because the next lines read the
        // error.
        ASSERT_FALSE(read) << c.name;
        EXPECT_EQ(read.error().kind, ErrorKind::invalid) << c.name;
        EXPECT_EQ(read.error().message, c.error) << c.name;
    }
}

TEST(JsonReadTest, ReadsListsOfObjects) {
    // The three bytes in front are the UTF-8 byte order mark; they must be passed over and not
    // read as broken JSON.
    auto bom = json_read("\xEF\xBB\xBF[{\"a\":1}]");
    ASSERT_TRUE(bom) << bom.error().message;
    EXPECT_EQ(bom->total_rows, 1);
    EXPECT_EQ(bom->format, FileFormat::json);
    EXPECT_FALSE(bom->delimiter);

    // Columns are the union of the keys of both objects, sorted by name: b, a and then c, a give
    // a, b, c. The second object has no b, and asking for it gives null.
    auto keyed = json_read(R"([{"b":1,"a":2},{"c":3,"a":4}])");
    ASSERT_TRUE(keyed);
    std::vector<std::string> names;
    for (const auto& c : keyed->columns) names.push_back(c.name);
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_TRUE(keyed->rows[1].properties["b"].is_null());

    // A "type" on the second item does not turn the list into GeoJSON. In ReadsGeoJson below, a
    // list that starts with a Feature does switch, even when plain JSON was asked for.
    auto typed = json_read(R"([{"a":1},{"type":"Feature"}])");
    ASSERT_TRUE(typed) << typed.error().message;
    names.clear();
    for (const auto& c : typed->columns) names.push_back(c.name);
    EXPECT_EQ(names, (std::vector<std::string>{"a", "type"}));
    EXPECT_EQ(typed->format, FileFormat::json);

    // An empty list is a valid file with no rows, unlike an empty file, which is refused.
    auto empty = json_read("[]");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->total_rows, 0);
    EXPECT_TRUE(empty->columns.empty());

    // A number beyond the range of a double costs its own row and not the file. Items 2 and 4 are
    // skipped, so 2 rows and 2 skipped make a total of 4, and the messages quote each number
    // exactly as it was written.
    auto large = json_read(R"([{"a":1},{"a":1e400},{"a":2},{"a":-1E+999}])");
    ASSERT_TRUE(large) << large.error().message;
    EXPECT_EQ(large->rows.size(), 2u);
    EXPECT_EQ(large->skipped, 2);
    EXPECT_EQ(large->total_rows, 4);
    EXPECT_EQ(large->errors.dump(),
              R"([{"message":"the number 1e400 is too large to store","row":2},{"message":"the number -1E+999 is too large to store","row":4}])");

    // A mapping applies to lists of objects; values keep their JSON kinds.
    ImportOptions options;
    options.mapping = *parse_mapping(Json::parse(R"({"lat":"y","lon":"x","types":{"n":"int"}})"));
    auto mapped = json_read(R"([{"y":1.5,"x":2,"n":3.0,"id":7,"tags":[1,2]}])", FileFormat::json, options);
    ASSERT_TRUE(mapped) << mapped.error().message;
    // The mapping takes x and y out of the properties and puts them in the point with x first,
    // giving [2.0,1.5]. The type int turns 3.0 into 3, the id also becomes the fid "7", and the
    // list in tags is stored as its JSON text.
    ASSERT_EQ(mapped->rows.size(), 1u);
    ASSERT_TRUE(mapped->rows[0].written_geometry);
    EXPECT_EQ(mapped->rows[0].written_geometry->text, R"({"coordinates":[2.0,1.5],"type":"Point"})");
    EXPECT_EQ(mapped->rows[0].fid, "7");
    EXPECT_EQ(mapped->rows[0].properties.dump(), R"({"id":7,"n":3,"tags":"[1,2]"})");
}

TEST(JsonReadTest, ListLimits) {
    // The list is left without its closing bracket so that each read below can add its own ending.
    // An empty object still counts as a row, which keeps half a million of them small.
    std::string list = "[";
    for (int i = 0; i < 500000; ++i) list += i ? ",{}" : "{}";
    auto most = json_read(list + "]");
    ASSERT_TRUE(most) << most.error().message;
    EXPECT_EQ(most->total_rows, 500000);
    auto too_many = json_read(list + ",{}]");
    ASSERT_FALSE(too_many);
    EXPECT_EQ(too_many.error().message,
              "This file has more than 500000 rows. Split it into smaller files and load them one after another.");
    // The row limit is told before a later element that is no object.
    auto limit_first = json_read(list + ",{},5]");
    ASSERT_FALSE(limit_first);
    EXPECT_EQ(limit_first.error().message, too_many.error().message);

    // The keys of all objects count: one wide object, and a second one that brings the last key.
    auto keys = [](int n) {
        std::string out = "[{";
        // The first object gets n-1 keys and the second gets the last one. With n = 10001 the
        // first object holds exactly 10000, which is still allowed, so the refusal must come from
        // counting keys across objects.
        for (int i = 0; i < n - 1; ++i) out += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":1";
        return out + "},{\"k" + std::to_string(n - 1) + "\":2}]";
    };
    auto wide = json_read(keys(10000));
    ASSERT_TRUE(wide) << wide.error().message;
    EXPECT_EQ(wide->columns.size(), 10000u);
    auto too_wide = json_read(keys(10001));
    ASSERT_FALSE(too_wide);
    EXPECT_EQ(too_wide.error().message,
              "This file has more than 10000 columns. Keep the columns you need and load it again.");
}

TEST(JsonReadTest, ReadsGeoJson) {
    const std::string point = R"({"type":"Point","coordinates":[1,2]})";
    const std::string feature = R"({"type":"Feature","id":7,"properties":{"name":"a","n":1},"geometry":)" + point + "}";

    // The caller asks for plain JSON, but the list holds a Feature, so the result reports geojson
    // as its format. The label "a" comes from the name property and the fid from the id.
    auto disguised = json_read("[" + feature + "]");
    ASSERT_TRUE(disguised) << disguised.error().message;
    EXPECT_EQ(disguised->format, FileFormat::geojson);
    EXPECT_EQ(disguised->geometry, "geojson");
    ASSERT_EQ(disguised->rows.size(), 1u);
    EXPECT_EQ(disguised->rows[0].fid, "7");
    EXPECT_EQ(disguised->rows[0].label, "a");
    EXPECT_EQ(disguised->types.dump(), R"({"n":"int","name":"text"})");

    struct Case {
        const char* name;
        std::string bytes;
        std::int64_t rows, skipped;
        // An empty text leaves the errors unchecked, while "[]" demands that there are none.
        std::string errors;
    };
    // A collection has to be recognised whether its type comes before or after the features. A
    // member called features inside a Feature means nothing: that case gives one row although its
    // list holds a bare 1. A collection nested as an item is refused as item 2, and the items on
    // both sides of it still become rows.
    const Case cases[] = {
        {"bare point", point, 1, 0, "[]"},
        {"single feature", feature, 1, 0, "[]"},
        {"collection", R"({"type":"FeatureCollection","features":[)" + feature + "," + point + "]}", 2, 0, "[]"},
        {"features before the type", R"({"features":[)" + feature + R"(],"name":"x","type":"FeatureCollection"})", 1, 0, "[]"},
        {"a collection as an item", "[" + feature + R"(,{"type":"FeatureCollection","features":[]},)" + point + "]", 2, 1,
         R"([{"message":"this item is not a single feature","row":2}])"},
        {"bad items", R"([5,{"type":"Point","coordinates":[1]},{"a":1}])", 0, 3, ""},
        {"a number too large", R"({"type":"FeatureCollection","features":[)" + feature +
         R"(,{"type":"Feature","properties":{"v":1e400},"geometry":null}]})", 1, 1,
         R"([{"message":"the number 1e400 is too large to store","row":2}])"},
        {"a Feature with features", R"({"features":[1],"type":"Feature","properties":{},"geometry":null})", 1, 0, "[]"},
        // Members after the list: a lists and objects nested two deep there once read as one more item.
        {"members after the features", R"({"type":"FeatureCollection","features":[)" + feature +
         R"(],"crs":{"type":"name","properties":{"name":"urn:ogc:def:crs:OGC:1.3:CRS84"}},"bbox":[[1.5,2]]})", 1, 0, "[]"},
    };
    for (const auto& c : cases) {
        auto read = json_read(c.bytes, FileFormat::geojson);
        ASSERT_TRUE(read) << c.name << ": " << read.error().message;
        EXPECT_EQ(static_cast<std::int64_t>(read->rows.size()), c.rows) << c.name;
        EXPECT_EQ(read->skipped, c.skipped) << c.name;
        // Each item must end up either as a row or as skipped, so none can vanish unnoticed.
        EXPECT_EQ(read->total_rows, c.rows + c.skipped) << c.name;
        if (!c.errors.empty()) {
            EXPECT_EQ(read->errors.dump(), c.errors) << c.name;
        }
    }
    // These are the bad items from the table again, now with their messages. The first and third
    // are pinned here; the wording for the one-number point in between is left open.
    auto bad = json_read(R"([5,{"type":"Point","coordinates":[1]},{"a":1}])", FileFormat::geojson);
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->errors[0]["message"], "this is not GeoJSON");
    EXPECT_EQ(bad->errors[2]["message"], "this is not GeoJSON: it has no \"type\"");

    // The mapping applies to lists of objects only.
    ImportOptions options;
    options.mapping = *parse_mapping(Json::parse(R"({"lat":"n","lon":"n","properties":["zz"],"types":{"n":"bool"}})"));
    auto unmapped = json_read(feature, FileFormat::geojson, options);
    ASSERT_TRUE(unmapped) << unmapped.error().message;
    // Had the mapping been applied, n would be a bool, the point would be built from n, and just
    // zz would be kept. The properties and the geometry come through unchanged instead, and the
    // mapping reported back is empty.
    EXPECT_EQ(unmapped->rows[0].properties.dump(), R"({"n":1,"name":"a"})");
    EXPECT_EQ(unmapped->rows[0].geometry->dump(), R"({"coordinates":[1,2],"type":"Point"})");
    EXPECT_EQ(mapping_to_json(unmapped->mapping).dump(), "{}");

    std::string items = R"({"type":"FeatureCollection","features":[)";
    // The collection stays open here too, so the same text serves for exactly 500000 items and for
    // one more.
    for (int i = 0; i < 500000; ++i) items += i ? "," + point : point;
    auto most = json_read(items + "]}", FileFormat::geojson);
    ASSERT_TRUE(most) << most.error().message;
    EXPECT_EQ(most->total_rows, 500000);
    auto too_many = json_read(items + "," + point + "]}", FileFormat::geojson);
    ASSERT_FALSE(too_many);
    EXPECT_EQ(too_many.error().message,
              "This file has more than 500000 rows. Split it into smaller files and load them one after another.");
}

// What one item gives when it is parsed on its own: its row, or its refusal.
struct JsonReadAlone {
    std::optional<NewFeature> row;
    std::string refusal;
};

// The result holds a flag, so two tests are needed: the first for the call itself, the second for
// whether the item gave a row. When it gave none, the refusal holds the text that the streamed
// reading must match.
JsonReadAlone json_read_alone(const std::string& item) {
    JsonReadAlone out;
    NewFeature row;
    auto one = geojson_item_row(Json::parse(item), row, out.refusal);
    if (one && *one) out.row = std::move(row);
    return out;
}

// Rows are compared as text because the JSON library treats 1 and 1.0 as equal, while their dumps
// differ. A change from whole number to fraction therefore shows, and a failure prints both rows
// in full.
std::string json_read_row_text(const NewFeature& f) {
    return f.fid.value_or("-") + " | " + f.label.value_or("-") + " | " + (f.geometry ? f.geometry->dump() : "-") +
           " | " + f.properties.dump();
}

TEST(JsonReadTest, StreamedItemsReadAsEachItemParsedAlone) {
    // The streamed reading builds items its own way, reads their numbers itself and leaves out what the
    // scan does not need; none of that may change a row or a refusal.
    std::string ring;
    // The remainder by 19 makes the twentieth position (k = 19) equal to the first,
    // 10.123456,-40.654321, which closes the ring as a polygon needs.
    for (int k = 0; k < 20; ++k) ring += (k ? ",[" : "[") + std::to_string(10 + k % 19) + ".123456," + std::to_string(-40 - k % 19) + ".654321]";
    struct Case {
        const char* name;
        std::string item;
        const char* too_large = nullptr;  // the number that refuses the item
    };
    // The numbers sit on the edges where their kind or value changes. 18446744073709551615 is the
    // largest unsigned 64-bit number and the next one no longer fits; -9223372036854775808 is the
    // lowest signed one. 1e-400 is too small for a double and reads as zero, which is no refusal,
    // unlike 1e999. For repeated names and odd shapes no result is written down: whatever the item
    // gives when parsed alone is what the stream must give.
    const Case cases[] = {
        {"floats", R"({"type":"Feature","id":1.5,"properties":{"a":0.1,"b":-0.0,"c":1E5,"d":1e+5,"e":2.2250738585072011e-308,"f":4.9e-324,"g":1e-400,"h":123456789012345678901234567890.5,"i":1.7976931348623157e308,"j":0.30000000000000004,"k":-123.456789,"l":5e-324,"m":2.4703282292062327e-324},"geometry":{"type":"Point","coordinates":[-179.999999,89.9999995]}})"},
        {"integers", R"({"type":"Feature","id":-0,"properties":{"a":0,"b":-0,"c":18446744073709551615,"d":-9223372036854775808,"e":18446744073709551616,"f":-9223372036854775809},"geometry":{"type":"Point","coordinates":[1,-2]}})"},
        {"repeated names", R"({"type":"Feature","properties":{"a":1,"a":[1,2.5],"b":{"c":1},"b":2},"geometry":{"type":"Point","coordinates":[1,2],"coordinates":[3.5,4]}})"},
        {"repeated properties", R"({"type":"Feature","properties":{"a":1},"properties":{"b":[2.5],"name":"second"},"geometry":null})"},
        {"properties not an object", R"({"type":"Feature","properties":[1,{"a":2.5}],"geometry":null})"},
        {"nested lists", R"({"type":"Feature","properties":{"m":[[[]],[[1.5,[2]],{}],[],{"n":[{"o":[0.25]}]}]},"geometry":null})"},
        {"polygon", R"({"type":"Feature","id":"p","properties":{"title":"t"},"geometry":{"type":"Polygon","coordinates":[[)" + ring + "]]}}"},
        {"bare geometry with properties", R"({"properties":{"a":1.25},"type":"Point","coordinates":[1.5,2.5]})"},
        {"geometry collection", R"({"type":"GeometryCollection","geometries":[{"type":"Point","coordinates":[1.5,2.5]},{"type":"LineString","coordinates":[[1,2],[3.25,4e0]]}]})"},
        {"a position out of range", R"({"type":"Feature","properties":{},"geometry":{"type":"Point","coordinates":[181.5,0.5]}})"},
        {"a position of one number", R"({"type":"Feature","properties":{"a":1},"geometry":{"type":"Point","coordinates":[1.5]}})"},
        {"a list as an item", R"([{"type":"Point","coordinates":[1.5,2]}])"},
        {"a collection of one", R"({"type":"FeatureCollection","features":[{"type":"Feature","properties":{"name":"in","v":[0.5]},"geometry":null}]})"},
        {"texts", R"({"type":"Feature","properties":{"a rather long member name":"a\"b\\\u00e9\n","t":")" + std::string(100, 'x') + R"(","u":"1.5"},"geometry":null})"},
        {"a number too large in the properties", R"({"type":"Feature","properties":{"v":[1,{"w":-1e400}]},"geometry":null})", "-1e400"},
        {"a number too large in the shape", R"({"type":"Feature","properties":{"name":"z"},"geometry":{"type":"Point","coordinates":[1e999,0]}})", "1e999"},
    };
    // The scan stops building properties once it holds the 1,000 it profiles: the cases come after that.
    const std::string plain = R"({"type":"Feature","properties":{"name":"plain","n":1.5},"geometry":{"type":"Point","coordinates":[1,2]}})";
    std::string body;
    for (int i = 0; i < 1001; ++i) body += (i ? "," : "") + plain;
    for (const auto& c : cases) body += "," + c.item;
    // The same items go through as a collection and as a bare list, and both must give identical
    // rows and refusals.
    for (const std::string& bytes : {R"({"type":"FeatureCollection","features":[)" + body + "]}", "[" + body + "]"}) {
        auto read = json_read(bytes, FileFormat::geojson);
        ASSERT_TRUE(read) << read.error().message;
        // Rows and refusals arrive in two separate lists, each in file order, so each needs its
        // own position. The 1001 plain items fill rows 0 to 1000, so the first case is looked for
        // at row 1001. Refusals name the item's place in the file instead, 1002 for the first
        // case.
        std::size_t row = 1001, refused = 0;
        for (std::size_t i = 0; i < std::size(cases); ++i) {
            const Case& c = cases[i];
            // The library's parse throws on a number too large for a double, so for these items
            // the expected refusal is put together by hand.
            auto alone = c.too_large ? JsonReadAlone{std::nullopt, std::string("the number ") + c.too_large + " is too large to store"}
                                     : json_read_alone(c.item);
            if (alone.row) {
                ASSERT_LT(row, read->rows.size()) << c.name;
                EXPECT_EQ(json_read_row_text(read->rows[row]), json_read_row_text(*alone.row)) << c.name;
                ++row;
                continue;
            }
            ASSERT_LT(refused, read->errors.size()) << c.name;
            EXPECT_EQ(read->errors[refused]["row"], static_cast<std::int64_t>(1002 + i)) << c.name;
            EXPECT_EQ(read->errors[refused]["message"], alone.refusal) << c.name;
            ++refused;
        }
        // Both lists must be used up exactly; an extra row or refusal would pass the checks inside
        // the loop.
        EXPECT_EQ(row, read->rows.size());
        EXPECT_EQ(static_cast<std::size_t>(read->skipped), refused);
        EXPECT_EQ(read->total_rows, static_cast<std::int64_t>(1001 + std::size(cases)));
    }

    // A number across the edge of two chunks of the file.
    for (const char* number : {"-12.5e-3", "123456", "0.000244140625", "1e400"}) {
        // The number starts this many bytes before the chunk ends. "123456" is cut inside for 1 to
        // 5, ends exactly on the edge at 6, and lies wholly before it at 7 and 8.
        for (std::size_t before = 1; before < 9; ++before) {
            std::string head = R"({"type":"FeatureCollection","features":[{"type":"Feature","properties":{"pad":")";
            const std::string middle = R"(","v":)";
            // The padding makes everything in front of the number exactly kByteChunk - before
            // bytes long. The sum is unsigned, so the chunk must be larger than the fixed text
            // around the padding or the length would wrap.
            head += std::string(kByteChunk - before - head.size() - middle.size(), 'p') + middle;
            // The item starts at the brace after "[", so it is the same feature without the
            // collection around it.
            std::string item = head.substr(head.find("[{") + 1) + number + R"(},"geometry":null})";
            auto read = json_read(head + number + R"(},"geometry":null}]})", FileFormat::geojson);
            ASSERT_TRUE(read) << number << " " << before;
            if (std::string(number) == "1e400") {
                EXPECT_EQ(read->skipped, 1) << before;
                continue;
            }
            auto alone = json_read_alone(item);
            ASSERT_TRUE(alone.row && read->rows.size() == 1) << number << " " << before;
            EXPECT_EQ(read->rows[0].properties["v"].dump(), alone.row->properties["v"].dump()) << number << " " << before;
        }
    }
}

TEST(JsonReadTest, NumbersReadAsTheLibraryReadsThem) {
    // The reader reads fractions and exponents itself; each value must be the very double the library's
    // own parse gives for the same text.
    std::mt19937_64 random(20261217);
    // These are the hard roundings that random texts would rarely hit. 9007199254740993.0 is 2^53
    // + 1, which no double can hold, so it must round to the even neighbour 9007199254740992.
    std::vector<std::string> texts = {"0.0", "-0.0", "1E5", "1e+5", "1e-5", "5e-324", "4.9e-324", "1e-400",
                                      "2.2250738585072011e-308", "1.7976931348623157e308", "9007199254740993.0",
                                      "0.30000000000000004", "123456789012345678901234567890.5", "1.5E-0"};
    // The longest text comes from the exponent form with 19 decimals, about 27 characters, so
    // there is room for the ".0" added below.
    char buf[64];
    // The number of texts so far picks the form of the next one. A continue adds nothing, so the
    // same form is tried again with fresh random bits.
    while (texts.size() < 20000) {
        double bits_value;
        std::uint64_t bits = random();
        // Copying random bits into a double reaches every size of exponent, including the very
        // small values. It also gives infinities and NaN, which JSON cannot write, so the forms
        // that use the value pass over those.
        std::memcpy(&bits_value, &bits, sizeof bits);
        switch (texts.size() % 5) {
            case 0:
                if (!std::isfinite(bits_value)) continue;
                std::snprintf(buf, sizeof buf, "%.17g", bits_value);
                // A whole value such as 5 prints without a point or exponent and would be read as
                // an integer; the ".0" keeps it on the path for fractions.
                if (!std::strpbrk(buf, ".e")) std::strcat(buf, ".0");
                break;
            // Six decimals between -180 and 180, like the coordinates in real files.
            case 1: std::snprintf(buf, sizeof buf, "%.6f", static_cast<double>(random() % 360000001) / 1e6 - 180); break;
            case 2:
                if (!std::isfinite(bits_value)) continue;
                std::snprintf(buf, sizeof buf, "%.*E", static_cast<int>(random() % 20), bits_value);
                break;
            case 3:
                std::snprintf(buf, sizeof buf, "%llu.%llue%d", static_cast<unsigned long long>(random() % 100000000000ULL),
                              static_cast<unsigned long long>(random() % 10000000ULL), static_cast<int>(random() % 60) - 30);
                break;
            default:
                // Digits with an exponent but no point. They run up to 2^54, past the 2^53 below
                // which a double holds every whole number, so many need rounding before the
                // exponent is even applied.
                std::snprintf(buf, sizeof buf, "-%llue%d", static_cast<unsigned long long>(random() % 18014398509481984ULL),
                              static_cast<int>(random() % 50) - 25);
                break;
        }
        texts.push_back(buf);
    }
    std::string list = "[";
    for (std::size_t i = 0; i < texts.size(); ++i) list += (i ? ",{\"v\":" : "{\"v\":") + texts[i] + "}";
    list += "]";
    const Json parsed = Json::parse(list);
    auto read = json_read(list);
    ASSERT_TRUE(read) << read.error().message;
    // With no row skipped, row i and element i of the library's list come from the same text.
    ASSERT_EQ(read->rows.size(), texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
        double ours = read->rows[i].properties["v"].get<double>(), theirs = parsed[i]["v"].get<double>();
        // Comparing the bytes tells -0.0 from 0.0, which == would call equal, and accepts no
        // difference in the last digit.
        ASSERT_EQ(std::memcmp(&ours, &theirs, sizeof ours), 0) << texts[i];
    }
}

}  // namespace
