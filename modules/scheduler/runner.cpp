/*
 * Starts the scheduled tasks that are due and records how each start went. On every tick a query
 * finds the due ids, each task is loaded and checked again, started as the person it runs as, and
 * recorded together with its next time. A job target is queued directly; a command target is
 * wrapped in a "scheduler.command" job, which runs the command on a worker and writes the final
 * status itself. Both paths share the failure count in the task document, and reaching the limit
 * disables the task and notifies a person.
 */
#include <iostream>

#include "kernel/accounts/user_actor.h"
#include "kernel/db/database.h"
#include "kernel/engine/engine.h"
#include "kernel/engine/write.h"
#include "kernel/jobs/job_context.h"
#include "kernel/jobs/queue.h"
#include "kernel/registry/commands.h"
#include "modules/notify/notify_user.h"
#include "modules/scheduler/scheduler.h"
#include "modules/scheduler/timetable.h"

namespace vuo {

namespace {

// Text order of next_run is time order, since every writer uses the form of now_text.
const char* const kDueTasksStatement =
    "SELECT id FROM docs WHERE kind = 'scheduled_tasks' AND COALESCE(json_extract(data, '$.enabled'), 1) = 1\n"
    "    AND json_extract(data, '$.next_run') <= ?1 ORDER BY json_extract(data, '$.next_run') LIMIT ?2";

// Stored as last_error of a skipped run whenever run_context finds no usable person, including
// when the user cannot be loaded.
const char* const kNoLongerActive = "the person who last changed this task is no longer active";

std::string run_title(const Document& task) {
    auto name = doc_str(task, "name");
    return "Scheduled: " + (name ? *name : std::string("untitled"));
}

// Missing or not a whole number counts as 0.
std::int64_t stored_count(const Document& task, const char* name) {
    auto it = task.data.find(name);
    if (it == task.data.end() || !it->is_number_integer()) return 0;
    if (it->is_number_unsigned()) return static_cast<std::int64_t>(it->get<std::uint64_t>());
    return it->get<std::int64_t>();
}

// Missing args become null, the same value check_scheduled_task validated when the task was saved.
Json task_args(const Document& task) {
    auto it = task.data.find("args");
    return it == task.data.end() ? Json(nullptr) : *it;
}

// Keeps the engine and swaps the actor, so the bookkeeping is written by the system and not by the
// person the task ran as.
Context system_on(const Context& ctx) { return Context{system_actor(), ctx.engine}; }

// Sent for every recorded outcome, skips included, and in the organization of the task.
void announce_run(const Context& ctx, const Document& task, const std::string& status) {
    emit_event(system_for(ctx, task.org, std::nullopt), "scheduler.ran", Json{{"task", task.id}, {"status", status}});
}

void report_task_problem(const std::string& id, const std::string& message) {
    std::cerr << "could not run scheduled task " << id << ": " << message << "\n";
}

RunOutcome skipped(std::string why) { return RunOutcome{"skipped", std::nullopt, std::move(why)}; }

// Prevents overlapping runs by looking at the job in last_job. With no last_job, or a job that is
// gone or cannot be loaded, the answer is no and the task may start.
bool job_still_going(Engine& engine, const Document& task) {
    auto last = doc_str(task, "last_job");
    if (!last) return false;
    auto job = load_doc(engine, "jobs", *last);
    if (!job || !*job) return false;
    auto status = doc_str(**job, "status");
    return status == "queued" || status == "running" || status == "cancelling";
}

// The person the task runs as, while that person may still act.
std::optional<Context> run_context(const Context& ctx, const Document& task) {
    auto user_id = doc_str(task, "run_as");
    // Tasks without run_as were stored by an actor without a user; the creator is the fallback,
    // and with neither the run is skipped.
    if (!user_id) user_id = task.created_by;
    if (!user_id) return std::nullopt;
    auto user = load_doc(*ctx.engine, "users", *user_id);
    // Looked up at each timed start, so a person who is no longer active stops the task from its
    // next due time on. The skip leaves the failure count alone.
    if (!user || !*user || doc_str(**user, "status") != "active") return std::nullopt;
    auto actor = actor_for_user(*ctx.engine, **user);
    if (!actor) return std::nullopt;
    return Context{std::move(*actor), ctx.engine};
}

// A command task is only queued here: the command runs on a worker, so a slow one never holds up the tick.
RunOutcome start_due_task(const Context& ctx, const Document& task) {
    // Checked before anything is queued, so a task whose last job outlasts its interval gets a
    // skip and not a second job.
    if (job_still_going(*ctx.engine, task)) return skipped("the last run is still going");
    auto as = run_context(ctx, task);
    if (!as) return skipped(kNoLongerActive);
    if (doc_str(task, "run") == "job") return start_scheduled_run(*as, task);
    // The payload holds just the task id. scheduled_task_job loads the task when it runs, so edits
    // made while the job waits in the queue take effect.
    auto job = enqueue_job(*as, "scheduler.command", run_title(task), Json{{"task", task.id}}, std::nullopt, true);
    if (!job) return RunOutcome{"failed", std::nullopt, job.error().message};
    // "running" neither raises nor clears the failure count; scheduled_task_job settles it when
    // the command has finished.
    return RunOutcome{"running", job->id, ""};
}

}  // namespace

Result<std::vector<std::string>> due_scheduled_tasks(Engine& engine, const std::string& now_text) {
    // The values bind to ?1 and ?2 in this order. With 150 tasks due, the 100 earliest are
    // returned and the other 50 stay due for a later tick. A task without next_run is not
    // selected, since a comparison with NULL is not true in SQL.
    auto rows = db_query_rows(*engine.db, kDueTasksStatement, {now_text, std::int64_t{kDueTasksPerTick}});
    if (!rows) return rows.error();
    std::vector<std::string> ids;
    for (const SqlRow& row : *rows)
        if (!row.empty())
            if (const auto* id = std::get_if<std::string>(&row[0])) ids.push_back(*id);
    return ids;
}

Result<void> run_scheduled_tasks(const Context& ctx) {
    // One moment serves the whole tick: the query, the due check and the planning all use it,
    // however long the starts take.
    const UtcTime now = utc_now();
    auto ids = due_scheduled_tasks(*ctx.engine, format_time_text(now));
    if (!ids) return ids.error();
    for (const std::string& id : *ids) {
        // Loaded one at a time because starting an earlier task may have changed or deleted this
        // one; the checks below repeat the query's conditions on the fresh copy. A load error ends
        // the tick, while trouble with a single task only skips that task.
        auto loaded = load_doc(*ctx.engine, "scheduled_tasks", id);
        if (!loaded) return loaded.error();
        if (!*loaded) continue;
        const Document& task = **loaded;
        if (doc_bool(task, "enabled") == false) continue;
        auto next_text = doc_str(task, "next_run");
        if (!next_text) continue;
        auto due_at = parse_time_text(*next_text);
        if (!due_at || *due_at > now) continue;
        // Nothing is written, so the task stays due and shows up again once its timetable is mended.
        auto timetable = check_timetable(task.data);
        if (!timetable) {
            report_task_problem(id, timetable.error().message);
            continue;
        }
        // Counted from now and not from the old next_run, so missed times collapse into one run.
        // With every_minutes 5, next_run 09:00 and now 10:02, the task runs once and is next due
        // at 10:07.
        const std::string next = format_time_text(timetable_next(*timetable, now));
        // The start comes first because its outcome is part of the record. Until the record is
        // stored next_run has not moved and the task still counts as due.
        auto recorded = record_scheduled_run(ctx, task, start_due_task(ctx, task), next);
        if (!recorded) {
            report_task_problem(id, recorded.error().message);
            continue;
        }
        if (recorded->paused) notify_task_paused(ctx, recorded->task);
    }
    return {};
}

// The rights used are those of ctx: the caller for a run by hand, the run_as person for a timed
// one.
RunOutcome start_scheduled_run(const Context& ctx, const Document& task) {
    std::string target = doc_str(task, "target").value_or("");
    Json args = task_args(task);
    if (doc_str(task, "run") == "job") {
        auto job = enqueue_job(ctx, target, run_title(task), args, std::nullopt, false);
        if (!job) return RunOutcome{"failed", std::nullopt, job.error().message};
        // For a job, "ok" means it was queued. How the job itself ends is not fed back into the
        // task's status or failure count.
        return RunOutcome{"ok", job->id, ""};
    }
    // Runs the command to its end inside this call. Timed command tasks do not come this way;
    // start_due_task queues them.
    auto answer = execute_command(ctx, target, args);
    if (!answer) return RunOutcome{"failed", std::nullopt, answer.error().message};
    return RunOutcome{"ok", std::nullopt, ""};
}

// Serves timed runs and runs by hand; next_run tells them apart. Everything goes into one update,
// so status, next time and a possible pause are stored together.
Result<RecordedRun> record_scheduled_run(const Context& ctx, const Document& task, const RunOutcome& outcome,
                                         const std::optional<std::string>& next_run) {
    const bool skip = outcome.status == "skipped";
    Json change = Json::object();
    change["last_status"] = outcome.status;
    // A skip keeps the job it found still going, so the next due time checks that same job again.
    if (!skip) change["last_job"] = outcome.last_job ? Json(*outcome.last_job) : Json(nullptr);
    // An empty message is written as well, which clears the problem left by an earlier run.
    change["last_error"] = outcome.message;
    // A skip is not a run: last_run and run_count stay as they were.
    if (!skip) {
        change["last_run"] = now_text();
        change["run_count"] = stored_count(task, "run_count") + 1;
    }
    bool pausing = false;
    if (next_run) {
        // From a stored count of 4, "failed" gives 5 and pauses the task, "ok" gives 0, and
        // "skipped" or "running" leaves 4.
        std::int64_t count = stored_count(task, "failures_in_a_row");
        if (outcome.status == "ok") count = 0;
        else if (outcome.status == "failed") ++count;
        // Stored even when this write also pauses the task.
        change["next_run"] = *next_run;
        change["failures_in_a_row"] = count;
        if (count >= kFailuresBeforePause) {
            change["enabled"] = false;
            pausing = true;
        }
    }
    auto stored = update_doc(system_on(ctx), "scheduled_tasks", task.id, std::move(change));
    if (!stored) return stored.error();
    // Must come before the return, which moves the document out of stored.
    announce_run(ctx, *stored, outcome.status);
    return RecordedRun{std::move(*stored), pausing};
}

void notify_task_paused(const Context& ctx, const Document& task) {
    // The same order as in run_context: run_as, then the creator. With neither there is nobody to
    // tell and nothing is sent. Callers pass the document as stored after the failure, since the
    // message quotes its last_error.
    auto recipient = doc_str(task, "run_as");
    if (!recipient) recipient = task.created_by;
    if (!recipient) return;
    auto name = doc_str(task, "name");
    notify_user(ctx, *recipient, "error", name ? "Scheduled task paused: " + *name : "A scheduled task",
                "It failed " + std::to_string(kFailuresBeforePause) +
                    " times in a row, so it was paused. Last problem: " + doc_str(task, "last_error").value_or(""),
                "#/scheduled_tasks/" + task.id);
}

Result<Json> scheduled_task_job(JobContext& job) {
    std::string task_id;
    // A payload of another shape leaves task_id empty instead of throwing.
    if (auto payload = job.job.data.find("payload"); payload != job.job.data.end() && payload->is_object())
        if (auto t = payload->find("task"); t != payload->end() && t->is_string()) task_id = t->get<std::string>();

    Engine& engine = *job.ctx.engine;
    auto loaded = load_doc(engine, "scheduled_tasks", task_id);
    if (!loaded) return loaded.error();
    // A task from another organization than the job's gets the same answer as a deleted one.
    if (!*loaded || (*loaded)->org != job.job.org) return not_found("The scheduled task no longer exists.");
    Document task = std::move(**loaded);

    // The command runs with the job owner's rights, not with those of the worker's own context.
    auto owner = job_owner_context(job);
    if (!owner) return owner.error();
    auto answer = execute_command(*owner, doc_str(task, "target").value_or(""), task_args(task));
    const std::string status = answer ? "ok" : "failed";

    // The command may have run a long time: edits made meanwhile must survive.
    auto again = load_doc(engine, "scheduled_tasks", task.id);
    if (!again) return again.error();
    if (*again) task = std::move(**again);
    // Counted from the copy loaded after the command, so a count reset by a resume in the meantime
    // is respected: 0 plus this failure gives 1.
    const std::int64_t count = answer ? 0 : stored_count(task, "failures_in_a_row") + 1;

    // Holds only what the finished command decides. last_run and run_count were written when the
    // job was queued, so touching them here would count the run twice.
    Json change = {{"last_status", status},
                   {"last_error", answer ? std::string() : answer.error().message},
                   {"failures_in_a_row", count}};
    const bool pausing = count >= kFailuresBeforePause;
    if (pausing) change["enabled"] = false;
    auto stored = update_doc(system_on(job.ctx), "scheduled_tasks", task.id, std::move(change));
    if (!stored) return stored.error();
    announce_run(job.ctx, *stored, status);
    // Only a pause this run made is announced: a task paused by hand meanwhile says nothing.
    if (pausing) notify_task_paused(job.ctx, *stored);
    // Returned only after the task is updated, so the failure shows on the task as well as on the
    // job.
    if (!answer) return answer.error();
    return Json{{"ok", true}};
}

void register_scheduler_jobs(Registry& reg) {
    every(reg, "scheduler.run", kSchedulerTickSeconds, run_scheduled_tasks);
    // The kind's name and its "task" argument must match what start_due_task queues and what
    // scheduled_task_job reads from the payload.
    JobKind kind = new_job_kind("scheduler.command", "Run a scheduled command", scheduled_task_job);
    kind.help = "Runs the command of a scheduled task. Only the scheduler queues it, so a slow command never holds "
                "up the other timed work.";
    kind.args = {field_help(required(text_field("task")), "The scheduled task")};
    // Only the runner's own queueing passes; nobody queues it by hand.
    kind.internal = true;
    add_job_kind(reg, std::move(kind));
}

}  // namespace vuo
