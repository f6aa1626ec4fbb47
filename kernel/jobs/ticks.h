#pragma once
// The periodic ticks that modules register, run one after another as the system.
#include <cstdint>

#include "kernel/engine/engine.h"

namespace vuo {

// Runs each tick whose interval has passed since its last run in this process (every tick when `force`
// is set or on the first pass); answers how many ran. Runs nothing unless this engine owns the data folder,
// so a second process never repeats a tick the owner runs.
std::int64_t run_ticks(const EngineHandle& engine, bool force);

}  // namespace vuo
