#pragma once
// The engine's background threads: one ticker ("vuo-ticker") and `workers` job workers ("vuo-worker-N").
#include "kernel/engine/engine.h"

namespace vuo {

// Nothing when the configuration's workers is 0. Every engine with workers starts them, but ticks run and
// jobs are claimed only while the engine owns the data folder; a process that does not, waits as a warm
// stand-by whose ticker tries to take the folder at each pass.
void start_job_threads(const EngineHandle& engine);

// Sets the stop flag and joins every thread started so far (the ticker within 250 ms, each worker after
// its current job). A second call finds no threads and returns at once.
void stop_job_threads(Engine& engine);

void ticker_loop(const EngineHandle& engine);
void worker_loop(const EngineHandle& engine);

}  // namespace vuo
