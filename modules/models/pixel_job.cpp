/*
 * Queues and runs the two jobs of the picture pixel classifier: training on labelled shapes and
 * painting a picture with classes. The start functions check a request and put a payload in the
 * queue; the job functions later load the model, source and picture again from the ids in that
 * payload, as the job's owner. Both do their checks first and hand the heavy work to run_charged
 * with a quantity. Training writes its artifact, settings and status to the model document, and
 * classifying reads them from there, so a model must have been trained before it can classify.
 */
#include "modules/models/pixel_job.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "kernel/billing/billing.h"
#include "kernel/engine/access.h"
#include "kernel/engine/write.h"
#include "kernel/jobs/job_context.h"
#include "kernel/jobs/queue.h"
#include "kernel/text.h"
#include "modules/geo/raster_index.h"
#include "modules/models/jobs.h"
#include "modules/models/pixel_samples.h"
#include "modules/models/pixel_train.h"
#include "modules/models/pixel_vector.h"
#include "modules/models/source_features.h"

namespace vuo {

namespace {

// The members of `extra` are laid over the base field, so one with the same key replaces what
// schema_field set.
Json pixel_setting(const std::string& name, const std::string& kind, const std::string& help, const Json& extra) {
    Json field = schema_field(name, kind, help);
    for (const auto& item : extra.items()) field[item.key()] = item.value();
    return field;
}

}  // namespace

// The kinds "list" and "object" do not tell what the entries must be, which is why
// check_band_names looks into `bands`, `indices` and `band_names` entry by entry.
ArchitectureRecord pixel_classifier_architecture() {
    Json schema = Json::array({
        pixel_setting("bands", "list", "Band numbers to read, such as [1, 2, 3, 4]. All bands when empty (at most 16)",
                      {{"default", Json::array()}}),
        pixel_setting("indices", "list", "Spectral indices added as inputs: ndvi, ndwi, or nd(first,second)",
                      {{"default", Json::array()}}),
        pixel_setting("band_names", "object",
                      "Which band is which, for indices: {\"red\": 3, \"green\": 2, \"blue\": 1, \"nir\": 4}",
                      {{"default", Json::object()}}),
        pixel_setting("samples_per_class", "int", "The most labelled pixels used for each class",
                      {{"default", 5000}, {"min", 20}, {"max", 100000}}),
        pixel_setting("algorithm", "enum", "How it learns",
                      {{"default", "random_forest"}, {"values", {"random_forest", "logistic"}}}),
        pixel_setting("train_fraction", "float",
                      "The share of labelled pixels used to learn; the rest test it. 1 tests on the pixels it learned "
                      "from",
                      {{"default", 0.75}, {"min", 0.5}, {"max", 1.0}}),
        pixel_setting("trees", "int", "Trees in the random forest", {{"default", 50}, {"min", 30}, {"max", 100}}),
        pixel_setting("max_depth", "int", "How deep each tree may grow", {{"default", 12}, {"min", 2}, {"max", 24}}),
        pixel_setting("class_field", "text", "The property of each labelled shape that holds its class",
                      {{"default", "class"}}),
    });
    // The ground-size settings go after the classifier's own; gsd_mismatch_warning later gets the
    // model's params to compare with a picture's pixel size.
    for (const Json& field : gsd_param_fields()) schema.push_back(field);
    return {"pixel_classifier", "Picture pixel classifier", "classification",
            "Learns from shapes you label on a satellite picture (points and areas with a class such as water or "
            "forest) and then paints every pixel of any picture with a class. It reads the bands of the picture, and "
            "optionally spectral indices such as NDVI. Train it with a labelled source and a picture; run it on a "
            "picture to get a class picture, class areas and polygons. It uses a random forest (default) or a logistic "
            "classifier, with no outside model files. It only learns what your labels show, so label every kind of "
            "ground you expect.",
            false, true, std::move(schema)};
}


namespace {

constexpr const char* kNotPixelModel = "this job works with picture pixel classifiers. Make a model of that kind first";
constexpr const char* kChoosePicture =
    "choose the picture to learn from: `picture` is the id of a GeoTIFF file or a raster source";

// A missing entry, one that is not text and an `object` that is no object all give "", so callers
// need a single blank check.
std::string text_arg(const Json& object, const char* key) {
    if (!object.is_object()) return "";
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

// The pointer leads into `object` and is good only while that lives unchanged. An entry holding
// JSON null gives a pointer, not nullptr, so callers test the type as well.
const Json* member_of(const Json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// A JSON integer, not a number written with a fraction or an exponent that happens to be whole.
bool band_number(const Json& value) {
    // Tested before the signed case because the library's is_number_integer is also true for
    // unsigned numbers. 1 and 255 pass; 0, 256 and 3.0 do not.
    if (value.is_number_unsigned()) return value.get<std::uint64_t>() >= 1 && value.get<std::uint64_t>() <= 255;
    if (value.is_number_integer()) return value.get<std::int64_t>() >= 1 && value.get<std::int64_t>() <= 255;
    return false;
}

// The text of a payload entry that must name something: present, text and not blank.
Result<std::string> needed_text(const Json& payload, const std::string& name) {
    auto text = payload_text(payload, name);
    if (!text) return text.error();
    if (is_blank(*text)) return invalid("the job needs a `" + name + "`");
    return std::string(trim_white(*text));
}

// A document without the entry counts as 0, which suits both uses: the first version becomes 1,
// and no sensitivity is the lowest.
std::int64_t whole_or_zero(const Document& doc, const char* key) { return doc_int(doc, key).value_or(0); }

// Gives a copy, so callers can change it without touching the document.
Json object_member(const Document& doc, const char* key) {
    auto it = doc.data.find(key);
    return it != doc.data.end() && it->is_object() ? *it : Json::object();
}

// The stored model again, as its owner may read it; the given copy when it cannot be read.
Document fresh_model(const Context& ctx, const Document& model) {
    auto again = get_doc(ctx, "models", model.id);
    return again ? std::move(*again) : model;
}

}  // namespace

// `properties` is always an object in the result, empty when the feature has none, and `label` is
// present only when the feature has one.
Json feature_shape(const FeatureRecord& f) {
    Json data = {{"geometry", f.geometry}, {"properties", f.properties.is_object() ? f.properties : Json::object()}};
    if (f.label) data["label"] = *f.label;
    return data;
}

// Looks at the entries inside the three settings and passes over a setting that is absent or of
// another type. It does not look at the picture, so a band number that passes may still be higher
// than the picture's band count.
Result<void> check_band_names(const Json& settings) {
    if (const Json* bands = member_of(settings, "bands"); bands && bands->is_array()) {
        if (bands->size() > kPixelModelMaxBands)
            return invalid("a picture model reads at most " + std::to_string(kPixelModelMaxBands) + " bands, but " +
                           std::to_string(bands->size()) + " were chosen");
        for (const Json& b : *bands)
            if (!band_number(b)) return invalid("`bands` must be band numbers such as [1, 2, 3, 4]");
    }
    // Stays null when no names are given; the formulas below are then tried with an empty value in
    // their place.
    const Json* names = member_of(settings, "band_names");
    if (names && names->is_object())
        for (const auto& item : names->items())
            if (!band_number(item.value()))
                return invalid("band_names: \"" + item.key() + "\" must be a band number such as 3");
    if (const Json* indices = member_of(settings, "indices"); indices && indices->is_array()) {
        // Has to come before the formulas are tried, since get_ref throws on an entry that is not
        // text.
        for (const Json& index : *indices)
            if (!index.is_string()) return invalid("`indices` must be names such as \"ndvi\"");
        if (indices->size() > kPixelModelMaxIndices)
            return invalid("a picture model reads at most " + std::to_string(kPixelModelMaxIndices) + " indices, but " +
                           std::to_string(indices->size()) + " were chosen. Choose fewer in the `indices` setting");
        // A named constant rather than a temporary, so both sides of the conditional below are
        // references and the names are not copied.
        static const Json kNoNames;
        // The formula itself is thrown away; only its error counts. 255 is the highest number
        // band_number accepts, used because the picture's band count is not known here.
        for (const Json& index : *indices)
            if (auto formula = index_formula(index.get_ref<const std::string&>(), names ? *names : kNoNames, 255);
                !formula)
                return formula.error();
    }
    return {};
}

// Shared by both jobs. The model is looked up again when the job runs, so one that was removed or
// made inactive while the job waited is refused here.
Result<JobModel> load_job_model(const Context& ctx, const Json& payload) {
    auto id = needed_text(payload, "model");
    if (!id) return id.error();
    auto model = get_doc(ctx, "models", *id);
    if (!model) return model.error();
    if (auto active = check_model_active(*model); !active) return active.error();
    auto architecture = load_model_architecture(ctx, *model);
    if (!architecture) return architecture.error();
    // Compared as an optional, so an architecture without a name is refused like one of another
    // name.
    if (doc_str(*architecture, "name") != std::optional<std::string>("pixel_classifier")) return invalid(kNotPixelModel);
    return JobModel{std::move(*model), std::move(*architecture)};
}

Result<Json> enqueue_pixel_job(const Context& ctx, const std::string& kind, const std::string& title_word,
                               const Document& model, Json payload) {
    if (auto active = check_model_active(model); !active) return active.error();
    Json kept = Json::object();
    // Null entries are dropped, which lets start_pixel_classify fill in every key and leave the
    // absent ones null. Moving the values out is fine because `payload` is this function's own
    // copy.
    if (payload.is_object())
        for (auto& item : payload.items())
            if (!item.value().is_null()) kept[item.key()] = std::move(item.value());
    // Set after the copy, so the id of the given document replaces any `model` entry in the
    // payload.
    kept["model"] = model.id;
    const std::string title = title_word + " " + doc_str(model, "name").value_or("model");
    auto job = enqueue_job(ctx, kind, title, kept, std::nullopt, false);
    if (!job) return job.error();
    return doc_json(ctx, "jobs", *job);
}

Result<Json> start_pixel_train(const Context& ctx, const Document& model, const Json& args) {
    // The document is not used: the lookup makes a wrong or missing source fail at once instead of
    // later in the queue.
    if (auto source = get_doc(ctx, "sources", text_arg(args, "source")); !source) return source.error();
    if (is_blank(text_arg(args, "picture"))) return invalid(kChoosePicture);
    // Only what the job kind declares: the table arguments of `train` mean nothing to a picture model.
    Json payload = Json::object();
    for (const char* key : {"model", "source", "picture", "params", "seed"})
        if (const Json* value = member_of(args, key)) payload[key] = *value;
    return enqueue_pixel_job(ctx, "pixel.train", "Train", model, std::move(payload));
}

// The result carries the higher sensitivity of the picture's file and its source: 1 for the file
// and 2 for the source give 2. The source is looked up only when the picture was resolved with
// one.
Result<JobPicture> resolve_job_picture(const Context& ctx, const std::string& id) {
    auto resolved = resolve_picture(ctx, id);
    if (!resolved) return resolved.error();
    JobPicture out{std::move(*resolved), 0};
    if (auto file = get_doc(ctx, "files", out.resolved.file_id))
        out.sensitivity = std::max(out.sensitivity, whole_or_zero(*file, "sensitivity"));
    if (out.resolved.source_id)
        if (auto source = get_doc(ctx, "sources", *out.resolved.source_id))
            out.sensitivity = std::max(out.sensitivity, whole_or_zero(*source, "sensitivity"));
    return out;
}

// Both outcomes start from this: success drops an old failure message, and a new failure puts its
// own in place.
Json model_meta_without_error(const Document& model) {
    Json meta = object_member(model, "meta");
    meta.erase("error");
    return meta;
}

// The result of the update is dropped on purpose, since the caller goes on to report the training
// error, which matters more than a failed note about it.
void mark_pixel_model_failed(const Context& ctx, const Document& model, const std::string& message) {
    // Read again just before the change, so entries written while the job ran are kept.
    const Document current = fresh_model(ctx, model);
    Json meta = model_meta_without_error(current);
    meta["error"] = message;
    (void)update_doc(as_system(ctx), "models", current.id, Json{{"meta", std::move(meta)}, {"status", "failed"}});
}

Result<Json> train_and_save_pixel_model(const JobContext& job, const Context& ctx, const std::string& action,
                                        double quantity, const std::string& model_id, const PixelTrainInputs& in) {
    ChargedWork work = [&]() -> Result<Json> {
        // Maps the whole of the learning to 0.05…0.95 of the job, with sampling on the first 40%
        // and fitting on the rest. Sampling at 1 shows 0.05 + 0.9 × 0.4 = 0.41; fitting at 0.5
        // shows 0.05 + 0.9 × 0.7 = 0.68. The status is passed back, so an error from
        // set_job_progress reaches the code that does the work.
        FitProgress overall = [&](double y) -> Status {
            return set_job_progress(job, 0.05 + 0.9 * y, "Training the model");
        };
        FitProgress sampling = [&](double x) { return overall(0.4 * x); };
        FitProgress fitting = [&](double x) { return overall(0.4 + 0.6 * x); };
        std::vector<Json> shapes;
        shapes.reserve(in.features.size());
        for (const FeatureRecord& f : in.features) shapes.push_back(feature_shape(f));
        auto samples = draw_pixel_samples(in.picture.resolved.picture, shapes, in.settings, in.seed, sampling);
        if (!samples) return samples.error();
        // Swapping with an empty list gives the memory back before fitting starts; clear() would
        // keep the capacity.
        std::vector<Json>().swap(shapes);
        auto trained = train_pixel_model(*samples, Json(), fitting);
        if (!trained) return trained.error();
        if (auto s = set_job_progress(job, 0.96, "Saving the model"); !s) return s.error();

        // The version and `meta` come from the model as it is now, not as the job found it: another change
        // (or another training) may have landed while this one trained.
        auto current = get_doc(ctx, "models", model_id);
        if (!current) return current.error();
        // A model with no version yet becomes 1, and one at version 3 becomes 4.
        const std::int64_t version = whole_or_zero(*current, "version") + 1;
        Json meta = model_meta_without_error(*current);
        // Keeps the id as the job was given it, which may be a file or a raster source, and not
        // the file it resolved to.
        meta["picture"] = text_arg(job_payload(job.job), "picture");
        // The model's own value takes part, so training again on less secret data does not lower
        // it: model 2, source 0 and picture 1 give 2.
        const std::int64_t sensitivity =
            std::max({whole_or_zero(*current, "sensitivity"), whole_or_zero(in.source, "sensitivity"),
                      in.picture.sensitivity});
        // Artifact, features, settings, version and status go into a single update, so that a
        // model marked ready comes with the artifact and settings of the same training.
        Json change = {{"artifact", write_pixel_model(trained->model)},
                       {"features", pixel_feature_names(trained->model.spec)},
                       {"meta", std::move(meta)},
                       {"metrics", trained->metrics},
                       {"params", in.settings},
                       {"sensitivity", sensitivity},
                       {"status", "ready"},
                       {"trained_at", now_text()},
                       {"trained_on", in.source.id},
                       {"version", version}};
        auto saved = update_doc(as_system(ctx), "models", model_id, std::move(change));
        if (!saved) return saved.error();
        // Sent after the save has succeeded, so a listener that looks up the model can find the
        // new version.
        emit_event(ctx, "models.trained", Json{{"job", job.job.id}, {"metrics", trained->metrics}, {"model", model_id}});
        // The metrics are moved out here because this is their last use; the update and the event
        // above took copies.
        return Json{{"metrics", std::move(trained->metrics)}, {"version", version}};
    };
    // `work` holds references to this function's locals and arguments, so it must not be kept or
    // run after this call returns.
    return run_charged(job, ctx, action, quantity, model_id, work);
}

Result<Json> run_pixel_training(const JobContext& job, const Context& ctx, const Document& model,
                                const Document& source, const JobPicture& picture, const Json& settings,
                                std::uint64_t seed) {
    if (auto s = set_job_progress(job, 0.03, "Reading the labelled shapes"); !s) return s.error();
    auto features = load_source_features(ctx, source);
    if (!features) return features.error();
    // Charged per thousand shapes read from the source: 2500 shapes give 2.5.
    const double quantity = double(features->size()) / 1000.0;
    PixelTrainInputs inputs{picture, std::move(*features), settings, seed, model, source};
    return train_and_save_pixel_model(job, ctx, "model.train", quantity, model.id, inputs);
}

// Everything that can be wrong with the request is checked before the status changes, so a bad
// request leaves the model's status and artifact as they were. After that change, a training error
// goes through mark_pixel_model_failed.
Result<Json> pixel_train_job(const JobContext& job) {
    auto owner = job_owner_context(job);
    if (!owner) return owner.error();
    const Context& ctx = *owner;
    const Json payload = job_payload(job.job);
    auto loaded = load_job_model(ctx, payload);
    if (!loaded) return loaded.error();
    auto source_id = needed_text(payload, "source");
    if (!source_id) return source_id.error();
    auto source = get_doc(ctx, "sources", *source_id);
    if (!source) return source.error();
    auto picture_id = needed_text(payload, "picture");
    if (!picture_id) return picture_id.error();
    auto picture = resolve_job_picture(ctx, *picture_id);
    if (!picture) return picture.error();

    // The model's stored settings are the base and the payload's `params` replace them key by key:
    // stored trees 50 and depth 12 with a payload of trees 80 give 80 and 12.
    Json settings = object_member(loaded->model, "params");
    if (const Json* over = member_of(payload, "params"); over && over->is_object())
        for (const auto& item : over->items()) settings[item.key()] = item.value();
    static const Json kNoSchema;
    const Json* schema = member_of(loaded->architecture.data, "param_schema");
    auto checked = check_model_params(schema ? *schema : kNoSchema, settings);
    if (!checked) return checked.error();
    // Runs on the checked settings, since those, and not the raw ones, are trained with and saved
    // in the model.
    if (auto bands = check_band_names(*checked); !bands) return bands.error();

    if (auto s = update_doc(as_system(ctx), "models", loaded->model.id, Json{{"status", "training"}}); !s)
        return s.error();
    // Without a whole-number seed the default is 1. A negative seed becomes 0, and so does one
    // above INT64_MAX, because it turns negative when read as signed in the second branch. Seeds
    // used are thus 0…INT64_MAX.
    std::uint64_t seed = 1;
    if (const Json* given = member_of(payload, "seed")) {
        if (given->is_number_unsigned() && given->get<std::uint64_t>() <= std::uint64_t(INT64_MAX))
            seed = given->get<std::uint64_t>();
        else if (given->is_number_integer())
            seed = static_cast<std::uint64_t>(std::max<std::int64_t>(0, given->get<std::int64_t>()));
    }
    auto trained = run_pixel_training(job, ctx, loaded->model, *source, *picture, *checked, seed);
    if (!trained) {
        // Without this the model would keep the status "training" after the job has ended with an
        // error.
        mark_pixel_model_failed(ctx, loaded->model, trained.error().message);
        return trained.error();
    }
    // Not every result needs an accuracy: when the metrics have none, the job answers null for it.
    const Json& metrics = (*trained)["metrics"];
    auto accuracy = metrics.find("accuracy");
    return Json{{"accuracy", accuracy != metrics.end() ? *accuracy : Json()},
                {"metrics", metrics},
                {"model", loaded->model.id},
                {"picture", picture->resolved.name},
                {"version", (*trained)["version"]}};
}

Result<Json> start_pixel_classify(const Context& ctx, const Document& model, const Json& args) {
    Json payload = Json::object();
    // The request calls the picture `source`, but the job reads it as `picture`, so the key is
    // renamed here. Absent arguments become null and are dropped when the job is queued.
    for (const auto& [from, to] : {std::pair{"source", "picture"}, {"output_name", "output_name"}, {"bbox", "bbox"}}) {
        const Json* value = member_of(args, from);
        payload[to] = value ? *value : Json();
    }
    auto job = enqueue_pixel_job(ctx, "pixel.classify", "Classify with", model, payload);
    if (!job) return job.error();
    // Worked out after the job is queued: a mismatch in ground size is told to the user but does
    // not stop the job.
    std::optional<std::string> warning;
    // A picture that cannot be opened gets no warning here; the job reports it.
    if (auto picture = resolve_picture(ctx, text_arg(args, "source"))) {
        if (const Json* params = member_of(model.data, "params"); params && !params->is_null())
            warning = gsd_mismatch_warning(*params, picture_pixel_size(*picture->picture));
    }
    return add_warning(std::move(*job), warning);
}

// Works in a fixed order, as each step uses the one before: classify the window into a file, store
// the file, register it as a raster source, then outline the areas. The name is checked first, so
// a bad one fails before any pixel is read.
Result<Json> classify_picture(const JobContext& job, const Context& owner, const Document& model_doc,
                              const PixelModel& model, const JobPicture& chosen, const PixelWindow& window) {
    const Json payload = job_payload(job.job);
    const Picture& picture = *chosen.resolved.picture;
    const std::uint32_t full_width = picture.levels[0].width, full_height = picture.levels[0].height;
    const bool whole = window.column == 0 && window.row == 0 && window.width == full_width &&
                       window.height == full_height;
    const std::string model_name = doc_str(model_doc, "name").value_or("Model");
    // A model "Rivers" on a picture "delta" gives "Rivers on delta", with " (test area)" added
    // when the window is smaller than the picture. A blank `output_name` counts as none given.
    std::string default_name = model_name + " on " + std::string(strip_tiff_extension(chosen.resolved.name)) +
                               (whole ? "" : " (test area)");
    std::string given = text_arg(payload, "output_name");
    auto name = check_output_name(is_blank(given) ? default_name : std::string(trim_white(given)));
    if (!name) return name.error();

    const Json* vectorize_value = member_of(payload, "vectorize");
    // Only an explicit false turns polygons off; an absent entry, null or a value of another type
    // leaves them on.
    const bool vectorize = !(vectorize_value && vectorize_value->is_boolean() && !vectorize_value->get<bool>());
    std::uint64_t budget = 0;
    const Json* pixels = member_of(payload, "window_pixels");
    if (pixels && pixels->is_number_unsigned()) {
        // A requested 1000 is raised to 4096, the least the argument's help promises; a larger
        // request is used as it is.
        budget = std::max<std::uint64_t>(4096, pixels->get<std::uint64_t>());
    } else if (pixels && pixels->is_number_integer()) {
        budget = 4096;  // negative
    } else {
        // By default about 4 million values are read at once over all needed bands, so 5 bands
        // give 800,000 pixels. The inner max avoids dividing by zero, and the outer one keeps the
        // budget at 1 or more.
        const std::size_t needed = pixel_input_plan(model.spec).needed.size();
        budget = std::max<std::uint64_t>(1, 4'000'000 / std::max<std::size_t>(1, needed));
    }
    // Whatever was made from secret inputs stays as secret as the most secret of them.
    const std::int64_t sensitivity = std::max(chosen.sensitivity, whole_or_zero(model_doc, "sensitivity"));

    auto classified = classify_window(job, chosen.resolved.picture, model, budget, vectorize, window, class_strip_writer());
    if (!classified) return classified.error();
    if (auto s = set_job_progress(job, 0.9, "Saving the class picture"); !s) return s.error();
    Json extra = Json::object();
    if (sensitivity > 0) extra["sensitivity"] = sensitivity;
    // Only the file is moved out of `classified`; its counts, areas and runs are still used below.
    auto file = store_picture_file(owner, *name, "pixel_classify", std::move(classified->file), extra);
    if (!file) return file.error();

    const LabelCategoryTable table = label_category_table(owner, object_member(model_doc, "params"));
    Json class_area = Json::object(), class_pixels = Json::object();
    double total = 0;
    // The names, areas and pixel counts share the index k, the class number before the shift by
    // one in the class picture.
    for (std::size_t k = 0; k < classified->class_names.size(); ++k) {
        class_area[classified->class_names[k]] = json_number(classified->class_areas[k]);
        class_pixels[classified->class_names[k]] = classified->class_pixels[k];
        total += classified->class_areas[k];
    }
    const LonLatBox footprint = window_footprint(picture, window);
    Json palette = class_palette(classified->class_names);
    // A class whose name matches a label in the table takes that label's color and category; the
    // others keep the color class_palette gave them and get no category.
    for (Json& entry : palette) {
        const std::string& label = entry["name"].get_ref<const std::string&>();
        auto found = std::find_if(table.begin(), table.end(), [&](const LabelCategory& c) { return c.label == label; });
        if (found == table.end()) continue;
        entry["color"] = found->color;
        entry["category"] = found->category;
    }
    // Starts from the description of the input picture, so the size and cell size must be replaced
    // by those of the window.
    Json meta = picture_meta(picture, "u8", 0);
    meta["width"] = window.width;
    meta["height"] = window.height;
    // West to east extent over columns: a window 0.5 degrees wide with 1000 columns has cells of
    // 0.0005 degrees.
    meta["cell_size"] = json_number((footprint[2] - footprint[0]) / window.width);
    meta["kind"] = "class_map";
    meta["classes"] = classified->class_names;
    meta["class_area_km2"] = class_area;
    meta["class_pixels"] = class_pixels;
    meta["palette"] = std::move(palette);
    meta["model"] = model_doc.id;
    // Names the raster source when the picture came from one, else the file.
    meta["picture"] = chosen.resolved.source_id.value_or(chosen.resolved.file_id);
    auto source = register_picture_source(owner, *name, *file, footprint, std::move(meta), sensitivity);
    if (!source) return source.error();

    double min_area = 0;
    // A negative or non-numeric value counts as 0, so the size handed on for outlining is never
    // below zero.
    if (const Json* m = member_of(payload, "min_area_km2"); m && m->is_number()) min_area = std::max(0.0, m->get<double>());
    ClassAreasRequest request{job, owner, picture, window, *classified, *name, table, vectorize, min_area, sensitivity};
    // Called even when polygons are turned off, as the request carries that choice. Either the
    // source or the note may be absent, and the answer then shows null.
    auto areas = outline_class_areas(request);
    if (!areas) return areas.error();

    auto or_null = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(); };
    // The two per-class objects can be moved here because `meta` took its own copies earlier.
    return Json{{"bbox", Json::array({footprint[0], footprint[1], footprint[2], footprint[3]})},
                {"class_area_km2", std::move(class_area)},
                {"class_pixels", std::move(class_pixels)},
                {"classes", classified->class_names},
                {"file", *file},
                {"height", window.height},
                {"nodata_pixels", classified->nodata_pixels},
                {"polygon_source", or_null(areas->source)},
                {"polygons_note", or_null(areas->note)},
                {"source", *source},
                {"total_area_km2", json_number(total)},
                {"width", window.width},
                {"window_rows", classified->rows_per_chunk},
                {"windows", classified->chunk_count}};
}

// Checks the model, picture, bands, permission and area before run_charged, so a request refused
// for one of these does not reach the charged work.
Result<Json> pixel_classify_job(const JobContext& job) {
    auto owner = job_owner_context(job);
    if (!owner) return owner.error();
    const Context& ctx = *owner;
    const Json payload = job_payload(job.job);
    auto loaded = load_job_model(ctx, payload);
    if (!loaded) return loaded.error();
    const Document& model_doc = loaded->model;
    // Training sets the status to "training" at its start, so a model being trained again is
    // refused here even though it may still hold an earlier artifact.
    if (doc_str(model_doc, "status") != std::optional<std::string>("ready"))
        return invalid("this model is not ready yet. Train it first, then try again");
    const Json* artifact = member_of(model_doc.data, "artifact");
    if (!artifact || artifact->is_null()) return invalid("this model has not been trained yet");
    auto model = read_pixel_model(*artifact);
    if (!model) return model.error();
    auto picture_id = needed_text(payload, "picture");
    if (!picture_id) return picture_id.error();
    auto chosen = resolve_job_picture(ctx, *picture_id);
    if (!chosen) return chosen.error();
    const Picture& picture = *chosen->resolved.picture;
    const std::uint64_t n = model->spec.band_count;
    // The count must match exactly. A picture with extra bands is refused too, because the model
    // picks its inputs by band number and cannot tell whether the order is the same.
    if (n != picture.bands)
        return invalid("this model was trained on a picture with " + std::to_string(n) + " band" + (n == 1 ? "" : "s") +
                       ", but \"" + chosen->resolved.name + "\" has " + std::to_string(picture.bands) +
                       ". Use a picture with the same bands, in the same order");
    // The job saves a new raster source, so the owner's right to do so is checked before the
    // classifying and not after it.
    if (auto allowed = require_permission(ctx, "sources:write"); !allowed) return allowed.error();
    static const Json kNone;
    const Json* bbox = member_of(payload, "bbox");
    auto area = read_area_arg(bbox ? *bbox : kNone);
    if (!area) return area.error();
    PixelWindow window{0, 0, picture.levels[0].width, picture.levels[0].height};
    // `area` is a result holding an optional: the first star opens the result, the second the box.
    // With no box the window stays the whole picture.
    if (*area) {
        auto cut = bbox_to_window(picture, **area);
        if (!cut) return cut.error();
        window = *cut;
    }
    std::optional<std::string> warning;
    if (const Json* params = member_of(model_doc.data, "params"); params && !params->is_null())
        warning = gsd_mismatch_warning(*params, picture_pixel_size(picture));
    // Charged per million pixels of the window, not of the picture: 5000 × 2000 gives 10, and a
    // small test area costs less.
    const double units = double(window.width) * double(window.height) / 1e6;
    auto result = run_charged(job, ctx, "geo.raster_calc", units, model_doc.id,
                              [&]() { return classify_picture(job, ctx, model_doc, *model, *chosen, window); });
    if (!result) return result.error();
    return add_warning(std::move(*result), warning);
}

// Of the arguments, `params` and `seed` may be left out; pixel_train_job then uses the model's own
// settings and seed 1.
JobKind pixel_train_job_kind() {
    JobKind kind = job_kind_permission(new_job_kind("pixel.train", "Train a picture model", pixel_train_job), "models:write");
    kind.help = "Learns a picture pixel classifier from labelled shapes laid on a picture.";
    kind.args = {
        required(ref_field("model", "models")),
        field_help(required(ref_field("source", "sources")), "The labelled shapes: a vector source whose features have a class"),
        field_help(required(text_field("picture")), "The picture to learn from: a GeoTIFF file id or a raster source id"),
        json_field("params"),
        int_field("seed"),
    };
    return kind;
}

JobKind pixel_classify_job_kind() {
    JobKind kind = job_kind_permission(new_job_kind("pixel.classify", "Classify a picture", pixel_classify_job),
                                       "models:write");
    kind.help =
        "Paints every pixel of a picture with a class and saves a class picture, a raster source and polygons of the "
        "areas.";
    // These keys are the ones the job reads from its payload, so a renamed argument must be
    // changed there too. The floor for `window_pixels` and the default for `vectorize` are applied
    // again in classify_picture, which does not count on them being filled in.
    kind.args = {
        required(ref_field("model", "models")),
        field_help(required(text_field("picture")), "The picture to classify: a GeoTIFF file id or a raster source id"),
        field_help(text_field("output_name"), "A name for the class picture. Default: \"<model> on <picture>\""),
        field_help(float_field("min_area_km2"), "Leave out polygons smaller than this"),
        field_help(with_default(bool_field("vectorize"), true),
                   "Also make polygons of connected areas in a new vector source"),
        field_help(int_field("window_pixels"), "The most pixels read at once (4096 or more). Smaller uses less memory"),
        field_help(json_field("bbox"),
                   "Only this area, [west, south, east, north] in degrees. Default: the whole picture. Use it to test a "
                   "model in one place"),
    };
    return kind;
}

}  // namespace vuo
