// The rules of sources, map servers and import presets, called directly and through the generic create.
#include <gtest/gtest.h>

#include "kernel/engine/create.h"
#include "kernel/engine/write.h"
#include "kernel/testkit/testkit.h"
#include "modules/sources/checks.h"

namespace vuo {
namespace {

// Tests the rules for map servers, sources and import mappings at two levels. The first three
// tests hand plain JSON to the check functions and need no kit; the last one starts a kit and goes
// through create_doc and update_doc, where defaults are filled in and the same refusals must come
// back. checks_outcome turns a result into one text, so that each table can state its outcome as a
// string. Messages are mostly compared word for word, but for the tile address only the start and
// the end are fixed.
const char* const kTileMessageStart = "A tile server address must contain {z}, {x} and {y}, for example ";
const char* const kDateMessage =
    "A service that changes with the date needs {time} in its address, where the date goes, and a date step of day "
    "or month. Without a date step, leave {time} out.";

// Gives "ok" for success and the message otherwise, so a case fails both when the rule decides
// wrongly and when the wording differs.
std::string checks_outcome(const Result<void>& r) { return r.ok() ? "ok" : r.error().message; }

TEST(SourceChecksTest, MapServerRules) {
    // A valid tile address. Cases add a query or blanks to it, and the test of escaped braces
    // below must arrive at exactly this text.
    const std::string tiles = "https://t.example.org/{z}/{x}/{y}.png";
    // A server without a kind is held to the tile rules, while wms needs no placeholders. {time}
    // and a date step are accepted only together. A missing largest zoom counts as 19, which is
    // why 20 alone as the smallest is refused; 20.5 is not a whole number, so the default is used
    // in its place and the case passes.
    struct Case {
        const char* name;
        Json data;
        std::string want;  // "ok", a whole message, or the start of one ending in "..."
    } cases[] = {
        {"spaces and no kind", {{"url", "  " + tiles + "  "}}, "ok"},
        {"no y", {{"url", "https://t.example.org/{z}/{x}.png"}}, std::string(kTileMessageStart) + "..."},
        {"wms without placeholders", {{"url", "https://w.example.org/wms"}, {"kind", "wms"}}, "ok"},
        {"xyz without placeholders", {{"url", "https://w.example.org/wms"}, {"kind", "xyz"}}, std::string(kTileMessageStart) + "..."},
        {"day without time", {{"url", tiles}, {"time_step", "day"}}, kDateMessage},
        {"none with time", {{"url", tiles + "?d={time}"}, {"time_step", "none"}}, kDateMessage},
        {"month with time", {{"url", tiles + "?d={time}"}, {"time_step", "month"}}, "ok"},
        {"min 5 alone", {{"url", tiles}, {"min_zoom", 5}}, "ok"},
        {"min 20 alone", {{"url", tiles}, {"min_zoom", 20}}, "The smallest zoom level cannot be larger than the largest."},
        {"equal zooms", {{"url", tiles}, {"min_zoom", 3}, {"max_zoom", 3}}, "ok"},
        {"fraction zoom counts as default", {{"url", tiles}, {"min_zoom", 20.5}}, "ok"},
        {"ftp", {{"url", "ftp://t.example.org/{z}/{x}/{y}"}}, "The map server address must start with http:// or https://."},
        {"capital scheme", {{"url", "HTTPS://t.example.org/{z}/{x}/{y}.png"}}, "ok"},
        {"empty", {{"url", ""}}, "The map server address is not a web address. Use one that starts with http:// or https://."},
        {"hidden key given back", {{"url", tiles + "?key=********"}},
         "The map server address still holds a hidden key (********). Type the key again."},
        {"placeholder key", {{"url", tiles + "?key=PASTE_YOUR_KEY"}}, "ok"},
    };
    for (const auto& c : cases) {
        std::string got = checks_outcome(check_map_server(c.data));
        // The length is tested first because size() is unsigned: for "ok", 2 - 3 would wrap to a
        // huge position and compare would throw.
        if (c.want.size() > 3 && c.want.compare(c.want.size() - 3, 3, "...") == 0) {
            std::string start = c.want.substr(0, c.want.size() - 3);
            EXPECT_EQ(got.substr(0, start.size()), start) << c.name;
            // Guards the subtraction below in the same way. "{y}.png." is eight characters long:
            // the end of the example address and the full stop of the sentence.
            ASSERT_GE(got.size(), 8u) << c.name;
            EXPECT_EQ(got.substr(got.size() - 8), "{y}.png.") << c.name;
        } else {
            EXPECT_EQ(got, c.want) << c.name;
        }
    }
    // Percent codes may be written with capital or small letters, so %7B and %7b both have to turn
    // into a brace. The {y} that is already plain must stay as it is. The function changes the
    // JSON in place.
    Json escaped{{"url", "https://t.example.org/%7Bz%7D/%7bx%7d/{y}.png"}};
    unescape_url_braces(escaped);
    EXPECT_EQ(escaped["url"], tiles);
}

TEST(SourceChecksTest, SourceSettingsAndStyles) {
    // Kinds stream and wms need an address, and one of blanks only counts as missing; vector or no
    // kind at all may go without. Limits are inclusive, so a width of 50 passes and 50.5 does not.
    // Colours with three or eight digits pass, those with four or five do not. Null is accepted
    // for the whole style but not for label_field, and unknown style keys are let through.
    struct Case {
        const char* name;
        Json data;
        const char* want;
    } cases[] = {
        {"stream without uri", {{"kind", "stream"}},
         "A source of this kind needs an address. Fill in the web address of the stream service."},
        {"wms without uri", {{"kind", "wms"}, {"uri", "   "}},
         "A source of this kind needs an address. Fill in the web address of the wms service."},
        {"vector without uri", {{"kind", "vector"}}, "ok"},
        {"no kind", Json::object(), "ok"},
        {"bare file name", {{"uri", "roads.geojson"}},
         "The source address is not a web address. Use one that starts with http:// or https://."},
        {"three capitals", {{"style", {{"color", "#ABC"}}}}, "ok"},
        {"four digits", {{"style", {{"color", "#abcd"}}}}, "The style colour must look like #2b8a3e."},
        {"five digits", {{"style", {{"color", "#12345"}}}}, "The style colour must look like #2b8a3e."},
        {"eight digits", {{"style", {{"color", "#11223344"}}}}, "ok"},
        {"colour number", {{"style", {{"color", 5}}}}, "The style colour must look like #2b8a3e."},
        {"width 50", {{"style", {{"width", 50}}}}, "ok"},
        {"width 50.5", {{"style", {{"width", 50.5}}}}, "The line width must be a number from 0 to 50."},
        {"opacity 0", {{"style", {{"opacity", 0}}}}, "ok"},
        {"opacity text", {{"style", {{"opacity", "1"}}}}, "The opacity must be a number from 0 (invisible) to 1 (solid)."},
        {"empty label field", {{"style", {{"label_field", ""}}}}, "ok"},
        {"null label field", {{"style", {{"label_field", nullptr}}}}, "The label field must be the name of a column."},
        {"list style", {{"style", Json::array()}},
         "The style must be a set of drawing options, such as {\"color\": \"#2b8a3e\"}."},
        {"null style", {{"style", nullptr}}, "ok"},
        {"other key", {{"style", {{"dash", "x"}}}}, "ok"},
    };
    for (const auto& c : cases) EXPECT_EQ(checks_outcome(check_source_settings(c.data)), c.want) << c.name;
}

TEST(SourceChecksTest, MappingRules) {
    // Setting names are case-sensitive, so "Lat" is unknown even next to a valid "lat", and unlike
    // in a style an unknown key is refused. Mind the braces: {"a", 1} is a list of two values,
    // here with one that is no text, while {{"x", "integer"}} is an object with one key.
    struct Case {
        const char* name;
        Json mapping;
        const char* want;
    } cases[] = {
        {"null", nullptr,
         "The column mapping must be a set of settings such as {\"lat\": \"latitude\", \"lon\": \"longitude\"}."},
        {"empty", Json::object(), "ok"},
        {"Lat sorts first", {{"lat", "a"}, {"Lat", "b"}},
         "The mapping has an unknown setting \"Lat\". You can use: lat, lon, wkt, id, label, properties, types."},
        {"wkt number", {{"wkt", 3}}, "\"wkt\" must be the name of a column."},
        {"properties star", {{"properties", "*"}}, "ok"},
        {"properties number", {{"properties", {"a", 1}}},
         "\"properties\" must be a list of column names, or \"*\" for every column."},
        {"types integer", {{"types", {{"x", "integer"}}}},
         "The type of column \"x\" must be one of: int, float, bool, text, time."},
        {"types null", {{"types", nullptr}}, "ok"},
        {"types list", {{"types", Json::array()}}, "\"types\" must pair column names with a type."},
    };
    // The check takes a pointer, so there are two ways to have no mapping: a JSON null, which is
    // the first case, and a null pointer, tried on the next line. Both are refused, but the text
    // for the null pointer is left open.
    for (const auto& c : cases) EXPECT_EQ(checks_outcome(check_mapping(&c.mapping)), c.want) << c.name;
    EXPECT_NE(checks_outcome(check_mapping(nullptr)), "ok");
}

TEST(SourceChecksTest, ThroughTheGenericOperations) {
    auto kit = start_test_kit();
    Context admin = kit_admin_context(kit);
    auto server = create_doc(admin, "map_servers",
                             Json{{"name", "T"}, {"url", "https://tiles.example.org/%7Bz%7D/%7bx%7D/{y}.png"}});
    ASSERT_TRUE(server.ok()) << server.error().message;
    // The address was sent with escaped braces and is stored with plain ones, so the decoding is
    // part of the generic create.
    EXPECT_EQ(server->data["url"], "https://tiles.example.org/{z}/{x}/{y}.png");
    // Only the first entry names its type; the loop takes the element type from it and the others
    // are converted. None of these fields was sent, so each value is a default.
    for (auto [key, want] : {std::pair<const char*, Json>{"kind", "xyz"}, {"cost", "free"}, {"layer_type", "map"},
                             {"time_step", "none"}, {"enabled", true}, {"min_zoom", 0}, {"max_zoom", 19},
                             {"basemap", false}})
        EXPECT_EQ(server->data[key], want) << key;

    auto no_y = create_doc(admin, "map_servers", Json{{"name", "N"}, {"url", "https://tiles.example.org/{z}/{x}.png"}});
    ASSERT_FALSE(no_y.ok());
    EXPECT_EQ(no_y.error().message.rfind(kTileMessageStart, 0), 0u);
    auto wms = create_doc(admin, "map_servers", Json{{"name", "W"}, {"kind", "wms"}, {"url", "https://w.example.org/wms"}});
    ASSERT_TRUE(wms.ok());
    // Only the kind is sent. The refusal can only come from the address stored earlier, so an
    // update is checked as the whole document after the change and not as the fields sent.
    auto to_xyz = update_doc(admin, "map_servers", wms->id, Json{{"kind", "xyz"}});
    ASSERT_FALSE(to_xyz.ok());
    EXPECT_EQ(to_xyz.error().message.rfind(kTileMessageStart, 0), 0u);
    auto dated = create_doc(admin, "map_servers",
                            Json{{"name", "D"}, {"url", "https://t.example.org/{z}/{x}/{y}.png"}, {"time_step", "day"}});
    EXPECT_EQ(dated.error().message, kDateMessage);
    // No largest zoom is sent, so 20 is measured against the default of 19.
    auto zoom = create_doc(admin, "map_servers",
                           Json{{"name", "Z"}, {"url", "https://t.example.org/{z}/{x}/{y}.png"}, {"min_zoom", 20}});
    EXPECT_EQ(zoom.error().message, "The smallest zoom level cannot be larger than the largest.");
    EXPECT_FALSE(create_doc(admin, "map_servers", Json{{"name", "F"}, {"url", "ftp://t.example.org/{z}/{x}/{y}"}}).ok());

    auto stream = create_doc(admin, "sources", Json{{"name", "S"}, {"kind", "stream"}});
    EXPECT_EQ(stream.error().message,
              "A source of this kind needs an address. Fill in the web address of the stream service.");
    auto styled = create_doc(admin, "sources", Json{{"name", "S"}, {"style", {{"width", 50}}}});
    ASSERT_TRUE(styled.ok());
    // The style was stored with a width of 50, the largest allowed; going just past it has to fail
    // on update too.
    auto wider = update_doc(admin, "sources", styled->id, Json{{"style", {{"width", 50.5}}}});
    EXPECT_EQ(wider.error().message, "The line width must be a number from 0 to 50.");

    // Only the name and the mapping are given; format, delimiter and the number of skipped rows
    // below are defaults.
    auto preset = create_doc(admin, "mapping_presets", Json{{"name", "P"}, {"mapping", {{"lat", "y"}}}});
    ASSERT_TRUE(preset.ok()) << preset.error().message;
    EXPECT_EQ(preset->data["format"], "csv");
    EXPECT_EQ(preset->data["delimiter"], ",");
    EXPECT_EQ(preset->data["skip_rows"], 0);
    // A change of name alone passes without sending the mapping again, because the stored one
    // still counts.
    EXPECT_TRUE(update_doc(admin, "mapping_presets", preset->id, Json{{"name", "Q"}}).ok());
    auto bad = update_doc(admin, "mapping_presets", preset->id, Json{{"mapping", {{"types", {{"x", "integer"}}}}}});
    EXPECT_EQ(bad.error().message, "The type of column \"x\" must be one of: int, float, bool, text, time.");
    // The first preset is called Q by now, so the name P is free again. What this one lacks is a
    // mapping, which a new preset must bring.
    EXPECT_FALSE(create_doc(admin, "mapping_presets", Json{{"name", "P"}}).ok());
}

}  // namespace
}  // namespace vuo
