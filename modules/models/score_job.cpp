#include "modules/models/score_job.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "kernel/billing/billing.h"
#include "kernel/engine/access.h"
#include "kernel/engine/engine.h"
#include "kernel/engine/result_source.h"
#include "kernel/features/feature_store.h"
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
    auto refunded = [&](Error error) -> Error {
        if (auto back = refund_credits(owner, price, std::string("Refund for ") + kInferAction, model_id); !back)
            write_job_log(job, "could not give the credits back: " + back.error().message);
        return error;
    };

    if (auto p = set_job_progress(job, 0.05, "Reading the data"); !p) return refunded(p.error());
    auto records = load_source_shapes(owner, source);
    if (!records) return refunded(records.error());
    const std::size_t total = records->size();
    const std::string name = answer_name(predictor);
    const std::string predicted_at = now_text();

    std::vector<NewFeature> out;
    out.reserve(total);
    std::int64_t skipped = 0;
    for (std::size_t start = 0, chunk = 0; start < total; start += kScoringChunk, ++chunk) {
        const double done = static_cast<double>(chunk * kScoringChunk) / static_cast<double>(total);
        if (auto p = set_job_progress(job, 0.1 + 0.8 * done, "Scoring features"); !p) return refunded(p.error());
        const std::size_t end = std::min(total, start + kScoringChunk);
        std::vector<Json> rows;
        rows.reserve(end - start);
        for (std::size_t i = start; i < end; ++i) rows.push_back(std::move((*records)[i].properties));
        auto answers = score_rows(predictor, rows, std::nullopt);
        if (!answers) return refunded(answers.error());
        const std::size_t pairs = std::min(rows.size(), answers->size());
        for (std::size_t i = 0; i < pairs; ++i) {
            FeatureParts& record = (*records)[start + i];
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
        }
    }

    if (auto p = set_job_progress(job, 0.95, "Saving the answers"); !p) return refunded(p.error());
    const std::int64_t level = std::max(source_sensitivity(source.data), doc_int(model, "sensitivity").value_or(0));
    auto saved = save_result_source(owner, source.org.value_or(""), output_source_name(job_payload(job.job), source, model),
                                    "Answers from the model " + doc_str(model, "name").value_or(""), level, out);
    if (!saved) return refunded(saved.error());
    return Json{{"source", saved->id},
                {"scored", static_cast<std::int64_t>(out.size()) - skipped},
                {"skipped", skipped}};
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
