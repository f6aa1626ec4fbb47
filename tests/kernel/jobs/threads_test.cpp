/*
 * Checks the life of the background threads: none without workers, a ticker plus numbered workers
 * when the config asks for them, and a stop that joins them after the current job. Threads are
 * observed from outside, by their names under /proc, so these checks need Linux. Because jobs run
 * on other threads, the tests poll stored state with wait_for.
 */
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "kernel/db/database.h"
#include "kernel/jobs/queue.h"
#include "kernel/jobs/threads.h"
#include "tests/kernel/jobs/job_fixture.h"

using namespace vuo;
using namespace vuo::jobtest;

namespace {

// The names of this process's threads that belong to the job machinery.
std::multiset<std::string> job_thread_names() {
    // A multiset keeps duplicates, so two threads with the same name would fail the comparison.
    // Linux cuts thread names to 15 characters; "vuo-worker-0" has 12 and fits.
    std::multiset<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream in(entry.path() / "comm");
        std::string name;
        std::getline(in, name);
        if (name.rfind("vuo-ticker", 0) == 0 || name.rfind("vuo-worker-", 0) == 0) names.insert(name);
    }
    return names;
}

// Checks once more after the deadline, so a condition that came true during the last sleep still
// counts.
bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
}

ConfigEdit workers(std::uint64_t n) {
    return [n](Config& c) { c.workers = n; };
}

TEST(WorkerThreadsTest, NoWorkersNoThreads) {
    JobKit k = start_job_kit();
    EXPECT_TRUE(k.engine().threads.empty());
    EXPECT_TRUE(job_thread_names().empty());
    // Stopping must also work on an engine that never started a thread.
    stop_job_threads(k.engine());
}

TEST(WorkerThreadsTest, OpenStartsNamedThreadsThatRunJobsAndStopJoinsThem) {
    JobKit k = start_job_kit({}, workers(2));
    ThreadsGuard guard{k.engine()};
    EXPECT_EQ(job_thread_names(), (std::multiset<std::string>{"vuo-ticker", "vuo-worker-0", "vuo-worker-1"}));
    // The ticker's first pass runs every tick.
    EXPECT_TRUE(wait_for([&] { return k.kv_int("test.ticks") == 1; }, std::chrono::seconds(5)));

    std::vector<std::string> ids;
    for (int i = 0; i < 6; ++i) {
        auto job = queue_job(k.system_in_org(), "test.noop", "", nullptr);
        ASSERT_TRUE(is_ok(job));
        ids.push_back(job->id);
    }
    EXPECT_TRUE(wait_for(
        [&] {
            for (const auto& id : ids)
                if (doc_str(k.job(id), "status") != "succeeded") return false;
            return true;
        },
        std::chrono::seconds(10)));

    auto start = std::chrono::steady_clock::now();
    stop_job_threads(k.engine());
    // Idle threads have to notice the stop quickly instead of sleeping out a long wait.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_TRUE(job_thread_names().empty());
    EXPECT_TRUE(k.engine().threads.empty());
    start = std::chrono::steady_clock::now();
    // The thread list is empty by now, so a repeated stop has nothing to join and returns at once.
    stop_job_threads(k.engine());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
}

TEST(WorkerThreadsTest, StopWaitsForTheCurrentJob) {
    JobKit k = start_job_kit({}, workers(1));
    ThreadsGuard guard{k.engine()};
    auto job = queue_job(k.system_in_org(), "test.block", "", nullptr);
    ASSERT_TRUE(is_ok(job));
    // Without this wait the stop could arrive before the worker has claimed the job, and there
    // would be nothing to wait for.
    ASSERT_TRUE(wait_for([&] { return doc_str(k.job(job->id), "status") == "running"; }, std::chrono::seconds(5)));
    // Runs on its own thread because the call blocks until the job ends, and the job ends only
    // after this test writes the release key.
    auto stopped = std::async(std::launch::async, [&] { stop_job_threads(k.engine()); });
    EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds(600)), std::future_status::timeout);
    ASSERT_TRUE(kv_set(*k.engine().db, "test.block.release", "1", std::nullopt));
    EXPECT_EQ(stopped.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(doc_str(k.job(job->id), "status"), "succeeded");
}

}  // namespace
