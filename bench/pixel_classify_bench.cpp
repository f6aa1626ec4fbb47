// Picture classification, measured for bench/pixel_classify.sh beside scikit-learn and GDAL: classify_window
// over the script's whole picture with its trained model, on one thread and on every processor, class picture
// and levels written, no outlines. The script's files come through VUO_PIXEL_CLASSIFY_DIR (picture.tif and
// model.json, the model's stored artifact); without it the benchmarks are skipped.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "kernel/testkit/testkit.h"
#include "kernel/validate/json_depth.h"
#include "modules/geo/geotiff.h"
#include "modules/models/pixel_infer.h"
#include "modules/models/pixel_model.h"

using namespace vuo;

namespace {

struct PixelClassifyBench {
    TestKit kit;
    PicturePtr picture;
    PixelModel model;
};

PixelClassifyBench* pixel_classify_bench() {
    static PixelClassifyBench* made = []() -> PixelClassifyBench* {
        const char* dir = std::getenv("VUO_PIXEL_CLASSIFY_DIR");
        if (!dir) return nullptr;
        auto picture = open_picture((std::filesystem::path(dir) / "picture.tif").string());
        if (!picture) std::abort();
        std::ifstream in(std::filesystem::path(dir) / "model.json");
        std::ostringstream text;
        text << in.rdbuf();
        auto json = read_outside_json(text.str(), "model.json is not JSON");
        if (!json) std::abort();
        auto model = read_pixel_model(*json);
        if (!model) std::abort();
        return new PixelClassifyBench{start_test_kit(), *picture, std::move(*model)};
    }();
    return made;
}

void BM_PixelClassifyWindow(benchmark::State& state) {
    PixelClassifyBench* k = pixel_classify_bench();
    if (!k) {
        state.SkipWithError("VUO_PIXEL_CLASSIFY_DIR is not set (bench/pixel_classify.sh sets it)");
        return;
    }
    const unsigned threads = static_cast<unsigned>(state.range(0));
    JobContext job{kit_admin_context(k->kit), Document{}};
    job.job.id = "pixel-classify-bench";  // no such job: progress writes nothing
    const PixelWindow window{0, 0, k->picture->levels[0].width, k->picture->levels[0].height};
    const std::uint64_t budget = 4'000'000 / pixel_input_plan(k->model.spec).needed.size();
    for (auto _ : state) {
        auto done = classify_window(job, k->picture, k->model, budget, false, window, class_strip_writer(threads));
        if (!done) state.SkipWithError(done.error().message.c_str());
        benchmark::DoNotOptimize(done);
    }
    const double pixels = double(window.width) * window.height;
    state.counters["megapixels_per_s"] =
        benchmark::Counter(pixels / 1e6, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["threads"] = classify_threads(threads);
}

}  // namespace

// 1: one thread; 0: one per processor.
BENCHMARK(BM_PixelClassifyWindow)->Arg(1)->Arg(0)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(3);
