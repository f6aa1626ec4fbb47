#pragma once
// Starting workflows by themselves: on events and on their schedule.
#include <cstdint>
#include <string>

#include "kernel/context.h"
#include "kernel/db/database.h"
#include "kernel/document.h"
#include "kernel/engine/engine.h"
#include "kernel/error.h"
#include "kernel/json.h"
#include "kernel/registry/registry.h"

namespace vuo {

// Workflows read per page, by both starters; every page is read.
inline constexpr std::uint64_t kWorkflowPage = 500;
// The deepest run a listener still queues: one past the runner's limit, so a chain ends with exactly one
// refused run that says why.
inline constexpr std::int64_t kMaxQueuedDepth = 4;

// The last step of register_workflows: the listener on every event, then the tick every 30 seconds.
void register_workflow_triggers(Registry& reg);

// The tick: queues a run of every enabled schedule workflow that is due and has none unfinished.
Result<void> start_scheduled_workflows(const Context& ctx);
// The listener: queues a run of every enabled workflow of the event's organisation whose trigger matches.
Result<void> start_workflows_on_event(const Context& ctx, const Event& event);
// Queues one run as the workflow's run-as person (else its creator); failures are printed, never returned.
void start_workflow_run(const EngineHandle& engine, const Document& workflow, const Json& payload);
// Unfinished (queued, running, cancelling) workflow.run jobs of one workflow.
Result<std::int64_t> count_running_workflow_jobs(Db& db, const std::string& workflow_id);

extern const char* const kCountRunningWorkflowJobsStatement;
extern const char* const kEventWorkflowsStatement;

}  // namespace vuo
