/*
 * Describes the scheduled_tasks resource to the registry and guards what may be stored in it. A
 * create or update passes through a hook that checks the timetable, then the target and its
 * arguments, and fills in next_run and run_as. The runner relies on those two members: next_run
 * decides when a task is due and run_as whose permissions it gets. The pause and resume actions
 * are plain changes of enabled, while running by hand goes straight to the runner's start and
 * record functions. A read-only command lists the runs that come up soon.
 */
#include <algorithm>

#include "kernel/engine/access.h"
#include "kernel/engine/engine.h"
#include "kernel/engine/list.h"
#include "kernel/engine/write.h"
#include "kernel/registry/commands.h"
#include "kernel/text.h"
#include "kernel/validate/validate.h"
#include "modules/register_modules.h"
#include "modules/scheduler/scheduler.h"
#include "modules/scheduler/timetable.h"

namespace vuo {

namespace {

// Measured on the compact JSON text of args, in bytes.
constexpr std::size_t kMaxArgsBytes = 20000;
constexpr std::int64_t kDefaultUpcomingHours = 24;
// Seven days of 24 hours; upcoming_runs brings larger requests down to this.
constexpr std::int64_t kMaxUpcomingHours = 168;

// The members that say what a task does or when: changing any of them plans it again and makes the
// editor the person it runs as.
const char* const kWorkFields[] = {"run", "target", "args", "repeat", "every_minutes", "at", "weekday"};

Result<Json> pause_task(const Context& ctx, const Document& task, const Json&) {
    return set_task_enabled(ctx, task, false);
}
Result<Json> resume_task(const Context& ctx, const Document& task, const Json&) {
    return set_task_enabled(ctx, task, true);
}
// The caller's own context is passed on, so a run by hand uses the caller's permissions and not
// those of run_as.
Result<Json> run_now_action(const Context& ctx, const Document& task, const Json&) { return run_task_now(ctx, task); }

// Gives the actions built here one shared permission, so running by hand, pausing and resuming
// need the same right.
Action task_action(const char* name, const char* title, const char* help, ActionHandler handler) {
    Action a = new_action(name, title, std::move(handler));
    a = action_help(std::move(a), help);
    return action_permission(std::move(a), "scheduled_tasks:write");
}

Resource scheduled_tasks_resource() {
    Resource r = new_resource("scheduled_tasks", "scheduled task", "Scheduled tasks");
    r = resource_group(std::move(r), "reports");
    r = resource_help(std::move(r),
                      "Run one job or command by itself, again and again, on a timetable. For several steps use Workflows.");
    // The enum texts are compared as plain text elsewhere: run in check_scheduled_task and the
    // runner, repeat in check_timetable, last_status with the status of a RunOutcome. Renaming one
    // here means changing it there too. The read-only members are filled in by the hooks and the
    // runner.
    r = resource_fields(std::move(r), {
        field_help(searched(listed(required(text_field("name")))), "A short name, for example \"Nightly export\""),
        field_help(long_field("description"), "What it does and why"),
        field_help(required(enum_field("run", {"job", "command"})), "Whether the target is a background job or a command"),
        field_help(required(text_field("target")),
                   "The job kind or the command name to run, for example \"notify.test\""),
        field_help(json_field("args"), "The settings for the job or command, for example {\"area\": \"north\"}"),
        field_help(listed(required(enum_field("repeat", {"every_minutes", "daily", "weekly"}))), "How often it runs"),
        field_help(int_field("every_minutes"), "For \"every_minutes\": the minutes between runs, from 5 to 10080"),
        field_help(text_field("at"), "For daily and weekly: the time of day in UTC, like 09:30"),
        field_help(enum_field("weekday", {"mon", "tue", "wed", "thu", "fri", "sat", "sun"}),
                   "For weekly: the day of the week"),
        field_help(listed(with_default(bool_field("enabled"), true)), "Turn off to stop it running by itself"),
        field_help(read_only(listed(time_field("next_run"))), "When it runs next"),
        field_help(read_only(listed(time_field("last_run"))), "When it last ran"),
        field_help(read_only(listed(enum_field("last_status", {"ok", "failed", "skipped", "running"}))),
                   "How the last run went. A command shows running until its worker has finished"),
        field_help(read_only(ref_field("last_job", "jobs")), "The job the last run queued"),
        field_help(read_only(text_field("last_error")), "What went wrong the last time, in plain words"),
        field_help(read_only(with_default(int_field("run_count"), 0)), "How many times it has run"),
        field_help(read_only(with_default(int_field("failures_in_a_row"), 0)), "After 5 failures in a row it is paused"),
        field_help(read_only(ref_field("run_as", "users")),
                   "Whose permissions it uses: the person who last changed what it does or when"),
    });
    // These hooks keep next_run in step with the timetable. A task stored without them would have
    // no next_run and the due query would not find it.
    r = on_before_create(std::move(r), prepare_new_task);
    r = on_before_update(std::move(r), prepare_task_change);
    r = resource_actions(std::move(r), {
        task_action("run_now", "Run now", "Runs it once now as you. The timetable does not change.", run_now_action),
        task_action("pause", "Pause", "Stops it running by itself.", pause_task),
        task_action("resume", "Resume", "Lets it run by itself again, from the next time on its timetable.",
                    resume_task),
    });
    return r;
}

Command upcoming_command() {
    Command c = new_command("scheduler.upcoming", "Upcoming scheduled runs", upcoming_runs);
    c = command_help(std::move(c), "The enabled scheduled tasks that are due in the next few hours, soonest first.");
    // The range is only described here; upcoming_runs enforces it by clamping, so 500 hours is
    // answered as 168 and not refused.
    c = command_args(std::move(c), {field_help(with_default(int_field("hours"), kDefaultUpcomingHours),
                                               "How far ahead to look, from 1 to 168 hours (default 24)")});
    return command_permission(std::move(c), "scheduled_tasks:read");
}

// Gives nullptr for a missing member or data that is no object, but a pointer to a JSON null for a
// member that is present and null. The pointer points into data and is good only as long as data
// is unchanged.
const Json* member(const Json& data, const char* name) {
    if (!data.is_object()) return nullptr;
    auto it = data.find(name);
    return it == data.end() ? nullptr : &*it;
}

// With a start position of 0, rfind can match only at the very beginning, so it does not search
// the rest of the text.
bool starts_with(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// A command that signs people in, changes access or starts workflows would hand the task's rights to
// whoever can edit the timetable.
bool refused_command(const std::string& name) {
    // The dot belongs to each prefix: "auth.login" is refused while a name like "authors.list" is
    // not. "jobs.enqueue" is matched whole; a job is scheduled with run set to job, which goes
    // through check_job_target.
    return name == "jobs.enqueue" || starts_with(name, "auth.") || starts_with(name, "access.") ||
           starts_with(name, "workflow.") || starts_with(name, "workflows.");
}

// Null removes a member, as the stored change will.
Json merged_data(const Json& stored, const Json& change) {
    // Works on the top level only: a new args object replaces the stored one whole. For example,
    // {"repeat": "daily", "at": "09:30"} changed by {"at": null} becomes {"repeat": "daily"},
    // which check_timetable then refuses for its missing time.
    Json data = stored.is_object() ? stored : Json::object();
    if (!change.is_object()) return data;
    for (const auto& item : change.items()) {
        if (item.value().is_null()) data.erase(item.key());
        else data[item.key()] = item.value();
    }
    return data;
}

}  // namespace

// Checks against the person who is saving the task, since the hooks make that user run_as. Refused
// names come first, then existence, permission and arguments, so the message names the first
// obstacle.
Result<void> check_command_target(const Context& ctx, const std::string& target, const Json& args) {
    if (refused_command(target))
        return invalid("\"" + target +
                       "\" cannot be scheduled: a task may not sign people in, change access or start workflows.");
    const Command* command = ctx.engine->registry.command(target);
    if (!command) return invalid("there is no command called \"" + target + "\"");
    if (command->permission)
        if (auto r = require_permission(ctx, *command->permission); !r) return r;
    // Only the verdict is used; what validate_arguments returns on success is dropped and the task
    // keeps its args as written.
    auto checked = validate_arguments(command->args, args, "command " + target);
    if (!checked) return checked.error();
    return {};
}

// Needs two rights where the kind names its own permission: jobs:write for queueing at all, and
// the kind's. Internal kinds are refused before any permission is looked at, which also keeps the
// runner's own "scheduler.command" from being scheduled as a target.
Result<void> check_job_target(const Context& ctx, const std::string& target, const Json& args) {
    const JobKind* kind = ctx.engine->registry.job_kind(target);
    if (!kind) return invalid("there is no job called \"" + target + "\"");
    if (kind->internal)
        return invalid("the job \"" + target + "\" starts only from its own button, so it cannot be scheduled");
    if (auto r = require_permission(ctx, "jobs:write"); !r) return r;
    if (kind->permission)
        if (auto r = require_permission(ctx, *kind->permission); !r) return r;
    auto checked = validate_arguments(kind->args, args, "job " + target);
    if (!checked) return checked.error();
    return {};
}

Result<void> check_scheduled_task(const Context& ctx, const Json& data) {
    std::string target;
    if (const Json* t = member(data, "target"); t && t->is_string())
        target = std::string(trim_white(t->get_ref<const std::string&>()));
    // Missing args stay null and are passed on as null, so the target's own argument rules decide
    // whether that is enough.
    Json args = nullptr;
    if (const Json* a = member(data, "args")) args = *a;
    if (!args.is_null() && !args.is_object()) return invalid("\"args\" must be an object like {\"area\": \"north\"}");
    // The replace handler matters: with the default one, dump throws on text that is not valid
    // UTF-8. Null args dump as "null", 4 bytes, and pass.
    if (args.dump(-1, ' ', false, Json::error_handler_t::replace).size() > kMaxArgsBytes)
        return invalid("\"args\" is too big (the limit is 20,000 characters)");
    const Json* run = member(data, "run");
    // A run that is not a string compares unequal to both texts and ends in the refusal below.
    if (run && *run == "command") return check_command_target(ctx, target, args);
    if (run && *run == "job") return check_job_target(ctx, target, args);
    return invalid("\"run\" must be job or command");
}

Result<void> prepare_new_task(const Context& ctx, NewDoc& doc) {
    // The limit counts per organization: the document's own if it names one, otherwise the
    // actor's.
    std::optional<std::string> org = doc.org ? doc.org : ctx.actor.org_id;
    auto count = count_docs(*ctx.engine, "scheduled_tasks", org);
    if (!count) return count.error();
    // The new task is not stored yet, so 199 existing tasks leave room for one more and 200 do
    // not.
    if (*count >= kMaxScheduledTasks)
        return quota("An organization can have at most " + std::to_string(kMaxScheduledTasks) +
                     " scheduled tasks. Delete the ones you no longer need.");
    auto timetable = check_timetable(doc.data);
    if (!timetable) return timetable.error();
    if (auto r = check_scheduled_task(ctx, doc.data); !r) return r;
    // Set for a task created disabled as well, and written over whatever the document brought. A
    // daily 09:30 task created at 10:00 UTC first runs tomorrow at 09:30.
    doc.data["next_run"] = format_time_text(timetable_next(*timetable, utc_now()));
    // Without a user, run_as stays as it is; the runner falls back to the document's creator when
    // it is missing.
    if (ctx.actor.user_id) doc.data["run_as"] = *ctx.actor.user_id;
    return {};
}

Result<void> prepare_task_change(const Context& ctx, const Document& stored, Json& change) {
    if (!change.is_object()) return {};
    // Presence alone counts: sending the same "at" again, or a null, still plans the task anew and
    // moves run_as to the editor.
    bool changes_work = false;
    for (const char* name : kWorkFields) changes_work = changes_work || change.contains(name);
    const bool switches = change.contains("enabled");
    // Edits of the name or description end here and leave the plan alone. So does the runner's
    // record of an ordinary run, which holds neither a work member nor enabled; otherwise the
    // next_run it carries would be computed again.
    if (!changes_work && !switches) return {};

    // A change may carry only part of a timetable, such as a new "at", so the checks need the task
    // as it will look afterwards.
    Json merged = merged_data(stored.data, change);
    auto timetable = check_timetable(merged);
    if (!timetable) return timetable.error();
    // A bare pause or resume skips this block, so run_as stays the person who last changed the
    // work.
    if (changes_work) {
        if (auto r = check_scheduled_task(ctx, merged); !r) return r;
        if (ctx.actor.user_id) change["run_as"] = *ctx.actor.user_id;
    }
    // A paused task keeps its next run and its failure count.
    if (const Json* enabled = member(merged, "enabled"); enabled && *enabled == false) return {};
    // Planned from now and not from the old next_run, so times missed during a pause are not made
    // up. A task with every_minutes 60 resumed at 10:07 runs next at 11:07.
    change["next_run"] = format_time_text(timetable_next(*timetable, utc_now()));
    // Without this reset a task paused at 5 failures would resume with 5, and record_scheduled_run
    // would pause it again at its next timed start unless that start was "ok".
    if (switches) change["failures_in_a_row"] = 0;
    return {};
}

// The answer is built from the stored document and not from the task passed in, so it shows the
// members as they are after the write.
Result<Json> set_task_enabled(const Context& ctx, const Document& task, bool enabled) {
    auto stored = update_doc(ctx, "scheduled_tasks", task.id, Json{{"enabled", enabled}});
    if (!stored) return stored.error();
    return doc_json(ctx, "scheduled_tasks", *stored);
}

// Does not look at enabled or at a job still going, so a paused task can be run by hand. A command
// runs inside this call, whereas a timed run hands it to a worker. A failed start is no error
// here: the answer is the task with last_status "failed" and its last_error.
Result<Json> run_task_now(const Context& ctx, const Document& task) {
    RunOutcome outcome = start_scheduled_run(ctx, task);
    auto recorded = record_scheduled_run(ctx, task, outcome, std::nullopt);
    if (!recorded) return recorded.error();
    return doc_json(ctx, "scheduled_tasks", recorded->task);
}

Result<Json> upcoming_runs(const Context& ctx, const Json& args) {
    std::int64_t hours = kDefaultUpcomingHours;
    if (const Json* h = member(args, "hours"); h && h->is_number_integer()) {
        // The limit is applied before the cast, because an unsigned value beyond the signed range
        // would turn negative and then be clamped to 1 hour.
        if (h->is_number_unsigned())
            hours = static_cast<std::int64_t>(std::min<std::uint64_t>(h->get<std::uint64_t>(), kMaxUpcomingHours));
        else
            hours = h->get<std::int64_t>();
    }
    // 0 or a negative number becomes 1, and 1000 becomes 168. A value that is no whole number was
    // skipped above and leaves 24.
    hours = std::clamp<std::int64_t>(hours, 1, kMaxUpcomingHours);
    const std::string horizon = format_time_text(utc_now() + std::chrono::hours(hours));

    ListQuery query;
    // Only one page is read; the limit lies above the 200 tasks an organization may have.
    query.limit = 500;
    auto page = list_docs(ctx, "scheduled_tasks", query);
    if (!page) return page.error();

    // These point into page->items, so page must stay alive and unchanged until the answer is
    // built.
    std::vector<const Document*> due;
    for (const Document& task : page->items) {
        if (doc_bool(task, "enabled") == false) continue;
        auto next = doc_str(task, "next_run");
        // Both texts have the same fixed UTC form, so comparing them as text compares the times.
        // There is no lower bound: an overdue task is listed too.
        if (!next || *next > horizon) continue;
        due.push_back(&task);
    }
    // The filter above kept only tasks with a next_run, which makes the dereferences here and
    // below valid. Tasks due at the same moment keep the order of the list.
    std::stable_sort(due.begin(), due.end(), [](const Document* a, const Document* b) {
        return *doc_str(*a, "next_run") < *doc_str(*b, "next_run");
    });
    Json answer = Json::array();
    for (const Document* task : due) {
        auto name = doc_str(*task, "name");
        answer.push_back(Json{{"id", task->id},
                              {"name", name ? Json(*name) : Json(nullptr)},
                              {"next_run", *doc_str(*task, "next_run")}});
    }
    return answer;
}

// The jobs registered last include the tick; without it next_run would be stored but nothing would
// act on it.
void register_scheduler(Registry& reg) {
    add_resource(reg, scheduled_tasks_resource());
    add_command(reg, upcoming_command());
    register_scheduler_jobs(reg);
}

}  // namespace vuo
