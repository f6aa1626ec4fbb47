#include "kernel/jobs/threads.h"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "kernel/jobs/runner.h"
#include "kernel/jobs/ticks.h"

namespace vuo {

namespace {

constexpr auto kTickerNap = std::chrono::milliseconds(250);
constexpr int kTickerNaps = 20;
constexpr auto kWorkerPause = std::chrono::milliseconds(300);

void print_line(const std::string& line) {
    std::string text = line + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
}

bool stopping(const Engine& engine) { return engine.stop.load(std::memory_order_relaxed); }

// Naps end as soon as their engine stops, so stopping waits on no nap: a one-shot `job --wait` ends when its
// job has, not a nap later. Never destroyed: a detached thread may still nap while the program exits.
std::mutex& nap_mutex() {
    static auto* m = new std::mutex;
    return *m;
}
std::condition_variable& nap_end() {
    static auto* cv = new std::condition_variable;
    return *cv;
}
void nap(const Engine& engine, std::chrono::milliseconds length) {
    std::unique_lock<std::mutex> lock(nap_mutex());
    nap_end().wait_for(lock, length, [&] { return stopping(engine); });
}

// The program cannot run its background work without the thread, so it stops at once.
[[noreturn]] void cannot_start(const char* what, const std::exception& e) {
    print_line(std::string(what) + ": " + e.what());
    std::abort();
}

void start_thread(const EngineHandle& engine, std::string name, void (*body)(const EngineHandle&), const char* failure) {
    try {
        std::thread t([engine, body] { body(engine); });
        // Named from here, so the name is in place when the start returns.
        pthread_setname_np(t.native_handle(), name.c_str());
        std::lock_guard<std::mutex> g(engine->threads_mutex);
        engine->threads.push_back(std::move(t));
    } catch (const std::system_error& e) {
        cannot_start(failure, e);
    }
}

}  // namespace

void ticker_loop(const EngineHandle& engine) {
    while (!stopping(*engine)) {
        // A stand-by takes the folder here once its owner has gone (recovering what the owner left).
        if (try_take_folder_lock(*engine)) {
            try {
                run_ticks(engine, false);
            } catch (const std::exception& e) {
                print_line(std::string("ticker error: ") + e.what());
            }
        }
        for (int i = 0; i < kTickerNaps; ++i) {
            if (stopping(*engine)) return;
            nap(*engine, kTickerNap);
        }
    }
}

void worker_loop(const EngineHandle& engine) {
    while (!stopping(*engine)) {
        Result<bool> ran = false;
        try {
            ran = run_due_jobs(engine);
        } catch (const std::exception& e) {
            ran = Error{ErrorKind::internal, e.what()};
        }
        if (!ran) print_line("worker error: " + ran.error().message);
        if (!ran || !*ran) nap(*engine, kWorkerPause);
    }
}

void start_job_threads(const EngineHandle& engine) {
    const std::uint64_t workers = engine->config.workers;
    if (workers == 0) return;
    start_thread(engine, "vuo-ticker", ticker_loop, "could not start the ticker thread");
    for (std::uint64_t i = 0; i < workers; ++i)
        start_thread(engine, "vuo-worker-" + std::to_string(i), worker_loop, "could not start a worker thread");
}

void stop_job_threads(Engine& engine) {
    engine.stop.store(true);
    // Taken once after the store, so a nap that saw the engine running is already waiting when woken.
    { std::lock_guard<std::mutex> g(nap_mutex()); }
    nap_end().notify_all();
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> g(engine.threads_mutex);
        threads.swap(engine.threads);
    }
    for (auto& t : threads) {
        // A thread never joins itself: a runner that stops the engine it runs on lets the others end.
        if (t.get_id() == std::this_thread::get_id()) {
            t.detach();
            continue;
        }
        if (t.joinable()) t.join();
    }
}

}  // namespace vuo
