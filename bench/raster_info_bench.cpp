// The picture side of the raster commands, measured for bench/raster_info.sh beside GDAL on the same files:
// the figures of a 20000 x 20000 u16 picture (cold picture and block caches, then warm), its value at 10,000
// places and a 10000 x 10000 crop of a 20000 x 20000 RGB picture. The script hands over its files through
// VUO_RASTER_INFO_U16, VUO_RASTER_INFO_RGB and VUO_RASTER_INFO_PLACES (one "lon lat" per line); without them
// the benchmarks are skipped.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "modules/geo/geotiff.h"
#include "modules/geo/geotiff_crop.h"
#include "modules/geo/raster_tiff.h"

using namespace vuo;

namespace {

const char* info_bench_env(const char* name) { return std::getenv(name); }

// A new modification time gives the file a new identity, so neither the picture cache nor the block cache
// knows it; the operating system's page cache stays as warm as it is for GDAL.
void info_bench_forget(const std::string& path) {
    static long long tick = 0;
    struct timespec times[2] = {{0, UTIME_OMIT}, {1700000000 + (++tick), 0}};
    if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) std::abort();
    forget_cached_picture(path);
}

PicturePtr info_bench_open(const std::string& path) {
    auto p = open_picture(path);
    if (!p) std::abort();
    return *p;
}

void RasterInfo_Figures(benchmark::State& state, bool cold) {
    const char* path = info_bench_env("VUO_RASTER_INFO_U16");
    if (!path) {
        state.SkipWithError("VUO_RASTER_INFO_U16 is not set (run bench/raster_info.sh)");
        return;
    }
    if (!cold) info_bench_open(path);
    for (auto _ : state) {
        if (cold) {
            state.PauseTiming();
            info_bench_forget(path);
            state.ResumeTiming();
        }
        auto info = raster_info_picture(info_bench_open(path), Json::object());
        if (!info || (*info)["stats"]["count"].get<std::uint64_t>() == 0) std::abort();
        benchmark::DoNotOptimize(info);
    }
}

std::vector<std::pair<double, double>> info_bench_places() {
    std::vector<std::pair<double, double>> out;
    const char* file = info_bench_env("VUO_RASTER_INFO_PLACES");
    if (!file) return out;
    std::ifstream in(file);
    for (double lon, lat; in >> lon >> lat;) out.push_back({lon, lat});
    return out;
}

// Every call as the command's handler makes it: the picture from the cache, the arguments as JSON.
void RasterInfo_Values(benchmark::State& state) {
    const char* path = info_bench_env("VUO_RASTER_INFO_U16");
    auto places = info_bench_places();
    if (!path || places.empty()) {
        state.SkipWithError("VUO_RASTER_INFO_U16 and VUO_RASTER_INFO_PLACES are not set (run bench/raster_info.sh)");
        return;
    }
    for (auto _ : state) {
        std::uint64_t valid = 0;
        for (const auto& [lon, lat] : places) {
            auto v = raster_value_picture(info_bench_open(path), Json{{"lon", lon}, {"lat", lat}});
            if (!v) std::abort();
            valid += (*v)["value"].is_number();
        }
        if (valid != places.size()) std::abort();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * places.size()));
}

// The same calls at places whose blocks are all cached: the first 1,000 places (at most 1,000 blocks, within
// the block cache) read once before timing, then 10,000 calls cycling over them. What a value costs beyond
// decoding its block.
void RasterInfo_ValuesCached(benchmark::State& state) {
    const char* path = info_bench_env("VUO_RASTER_INFO_U16");
    auto places = info_bench_places();
    if (!path || places.empty()) {
        state.SkipWithError("VUO_RASTER_INFO_U16 and VUO_RASTER_INFO_PLACES are not set (run bench/raster_info.sh)");
        return;
    }
    places.resize(std::min<std::size_t>(places.size(), 1000));
    for (const auto& [lon, lat] : places)
        if (!raster_value_picture(info_bench_open(path), Json{{"lon", lon}, {"lat", lat}})) std::abort();
    for (auto _ : state) {
        std::uint64_t valid = 0;
        for (std::size_t i = 0; i < 10000; ++i) {
            const auto& [lon, lat] = places[i % places.size()];
            auto v = raster_value_picture(info_bench_open(path), Json{{"lon", lon}, {"lat", lat}});
            if (!v) std::abort();
            valid += (*v)["value"].is_number();
        }
        if (valid != 10000) std::abort();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * 10000));
}

void RasterInfo_Crop(benchmark::State& state) {
    const char* path = info_bench_env("VUO_RASTER_INFO_RGB");
    if (!path) {
        state.SkipWithError("VUO_RASTER_INFO_RGB is not set (run bench/raster_info.sh)");
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        info_bench_forget(path);
        state.ResumeTiming();
        auto file = crop_picture(info_bench_open(path), PixelWindow{0, 0, 10000, 10000});
        if (!file) std::abort();
        auto size = file->size();
        if (!size || *size < 300000000ull) std::abort();
        file->close();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 300000000ull));
}

}  // namespace

BENCHMARK_CAPTURE(RasterInfo_Figures, cold, true)->Name("RasterInfo/figures/cold")->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(10)->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(RasterInfo_Figures, warm, false)->Name("RasterInfo/figures/warm")->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(10)->ReportAggregatesOnly(true);
BENCHMARK(RasterInfo_Values)->Name("RasterInfo/values")->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(RasterInfo_ValuesCached)->Name("RasterInfo/values_cached")->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(RasterInfo_Crop)->Name("RasterInfo/crop")->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(true);
