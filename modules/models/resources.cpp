/*
 * Declares the `architectures` and `models` resources and the rules for making, changing and
 * running a model. Creating or updating a model goes through check_new_model or
 * check_model_change, which settle the kind of model and pass any settings to
 * check_model_settings. The train, infer and validate actions test what they can at once and then
 * share start_model_job, which queues the work and returns the job; export and duplicate go
 * directly to their own functions. The architecture document steers much of this through its name,
 * schema, task and `trainable` flag.
 */
#include "modules/models/resources.h"

#include "kernel/db/database.h"
#include "kernel/engine/access.h"
#include "kernel/engine/list.h"
#include "kernel/jobs/queue.h"
#include "modules/models/bundle.h"
#include "modules/models/jobs.h"
#include "modules/models/params.h"
#include "modules/models/predictor.h"

namespace vuo {

Resource architectures_resource() {
    Resource r = new_resource("architectures", "architecture", "Model architectures");
    r = resource_group(std::move(r), "ai");
    r = resource_help(std::move(r),
                      "The kinds of model you can build. Most run real calculations on the properties of your features. "
                      "Nothing here trains deep learning, but an ONNX model made elsewhere can run on pictures, and a "
                      "remote model calls a service you host.");
    r.scope = ResourceScope::global;
    r = resource_title_field(std::move(r), "title");
    r = resource_sort(std::move(r), "name", false);
    // System data: only the install at engine open writes it.
    r.can_create = false;
    r.can_update = false;
    r.can_delete = false;
    // `name` is more than a label: resolve_architecture finds kinds by it, and the predictor and
    // the settings checks branch on its exact text, so it is unique across the whole system.
    // `param_schema` is what check_model_settings validates against, and `trainable` decides
    // whether a new draft becomes ready at once.
    return resource_fields(std::move(r), {
        unique(searched(listed(required(text_field("name")))), Unique::all),
        listed(text_field("title")),
        field_help(listed(enum_field("task", {"classification", "regression", "clustering", "any", "custom"})),
                   "What it produces: labels, numbers or groups"),
        field_help(long_field("description"), "What it is good for and where it falls short"),
        field_help(json_field("param_schema"), "The settings it accepts"),
        field_help(bool_field("needs_target"), "Whether it learns from a column of known answers"),
        field_help(bool_field("trainable"), "Whether it learns from data"),
        bool_field("builtin"),
    });
}

namespace {

Action train_action() {
    // Argument names are also the job's payload keys, since start_model_job copies the arguments
    // by name; renaming one here changes what the job receives.
    Action a = new_action("train", "Train", train_model_action);
    a = action_help(std::move(a),
                    "Learns from the features of a source. Choose the input columns and, for kinds that need it, the "
                    "target. Returns the job.");
    a = action_arg(std::move(a), field_help(required(ref_field("source", "sources")), "The source to learn from"));
    a = action_arg(std::move(a), field_help(tags_field("features"), "Input properties. Leave empty to use the model's own"));
    a = action_arg(std::move(a),
                   field_help(text_field("target"), "The property to predict. Leave empty to use the model's own"));
    a = action_arg(std::move(a), field_help(json_field("params"), "Settings that replace the model's own and are saved on it"));
    a = action_arg(std::move(a), field_help(float_field("validation_split"),
                                            "The share of rows held back to test the model, from 0 to 0.5 (0.2 if empty)"));
    a = action_arg(std::move(a), field_help(int_field("seed"), "Makes the split reproducible (1 if empty)"));
    return action_arg(std::move(a),
                      field_help(text_field("picture"),
                                 "For picture pixel classifiers: the picture to learn from (a GeoTIFF file id or raster "
                                 "source id). `source` then holds the labelled shapes"));
}

Action infer_action() {
    Action a = new_action("infer", "Run on a source", infer_model_action);
    a = action_help(std::move(a), "Scores every feature of a source and saves the answers in a new source. Returns the job.");
    a = action_arg(std::move(a), field_help(required(ref_field("source", "sources")), "The source to score"));
    a = action_arg(std::move(a), field_help(text_field("output_name"), "A name for the new source"));
    return action_arg(std::move(a),
                      field_help(json_field("bbox"),
                                 "Picture models only: run on this area, [west, south, east, north] in degrees, to test "
                                 "the model in one place"));
}

Action validate_action() {
    Action a = new_action("validate", "Validate", validate_model_action);
    a = action_help(std::move(a), "Checks the model against a version of a validation set. Returns the job.");
    return action_arg(std::move(a), field_help(required(ref_field("version", "validation_versions")),
                                               "The validation version to score against"));
}

Action export_action() {
    // Calls the bundle function directly instead of start_model_job, so the active check made
    // there plays no part in an export.
    Action a = new_action("export", "Export", [](const Context& ctx, const Document& model, const Json&) {
        return export_model_bundle(ctx, model);
    });
    return action_help(std::move(a), "Makes a model bundle file you can store or import elsewhere.");
}

Action duplicate_action() {
    Action a = new_action("duplicate", "Duplicate", [](const Context& ctx, const Document& model, const Json& args) {
        auto name = args.is_object() ? args.find("name") : args.end();
        std::optional<std::string> given;
        // A missing name, or one that is not text, stays unset, which leaves the naming to
        // copy_model.
        if (args.is_object() && name != args.end() && name->is_string()) given = name->get<std::string>();
        return copy_model(ctx, model, given);
    });
    a = action_help(std::move(a), "Makes a full copy, including what the model learned.");
    return action_arg(std::move(a), field_help(text_field("name"), "A name for the copy"));
}

std::string text_or_empty(const Json& object, const char* key) {
    if (!object.is_object()) return "";
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

// The service address inside settings, when it is text.
std::optional<std::string> settings_url(const Json* settings) {
    // Unset covers both missing settings and an address that is not text, which lets
    // check_model_change compare two addresses, or their absence, with one ==.
    if (!settings || !settings->is_object()) return std::nullopt;
    auto it = settings->find("url");
    if (it == settings->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace

Resource models_resource() {
    Resource r = new_resource("models", "model", "Models");
    r = resource_group(std::move(r), "ai");
    r = resource_help(std::move(r),
                      "A model learns from, or scores, the properties of the features in a source. Pick a kind, choose "
                      "the input columns, then train it.");
    r = resource_sort(std::move(r), "name", false);
    // The read_only fields are not for people to fill in: check_new_model copies `task` from the
    // kind and can move `status` on from draft. `remote_auth` belongs to the address in `params`,
    // and check_model_change clears it when that address changes.
    r = resource_fields(std::move(r), {
        unique(searched(listed(required(text_field("name")))), Unique::org),
        long_field("description"),
        field_help(listed(required(ref_field("architecture", "architectures"))),
                   "The kind of model. You can also type its name, such as linear"),
        field_help(read_only(listed(text_field("task"))), "Copied from the kind of model"),
        field_help(with_default(json_field("params"), Json::object()), "Settings for this kind of model"),
        field_help(tags_field("features"), "The properties the model reads as input"),
        field_help(text_field("target"), "The property to predict, for kinds that learn from answers"),
        field_help(secret_field("remote_auth"), "The access key sent to a remote model service"),
        read_only(listed(with_default(enum_field("status", {"draft", "training", "ready", "failed"}), "draft"))),
        field_help(listed(with_default(enum_field("state", {"active", "inactive"}), "active")),
                   "An inactive model cannot be run"),
        field_help(read_only(json_field("metrics")), "How well the model did when it was trained or validated"),
        field_help(kept_on_server(read_only(json_field("artifact"))), "What training learned. Output shows only its size"),
        field_help(read_only(listed(with_default(int_field("version"), 0))), "Goes up by one each time training succeeds"),
        read_only(time_field("trained_at")),
        read_only(ref_field("trained_on", "sources")),
        with_default(int_field("sensitivity"), 0),
        tags_field("tags"),
        field_help(json_field("meta"), "Extra notes. `error` holds the last failure"),
    });
    r = resource_actions(std::move(r), {train_action(), infer_action(), validate_action(), export_action(),
                                        duplicate_action()});
    // Both hooks rewrite what is about to be saved as well as judging it: settings are replaced by
    // their checked version, and a kind given by name is turned into an id on creation or dropped
    // from a change.
    r = on_before_create(std::move(r), check_new_model);
    return on_before_update(std::move(r), check_model_change);
}

// Tries the value as an id first and as a name second, so `linear` works in place of an id. A
// failed lookup is returned as an error and kept apart from one that finds nothing. Asking for one
// match is enough, as architecture names are unique.
Result<Document> resolve_architecture(Engine& engine, const Json& value) {
    const std::string text = value.is_string() ? value.get<std::string>() : "";
    auto by_id = load_doc(engine, "architectures", text);
    if (!by_id) return by_id.error();
    if (*by_id) return std::move(**by_id);
    auto by_name = find_docs_by_field(engine, "architectures", "name", Json(text), 1);
    if (!by_name) return by_name.error();
    if (!by_name->empty()) return std::move(by_name->front());
    return invalid("there is no kind of model called `" + text + "`. Look at the list of architectures");
}

// The schema check comes first, and its output, not the raw settings, feeds the two later checks
// and is returned. Callers must store that returned value, or they would save something other than
// what was checked.
Result<Json> check_model_settings(const Context& ctx, const Json& architecture, const Json& settings) {
    // A null value that outlives the call, used where the schema is absent; the conditional can
    // then pass a reference to either one without a copy.
    static const Json kNone;
    auto schema = architecture.is_object() ? architecture.find("param_schema") : architecture.end();
    auto checked = check_model_params(architecture.is_object() && schema != architecture.end() ? *schema : kNone, settings);
    if (!checked) return checked.error();
    if (auto r = check_architecture_settings(ctx, text_or_empty(architecture, "name"), *checked); !r) return r.error();
    if (auto r = check_gsd_and_label_map(ctx, *checked); !r) return r.error();
    return checked;
}

// Settings are checked before any field is written, so a refused document is left as it came.
// Someone may give `linear` as the kind, but what is saved is that architecture's id, and `task`
// is overwritten with the architecture's own.
Result<void> check_new_model(const Context& ctx, NewDoc& doc) {
    static const Json kNone;
    auto arch_value = doc.data.find("architecture");
    auto architecture = resolve_architecture(*ctx.engine, arch_value != doc.data.end() ? *arch_value : kNone);
    if (!architecture) return architecture.error();
    auto params = doc.data.find("params");
    auto checked = check_model_settings(ctx, architecture->data, params != doc.data.end() ? *params : kNone);
    if (!checked) return checked.error();
    doc.data["architecture"] = architecture->id;
    auto task = architecture->data.find("task");
    doc.data["task"] = task != architecture->data.end() && task->is_string() ? *task : Json();
    doc.data["params"] = std::move(*checked);
    // Trainable kinds leave here with their status untouched. The flag must be exactly true, so a
    // kind without it is treated as learning nothing. Below, a status other than draft is also
    // left alone.
    if (doc_bool(*architecture, "trainable") == std::optional<bool>(true)) return {};
    // A kind that learns nothing is ready as soon as its settings are saved.
    if (auto status = doc.data.find("status"); status != doc.data.end() && *status == Json("draft"))
        *status = "ready";
    return {};
}

Result<void> check_model_change(const Context& ctx, const Document& stored, Json& change) {
    auto architecture = load_model_architecture(ctx, stored);
    if (!architecture) return architecture.error();
    if (!change.is_object()) return {};
    // Naming the same kind again, by id or by name, is allowed. The entry is then removed so that
    // a name such as `linear` does not replace the stored id.
    if (auto named = change.find("architecture"); named != change.end()) {
        auto resolved = resolve_architecture(*ctx.engine, *named);
        if (!resolved) return resolved.error();
        if (resolved->id != architecture->id)
            return invalid("the kind of a model cannot be changed. Make a new model instead");
        change.erase("architecture");
    }
    // A change without settings ends here, so updating only the model's name or its key never
    // clears the key.
    auto params = change.find("params");
    if (params == change.end()) return {};
    auto checked = check_model_settings(ctx, architecture->data, *params);
    if (!checked) return checked.error();
    *params = std::move(*checked);

    auto stored_params = stored.data.find("params");
    auto old_url = settings_url(stored_params != stored.data.end() ? &*stored_params : nullptr);
    auto new_url = settings_url(&*params);
    // Addresses are compared as exact text, with absence as a value of its own: adding, removing
    // or editing one all count. The new address is read from the change alone, so checked settings
    // without a `url` also clear the key of a model that had one. A change that brings its own
    // `remote_auth` keeps what it brings.
    if (old_url == new_url) return {};
    // The stored key was meant for the old address; it must not travel to another one.
    if (!change.contains("remote_auth")) change["remote_auth"] = nullptr;
    return {};
}

Result<Json> start_model_job(const Context& ctx, const std::string& job_kind, const std::string& title_prefix,
                             const Document& model, const Json& args) {
    // Comes first so that an inactive model is refused before anything is queued.
    if (auto r = check_model_active(model); !r) return r.error();
    Json payload = Json::object();
    // Null arguments are left out, so the job sees them as not given. Arguments that are not an
    // object add nothing.
    if (args.is_object())
        for (const auto& item : args.items())
            if (!item.value().is_null()) payload[item.key()] = item.value();
    // Set after the copy, so an argument called `model` cannot point the job at another document.
    payload["model"] = model.id;
    const std::string title = title_prefix + " " + doc_str(model, "name").value_or("model");
    auto job = enqueue_job(ctx, job_kind, title, payload, std::nullopt, false);
    if (!job) return job.error();
    return doc_json(ctx, "jobs", *job);
}

namespace {

// Until the pixel jobs land, a pixel classifier must not fall through to the table path, which would fit
// an unknown kind as nearest neighbours.
Error pixel_jobs_unavailable() {
    return unavailable("Picture pixel classifiers cannot be trained or run in this build yet.");
}

}  // namespace

Result<Json> train_model_action(const Context& ctx, const Document& model, const Json& args) {
    auto architecture = load_model_architecture(ctx, model);
    if (!architecture) return architecture.error();
    // A missing `trainable` flag is refused just like false, matching check_new_model, which made
    // such a model ready without training.
    if (doc_bool(*architecture, "trainable") != std::optional<bool>(true))
        return invalid("this kind of model learns nothing from data. It is ready to use as soon as its settings are saved");
    if (doc_str(*architecture, "name") == std::optional<std::string>("pixel_classifier")) return pixel_jobs_unavailable();
    // The document itself is not needed: the lookup runs with the caller's context, so a source
    // that is missing or out of reach is reported now, before a job exists.
    if (auto source = get_doc(ctx, "sources", text_or_empty(args, "source")); !source) return source.error();
    return start_model_job(ctx, "model.train", "Train", model, args);
}

// Unlike training, this does not look at `trainable`, since rules and remote models can be run
// too. Whether a trainable model has learned anything is not tested here either;
// predictor_for_model is where a missing artifact is refused.
Result<Json> infer_model_action(const Context& ctx, const Document& model, const Json& args) {
    auto architecture = load_model_architecture(ctx, model);
    if (!architecture) return architecture.error();
    if (doc_str(*architecture, "name") == std::optional<std::string>("pixel_classifier")) return pixel_jobs_unavailable();
    if (auto source = get_doc(ctx, "sources", text_or_empty(args, "source")); !source) return source.error();
    return start_model_job(ctx, "model.infer", "Run", model, args);
}

// The version is looked up with the caller's context before anything is queued, and the active
// check follows in start_model_job.
Result<Json> validate_model_action(const Context& ctx, const Document& model, const Json& args) {
    if (auto version = get_doc(ctx, "validation_versions", text_or_empty(args, "version")); !version)
        return version.error();
    return start_model_job(ctx, "model.validate", "Validate", model, args);
}

}  // namespace vuo
