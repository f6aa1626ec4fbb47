/*
 * Starts workflow runs without anyone asking for them, from two callbacks handed to the registry:
 * one for events, one for a repeating tick. Both pick the workflows that apply and pass them to
 * start_workflow_run, which finds the user to act as and queues a job for the runner. The event
 * path sends a depth along, one more than that of the run on the current thread, so chains of
 * workflows starting workflows come to an end. The schedule path sends none and instead holds back
 * while an earlier run of the same workflow is unfinished.
 */
#include "modules/workflows/triggers.h"

#include <cstdio>
#include <limits>
#include <vector>

#include "kernel/accounts/user_actor.h"
#include "kernel/clock.h"
#include "kernel/datetime.h"
#include "kernel/engine/list.h"
#include "kernel/jobs/queue.h"
#include "kernel/text.h"
#include "modules/workflows/expr.h"
#include "modules/workflows/runner.h"

namespace vuo {

// INDEXED BY makes SQLite reject the statement rather than fall back to another plan, so the index
// name and these expressions must stay in step with the index definition. A run being cancelled
// still counts as unfinished.
const char* const kCountRunningWorkflowJobsStatement =
    "SELECT COUNT(*) FROM docs INDEXED BY idx_docs_job_status WHERE kind = 'jobs' AND json_extract(data, '$.kind') = ?1 "
    "AND json_extract(data, '$.status') IN ('queued', 'running', 'cancelling') "
    "AND json_extract(data, '$.payload.workflow') = ?2";

// Every workflow of the organisation whose trigger is an event, in the list order of workflows (name, then
// the order of writing). Only these can match, and the rest are never parsed: this runs inside every event.
const char* const kEventWorkflowsStatement =
    "SELECT id, kind, org, data, created_at, updated_at, created_by FROM docs "
    "WHERE kind = 'workflows' AND org = ?1 AND json_extract(data, '$.trigger.kind') = 'event' "
    "ORDER BY json_extract(data, '$.name') ASC, rowid ASC";

namespace {

const Json* member(const Json& object, const char* name) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// Only a stored false switches a workflow off; a missing or non-boolean value counts as on.
bool enabled(const Document& workflow) {
    const Json* value = member(workflow.data, "enabled");
    return !(value && value->is_boolean() && !value->get<bool>());
}

// The trigger's kind when the trigger is an object whose kind is text; else empty.
std::string trigger_kind(const Json* trigger) {
    const Json* kind = trigger ? member(*trigger, "kind") : nullptr;
    return kind && kind->is_string() ? kind->get<std::string>() : std::string();
}

void print_start_failure(const Document& workflow, const std::string& message) {
    const std::string line = "could not start workflow " + workflow.id + ": " + message + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
}

Result<std::vector<Document>> every_workflow(const Context& ctx) {
    ListQuery query;
    query.limit = kWorkflowPage;
    return list_all_docs(ctx, "workflows", query);
}

// Due when at least every_minutes have passed since the last run, or since the creation before any run.
bool schedule_due(const Document& workflow, const Json& trigger, std::int64_t now_millis) {
    const Json* every = member(trigger, "every_minutes");
    if (!every || !every->is_number_integer()) return false;
    // Converted to a signed number, such a value would turn negative and pass below as due at
    // every tick.
    if (every->is_number_unsigned() &&
        every->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return false;
    const std::int64_t minutes = every->get<std::int64_t>();
    const Json* last_run = member(workflow.data, "last_run");
    const std::string reference =
        last_run && last_run->is_string() ? last_run->get<std::string>() : workflow.created_at;
    auto since = instant_millis(reference);
    if (!since) return false;
    const std::int64_t elapsed = now_millis - *since;
    // A reference time in the future, as after the clock was set back, is not due until the clock
    // has passed it.
    if (elapsed < 0) return false;
    if (minutes <= 0) return true;
    // Keeps the multiplication below from overflowing. With every_minutes 15 the bound is 900000
    // ms: 899999 elapsed is too early, 900000 is due.
    if (minutes > std::numeric_limits<std::int64_t>::max() / 60000) return false;
    return elapsed >= minutes * 60000;
}

bool event_matches(const Json& trigger, const Event& event, const Json& subject) {
    const Json* pattern_value = member(trigger, "event");
    const std::string pattern(
        trim_white(pattern_value && pattern_value->is_string() ? pattern_value->get_ref<const std::string&>() : ""));
    // An empty pattern matches nothing, and back() below needs at least one character.
    if (pattern.empty()) return false;
    // A star counts only at the end: "order.*" keeps the prefix "order." and matches
    // "order.created", and a lone "*" leaves an empty prefix that fits each name.
    if (pattern.back() == '*') {
        if (!starts_with(event.name, std::string_view(pattern).substr(0, pattern.size() - 1))) return false;
    } else if (event.name != pattern) {
        return false;
    }
    const Json* conditions = member(trigger, "conditions");
    if (!conditions || !conditions->is_array()) return true;
    // All conditions must hold; an empty list holds by itself.
    for (const Json& condition : *conditions)
        if (!match_conditions(condition, subject)) return false;
    return true;
}

// The runner's own events, its run records' and the queue's events about runs would restart what just ran.
// The jobs documents' own events carry only the id, so the kind is read from the job: queueing a run emits
// "jobs.created", which would otherwise start every "*" workflow again at the same depth, without end.
bool ignored_event(Engine& engine, const Event& event) {
    // This also lets start_workflows_on_event read *event.org without a check of its own.
    if (!event.org) return true;
    // The full stops matter: "workflows.updated", about a definition rather than a run, is caught
    // by neither prefix.
    if (starts_with(event.name, "workflow.") || starts_with(event.name, "workflow_runs.")) return true;
    if (starts_with(event.name, "job.")) {
        const Json* kind = member(event.data, "kind");
        return kind && kind->is_string() && *kind == "workflow.run";
    }
    if (starts_with(event.name, "jobs.")) {
        const Json* id = member(event.data, "id");
        if (!id || !id->is_string()) return false;
        auto job = load_doc(engine, "jobs", id->get<std::string>());
        if (!job || !*job) return false;
        const Json* kind = member((*job)->data, "kind");
        return kind && kind->is_string() && *kind == "workflow.run";
    }
    return false;
}

}  // namespace

Result<std::int64_t> count_running_workflow_jobs(Db& db, const std::string& workflow_id) {
    auto rows = db_query_rows(db, kCountRunningWorkflowJobsStatement, {std::string("workflow.run"), workflow_id});
    if (!rows) return rows.error();
    if (rows->empty() || rows->front().empty()) return std::int64_t{0};
    const auto* count = std::get_if<std::int64_t>(&rows->front().front());
    return count ? *count : std::int64_t{0};
}

// A workflow is passed over silently when it names no user, or when that user is gone or not
// active; errors from loading the user, building the actor or queueing are printed. The job is
// queued as that user, not as whoever caused the event.
void start_workflow_run(const EngineHandle& engine, const Document& workflow, const Json& payload) {
    const Json* run_as = member(workflow.data, "run_as");
    std::string user_id;
    if (run_as && run_as->is_string()) user_id = run_as->get<std::string>();
    else if (workflow.created_by) user_id = *workflow.created_by;
    else return;

    auto user = load_doc(*engine, "users", user_id);
    if (!user) return print_start_failure(workflow, user.error().message);
    if (!*user) return;
    const Json* status = member((*user)->data, "status");
    if (!status || !status->is_string() || *status != "active") return;
    auto actor = actor_for_user(*engine, **user);
    if (!actor) return print_start_failure(workflow, actor.error().message);

    const Json* name = member(workflow.data, "name");
    const std::string title = "Workflow: " + (name && name->is_string() ? name->get<std::string>() : "untitled");
    auto queued = enqueue_job(Context{std::move(*actor), engine}, "workflow.run", title, payload, std::nullopt, false);
    if (!queued) print_start_failure(workflow, queued.error().message);
}

Result<void> start_scheduled_workflows(const Context& ctx) {
    auto workflows = every_workflow(ctx);
    if (!workflows) return workflows.error();
    const std::int64_t now_millis = wall_millis();
    for (const Document& workflow : *workflows) {
        if (!enabled(workflow)) continue;
        const Json* trigger = member(workflow.data, "trigger");
        if (trigger_kind(trigger) != "schedule") continue;
        if (!schedule_due(workflow, *trigger, now_millis)) continue;
        // last_run is written only when a run ends, so a workflow stays due while its run is
        // queued or working. Without this count each tick would queue another run. It comes last
        // because it costs a query per workflow.
        auto unfinished = count_running_workflow_jobs(*ctx.engine->db, workflow.id);
        if (!unfinished) return unfinished.error();
        if (*unfinished > 0) continue;
        // The payload carries no depth, which the runner reads as 0.
        start_workflow_run(ctx.engine, workflow, Json{{"workflow", workflow.id}, {"trigger", "schedule"}});
    }
    return {};
}

Result<void> start_workflows_on_event(const Context& ctx, const Event& event) {
    if (ignored_event(*ctx.engine, event)) return {};
    // Outside a run this gives 1. A run at depth 3 still queues one at 4, which the runner
    // refuses; events from that one give 5 and stop here.
    const std::int64_t depth = workflow_depth() + 1;
    // The runner would only refuse it, and the refusal's own events would start the next one.
    if (depth > kMaxQueuedDepth) return {};
    auto workflows = db_query_docs(*ctx.engine->db, kEventWorkflowsStatement, {*event.org});
    if (!workflows) return workflows.error();
    // Built at the first enabled candidate and reused, so an event with no candidate never has its
    // data copied.
    Json subject;
    for (const Document& workflow : *workflows) {
        if (!enabled(workflow)) continue;
        const Json* trigger = member(workflow.data, "trigger");
        if (trigger_kind(trigger) != "event") continue;
        if (subject.is_null()) subject = Json{{"name", event.name}, {"data", event.data}};
        if (!event_matches(*trigger, event, subject)) continue;
        // Unlike the tick, nothing is counted first: each matching event queues its own run.
        start_workflow_run(ctx.engine, workflow,
                           Json{{"workflow", workflow.id},
                                {"trigger", "event:" + event.name},
                                {"event", event.data},
                                {"depth", depth}});
    }
    return {};
}

void register_workflow_triggers(Registry& reg) {
    on_event(reg, "", start_workflows_on_event);
    every(reg, "workflows.schedule", 30, start_scheduled_workflows);
}

}  // namespace vuo
