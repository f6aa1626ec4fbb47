/*
 * Checks a pass over the registered ticks: failures are printed without ending the pass, a forced
 * pass ignores intervals, and an unforced one runs only what is due. ticking_kit adds four ticks
 * to those of the fixture, and shared counters record how often two of them ran.
 */
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "kernel/jobs/ticks.h"
#include "kernel/testkit/run_now.h"
#include "tests/kernel/jobs/job_fixture.h"

using namespace vuo;
using namespace vuo::jobtest;

namespace {

struct Counters {
    std::atomic<int> after{0};
    std::atomic<int> quick{0};
};

// test.after is registered behind the tick that returns an error and the one that throws, so its
// counter shows that the pass got beyond both. The lambdas share ownership of the counters with
// the test.
JobKit ticking_kit(const std::shared_ptr<Counters>& n) {
    JobKitOptions options;
    options.more = [n](Registry& reg) {
        every(reg, "test.bad", 3600, [](const Context&) -> Result<void> { return invalid("no luck"); });
        every(reg, "test.boom", 3600, [](const Context&) -> Result<void> { throw std::runtime_error("boom"); });
        every(reg, "test.after", 3600, [n](const Context& ctx) -> Result<void> {
            EXPECT_TRUE(ctx.actor.system);
            EXPECT_EQ(ctx.actor.org_id, std::nullopt);
            ++n->after;
            return {};
        });
        every(reg, "test.quick", 1, [n](const Context&) -> Result<void> {
            ++n->quick;
            return {};
        });
    };
    return start_job_kit(options);
}

TEST(TickerTest, AFailingTickIsPrintedAndTheNextOneRuns) {
    auto n = std::make_shared<Counters>();
    JobKit k = ticking_kit(n);
    // Taken from the registry because the fixture registers ticks of its own. Ticks that fail are
    // included in the number a pass returns.
    const auto all = static_cast<std::int64_t>(k.engine().registry.ticks.size());
    StderrCapture err;
    EXPECT_EQ(run_ticks_now(k.kit), all);
    std::string printed = err.text();
    EXPECT_NE(printed.find("tick test.bad failed: no luck\n"), std::string::npos) << printed;
    EXPECT_NE(printed.find("tick test.boom panicked\n"), std::string::npos) << printed;
    EXPECT_EQ(n->after, 1);
    EXPECT_EQ(k.kv_int("test.ticks"), 1);
    // Forced, every tick runs again whatever its interval.
    StderrCapture again;
    EXPECT_EQ(run_ticks_now(k.kit), all);
    again.text();
    EXPECT_EQ(n->after, 2);
}

TEST(TickerTest, AnUnforcedPassRunsOnlyWhatIsDue) {
    auto n = std::make_shared<Counters>();
    JobKit k = ticking_kit(n);
    const auto all = static_cast<std::int64_t>(k.engine().registry.ticks.size());
    StderrCapture err;
    // The first pass after start runs every tick, long intervals included.
    EXPECT_EQ(run_ticks(k.kit.engine, false), all);
    // Failed ticks are not due again either: test.bad and test.boom wait out their 3600 seconds
    // like the rest.
    EXPECT_EQ(run_ticks(k.kit.engine, false), 0);
    // 1100 ms is just past the one-second interval of test.quick and far short of 3600 s, so the
    // next pass runs exactly one tick and quick ends at 2 while after stays at 1.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    EXPECT_EQ(run_ticks(k.kit.engine, false), 1);
    err.text();
    EXPECT_EQ(n->quick, 2);
    EXPECT_EQ(n->after, 1);
    EXPECT_EQ(k.kv_int("test.ticks"), 1);
}

}  // namespace
