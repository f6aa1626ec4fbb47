// Every step of a run fills its arguments and checks the workflow first: filling should cost little more than
// the deep copy of the arguments it has to make anyway, and the checks of a long workflow should stay small.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench/measure.h"
#include "kernel/builtin/builtin.h"
#include "modules/register_modules.h"
#include "modules/workflows/expr.h"
#include "modules/workflows/validate.h"

using namespace vuo;
using namespace vuo::bench;

namespace {

// A run context whose one step result is about 50,000 bytes of compact JSON.
Json bench_run_context() {
    Json items = Json::array();
    for (int i = 0; items.dump().size() < 50000; ++i)
        items.push_back({{"name", "scene-" + std::to_string(i)},
                         {"cloud", i % 37},
                         {"footprint", {{"west", i * 0.01}, {"south", 40.0}, {"east", i * 0.01 + 0.5}, {"north", 40.5}}},
                         {"tags", {"optical", "archive"}}});
    return Json{{"inputs", {{"area", "north"}, {"count", 12}, {"since", "2026-01-01"}}},
                {"now", "2026-12-17T08:00:00.000Z"},
                {"user", {{"email", "analyst@example.test"}, {"id", "u-1"}}},
                {"steps", {{"search", {{"status", "succeeded"}, {"result", {{"items", items}, {"total", items.size()}}}}}}}};
}

// 20,000 bytes of arguments with 200 placeholders: 100 members that are one placeholder (typed values) and
// 100 texts that hold one each among plain words.
Json bench_arguments() {
    Json args = Json::object();
    for (int i = 0; i < 100; ++i) {
        const std::string index = std::to_string(i * 3);
        args["typed_" + std::to_string(i)] =
            i % 4 == 0 ? "{{ steps.search.result.items." + index + ".footprint }}"
            : i % 4 == 1 ? "{{ inputs.count }}"
            : "{{ steps.search.result.items." + index + ".name }}";
        args["text_" + std::to_string(i)] =
            "Scenes over {{ inputs.area }} since the start of the year, below the cloud limit, for the weekly summary.";
    }
    args["notes"] = Json::array();
    while (args.dump().size() + 100 < 20000) args["notes"].push_back("a plain note that holds no placeholder at all");
    // ,"pad":"…" brings the compact text to exactly 20,000 bytes.
    args["pad"] = std::string(20000 - args.dump().size() - 9, 'x');
    if (args.dump().size() != 20000) std::abort();
    return args;
}

void BM_FillPlaceholdersBesideCopy(benchmark::State& state) {
    const Json context = bench_run_context();
    const Json args = bench_arguments();
    std::size_t placeholders = 0;
    for (const auto& item : args.items())
        if (item.value().is_string()) placeholders += placeholder_paths(item.value().get<std::string>()).size();
    std::vector<double> fill, copy;
    for (auto _ : state) {
        fill.push_back(seconds_of([&] {
            Json filled = fill_placeholders(args, context);
            benchmark::DoNotOptimize(filled);
        }));
        copy.push_back(seconds_of([&] {
            Json copied = args;
            benchmark::DoNotOptimize(copied);
        }));
    }
    state.counters["placeholders"] = static_cast<double>(placeholders);
    state.counters["args_bytes"] = static_cast<double>(args.dump().size());
    state.counters["result_bytes"] = static_cast<double>(context["steps"]["search"]["result"].dump().size());
    report_medians(state, fill, copy, "us", "copy");
}
BENCHMARK(BM_FillPlaceholdersBesideCopy)->Iterations(2000)->Unit(benchmark::kMicrosecond);

void BM_ValidateFiftyChainedSteps(benchmark::State& state) {
    static const Registry* reg = [] {
        auto* r = new Registry;
        register_builtins(*r);
        register_modules(*r);
        return r;
    }();
    Json steps = Json::array();
    for (int i = 0; i < 50; ++i) {
        Json step = {{"id", "step_" + std::to_string(i)}, {"run", "command"}, {"name", "geo.distance"}};
        if (i > 0) {
            step["after"] = {"step_" + std::to_string(i - 1)};
            step["args"] = {{"from", "{{ steps.step_" + std::to_string(i - 1) + ".result.point }}"},
                            {"to", "{{ inputs.point }}"}};
        }
        steps.push_back(std::move(step));
    }
    std::vector<double> times;
    for (auto _ : state) {
        times.push_back(seconds_of([&] {
            auto order = validate_workflow_steps(*reg, steps);
            if (!order || order->size() != 50) std::abort();
            benchmark::DoNotOptimize(order);
        }));
    }
    state.counters["median_us"] = median(times) * 1e6;
}
BENCHMARK(BM_ValidateFiftyChainedSteps)->Iterations(2000)->Unit(benchmark::kMicrosecond);

}  // namespace
