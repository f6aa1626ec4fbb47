#pragma once
// Moving the kit's background work by hand: the kit's engine starts no threads.
#include <cstdint>

#include "kernel/error.h"
#include "kernel/testkit/testkit.h"

namespace vuo {

// Runs due jobs until none is left; how many ran, or the first claim Error.
Result<std::int64_t> run_jobs_now(const TestKit& kit);
// Runs every tick once, due or not; how many ran.
std::int64_t run_ticks_now(const TestKit& kit);

}  // namespace vuo
