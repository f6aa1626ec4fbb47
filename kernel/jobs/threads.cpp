#include "kernel/jobs/threads.h"

#include <pthread.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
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
            std::this_thread::sleep_for(kTickerNap);
        }
    }
}

void worker_loop(const EngineHandle& engine) {
    while (!stopping(*engine)) {
        Result<bool> ran = false;
        try {
            ran = run_one_job(engine);
        } catch (const std::exception& e) {
            ran = Error{ErrorKind::internal, e.what()};
        }
        if (!ran) print_line("worker error: " + ran.error().message);
        if (!ran || !*ran) std::this_thread::sleep_for(kWorkerPause);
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
