/*
 * Runs the registered ticks one after another on the calling thread, in registry order. run_ticks
 * asks take_if_due about each tick; the last start under each name lives in engine.tick_runs,
 * guarded by tick_mutex.
 */
#include "kernel/jobs/ticks.h"

#include <chrono>
#include <cstdio>
#include <exception>

namespace vuo {

static void print_line(const std::string& line) {
    std::string text = line + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
}

// Tests and records one tick under the map's lock; the tick itself runs outside it.
static bool take_if_due(Engine& engine, const Registry::TickEntry& tick, bool force) {
    auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> g(engine.tick_mutex);
    auto it = engine.tick_runs.find(tick.name);
    // Elapsed time is cut to whole seconds: with an interval of 60, 59.9 seconds gives 59 and is
    // not due.
    bool due = force || engine.tick_runs.empty() || it == engine.tick_runs.end() ||
               std::chrono::duration_cast<std::chrono::seconds>(now - it->second).count() >=
                   static_cast<std::int64_t>(tick.interval);
    // Recorded before the tick runs, so one that fails still waits its interval before the next
    // unforced try.
    if (due) engine.tick_runs[tick.name] = now;
    return due;
}

std::int64_t run_ticks(const EngineHandle& engine, bool force) {
    if (!holds_folder_lock(*engine)) return 0;
    Context ctx = system_context(engine);
    std::int64_t ran = 0;
    for (const auto& tick : engine->registry.ticks) {
        if (!take_if_due(*engine, tick, force)) continue;
        try {
            if (auto r = tick.tick(ctx); !r) print_line("tick " + tick.name + " failed: " + r.error().message);
        } catch (...) {
            print_line("tick " + tick.name + " panicked");
        }
        ++ran;
    }
    return ran;
}

}  // namespace vuo
