/*
 * Runs the job that teaches an object detector from a labeling project and stores it as a model.
 * What can be refused is checked first: project, picture, classes, name, labels and number of
 * boxes. Only then is a temporary folder made, filled with chips and handed to the trainer, whose
 * metrics and ONNX file are read back from it. Saving takes two writes, the weights in the owner's
 * context and then the figures and the ready status as the system, and a replaced model gets its
 * old parameters back if the second write fails. The project finally remembers the model, so that
 * the next run replaces it.
 */
#include "modules/models/detector_train.h"

#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "kernel/db/database.h"
#include "kernel/engine/access.h"
#include "kernel/engine/create.h"
#include "kernel/engine/engine.h"
#include "kernel/engine/list.h"
#include "kernel/engine/org_lookup.h"
#include "kernel/engine/write.h"
#include "kernel/features/feature_store.h"
#include "kernel/files/file_store.h"
#include "kernel/jobs/job_context.h"
#include "kernel/text.h"
#include "kernel/validate/json_depth.h"
#include "modules/geo/geotiff_window.h"
#include "modules/geo/picture.h"
#include "modules/models/detector_data.h"
#include "modules/models/jobs.h"

namespace vuo {

namespace {

namespace fs = std::filesystem;

// Also the sign of the end: a page with fewer records than this is the last one.
constexpr std::uint64_t kLabelPage = 1000;
// Compared with the boxes learned from only; held-out ones do not count towards it.
constexpr std::uint64_t kLeastBoxes = 10;
constexpr std::int64_t kDefaultEpochs = 60;
// The ONNX file is passed on in pieces of this size, so memory use does not grow with the file.
constexpr std::size_t kFilePiece = 1024 * 1024;
constexpr std::size_t kMetricsLimit = 1024 * 1024;
constexpr const char* kTrainerName = "YOLO11n (Ultralytics, AGPL-3.0)";

// Unlike a missing key, a key holding null gives a pointer, so callers still have to test the
// type.
const Json* member(const Json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// Missing, of another type and empty all look the same to the caller, and all mean that nothing
// was given.
std::string text_or_empty(const Json& object, const char* key) {
    const Json* v = member(object, key);
    return v && v->is_string() ? v->get<std::string>() : "";
}

// Answers 10 to 300 whatever the payload holds: 5 gives 10 and 1000 gives 300, while a missing
// value, a text or 12.5 gives the default of 60.
std::int64_t payload_epochs(const Json& payload) {
    const Json* v = member(payload, "epochs");
    std::int64_t epochs = kDefaultEpochs;
    // Unsigned goes first because the integer test below is true for it as well. The cap comes
    // before the cast, so a huge value cannot turn negative and end up as 10.
    if (v && v->is_number_unsigned()) epochs = v->get<std::uint64_t>() > 1000000 ? 1000000 : std::int64_t(v->get<std::uint64_t>());
    else if (v && v->is_number_integer()) epochs = std::max<std::int64_t>(v->get<std::int64_t>(), -1);
    else if (v && v->is_number_float() && std::isfinite(v->get<double>()) && std::floor(v->get<double>()) == v->get<double>())
        epochs = std::int64_t(std::clamp(v->get<double>(), -1.0, 1e6));
    return std::clamp<std::int64_t>(epochs, 10, 300);
}

// The job's own folder under <data>/tmp, removed with everything in it on every way out of the job.
struct WorkFolder {
    // Empty until the folder exists, which tells the destructor that there is nothing to remove.
    fs::path path;
    WorkFolder() = default;
    // A copy would remove the folder while the other object still uses it.
    WorkFolder(const WorkFolder&) = delete;
    WorkFolder& operator=(const WorkFolder&) = delete;
    ~WorkFolder() {
        if (path.empty()) return;
        // The form with an error code is used because an exception leaving a destructor would end
        // the program. A failed removal goes unreported.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

Result<void> make_work_folder(const Context& ctx, WorkFolder& work) {
    const fs::path tmp = ctx.engine->config.tmp_dir();
    std::error_code ec;
    fs::create_directories(tmp, ec);
    if (ec) return internal_error("cannot create " + tmp.string() + ": " + ec.message());
    // mkdtemp writes the chosen name over the six X's, so it needs a buffer of its own that can be
    // changed.
    std::string pattern = (tmp / ".tmpXXXXXX").string();
    if (!::mkdtemp(pattern.data())) return internal_error("cannot make a work folder in " + tmp.string());
    // Set only on success, so the destructor never removes a folder this job did not make.
    work.path = pattern;
    return {};
}

// Reads all labels of the source page by page, each page starting after the last record of the one
// before. With 2000 labels the third page comes back empty and ends the loop.
Result<std::vector<FeatureRecord>> read_labels(const Context& ctx, const std::string& org, const std::string& source) {
    std::vector<FeatureRecord> features;
    std::optional<FeatureCursor> after;
    for (;;) {
        auto page = list_features_after(*ctx.engine, org, source, std::nullopt, after, kLabelPage);
        if (!page) return page.error();
        const std::size_t n = page->size();
        // Taken before the loop below, which hands the documents over to take_feature_record by
        // reference and may leave them emptied.
        if (n) after = FeatureCursor{doc_int(page->back(), "seq").value_or(0), page->back().id};
        for (Document& doc : *page) features.push_back(take_feature_record(doc));
        if (n < kLabelPage) return features;
    }
}

// Reports nothing but the error text from a parse, so no partial value of a hostile file is ever built.
struct ParseErrorOnly : nlohmann::json_sax<Json> {
    std::string message;
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return true; }
    bool key(string_t&) override { return true; }
    bool end_object() override { return true; }
    bool start_array(std::size_t) override { return true; }
    bool end_array() override { return true; }
    // Keeps the parser's own text and ends the parse.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
        message = ex.what();
        return false;
    }
};

Result<Json> read_trainer_metrics(const fs::path& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return internal_error("cannot read " + path.string());
    // One byte more than the limit is asked for, so a file that is too large shows itself without
    // being read whole. A shorter file ends the read early, which sets the fail and end flags but
    // not the bad one tested below.
    std::string text(kMetricsLimit + 1, '\0');
    f.read(text.data(), static_cast<std::streamsize>(text.size()));
    if (f.bad()) return internal_error("cannot read " + path.string());
    text.resize(static_cast<std::size_t>(f.gcount()));
    if (text.size() > kMetricsLimit) return json_error("the trainer's metrics.json is larger than 1 MiB");
    JsonFault fault = JsonFault::none;
    auto value = read_json_text(text, fault);
    if (value) return std::move(*value);
    if (fault == JsonFault::too_deep) return json_error(kJsonTooDeep);
    // The text is parsed again only to get a message. If the first reader refused it for something
    // other than syntax, this pass finds no error, the message stays empty and the general wording
    // is used.
    ParseErrorOnly sax;
    Json::sax_parse(text, &sax);
    return json_error(sax.message.empty() ? "the trainer's metrics.json is not JSON" : sax.message);
}

// Streams the trained file into the file store. Once the writer has begun, every way out must
// either finish or discard it. The source is opened first, so a missing file begins no write at
// all.
Result<Document> store_onnx_file(const Context& owner, const std::string& name, const fs::path& onnx) {
    std::ifstream f(onnx, std::ios::binary);
    if (!f) return internal_error("cannot read " + onnx.string());
    auto writer = begin_file_write(owner);
    if (!writer) return writer.error();
    std::string piece(kFilePiece, '\0');
    for (;;) {
        f.read(piece.data(), static_cast<std::streamsize>(piece.size()));
        if (f.bad()) {
            discard_file_write(std::move(*writer));
            return internal_error("cannot read " + onnx.string());
        }
        // The last piece is usually short and sets the fail flag, so the count decides, not the
        // state of the stream.
        const auto n = static_cast<std::size_t>(f.gcount());
        // Reached when the size is an exact multiple of the piece: the read before was full and
        // had not yet seen the end.
        if (n == 0) break;
        if (auto w = write_file_chunk(*writer, std::string_view(piece.data(), n)); !w) {
            discard_file_write(std::move(*writer));
            return w.error();
        }
        if (f.eof()) break;
    }
    return finish_file_write(std::move(*writer), name + ".onnx", "application/octet-stream", "training");
}

std::string detector_description(const TrainedDetectorInputs& in) {
    std::string joined;
    for (std::size_t i = 0; i < in.classes.size(); ++i) joined += (i ? ", " : "") + in.classes[i];
    std::string size = "an unknown number of";
    // A picture whose pixel size in metres is not known has no finite value here, and the sentence
    // then says so in words.
    if (std::isfinite(in.pixel_size_m)) {
        char text[64];
        std::snprintf(text, sizeof text, "%.2f", in.pixel_size_m);
        size = text;
    }
    return "Finds " + joined + " in pictures of about " + size +
           " m per pixel. Taught from the boxes in the labeling project \"" + in.project_name + "\".";
}

// A figure the trainer did not report becomes null, so the stored metrics always have the same
// keys.
Json metric_value(const Json& metrics, const char* key) {
    const Json* v = member(metrics, key);
    return v ? *v : Json();
}

}  // namespace

// An architecture that cannot be loaded counts as no, and its error is not passed on.
bool is_picture_model(const Context& ctx, const Document& model) {
    auto architecture = load_model_architecture(ctx, model);
    return architecture && doc_str(*architecture, "name") == std::optional<std::string>("image_onnx");
}

// A second test of the organisation on what the search found: only a model of the actor's own
// organisation makes the name taken.
bool model_name_taken(const std::vector<Document>& found, const Context& ctx) {
    for (const Document& doc : found)
        if (doc.org == ctx.actor.org_id) return true;
    return false;
}

// The file is stored first because the parameters hold its id. Replacing changes `params` alone,
// so the model keeps its id, name and description.
Result<Document> save_trained_detector(const Context& owner, const TrainedDetectorInputs& in, const Json& scale,
                                       const fs::path& onnx) {
    auto file = store_onnx_file(owner, in.name, onnx);
    if (!file) return file.error();
    // Bands, scale and input size are those write_training_data cut the chips with. They must stay
    // equal, or the model would be run on pictures prepared differently from those it learned
    // from.
    Json params = {{"file", file->id},   {"task", "detect"},  {"classes", in.classes},
                   {"bands", {1, 2, 3}}, {"scale", scale},    {"input_size", kTrainingChipSize}};
    if (in.replaced) return update_doc(owner, "models", in.replaced->id, Json{{"params", std::move(params)}});
    return create_doc(owner, "models",
                      Json{{"name", in.name},
                           {"architecture", "image_onnx"},
                           {"params", std::move(params)},
                           {"description", detector_description(in)}});
}

Result<Json> train_detector(const JobContext& job, std::chrono::seconds trainer_limit) {
    auto owner = job_owner_context(job);
    if (!owner) return owner.error();
    const Context& ctx = *owner;
    Json payload = job_payload(job.job);
    // A payload that is not an object is treated as an empty one, so the job goes on to the
    // project lookup with no id.
    if (!payload.is_object()) payload = Json::object();

    auto project = get_doc(ctx, "annotation_projects", text_or_empty(payload, "project"));
    if (!project) return project.error();

    std::string picture_id = text_or_empty(payload, "picture");
    // A picture in the payload goes before the one stored in the project.
    if (is_blank(picture_id)) {
        const Json* stored = member(project->data, "picture");
        if (!stored || !stored->is_string())
            return invalid("the project has no picture: say which `picture` the boxes were drawn on");
        picture_id = stored->get<std::string>();
    }
    auto resolved = resolve_picture(ctx, picture_id);
    if (!resolved) return resolved.error();
    const Picture& picture = *resolved->picture;

    const std::vector<std::string> classes = object_class_names(project->data);
    if (classes.empty())
        return invalid("the project has no object class to learn: add a class with the shape box, such as palm");

    std::optional<Document> replaced;
    // A model named outright must exist and be a detector; otherwise the job stops instead of
    // quietly making a new one.
    if (const std::string given = text_or_empty(payload, "model"); !given.empty()) {
        auto model = get_doc(ctx, "models", given);
        if (!model) return model.error();
        if (!is_picture_model(ctx, *model))
            return invalid("`model` must be a detector taught before (a model that reads pictures)");
        replaced = std::move(*model);
    } else if (const Json* remembered = member(project->data, "model"); remembered && remembered->is_string()) {
        // A remembered model that was deleted, or is no detector, is simply not replaced.
        if (auto model = get_doc(ctx, "models", remembered->get<std::string>()); model && is_picture_model(ctx, *model))
            replaced = std::move(*model);
    }

    const std::string given_name = text_or_empty(payload, "name");
    // With no name given, the first object class supplies it: "palm" gives "palm finder".
    const std::string name = is_blank(given_name) ? classes.front() + " finder" : std::string(trim_white(given_name));

    // A replaced model keeps its name, so only a new one can clash.
    if (!replaced && ctx.actor.org_id) {
        // Only the owner's organisation is looked at, so names held elsewhere cannot hide its own clash.
        auto found = find_org_docs_by_field(*ctx.engine, "models", *ctx.actor.org_id, "name", name, 1);
        if (!found) return found.error();
        if (model_name_taken(*found, ctx))
            return conflict("there is already a model called \"" + name +
                            "\". Give another `name`, or pass its id as `model` to replace it");
    }

    const Json* target = member(project->data, "target_source");
    if (!target || !target->is_string()) return invalid("the project has no labels yet");
    if (!ctx.actor.org_id) return invalid("this job runs inside an organization");
    auto features = read_labels(ctx, *ctx.actor.org_id, target->get<std::string>());
    if (!features) return features.error();

    const std::vector<WorkAreaWindow> windows = work_area_windows(*features, picture);
    const std::vector<LabelledBox> boxes = labelled_boxes(*features, classes, picture);
    // Gives the memory of the records back before the long training run; clear() would keep the
    // capacity.
    std::vector<FeatureRecord>().swap(*features);
    if (windows.empty())
        return invalid("there are no work areas on the picture. Draw a work area (a class with role \"area\") where you "
                       "boxed every object, so it knows where nothing was missed");
    std::vector<TrainingChip> chips = cut_training_chips(windows);
    const std::uint64_t outside = assign_boxes_to_chips(boxes, chips);
    const TrainingFigures figures = training_figures(chips, outside);
    // With two work areas the second is held out, so 9 boxes in the first and 20 in the second
    // still count as 9 and are refused.
    if (figures.boxes_learned < kLeastBoxes)
        return invalid("only " + std::to_string(figures.boxes_learned) +
                       " boxes lie inside the work areas it learns from. Box at least " + std::to_string(kLeastBoxes) +
                       " objects inside the work areas");

    const std::int64_t epochs = payload_epochs(payload);
    const std::int64_t size = training_size(chips);
    // Declared here so that it outlives every use of the files below; any return from now on
    // removes the folder.
    WorkFolder work;
    if (auto made = make_work_folder(ctx, work); !made) return made.error();
    const Json scale = training_scale(picture);

    // An error from a progress report ends the job, here and before the learning starts.
    if (auto s = set_job_progress(job, 0.01, "cutting the work areas out of the picture"); !s) return s.error();
    const fs::path data = work.path / "data";
    if (auto written = write_training_data(data, resolved->picture, scale, chips, classes); !written)
        return written.error();
    // Asked of the chips, not of the number of windows, since a held-out window may have yielded
    // no chip. Without this the trainer could be left with no val folder, which data.yaml names.
    const bool held_out = std::any_of(chips.begin(), chips.end(), [](const TrainingChip& c) { return c.held_out; });
    if (!held_out)
        if (auto copied = copy_training_to_val(data); !copied) return copied.error();
    if (auto s = set_job_progress(job, 0.05, "starting to learn"); !s) return s.error();

    if (auto trained = run_trainer(job, work.path, epochs, size, trainer_limit); !trained) return trained.error();

    // Metrics and model file are both checked before anything is saved, so a failed training run
    // leaves a replaced model untouched.
    auto trainer_metrics = read_trainer_metrics(work.path / "out" / "metrics.json");
    if (!trainer_metrics) return trainer_metrics.error();
    const fs::path onnx = work.path / "out" / "model.onnx";
    if (std::error_code ec; !fs::is_regular_file(onnx, ec)) return internal_error("the trainer left no model.onnx");

    const double pixel_size = picture_pixel_size(picture);
    // Holds a pointer into `replaced`, which must stay where it is until the saving is done.
    TrainedDetectorInputs inputs{name, classes, text_or_empty(project->data, "name"), pixel_size,
                                 replaced ? &*replaced : nullptr};
    // Saved in the owner's context, while the figures further down are written as the system.
    auto saved = save_trained_detector(ctx, inputs, scale, onnx);
    if (!saved) return saved.error();

    const Json metrics = {
        {"precision", metric_value(*trainer_metrics, "precision")},
        {"recall", metric_value(*trainer_metrics, "recall")},
        {"f1", metric_value(*trainer_metrics, "f1")},
        {"map50", metric_value(*trainer_metrics, "map50")},
        {"boxes_learned", figures.boxes_learned},
        {"boxes_tested", figures.boxes_tested},
        {"boxes_outside_work_areas", figures.boxes_outside},
        {"chips", figures.chips},
        {"test_note", held_out ? "tested on whole work areas it never learned from"
                               : "one work area only: it was tested on the boxes it learned from, so the score is too kind"},
    };
    const Json meta = {{"picture", resolved->file_id},
                       {"project", project->id},
                       {"pixel_size_m", std::isfinite(pixel_size) ? Json(pixel_size) : Json()},
                       {"trainer", kTrainerName}};
    // A model saved without a version gets 1, and a replaced one at version 3 becomes 4.
    const std::int64_t version = doc_int(*saved, "version").value_or(0) + 1;
    auto finished = update_doc(as_system(ctx), "models", saved->id,
                               Json{{"metrics", metrics},
                                    {"meta", meta},
                                    {"version", version},
                                    {"trained_at", now_text()},
                                    {"trained_on", target->get<std::string>()},
                                    {"status", "ready"}});
    if (!finished) {
        // A retrained model must not stay ready with new weights beside the old figures.
        if (replaced) {
            // `replaced` was loaded before the save, so it still holds the old parameters, and
            // these are all that the save changed on it. If putting them back fails as well, that
            // is only logged, and the first error is the one returned.
            Json previous = member(replaced->data, "params") ? replaced->data["params"] : Json();
            if (auto back = update_doc(as_system(ctx), "models", replaced->id, Json{{"params", previous}}); !back)
                write_job_log(job, "the model could not be put back: " + back.error().message);
        }
        return finished.error();
    }
    // The model is complete by now, so a failure here is logged and the job still succeeds. The
    // remembered id makes the next run without a `model` replace this detector.
    if (auto remembered = update_doc(ctx, "annotation_projects", project->id, Json{{"model", saved->id}}); !remembered)
        write_job_log(job, "the project could not remember its detector: " + remembered.error().message);
    return Json{{"metrics", metrics}, {"model", saved->id}, {"name", name}, {"picture", resolved->file_id}};
}

// The time limit is a parameter of train_detector, and the job supplies the standard one.
Result<Json> train_detector_job(const JobContext& job) { return train_detector(job, kTrainerTimeLimit); }

JobKind detector_train_job_kind() {
    JobKind k = new_job_kind("detector.train", "Teach an object detector", train_detector_job);
    k.help = "Learns to find single objects, such as palm trees or trucks, from boxes drawn in a labeling project. Only "
             "the project's work areas are used (shapes of a class with role \"area\"): every object inside a work area "
             "must be boxed. The result is a model that reads pictures, run with the infer_picture action of models.";
    // These names are the payload keys train_detector reads, so both have to change together. The
    // default for `epochs` repeats kDefaultEpochs, and its help text repeats the range kept by
    // payload_epochs.
    k.args = {
        field_help(required(ref_field("project", "annotation_projects")),
                   "The labeling project with the work areas and the boxes"),
        field_help(text_field("picture"), "The picture the boxes were drawn on. Default: the project's picture"),
        field_help(text_field("name"), "A name for the new model. Default: \"<object> finder\""),
        field_help(ref_field("model", "models"), "A detector taught before, to replace with the new one"),
        field_help(with_default(int_field("epochs"), 60), "How many rounds it learns (10 to 300)"),
    };
    return job_kind_permission(std::move(k), "models:write");
}

}  // namespace vuo
