// ONNX picture models, per chip: load_onnx_picture_model and run_model_on_chip beside OpenCV's DNN module
// called directly on the same bytes and the same inputs (the executor's floor). bench/onnx_chip.sh runs this
// with VUO_ONNX_CHIP_DIR set to the folder of the model files, where it also leaves the answers of the first
// chip for the onnxruntime-node comparison.
#include <benchmark/benchmark.h>

#include <opencv2/core/utils/logger.hpp>
#include <opencv2/dnn.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <string>
#include <vector>

#include "bench/measure.h"
#include "kernel/testkit/testkit.h"
#include "modules/models/image_onnx.h"
#include "tests/support/onnx_fixture.h"

namespace vuo {
namespace {

// Times picture models on 200 generated chips twice, once through the project's loader and runner
// and once through OpenCV's DNN module, so that the difference shows what the project's path adds.
// Both sides find the model file through the same folder function and build their chips from the
// same seeded generator before the timed loop starts. Each iteration then loads the model, runs
// the chips one after another and puts load time and per-chip time into counters. The project's
// side takes band-major chips for either channel order, while the OpenCV side interleaves them
// beforehand for an nhwc model.
constexpr int kOnnxChipCount = 200;

// One model to measure: name is joined with ".onnx" to find the file and with ".ours.f32" to name
// the saved answers, size is the side of the square input in pixels, and order is the layout the
// model takes its bands in.
struct OnnxChipModel {
    const char* name;  // the file's stem
    std::uint64_t size;
    ChannelOrder order;
};

// A folder named by the variable is used as it is and nothing is written here, so it must already
// hold the three models. Otherwise the fixture models are generated into a temporary folder, once
// per process, because the static initializer runs only on the first call that gets that far.
std::filesystem::path onnx_chip_folder() {
    if (const char* dir = std::getenv("VUO_ONNX_CHIP_DIR")) return dir;
    static const std::filesystem::path made = [] {
        auto folder = make_temp_folder("vuo-onnx-bench-");
        auto write = [&](const char* name, const std::string& bytes) {
            // The stream is a temporary, so it is flushed and closed at the end of this statement,
            // before a benchmark opens the file.
            std::ofstream(folder / (std::string(name) + ".onnx"), std::ios::binary) << bytes;
        };
        write("detector", testing::onnx_detector_stack_model(640));
        write("detector_nhwc", testing::onnx_detector_stack_model(640, true));
        write("segmenter", testing::onnx_segmenter_stack_model(256));
        return folder;
    }();
    return made;
}

// Binary mode keeps the model's bytes unchanged; a file that cannot be opened gives an empty
// string, not an error.
std::string onnx_chip_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Chip i, band-major; bench/onnx_chip_ort.mjs makes the same numbers with the same generator.
std::vector<float> onnx_chip_values(std::uint64_t bands, std::uint64_t size, int chip) {
    std::vector<float> v(bands * size * size);
    // The seed depends on the chip number alone, so both benchmarks get identical values for chip
    // i; adding 1 makes chip 0 start from 1.
    std::uint32_t s = static_cast<std::uint32_t>(chip + 1);
    for (float& x : v) {
        // The unsigned 32-bit arithmetic wraps by definition, which keeps the sequence the same on
        // every platform. For chip 0 the first state is 1 * 1664525 + 1013904223 = 1015568748.
        s = s * 1664525u + 1013904223u;
        // The upper 24 bits fit a float exactly, and dividing by 2^24 puts the value in [0, 1).
        // The state 1015568748 gives 3967065 / 16777216, about 0.2365.
        x = static_cast<float>(s >> 8) / 16777216.0f;
    }
    return v;
}

// Turns band-major values into pixel-major ones; the length must be a multiple of bands. With 3
// bands, pixel 2 of band 1 moves from chip[pixels + 2] to out[2 * 3 + 1], which is out[7].
std::vector<float> onnx_chip_interleaved(const std::vector<float>& chip, std::uint64_t bands) {
    const std::size_t pixels = chip.size() / bands;
    std::vector<float> out(chip.size());
    for (std::size_t b = 0; b < bands; ++b)
        for (std::size_t p = 0; p < pixels; ++p) out[p * bands + b] = chip[b * pixels + p];
    return out;
}

// The clock is steady, so a change of the system time cannot distort an interval.
double onnx_chip_ms_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

void BM_OnnxChipOurs(benchmark::State& state, OnnxChipModel m) {
    const auto path = onnx_chip_folder() / (std::string(m.name) + ".onnx");
    PictureModelSettings settings;
    settings.bands = {1, 2, 3};
    settings.input_size = m.size;
    settings.channel_order = m.order;
    std::vector<std::vector<float>> chips;
    // All chips are made ahead so that generating them is not timed. At size 640 a chip is 3 * 640
    // * 640 floats, 4,915,200 bytes, so the 200 chips hold about 983 MB.
    for (int i = 0; i < kOnnxChipCount; ++i) chips.push_back(onnx_chip_values(3, m.size, i));
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        auto model = load_onnx_picture_model(path, settings);
        const double load_ms = onnx_chip_ms_since(start);
        if (!model) {
            state.SkipWithError(model.error().message.c_str());
            return;
        }
        std::vector<double> per_chip;
        const double cpu_before = bench::process_cpu_ms();
        for (int i = 0; i < kOnnxChipCount; ++i) {
            const auto begin = std::chrono::steady_clock::now();
            auto outs = run_model_on_chip(*model, chips[static_cast<std::size_t>(i)]);
            // The time is taken before the result is checked and before the first answer is saved,
            // so neither enters the per-chip figures.
            per_chip.push_back(onnx_chip_ms_since(begin));
            if (!outs) {
                state.SkipWithError(outs.error().message.c_str());
                return;
            }
            // Only chip 0's first output is saved, as raw floats in the machine's byte order with
            // no header, and only when the caller named a folder to leave it in.
            if (i == 0 && std::getenv("VUO_ONNX_CHIP_DIR")) {
                std::ofstream out(onnx_chip_folder() / (std::string(m.name) + ".ours.f32"), std::ios::binary);
                const auto& values = outs->at(0).values;
                out.write(reinterpret_cast<const char*>(values.data()),
                          static_cast<std::streamsize>(values.size() * sizeof(float)));
            }
        }
        state.counters["cpu_ms_per_chip"] = (bench::process_cpu_ms() - cpu_before) / kOnnxChipCount;
        // The median keeps a few slow chips, such as the first ones after loading, from shifting
        // the figure; the mean below does include them.
        state.counters["ms_per_chip"] = bench::median(per_chip);
        // A whole run's figure is its total over its chips: this is the same measure of the model alone.
        state.counters["mean_ms_per_chip"] =
            std::accumulate(per_chip.begin(), per_chip.end(), 0.0) / static_cast<double>(per_chip.size());
        state.counters["load_ms"] = load_ms;
        state.counters["engine_threads"] = engine_thread_count();
    }
}

// OpenCV on the file as it is, fed the input layout the model wants, with no adapter in between.
void BM_OnnxChipOpenCv(benchmark::State& state, OnnxChipModel m) {
    cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
    // The file is read once, outside the loop, so load_ms on this side covers parsing from memory
    // and not the disk.
    const std::string bytes = onnx_chip_bytes(onnx_chip_folder() / (std::string(m.name) + ".onnx"));
    const int side = static_cast<int>(m.size);
    const std::vector<int> shape =
        m.order == ChannelOrder::nhwc ? std::vector<int>{1, side, side, 3} : std::vector<int>{1, 3, side, side};
    std::vector<std::vector<float>> chips;
    for (int i = 0; i < kOnnxChipCount; ++i) {
        auto chip = onnx_chip_values(3, m.size, i);
        chips.push_back(m.order == ChannelOrder::nhwc ? onnx_chip_interleaved(chip, 3) : chip);
    }
    for (auto _ : state) {
        try {
            const auto start = std::chrono::steady_clock::now();
            cv::dnn::Net net = cv::dnn::readNetFromONNX(bytes.data(), bytes.size());
            const std::vector<cv::String> names = net.getUnconnectedOutLayersNames();
            std::vector<cv::Mat> outs;
            {
                // One pass on zeros runs inside the load time, so work OpenCV puts off until the
                // first forward is not charged to chip 0. The Mat only wraps the vector's memory,
                // so zeros has to outlive the forward call.
                std::vector<float> zeros(chips[0].size(), 0.0f);
                net.setInput(cv::Mat(shape, CV_32F, zeros.data()));
                net.forward(outs, names);
            }
            const double load_ms = onnx_chip_ms_since(start);
            std::vector<double> per_chip;
            for (auto& chip : chips) {
                const auto begin = std::chrono::steady_clock::now();
                net.setInput(cv::Mat(shape, CV_32F, chip.data()));
                net.forward(outs, names);
                per_chip.push_back(onnx_chip_ms_since(begin));
            }
            state.counters["ms_per_chip"] = bench::median(per_chip);
            state.counters["load_ms"] = load_ms;
            state.counters["engine_threads"] = cv::getNumThreads();
        } catch (const cv::Exception& e) {
            state.SkipWithError(e.what());
            return;
        }
    }
}

const OnnxChipModel kOnnxChipDetector{"detector", 640, ChannelOrder::nchw};
const OnnxChipModel kOnnxChipDetectorNhwc{"detector_nhwc", 640, ChannelOrder::nhwc};
const OnnxChipModel kOnnxChipSegmenter{"segmenter", 256, ChannelOrder::nchw};

// One iteration is already a load plus 200 chips, so the count is fixed at 1. The benchmark's own
// time is that total; the per-chip figures are in the counters.
BENCHMARK_CAPTURE(BM_OnnxChipOurs, detector_nchw, kOnnxChipDetector)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_OnnxChipOpenCv, detector_nchw, kOnnxChipDetector)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_OnnxChipOurs, detector_nhwc, kOnnxChipDetectorNhwc)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_OnnxChipOpenCv, detector_nhwc, kOnnxChipDetectorNhwc)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_OnnxChipOurs, segmenter, kOnnxChipSegmenter)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_OnnxChipOpenCv, segmenter, kOnnxChipSegmenter)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vuo
