/*
 * Trains a table model as a background job and saves what it learned. The job entry looks up the
 * model, source and architecture, marks the model "training", then hands over to the body, which
 * settles the inputs, charges credits, reads the cells, fits and saves. Values in the job's
 * payload come before those stored on the model. Errors travel back as Result values, and one from
 * the body also turns the model's status to "failed". The model document is shared with other
 * jobs, so it is read again just before the save.
 */
#include "modules/models/train_job.h"

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include "kernel/billing/billing.h"
#include "kernel/db/database.h"
#include "kernel/engine/access.h"
#include "kernel/engine/engine.h"
#include "kernel/engine/write.h"
#include "kernel/features/feature_store.h"
#include "kernel/jobs/job_context.h"
#include "modules/models/algo.h"
#include "modules/models/fitted.h"
#include "modules/models/jobs.h"
#include "modules/models/params.h"
#include "modules/models/source_features.h"
#include "modules/models/train.h"

namespace vuo {

namespace {

// The same text names the job kind, the billing action and the credit entries, so changing it
// changes all three.
const char* const kTrainAction = "model.train";

// Entries that are not text are dropped, and a missing or non-array list gives an empty result.
// The caller reads an empty result as "not given" and falls back.
std::vector<std::string> text_entries(const Json* list) {
    std::vector<std::string> out;
    if (!list || !list->is_array()) return out;
    for (const Json& item : *list)
        if (item.is_string()) out.push_back(item.get<std::string>());
    return out;
}

// The pointer leads into `object`, so it holds only while that object lives unchanged. A member
// whose value is JSON null still gives a pointer; nullptr means that it is absent or that `object`
// is not an object.
const Json* member(const Json& object, const char* name) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

// Names not listed here give none, and then the target is not among the cells read. A new
// algorithm that learns from answers needs its own case.
TargetKind target_kind_for(const std::string& algorithm) {
    if (algorithm == "linear") return TargetKind::number;
    if (algorithm == "logistic" || algorithm == "nearest") return TargetKind::label;
    return TargetKind::none;
}

// The stored version, re-read just before the save: two overlapping trainings then never share a number.
std::int64_t next_version(const Document& stored) {
    // A stored 4 gives 5, and a model without a version gets 1. The largest value also restarts at
    // 1, because adding one to it would overflow.
    auto n = doc_int(stored, "version");
    if (!n || *n == std::numeric_limits<std::int64_t>::max()) return 1;
    return *n + 1;
}

}  // namespace

JobKind train_job_kind() {
    JobKind k = new_job_kind(kTrainAction, "Train a model", run_model_training);
    k.help = "Learns from the features of a source.";
    k.args = {required(ref_field("model", "models")), required(ref_field("source", "sources")), tags_field("features"),
              text_field("target"),    json_field("params"),
              float_field("validation_split"),        int_field("seed")};
    return job_kind_permission(std::move(k), "models:write");
}

Json meta_without_error(const Document& model) {
    auto it = model.data.find("meta");
    if (it == model.data.end() || !it->is_object()) return Json::object();
    Json meta = *it;
    // Dropped so that a model which trains well after a failure does not keep the old message.
    meta.erase("error");
    return meta;
}

std::uint64_t training_seed(const Json& payload) {
    const Json* seed = member(payload, "seed");
    if (!seed || !seed->is_number_integer()) return 1;
    // The JSON library also reports unsigned values as integers, so they are sorted out first. One
    // too large for 64 signed bits, such as 9223372036854775808, gives 1 instead of turning
    // negative in the signed read below.
    if (seed->is_number_unsigned()) {
        const auto u = seed->get<std::uint64_t>();
        return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? 1 : u;
    }
    const auto s = seed->get<std::int64_t>();
    return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

Result<void> training_progress(const JobContext& job, double fraction) {
    // Maps the fit's own 0 to 1 onto 0.3 to 0.9, between the steps at 0.2 and 0.95 in
    // train_table_model. Half done shows as 0.6.
    return set_job_progress(job, 0.3 + 0.6 * fraction, "Training the model");
}

void mark_training_failed(const Context& owner, const Document& model, const std::string& message) {
    Json meta = meta_without_error(model);
    meta["error"] = message;
    (void)update_doc(as_system(owner), "models", model.id, Json{{"status", "failed"}, {"meta", std::move(meta)}});
}

Result<Json> run_model_training(JobContext& job) {
    auto start = start_model_job_run(job);
    if (!start) return start.error();
    const Context& owner = start->owner;
    const Json& payload = start->payload;
    Document& model = start->model;
    auto source_id = payload_text(payload, "source");
    if (!source_id) return source_id.error();
    auto source = get_doc(owner, "sources", *source_id);
    if (!source) return source.error();
    auto architecture = load_model_architecture(owner, model);
    if (!architecture) return architecture.error();
    // Only an explicit true passes; an architecture without the flag is refused too.
    if (doc_bool(*architecture, "trainable") != std::optional<bool>(true))
        return invalid("this kind of model learns nothing from data");
    // Set only after the lookups and the check above, so an error there leaves the model's status
    // as it was. From here on a failure has to reach mark_training_failed, or the model would stay
    // "training".
    if (auto marked = update_doc(as_system(owner), "models", model.id, Json{{"status", "training"}}); !marked)
        return marked.error();
    auto result = train_table_model(job, owner, model, *source, *architecture);
    if (!result) mark_training_failed(owner, model, result.error().message);
    return result;
}

Result<Json> train_table_model(JobContext& job, const Context& owner, const Document& model, const Document& source,
                               const Document& architecture) {
    const Json payload = job_payload(job.job);
    // The stored list is used when the payload's list holds no text at all, so an empty list in
    // the payload does not mean "no features".
    std::vector<std::string> features = text_entries(member(payload, "features"));
    if (features.empty()) features = text_entries(member(model.data, "features"));
    if (features.empty()) return invalid("choose which properties the model should learn from (its input features)");

    std::string target;
    // Unlike the features, an empty text in the payload still wins over the stored target.
    if (const Json* t = member(payload, "target"); t && t->is_string()) target = t->get<std::string>();
    else if (const Json* m = member(model.data, "target"); m && m->is_string()) target = m->get<std::string>();
    if (doc_bool(architecture, "needs_target") == std::optional<bool>(true) && target.empty())
        return invalid("choose the property this model should predict (its target)");

    Json settings = Json::object();
    // The payload overrides the stored settings key by key: {a:1, b:2} with {b:3} gives {a:1,
    // b:3}. A nested value is replaced whole. The check runs after the merge, so it sees the
    // settings the fit will use.
    if (const Json* p = member(model.data, "params"); p && p->is_object()) settings = *p;
    if (const Json* p = member(payload, "params"); p && p->is_object())
        for (const auto& item : p->items()) settings[item.key()] = item.value();
    static const Json kNoSchema;
    const Json* schema = member(architecture.data, "param_schema");
    auto checked = check_model_params(schema ? *schema : kNoSchema, settings);
    if (!checked) return checked.error();

    double split = 0.2;
    if (const Json* v = member(payload, "validation_split"); v && v->is_number()) split = v->get<double>();
    // Written as a negation so that NaN, which fails both comparisons, is refused too.
    if (!(split >= 0.0 && split <= 0.5))
        return invalid("the share of rows held back for testing must be between 0 and 0.5");

    const std::string algorithm = doc_str(architecture, "name").value_or("");
    const TargetKind kind = target_kind_for(algorithm);
    const std::uint64_t seed = training_seed(payload);
    if (!source.org) return invalid("this source has no organization");

    // Priced from a count alone, before any feature is read.
    auto count = count_features(*owner.engine, *source.org, source.id, std::nullopt);
    if (!count) return count.error();
    // The quantity is in thousands of features: 2,500 features are charged as 2.5. The settings
    // were checked above, so a refusal there costs nothing.
    auto charged = charge_credits(owner, kTrainAction, static_cast<double>(*count) / 1000.0,
                                  std::string("Credits for ") + kTrainAction, model.id);
    if (!charged) return charged.error();
    const double price = *charged;
    // Wraps each error returned after the charge. If the refund itself fails, that goes to the job
    // log and the caller still gets the first error.
    auto refunded = [&](Error error) -> Error {
        if (auto back = refund_credits(owner, price, std::string("Refund for ") + kTrainAction, model.id); !back)
            write_job_log(job, "could not give the credits back: " + back.error().message);
        return error;
    };

    if (auto p = set_job_progress(job, 0.05, "Reading the data"); !p) return refunded(p.error());
    auto cells = load_source_cells(owner, source, table_cell_names(features, target, kind), *count);
    if (!cells) return refunded(cells.error());
    if (auto p = set_job_progress(job, 0.2, "Preparing the numbers"); !p) return refunded(p.error());
    auto table = build_training_table(*cells, features, target, kind);
    if (!table) return refunded(table.error());
    // Swapping with an empty list gives the cells' memory back before the fit; clear() would keep
    // the capacity. Only the table is used from here on.
    std::vector<Json>().swap(cells->cells);
    auto fitted = fit_model(algorithm, *checked, *table, split, seed,
                            [&job](double fraction) -> Status { return training_progress(job, fraction); });
    if (!fitted) return refunded(fitted.error());
    if (auto p = set_job_progress(job, 0.95, "Saving the model"); !p) return refunded(p.error());

    // Re-read: a training that finished meanwhile has its own version, and `meta` may have changed.
    auto stored = load_doc(*owner.engine, "models", model.id);
    if (!stored) return refunded(stored.error());
    // The load can succeed and still find nothing, as when the model was deleted during the fit.
    if (!*stored) return refunded(not_found("not found"));
    const Document& now = **stored;
    const std::int64_t version = next_version(now);
    // Everything goes out in one update, so "ready" is not written apart from its artifact and
    // version. The saved params are the checked ones, not the raw merge.
    Json change = {
        {"features", features},
        {"params", *checked},
        {"artifact", write_fitted_model(fitted->model)},
        {"metrics", fitted->metrics},
        {"version", version},
        {"trained_at", now_text()},
        {"trained_on", source.id},
        {"status", "ready"},
        {"meta", meta_without_error(now)},
    };
    // With no target, whatever the model has stored is left alone.
    if (!target.empty()) change["target"] = target;
    // A model is as secret as what it learned from: a nearest model holds the source's own rows.
    const std::int64_t source_level = source_sensitivity(source.data);
    // The level only goes up: a source at 3 lifts a model at 1 to 3, while a source at 1 leaves a
    // model at 3 unchanged. A model without a level counts as 0.
    if (source_level > doc_int(now, "sensitivity").value_or(0)) change["sensitivity"] = source_level;
    auto saved = update_doc(as_system(owner), "models", model.id, std::move(change));
    if (!saved) return refunded(saved.error());

    // A copy, because the scores go to both the event and the job's result. The event follows the
    // save, so listeners do not hear of a version that was not stored.
    Json metrics = fitted->metrics;
    emit_event(owner, "models.trained", Json{{"model", model.id}, {"job", job.job.id}, {"metrics", metrics}});
    return Json{{"model", model.id},
                {"version", version},
                {"metrics", std::move(metrics)},
                {"rows", table->rows.size()},
                {"skipped", table->skipped}};
}

}  // namespace vuo
