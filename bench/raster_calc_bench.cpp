// The raster calculator, measured for bench/raster_calc.sh beside gdal_calc.py: the job over two pictures and
// over two ASCII grids from claim to end on the kit's engine (read, evaluate, write, store), and the formula
// alone over 25 million cells of two inputs. The script's files come through VUO_RASTER_CALC_DIR (nir.tif,
// red.tif, nir.asc, red.asc); without it the two job benchmarks are skipped.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "kernel/engine/access.h"
#include "kernel/files/file_store.h"
#include "kernel/jobs/queue.h"
#include "kernel/testkit/run_now.h"
#include "kernel/testkit/testkit.h"
#include "modules/geo/formula.h"

using namespace vuo;

namespace {

void calc_bench_sources(Registry& reg) {
    if (reg.resource("sources")) return;
    add_resource(reg, resource_fields(new_resource("sources", "source", "Sources"),
                                      {required(text_field("name")), text_field("kind"), text_field("file"),
                                       text_field("format"), json_field("bbox"), text_field("status"),
                                       json_field("meta")}));
}

std::string calc_bench_read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// One kit for the run, with the script's two inputs of one kind stored in it.
struct CalcBenchKit {
    TestKit kit;
    std::string nir, red;
};

CalcBenchKit* calc_bench_kit(const char* nir_name, const char* red_name) {
    const char* dir = std::getenv("VUO_RASTER_CALC_DIR");
    if (!dir) return nullptr;
    auto* k = new CalcBenchKit{start_test_kit(calc_bench_sources, [](Config& c) {
                                           c.max_upload_mb = 4096;
                                           c.billing = false;
                                       }), {}, {}};
    Context admin = kit_admin_context(k->kit);
    auto put = [&](const char* name) {
        auto doc = store_file_bytes(admin, name, "", calc_bench_read(std::filesystem::path(dir) / name), "upload");
        if (!doc) std::abort();
        return doc->id;
    };
    k->nir = put(nir_name);
    k->red = put(red_name);
    return k;
}

void calc_bench_job(benchmark::State& state, CalcBenchKit* k) {
    if (!k) {
        state.SkipWithError("VUO_RASTER_CALC_DIR is not set (bench/raster_calc.sh sets it)");
        return;
    }
    Context admin = kit_admin_context(k->kit);
    Json payload = {{"expression", "(NIR - RED) / (NIR + RED)"},
                    {"inputs", {{"NIR", k->nir}, {"RED", k->red}}},
                    {"register_source", false}};
    std::uint64_t cells = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto job = enqueue_job(admin, "geo.raster_calc", "", payload, std::nullopt, false);
        if (!job) std::abort();
        state.ResumeTiming();
        auto ran = run_jobs_now(k->kit);
        state.PauseTiming();
        auto doc = get_doc(admin, "jobs", job->id);
        if (!ran || !doc || doc->data["status"] != "succeeded") {
            state.SkipWithError(doc ? doc->data.value("error", "the job did not succeed").c_str() : "no job");
            return;
        }
        cells = doc->data["result"]["cells"].get<std::uint64_t>();
        state.ResumeTiming();
    }
    state.counters["cells_per_s"] =
        benchmark::Counter(static_cast<double>(cells), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_RasterCalcPictures(benchmark::State& state) {
    static CalcBenchKit* k = calc_bench_kit("nir.tif", "red.tif");
    calc_bench_job(state, k);
}
BENCHMARK(BM_RasterCalcPictures)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

void BM_RasterCalcGrids(benchmark::State& state) {
    static CalcBenchKit* k = calc_bench_kit("nir.asc", "red.asc");
    calc_bench_job(state, k);
}
BENCHMARK(BM_RasterCalcGrids)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

// The formula alone on one core: 25 million cells of two inputs, as the grid calculation loops over them.
void BM_RasterCalcFormula(benchmark::State& state) {
    constexpr std::size_t kCells = 25'000'000;
    std::mt19937_64 rng(20261216);
    std::uniform_real_distribution<double> u(1, 65535);
    std::vector<double> nir(kCells), red(kCells), out(kCells);
    for (std::size_t i = 0; i < kCells; ++i) {
        nir[i] = std::floor(u(rng));
        red[i] = std::floor(u(rng));
    }
    auto formula = parse_formula_names("(NIR - RED) / (NIR + RED)", {"NIR", "RED"});
    if (!formula) std::abort();
    std::vector<InputValues> inputs = {{"NIR", nir}, {"RED", red}};
    for (auto _ : state) {
        FormulaContext ctx;
        for (std::size_t i = 0; i < kCells; ++i) {
            auto v = eval_formula_grid(*formula, ctx, inputs, i);
            if (!v) std::abort();
            out[i] = *v;
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["cells_per_s"] =
        benchmark::Counter(static_cast<double>(kCells), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_RasterCalcFormula)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
