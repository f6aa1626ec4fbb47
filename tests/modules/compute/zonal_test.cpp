// Zonal statistics on the kit's engine: points inside overlapping zones, skipped zones and points, the
// figures written over the zones' properties, progress every 200th zone, and the sensitivity of the inputs.
#include <gtest/gtest.h>

#include "kernel/engine/access.h"
#include "kernel/features/feature_store.h"
#include "modules/compute/analyses.h"
#include "tests/modules/compute/analysis_fixture.h"

using namespace vuo;
using namespace vuo::testing;

namespace {

struct ZonalInputs {
    std::string zones, points;
};

// Zone A spans 0 to 2 and zone B 1 to 3 on both axes, so they overlap between 1 and 2; the line is
// no zone and must be skipped. The points at 0.5 and 2.5 fall in one zone each, the two at 1.5 in
// both, and the one at 5 in none. The text "7" makes a point that is counted but not summed, and
// p6 has no geometry, so it is neither inside nor outside.
ZonalInputs zonal_inputs(const Context& ctx, std::int64_t zones_sensitivity = 0) {
    NewFeature line;
    line.geometry = Json{{"type", "LineString"}, {"coordinates", {{0, 0}, {3, 3}}}};
    // The property "count" of 99 collides on purpose with the figure of that name, which has to
    // replace it.
    NewFeature z1 = analysis_square(0, 0, 2, 2, {{"name", "A"}, {"count", 99}});
    z1.fid = "z1";
    std::vector<NewFeature> zones = {z1, analysis_square(1, 1, 3, 3, {{"name", "B"}}), line};
    NewFeature p6;
    p6.properties = {{"v", 16}};
    std::vector<NewFeature> points = {analysis_point(0.5, 0.5, {{"v", 1}}), analysis_point(1.5, 1.5, {{"v", 2}}),
                                      analysis_point(2.5, 2.5, {{"v", 4}}), analysis_point(5, 5, {{"v", 8}}),
                                      analysis_point(1.5, 1.5, {{"v", "7"}}), p6};
    return {analysis_source(ctx, {{"name", "Zones"}, {"sensitivity", zones_sensitivity}}, zones),
            analysis_source(ctx, {{"name", "Points"}}, points)};
}

// Reads the features of a result source from the engine without a user's context, so no access
// rule of a role comes in between. A failed read records a failure and gives an empty list;
// callers therefore assert the size or use at() before they look at an element.
std::vector<Document> zonal_output(const TestKit& kit, const std::string& source) {
    auto docs = list_features(*kit.engine, kit.org, source, std::nullopt, 100, 0);
    EXPECT_TRUE(docs);
    return docs ? *docs : std::vector<Document>{};
}

}  // namespace

TEST(AnalysisZonalTest, CountsAndSumsThePointsOfEachZone) {
    TestKit kit = analysis_kit();
    Context admin = kit_admin_context(kit);
    ZonalInputs in = zonal_inputs(admin);
    Json job = analysis_job(kit, admin, "analytics.zonal",
                            {{"zones", in.zones}, {"points", in.points}, {"value_field", "v"}, {"stats", {"sum", "max"}}});
    ASSERT_EQ(job["status"], "succeeded") << job.dump();
    const Json& r = job["result"];
    // The id of the new source is generated, so it is taken from the answer itself. Four points
    // are inside although the zones count 3 each: the two in the overlap are counted once here.
    EXPECT_EQ(r, (Json{{"points_inside", 4}, {"points_outside", 1}, {"source", r["source"]}, {"zones", 2}}));
    auto source = get_doc(admin, "sources", r["source"]);
    ASSERT_TRUE(source);
    EXPECT_EQ(source->data["name"], "Zones - zonal statistics");
    EXPECT_EQ(source->data["kind"], "vector");
    EXPECT_EQ(source->data["status"], "ready");
    auto features = zonal_output(kit, r["source"]);
    ASSERT_EQ(features.size(), 2u);
    // A holds the values 1 and 2 and the text "7": count 3, sum 3.0, max 2.0. B holds 2, 4 and the
    // same text, so its sum is 6.0.
    EXPECT_EQ(features[0].data["properties"].dump(), R"({"count":3,"max":2.0,"name":"A","sum":3.0})");
    EXPECT_EQ(features[1].data["properties"].dump(), R"({"count":3,"max":4.0,"name":"B","sum":6.0})");
    // The feature id and the geometry are carried over unchanged; only the properties gain
    // figures.
    EXPECT_EQ(features[0].data["fid"], "z1");
    EXPECT_EQ(features[0].data["geometry"], analysis_square(0, 0, 2, 2).geometry);
    EXPECT_EQ(features[1].data["geometry"], analysis_square(1, 1, 3, 3).geometry);

    // With "count" as the one statistic no sum is written, even though a value field is given. An
    // output name of blanks falls back to the name built from the zones' source.
    Json counted = analysis_job(kit, admin, "analytics.zonal",
                                {{"zones", in.zones}, {"points", in.points}, {"value_field", "v"}, {"stats", "count"},
                                 {"output_name", "  "}});
    ASSERT_EQ(counted["status"], "succeeded") << counted.dump();
    auto only_counts = zonal_output(kit, counted["result"]["source"]);
    EXPECT_EQ(only_counts.at(0).data["properties"], (Json{{"count", 3}, {"name", "A"}}));
    EXPECT_EQ(get_doc(admin, "sources", counted["result"]["source"])->data["name"], "Zones - zonal statistics");

    // Without a value field the zone's own "count" is still replaced; empty zones get zero figures.
    std::string far = analysis_source(admin, {{"name", "Far"}}, {analysis_point(50, 50, {{"v", 1}})});
    // No statistics are named, so the full set is written. With no point in the zone the count is
    // 0, the mean, median, min and max are null, and the 99 is gone.
    Json empty = analysis_job(kit, admin, "analytics.zonal",
                              {{"zones", in.zones}, {"points", far}, {"value_field", "v"}, {"output_name", "Empty"}});
    auto zero = zonal_output(kit, empty["result"]["source"]);
    EXPECT_EQ(zero.at(0).data["properties"].dump(),
              R"({"count":0,"max":null,"mean":null,"median":null,"min":null,"name":"A","sum":-0.0})");
    // The point at 50 has a place but no zone, which is what makes it count as outside.
    EXPECT_EQ(empty["result"]["points_outside"], 1);
}

TEST(AnalysisZonalTest, ProgressEveryTwoHundredZonesAndTheZonesSensitivity) {
    TestKit kit = analysis_kit();
    Context admin = kit_admin_context(kit);
    std::vector<NewFeature> zones;
    // Unit squares, 30 to a row and 15 rows high; zone 200, for example, has its lower left corner
    // at 20, 6.
    for (int i = 0; i < 450; ++i) zones.push_back(analysis_square(i % 30, i / 30, i % 30 + 1, i / 30 + 1));
    std::string all = analysis_source(admin, {{"name", "Strip"}}, zones);
    // The feature at index 200 loses its geometry and is no longer a zone, exactly where a
    // progress step is due.
    zones[200] = NewFeature{};
    std::string gap = analysis_source(admin, {{"name", "Gap"}}, zones);
    std::string points = analysis_source(admin, {{"name", "P"}, {"sensitivity", 0}}, {analysis_point(0.5, 0.5)});
    // Runs the job under a watch of its own and returns the fractions it stored, in order, so that
    // one run's statements do not mix with the next.
    auto progress_of = [&](const std::string& z) {
        AnalysisStatementWatch watch(kit);
        Json job = analysis_job(kit, admin, "analytics.zonal", {{"zones", z}, {"points", points}});
        EXPECT_EQ(job["status"], "succeeded") << job.dump();
        std::vector<std::string> seen;
        for (const std::string& sql : watch.containing("Counting the points in each zone")) {
            // The fraction stands in the statement as json('...'). The 6 skips the characters of
            // json(' and the text is cut at the next quote.
            auto at = sql.find("json('") + 6;
            seen.push_back(sql.substr(at, sql.find('\'', at) - at));
        }
        return seen;
    };
    // Counting the zones takes the progress from 0.5 towards 0.9: zone 200 of 450 gives 0.5 + 80 /
    // 450, about 0.678. The result is compared as text, so the arithmetic has to round just as the
    // job's does.
    auto fraction = [](int i) { return Json(0.5 + 0.4 * i / 450.0).dump(); };
    EXPECT_EQ(progress_of(all), (std::vector<std::string>{fraction(0), fraction(200), fraction(400)}));
    // The step at 200 is missing, but the next still comes at 400 and is still divided by 450:
    // skipped features keep their place in the numbering.
    EXPECT_EQ(progress_of(gap), (std::vector<std::string>{fraction(0), fraction(400)}));

    // The zones' sensitivity 2 stays on the new source and its features; a viewer cannot read it.
    ZonalInputs in = zonal_inputs(admin, 2);
    Json job = analysis_job(kit, admin, "analytics.zonal", {{"zones", in.zones}, {"points", in.points}});
    ASSERT_EQ(job["status"], "succeeded") << job.dump();
    std::string made = job["result"]["source"];
    EXPECT_EQ(get_doc(admin, "sources", made)->data["sensitivity"], 2);
    for (const Document& f : zonal_output(kit, made)) EXPECT_EQ(f.data["sensitivity"], 2);
    // The viewer gets not_found and not a refusal, so the answer does not give away that the
    // source exists.
    auto hidden = get_doc(kit_user_context(kit, {"viewer"}), "sources", made);
    ASSERT_FALSE(hidden);
    EXPECT_EQ(hidden.error().kind, ErrorKind::not_found);
    EXPECT_EQ(hidden.error().message, "source not found");
}

TEST(AnalysisZonalTest, PointPlacesAndTheLongitudeWalk) {
    // A point with a polygon is placed at its centre; one without a place is no point at all.
    FeatureRecord square;
    // The square runs from 2 to 4 in longitude and 2 to 6 in latitude, so its centre is 3, 4. Its
    // "v" is text, which leaves the point without a value but still a point.
    square.geometry = analysis_square(2, 2, 4, 6).geometry.value();
    square.properties = {{"v", "7"}};
    auto centre = zonal_point(square, std::string("v"));
    ASSERT_TRUE(centre);
    EXPECT_EQ(centre->lon, 3);
    EXPECT_EQ(centre->lat, 4);
    EXPECT_FALSE(centre->value);
    EXPECT_FALSE(zonal_point(FeatureRecord{}, std::nullopt));

    // Equal longitudes, points on the box's edges and a point inside two zones counted once.
    std::vector<ZonalPoint> points = {{1, 1, 1.0}, {0, 0, 2.0}, {1, 0.5, 4.0}, {2, 2, 8.0}, {-0.0, 1, 16.0}, {3, 3, {}}};
    std::vector<FeatureRecord> zones(3);
    zones[0].geometry = analysis_square(0, 0, 2, 2).geometry.value();
    // A zone with a point as geometry is left out, so the figures have two entries for three
    // features, and the second entry belongs to zones[2].
    zones[1].geometry = Json{{"type", "Point"}, {"coordinates", {1, 1}}};
    zones[2].geometry = analysis_square(0.5, 0, 1.5, 1.5).geometry.value();
    // The callback reports success each time, so the count runs to its end.
    auto figures = count_zonal(zones, points, true, {"sum"}, [](std::size_t, std::size_t) { return Result<void>(); });
    ASSERT_TRUE(figures);
    ASSERT_EQ(figures->zones.size(), 2u);
    // The even-odd rule keeps the west and south edges, not the east and north ones.
    EXPECT_EQ(figures->zones[0].properties, (Json{{"count", 4}, {"sum", 23.0}}));
    // The points at 1, 1 and 1, 0.5 give 1 + 4 = 5. Both lie in the large zone too, whose sum is 1
    // + 2 + 4 + 16 = 23; the point at 2, 2 is on its north-east corner and stays out.
    EXPECT_EQ(figures->zones[1].properties, (Json{{"count", 2}, {"sum", 5.0}}));
    // The two zones count 4 and 2 points, but only four different ones.
    EXPECT_EQ(figures->points_inside, 4u);
}
