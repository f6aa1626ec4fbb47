// The offline helper beside the one store read its question needs: counting sources walks every resource
// and command name of the catalogue before it lists, and a question no step answers tries them all.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <map>
#include <string>

#include "kernel/engine/create.h"
#include "kernel/ops/ops.h"
#include "kernel/testkit/testkit.h"
#include "modules/assistant/offline.h"

using namespace vuo;

namespace {

// Times two questions to the offline helper, one it can answer and one it cannot, beside a plain
// list call on the same data. The three benchmarks share one kit with 1,000 sources, built on
// first use and never freed.
struct Folder {
    TestKit kit;
    Context admin;
};

Folder& folder() {
    static Folder* f = [] {
        auto* p = new Folder();
        p->kit = start_test_kit({}, [](Config& c) { c.billing = false; });
        p->admin = kit_admin_context(p->kit);
        for (int i = 0; i < 1000; ++i)
            if (!create_doc(p->admin, "sources", Json{{"name", "Source " + std::to_string(i)}})) std::abort();
        return p;
    }();
    return *f;
}

void BM_OfflineCount(benchmark::State& state) {
    Folder& f = folder();
    for (auto _ : state) {
        OfflineAnswer a = offline_answer(f.admin, "How many sources do I have?");
        // A counted answer must come from exactly one step. Any other number reports the answer's
        // text, and the break is needed because SkipWithError does not leave the loop itself.
        if (a.steps.size() != 1) {
            state.SkipWithError(a.text.c_str());
            break;
        }
        benchmark::DoNotOptimize(a);
    }
}
BENCHMARK(BM_OfflineCount)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

void BM_OpsListCount(benchmark::State& state) {
    Folder& f = folder();
    // Keeps the returned page to one of the 1,000 sources.
    const std::map<std::string, std::string> args = {{"limit", "1"}};
    for (auto _ : state) {
        auto listed = ops_list(f.admin, "sources", args);
        if (!listed) std::abort();
        benchmark::DoNotOptimize(listed);
    }
}
BENCHMARK(BM_OpsListCount)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

void BM_OfflineFallback(benchmark::State& state) {
    Folder& f = folder();
    for (auto _ : state) {
        OfflineAnswer a = offline_answer(f.admin, "Please tell the weather over the dunes tomorrow");
        // rfind with position 0 tests only the start of the text, so this checks for the
        // fallback's opening sentence whatever follows it.
        if (a.text.rfind("I am not sure how to help with that yet. ", 0) != 0) {
            state.SkipWithError(a.text.c_str());
            break;
        }
        benchmark::DoNotOptimize(a);
    }
}
BENCHMARK(BM_OfflineFallback)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace
