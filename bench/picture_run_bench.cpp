// A whole picture model run, from the claim of the job "model.infer_picture" to its end, on the kit's engine:
// cutting, scaling, the model, decoding, suppression and storing, so that the overhead beside the model's own
// time per chip (BM_OnnxChipOurs) shows. bench/picture_run.sh makes the picture and the model.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "bench/measure.h"
#include "kernel/db/database.h"
#include "kernel/engine/create.h"
#include "kernel/files/file_store.h"
#include "kernel/registry/actions.h"
#include "kernel/testkit/run_now.h"
#include "kernel/testkit/testkit.h"

using namespace vuo;

namespace {

Result<std::string> picture_bench_store(const Context& ctx, const std::string& path, const std::string& name) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return invalid("cannot read " + path);
    auto writer = begin_file_write(ctx);
    if (!writer) return writer.error();
    std::string piece(1 << 20, '\0');
    while (in) {
        in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
        const auto got = static_cast<std::size_t>(in.gcount());
        if (got == 0) break;
        if (auto s = write_file_chunk(*writer, std::string_view(piece.data(), got)); !s) return s.error();
    }
    auto stored = finish_file_write(std::move(*writer), name, "", "upload");
    if (!stored) return stored.error();
    return stored->id;
}

void BM_PictureRun(benchmark::State& state) {
    const char* picture_path = std::getenv("VUO_BENCH_PICTURE");
    const char* model_path = std::getenv("VUO_BENCH_PICTURE_MODEL");
    if (!picture_path || !model_path) {
        state.SkipWithError("set VUO_BENCH_PICTURE and VUO_BENCH_PICTURE_MODEL (bench/picture_run.sh does)");
        return;
    }
    TestKit kit = start_test_kit({}, [](Config& c) {
        c.billing = false;
        c.max_upload_mb = 4096;
    });
    Context admin = kit_admin_context(kit);
    auto picture = picture_bench_store(admin, picture_path, "big.tif");
    auto file = picture_bench_store(admin, model_path, "detector.onnx");
    if (!picture || !file) {
        state.SkipWithError((picture ? file.error() : picture.error()).message.c_str());
        return;
    }
    // The fixture detector answers 4 + 80 values per box, so the model names 80 classes.
    Json classes = Json::array();
    for (int i = 0; i < 80; ++i) classes.push_back("class " + std::to_string(i));
    auto model = create_doc(admin, "models", {{"name", "Bench"}, {"architecture", "image_onnx"},
                                              {"params", {{"file", *file}, {"input_size", 640}, {"classes", classes}}}});
    if (!model) {
        state.SkipWithError(model.error().message.c_str());
        return;
    }
    double chips = 0, detections = 0, cpu_ms = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto job = run_action(admin, "models", model->id, "infer_picture", {{"picture", *picture}});
        if (!job) {
            state.SkipWithError(job.error().message.c_str());
            return;
        }
        state.ResumeTiming();
        const double cpu_before = bench::process_cpu_ms();
        auto ran = run_jobs_now(kit);
        cpu_ms += bench::process_cpu_ms() - cpu_before;
        state.PauseTiming();
        auto done = load_doc(*kit.engine, "jobs", (*job)["id"].get<std::string>());
        if (!ran || !done || !*done || (**done).data["status"] != "succeeded") {
            const std::string why = !ran ? ran.error().message
                                    : done && *done ? (**done).data.value("error", std::string("the run did not succeed"))
                                                    : std::string("the job is gone");
            state.SkipWithError(why.c_str());
            return;
        }
        chips = (**done).data["result"]["chips"].get<double>();
        detections = (**done).data["result"]["detections"].get<double>();
        state.ResumeTiming();
    }
    state.counters["chips"] = chips;
    state.counters["detections"] = detections;
    // Every thread's, the model's own included.
    state.counters["cpu_ms_per_chip"] = chips > 0 ? cpu_ms / chips / static_cast<double>(state.iterations()) : 0;
    state.counters["ms_per_chip"] =
        benchmark::Counter(chips / 1000.0, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_PictureRun)->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
