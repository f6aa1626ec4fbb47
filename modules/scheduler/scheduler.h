#pragma once
// Scheduled tasks: the checks and hooks of the `scheduled_tasks` resource, its actions, and the runner that
// starts due tasks and records how each start went.
#include <optional>
#include <string>
#include <vector>

#include "kernel/context.h"
#include "kernel/document.h"
#include "kernel/error.h"
#include "kernel/json.h"
#include "kernel/registry/registry.h"

namespace vuo {

inline constexpr std::int64_t kMaxScheduledTasks = 200;
inline constexpr std::int64_t kDueTasksPerTick = 100;
inline constexpr std::int64_t kFailuresBeforePause = 5;
inline constexpr std::uint64_t kSchedulerTickSeconds = 30;

// The tick "scheduler.run" and the job kind "scheduler.command".
void register_scheduler_jobs(Registry& reg);

// Resource hooks.
Result<void> prepare_new_task(const Context& ctx, NewDoc& doc);
Result<void> prepare_task_change(const Context& ctx, const Document& stored, Json& change);

// What a task would run: invalid, or the permission refusals of require_permission.
Result<void> check_scheduled_task(const Context& ctx, const Json& data);
Result<void> check_command_target(const Context& ctx, const std::string& target, const Json& args);
Result<void> check_job_target(const Context& ctx, const std::string& target, const Json& args);

// Actions and the command "scheduler.upcoming".
Result<Json> set_task_enabled(const Context& ctx, const Document& task, bool enabled);
Result<Json> run_task_now(const Context& ctx, const Document& task);
Result<Json> upcoming_runs(const Context& ctx, const Json& args);

// The outcome of one start.
struct RunOutcome {
    std::string status;  // "ok", "failed", "skipped" or "running"
    std::optional<std::string> last_job;
    std::string message;
};

// What record_scheduled_run stored, and whether that very write paused the task.
struct RecordedRun {
    Document task;
    bool paused = false;
};

// Due tasks at `now_text`, earliest next_run first, at most kDueTasksPerTick.
Result<std::vector<std::string>> due_scheduled_tasks(Engine& engine, const std::string& now_text);
// The body of the tick.
Result<void> run_scheduled_tasks(const Context& ctx);
// Never fails: a refusal is a "failed" outcome.
RunOutcome start_scheduled_run(const Context& ctx, const Document& task);
// Without a next time (a run by hand) neither the timetable nor the failure count moves.
Result<RecordedRun> record_scheduled_run(const Context& ctx, const Document& task, const RunOutcome& outcome,
                                         const std::optional<std::string>& next_run);
void notify_task_paused(const Context& ctx, const Document& task);
// Runner of "scheduler.command".
Result<Json> scheduled_task_job(JobContext& job);

}  // namespace vuo
