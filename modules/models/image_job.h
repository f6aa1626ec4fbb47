#pragma once
// Running a picture model on a GeoTIFF picture: the `infer_picture` action that checks and queues the run,
// the picture a run reads, and the job "model.infer_picture" that cuts the picture into chips, runs the model
// on each, pays per chip and saves what it found.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "kernel/context.h"
#include "kernel/document.h"
#include "kernel/error.h"
#include "kernel/json.h"
#include "kernel/registry/registry.h"
#include "modules/geo/geotiff.h"
#include "modules/geo/geotiff_window.h"
#include "modules/models/image_chips.h"
#include "modules/models/image_detect.h"
#include "modules/models/image_onnx.h"
#include "modules/models/image_params.h"
#include "modules/models/mapping.h"

namespace vuo {

// The picture a run reads: a stored GeoTIFF file, or the file of a raster source.
struct PictureChoice {
    std::string file;
    std::string name;  // the file's or the source's name; "picture" when it has none
    std::int64_t sensitivity = 0;
};

using LabelMap = LabelCategoryTable;

// The most chips one run may cut.
inline constexpr std::uint64_t kMaxPictureChips = 100000;

// One run, held by its job for its duration.
struct PictureRun {
    const JobContext* job = nullptr;
    Context owner;
    Document model;
    Json payload;
    PictureChoice picture;
    PicturePtr opened;
    PictureModelSettings settings;
    OnnxPictureModel network;
    std::filesystem::path network_path;  // the file `network` was loaded from, for the workers' own copies
    ChipGrid grid;
    ChipReader reader;
    LabelMap labels;
    PixelWindow window;
    std::optional<std::string> warning;
};

// One chip as the chip loop hands it on: cut, run through the model and read for the task.
struct ChipWork {
    std::size_t k = 0;
    std::uint32_t x = 0, y = 0;
    Chip chip;  // its `values` are dropped once the model has run; `valid` stays
    std::vector<ModelOutput> outputs;
    std::vector<Detection> boxes;       // what `read` made of the outputs, when the task reads boxes
    std::vector<std::uint8_t> classes;  // or a class per chip pixel
};
// The reading of one chip's answers, on a worker thread, for several chips at once and in any order; it
// sees only the run's settings.
using ChipRead = std::function<Status(const PictureRun& run, ChipWork& work)>;
// The taking in of one chip, on the run's own thread, in grid order.
using ChipTake = std::function<Status(ChipWork& work)>;
// Visits the chips in grid order with the progress "Reading piece k of n" before taking chip k; a refused
// report ends it, and so does the first failure in grid order of a cut, a model run, a read or a take.
// Several chips are cut, run and read at once, each worker with a loaded model of its own, ahead of the
// chip being taken by at most a few chips per worker.
Status for_each_chip(PictureRun& run, const ChipRead& read, const ChipTake& take);
// How many workers read the chips of a run: one per executor thread, no more than the chips share out well
// between, and as many as 1 GiB holds of the model's weights and working buffers and the chips they cut.
std::size_t chip_worker_count(const OnnxPictureModel& model, const PictureModelSettings& settings, std::size_t chips);

// Quotes and takes "model.infer" for the chips, runs the task, and gives the credits back when it fails.
Result<Json> run_picture_model(const JobContext& job, const Context& owner, std::uint64_t chips,
                               const std::string& model_id, PictureRun& run);
// The progress of the writing and outlining of a class picture, 0.90 to 0.98.
Status outline_progress(const PictureRun& run, double share);

// A stored file of that id first, else a raster source; read as `ctx`.
Result<PictureChoice> resolve_model_picture(const Context& ctx, const std::string& id);
// The stored file opened as a picture, once it is known to begin like a TIFF.
Result<PicturePtr> open_model_picture(const Context& ctx, const std::string& file_id);
// The setting `file` when it is text.
std::optional<std::string> settings_file_id(const Json& params);
// The label map of the settings, every category read as `ctx`; entries it cannot read are left out.
LabelMap model_label_map(const Context& ctx, const Json& params);
// The pixel-size warning of this model on this picture; nothing when the picture cannot be found or the model
// has no settings.
std::optional<std::string> picture_gsd_warning(const Context& ctx, const Document& model, const std::string& picture_id);

// The action `infer_picture`: the queued job with its `warning`.
Result<Json> start_picture_run(const Context& ctx, const Document& model, const Json& args);
// The runner of "model.infer_picture".
Result<Json> picture_run_job(JobContext& job);

Action infer_picture_action();
JobKind infer_picture_job_kind();

}  // namespace vuo
