// analytics.cluster on the kit: DBSCAN's core and border points, its arguments and the input limit.
#include <gtest/gtest.h>

#include "kernel/engine/access.h"
#include "kernel/jobs/queue.h"
#include "kernel/testkit/run_now.h"
#include "modules/compute/analyses.h"
#include "tests/modules/compute/analysis_fixture.h"

using namespace vuo;
using namespace vuo::testing;

namespace {

// The grid is built with the same eps that the search uses, so its cells fit the reach. The
// progress callback always lets the run go on, and a failure is reported and returned as an empty
// list.
ClusterLabels cluster_plain(const FeaturePoints& points, double eps, std::uint64_t min_points) {
    PointGrid grid = point_grid_index(points, eps);
    auto labels = cluster_points(points, grid, eps, min_points, [](std::size_t) { return Result<void>(); });
    EXPECT_TRUE(labels);
    return labels ? *labels : ClusterLabels{};
}

// A job whose stored payload is replaced after the payload check, as a rerun of an older job may carry it.
Json cluster_job_with_payload(const TestKit& kit, const Context& ctx, const Json& payload) {
    // This payload only has to pass the check made when queueing. Its values do not reach the
    // analysis, because the stored payload is replaced before the queue runs, and that order must
    // stay.
    auto job = enqueue_job(ctx, "analytics.cluster", "", {{"source", "x"}, {"eps_km", 1.0}}, std::nullopt, false);
    EXPECT_TRUE(job);
    if (!job) return Json::object();
    EXPECT_TRUE(set_job_fields(*kit.engine, job->id, {{"payload", payload}}));
    EXPECT_TRUE(run_jobs_now(kit));
    auto doc = get_doc(kit_system_context(kit), "jobs", job->id);
    return doc ? doc->data : Json::object();
}

// Returns raw JSON values and not numbers, because a feature without a place has null as its
// cluster.
std::vector<Json> cluster_values(const TestKit& kit, const std::string& source) {
    auto features = list_features(*kit.engine, kit.org, source, std::nullopt, 1000, 0);
    EXPECT_TRUE(features);
    std::vector<Json> out;
    if (features)
        for (const Document& d : *features) out.push_back(d.data["properties"]["cluster"]);
    return out;
}

}  // namespace

TEST(ClusterTest, CoreAndBorderPoints) {
    const double eps = 1.0;
    // Neighbours on the line are 0.9 km apart, inside eps, and points two steps apart are 1.8 km
    // apart, outside it. The divisor is the number of kilometres in one degree.
    const double step = 0.9 * eps / 111.1950802335329;
    FeaturePoints line = {GridPoint{0, 0}, GridPoint{0, step}, GridPoint{0, 2 * step}};
    // A point counts itself. The middle one has 3 points in reach and is a core point, while the
    // ends have 2 and join as border points. With a minimum of 4 no point is core, and all get 0,
    // the label for noise.
    EXPECT_EQ(cluster_plain(line, eps, 3), (ClusterLabels{1, 1, 1}));
    EXPECT_EQ(cluster_plain(line, eps, 4), (ClusterLabels{0, 0, 0}));
    // min_points 1: every point with a place is its own cluster or joins one.
    FeaturePoints apart = {GridPoint{0, 0}, std::nullopt, GridPoint{1, 1}, GridPoint{2, 2}};
    EXPECT_EQ(cluster_plain(apart, eps, 1), (ClusterLabels{1, 0, 2, 3}));
    // A point seen first as noise joins the cluster that reaches it later; clusters number by first core point.
    FeaturePoints later = {GridPoint{0, 0}, GridPoint{5, 5}, GridPoint{5, 5 + step}, GridPoint{5, 5 + 2 * step},
                           GridPoint{0, step}, GridPoint{0, 2 * step}};
    // Index 0 has only itself and index 4 in reach, so it is noise at first. Index 2 is the first
    // core point and opens cluster 1, then index 4 opens cluster 2 and takes in index 0.
    EXPECT_EQ(cluster_plain(later, eps, 3), (ClusterLabels{2, 1, 1, 1, 2, 2}));
    // The same when the core point that reaches it is not the one the cluster started from: index 0 is seen
    // first as noise, the cluster starts at index 1, and index 4 (a core point) reaches index 0.
    FeaturePoints reached = {GridPoint{0, 0}, GridPoint{0, 2 * step}, GridPoint{0, 3 * step}, GridPoint{0, 5 * step},
                             GridPoint{0, step}};
    // In steps along the line the points sit at 0, 2, 3, 5 and 1. Index 3, at 5, is two steps from
    // its nearest neighbour and stays noise.
    EXPECT_EQ(cluster_plain(reached, eps, 3), (ClusterLabels{1, 1, 1, 0, 1}));
    // Across the antimeridian there is no cluster, however close.
    FeaturePoints date_line = {GridPoint{179.99, 10}, GridPoint{-179.99, 10}, GridPoint{179.99, 10}};
    // The two sides are only about 2.2 km apart on the globe, well within 5 km. If distance
    // wrapped around, all three points would be core; without it the most any point has is 2.
    EXPECT_EQ(cluster_plain(date_line, 5.0, 3), (ClusterLabels{0, 0, 0}));

    int calls = 0;
    FeaturePoints many(2100, GridPoint{0, 0});
    PointGrid grid = point_grid_index(many, eps);
    // The callback is asked at intervals and not for each of the 2100 points: the call for index
    // 2000 is the third. Its error ends the clustering at once and comes back as the result.
    auto stopped = cluster_points(many, grid, eps, 4, [&](std::size_t i) -> Result<void> {
        ++calls;
        if (i == 2000) return conflict("the job was cancelled");
        return {};
    });
    ASSERT_FALSE(stopped);
    EXPECT_EQ(calls, 3);
}

TEST(ClusterTest, TheJobLabelsEveryFeature) {
    TestKit kit = analysis_kit();
    Context admin = kit_admin_context(kit);
    const double step = 0.9 * 0.5 / 111.1950802335329;
    // A feature without a place but with an old cluster value, which has to be replaced by null
    // and not kept.
    NewFeature bare;
    bare.properties = {{"cluster", "old"}};
    std::string source = analysis_source(admin, {{"name", "Pts"}, {"kind", "vector"}},
                                         {analysis_point(3, 40), analysis_point(3, 40 + step), bare,
                                          analysis_point(3, 40 + 2 * step, {{"cluster", 9}})});
    Json job = analysis_job(kit, admin, "analytics.cluster", {{"source", source}, {"eps_km", 0.5}, {"min_points", 3}});
    ASSERT_EQ(job["status"], "succeeded") << job.dump();
    std::string out = job["result"]["source"];
    // The whole result object is compared, so an extra key would fail too. The feature without a
    // place is counted as noise.
    EXPECT_EQ(job["result"], (Json{{"clusters", 1}, {"noise", 1}, {"source", out}}));
    EXPECT_EQ(cluster_values(kit, out), (std::vector<Json>{1, 1, nullptr, 1}));
    auto made = get_doc(admin, "sources", out);
    ASSERT_TRUE(made);
    EXPECT_EQ(made->data["name"], "Pts - clusters");

    // The result field doubles as the choice of check: a text means the job must fail with that
    // message, an object means it must succeed with those counts.
    struct Case {
        const char* name;
        Json payload;  // stored as it is, past the payload check
        Json result;   // {"clusters", "noise"}, or the error text
    };
    const std::string eps_message =
        "Say how close points must be to belong together: eps_km must be at least 0.001 km.";
    // The source has three placed points 0.45 km apart in a line and one without a place. With the
    // smallest eps each placed point stands alone, giving 3 clusters. At 0.5 km the middle point
    // reaches 3, so the whole number 3 would make one cluster. Written as 3.0 it makes none, so a
    // minimum with a decimal point is not taken as that whole number. Zero and negative minimums
    // still run and give one cluster.
    const Case cases[] = {
        {"eps too small", {{"source", source}, {"eps_km", 0.0009}}, eps_message},
        {"eps as text", {{"source", source}, {"eps_km", "0.5"}}, eps_message},
        {"eps missing", {{"source", source}}, eps_message},
        {"smallest eps", {{"source", source}, {"eps_km", 0.001}, {"min_points", 1}}, {{"clusters", 3}, {"noise", 1}}},
        {"min_points 0", {{"source", source}, {"eps_km", 0.5}, {"min_points", 0}}, {{"clusters", 1}, {"noise", 1}}},
        {"min_points -3", {{"source", source}, {"eps_km", 0.5}, {"min_points", -3}}, {{"clusters", 1}, {"noise", 1}}},
        {"min_points 4.0", {{"source", source}, {"eps_km", 0.5}, {"min_points", 4.0}}, {{"clusters", 0}, {"noise", 4}}},
        {"min_points 4.5", {{"source", source}, {"eps_km", 0.5}, {"min_points", 4.5}}, {{"clusters", 0}, {"noise", 4}}},
        {"min_points 3.0", {{"source", source}, {"eps_km", 0.5}, {"min_points", 3.0}}, {{"clusters", 0}, {"noise", 4}}},
    };
    for (const auto& c : cases) {
        // Every case queues a new job against the same source, so the cases do not depend on each
        // other's output.
        Json ran = cluster_job_with_payload(kit, admin, c.payload);
        if (c.result.is_string()) {
            EXPECT_EQ(ran["status"], "failed") << c.name;
            EXPECT_EQ(analysis_error(ran), c.result.get<std::string>()) << c.name;
            continue;
        }
        ASSERT_EQ(ran["status"], "succeeded") << c.name << ": " << ran.dump();
        EXPECT_EQ(ran["result"]["clusters"], c.result["clusters"]) << c.name;
        EXPECT_EQ(ran["result"]["noise"], c.result["noise"]) << c.name;
    }
}

TEST(ClusterTest, TheInputLimitComesBeforeTheArguments) {
    TestKit kit = analysis_kit();
    Context admin = kit_admin_context(kit);
    // One feature above the limit of 200000. The rows need no place, since the limit counts
    // features and not points.
    std::string big = analysis_source(admin, {{"name", "Big"}, {"kind", "table"}}, analysis_table_rows(200001));
    const std::string limit =
        "The input has 200001 features, but one analysis can read at most 200000. Clip it to a smaller area first.";
    // An eps_km of 0.0009 would be refused by itself, so getting the limit message shows that the
    // size is checked first.
    Json cluster = cluster_job_with_payload(kit, admin, {{"source", big}, {"eps_km", 0.0009}});
    EXPECT_EQ(analysis_error(cluster), limit);
    std::string small = analysis_source(admin, {{"name", "S"}, {"kind", "vector"}}, {analysis_point(0, 0)});
    // For a comparison both inputs are added up: 1 + 200001 gives the 200002 in the message.
    Json change = analysis_job(kit, admin, "analytics.change", {{"before", small}, {"after", big}});
    EXPECT_EQ(analysis_error(change),
              "The input has 200002 features, but one analysis can read at most 200000. Clip it to a smaller area first.");
}
