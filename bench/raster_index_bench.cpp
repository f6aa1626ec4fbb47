// The spectral index's strips for bench/index.sh beside gdal_calc.py: band 4 and band 3 of the script's
// picture (VUO_INDEX_PICTURE, 10980 x 10980, four u16 bands) read, combined and written as the one-band f32
// GeoTIFF the job stores, strip by strip as the job does. Without the variable the benchmark is skipped.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "modules/geo/geotiff.h"
#include "modules/geo/geotiff_geotags.h"
#include "modules/geo/geotiff_sample.h"
#include "modules/geo/geotiff_write_strips.h"
#include "modules/geo/raster_index.h"

using namespace vuo;

namespace {

void BM_IndexStrip(benchmark::State& state) {
    const char* path = std::getenv("VUO_INDEX_PICTURE");
    if (!path) {
        state.SkipWithError("set VUO_INDEX_PICTURE (bench/index.sh does)");
        return;
    }
    auto picture = open_picture(path);
    if (!picture || (*picture)->bands < 4) {
        state.SkipWithError("VUO_INDEX_PICTURE is not a picture of four bands");
        return;
    }
    const IndexFormula formula{"nd(4,3)", 3, 2};
    const Picture& pic = **picture;
    const std::uint32_t rows = rows_per_chunk(pic, 1'000'000);
    const double megapixels = double(pic.levels[0].width) * pic.levels[0].height / 1e6;
    for (auto _ : state) {
        ValueSummary summary;
        StripFunction<float> strip = [&](std::uint32_t first, std::uint32_t end, std::vector<float>& samples) {
            return index_strip_values(*picture, formula, first, end, summary, samples);
        };
        auto file = write_strips<float>(copy_georef(pic), kResultNodata, rows, strip);
        if (!file) {
            state.SkipWithError(file.error().message.c_str());
            return;
        }
        file->close();
        benchmark::DoNotOptimize(summary.sum);
    }
    state.counters["megapixels"] = megapixels;
    state.counters["ms_per_megapixel"] =
        benchmark::Counter(megapixels * 1e-3 * double(state.iterations()),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_IndexStrip)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
