// The analysis jobs, measured for bench/analytics.sh beside GDAL's and numpy's ways of doing the same work:
// zonal statistics and the summary as whole jobs on the kit's engine (claim, page reads, the analysis, the new
// source), and the density grid's counting and cell building alone. The script's GeoJSON files come through
// VUO_ANALYTICS_DIR (points.geojson, zonal_points.geojson, zones.geojson, dense.geojson); without it every
// case is skipped.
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
#include "kernel/testkit/run_now.h"
#include "kernel/testkit/testkit.h"
#include "kernel/validate/json_depth.h"
#include "modules/compute/analyses.h"
#include "modules/compute/pipeline.h"

using namespace vuo;

namespace {

std::vector<NewFeature> analytics_bench_features(const char* name) {
    std::ifstream in(std::filesystem::path(std::getenv("VUO_ANALYTICS_DIR")) / name, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    auto collection = read_outside_json(text.str(), "not JSON");
    if (!collection) std::abort();
    std::vector<NewFeature> out;
    for (Json& f : (*collection)["features"]) out.push_back(feature_from_geojson(f, {}));
    return out;
}

struct AnalyticsBenchKit {
    TestKit kit;
    std::string points, zones, zonal_points;
};

AnalyticsBenchKit* analytics_bench_kit() {
    static AnalyticsBenchKit* k = [] {
        if (!std::getenv("VUO_ANALYTICS_DIR")) return static_cast<AnalyticsBenchKit*>(nullptr);
        auto* made = new AnalyticsBenchKit{start_test_kit({}, [](Config& c) { c.billing = false; }), {}, {}, {}};
        Context admin = kit_admin_context(made->kit);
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
        auto doc = get_doc(admin, "jobs", job->id);
        if (!ran || !doc || doc->data["status"] != "succeeded") {
            state.SkipWithError(doc ? doc->data.value("error", "the job did not succeed").c_str() : "no job");
            return;
        }
        state.ResumeTiming();
    }
}

void BM_AnalyticsZonalJob(benchmark::State& state) {
    AnalyticsBenchKit* k = analytics_bench_kit();
    analytics_bench_job(state, "analytics.zonal",
                        k ? Json{{"zones", k->zones}, {"points", k->zonal_points}, {"value_field", "value"}} : Json());
}
BENCHMARK(BM_AnalyticsZonalJob)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(3);

void BM_AnalyticsSummaryJob(benchmark::State& state) {
    AnalyticsBenchKit* k = analytics_bench_kit();
    analytics_bench_job(state, "analytics.summary",
                        k ? Json{{"source", k->points}, {"field", "value"}, {"group_by", "g"}} : Json());
}
BENCHMARK(BM_AnalyticsSummaryJob)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(3);

// The grid's counting and its cell features over points already in memory, as the job runs them.
void analytics_bench_density(benchmark::State& state, bool weighted) {
    if (!std::getenv("VUO_ANALYTICS_DIR")) {
        state.SkipWithError("VUO_ANALYTICS_DIR is not set (bench/analytics.sh sets it)");
        return;
    }
    static const std::vector<DensityPoint> counted = [] {
        std::vector<DensityPoint> points;
        for (const NewFeature& f : analytics_bench_features("dense.geojson")) {
            FeatureRecord r;
            r.geometry = *f.geometry;
            r.properties = f.properties;
            if (auto p = density_point(r, std::string("w"))) points.push_back(*p);
        }
        return points;
    }();
    std::vector<DensityPoint> points = counted;
    if (!weighted)
        for (DensityPoint& p : points) p.weight = 1.0;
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

void BM_AnalyticsDensityCount(benchmark::State& state) { analytics_bench_density(state, false); }
BENCHMARK(BM_AnalyticsDensityCount)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(3);

void BM_AnalyticsDensityWeighted(benchmark::State& state) { analytics_bench_density(state, true); }
BENCHMARK(BM_AnalyticsDensityWeighted)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(3);

}  // namespace
