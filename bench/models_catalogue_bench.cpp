// Every engine open runs the install of the built-in kinds, and every model job draws its random numbers
// from the seeded generator: both should cost next to nothing beside their references.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <numeric>
#include <random>

#include "kernel/engine/list.h"
#include "kernel/testkit/testkit.h"
#include "modules/models/params.h"
#include "modules/models/pixel_job.h"
#include "modules/models/seeded_random.h"

using namespace vuo;

namespace {

// Measures the catalogue install, the parameter check and the seeded generator, with references
// for the install and for the generator's two uses. The two catalogue benchmarks share this kit,
// which is started on first use and kept until exit; the others need no database. Each generator
// benchmark has a twin that does the same amount of work with the standard library, so their times
// can be compared directly.
TestKit& models_bench_kit() {
    static TestKit kit = start_test_kit();
    return kit;
}

// The common case: all nine kinds stored as the table holds them, so nothing is written.
void BM_ModelsCatalogueInstall(benchmark::State& state) {
    Context system = kit_system_context(models_bench_kit());
    for (auto _ : state) {
        auto r = install_builtin_architectures(system);
        if (!r) state.SkipWithError(r.error().message.c_str());
    }
}
BENCHMARK(BM_ModelsCatalogueInstall)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

// The reference: one page of the same nine documents.
void BM_ModelsCatalogueListReference(benchmark::State& state) {
    Context system = kit_system_context(models_bench_kit());
    for (auto _ : state) {
        auto page = list_docs(system, "architectures", ListQuery{});
        // The nine is tied to the table of built-in kinds: adding or removing one there means
        // changing this number too.
        if (!page || page->items.size() != 9) state.SkipWithError("list failed");
        benchmark::DoNotOptimize(page);
    }
}
BENCHMARK(BM_ModelsCatalogueListReference)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_ModelsCatalogueCheckPixelParams(benchmark::State& state) {
    // The schema and the parameters are built once, so the loop times the check alone.
    const Json schema = pixel_classifier_architecture().param_schema;
    // Fills fifteen parameters with nested values of several shapes. Lists of pairs such as
    // band_names become objects, here red 3 and nir 4, while bands becomes an array. The default
    // resolution of 1 lies between the minimum of 0.5 and the maximum of 10.
    const Json given = {{"bands", {1, 2, 3, 4}},     {"indices", {"ndvi"}},
                        {"band_names", {{"red", 3}, {"nir", 4}}}, {"samples_per_class", 2000},
                        {"algorithm", "logistic"},   {"train_fraction", 0.8},
                        {"trees", 40},               {"max_depth", 10},
                        {"class_field", "kind"},     {"family", "crops"},
                        {"model_type", "optical"},   {"min_gsd_m", 0.5},
                        {"max_gsd_m", 10},           {"default_gsd_m", 1},
                        {"label_map", {{"car", "c1"}}}};
    for (auto _ : state) {
        auto checked = check_model_params(schema, given);
        if (!checked) state.SkipWithError(checked.error().message.c_str());
        benchmark::DoNotOptimize(checked);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ModelsCatalogueCheckPixelParams)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_ModelsCatalogueSeededNext(benchmark::State& state) {
    // Made outside the loop, so seeding is not timed and each iteration draws the next million
    // numbers of one sequence.
    SeededRandom random(42);
    for (auto _ : state) {
        std::uint64_t sum = 0;
        // Adding up the draws keeps the compiler from dropping them. The unsigned sum may wrap,
        // which is well defined.
        for (int i = 0; i < 1000000; ++i) sum += random.next();
        benchmark::DoNotOptimize(sum);
    }
    // Counts single draws: three iterations make 3,000,000 items.
    state.SetItemsProcessed(state.iterations() * 1000000);
}
BENCHMARK(BM_ModelsCatalogueSeededNext)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_ModelsCatalogueMt19937Reference(benchmark::State& state) {
    // Also yields 64-bit numbers, so both loops add values of the same width.
    std::mt19937_64 random(42);
    for (auto _ : state) {
        std::uint64_t sum = 0;
        for (int i = 0; i < 1000000; ++i) sum += random();
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * 1000000);
}
BENCHMARK(BM_ModelsCatalogueMt19937Reference)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_ModelsCatalogueSeededShuffle(benchmark::State& state) {
    std::vector<std::uint32_t> items(1000000);
    std::iota(items.begin(), items.end(), 0u);
    SeededRandom random(7);
    for (auto _ : state) {
        // Shuffles in place and never restores the order, so later iterations start from an
        // already mixed vector. Filling the 1,000,000 numbers again would add its own cost to the
        // timing.
        random.shuffle(items);
        benchmark::DoNotOptimize(items.data());
    }
}
BENCHMARK(BM_ModelsCatalogueSeededShuffle)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_ModelsCatalogueStdShuffleReference(benchmark::State& state) {
    std::vector<std::uint32_t> items(1000000);
    std::iota(items.begin(), items.end(), 0u);
    // The same seed does not give the same order as the benchmark above, because the generators
    // differ; only the times compare.
    std::mt19937_64 random(7);
    for (auto _ : state) {
        std::shuffle(items.begin(), items.end(), random);
        benchmark::DoNotOptimize(items.data());
    }
}
// Five repetitions are run, but only their aggregates, such as mean and median, are printed.
BENCHMARK(BM_ModelsCatalogueStdShuffleReference)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
