/*
 * Exercises BlockingPool with tasks that block, sleep or throw, and watches it through atomics the
 * tasks share with the test. The first test follows the pool's size up to its ceiling, down to
 * zero and up again for late work. The second hands over more work than the threads can start at
 * once and then calls shutdown, which has to run the whole queue.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "surfaces/http/blocking_pool.h"

namespace vuo {
namespace {

using namespace std::chrono_literals;

TEST(HttpBlockingPoolTest, AddsThreadsOnDemandAndLetsIdleOnesGo) {
    BlockingPool pool(4, 200ms);
    std::atomic<int> running{0}, peak{0}, done{0};
    std::atomic<bool> release{false};
    for (int i = 0; i < 6; ++i) {
        pool.submit([&] {
            int now = ++running;
            int old = peak.load();
            // A failed exchange reloads old, so the loop ends once another task has stored a
            // higher peak. With now 3 and old 2, a rival storing 4 makes old 4, and 4 stays.
            while (now > old && !peak.compare_exchange_weak(old, now)) {
            }
            while (!release.load()) std::this_thread::sleep_for(1ms);
            --running;
            ++done;
        });
    }
    auto until = std::chrono::steady_clock::now() + 2s;
    while (peak.load() < 4 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(peak.load(), 4);  // the ceiling holds; the other two wait their turn
    EXPECT_EQ(pool.thread_count(), 4u);
    release = true;
    while (done.load() < 6 && std::chrono::steady_clock::now() < until + 2s) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(done.load(), 6);
    // Threads may leave after 200 ms without work; the 3 s are only slack for a slow machine.
    auto idle_until = std::chrono::steady_clock::now() + 3s;
    while (pool.thread_count() > 0 && std::chrono::steady_clock::now() < idle_until) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(pool.thread_count(), 0u);
    // A pool whose threads all ended starts new ones for new work.
    std::atomic<bool> ran{false};
    pool.submit([&] { ran = true; });
    pool.shutdown();
    EXPECT_TRUE(ran.load());
}

TEST(HttpBlockingPoolTest, ShutdownRunsWhatWasHandedOverAndSurvivesThrows) {
    std::atomic<int> done{0};
    ::testing::internal::CaptureStderr();
    {
        BlockingPool pool(2, 10s);
        pool.submit([] { throw std::runtime_error("task failure"); });
        for (int i = 0; i < 10; ++i) {
            pool.submit([&] {
                std::this_thread::sleep_for(20ms);
                ++done;
            });
        }
        // Ten 20 ms tasks on two threads are mostly still queued here, so a count of ten proves
        // the queue was run. It also ends the tasks before the captured error text is read.
        pool.shutdown();
    }
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(done.load(), 10);
    EXPECT_NE(err.find("internal error: task failure"), std::string::npos) << err;
}

}  // namespace
}  // namespace vuo
