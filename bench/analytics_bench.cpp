// The analysis jobs, measured for bench/analytics.sh beside GDAL's and numpy's ways of doing the same work:
// zonal statistics and the summary as whole jobs on the kit's engine (claim, page reads, the analysis, the new
// source), and the density grid's counting and cell building alone. The script's GeoJSON files come through
// VUO_ANALYTICS_DIR (points.geojson, zonal_points.geojson, zones.geojson, dense.geojson); without it every
// case is skipped. The Clusters cases (bench/analytics_cluster.sh) read blobs.geojson, before.geojson and
// after.geojson from VUO_CLUSTER_DIR: DBSCAN as run_cluster runs it once the features are loaded, matching by
// place, and the optimizer's tries of the calculator.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kernel/engine/access.h"
#include "kernel/engine/create.h"
#include "kernel/features/feature_store.h"
#include "kernel/jobs/queue.h"
#include "kernel/registry/commands.h"
#include "kernel/testkit/run_now.h"
#include "kernel/testkit/testkit.h"
#include "kernel/validate/json_depth.h"
#include "modules/compute/analyses.h"
#include "modules/compute/commands.h"
#include "modules/compute/pipeline.h"

using namespace vuo;

namespace {

// Callers must have checked VUO_ANALYTICS_DIR first, because the path is built from getenv without
// a null test. The whole file is read as text, parsed by read_outside_json, and any parse failure
// aborts the run instead of measuring a partial input.
std::vector<NewFeature> analytics_bench_features(const char* name) {
    std::ifstream in(std::filesystem::path(std::getenv("VUO_ANALYTICS_DIR")) / name, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    auto collection = read_outside_json(text.str(), "not JSON");
    if (!collection) std::abort();
    std::vector<NewFeature> out;
    // A collection without a "features" member gives an empty vector: the non-const lookup inserts
    // null, and looping over null does nothing.
    for (Json& f : (*collection)["features"]) out.push_back(feature_from_geojson(f, {}));
    return out;
}

// The three strings are the ids of source documents stored in kit, ready to be put into job
// payloads, not names or file paths.
struct AnalyticsBenchKit {
    TestKit kit;
    std::string points, zones, zonal_points;
};

// Builds the kit and its three sources on the first call and hands the same pointer to every later
// caller, so repetitions do not load the files again. When the variable is unset the null pointer
// is kept too, and callers must test for it.
AnalyticsBenchKit* analytics_bench_kit() {
    static AnalyticsBenchKit* k = [] {
        // The cast gives both return statements of the lambda the same type; a bare nullptr would
        // make its return type impossible to deduce.
        if (!std::getenv("VUO_ANALYTICS_DIR")) return static_cast<AnalyticsBenchKit*>(nullptr);
        auto* made = new AnalyticsBenchKit{start_test_kit({}, [](Config& c) { c.billing = false; }), {}, {}, {}};
        Context admin = kit_admin_context(made->kit);
        // Creates one source, fills it from the named file and returns its id. A failed create or
        // insert aborts, since a job over a missing or empty source would report a meaninglessly
        // short time.
        auto source = [&](const char* name, const char* file) {
            auto doc = create_doc(admin, "sources", Json{{"name", name}});
            if (!doc || !insert_features(*admin.engine, made->kit.org, doc->id, admin.actor.user_id,
                                         analytics_bench_features(file)))
                std::abort();
            return doc->id;
        };
        made->points = source("Points", "points.geojson");
        made->zones = source("Zones", "zones.geojson");
        made->zonal_points = source("Zonal points", "zonal_points.geojson");
        return made;
    }();
    return k;
}

// Times one whole job per iteration. Queueing the job and reading back its outcome happen with the
// timer paused, so only run_jobs_now counts. The payload is not looked at when the kit is null,
// which is why callers may pass an empty one.
void analytics_bench_job(benchmark::State& state, const std::string& kind, const Json& payload) {
    AnalyticsBenchKit* k = analytics_bench_kit();
    if (!k) {
        state.SkipWithError("VUO_ANALYTICS_DIR is not set (bench/analytics.sh sets it)");
        return;
    }
    Context admin = kit_admin_context(k->kit);
    for (auto _ : state) {
        state.PauseTiming();
        auto job = enqueue_job(admin, kind, "", payload, std::nullopt, false);
        if (!job) std::abort();
        state.ResumeTiming();
        auto ran = run_jobs_now(k->kit);
        state.PauseTiming();
        // A successful return of run_jobs_now is not enough: the job's own document is read back,
        // and any status other than "succeeded" turns the measurement into an error carrying the
        // job's message.
        auto doc = get_doc(admin, "jobs", job->id);
        if (!ran || !doc || doc->data["status"] != "succeeded") {
            // The string made by value() lives until the end of this full expression, so the
            // pointer from c_str() is still valid during the call.
            state.SkipWithError(doc ? doc->data.value("error", "the job did not succeed").c_str() : "no job");
            return;
        }
        // The timer has to be running again when the loop asks for its next iteration, which
        // begins by pausing it.
        state.ResumeTiming();
    }
}

// Fetches the kit only to get the ids for the payload. With no kit it passes an empty payload, and
// analytics_bench_job reports the skip.
void BM_AnalyticsZonalJob(benchmark::State& state) {
    AnalyticsBenchKit* k = analytics_bench_kit();
    analytics_bench_job(state, "analytics.zonal",
                        k ? Json{{"zones", k->zones}, {"points", k->zonal_points}, {"value_field", "value"}} : Json());
}
// Iterations(1) stops the library from choosing its own count, so each of the three repetitions
// runs exactly one job. UseRealTime reports wall time instead of the processor time of the calling
// thread.
BENCHMARK(BM_AnalyticsZonalJob)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(3);

// Summarises the "value" field of the points source per value of "g", with the same null-kit
// handling as the zonal case.
void BM_AnalyticsSummaryJob(benchmark::State& state) {
    AnalyticsBenchKit* k = analytics_bench_kit();
    analytics_bench_job(state, "analytics.summary",
                        k ? Json{{"source", k->points}, {"field", "value"}, {"group_by", "g"}} : Json());
}
BENCHMARK(BM_AnalyticsSummaryJob)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(3);

// The grid's counting and its cell features over points already in memory, as the job runs them.
void analytics_bench_density(benchmark::State& state, bool weighted) {
    // This test must stay above the static below, whose initialiser reads the folder variable
    // through analytics_bench_features.
    if (!std::getenv("VUO_ANALYTICS_DIR")) {
        state.SkipWithError("VUO_ANALYTICS_DIR is not set (bench/analytics.sh sets it)");
        return;
    }
    // Parsed once and shared by the weighted and unweighted cases and all their repetitions. The
    // points are always read with "w" as weight field, so both cases count the same set of points.
    static const std::vector<DensityPoint> counted = [] {
        std::vector<DensityPoint> points;
        for (const NewFeature& f : analytics_bench_features("dense.geojson")) {
            FeatureRecord r;
            r.geometry = *f.geometry;
            r.properties = f.properties;
            // Features for which density_point gives no point are left out here, before the
            // timing, and so cost nothing in the loop.
            if (auto p = density_point(r, std::string("w"))) points.push_back(*p);
        }
        return points;
    }();
    // A copy, because the unweighted case overwrites every weight with 1.0 and the static must
    // keep the real weights for the weighted case.
    std::vector<DensityPoint> points = counted;
    if (!weighted)
        for (DensityPoint& p : points) p.weight = 1.0;
    // The grid is laid out once, outside the loop; the time covers only counting the points and
    // turning the totals into features.
    auto grid = density_grid(points, 1.0);
    if (!grid) std::abort();
    std::size_t cells = 0;
    for (auto _ : state) {
        DensityCells totals = count_density_cells(*grid, points);
        std::vector<NewFeature> features = density_cell_features(totals, *grid, weighted);
        cells = features.size();
        benchmark::DoNotOptimize(features.data());
    }
    state.counters["cells"] = static_cast<double>(cells);
}

// The counting alone, the part numpy.histogram2d also does: what building the cells' features adds beside it.
void BM_AnalyticsDensityCountingOnly(benchmark::State& state) {
    // Unlike analytics_bench_density this keeps no static: the file is parsed again on each call,
    // but before the loop, so it does not enter the time.
    if (!std::getenv("VUO_ANALYTICS_DIR")) {
        state.SkipWithError("VUO_ANALYTICS_DIR is not set (bench/analytics.sh sets it)");
        return;
    }
    std::vector<DensityPoint> points;
    for (const NewFeature& f : analytics_bench_features("dense.geojson")) {
        FeatureRecord r;
        r.geometry = *f.geometry;
        // No weight field is named, so the points come from geometry alone and the properties are
        // not copied into the record.
        if (auto p = density_point(r, std::nullopt)) points.push_back(*p);
    }
    auto grid = density_grid(points, 1.0);
    if (!grid) std::abort();
    for (auto _ : state) {
        // The same call as in analytics_bench_density without the feature building, so the gap to
        // BM_AnalyticsDensityCount is the cost of the cell features.
        DensityCells totals = count_density_cells(*grid, points);
        benchmark::DoNotOptimize(totals.data());
    }
}
BENCHMARK(BM_AnalyticsDensityCountingOnly)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(3);

void BM_AnalyticsDensityCount(benchmark::State& state) { analytics_bench_density(state, false); }
BENCHMARK(BM_AnalyticsDensityCount)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(3);

void BM_AnalyticsDensityWeighted(benchmark::State& state) { analytics_bench_density(state, true); }
BENCHMARK(BM_AnalyticsDensityWeighted)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(3);

// Loads geometries only, moving each out of the parsed collection, which is dropped afterwards.
// VUO_CLUSTER_DIR must be set, so callers go through clusters_bench_ready first.
std::vector<FeatureRecord> clusters_bench_records(const char* name) {
    const char* dir = std::getenv("VUO_CLUSTER_DIR");
    std::ifstream in(std::filesystem::path(dir) / name, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    auto collection = read_outside_json(text.str(), "not JSON");
    if (!collection) std::abort();
    std::vector<FeatureRecord> out;
    for (Json& f : (*collection)["features"]) {
        FeatureRecord r;
        r.geometry = std::move(f["geometry"]);
        out.push_back(std::move(r));
    }
    return out;
}

// On false the benchmark is already marked as skipped and the caller has to return at once, before
// any static that loads a file is initialised.
bool clusters_bench_ready(benchmark::State& state) {
    if (std::getenv("VUO_CLUSTER_DIR")) return true;
    state.SkipWithError("VUO_CLUSTER_DIR is not set (bench/analytics_cluster.sh sets it)");
    return false;
}

// Grid build, neighbour queries and labels over the loaded features, eps_km = the argument / 1000, min_points 4.
// Writes the core points' indices to core-<metres>.json for the script's comparison.
void BM_ClustersDbscan(benchmark::State& state) {
    if (!clusters_bench_ready(state)) return;
    // Loaded once for both distances and all repetitions; parsing is never part of the time.
    static const std::vector<FeatureRecord> records = clusters_bench_records("blobs.geojson");
    // The argument is in metres: 500 gives 0.5 km and 2000 gives 2 km.
    const double eps_km = static_cast<double>(state.range(0)) / 1000.0;
    ClusterLabels labels;
    for (auto _ : state) {
        FeaturePoints points = feature_points(records);
        PointGrid grid = point_grid_index(points, eps_km);
        // The callback returns success each time, so it never gives cluster_points a reason to
        // stop early.
        auto l = cluster_points(points, grid, eps_km, 4, [](std::size_t) { return Result<void>(); });
        if (!l) std::abort();
        labels = std::move(*l);
        benchmark::DoNotOptimize(labels.data());
    }
    // Label 0 means noise and clusters count from 1, so the highest label is the number of
    // clusters: labels 0, 1, 1, 2 give two clusters and one noise point.
    std::uint32_t clusters = 0;
    std::size_t noise = 0;
    for (std::uint32_t l : labels) {
        clusters = std::max(clusters, l);
        noise += l == 0;
    }
    state.counters["clusters"] = clusters;
    state.counters["noise"] = static_cast<double>(noise);
    // Points and grid are built again because those of the loop are gone; this part is untimed.
    FeaturePoints points = feature_points(records);
    PointGrid grid = point_grid_index(points, eps_km);
    Json core = Json::array();
    std::vector<std::uint32_t> near;
    for (std::size_t i = 0; i < points.size(); ++i) {
        grid_neighbours(grid, points, *points[i], eps_km, near);
        // The 4 must equal the min_points passed to cluster_points above, otherwise the written
        // core points belong to another clustering than the one measured.
        if (near.size() >= 4) core.push_back(i);
    }
    // Each repetition overwrites the file of its distance, for example core-500.json.
    std::ofstream(std::filesystem::path(std::getenv("VUO_CLUSTER_DIR")) /
                  ("core-" + std::to_string(state.range(0)) + ".json"))
        << core.dump();
}
BENCHMARK(BM_ClustersDbscan)->Arg(500)->Arg(2000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(3);

// match_by_place over two versions of 100,000 points with match_km 0.025.
void BM_ClustersChangeByPlace(benchmark::State& state) {
    if (!clusters_bench_ready(state)) return;
    // Both versions are reduced to points once, before the loop, so only the matching is timed.
    // The distance 0.025 km is 25 metres.
    static const FeaturePoints before = feature_points(clusters_bench_records("before.geojson"));
    static const FeaturePoints after = feature_points(clusters_bench_records("after.geojson"));
    std::size_t pairs = 0;
    for (auto _ : state) {
        ChangePairs found = match_by_place(before, after, 0.025);
        pairs = found.size();
        benchmark::DoNotOptimize(found.data());
    }
    state.counters["pairs"] = static_cast<double>(pairs);
}
BENCHMARK(BM_ClustersChangeByPlace)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(3);

// A kit of its own that needs no input folder, so the optimizer and single-try cases run even when
// both variables are unset. It is built on first use, shared by them and never freed.
TestKit* clusters_bench_kit() {
    static TestKit* kit = new TestKit(start_test_kit({}, [](Config& c) { c.billing = false; }));
    return kit;
}

// One optimizer job of 500 random tries of the calculator; tries per second as a counter.
void BM_ClustersOptimizerJob(benchmark::State& state) {
    TestKit* kit = clusters_bench_kit();
    Context admin = kit_admin_context(*kit);
    const Json payload = {{"target", "compute.evaluate_expression"},
                          {"base_args", {{"expression", "-(x-3)^2"}}},
                          {"zuzor", {{"x", {{"min", 0}, {"max", 6}}}}},
                          {"objective", "score"},
                          {"budget", 500}};
    for (auto _ : state) {
        state.PauseTiming();
        auto job = enqueue_job(admin, "optimizer.run", "", payload, std::nullopt, false);
        if (!job) std::abort();
        state.ResumeTiming();
        auto ran = run_jobs_now(*kit);
        state.PauseTiming();
        auto doc = get_doc(admin, "jobs", job->id);
        // The exact count matters because the counter below multiplies by a fixed 500; a job that
        // stopped sooner would show too high a rate.
        if (!ran || !doc || doc->data["status"] != "succeeded" || doc->data["result"]["evaluated"] != 500) std::abort();
        state.ResumeTiming();
    }
    // kIsRate divides the total by the measured time, which leaves out the paused parts: one job
    // of 500 tries in 0.25 seconds shows as 2,000 per second.
    state.counters["tries_per_second"] = benchmark::Counter(500.0 * static_cast<double>(state.iterations()),
                                                            benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ClustersOptimizerJob)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(3);

// One try through execute_command beside the calculator called directly: the difference is the per-try
// overhead of the command machinery (look-up, permission, argument check).
void clusters_bench_try(benchmark::State& state, bool through_command) {
    TestKit* kit = clusters_bench_kit();
    Context admin = kit_admin_context(*kit);
    const Json args = {{"expression", "-(x-3)^2"}, {"variables", {{"x", 2.5}}}};
    for (auto _ : state) {
        // Both paths get the same context and arguments, and the choice itself is made in the loop
        // for both, so it does not favour either.
        auto r = through_command ? execute_command(admin, "compute.evaluate_expression", args)
                                 : evaluate_expression(admin, args);
        if (!r) std::abort();
        benchmark::DoNotOptimize(r);
    }
}
void BM_ClustersTryThroughCommand(benchmark::State& state) { clusters_bench_try(state, true); }
BENCHMARK(BM_ClustersTryThroughCommand)->Unit(benchmark::kMicrosecond)->UseRealTime()->Repetitions(3);
void BM_ClustersTryDirect(benchmark::State& state) { clusters_bench_try(state, false); }
BENCHMARK(BM_ClustersTryDirect)->Unit(benchmark::kMicrosecond)->UseRealTime()->Repetitions(3);

}  // namespace
