// The workflow listener runs inside every event of an organisation, so every document change pays for it:
// creating an area with 0, 50 and 500 workflows in the organisation (a tenth of them on events that do not
// match) beside the same create with the listener taken out. And a run of 20 command steps beside the same
// 20 commands called directly: the runner saves the step list twice per step.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bench/measure.h"
#include "kernel/engine/create.h"
#include "kernel/engine/engine.h"
#include "kernel/engine/write.h"
#include "kernel/jobs/runner.h"
#include "kernel/registry/actions.h"
#include "kernel/registry/commands.h"
#include "kernel/testkit/testkit.h"

using namespace vuo;
using namespace vuo::bench;

namespace {

const Json kSquare = {{"type", "Polygon"}, {"coordinates", {{{0, 0}, {1, 0}, {1, 1}, {0, 1}, {0, 0}}}}};

// The registration step of the workflows module: its listener is the one on the empty prefix of that step.
constexpr int kWorkflowsStep = 30;

void add_workflows(const Context& ctx, int count) {
    for (int i = 0; i < count; ++i) {
        Json trigger = i % 10 == 0 ? Json{{"kind", "event"}, {"event", "nothing.here.*"}} : Json{{"kind", "manual"}};
        Json steps = Json::array({{{"id", "s1"}, {"run", "command"}, {"name", "auth.whoami"}}});
        auto made = create_doc(ctx, "workflows", Json{{"name", "w" + std::to_string(i)}, {"trigger", trigger}, {"steps", steps}});
        if (!made) std::abort();
    }
}

std::vector<double> time_creates(const Context& ctx, int n) {
    std::vector<double> times;
    for (int i = 0; i < n; ++i)
        times.push_back(seconds_of([&] {
            auto made = create_doc(ctx, "aois", Json{{"name", "a" + std::to_string(i)}, {"geometry", kSquare}});
            if (!made) std::abort();
        }));
    return times;
}

void BM_AreaCreateBesideWorkflows(benchmark::State& state) {
    const int workflows = static_cast<int>(state.range(0));
    TestKit with = start_test_kit();
    TestKit bare = start_test_kit([](Registry& reg) {
        auto& listeners = reg.listeners;
        const auto before = listeners.size();
        listeners.erase(std::remove_if(listeners.begin(), listeners.end(),
                                       [](const auto& l) { return l.prefix.empty() && l.step == kWorkflowsStep; }),
                        listeners.end());
        if (listeners.size() + 1 != before) std::abort();
    });
    Context writer = kit_admin_context(with);
    Context bare_writer = kit_admin_context(bare);
    add_workflows(writer, workflows);
    std::vector<double> ours, reference;
    for (auto _ : state) {
        // Interleaved rounds, so both sides see the same machine.
        for (int round = 0; round < 5; ++round) {
            auto a = time_creates(writer, 40);
            auto b = time_creates(bare_writer, 40);
            ours.insert(ours.end(), a.begin(), a.end());
            reference.insert(reference.end(), b.begin(), b.end());
        }
    }
    report_medians(state, ours, reference, "us", "bare");
    state.counters["added_us"] = (median(ours) - median(reference)) * 1e6;
}
BENCHMARK(BM_AreaCreateBesideWorkflows)->Arg(0)->Arg(50)->Arg(500)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_RunOfTwentyCommandSteps(benchmark::State& state) {
    TestKit kit = start_test_kit();
    Context admin = kit_admin_context(kit);
    Json steps = Json::array();
    for (int i = 0; i < 20; ++i) steps.push_back({{"id", "s" + std::to_string(i)}, {"run", "command"}, {"name", "auth.whoami"}});
    auto w = create_doc(admin, "workflows", Json{{"name", "Twenty"}, {"steps", steps}});
    if (!w) std::abort();
    // The writes a run cannot do without: its record saved twice per step, as 40 plain updates.
    auto record = create_doc(system_for(admin, admin.actor.org_id, admin.actor.user_id), "workflow_runs",
                             Json{{"workflow", w->id}, {"status", "running"}, {"steps", Json::array()}});
    if (!record) std::abort();
    std::vector<double> runs, direct, writes;
    for (auto _ : state) {
        for (int round = 0; round < 20; ++round) {
            writes.push_back(seconds_of([&] {
                for (int i = 0; i < 40; ++i)
                    if (!update_doc(system_for(admin, admin.actor.org_id, admin.actor.user_id), "workflow_runs", record->id,
                                    Json{{"steps", steps}}))
                        std::abort();
            }));
            if (!run_action(admin, "workflows", w->id, "run", Json::object())) std::abort();
            runs.push_back(seconds_of([&] {
                auto ran = run_one_job(kit.engine);
                if (!ran || !*ran) std::abort();
            }));
            direct.push_back(seconds_of([&] {
                for (int i = 0; i < 20; ++i)
                    if (!execute_command(admin, "auth.whoami", Json::object())) std::abort();
            }));
        }
    }
    report_medians(state, runs, direct, "us", "direct");
    state.counters["overhead_per_step_us"] = (median(runs) - median(direct)) / 20 * 1e6;
    state.counters["two_updates_per_step_us"] = median(writes) / 20 * 1e6;
}
BENCHMARK(BM_RunOfTwentyCommandSteps)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
