/*
 * Searches for the best pixel classifier over labelled shapes on a picture, as the body of a job.
 * It loads the inputs, charges credits by shapes and planned tries, draws the pixel samples once,
 * then trains every planned setting on those same samples so that their scores compare. The trials
 * are ranked, shortened and handed to finish_amd_run with a callback that saves the winner. Once
 * credits are charged, any failure passes through a single refund at the end.
 */
#include "modules/amd/picture.h"

#include <string>
#include <utility>

#include "kernel/billing/billing.h"
#include "kernel/jobs/job_context.h"
#include "modules/amd/plan.h"
#include "modules/amd/resource.h"
#include "modules/amd/run.h"
#include "modules/amd/save.h"
#include "modules/geo/picture.h"
#include "modules/models/pixel_job.h"
#include "modules/models/pixel_samples.h"
#include "modules/models/pixel_train.h"
#include "modules/models/source_features.h"

namespace vuo {

namespace {

const char* const kTrainAction = "model.train";

// Plain mean over the classes, so a rare class weighs as much as a common one: F1 values 0.9 and
// 0.5 give 0.7 whatever their sizes. Without any usable value the result is 0.
double macro_f1(const Json& metrics) {
    const std::vector<double> values = class_f1_values(metrics);
    if (values.empty()) return 0.0;
    double sum = 0;
    for (double v : values) sum += v;
    return sum / static_cast<double>(values.size());
}

}  // namespace

std::vector<double> class_f1_values(const Json& metrics) {
    std::vector<double> out;
    const Json* per_class = run_field(metrics, "per_class");
    if (!per_class || !per_class->is_object()) return out;
    for (const auto& item : per_class->items())
        if (const Json* f1 = run_field(item.value(), "f1"); f1 && f1->is_number()) out.push_back(f1->get<double>());
    return out;
}

// Expects the list to be ranked already, since index 0 is taken as the best trial.
void shorten_picture_trials(std::vector<Json>& ranked) {
    for (std::size_t i = 0; i < ranked.size(); ++i) {
        Json& metrics = ranked[i]["metrics"];
        const double f1 = macro_f1(metrics);
        if (i == 0) {
            // Setting a key on a JSON text, number or array throws, so anything but an object is
            // replaced first.
            if (!metrics.is_object()) metrics = Json::object();
            metrics["macro_f1"] = f1;
            continue;
        }
        // The new object is built in full from the old metrics before it replaces them.
        metrics = Json{{"accuracy", run_value(metrics, "accuracy")},
                       {"macro_f1", f1},
                       {"n_train", run_value(metrics, "n_train")},
                       {"n_test", run_value(metrics, "n_test")}};
    }
}

Result<Json> run_picture_search(JobContext& job, const Context& owner, const Document& run, const Document& source) {
    auto picture = resolve_picture(owner, doc_str(run, "picture").value_or(""));
    if (!picture) return picture.error();
    if (auto p = set_job_progress(job, 0.03, "Reading the labelled shapes"); !p) return p.error();
    auto shapes = load_source_features(owner, source);
    if (!shapes) return shapes.error();
    const std::vector<AmdCandidate> plan = plan_picture_candidates(run_field(run.data, "budget"));
    // Units grow with both shapes and tries: 2,000 shapes and 7 candidates make 2.0 * 7 = 14. That
    // is why the shapes are loaded before the charge.
    const double units = static_cast<double>(shapes->size()) / 1000.0 * static_cast<double>(plan.size());
    auto charged = charge_credits(owner, kTrainAction, units, std::string("Credits for ") + kTrainAction, run.id);
    if (!charged) return charged.error();
    const double price = *charged;

    // Everything after the charge runs inside this lambda, so each early return in it still
    // reaches the refund below. A new step that can fail belongs in here too.
    auto work = [&]() -> Result<Json> {
        auto settings = picture_run_settings(run);
        if (!settings) return settings.error();
        std::vector<Json> shape_data;
        shape_data.reserve(shapes->size());
        for (const FeatureRecord& f : *shapes) shape_data.push_back(feature_shape(f));
        FitProgress reading = [&job](double f) -> Status {
            // Maps the reader's 0 to 1 onto 0.03 to 0.30 of the job; halfway gives 0.165.
            return set_job_progress(job, 0.03 + 0.27 * f, "Reading the picture");
        };
        auto samples = draw_pixel_samples(picture->picture, shape_data, *settings, 1, reading);
        if (!samples) return samples.error();
        // Swapping with an empty vector releases the memory before training, which clear() need
        // not do.
        std::vector<Json>().swap(shape_data);

        std::vector<Json> trials;
        std::optional<Error> last;
        const std::size_t n = plan.size();
        for (std::size_t i = 0; i < n; ++i) {
            // The tries share the span from 0.3 to 0.9: the second of three starts at 0.3 + 0.6 *
            // 1/3 = 0.5. An error from the progress call ends the whole search, unlike a failed
            // training.
            if (auto p = set_job_progress(job, 0.3 + (0.9 - 0.3) * static_cast<double>(i) / static_cast<double>(n),
                                          "Trying " + std::to_string(i + 1) + " of " + std::to_string(n));
                !p)
                return p.error();
            const std::int64_t start = monotonic_ns();
            auto trained = train_pixel_model(*samples, plan[i].params, [](double) -> Status { return {}; });
            if (!trained) {
                // One setting that can't be trained doesn't stop the others; its error is reported
                // only if no setting succeeds.
                last = trained.error();
                continue;
            }
            // Braced initialisers are evaluated left to right, so the score is read before the
            // metrics are moved out. Keep that order. The null task selects accuracy.
            AmdTrial trial{plan[i].algorithm, plan[i].params, trial_score(nullptr, trained->metrics),
                           std::move(trained->metrics), 0};
            trial.seconds = seconds_since(start);
            trials.push_back(amd_trial_json(trial));
        }
        if (trials.empty()) {
            if (last) return *last;
            return invalid("nothing could be tried on this picture");
        }
        // Ranking has to come before shortening, which keeps full metrics for the first entry
        // alone.
        rank_trials(trials);
        shorten_picture_trials(trials);
        CancelCheck cancelled = [&job]() -> Status {
            if (job_cancel_requested(job)) return conflict("the job was cancelled");
            return {};
        };
        return finish_amd_run(job, owner, run, std::move(trials), [&](const Json& best) {
            return save_best_picture_model(owner, run, source, *shapes, *picture, best, cancelled);
        });
    };
    auto result = work();
    if (!result) {
        // A failed refund is just logged, so the caller still gets the error that ended the
        // search.
        if (auto back = refund_credits(owner, price, std::string("Refund for ") + kTrainAction, run.id); !back)
            write_job_log(job, "could not give the credits back: " + back.error().message);
    }
    return result;
}

}  // namespace vuo
