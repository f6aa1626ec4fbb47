// The one reader of outside JSON beside the library's own parser on an ordinary 1 MB request body: the
// nesting limit must cost next to nothing.
#include <random>

#include "bench/measure.h"
#include "kernel/validate/json_depth.h"

namespace vuo::bench {
namespace {

// About a megabyte of the documents a client sends: names, numbers, flags, tags, a little nesting.
const std::string& ordinary_body_megabyte() {
    static std::string text = [] {
        std::mt19937 rng(11);
        std::uniform_int_distribution<int> n(0, 1'000'000);
        Json items = Json::array();
        std::size_t size = 0;
        while (size < 1'000'000) {
            Json doc = {{"name", "Roads of district " + std::to_string(n(rng))},
                        {"kind", "vector"},
                        {"enabled", n(rng) % 2 == 0},
                        {"count", n(rng)},
                        {"score", n(rng) / 1000.0},
                        {"tags", Json::array({"roads", "survey", "2026"})},
                        {"meta", {{"source", "field team"}, {"checked", {{"by", "una"}, {"at", "2026-12-16T08:00:00Z"}}}}}};
            size += doc.dump().size();
            items.push_back(std::move(doc));
        }
        return Json{{"items", std::move(items)}}.dump();
    }();
    return text;
}

void BM_ReadOutsideJsonBesideParse(benchmark::State& state) {
    const std::string& text = ordinary_body_megabyte();
    std::vector<double> ours, parse;
    for (auto _ : state) {
        ours.push_back(seconds_of([&] {
            auto r = read_outside_json(text, "not JSON");
            if (!r) std::abort();
            benchmark::DoNotOptimize(r);
        }));
        parse.push_back(seconds_of([&] {
            Json v = Json::parse(text);
            benchmark::DoNotOptimize(v);
        }));
    }
    double mb = static_cast<double>(text.size()) / 1e6;
    state.counters["read_MB_per_s"] = mb / median(ours);
    state.counters["parse_MB_per_s"] = mb / median(parse);
    state.counters["ratio"] = median(ours) / median(parse);
}
BENCHMARK(BM_ReadOutsideJsonBesideParse)->Iterations(40)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vuo::bench
