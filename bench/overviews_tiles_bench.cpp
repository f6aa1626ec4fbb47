// Zoomed-out copies and map tiles, measured for bench/overviews.sh and bench/tiles.sh beside GDAL:
// - BM_Overviews/average and /nearest: build_overview_copy plus store_picture_file of the picture named by
//   VUO_OVERVIEWS_FILE (opened in place, so the process holds no copy of it);
// - BM_TilesCold and BM_TilesWarm: every tile of the highest zoom of the picture named by VUO_TILES_FILE through
//   tile_for_file, each PNG written into VUO_TILES_OUT; cold is the first pass of a fresh process (block cache
//   empty), warm a pass after one untimed pass.
// Without the variables the benchmarks are skipped.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "kernel/engine/access.h"
#include "kernel/engine/engine.h"
#include "kernel/engine/write.h"
#include "kernel/jobs/queue.h"
#include "kernel/testkit/testkit.h"
#include "modules/geo/geotiff.h"
#include "modules/geo/geotiff_overviews.h"
#include "modules/geo/geotiff_style.h"
#include "modules/geo/geotiff_tiles.h"
#include "modules/geo/picture.h"
#include "surfaces/http/tiles.h"

using namespace vuo;

namespace {

// Measures two jobs on a real picture named by the environment: building and storing a zoomed-out
// copy, and rendering the tiles of its highest zoom to PNG files. The first calls the build and
// store functions directly with a job context, so no queue worker takes part, and pauses the clock
// around setup and cleanup. The second walks the tile grid over the picture's bounds, and its warm
// form does one extra pass before timing starts. Missing variables or an unreadable picture skip a
// benchmark with a message, while failures in the steps around the measured work abort the
// process.
void overviews_bench(benchmark::State& state, OverviewMethod method) {
    const char* path = std::getenv("VUO_OVERVIEWS_FILE");
    if (!path) {
        state.SkipWithError("VUO_OVERVIEWS_FILE is not set (bench/overviews.sh sets it)");
        return;
    }
    // The kit is made on first use, shared by both methods and never deleted. The upload limit is
    // raised to 8192 MB so that large copies can be stored.
    static TestKit* kit = new TestKit(start_test_kit({}, [](Config& c) { c.max_upload_mb = 8192; }));
    Context admin = kit_admin_context(*kit);
    auto picture = open_picture(path);
    if (!picture) {
        state.SkipWithError(picture.error().message.c_str());
        return;
    }
    double mb = 0;
    std::uint32_t factor = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // The build needs a job to work under, but the picture is handed to it directly, so the
        // job's file is just a fresh id. Enqueuing happens while the clock is paused.
        auto job = enqueue_job(admin, "geo.overviews", "", {{"file", new_id()}}, std::nullopt, false);
        if (!job) std::abort();
        JobContext jc{admin, *job};
        state.ResumeTiming();
        auto built = build_overview_copy(jc, *picture, method);
        if (!built) {
            state.SkipWithError(built.error().message.c_str());
            return;
        }
        factor = built->factor;
        // The copy is moved into the store, so built->copy must not be used after this call.
        auto stored = store_picture_file(admin, "bench overview", "overview", std::move(built->copy), Json::object());
        if (!stored) {
            state.SkipWithError(stored.error().message.c_str());
            return;
        }
        state.PauseTiming();
        // Removing the stored copy, off the clock, keeps the kit from filling up when there are
        // several iterations.
        if (!delete_doc(admin, "files", *stored)) std::abort();
        state.ResumeTiming();
    }
    mb = static_cast<double>((*picture)->file_length) / 1048576.0;
    state.counters["factor"] = factor;
    // The rate is based on the input's size, not the copy's: a 512 MiB picture done in one
    // iteration of 4 seconds reports 128.
    state.counters["input_mb_per_s"] = benchmark::Counter(mb, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_Overviews_average(benchmark::State& state) { overviews_bench(state, OverviewMethod::average); }
void BM_Overviews_nearest(benchmark::State& state) { overviews_bench(state, OverviewMethod::nearest); }
BENCHMARK(BM_Overviews_average)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_Overviews_nearest)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

// Every tile of the picture's highest zoom that overlaps it, each written to its own file.
std::uint64_t tiles_bench_pass(const std::string& path, const Json& payload, const std::string& out) {
    auto picture = open_picture(path);
    if (!picture) std::abort();
    const auto& b = (*picture)->bounds;
    auto [low, high] = tile_zoom_range(**picture, 1);
    (void)low;
    // The grid has 2^high tiles along each side, so zoom 3 gives n = 8.
    const double n = std::ldexp(1.0, high);
    // Longitude maps linearly from -180 at column 0; at n = 8, longitude 0 gives 0.5 * 8 = column
    // 4.
    auto column = [&](double lon) { return static_cast<std::uint32_t>(std::floor((lon + 180.0) / 360.0 * n)); };
    // Web Mercator rows count from the north. At n = 8 the equator gives row 4, and latitude 60
    // gives 0.2904 * 8 = 2.32, so row 2.
    auto row = [&](double lat) {
        double r = lat * 3.141592653589793 / 180.0;
        return static_cast<std::uint32_t>(std::floor((1.0 - std::asinh(std::tan(r)) / 3.141592653589793) / 2.0 * n));
    };
    std::uint64_t written = 0;
    // Rows grow southward, so the walk starts at the northern bound b[3] and ends at the southern
    // b[1]. Both ends are included, which covers tiles the picture only partly fills.
    for (std::uint32_t y = row(b[3]); y <= row(b[1]); ++y) {
        for (std::uint32_t x = column(b[0]); x <= column(b[2]); ++x) {
            auto tile = tile_for_file(path, payload, high, x, y);
            if (!tile) std::abort();
            // A call can succeed and still have no image for this place; such a tile is neither
            // written nor counted.
            if (!*tile) continue;
            // The name leaves out the zoom because a pass covers only one. The folder must already
            // exist, as ofstream does not create it, and a later pass overwrites the same files.
            std::ofstream f(out + "/" + std::to_string(x) + "_" + std::to_string(y) + ".png", std::ios::binary);
            f.write((*tile)->data(), static_cast<std::streamsize>((*tile)->size()));
            ++written;
        }
    }
    return written;
}

void tiles_bench(benchmark::State& state, bool warm) {
    const char* path = std::getenv("VUO_TILES_FILE");
    const char* out = std::getenv("VUO_TILES_OUT");
    if (!path || !out) {
        state.SkipWithError("VUO_TILES_FILE and VUO_TILES_OUT are not set (bench/tiles.sh sets them)");
        return;
    }
    // This handle serves only to derive the style; each pass opens the picture again by its path.
    auto picture = open_picture(path);
    if (!picture) {
        state.SkipWithError(picture.error().message.c_str());
        return;
    }
    auto styled = style_from_args(*picture, Json::object());
    if (!styled) std::abort();
    Json payload = {{"style", write_tile_style(styled->style)}};
    // Runs before the timed loop, so the measured pass finds the caches already filled.
    if (warm) tiles_bench_pass(path, payload, out);
    std::uint64_t tiles = 0;
    for (auto _ : state) tiles = tiles_bench_pass(path, payload, out);
    state.counters["tiles"] = static_cast<double>(tiles);
    state.counters["ms_per_tile"] =
        benchmark::Counter(static_cast<double>(tiles), benchmark::Counter::kIsIterationInvariantRate |
                                                           benchmark::Counter::kInvert);
}

void BM_TilesCold(benchmark::State& state) { tiles_bench(state, false); }
void BM_TilesWarm(benchmark::State& state) { tiles_bench(state, true); }
// The single iteration matters here: a second pass in the same process would no longer be cold.
// Cold is also registered before warm, so it goes first when both run together.
BENCHMARK(BM_TilesCold)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_TilesWarm)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace
