/*
 * Moves an auto model run between its states on behalf of a person: queueing its job, cancelling
 * it, or saving the winner afterwards. Starting claims the run by a conditional status change,
 * clears old results, enqueues the job and then links it, and a failure while clearing or
 * enqueueing puts the earlier state back. Cancelling depends on that link to find the job. Saving
 * uses the `best` and `trials` left by a finished run and trains through the table or picture path
 * according to the run's kind.
 */
#include "modules/amd/actions.h"

#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "kernel/engine/access.h"
#include "kernel/engine/engine.h"
#include "kernel/engine/statements.h"
#include "kernel/engine/write.h"
#include "kernel/jobs/queue.h"
#include "modules/amd/resource.h"
#include "modules/amd/save.h"
#include "modules/models/source_features.h"

namespace vuo {

namespace {

// Serves both as the quick check and as the set of expected statuses in the claim, so the two
// can't disagree. "queued" and "running" are left out because such a run already has a start under
// way.
const std::vector<std::string> kStartable = {"draft", "failed", "done", "cancelled"};

bool startable(const std::string& status) {
    for (const std::string& s : kStartable)
        if (s == status) return true;
    return false;
}

// Puts back the status and the fields the start cleared; a failure here only leaves the run "queued".
void undo_start(const Context& ctx, const Document& run, const std::string& previous, const Json& cleared) {
    // Changes the status only while the run is still "queued"; the cleared fields are restored
    // only if that change took hold, so a run that has moved on isn't overwritten with old
    // results.
    auto back = set_status_if(*ctx.engine->db, "amd_runs", run.id, previous, {"queued"});
    if (!back) {
        std::cerr << "could not put auto run " << run.id << " back: " << back.error().message << "\n";
        return;
    }
    if (*back) (void)update_doc(as_system(ctx), "amd_runs", run.id, cleared);
}

// Takes the first trial as the winner, which relies on `trials` being stored best first. Missing
// or malformed trials give an empty object instead of an error.
Json table_best_metrics(const Json& data) {
    const Json trials = run_value(data, "trials");
    if (!trials.is_array() || trials.empty() || !trials[0].is_object()) return Json::object();
    auto it = trials[0].find("metrics");
    return it == trials[0].end() ? Json::object() : *it;
}

}  // namespace

Result<Json> start_run(const Context& ctx, const Document& run) {
    const std::string previous = run_status(run.data);
    if (!startable(previous)) return conflict("this run is already queued or running");
    auto source = check_run_settings(ctx, run.data);
    if (!source) return source.error();
    // Only an explicit false skips this check; a missing `save_best` counts as wanting the model
    // saved. Asking here refuses the start before any work is queued.
    if (doc_bool(run, "save_best") != std::optional<bool>(false))
        if (auto allowed = require_permission(ctx, "models:write"); !allowed) return allowed.error();

    // The check above used the run as it was loaded. This change succeeds only from a startable
    // stored status, so a start that finds the run already taken gets the conflict instead of a
    // second job.
    auto claimed = set_status_if(*ctx.engine->db, "amd_runs", run.id, "queued", kStartable);
    if (!claimed) return claimed.error();
    if (!*claimed) return conflict("this run is already queued or running");

    // Cleared before the job exists: once it is queued a worker may finish it at once, and nothing written
    // after that may wipe its results.
    const Json kept = {{"trials", run_value(run.data, "trials")},
                       {"message", run_value(run.data, "message")},
                       {"finished_at", run_value(run.data, "finished_at")}};
    // The run is queued by now, and before_update_run refuses changes to a queued run unless the
    // actor is the system.
    const Context system = as_system(ctx);
    if (auto cleared = update_doc(system, "amd_runs", run.id,
                                  Json{{"trials", Json::array()}, {"message", "Waiting to start"}, {"finished_at", nullptr}});
        !cleared) {
        undo_start(ctx, run, previous, kept);
        return cleared.error();
    }

    const std::string name = doc_str(run, "name").value_or("run");
    auto job = enqueue_job(ctx, "amd.run", "Auto models: " + name, Json{{"run", run.id}}, std::nullopt, true);
    if (!job) {
        undo_start(ctx, run, previous, kept);
        return job.error();
    }
    // cancel_run reads the job id from this field and refuses a run that has none.
    if (auto linked = update_doc(system, "amd_runs", run.id, Json{{"job", job->id}}); !linked) return linked.error();
    return doc_json(ctx, "jobs", *job);
}

Result<Json> cancel_run(const Context& ctx, const Document& run) {
    const std::string status = run_status(run.data);
    const std::optional<std::string> job = doc_str(run, "job");
    if ((status != "queued" && status != "running") || !job)
        return conflict("only a queued or running run can be cancelled");
    // The answer is the job's status after the request. If it hasn't ended, the run's own status
    // is left alone here and the reply just says that cancelling is under way.
    auto now = cancel_job_now(*ctx.engine, *job);
    if (!now) return now.error();
    // A job that has already ended (a restart can fail it without its runner) will never end the run itself.
    if (*now == "cancelled" || *now == "failed" || *now == "succeeded") {
        // A run still queued did no work, so it gets no `finished_at`; a running one does.
        Json change = status == "queued" ? Json{{"status", "cancelled"}, {"message", "Cancelled before it started"}}
                                         : Json{{"status", "cancelled"}, {"message", "Cancelled"}, {"finished_at", now_text()}};
        if (auto ended = update_doc(as_system(ctx), "amd_runs", run.id, std::move(change)); !ended) return ended.error();
    }
    return Json{{"run", run.id}, {"cancelling", true}};
}

Result<Json> save_run_model(const Context& ctx, const Document& run) {
    const Json best = run_value(run.data, "best");
    if (run_status(run.data) != "done" || best.is_null()) return invalid("only a finished run can save its best model");
    if (doc_str(run, "model")) return conflict("the best model of this run is already saved");
    if (auto allowed = require_permission(ctx, "models:write"); !allowed) return allowed.error();
    auto source = get_doc(ctx, "sources", doc_str(run, "source").value_or(""));
    if (!source) return source.error();
    // A starting value that both branches replace, so that one check after them handles either
    // kind of save.
    Result<Document> saved = invalid("nothing was saved");
    if (is_picture_run(run.data)) {
        auto picture = resolve_picture(ctx, doc_str(run, "picture").value_or(""));
        if (!picture) return picture.error();
        auto shapes = load_source_features(ctx, *source);
        if (!shapes) return shapes.error();
        // No job stands behind this save, so the cancel check passed in lets it go on every time.
        saved = save_best_picture_model(ctx, run, *source, *shapes, *picture, best, []() -> Status { return {}; });
    } else {
        auto table = build_run_table(ctx, run, *source);
        if (!table) return table.error();
        saved = save_best_table_model(ctx, run, *table, best, table_best_metrics(run.data));
    }
    if (!saved) return saved.error();
    // This link is what makes a second save end in the "already saved" conflict above.
    if (auto linked = update_doc(as_system(ctx), "amd_runs", run.id, Json{{"model", saved->id}}); !linked)
        return linked.error();
    return Json{{"model", saved->id}};
}

}  // namespace vuo
