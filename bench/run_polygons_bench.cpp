// Outlining as the change job does it: 2,000,000 runs (its run limit) of a noisy two-class difference from a
// seeded generator, min_cells 4, tolerance 0.5. Reports ms per call and runs per second.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "modules/geo/run_polygons.h"

using namespace vuo;

namespace {

std::vector<ClassRun> bench_change_runs(std::size_t count) {
    std::mt19937_64 rng(20261216);
    std::vector<ClassRun> runs;
    runs.reserve(count);
    const std::uint32_t width = 4000;
    for (std::uint32_t row = 0; runs.size() < count; ++row) {
        for (std::uint32_t c = 0; c < width && runs.size() < count;) {
            const std::uint32_t length = 1 + static_cast<std::uint32_t>(rng() % 8);
            const std::uint32_t end = std::min(width, c + length);
            const auto cls = static_cast<std::uint8_t>(rng() % 3);
            // Neighbouring runs of one class would be one run: only a change of class starts a new one.
            if (cls != 0 && !(runs.size() && runs.back().row == row && runs.back().end == c && runs.back().cls == cls))
                runs.push_back({row, c, end, cls});
            else if (cls != 0)
                runs.back().end = end;
            c = end;
        }
    }
    return runs;
}

void BM_RunPolygons(benchmark::State& state) {
    static const std::vector<ClassRun> runs = bench_change_runs(2'000'000);
    std::size_t polygons = 0;
    for (auto _ : state) {
        auto out = run_polygons(runs, 4, 0.5);
        polygons = out.size();
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["runs"] = double(runs.size());
    state.counters["polygons"] = double(polygons);
    state.counters["runs_per_s"] =
        benchmark::Counter(double(runs.size()) * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RunPolygons)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
