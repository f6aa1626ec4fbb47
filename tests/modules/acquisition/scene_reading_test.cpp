// What a supplier's or a catalogue's answer becomes: the scene readers, the request bodies, the window texts
// and the names and addresses built from scene and order ids. No engine, no network.
#include <gtest/gtest.h>

#include "kernel/document.h"
#include "modules/acquisition/common.h"
#include "modules/acquisition/remote.h"
#include "modules/acquisition/stac.h"

namespace vuo {
namespace {

// The ring is closed, five positions starting and ending at the corner (x, y), and d is the side
// in degrees. The area check for catalogue scenes depends on the default of 0.1.
Json square(double x, double y, double d = 0.1) {
    return {{"type", "Polygon"},
            {"coordinates", {{{x, y}, {x + d, y}, {x + d, y + d}, {x, y + d}, {x, y}}}}};
}

// Builds the provider in memory only, with nothing stored. Just data differs between callers, so a
// test sees how one setting is read without any others around it.
Document provider_with(const Json& data) {
    Document d;
    d.id = "p";
    d.kind = "imagery_providers";
    d.data = data;
    return d;
}

// The parse result is dereferenced unchecked, so the text must be a valid time. A bare date counts
// as midnight UTC, which the window texts below rely on.
TimePoint at(const std::string& text) { return *parse_time(text); }

// Separators, blanks and non-ASCII characters each become one underscore, counted by character and
// not by byte: the four-byte emoji between x and y gives x_y. Dots survive but slashes do not, so
// "../../etc" turns into a single name with no folder part. An empty id still gets the extension.
TEST(SceneReading, FileNamesKeepOnlySafeCharacters) {
    struct Case {
        std::string name, expected;
    } cases[] = {
        {"S2B_32TQM_20240501_0_L2A", "S2B_32TQM_20240501_0_L2A.tif"},
        {"a/b:c", "a_b_c.tif"},
        {"../../etc", ".._.._etc.tif"},
        {"é", "_.tif"},          // two bytes, one character
        {"日本", "__.tif"},      // three bytes each
        {"x\xF0\x9F\x98\x80y", "x_y.tif"},
        {"a b\tc", "a_b_c.tif"},
        {"scene", "scene.tif"},
        {"", ".tif"},
    };
    for (const auto& c : cases) EXPECT_EQ(scene_file_name(c.name), c.expected) << c.name;
}

// Form encoding writes a space as a plus sign and leaves the star, hyphen, dot and underscore
// alone. Slash, question mark and hash are escaped, so an id such as "../x?y#" stays one path
// segment and cannot begin a query or a fragment.
TEST(SceneReading, SupplierPathIdsAreFormEncoded) {
    EXPECT_EQ(supplier_path_id("A 1/2"), "A+1%2F2");
    EXPECT_EQ(supplier_path_id("a*-._z"), "a*-._z");
    EXPECT_EQ(supplier_path_id("../x?y#"), "..%2Fx%3Fy%23");
}

// An item becomes a scene only with a text id of 1 to 200 bytes and a readable area. A polygon
// wrapped in a Feature counts as an area, a point does not. Whatever fails gives an empty optional
// instead of an error, which lets the collecting function skip it.
TEST(SceneReading, CatalogueItems) {
    const Json poly = square(10, 48);
    const std::string long_id(201, 'x');
    const std::string ok_id(200, 'y');
    struct Case {
        const char* name;
        Json item;
        bool kept;
    } cases[] = {
        {"plain", {{"id", "a"}, {"geometry", poly}}, true},
        {"id of 200 bytes", {{"id", ok_id}, {"geometry", poly}}, true},
        {"id of 201 bytes", {{"id", long_id}, {"geometry", poly}}, false},
        {"empty id", {{"id", ""}, {"geometry", poly}}, false},
        {"numeric id", {{"id", 5}, {"geometry", poly}}, false},
        {"point", {{"id", "a"}, {"geometry", {{"type", "Point"}, {"coordinates", {10, 48}}}}}, false},
        {"no geometry", {{"id", "a"}}, false},
        {"broken polygon", {{"id", "a"}, {"geometry", {{"type", "Polygon"}, {"coordinates", 3}}}}, false},
        {"feature around a polygon", {{"id", "a"}, {"geometry", {{"type", "Feature"}, {"geometry", poly}, {"properties", nullptr}}}}, true},
        {"not an object", Json::array({1}), false},
    };
    for (const auto& c : cases) EXPECT_EQ(stac_item_to_scene(c.item).has_value(), c.kept) << c.name;
}

TEST(SceneReading, CatalogueSceneFields) {
    const Json poly = square(10, 48);
    Json item{{"id", "S2"},
              {"geometry", poly},
              {"properties", {{"datetime", "2024-05-02T10:00:00Z"}, {"eo:cloud_cover", 12.5}, {"gsd", 0.5}}},
              {"assets",
               {{"thumbnail", {{"href", "https://c.example/t.jpg"}}}, {"visual", {{"href", "s3://b/k"}}}}}};
    auto scene = stac_item_to_scene(item);
    ASSERT_TRUE(scene);
    EXPECT_EQ((*scene)["acquired_at"], "2024-05-02T10:00:00Z");
    EXPECT_EQ((*scene)["cloud_cover"], 12.5);
    EXPECT_EQ((*scene)["gsd_m"], 0.5);
    EXPECT_EQ((*scene)["product"], "optical");
    EXPECT_EQ((*scene)["footprint"], poly);
    EXPECT_EQ((*scene)["thumbnail"], "https://c.example/t.jpg");
    // The item does have a visual asset, but its s3 address is not one that can be fetched over
    // HTTP, so the scene is kept without a download address.
    EXPECT_TRUE((*scene)["download_url"].is_null());
    // At latitude 48 a tenth of a degree is about 11.1 km north to south and 7.4 km east to west,
    // which gives roughly 82.65 square kilometres.
    EXPECT_NEAR((*scene)["area_km2"].get<double>(), 82.65, 0.1);

    // Numbers are kept, whole or fractional. Null gives 10, and the text "10" also comes out as
    // the number 10.
    struct Gsd {
        Json given;
        double expected;
    } gsds[] = {{"10", 10}, {Json(10), 10}, {Json(nullptr), 10}, {Json(0.5), 0.5}, {Json(3), 3}};
    for (const auto& g : gsds) {
        // Each pass changes its own copy, so one case cannot leak into the next.
        Json i = item;
        i["properties"]["gsd"] = g.given;
        EXPECT_EQ(stac_item_to_scene(i)->at("gsd_m").get<double>(), g.expected) << g.given.dump();
    }
    // Properties and assets are both optional. Their fields are still present in the scene with
    // null values: at() throws on a missing key, so these checks cover the key as well as the
    // value.
    Json bare{{"id", "b"}, {"geometry", poly}};
    auto plain = stac_item_to_scene(bare);
    EXPECT_TRUE(plain->at("acquired_at").is_null());
    EXPECT_TRUE(plain->at("cloud_cover").is_null());
    EXPECT_TRUE(plain->at("thumbnail").is_null());
}

TEST(SceneReading, AssetAddresses) {
    auto with = [](Json href) { return Json{{"assets", {{"visual", {{"href", href}}}}}}; };
    struct Case {
        Json item;
        Json expected;
    } cases[] = {
        {with("https://a/b.tif"), "https://a/b.tif"},
        {with("http://a/b.tif"), "http://a/b.tif"},
        {with("HTTPS://a/b.tif"), nullptr},
        {with("s3://b/k"), nullptr},
        {with(5), nullptr},
        {with("https://" + std::string(1992, 'a')), "https://" + std::string(1992, 'a')},
        {with("https://" + std::string(1993, 'a')), nullptr},
        {Json{{"assets", {{"other", {{"href", "https://a"}}}}}}, nullptr},
        {Json::object(), nullptr},
    };
    // The item is cut to 60 characters in the failure text because two cases hold addresses of
    // about 2000.
    for (const auto& c : cases) EXPECT_EQ(stac_asset_href(c.item, "visual"), c.expected) << c.item.dump().substr(0, 60);
}

// The limit counts scenes that were read, not items looked at. With a limit of 3, s1 (no geometry)
// and s2 (id too long) are passed over, so the result is s0, s3 and s4, and s5 onwards is left
// out.
TEST(SceneReading, CollectingStopsAtTheLimitAndSkipsUnreadableItems) {
    Json items = Json::array();
    for (int i = 0; i < 10; ++i) {
        Json item{{"id", "s" + std::to_string(i)}, {"geometry", square(10, 48)}};
        if (i == 1) item.erase("geometry");
        if (i == 2) item["id"] = std::string(201, 'x');
        items.push_back(item);
    }
    auto stac = collect_stac_scenes(items, 3);
    ASSERT_EQ(stac.size(), 3u);
    EXPECT_EQ(stac[0]["id"], "s0");
    EXPECT_EQ(stac[1]["id"], "s3");
    EXPECT_EQ(stac[2]["id"], "s4");
    EXPECT_TRUE(collect_stac_scenes(Json::array(), 3).empty());
    // A value that is not an array counts as having no items and raises no error.
    EXPECT_TRUE(collect_stac_scenes(Json::object(), 3).empty());
}

TEST(SceneReading, SupplierItems) {
    const Json poly = square(10, 48, 1);
    Json items = Json::array();
    // Ids start at 1 and indexes at 0, so items[1] is s2. It loses its footprint below and is
    // skipped, which makes s1, s3 and s4 the three scenes returned.
    for (int i = 1; i <= 5; ++i) items.push_back({{"id", "s" + std::to_string(i)}, {"footprint", poly}});
    items[1].erase("footprint");
    items[2]["product"] = "sar";
    items[3]["area_km2"] = 12;
    items[0]["gsd_m"] = "fine";
    auto scenes = collect_supplier_scenes(items, "optical", 3);
    ASSERT_EQ(scenes.size(), 3u);
    EXPECT_EQ(scenes[0]["id"], "s1");
    EXPECT_EQ(scenes[1]["id"], "s3");
    EXPECT_EQ(scenes[2]["id"], "s4");
    // An item without a product takes the one that was searched for, while s3 keeps its own "sar".
    EXPECT_EQ(scenes[0]["product"], "optical");
    EXPECT_EQ(scenes[0]["gsd_m"], "fine");  // copied whatever it is
    EXPECT_EQ(scenes[1]["product"], "sar");
    EXPECT_EQ(scenes[2]["area_km2"], 12);
    // The supplier gave no area for s1, so it is worked out from the footprint. One degree square
    // at this latitude is about 8200 square kilometres; s4 above keeps the 12 it was given.
    EXPECT_GT(scenes[0]["area_km2"].get<double>(), 1000);
    // These keys are left out altogether, whereas a catalogue scene carries thumbnail even when it
    // is null.
    EXPECT_FALSE(scenes[0].contains("download_url"));
    EXPECT_FALSE(scenes[0].contains("thumbnail"));
    EXPECT_TRUE(scenes[0]["acquired_at"].is_null());
    EXPECT_FALSE(supplier_item_to_scene({{"id", "x"}, {"footprint", {{"type", "LineString"}, {"coordinates", {{0, 0}, {1, 1}}}}}}, "optical"));
}

// An end at exactly midnight UTC is taken as a whole day and moved to 23:59:59; any other time,
// even half a second later, is kept. The test is made in UTC: 02:00 at +02:00 is midnight, so that
// end moves too. A window from one midnight to the same midnight therefore covers the full day.
TEST(SceneReading, WindowTexts) {
    struct Case {
        const char *from, *to, *expected;
    } cases[] = {
        {"2024-05-01", "2024-05-31", "2024-05-01T00:00:00.000Z/2024-05-31T23:59:59.000Z"},
        {"2024-05-01", "2024-05-31T00:00:00Z", "2024-05-01T00:00:00.000Z/2024-05-31T23:59:59.000Z"},
        {"2024-05-01", "2024-05-31T00:00:01Z", "2024-05-01T00:00:00.000Z/2024-05-31T00:00:01.000Z"},
        {"2024-05-01", "2024-05-31T00:00:00.5Z", "2024-05-01T00:00:00.000Z/2024-05-31T00:00:00.500Z"},
        {"2024-05-01T00:00:00Z", "2024-05-01T00:00:00Z", "2024-05-01T00:00:00.000Z/2024-05-01T23:59:59.000Z"},
        {"2024-05-01T12:00:00+02:00", "2024-05-02T02:00:00+02:00",
         "2024-05-01T10:00:00.000Z/2024-05-02T23:59:59.000Z"},
    };
    for (const auto& c : cases) EXPECT_EQ(stac_window_text(at(c.from), at(c.to)), c.expected) << c.to;
}

TEST(SceneReading, RequestBodies) {
    ArchiveQuery query;
    query.product = "optical";
    query.max_cloud = 30;
    query.limit = 7;
    query.start = at("2024-05-01");
    query.end = at("2024-05-31");
    const Json poly = square(10, 48);
    // The supplier receives the end as given, at midnight, without the move to the end of the day
    // that the catalogue body gets. The parentheses around the expected value stop the macro from
    // splitting it at the commas inside the braces.
    EXPECT_EQ(supplier_search_body(poly, query),
              (Json{{"aoi", poly}, {"from", "2024-05-01T00:00:00.000Z"}, {"limit", 7}, {"max_cloud", 30},
                    {"product", "optical"}, {"to", "2024-05-31T00:00:00.000Z"}}));
    // A supplier gets the area unchanged, a catalogue a geometry.
    Json feature{{"type", "Feature"}, {"geometry", poly}, {"properties", Json::object()}};
    EXPECT_EQ(supplier_search_body(feature, query)["aoi"], feature);
    // Empty settings bring in the default collection. The cloud limit becomes a filter on
    // eo:cloud_cover, and the sort order asks for the newest scenes first.
    EXPECT_EQ(stac_search_body(provider_with(Json::object()), poly, query),
              (Json{{"collections", {"sentinel-2-l2a"}},
                    {"datetime", "2024-05-01T00:00:00.000Z/2024-05-31T23:59:59.000Z"},
                    {"intersects", poly},
                    {"limit", 7},
                    {"query", {{"eo:cloud_cover", {{"lte", 30}}}}},
                    {"sortby", {{{"direction", "desc"}, {"field", "properties.datetime"}}}}}));
}

// The intersects field takes a bare geometry, so a Feature is unwrapped and a FeatureCollection
// becomes a GeometryCollection with its members in the same order. Input that is already a
// geometry passes through unchanged.
TEST(SceneReading, CatalogueAreasAreGeometries) {
    const Json a = square(10, 48), b = square(11, 49);
    auto feature = [](const Json& g) { return Json{{"type", "Feature"}, {"geometry", g}, {"properties", nullptr}}; };
    EXPECT_EQ(stac_intersects(a), a);
    EXPECT_EQ(stac_intersects(feature(a)), a);
    EXPECT_EQ(stac_intersects(Json{{"type", "FeatureCollection"}, {"features", {feature(a), feature(b)}}}),
              (Json{{"type", "GeometryCollection"}, {"geometries", {a, b}}}));
    Json collection{{"type", "GeometryCollection"}, {"geometries", {a}}};
    EXPECT_EQ(stac_intersects(collection), collection);
}

TEST(SceneReading, ProviderSettings) {
    struct Collection {
        Json stored;
        std::string expected;
    } collections[] = {{nullptr, "sentinel-2-l2a"}, {"   ", "sentinel-2-l2a"}, {"", "sentinel-2-l2a"},
                       {5, "sentinel-2-l2a"},   {" landsat ", " landsat "},  {"landsat-c2-l2", "landsat-c2-l2"}};
    for (const auto& c : collections) {
        Json data = Json::object();
        // Null in the table means the setting is left out, not stored as null.
        if (!c.stored.is_null()) data["collection"] = c.stored;
        // Blank or non-text values give the default, but a usable name is returned exactly as
        // stored: " landsat " keeps its spaces.
        EXPECT_EQ(stac_collection(provider_with(data)), c.expected) << c.stored.dump();
    }
    const std::uint64_t mib = 1ull << 20;
    // Only positive whole numbers count, in units of 1048576 bytes. Zero, negatives, fractions and
    // text give the default of 500; 2.5 is not rounded.
    struct Limit {
        Json stored;
        std::uint64_t expected;
    } limits[] = {{nullptr, 500 * mib}, {1, mib}, {10240, 10240 * mib}, {0, 500 * mib},
                  {-3, 500 * mib},      {500.0, 500 * mib}, {2.5, 500 * mib}, {"7", 500 * mib}};
    for (const auto& l : limits) {
        Json data = Json::object();
        if (!l.stored.is_null()) data["max_download_mb"] = l.stored;
        EXPECT_EQ(stac_download_limit(provider_with(data)), l.expected) << l.stored.dump();
    }
}

// An empty name is still a name and is quoted as it is; only a name that is not text is replaced
// by the word provider.
TEST(SceneReading, ProviderErrorsNameTheProvider) {
    EXPECT_EQ(provider_error(provider_with({{"name", "Sup"}}), "did not answer").message,
              "The imagery provider \"Sup\" did not answer. Try again later.");
    EXPECT_EQ(provider_error(provider_with({{"name", ""}}), "x").message, "The imagery provider \"\" x. Try again later.");
    EXPECT_EQ(provider_error(provider_with({{"name", 3}}), "x").message,
              "The imagery provider \"provider\" x. Try again later.");
    EXPECT_EQ(provider_error(provider_with({}), "x").kind, ErrorKind::unavailable);
}

}  // namespace
}  // namespace vuo
