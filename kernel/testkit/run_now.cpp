/*
 * Passes the kit's engine to the job drain and to the forced tick run.
 */
#include "kernel/testkit/run_now.h"

#include "kernel/jobs/runner.h"
#include "kernel/jobs/ticks.h"

namespace vuo {

Result<std::int64_t> run_jobs_now(const TestKit& kit) { return drain_jobs(kit.engine); }

std::int64_t run_ticks_now(const TestKit& kit) { return run_ticks(kit.engine, true); }

}  // namespace vuo
