// The shared pieces of imagery requests: the area a request is about, the chosen scene list, scene areas,
// the window reader, the thousands grouping, the locked fields rule and the demonstration picture.
#include <gtest/gtest.h>

#include <sstream>

#include "kernel/db/database.h"
#include "kernel/engine/create.h"
#include "kernel/testkit/testkit.h"
#include "modules/acquisition/commands.h"
#include "modules/acquisition/common.h"
#include "modules/acquisition/demo.h"
#include "modules/acquisition/mod.h"

namespace vuo {
namespace acquisition_area_scene_test {

// Builds a closed ring of five positions, longitude before latitude, running counterclockwise from
// the south-west corner and ending on it again. square(10, 48, 10.2, 48.2) therefore goes 10,48
// then 10.2,48 then 10.2,48.2 then 10,48.2 and back to 10,48.
Json square(double west, double south, double east, double north) {
    return {{"type", "Polygon"},
            {"coordinates", Json::array({Json::array({Json::array({west, south}), Json::array({east, south}),
                                                      Json::array({east, north}), Json::array({west, north}),
                                                      Json::array({west, south})})})}};
}

// Folds a result into one string, so a table row can expect either "ok" or a message in the same
// column. The error kind is lost here and needs a check of its own.
std::string outcome(const Result<Json>& r) { return r.ok() ? "ok" : r.error().message; }

TEST(AcquisitionAreaTest, ResolveArea) {
    TestKit kit = start_test_kit();
    Context admin = kit_admin_context(kit);
    Context other = kit_org_context(kit, "Elsewhere");
    const Json p = square(10.05, 48.05, 10.15, 48.15);
    auto saved = create_doc(admin, "aois", {{"name", "Field"}, {"geometry", p}});
    ASSERT_TRUE(saved.ok()) << saved.error().message;
    auto bare = create_doc(admin, "aois", {{"name", "Empty"}, {"geometry", p}});
    ASSERT_TRUE(bare.ok()) << bare.error().message;
    // The area is created with a shape, then a copy without one is written straight over the row
    // with update_doc_row. That leaves a saved area that exists but has no geometry to resolve.
    Document shapeless = *bare;
    shapeless.data.erase("geometry");
    ASSERT_TRUE(update_doc_row(*kit.engine, shapeless).ok());
    const Json feature = {{"type", "Feature"}, {"properties", Json::object()}, {"geometry", p}};
    const Json collection = {{"type", "FeatureCollection"}, {"features", Json::array({feature})}};
    const Json line = {{"type", "LineString"}, {"coordinates", {{0, 0}, {1, 1}}}};
    const Json point = {{"type", "Point"}, {"coordinates", {1, 1}}};
    // A properly closed ring whose positions all lie on latitude 0, so it encloses nothing. It has
    // the right type and can only be refused by looking at its area.
    const Json flat = {{"type", "Polygon"}, {"coordinates", {{{0, 0}, {1, 0}, {2, 0}, {0, 0}}}}};
    struct Case {
        const char* what;
        const Context* ctx;
        std::optional<std::string> aoi;
        std::optional<Json> geometry;
        std::string want;  // "ok" or the message
        std::optional<Json> area;
    };
    // A drawn shape wins and the aoi beside it does not matter: "missing" names nothing and still
    // passes. An empty aoi and a null shape both count as not given, which is why the two together
    // produce the same message as nothing at all. A Feature or FeatureCollection comes back with
    // its wrapper, not cut down to the polygon inside.
    const Case cases[] = {
        {"shape with an aoi naming nothing", &admin, "missing", p, "ok", p},
        {"empty aoi with a shape", &admin, "", p, "ok", p},
        {"saved area", &admin, saved->id, std::nullopt, "ok", p},
        {"saved area, null shape", &admin, saved->id, Json(nullptr), "ok", p},
        {"feature kept whole", &admin, std::nullopt, feature, "ok", feature},
        {"collection kept whole", &admin, std::nullopt, collection, "ok", collection},
        {"empty aoi, null shape", &admin, "", Json(nullptr), "Choose a saved area of interest or draw a shape.", {}},
        {"nothing", &admin, std::nullopt, std::nullopt, "Choose a saved area of interest or draw a shape.", {}},
        {"saved area without shape", &admin, bare->id, std::nullopt, "GeoJSON must be an object", {}},
        {"another organisation's area", &other, saved->id, std::nullopt, "That area of interest does not exist.", {}},
        {"line", &admin, std::nullopt, line, "Draw an area (a shape with an inside), not a point or a line.", {}},
        {"point", &admin, std::nullopt, point, "Draw an area (a shape with an inside), not a point or a line.", {}},
        {"ring without area", &admin, std::nullopt, flat, "Draw an area (a shape with an inside), not a point or a line.", {}},
    };
    for (const Case& c : cases) {
        auto r = resolve_area(*c.ctx, c.aoi, c.geometry);
        EXPECT_EQ(outcome(r), c.want) << c.what;
        // Refused rows carry no area, so the returned shape is compared only where there is one to
        // compare with.
        if (r.ok() && c.area) {
            EXPECT_EQ(*r, *c.area) << c.what;
        }
    }
    // The table compares messages only. This repeats the foreign case to pin the kind: an area of
    // another organisation is reported as not found, just like one that does not exist.
    auto foreign = resolve_area(other, saved->id, std::nullopt);
    ASSERT_FALSE(foreign.ok());
    EXPECT_EQ(foreign.error().kind, ErrorKind::not_found);
}

TEST(AcquisitionAreaTest, SceneListChecks) {
    const Json fp = square(10, 48, 10.2, 48.2);
    // The id is taken as Json rather than as a string, so that the table can also pass the number
    // 7.
    auto scene = [&](Json id, Json footprint) { return Json{{"id", std::move(id)}, {"footprint", std::move(footprint)}}; };
    auto many = [&](std::size_t n) {
        // Starting from an explicit array keeps many(0) an empty list. A default Json would be
        // null, which is refused with the message about the type and not the one about the count.
        Json list = Json::array();
        for (std::size_t k = 0; k < n; ++k) list.push_back(scene("s" + std::to_string(k), fp));
        return list;
    };
    const std::string kBad = "Every scene needs an id and a footprint, as an archive search returns them.";
    const std::string kCount = "Choose between 1 and 100 scenes.";
    struct Case {
        const char* what;
        Json value;
        std::string want;
    };
    // Both limits are inclusive: 100 scenes and an id of 200 bytes pass, 101 and 201 do not. The
    // rows about a bad entry hold exactly one scene, so the count is in order and the refusal can
    // only come from the entry itself.
    const Case cases[] = {
        {"one", many(1), "ok"},
        {"a hundred", many(100), "ok"},
        {"none", many(0), kCount},
        {"a hundred and one", many(101), kCount},
        {"missing", Json(nullptr), "Scenes must be a list taken from an archive search."},
        {"an object", Json::object(), "Scenes must be a list taken from an archive search."},
        {"id of 200 bytes", Json::array({scene(std::string(200, 'a'), fp)}), "ok"},
        {"id of 201 bytes", Json::array({scene(std::string(201, 'a'), fp)}), kBad},
        {"empty id", Json::array({scene("", fp)}), kBad},
        {"numeric id", Json::array({scene(7, fp)}), kBad},
        {"point footprint", Json::array({scene("p", {{"type", "Point"}, {"coordinates", {1, 2}}})}), kBad},
        {"no footprint", Json::array({Json{{"id", "x"}}}), kBad},
        {"not an object", Json::array({"x"}), kBad},
        {"bad footprint", Json::array({scene("x", {{"type", "Polygon"}, {"coordinates", "no"}})}), kBad},
    };
    for (const Case& c : cases) {
        auto r = check_scene_list(c.value);
        EXPECT_EQ(r.ok() ? "ok" : r.error().message, c.want) << c.what;
        if (r.ok()) {
            // Turning the returned scenes back into a Json array checks that content and order are
            // both untouched by the check.
            EXPECT_EQ(Json(*r), c.value) << c.what;
        }
    }
}

TEST(AcquisitionAreaTest, SceneAreasWindowsAndNumbers) {
    const Json fp = square(10, 48, 10.2, 48.2);
    const double footprint_area = scene_area_km2(Json{{"footprint", fp}});
    // A rough check of the unit: 0.2 degrees each way at latitude 48 is about 22 km by 15 km, some
    // 330 square kilometres. The exact figure is then reused as the expected fallback below.
    EXPECT_GT(footprint_area, 300);
    struct AreaCase {
        Json scene;
        double want;
    };
    // A stored area counts when it is a number of zero or more, so an explicit 0 stays 0. A
    // negative number or the text "12" is passed over for the area of the footprint, and with no
    // footprint either the answer is 0.
    const AreaCase areas[] = {
        {{{"area_km2", 0}, {"footprint", fp}}, 0},
        {{{"area_km2", -5}, {"footprint", fp}}, footprint_area},
        {{{"footprint", fp}}, footprint_area},
        {{{"area_km2", 12.5}, {"footprint", fp}}, 12.5},
        {{{"area_km2", "12"}, {"footprint", fp}}, footprint_area},
        {{{"area_km2", -5}}, 0},
    };
    for (const AreaCase& c : areas) EXPECT_DOUBLE_EQ(scene_area_km2(c.scene), c.want) << c.scene.dump();
    std::vector<Json> list;
    for (const AreaCase& c : areas) list.push_back(c.scene);
    // The six rows add up to 0 + footprint + footprint + 12.5 + footprint + 0.
    EXPECT_DOUBLE_EQ(scenes_area_km2(list), 3 * footprint_area + 12.5);

    Document order;
    // The entries are plain numbers, which shows that order_scenes hands back what the array holds
    // without checking each scene. Anything other than an array reads as no scenes instead of an
    // error.
    order.data = {{"scenes", Json::array({1, 2})}};
    EXPECT_EQ(order_scenes(order).size(), 2u);
    order.data["scenes"] = "nope";
    EXPECT_TRUE(order_scenes(order).empty());

    auto day = parse_time("2026-10-21");
    ASSERT_TRUE(day.ok());
    // A date without a time means midnight UTC at the start of that day.
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(day->time_since_epoch()).count(), 1792540800);
    auto exact = parse_time("2026-10-21T09:30:00.250+02:00");
    // The offset is taken off and the fraction kept: 09:30 at +02:00 is 07:30 UTC, so 7 hours, 30
    // minutes and 250 ms are added to the midnight value.
    ASSERT_TRUE(exact.ok());
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(exact->time_since_epoch()).count(),
              1792540800000 + 7 * 3600000 + 30 * 60000 + 250);
    // The last one has the right pattern but a month of 13, so the ranges are checked as well as
    // the form.
    for (const char* bad : {"", "21.10.2026", "2026-13-01"}) {
        auto r = parse_time(bad);
        ASSERT_FALSE(r.ok()) << bad;
        EXPECT_EQ(r.error().message, "must be a date like 2026-10-21 or a time like 2026-10-21T09:30:00Z") << bad;
    }

    // Values are rounded to whole numbers with halves going up, so 2.5 gives "3" and not the even
    // neighbour 2. Negative numbers and NaN give "0", and 1e15 is written out in full without an
    // exponent.
    const std::pair<double, const char*> grouped[] = {
        {100000, "100,000"}, {2500, "2,500"}, {950, "950"}, {-3, "0"}, {0, "0"}, {1234567.5, "1,234,568"},
        {2.5, "3"},          {999.4, "999"},  {1e15, "1,000,000,000,000,000"}, {std::nan(""), "0"},
    };
    for (const auto& [value, text] : grouped) EXPECT_EQ(group_thousands(value), text) << value;
}

TEST(AcquisitionAreaTest, LockedFields) {
    // A null status leaves the key out altogether, which stands for a document that has no status.
    // The document is only built in memory.
    auto stored = [](Json status) {
        Document d;
        if (!status.is_null()) d.data["status"] = std::move(status);
        d.data["scenes"] = Json::array({1});
        d.data["name"] = "O";
        return d;
    };
    struct Case {
        const char* what;
        Json status;
        Json change;
        const std::vector<std::string>* fields;
        const std::vector<std::string>* allowed;
        bool refused;
    };
    // A change is refused when it names a locked field and the status is not among the editable
    // ones. Naming the field is enough: scenes sent back as the same [1] are still refused. A
    // missing status counts as not editable, while fields outside the locked list pass in any
    // status tried here.
    const Case cases[] = {
        {"placed order, name only", "placed", {{"name", "N"}, {"reference", "R"}}, &kOrderLockedFields, &kOrderEditableStatuses, false},
        {"placed order, scenes sent back unchanged", "placed", {{"scenes", Json::array({1})}}, &kOrderLockedFields, &kOrderEditableStatuses, true},
        {"quoted order, scenes", "quoted", {{"scenes", Json::array({2})}}, &kOrderLockedFields, &kOrderEditableStatuses, false},
        {"draft order, geometry", "draft", {{"geometry", nullptr}}, &kOrderLockedFields, &kOrderEditableStatuses, false},
        {"order without status, provider", nullptr, {{"provider", "p"}}, &kOrderLockedFields, &kOrderEditableStatuses, true},
        {"draft request, priority", "draft", {{"priority", "rush"}}, &kTaskingLockedFields, &kTaskingEditableStatuses, false},
        {"sent request, priority", "submitted", {{"priority", "rush"}}, &kTaskingLockedFields, &kTaskingEditableStatuses, true},
        {"sent request, name", "submitted", {{"name", "x"}}, &kTaskingLockedFields, &kTaskingEditableStatuses, false},
    };
    for (const Case& c : cases) {
        auto r = refuse_locked_change(stored(c.status), c.change, *c.fields, *c.allowed, "locked");
        EXPECT_EQ(!r.ok(), c.refused) << c.what;
        if (!r.ok()) {
            EXPECT_EQ(r.error().kind, ErrorKind::conflict) << c.what;
            EXPECT_EQ(r.error().message, "locked") << c.what;
        }
    }
}

TEST(AcquisitionAreaTest, DemoPicture) {
    for (const char* product : {"optical", "sar"}) {
        // The footprint is 1 degree wide but only 0.2 high, so a cell size taken from the height
        // would show up in the header check.
        Json scene = {{"id", "demo-0123456789ab"}, {"product", product}, {"footprint", square(10, 48, 11, 48.2)}};
        auto picture = demo_picture(scene);
        ASSERT_TRUE(picture.ok()) << picture.error().message;
        std::istringstream lines(*picture);
        std::string line;
        std::vector<std::string> all;
        while (std::getline(lines, line)) all.push_back(line);
        // Six header lines and 64 rows of values. Since getline drops line ends, the closing
        // newline has to be checked on the text itself.
        ASSERT_EQ(all.size(), 70u);
        EXPECT_EQ(picture->back(), '\n');
        EXPECT_EQ(all[0], "ncols 64");
        EXPECT_EQ(all[1], "nrows 64");
        EXPECT_EQ(all[2], "xllcorner 10");
        EXPECT_EQ(all[3], "yllcorner 48");
        // The width divided by the columns: 1 / 64 = 0.015625. With 64 rows of the same size the
        // grid spans a full degree northwards too, beyond the 0.2 degrees of the footprint.
        EXPECT_EQ(all[4], "cellsize 0.015625");
        EXPECT_EQ(all[5], "NODATA_value -9999");
        const bool sar = std::string(product) == "sar";
        for (std::size_t r = 6; r < 70; ++r) {
            std::istringstream values(all[r]);
            std::string word;
            int count = 0;
            while (values >> word) {
                ++count;
                auto dot = word.find('.');
                // This must stop the test, because the count of decimals on the next line means
                // nothing when there is no dot.
                ASSERT_NE(dot, std::string::npos) << word;
                EXPECT_EQ(word.size() - dot - 1, 3u) << word;
                double v = std::stod(word);
                if (sar) {
                    EXPECT_TRUE(v >= -25 && v <= 0) << word;
                } else {
                    EXPECT_TRUE(v >= 0 && v <= 1) << word;
                }
            }
            EXPECT_EQ(count, 64) << r;
        }
        // The picture depends on the scene alone: asking again for the same scene must give the
        // same text byte for byte.
        auto again = demo_picture(scene);
        ASSERT_TRUE(again.ok());
        EXPECT_EQ(*again, *picture);
    }
    auto no_footprint = demo_picture(Json{{"id", "x"}});
    ASSERT_FALSE(no_footprint.ok());
    EXPECT_EQ(no_footprint.error().message, "A scene has no footprint.");
    // Both positions share longitude 5, so the width is 0 although the line is 1 degree high. No
    // cell size can be derived from that, and it is an error of its own.
    auto no_width = demo_picture(Json{{"id", "x"}, {"footprint", {{"type", "LineString"}, {"coordinates", {{5, 1}, {5, 2}}}}}});
    ASSERT_FALSE(no_width.ok());
    EXPECT_EQ(no_width.error().message, "A scene footprint has no width.");
}

}  // namespace acquisition_area_scene_test
}  // namespace vuo
