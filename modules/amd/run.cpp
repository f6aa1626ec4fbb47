/*
 * Runs one queued search for a good model, from reading the run's documents to writing its result
 * back. run_amd_job loads the run and its source, marks the run as running, then takes either the
 * picture path or the table path. The table path charges credits, builds one table, fits the
 * planned candidates on it and ranks them, and finish_amd_run saves the winner and closes the run.
 * Errors travel back as results: the table path refunds its charge, and run_amd_job then records
 * the run as failed or cancelled.
 */
#include "modules/amd/run.h"

#include <chrono>
#include <cstdio>
#include <utility>

#include "kernel/billing/billing.h"
#include "kernel/engine/access.h"
#include "kernel/engine/engine.h"
#include "kernel/engine/write.h"
#include "kernel/features/feature_store.h"
#include "kernel/jobs/job_context.h"
#include "modules/amd/picture.h"
#include "modules/amd/resource.h"
#include "modules/amd/save.h"
#include "modules/models/algo.h"
#include "modules/models/jobs.h"
#include "modules/notify/notify_user.h"

namespace vuo {

namespace {

const char* const kTrainAction = "model.train";
constexpr std::int64_t kMinRows = 20;

// The share of rows held back for scoring. A missing or non-numeric value counts as 0.25, which
// matches the 0.75 training fraction picture_run_settings falls back to.
double holdout_of(const Json& data) {
    const Json* h = run_field(data, "holdout");
    return h && h->is_number() ? h->get<double>() : 0.25;
}

}  // namespace

std::int64_t monotonic_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

double seconds_since(std::int64_t start_ns) {
    // Whole seconds and the remainder are converted apart, so a large count keeps its small
    // digits: 2500000000 ns gives 2 + 0.5 = 2.5.
    const std::int64_t ns = monotonic_ns() - start_ns;
    return static_cast<double>(ns / 1000000000) + static_cast<double>(ns % 1000000000) / 1e9;
}

Json amd_trial_json(const AmdTrial& trial) {
    return Json{{"architecture", trial.architecture},
                {"params", trial.params},
                {"score", score_json(trial.score)},
                {"metrics", trial.metrics},
                {"seconds", trial.seconds}};
}

// Takes the record as given and compares nothing, so the trials must already be ranked. A missing
// member becomes null, and the score stays JSON so that a null score is not turned into a number.
AmdBest best_of(const Json& first_trial, const Json* task) {
    return {run_value(first_trial, "architecture"), run_value(first_trial, "params"),
            run_value(first_trial, "score"), task_metric(task)};
}

Json amd_best_json(const AmdBest& best) {
    return Json{{"architecture", best.architecture}, {"params", best.params}, {"score", best.score}, {"metric", best.metric}};
}

std::string run_summary(const std::vector<Json>& trials, const AmdBest& best) {
    std::string name;
    // An `algorithm` text inside the params wins over the architecture as the name shown. If
    // neither is a text, the name stays empty.
    if (const Json* a = run_field(best.params, "algorithm"); a && a->is_string()) name = a->get<std::string>();
    else if (best.architecture.is_string()) name = best.architecture.get<std::string>();
    char score[64];
    // A null score prints as 0.000, and 0.9126 prints as 0.913. snprintf cuts text that would
    // overrun the buffer.
    std::snprintf(score, sizeof score, "%.3f", best.score.is_number() ? best.score.get<double>() : 0.0);
    return "Tried " + std::to_string(trials.size()) + " choices. Best: " + name + " with " + best.metric + " " + score;
}

JobKind amd_run_job_kind() {
    JobKind k = new_job_kind("amd.run", "Auto model development", run_amd_job);
    k.help = "Tries several kinds of model on part of a source's data and ranks them.";
    k.args = {required(ref_field("run", "amd_runs"))};
    // Queued by the run's own start button, which first claims the run.
    k.internal = true;
    return job_kind_permission(std::move(k), "amd:write");
}

// Until the run is loaded, errors return at once, because there is no run document to mark yet.
// From then on the work happens inside `body`, so each of its early returns passes through the one
// place that records how the run ended.
Result<Json> run_amd_job(JobContext& job) {
    auto owner = job_owner_context(job);
    if (!owner) return owner.error();
    const Json* payload = run_field(job.job.data, "payload");
    const Json* run_id = payload ? run_field(*payload, "run") : nullptr;
    if (!run_id || !run_id->is_string()) return invalid("the job needs a `run`");
    auto run = get_doc(*owner, "amd_runs", run_id->get<std::string>());
    if (!run) return run.error();

    auto body = [&]() -> Result<Json> {
        auto source = get_doc(*owner, "sources", doc_str(*run, "source").value_or(""));
        if (!source) return source.error();
        // The trials will hold the source's own values (labels, class names): the run is kept as secret.
        Json start = {{"status", "running"},
                      {"started_at", now_text()},
                      {"message", "Reading the data"},
                      {"sensitivity", raised_sensitivity(run->data, *source)}};
        // This updates the stored document while the `run` held here keeps its old fields. That is
        // why saving a model works out the sensitivity again from both run and source.
        if (auto marked = update_doc(as_system(*owner), "amd_runs", run->id, std::move(start)); !marked)
            return marked.error();
        // Picture runs leave here, so neither the candidate plan nor the minimum row count below
        // applies to them.
        if (is_picture_run(run->data)) return run_picture_search(job, *owner, *run, *source);
        const std::vector<AmdCandidate> plan = plan_candidates(run_field(run->data, "task"), run_field(run->data, "budget"));
        if (!source->org) return invalid("this source has no organization");
        auto count = count_features(*owner->engine, *source->org, source->id, std::nullopt);
        if (!count) return count.error();
        // 19 rows are refused and 20 pass. The check comes before any credits are charged, so a
        // source that is too small costs nothing.
        if (*count < kMinRows)
            return invalid("this source has " + std::to_string(*count) + " rows. At least " + std::to_string(kMinRows) +
                           " are needed to learn something reliable");
        return run_table_search(job, *owner, *run, *source, plan, *count);
    };
    auto result = body();
    if (result) return result;
    // The job's cancel request decides the status, not the kind of error: a run that fails after a
    // cancel was asked for is stored as cancelled, without the error's message.
    Json ended = job_cancel_requested(job)
                     ? Json{{"status", "cancelled"}, {"message", "Cancelled"}, {"finished_at", now_text()}}
                     : Json{{"status", "failed"}, {"message", result.error().message}, {"finished_at", now_text()}};
    (void)update_doc(as_system(*owner), "amd_runs", run->id, std::move(ended));
    // The first error is what the job reports, even if writing the final status failed as well.
    return result;
}

Result<Json> run_table_search(JobContext& job, const Context& owner, const Document& run, const Document& source,
                              const std::vector<AmdCandidate>& plan, std::int64_t count) {
    // The price grows with candidates times thousands of rows: 6 candidates on 2500 rows give 6 *
    // 2.5 = 15 units.
    const double units = static_cast<double>(plan.size()) * (static_cast<double>(count) / 1000.0);
    auto charged = charge_credits(owner, kTrainAction, units, std::string("Credits for ") + kTrainAction, run.id);
    if (!charged) return charged.error();
    const double price = *charged;

    // Everything after the charge runs in this lambda, so that any error, including one while
    // saving or finishing, reaches the single refund below.
    auto work = [&]() -> Result<Json> {
        if (auto p = set_job_progress(job, 0.05, "Reading the data"); !p) return p.error();
        auto table = build_run_table(owner, run, source, count);
        if (!table) return table.error();
        auto trials = try_candidates(job, run, *table, plan);
        if (!trials) return trials.error();
        // Copied out before the trials are moved into finish_amd_run, since the saved model needs
        // the winner's metrics. The lambda may capture locals by reference because finish_amd_run
        // calls it before returning.
        const Json metrics = run_value(trials->front(), "metrics");
        const TrainingTable& rows = *table;
        return finish_amd_run(job, owner, run, std::move(*trials), [&](const Json& best) {
            return save_best_table_model(owner, run, rows, best, metrics);
        });
    };
    auto result = work();
    if (!result) {
        // Gives back the amount that was actually charged. A failed refund is only logged, so the
        // caller still sees the error that ended the run.
        if (auto back = refund_credits(owner, price, std::string("Refund for ") + kTrainAction, run.id); !back)
            write_job_log(job, "could not give the credits back: " + back.error().message);
    }
    return result;
}

// A candidate that cannot be fitted is skipped and its error remembered, while a failed progress
// update ends the whole search. The last fit error is returned only if no candidate succeeded.
Result<std::vector<Json>> try_candidates(JobContext& job, const Document& run, const TrainingTable& table,
                                         const std::vector<AmdCandidate>& plan) {
    const double holdout = holdout_of(run.data);
    const Json* task = run_field(run.data, "task");
    std::vector<Json> trials;
    std::optional<Error> last;
    const std::size_t n = plan.size();
    // Every candidate holds back the same rows; what they share is worked out by the first that needs it.
    FitBatch batch(table, holdout, 1);
    for (std::size_t i = 0; i < n; ++i) {
        // The trials fill the bar from 0.1 towards 0.9: with 4 candidates the steps are 0.1, 0.3,
        // 0.5 and 0.7. Saving then continues at 0.92.
        if (auto p = set_job_progress(job, 0.1 + 0.8 * static_cast<double>(i) / static_cast<double>(n),
                                      "Trying " + std::to_string(i + 1) + " of " + std::to_string(n));
            !p)
            return p.error();
        const std::int64_t start = monotonic_ns();
        // The callback always succeeds, so it never interrupts a fit; the search can stop between
        // candidates, when the progress update fails.
        auto fitted = batch.fit(plan[i].algorithm, plan[i].params, [](double) -> Status { return {}; });
        if (!fitted) {
            last = fitted.error();
            continue;
        }
        // Braced initializers run left to right, so the score is read from the metrics before they
        // are moved away. Swapping these two members would score an emptied value.
        AmdTrial trial{plan[i].algorithm, plan[i].params, trial_score(task, fitted->metrics), std::move(fitted->metrics), 0};
        trial.seconds = seconds_since(start);
        trials.push_back(amd_trial_json(trial));
    }
    if (trials.empty()) {
        if (last) return *last;
        return invalid("nothing could be tried on this data");
    }
    // Callers take the front record as the best, so the ranking must happen before the list is
    // returned.
    rank_trials(trials);
    return trials;
}

Result<Json> finish_amd_run(JobContext& job, const Context& owner, const Document& run, std::vector<Json> trials,
                            const SaveBest& save) {
    const AmdBest best = best_of(trials.front(), run_field(run.data, "task"));
    if (auto p = set_job_progress(job, 0.92, "Saving the results"); !p) return p.error();
    Json model_id = nullptr;
    // Only an explicit false turns saving off; a run without the field saves its best model. When
    // it is off, `model_id` stays null in the run, the event and the job's result.
    if (doc_bool(run, "save_best") != std::optional<bool>(false)) {
        // The owner's own right is checked here because the table model is created through the
        // system context.
        if (auto allowed = require_permission(owner, "models:write"); !allowed) return allowed.error();
        auto saved = save(amd_best_json(best));
        if (!saved) return saved.error();
        model_id = saved->id;
    }
    const std::string summary = run_summary(trials, best);
    // Counted now because the list is moved into the document on the next statement.
    const std::size_t tried = trials.size();
    Json done = {{"status", "done"},   {"trials", std::move(trials)}, {"best", amd_best_json(best)},
                 {"model", model_id},  {"message", summary},          {"finished_at", now_text()}};
    if (auto written = update_doc(as_system(owner), "amd_runs", run.id, std::move(done)); !written)
        return written.error();
    // The event and the notice follow the successful write, so neither announces a result that was
    // not stored.
    emit_event(owner, "amd.finished", Json{{"run", run.id}, {"score", best.score}, {"model", model_id}});
    if (job.job.created_by)
        notify_user(owner, *job.job.created_by, "success", "Your auto model run finished", summary,
                    "#/amd/" + run.id);
    return Json{{"run", run.id}, {"trials", tried}, {"model", model_id}};
}

}  // namespace vuo
