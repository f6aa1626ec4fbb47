#pragma once
// One turn of a worker: claim the next due job, run its kind's runner, save the outcome, announce it.
#include <cstdint>
#include <string>

#include "kernel/engine/engine.h"
#include "kernel/error.h"

namespace vuo {

// True when a job was claimed and run to its end, whatever its outcome; false when none was due, or when
// this engine does not own the data folder (only the owner ever runs jobs, so a "running" job always
// belongs to the one live owner). An Error only from the claim.
Result<bool> run_one_job(const EngineHandle& engine);

// A worker's turn: claims the next due job and runs it, each outcome's commit claiming the job after it,
// until none is due or the engine stops. True when at least one ran; false and an Error as run_one_job.
Result<bool> run_due_jobs(const EngineHandle& engine);

// The same, leaving jobs of one kind in the queue: a thread already deep in waits of that kind runs the
// other jobs it waits for without starting one more such wait.
Result<bool> run_one_job_except(const EngineHandle& engine, const std::string& kind);

// run_one_job until nothing is due; how many ran, or the first Error.
Result<std::int64_t> drain_jobs(const EngineHandle& engine);

}  // namespace vuo
