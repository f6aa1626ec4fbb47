/*
 * Carries out one workflow run inside a job: it loads the workflow as the job's owner, checks its
 * steps and inputs, creates a run document and then works through the steps in order. Before a
 * step starts, a context is built from the inputs, the event and the earlier outputs; it decides
 * whether the step runs and fills in its arguments. The step then executes a command directly, or
 * queues a job and waits for it while running other due jobs on the same thread. Because runs can
 * nest this way, depth and wait counts are kept per thread and restored by scope objects.
 */
#include "modules/workflows/runner.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <limits>
#include <thread>
#include <vector>

#include "kernel/clock.h"
#include "kernel/datetime.h"
#include "kernel/db/database.h"
#include "kernel/engine/access.h"
#include "kernel/engine/create.h"
#include "kernel/engine/engine.h"
#include "kernel/engine/statements.h"
#include "kernel/engine/write.h"
#include "kernel/jobs/job_context.h"
#include "kernel/jobs/queue.h"
#include "kernel/jobs/runner.h"
#include "kernel/registry/commands.h"
#include "kernel/text.h"
#include "modules/workflows/expr.h"
#include "modules/workflows/validate.h"
#include "modules/workflows/workflows.h"

namespace vuo {

namespace {

// Depth of the run now working on this thread. The event listener reads it through
// workflow_depth() and queues what it starts one deeper.
thread_local std::int64_t current_depth = 0;
// Runs of this thread waiting for a job step: each wait that runs another run inline nests one deeper.
thread_local int waiting_runs = 0;
std::atomic<int> waiting_peak{0};

// Holds a run's depth on the thread for as long as the run lasts, whichever way it ends.
class DepthScope {
public:
    // The old value is saved because a waiting run can carry out another run inline: with an outer
    // run at depth 2 and an inner one at 0, events after the inner run must count from 2 again.
    explicit DepthScope(std::int64_t depth) : previous_(current_depth) { current_depth = depth; }
    ~DepthScope() { current_depth = previous_; }
    DepthScope(const DepthScope&) = delete;
    DepthScope& operator=(const DepthScope&) = delete;

private:
    std::int64_t previous_;
};

// Counts one wait for as long as the object lives. wait_for_job holds one, so its own wait is
// already included when it compares the count with kMaxWaitingRuns.
class WaitScope {
public:
    WaitScope() {
        ++waiting_runs;
        int seen = waiting_peak.load();
        // A failed exchange reloads seen with the current peak, so the loop ends once this count
        // is stored or another thread has stored one at least as high.
        while (seen < waiting_runs && !waiting_peak.compare_exchange_weak(seen, waiting_runs)) {
        }
    }
    ~WaitScope() { --waiting_runs; }
    WaitScope(const WaitScope&) = delete;
    WaitScope& operator=(const WaitScope&) = delete;
};

// The pointer leads into object and must not outlive it. A key holding JSON null still gives a
// pointer, unlike a missing key.
const Json* member(const Json& object, const char* name) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

Json member_or_null(const Json& object, const char* name) {
    const Json* value = member(object, name);
    return value ? *value : Json(nullptr);
}

std::string text_member(const Json& object, const char* name) {
    const Json* value = member(object, name);
    return value && value->is_string() ? value->get<std::string>() : std::string();
}

void print_line(const std::string& text) {
    const std::string line = text + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
}

// Whole numbers only; a whole number written with a fraction part (4.0) counts as that number, so a
// hand-made payload cannot slip under the depth limit by its spelling.
std::int64_t payload_depth(const Json& payload) {
    const Json* depth = member(payload, "depth");
    if (!depth) return 0;
    // Unsigned values come first because is_number_integer() is true for them as well. One above
    // the signed maximum is held at that maximum; a plain conversion would turn it negative and
    // let it pass the depth limit.
    if (depth->is_number_unsigned()) {
        const auto value = depth->get<std::uint64_t>();
        return value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                   ? std::numeric_limits<std::int64_t>::max()
                   : static_cast<std::int64_t>(value);
    }
    if (depth->is_number_integer()) return depth->get<std::int64_t>();
    if (depth->is_number_float()) {
        const double value = depth->get<double>();
        if (value == static_cast<double>(static_cast<std::int64_t>(value)) && value > -9.2e18 && value < 9.2e18)
            return static_cast<std::int64_t>(value);
    }
    return 0;
}

enum class Outcome { succeeded, failed, cancelled };

struct RunEnd {
    Outcome outcome = Outcome::succeeded;
    std::string message;
};

// How one step or one wait ended.
struct StepEnd {
    // The default means the run goes on, so a plain StepEnd{} also stands for a skipped step and
    // for a failure that on_error passes over.
    enum Kind { value, failure, cancelled } kind = value;
    Json result;
    std::string message;
};

// State of one run. steps, records and outputs share one index, so all three must have the same
// length before run_step is called. owner is the identity that commands and step jobs run under,
// while the run's own documents are written through job.ctx.
struct Run {
    JobContext& job;
    Context owner;
    std::string workflow_id;
    std::string workflow_name;
    std::string run_id;
    std::vector<WorkflowStep> steps;
    Json inputs;
    Json event;
    Json records = Json::array();
    std::vector<Json> outputs;
};

Json pending_record(const std::string& id) { return Json{{"id", id}, {"status", "pending"}}; }

// Rebuilt for each step so it holds what earlier steps just produced. Steps still to come are
// present too, with a null result and the status "pending". now is read once here, so a step's
// condition and its arguments see the same time.
Json run_context(const Run& run) {
    Json steps = Json::object();
    for (std::size_t i = 0; i < run.steps.size(); ++i)
        steps[run.steps[i].id] = Json{{"result", run.outputs[i]}, {"status", run.records[i]["status"]}};
    return Json{{"inputs", run.inputs},
                {"steps", std::move(steps)},
                {"event", run.event},
                {"now", now_text()},
                {"user", Json{{"email", run.owner.actor.name}}}};
}

Result<void> save_records(Run& run, std::size_t index, Json record) {
    run.records[index] = std::move(record);
    auto saved = update_doc(run.job.ctx, "workflow_runs", run.run_id, Json{{"steps", run.records}});
    if (!saved) return saved.error();
    return {};
}

void cancel_step_job(Engine& engine, const std::string& job_id) {
    if (auto r = cancel_job_now(engine, job_id); !r) print_line("could not cancel job " + job_id + ": " + r.error().message);
}

// Polls the step's job; between polls this thread runs another due job itself, or sleeps.
StepEnd wait_for_job(Run& run, const Document& queued) {
    WaitScope waiting;
    Engine& engine = *run.job.ctx.engine;
    // The limit counts from when the job was queued, so time spent waiting in the queue is
    // included. An unreadable time falls back to the present moment.
    const std::int64_t queued_at = instant_millis(queued.created_at).value_or(wall_millis());
    for (;;) {
        // Looked at first on each pass, so a cancel wins even when the step's job has just
        // finished. A job run inline below has to return before the next look.
        if (job_cancel_requested(run.job)) {
            cancel_step_job(engine, queued.id);
            return {StepEnd::cancelled, nullptr, kCancelledMessage};
        }
        auto loaded = load_doc(engine, "jobs", queued.id);
        if (!loaded) return {StepEnd::failure, nullptr, loaded.error().message};
        if (!*loaded) return {StepEnd::failure, nullptr, "The job disappeared."};
        const Json& data = (*loaded)->data;
        const std::string status = text_member(data, "status");
        if (status == "succeeded") return {StepEnd::value, member_or_null(data, "result"), ""};
        if (status == "failed") {
            const std::string error = text_member(data, "error");
            return {StepEnd::failure, nullptr, member(data, "error") && member(data, "error")->is_string()
                                                   ? error
                                                   : std::string("The job failed.")};
        }
        // Cancelling only the step's job is an ordinary step failure, which on_error may pass
        // over; cancelling the run's own job is handled above and ends the run.
        if (status == "cancelled") return {StepEnd::failure, nullptr, "The job was cancelled."};
        // Checked after the status, so a job that finished late still counts by its result.
        if (wall_millis() - queued_at > kJobStepMillis) {
            cancel_step_job(engine, queued.id);
            return {StepEnd::failure, nullptr, "The job took longer than 6 hours, so it was stopped."};
        }
        // Past a few waiting runs this thread no longer starts runs inline, so the nesting (and the stack)
        // stays bounded however many runs are queued; the jobs they wait for still run here.
        auto ran = waiting_runs < kMaxWaitingRuns ? run_one_job(run.job.ctx.engine)
                                                  : run_one_job_except(run.job.ctx.engine, "workflow.run");
        if (!ran) return {StepEnd::failure, nullptr, ran.error().message};
        if (!*ran) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

StepEnd run_step_work(Run& run, const WorkflowStep& step, const Json& args) {
    if (!step.job) {
        auto answer = execute_command(run.owner, step.name, args);
        if (!answer) return {StepEnd::failure, nullptr, answer.error().message};
        return {StepEnd::value, std::move(*answer), ""};
    }
    const std::string title = (run.workflow_name.empty() ? std::string("Workflow") : run.workflow_name) + ": " + step.id;
    auto queued = enqueue_job(run.owner, step.name, title, args, std::nullopt, false);
    if (!queued) return {StepEnd::failure, nullptr, queued.error().message};
    return wait_for_job(run, *queued);
}

// One step: an Error is a store failure that ends the job; otherwise the step's end.
Result<StepEnd> run_step(Run& run, std::size_t index) {
    const WorkflowStep& step = run.steps[index];
    const Json context = run_context(run);
    // Without a condition the step runs. A skipped step leaves a null output and the status
    // "skipped", which later conditions can test.
    if (step.when && !match_conditions(*step.when, context)) {
        run.outputs[index] = nullptr;
        if (auto r = save_records(run, index, Json{{"id", step.id}, {"status", "skipped"}, {"finished_at", now_text()}}); !r)
            return r.error();
        return StepEnd{};
    }
    const std::string started = now_text();
    // Saved before the work begins, so the document already shows the step as running during a
    // long command or job.
    if (auto r = save_records(run, index, Json{{"id", step.id}, {"status", "running"}, {"started_at", started}}); !r)
        return r.error();
    const Json args = fill_placeholders(step.args, context);
    StepEnd end = run_step_work(run, step, args);
    if (end.kind == StepEnd::cancelled) return end;
    if (end.kind == StepEnd::value) {
        // Built before the move below, which leaves end.result without its value. The record gets
        // the shortened result, outputs the whole one.
        Json record = {{"id", step.id},
                       {"status", "succeeded"},
                       {"result", stored_step_result(end.result)},
                       {"started_at", started},
                       {"finished_at", now_text()}};
        run.outputs[index] = std::move(end.result);
        if (auto r = save_records(run, index, std::move(record)); !r) return r.error();
        return StepEnd{};
    }
    run.outputs[index] = nullptr;
    if (auto r = save_records(run, index,
                              Json{{"id", step.id},
                                   {"status", "failed"},
                                   {"error", end.message},
                                   {"started_at", started},
                                   {"finished_at", now_text()}});
        !r)
        return r.error();
    if (step.on_error == StepOnError::continue_) return StepEnd{};
    return StepEnd{StepEnd::failure, nullptr, "Step \"" + step.id + "\" failed: " + end.message};
}

Result<RunEnd> run_steps(Run& run) {
    const std::size_t n = run.steps.size();
    for (std::size_t i = 0; i < n; ++i) {
        auto end = run_step(run, i);
        if (!end) return end.error();
        if (end->kind == StepEnd::cancelled) return RunEnd{Outcome::cancelled, ""};
        if (end->kind == StepEnd::failure) return RunEnd{Outcome::failed, end->message};
        // After step 2 of 4 the progress is 0.5 and the text is "Finished step 2 of 4". Skipped
        // steps count as finished.
        const std::string message = "Finished step " + std::to_string(i + 1) + " of " + std::to_string(n);
        if (auto r = set_job_progress(run.job, static_cast<double>(i + 1) / static_cast<double>(n), message); !r)
            return RunEnd{Outcome::cancelled, ""};
    }
    return RunEnd{Outcome::succeeded, ""};
}

// Closes the run document first, then updates the workflow, then emits the event, so listeners
// find the final status stored. Success and failure both return a normal answer with the status; a
// cancel returns a conflict error after the same writes.
Result<Json> finish_run(Run& run, const RunEnd& end) {
    const char* status = end.outcome == Outcome::succeeded ? "succeeded"
                         : end.outcome == Outcome::failed  ? "failed"
                                                           : "cancelled";
    Json error = end.outcome == Outcome::succeeded ? Json(nullptr)
                 : end.outcome == Outcome::failed  ? Json(end.message)
                                                   : Json(kCancelledMessage);
    auto saved = update_doc(run.job.ctx, "workflow_runs", run.run_id,
                            Json{{"status", status}, {"error", std::move(error)}, {"finished_at", now_text()}});
    if (!saved) return saved.error();

    // Stands when the workflow cannot be loaded or has no whole run_count; otherwise a stored 7
    // becomes 8.
    std::int64_t count = 1;
    if (auto stored = load_doc(*run.job.ctx.engine, "workflows", run.workflow_id); stored && *stored) {
        const Json* runs = member((*stored)->data, "run_count");
        if (runs && runs->is_number_integer() && !runs->is_number_unsigned()) count = runs->get<std::int64_t>() + 1;
        else if (runs && runs->is_number_unsigned()) count = static_cast<std::int64_t>(runs->get<std::uint64_t>()) + 1;
    }
    // last_run is the time the run ended, whatever its outcome, and the schedule measures its next
    // interval from it.
    auto updated =
        update_doc(run.job.ctx, "workflows", run.workflow_id, Json{{"last_run", now_text()}, {"run_count", count}});
    if (!updated) print_line("could not update workflow " + run.workflow_id + ": " + updated.error().message);

    emit_event(run.job.ctx, "workflow.finished", Json{{"workflow", run.workflow_id}, {"run", run.run_id}, {"status", status}});
    if (end.outcome == Outcome::cancelled) return conflict(kCancelledMessage);
    return Json{{"run", run.run_id}, {"status", status}};
}

// An earlier attempt of this job that the process lost in the middle left its run "running"; it is
// closed before the new attempt records its own. Only a job claimed before can have one.
Result<void> close_interrupted_runs(const JobContext& job) {
    const Json* attempts = member(job.job.data, "attempts");
    if (!attempts || !attempts->is_number_integer() || attempts->get<std::int64_t>() <= 1) return {};
    static const char* const kRunningRunsOfJob =
        "SELECT id FROM docs WHERE kind = 'workflow_runs' AND org IS ?1 AND json_extract(data, '$.job') = ?2 "
        "AND json_extract(data, '$.status') = 'running'";
    // A job without an organisation binds NULL, and the query's IS matches NULL to NULL where =
    // would find nothing.
    SqlValue org = job.job.org ? SqlValue(*job.job.org) : SqlValue(std::monostate{});
    auto rows = db_query_rows(*job.ctx.engine->db, kRunningRunsOfJob, {org, job.job.id});
    if (!rows) return rows.error();
    for (const auto& row : *rows) {
        const auto* id = row.empty() ? nullptr : std::get_if<std::string>(&row.front());
        if (!id) continue;
        auto closed = update_doc(job.ctx, "workflow_runs", *id,
                                 Json{{"status", "failed"}, {"error", kInterruptedMessage}, {"finished_at", now_text()}});
        if (!closed) return closed.error();
    }
    return {};
}

}  // namespace

std::int64_t workflow_depth() { return current_depth; }

int workflow_wait_nesting_peak() { return waiting_peak.load(); }
void reset_workflow_wait_nesting_peak() { waiting_peak.store(0); }

Json stored_step_result(const Json& value) {
    std::string text = value.dump(-1, ' ', false, Json::error_handler_t::replace);
    // The size is that of the JSON text, so quotes and escapes count. A value of exactly 50,000
    // bytes is kept whole.
    if (text.size() <= kMaxStoredResultBytes) return value;
    text.resize(kMaxStoredResultBytes);
    // The cut may fall inside a multi-byte character, so the text is shortened again by the count
    // utf8_open_tail gives. Cut JSON is no longer complete, hence it is stored as a string.
    text.resize(text.size() - utf8_open_tail(text));
    return Json{{"truncated", true}, {"text", std::move(text)}};
}

Result<Json> run_workflow_job(JobContext& job) {
    const Json payload = member_or_null(job.job.data, "payload");
    auto owner = job_owner_context(job);
    if (!owner) return owner.error();

    const std::string workflow_id = text_member(payload, "workflow");
    auto workflow = get_doc(*owner, "workflows", workflow_id);
    if (!workflow) return workflow.error();
    // The stored steps are checked at every run against the commands and jobs registered now. They
    // come back in run order, which can differ from the written one. A failure here leaves no run
    // document behind, since none has been created yet.
    auto steps = validate_workflow_steps(job.ctx.engine->registry, member_or_null(workflow->data, "steps"));
    if (!steps) return steps.error();
    auto inputs = check_run_inputs(member_or_null(workflow->data, "inputs"), member_or_null(payload, "inputs"));
    if (!inputs) return inputs.error();
    const std::int64_t depth = payload_depth(payload);

    // Filled by position, so the values must follow the order of Run's fields. run_id stays empty
    // until the document exists.
    Run run{job, *owner, workflow->id, text_member(workflow->data, "name"), "", std::move(*steps),
            std::move(*inputs), member_or_null(payload, "event"), Json::array(), {}};
    run.outputs.assign(run.steps.size(), Json(nullptr));
    for (const WorkflowStep& step : run.steps) run.records.push_back(pending_record(step.id));

    // Must come before create_doc: the query picks every running run of this job and would close
    // the new one too.
    if (auto closed = close_interrupted_runs(job); !closed) return closed.error();
    const Json* trigger = member(payload, "trigger");
    Json record = {{"workflow", run.workflow_id},
                   {"status", "running"},
                   {"inputs", run.inputs},
                   {"steps", run.records},
                   {"trigger", trigger && trigger->is_string() ? *trigger : Json("manual")},
                   {"job", job.job.id},
                   {"started_at", now_text()}};
    auto created = create_doc(job.ctx, "workflow_runs", std::move(record));
    if (!created) return created.error();
    run.run_id = created->id;

    // A refused run holds its depth too while it finishes: its final writes emit events, and a run they
    // start must count as one deeper, or a chain that reaches the limit would start over at the bottom.
    DepthScope at_depth(depth);
    // Depth 3 still runs and depth 4 is refused: no step starts, and the run ends as failed with
    // its steps pending.
    if (depth > kMaxRunDepth) return finish_run(run, RunEnd{Outcome::failed, kDepthMessage});
    auto end = run_steps(run);
    if (!end) return end.error();
    return finish_run(run, *end);
}

}  // namespace vuo
