// Rows scored through a model service: the exchange's own cost (building requests, reading answers) over a
// loopback stand-in, which bench/remote_score.sh starts and times beside a plain Python client.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "kernel/net/private_urls.h"
#include "modules/models/predictor.h"

using namespace vuo;

namespace {

// Builds a remote predictor from a model document made in memory and times scoring 200,000
// generated rows through it. The service address comes from the environment, and without it the
// benchmark is skipped. The rows are built before the loop, so only the scoring is timed, and an
// answer with fewer rows than were sent counts as a failure.
void BM_RemoteScore(benchmark::State& state) {
    const char* url = std::getenv("VUO_BENCH_SCORE_URL");
    if (!url || !*url) {
        state.SkipWithError("set VUO_BENCH_SCORE_URL (bench/remote_score.sh does)");
        return;
    }
    set_private_urls_override(true);
    Document model;
    model.id = "bench";
    model.kind = "models";
    model.data = {{"params", {{"url", url}, {"batch_size", 500}, {"timeout_secs", 120}}},
                  {"features", {"a", "b", "c", "kind"}}};
    auto predictor = predictor_for_model("remote", model);
    if (!predictor) {
        state.SkipWithError(predictor.error().message.c_str());
        return;
    }
    std::vector<Json> rows;
    rows.reserve(200000);
    for (int i = 0; i < 200000; ++i)
        rows.push_back({{"a", i}, {"b", i * 0.5}, {"c", -i}, {"kind", i % 2 ? "farm" : "wood"}});
    for (auto _ : state) {
        auto scored = score_rows(*predictor, rows);
        if (!scored || scored->size() != rows.size()) {
            state.SkipWithError(scored ? "short answer" : scored.error().message.c_str());
            return;
        }
        benchmark::DoNotOptimize(scored);
    }
    // The rate is per wall-clock second: one iteration of 2 seconds gives 100,000 rows per second.
    state.counters["rows_per_s"] = benchmark::Counter(double(rows.size()), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_RemoteScore)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3)->UseRealTime();

}  // namespace
