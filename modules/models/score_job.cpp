#include "modules/models/score_job.h"

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <utility>

#include "kernel/billing/billing.h"
#include "kernel/engine/access.h"
#include "kernel/engine/engine.h"
#include "kernel/engine/result_source.h"
#include "kernel/engine/write.h"
#include "kernel/features/feature_store.h"
#include "kernel/jobs/ahead.h"
#include "kernel/jobs/job_context.h"
#include "kernel/text.h"
#include "modules/models/jobs.h"
#include "modules/models/source_features.h"

namespace vuo {

namespace {

const char* const kInferAction = "model.infer";

std::string text_or(const Document& doc, const char* name, const char* fallback) {
    return doc_str(doc, name).value_or(fallback);
}

// The sandbox's one time limit: the model's own `timeout_secs` (30 when it has none), never above 120.
ScoreDeadline sandbox_deadline(const Document& model) {
    std::int64_t seconds = 30;
    if (auto p = model.data.find("params"); p != model.data.end() && p->is_object())
        if (auto t = p->find("timeout_secs"); t != p->end() && t->is_number_integer())
            seconds = t->is_number_unsigned() ? std::min<std::uint64_t>(t->get<std::uint64_t>(), 120)
                                              : std::clamp<std::int64_t>(t->get<std::int64_t>(), 0, 120);
    return std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
}

std::string output_source_name(const Json& payload, const Document& source, const Document& model) {
    if (payload.is_object())
        if (auto it = payload.find("output_name"); it != payload.end() && it->is_string()) {
            const std::string& wanted = it->get_ref<const std::string&>();
            if (!trim_white(wanted).empty()) return wanted;
        }
    return text_or(source, "name", "Source") + " - " + text_or(model, "name", "model");
}

struct PreparedAnswers {
    FeatureBatch batch;
    std::vector<NewFeature> features;
};

// The next page of the scored source, read on a helper thread while the one before is scored; without a
// thread it is read when asked.
std::future<Result<std::vector<FeatureParts>>> read_ahead(SourceShapePages& pages) {
    return run_ahead([&pages]() -> Result<std::vector<FeatureParts>> { return pages.next(); },
                     "could not read the features");
}

// The new source of a run, stored as save_result_source stores one (the same document, features, totals and
// clean-up), but chunk by chunk: each chunk's answers are stored on a helper thread while the next chunk is
// scored, since storing takes about as long as scoring and writing out the text.
class AnswerSource {
public:
    AnswerSource(const Context& owner, std::string org, std::string name, std::string description,
                 std::int64_t sensitivity)
        : owner_(owner), org_(std::move(org)), name_(std::move(name)), description_(std::move(description)),
          sensitivity_(sensitivity) {}
    AnswerSource(const AnswerSource&) = delete;
    AnswerSource& operator=(const AnswerSource&) = delete;
    // The helper uses this object: it is always waited for.
    ~AnswerSource() { (void)stored(); }

    bool created() const { return created_.has_value(); }

    // Checks these features and writes out their text for the source, made first when there is none yet (a
    // "vector" source when a feature of the scored source has a shape); the features go with the batch.
    Result<PreparedAnswers> prepare(std::vector<NewFeature>& features, bool shaped) {
        if (!created_) {
            auto made = create_result_source(owner_, name_, description_, sensitivity_, shaped);
            if (!made) return made.error();
            created_ = std::move(*made);
        }
        PreparedAnswers prepared;
        prepared.batch = prepare_feature_batch(created_->id, source_sensitivity(created_->data), features);
        prepared.features.swap(features);
        return prepared;
    }

    // Starts storing a batch; the one before must have been waited for with stored(). Its features are freed
    // there too, which costs about as much as writing them out.
    void store(PreparedAnswers prepared) {
        storing_ = run_ahead(
            [this, prepared = std::make_shared<PreparedAnswers>(std::move(prepared))]() -> Result<void> {
                auto written = insert_feature_batch(*owner_.engine, org_, owner_.actor.user_id, prepared->batch);
                std::vector<NewFeature>().swap(prepared->features);
                if (!written) return written.error();
                return {};
            },
            "could not store the answers");
    }

    // Waits for the batch being stored. The job's own writes wait for it anyway, as the database has one writer.
    Result<void> stored() { return storing_.valid() ? storing_.get() : Result<void>{}; }

    Result<Document> finish() {
        if (auto r = stored(); !r) return r.error();
        auto ready = mark_result_source_ready(owner_, created_->id);
        if (!ready) return ready.error();
        done_ = true;
        return ready;
    }

    // A source is either whole and "ready" or gone; a failure of the clean-up is not the caller's concern.
    void abandon() {
        (void)stored();
        if (created_ && !done_) (void)delete_doc(as_system(owner_), "sources", created_->id);
        created_.reset();
    }

private:
    const Context& owner_;
    std::string org_, name_, description_;
    std::int64_t sensitivity_;
    std::optional<Document> created_;
    std::future<Result<void>> storing_;
    bool done_ = false;
};

}  // namespace

JobKind infer_job_kind() {
    JobKind k = new_job_kind(kInferAction, "Run a model", run_model_scoring);
    k.help = "Scores every feature of a source and saves the answers in a new source.";
    k.args = {required(ref_field("model", "models")), required(ref_field("source", "sources")),
              text_field("output_name")};
    return job_kind_permission(std::move(k), "models:write");
}

Command sandbox_command() {
    Command c = new_command("models.sandbox", "Try a model", try_model);
    c = command_help(std::move(c), "Scores up to 100 examples straight away, without saving anything.");
    c = command_args(std::move(c), {required(ref_field("model", "models")),
                                    field_help(required(json_field("inputs")),
                                               "A list of up to 100 examples, each a set of property names and values")});
    return command_permission(std::move(c), "models:read");
}

Result<Predictor> model_predictor(const Context& ctx, const Document& model) {
    if (doc_str(model, "status") != std::optional<std::string>("ready"))
        return invalid("this model is not ready yet. Train it first, then try again");
    auto architecture = load_model_architecture(ctx, model);
    if (!architecture) return architecture.error();
    return predictor_for_model(doc_str(*architecture, "name").value_or(""), model);
}

Result<std::int64_t> count_source_features(const Context& ctx, const Document& source) {
    if (!source.org) return invalid("this source has no organization");
    return count_features(*ctx.engine, *source.org, source.id, std::nullopt);
}

std::string answer_name(const Predictor& predictor) {
    switch (predictor_kind(predictor)) {
        case PredictorKind::rules: return "label";
        case PredictorKind::fitted:
            if (std::holds_alternative<Kmeans>(std::get<FittedModel>(predictor))) return "cluster";
            return "prediction";
        case PredictorKind::remote: return "prediction";
    }
    return "prediction";
}

Json failed_answer(const std::string& name, const std::string& error) {
    return Json{{name, nullptr}, {"error", error}};
}

Json answers_to_json(const std::vector<RowPrediction>& answers, const std::string& name) {
    Json out = Json::array();
    for (const RowPrediction& answer : answers)
        out.push_back(answer.ok() ? answer.outputs : failed_answer(name, answer.error));
    return out;
}

Result<std::vector<Json>> examples_to_rows(const Json& examples) {
    std::vector<Json> rows;
    if (!examples.is_array()) return rows;
    rows.reserve(examples.size());
    for (const Json& example : examples) {
        if (!example.is_object()) return invalid("each example must be a set of property names and values");
        rows.push_back(example);
    }
    return rows;
}

Result<Json> run_model_scoring(JobContext& job) {
    auto start = start_model_job_run(job);
    if (!start) return start.error();
    const Context& owner = start->owner;
    const Json& payload = start->payload;
    Document& model = start->model;
    auto source_id = payload_text(payload, "source");
    if (!source_id) return source_id.error();
    auto source = get_doc(owner, "sources", *source_id);
    if (!source) return source.error();
    auto predictor = model_predictor(owner, model);
    if (!predictor) return predictor.error();
    auto n = count_source_features(owner, *source);
    if (!n) return n.error();
    return score_source(job, owner, static_cast<double>(*n) / 1000.0, model.id, model, *source, *predictor);
}

Result<Json> score_source(JobContext& job, const Context& owner, double units, const std::string& model_id,
                          const Document& model, const Document& source, const Predictor& predictor) {
    auto charged = charge_credits(owner, kInferAction, units, std::string("Credits for ") + kInferAction, model_id);
    if (!charged) return charged.error();
    const double price = *charged;
    std::optional<AnswerSource> answers_out;
    auto refunded = [&](Error error) -> Error {
        if (answers_out) answers_out->abandon();
        if (auto back = refund_credits(owner, price, std::string("Refund for ") + kInferAction, model_id); !back)
            write_job_log(job, "could not give the credits back: " + back.error().message);
        return error;
    };

    if (auto p = set_job_progress(job, 0.05, "Reading the data"); !p) return refunded(p.error());
    auto pages = SourceShapePages::open(owner, source);
    if (!pages) return refunded(pages.error());
    const std::size_t total = pages->count();
    const std::string name = answer_name(predictor);
    const std::string predicted_at = now_text();
    const std::int64_t level = std::max(source_sensitivity(source.data), doc_int(model, "sensitivity").value_or(0));
    answers_out.emplace(owner, source.org.value_or(""), output_source_name(job_payload(job.job), source, model),
                        "Answers from the model " + doc_str(model, "name").value_or(""), level);

    // Three steps overlap: the next page is read, this chunk scored and its text written out, and the chunk
    // before stored. A chunk's progress is written between two stores (the database has one writer). The new
    // source is made once its kind is known (a feature with a shape, or all of them read) and a chunk after
    // the first has begun, so a run that stops sooner leaves nothing behind.
    std::vector<FeatureParts> records;
    records.reserve(total);
    bool read_all = pages->finished(), shaped = false;
    std::future<Result<std::vector<FeatureParts>>> reading;
    if (!read_all) reading = read_ahead(*pages);
    auto read_page = [&]() -> Result<void> {
        auto page = reading.get();
        if (!page) return page.error();
        for (FeatureParts& f : *page) {
            shaped = shaped || !f.geometry.is_null();
            records.push_back(std::move(f));
        }
        read_all = page->empty() || pages->finished();
        if (!read_all) reading = read_ahead(*pages);
        return {};
    };

    std::vector<NewFeature> out;
    std::optional<PreparedAnswers> pending;
    std::int64_t scored = 0, skipped = 0;
    for (std::size_t start = 0, chunk = 0;; start += kScoringChunk, ++chunk) {
        while (!read_all && records.size() < start + kScoringChunk)
            if (auto r = read_page(); !r) return refunded(r.error());
        if (start >= records.size()) break;
        if (auto r = answers_out->stored(); !r) return refunded(r.error());
        const double done = static_cast<double>(chunk * kScoringChunk) / static_cast<double>(total);
        if (auto p = set_job_progress(job, 0.1 + 0.8 * done, "Scoring features"); !p) return refunded(p.error());
        if (!out.empty() && (shaped || read_all)) {
            auto batch = answers_out->prepare(out, shaped);
            if (!batch) return refunded(batch.error());
            pending = std::move(*batch);
        }
        if (pending) {
            answers_out->store(std::move(*pending));
            pending.reset();
        }
        const std::size_t end = std::min(records.size(), start + kScoringChunk);
        std::vector<Json> rows;
        rows.reserve(end - start);
        for (std::size_t i = start; i < end; ++i) rows.push_back(std::move(records[i].properties));
        auto answers = score_rows(predictor, rows, std::nullopt);
        if (!answers) return refunded(answers.error());
        const std::size_t pairs = std::min(rows.size(), answers->size());
        out.reserve(out.size() + pairs);
        for (std::size_t i = 0; i < pairs; ++i) {
            FeatureParts& record = records[start + i];
            Json properties = std::move(rows[i]);
            if (!properties.is_object()) properties = Json::object();
            RowPrediction& answer = (*answers)[i];
            const bool ok = answer.ok();
            if (!ok) ++skipped;
            Json outputs = ok ? std::move(answer.outputs) : failed_answer(name, answer.error);
            if (outputs.is_object())
                for (auto& item : outputs.items()) properties[item.key()] = std::move(item.value());
            properties["model"] = model_id;
            properties["predicted_at"] = predicted_at;
            out.push_back(record_feature_json(std::move(record), std::move(properties)));
            ++scored;
        }
        if (answers_out->created()) {
            auto batch = answers_out->prepare(out, shaped);
            if (!batch) return refunded(batch.error());
            pending = std::move(*batch);
        }
    }

    if (auto r = answers_out->stored(); !r) return refunded(r.error());
    if (auto p = set_job_progress(job, 0.95, "Saving the answers"); !p) return refunded(p.error());
    // A source without features still gets its one (empty) store.
    if (!out.empty() || !answers_out->created()) {
        auto batch = answers_out->prepare(out, shaped);
        if (!batch) return refunded(batch.error());
        pending = std::move(*batch);
    }
    if (pending) answers_out->store(std::move(*pending));
    auto saved = answers_out->finish();
    if (!saved) return refunded(saved.error());
    return Json{{"source", saved->id}, {"scored", scored - skipped}, {"skipped", skipped}};
}

Result<Json> try_model(const Context& ctx, const Json& args) {
    const Json* model_arg = args.is_object() && args.contains("model") ? &args["model"] : nullptr;
    auto model = get_doc(ctx, "models", model_arg && model_arg->is_string() ? model_arg->get<std::string>() : "");
    if (!model) return model.error();
    if (auto active = check_model_active(*model); !active) return active.error();
    if (doc_str(*model, "status") != std::optional<std::string>("ready"))
        return invalid("this model is not ready yet. Train it first, then try again");
    const Json* inputs = args.is_object() && args.contains("inputs") ? &args["inputs"] : nullptr;
    if (!inputs || !inputs->is_array()) return invalid("`inputs` must be a list of examples");
    if (inputs->size() > kSandboxExamples)
        return invalid("try at most " + std::to_string(kSandboxExamples) + " examples at a time");
    auto rows = examples_to_rows(*inputs);
    if (!rows) return rows.error();
    auto architecture = load_model_architecture(ctx, *model);
    if (!architecture) return architecture.error();
    auto predictor = predictor_for_model(doc_str(*architecture, "name").value_or(""), *model);
    if (!predictor) return predictor.error();
    // Readers may try what runs in here; a model that calls out sends the organisation's key with the
    // caller's inputs, so that needs the right to change models.
    if (predictor_kind(*predictor) == PredictorKind::remote)
        if (auto allowed = require_permission(ctx, "models:write"); !allowed) return allowed.error();
    auto answers = score_rows(*predictor, *rows, sandbox_deadline(*model));
    if (!answers) return answers.error();
    return Json{{"predictions", answers_to_json(*answers, answer_name(*predictor))}};
}

}  // namespace vuo
