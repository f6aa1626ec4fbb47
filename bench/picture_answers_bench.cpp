// Overlap suppression of a picture's boxes beside OpenCV's cv::dnn::NMSBoxes run per class on the same boxes
// (score threshold 0, the same IoU threshold): 400,000 boxes of 80 classes from a fixed seed, 8 to 120 pixels
// over a 20,000-pixel square, in clusters of 3 to 8 overlapping boxes. Reports ms per call and the kept count
// of each; bench/picture_answers.sh prints the ratio.
#include <benchmark/benchmark.h>

#include <opencv2/dnn.hpp>

#include <map>
#include <random>
#include <vector>

#include "modules/models/image_detect.h"

using namespace vuo;

namespace {

std::vector<Detection> answers_bench_boxes() {
    std::mt19937_64 rng(20261216);
    std::uniform_real_distribution<float> where(0, 20000), size(8, 120), jitter(-0.15f, 0.15f), score(0.05f, 1.0f);
    std::vector<Detection> boxes;
    boxes.reserve(400000);
    while (boxes.size() < 400000) {
        const float cx = where(rng), cy = where(rng), w = size(rng), h = size(rng);
        const std::uint64_t cls = rng() % 80;
        const int cluster = 3 + static_cast<int>(rng() % 6);
        for (int k = 0; k < cluster && boxes.size() < 400000; ++k) {
            const float x = cx + jitter(rng) * w, y = cy + jitter(rng) * h;
            const float bw = w * (1 + jitter(rng)), bh = h * (1 + jitter(rng));
            boxes.push_back(Detection{cls, x, y, x + bw, y + bh, score(rng)});
        }
    }
    return boxes;
}

const std::vector<Detection>& answers_boxes() {
    static const std::vector<Detection> boxes = answers_bench_boxes();
    return boxes;
}

void BM_PictureAnswersSuppress(benchmark::State& state) {
    const auto& boxes = answers_boxes();
    std::size_t kept = 0;
    for (auto _ : state) {
        auto out = suppress_overlaps(boxes, 0.45f);
        kept = out.size();
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["boxes"] = double(boxes.size());
    state.counters["kept"] = double(kept);
}
BENCHMARK(BM_PictureAnswersSuppress)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PictureAnswersNmsBoxesOpenCv(benchmark::State& state) {
    const auto& boxes = answers_boxes();
    std::size_t kept = 0;
    for (auto _ : state) {
        // Grouping by class is part of the work, as the run needs one list for all classes.
        std::map<std::uint64_t, std::pair<std::vector<cv::Rect2d>, std::vector<float>>> by_class;
        for (const Detection& d : boxes) {
            auto& [rects, scores] = by_class[d.cls];
            rects.emplace_back(d.x1, d.y1, double(d.x2) - d.x1, double(d.y2) - d.y1);
            scores.push_back(d.score);
        }
        kept = 0;
        for (auto& [cls, lists] : by_class) {
            std::vector<int> indices;
            cv::dnn::NMSBoxes(lists.first, lists.second, 0.0f, 0.45f, indices);
            kept += indices.size();
        }
        benchmark::DoNotOptimize(kept);
    }
    state.counters["boxes"] = double(boxes.size());
    state.counters["kept"] = double(kept);
}
BENCHMARK(BM_PictureAnswersNmsBoxesOpenCv)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
