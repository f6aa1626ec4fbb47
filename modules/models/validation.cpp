/*
 * Keeps labelled sets with frozen versions, and checks models against them. Creating a version
 * copies the source's features into a new source and stores its id as the snapshot; deleting the
 * version deletes that copy. The job scores the snapshot in chunks, pairs each usable prediction
 * with the true answer and turns the pairs into metrics. The outcome goes onto a run record and,
 * on success, also under `validation` in the model's metrics.
 */
#include "modules/models/validation.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "kernel/engine/access.h"
#include "kernel/engine/create.h"
#include "kernel/engine/engine.h"
#include "kernel/engine/list.h"
#include "kernel/engine/result_source.h"
#include "kernel/engine/write.h"
#include "kernel/features/feature_store.h"
#include "kernel/jobs/job_context.h"
#include "kernel/numbers.h"
#include "kernel/text.h"
#include "modules/models/algo.h"
#include "modules/models/jobs.h"
#include "modules/models/score_job.h"
#include "modules/models/source_features.h"

namespace vuo {

namespace {

// A missing member, one that is not text and a value that is not an object all look the same to
// the caller: empty text.
std::string text_member(const Json& object, const char* name) {
    if (!object.is_object()) return "";
    auto it = object.find(name);
    return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

Resource validation_resource(std::string name, std::string singular, std::string title, std::string help) {
    Resource r = new_resource(std::move(name), std::move(singular), std::move(title));
    r = resource_group(std::move(r), "ai");
    return resource_help(std::move(r), std::move(help));
}

}  // namespace

Resource validation_sets_resource() {
    Resource r = validation_resource("validation_sets", "validation set", "Validation sets",
                                     "Labelled examples with known answers. Use them to check how good a model really "
                                     "is.");
    r = resource_sort(std::move(r), "name", false);
    // Two of these fields steer the scoring: `task` decides whether answers are compared as
    // numbers or as labels, and `label_field` names the property read as the truth.
    return resource_fields(std::move(r), {
        searched(listed(required(text_field("name")))),
        long_field("description"),
        field_help(listed(with_default(enum_field("task", {"classification", "regression"}), "classification")),
                   "What the true answers are: a label or a number"),
        field_help(listed(required(text_field("label_field"))), "The property that holds the true answer"),
    });
}

Resource validation_versions_resource() {
    Resource r = validation_resource("validation_versions", "validation version", "Validation versions",
                                     "A frozen copy of the labelled data in a validation set. It cannot be edited, so a "
                                     "published result stays true. Delete it and add a new one instead.");
    r = resource_sort(std::move(r), "created_at", true);
    // The scores of past runs refer to a version, so its fields must not change after it is made.
    r.can_update = false;
    r = resource_fields(std::move(r), {
        listed(required(ref_field("set", "validation_sets"))),
        field_help(required(ref_field("source", "sources")),
                   "Where the labelled features are now. They are copied when you save"),
        long_field("notes"),
        field_help(read_only(listed(int_field("version"))), "1, 2, 3 ... for each set"),
        field_help(read_only(ref_field("snapshot", "sources")), "The frozen copy"),
        read_only(listed(int_field("feature_count"))),
    });
    // This hook makes the copy and fills the read-only version, snapshot and feature_count fields,
    // which a user cannot supply.
    r = on_before_create(std::move(r), freeze_validation_version);
    return on_after_delete(std::move(r), drop_version_snapshot);
}

Resource validation_runs_resource() {
    Resource r = validation_resource("validation_runs", "validation run", "Validation runs",
                                     "The result of checking a model against a validation version. Made by the "
                                     "validate job.");
    r = resource_sort(std::move(r), "created_at", true);
    // Only the job writes runs, with system rights.
    r.can_create = false;
    r.can_update = false;
    r.can_delete = false;
    return resource_fields(std::move(r), {
        listed(ref_field("model", "models")),
        listed(ref_field("version", "validation_versions")),
        json_field("metrics"),
        listed(with_default(enum_field("status", {"running", "done", "failed"}), "running")),
        ref_field("job", "jobs"),
        text_field("message"),
    });
}

// The set and the source are looked up with the caller's own context, not with system rights. The
// document is filled in only at the end, so an error on the way leaves it untouched.
Result<void> freeze_validation_version(const Context& ctx, NewDoc& doc) {
    auto set = get_doc(ctx, "validation_sets", text_member(doc.data, "set"));
    if (!set) return set.error();
    auto source = get_doc(ctx, "sources", text_member(doc.data, "source"));
    if (!source) return source.error();
    if (!source->org) return invalid("this source has no organization");
    auto n = count_features(*ctx.engine, *source->org, source->id, std::nullopt);
    if (!n) return n.error();
    // Both limits are tested on the count, so a source that is empty or too large is refused
    // before its features are loaded. Exactly kMaxValidationFeatures still passes.
    if (*n == 0) return invalid("the source has no features to copy. Load the labelled data into it first");
    if (*n > kMaxValidationFeatures)
        return invalid("a validation version holds at most " + std::to_string(kMaxValidationFeatures) +
                       " features, and this source has " + std::to_string(*n) + ". Use a smaller source");

    // Finds the highest version number of this set by sorting downwards and taking one. If that is
    // 3, the new version is 4; a set with no versions starts at 1. No separate counter is kept, so
    // the number depends on the versions the query finds.
    ListQuery latest;
    latest.filters.push_back(ListFilter{"set", FilterOp::eq, Json(set->id)});
    latest.sort = "version";
    latest.desc = true;
    latest.limit = 1;
    auto page = list_docs(as_system(ctx), "validation_versions", latest);
    if (!page) return page.error();
    std::int64_t number = 1;
    if (!page->items.empty())
        if (auto v = doc_int(page->items.front(), "version")) number = *v + 1;

    auto records = load_source_features(ctx, *source);
    if (!records) return records.error();
    std::vector<NewFeature> features;
    features.reserve(records->size());
    for (FeatureRecord& record : *records) {
        // Moved out rather than copied, which leaves the record without its properties. The
        // records are not read again after this loop.
        Json properties = std::move(record.properties);
        features.push_back(record_feature_json(record, std::move(properties)));
    }
    // Frees the records before the copy is written, since `features` now holds what is needed.
    records->clear();
    const std::string set_name = doc_str(*set, "name").value_or("Validation set");
    // The copy takes the source's organization and sensitivity, so freezing secret data does not
    // lower its level. A set called "Roads" at version 3 gives a source named "Roads v3".
    auto copy = save_result_source(ctx, *source->org, set_name + " v" + std::to_string(number),
                                   "A frozen copy made for validation", source_sensitivity(source->data), features);
    if (!copy) return copy.error();
    doc.data["version"] = number;
    doc.data["snapshot"] = copy->id;
    doc.data["feature_count"] = *n;
    return {};
}

Result<void> drop_version_snapshot(const Context& ctx, const Document& version) {
    // The outcome of this delete is not passed on: the hook succeeds either way. A version without
    // a snapshot has nothing to remove.
    if (auto snapshot = doc_str(version, "snapshot")) (void)delete_doc(as_system(ctx), "sources", *snapshot);
    return {};
}

}  // namespace vuo

namespace vuo {

namespace {

// A model without a task counts as "any", which the check in score_validation_version accepts for
// both kinds of set.
std::string model_task_words(const Document& model) { return doc_str(model, "task").value_or("any"); }

}  // namespace

JobKind validate_job_kind() {
    JobKind k = new_job_kind("model.validate", "Validate a model", run_model_validation);
    k.help = "Scores a model against a frozen validation set.";
    k.args = {required(ref_field("model", "models")), required(ref_field("version", "validation_versions"))};
    return job_kind_permission(std::move(k), "models:write");
}

// Reads a truth or a prediction as a number. Booleans become 1 and 0, text is trimmed and parsed,
// and null, lists and objects give nothing, which makes the caller skip the row.
std::optional<double> validation_number(const Json& value) {
    double number = 0;
    if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
    if (value.is_number()) number = value.get<double>();
    else if (value.is_string()) {
        auto read = parse_number_text(trim_white(value.get_ref<const std::string&>()), false);
        if (!read) return std::nullopt;
        number = *read;
    } else {
        return std::nullopt;
    }
    // One NaN or infinity would spoil every sum it enters, so such a value counts as unreadable.
    if (!std::isfinite(number)) return std::nullopt;
    return number;
}

// Truth and prediction both pass through here, so that values of different JSON types can match:
// the number 3 and the text " 3 " both become "3", and true matches "true". Case is kept, so the
// text "True" does not match true.
std::optional<std::string> validation_label(const Json& value) {
    if (value.is_string()) {
        std::string text(trim_white(value.get_ref<const std::string&>()));
        if (text.empty()) return std::nullopt;
        return text;
    }
    if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
    // Whole numbers are written from their exact value; going through a double would lose digits
    // above 2^53.
    if (value.is_number_integer()) return value.dump();
    if (value.is_number()) return plain_decimal_text(value.get<double>());
    return std::nullopt;
}

Result<Json> score_validation_version(JobContext& job, const Context& owner, const Document& model,
                                      const Document& version, const Document& set, const Predictor& predictor) {
    // The fallback is the same as the default of the set's `task` field.
    const std::string set_task = doc_str(set, "task").value_or("classification");
    const std::string model_task = model_task_words(model);
    // A predictor that answers with clusters is refused whatever its task says. Otherwise a task
    // of "any" passes, and a regression model against a classification set does not.
    if (answer_name(predictor) == "cluster" || (model_task != "any" && model_task != set_task))
        return invalid("this model gives " + (model_task == "any" ? std::string("other") : model_task) +
                       " answers, but the validation set holds " + set_task + " answers. Pick a matching set");
    auto snapshot = get_doc(owner, "sources", doc_str(version, "snapshot").value_or(""));
    if (!snapshot) return snapshot.error();
    if (auto p = set_job_progress(job, 0.1, "Reading the test data"); !p) return p.error();
    auto loaded = load_source_properties(owner, *snapshot);
    if (!loaded) return loaded.error();
    std::vector<Json> rows = std::move(*loaded);
    const std::size_t total = rows.size();
    const std::string label_field = doc_str(set, "label_field").value_or("");
    // The name under which the predictor's outputs hold the answer. It is chosen by the predictor,
    // not by the set's task.
    const std::string member = answer_name(predictor) == "label" ? "label" : "prediction";
    const bool regression = set_task == "regression";

    std::vector<double> true_numbers, predicted_numbers;
    std::vector<std::string> true_labels, predicted_labels;
    std::size_t kept = 0;
    static const Json kNull;
    // Progress runs from 0.15 towards 0.95: at row 500 of 1000 it is 0.15 + 0.8 * 0.5 = 0.55. With
    // no rows the loop is not entered, so there is no division by zero, and the check for `kept`
    // below reports the problem.
    for (std::size_t start = 0; start < total; start += kScoringChunk) {
        const double done = static_cast<double>(start) / static_cast<double>(total);
        if (auto p = set_job_progress(job, 0.15 + 0.8 * done, "Scoring the test data"); !p) return p.error();
        const std::size_t end = std::min(total, start + kScoringChunk);
        // The rows are moved into the chunk, so the test data is not held twice. The moved slots
        // in `rows` are not read again.
        std::vector<Json> chunk(std::make_move_iterator(rows.begin() + static_cast<std::ptrdiff_t>(start)),
                                std::make_move_iterator(rows.begin() + static_cast<std::ptrdiff_t>(end)));
        auto answers = score_rows(predictor, chunk, std::nullopt);
        if (!answers) return answers.error();
        // Guards the index if fewer answers than rows come back. Rows left without an answer end
        // up in `skipped`.
        const std::size_t pairs = std::min(chunk.size(), answers->size());
        for (std::size_t i = 0; i < pairs; ++i) {
            const RowPrediction& answer = (*answers)[i];
            // A row that could not be scored is left out, not counted as a wrong answer.
            if (!answer.ok()) continue;
            const Json& row = chunk[i];
            const Json outputs = answer.outputs;
            auto t = row.is_object() ? row.find(label_field) : row.end();
            // A missing property is read as null, which neither reader accepts, so the row is
            // skipped below.
            const Json& truth = row.is_object() && t != row.end() ? *t : kNull;
            auto o = outputs.is_object() ? outputs.find(member) : outputs.end();
            const Json& guess = outputs.is_object() && o != outputs.end() ? *o : kNull;
            if (regression) {
                auto a = validation_number(truth);
                auto b = validation_number(guess);
                // Both values are added or neither is, which keeps the two lists equally long with
                // matching positions.
                if (!a || !b) continue;
                true_numbers.push_back(*a);
                predicted_numbers.push_back(*b);
            } else {
                auto a = validation_label(truth);
                auto b = validation_label(guess);
                if (!a || !b) continue;
                true_labels.push_back(std::move(*a));
                predicted_labels.push_back(std::move(*b));
            }
            ++kept;
        }
    }
    // Stops here so that no scores are worked out from empty lists.
    if (kept == 0)
        return invalid("none of the test rows had both a true answer and a prediction. Check the label property of "
                       "the validation set");
    Json metrics = regression ? regression_scores(true_numbers, predicted_numbers)
                              : classification_scores(true_labels, predicted_labels);
    metrics["n"] = static_cast<std::int64_t>(kept);
    // Covers every reason for leaving a row out: with 100 rows and 90 usable pairs, `n` is 90 and
    // `skipped` is 10.
    metrics["skipped"] = static_cast<std::int64_t>(total - kept);
    return metrics;
}

Result<Json> run_model_validation(JobContext& job) {
    auto start = start_model_job_run(job);
    if (!start) return start.error();
    const Context& owner = start->owner;
    const Json& payload = start->payload;
    Document& model = start->model;
    auto version_id = payload_text(payload, "version");
    if (!version_id) return version_id.error();
    auto version = get_doc(owner, "validation_versions", *version_id);
    if (!version) return version.error();
    auto set = get_doc(owner, "validation_sets", doc_str(*version, "set").value_or(""));
    if (!set) return set.error();
    // Built before the run record is created, so a model that cannot predict leaves no run behind.
    auto predictor = model_predictor(owner, model);
    if (!predictor) return predictor.error();

    const Context system = as_system(owner);
    auto run = create_doc(system, "validation_runs",
                          Json{{"model", model.id}, {"version", version->id}, {"status", "running"}, {"job", job.job.id}});
    if (!run) return run.error();
    auto metrics = score_validation_version(job, owner, model, *version, *set, *predictor);
    // A failed check closes the run as "failed" and leaves the model's metrics alone. The scoring
    // error is returned, unless closing the run fails as well; then that error is returned
    // instead.
    if (!metrics) {
        auto failed = update_doc(system, "validation_runs", run->id,
                                 Json{{"status", "failed"}, {"message", metrics.error().message}});
        if (!failed) return failed.error();
        return metrics.error();
    }
    const std::string checked = "Checked " + (*metrics)["n"].dump() + " features";
    // The run is closed before the model is touched. If the model is gone by then or its save
    // fails, the job returns an error but the scores remain on the run.
    if (auto done = update_doc(system, "validation_runs", run->id,
                               Json{{"status", "done"}, {"metrics", *metrics}, {"message", checked}});
        !done)
        return done.error();
    // Read again: a training that finished while this ran has written metrics of its own.
    auto stored = load_doc(*owner.engine, "models", model.id);
    if (!stored) return stored.error();
    if (!*stored) return not_found("not found");
    // Starts from the metrics now stored, so the training scores stay and only `validation` is
    // replaced. Anything that is not an object is dropped for an empty one.
    Json model_metrics = Json::object();
    if (auto m = (*stored)->data.find("metrics"); m != (*stored)->data.end() && m->is_object()) model_metrics = *m;
    model_metrics["validation"] = *metrics;
    if (auto saved = update_doc(system, "models", model.id, Json{{"metrics", std::move(model_metrics)}}); !saved)
        return saved.error();
    // Has to come before the return, which moves the metrics away.
    emit_event(owner, "models.validated", Json{{"model", model.id}, {"run", run->id}, {"metrics", *metrics}});
    return Json{{"run", run->id}, {"metrics", std::move(*metrics)}};
}

}  // namespace vuo
