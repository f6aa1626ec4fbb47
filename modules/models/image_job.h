#pragma once
// Running a picture model on a GeoTIFF picture: the `infer_picture` action that checks and queues the run,
// the picture a run reads, and the job "model.infer_picture" that cuts the picture into chips, runs the model
// on each, pays per chip and saves what it found.
#include <cstdint>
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
    ChipGrid grid;
    ChipReader reader;
    LabelMap labels;
    PixelWindow window;
    std::optional<std::string> warning;
};

// What the chip loop hands each task for chip k: its grid position and the model's answers.
using ChipAnswer = std::function<Status(std::size_t k, std::uint32_t x, std::uint32_t y, const Chip& chip,
                                        const std::vector<ModelOutput>& outputs)>;
// Visits the chips in grid order with the progress "Reading piece k of n"; a refused report ends it.
Status for_each_chip(PictureRun& run, const ChipAnswer& answer);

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
