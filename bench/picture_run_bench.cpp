// A whole picture model run, from the claim of the job "model.infer_picture" to its end, on the kit's engine:
// cutting, scaling, the model, decoding, suppression and storing, so that the overhead beside the model's own
// time per chip (BM_OnnxChipOurs) shows. bench/picture_run.sh makes the picture and the model.
#include <benchmark/benchmark.h>

#include <atomic>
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
#include "modules/models/image_job.h"
#include "modules/models/image_onnx.h"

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

// The stored features of the run in their order, the source's id masked, one JSON text a line, so that runs
// of two builds can be compared byte for byte.
void write_result_rows(TestKit& kit, const std::string& source, const std::string& path) {
    auto rows = db_query_rows(*kit.engine->db,
                              "SELECT data FROM docs WHERE kind = 'features' AND json_extract(data, '$.source') = ? "
                              "ORDER BY json_extract(data, '$.seq')",
                              {source});
    if (!rows) return;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    for (const auto& row : *rows) {
        if (row.empty() || !std::holds_alternative<std::string>(row[0])) continue;
        std::string text = std::get<std::string>(row[0]);
        for (auto at = text.find(source); at != std::string::npos; at = text.find(source, at))
            text.replace(at, source.size(), "SOURCE");
        out << text << '\n';
    }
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
        if (const char* rows = std::getenv("VUO_BENCH_PICTURE_ROWS"); rows)
            write_result_rows(kit, (**done).data["result"]["source"].get<std::string>(), rows);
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

// The model alone as the run uses it: as many workers as a run of 400 chips has, each with a model of its
// own, running 400 chips side by side, so that what the run adds to the model shows at the same parallelism.
void BM_PictureModelSideBySide(benchmark::State& state) {
    const char* model_path = std::getenv("VUO_BENCH_PICTURE_MODEL");
    if (!model_path) {
        state.SkipWithError("set VUO_BENCH_PICTURE_MODEL (bench/picture_run.sh does)");
        return;
    }
    constexpr std::size_t kChips = 400;
    PictureModelSettings settings;
    settings.bands = {1, 2, 3};
    settings.input_size = 640;
    auto first = load_onnx_picture_model(model_path, settings);
    if (!first) {
        state.SkipWithError(first.error().message.c_str());
        return;
    }
    const std::size_t workers = chip_worker_count(*first, settings, kChips);
    std::vector<OnnxPictureModel> models{std::move(*first)};
    for (std::size_t i = 1; i < workers; ++i) {
        auto more = load_onnx_picture_model(model_path, settings);
        if (!more) {
            state.SkipWithError(more.error().message.c_str());
            return;
        }
        models.push_back(std::move(*more));
    }
    // A convolution stack costs the same on any values: a few chips serve every run.
    std::vector<std::vector<float>> chips(8, std::vector<float>(3 * 640 * 640));
    std::uint32_t seed = 1;
    for (auto& chip : chips)
        for (float& v : chip) v = static_cast<float>((seed = seed * 1664525u + 1013904223u) >> 8) / 16777216.0f;
    double cpu_ms = 0;
    for (auto _ : state) {
        std::atomic<std::size_t> next{0};
        std::atomic<bool> failed{false};
        const double cpu_before = bench::process_cpu_ms();
        run_models_side_by_side(workers, [&](std::size_t part) {
            for (std::size_t k; (k = next++) < kChips;)
                if (!run_model_on_chip(models[part], chips[k % chips.size()])) failed = true;
        });
        cpu_ms += bench::process_cpu_ms() - cpu_before;
        if (failed) {
            state.SkipWithError("a chip failed");
            return;
        }
    }
    state.counters["workers"] = static_cast<double>(workers);
    state.counters["model_mb"] = static_cast<double>(onnx_model_bytes(models.front())) / 1048576.0;
    state.counters["cpu_ms_per_chip"] = cpu_ms / kChips / static_cast<double>(state.iterations());
    state.counters["ms_per_chip"] = benchmark::Counter(kChips / 1000.0, benchmark::Counter::kIsIterationInvariantRate |
                                                                            benchmark::Counter::kInvert);
}
BENCHMARK(BM_PictureModelSideBySide)->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
