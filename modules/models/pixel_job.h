#pragma once
// Picture pixel classifiers as jobs: their built-in kind, the `train` and `infer` actions that queue
// "pixel.train" and "pixel.classify", the runners that learn from labelled shapes over a picture and paint a
// picture with the learnt classes, and the band checks the settings of such a model must pass.
#include <cstdint>
#include <optional>
#include <string>

#include "kernel/context.h"
#include "kernel/document.h"
#include "kernel/error.h"
#include "kernel/features/feature_store.h"
#include "kernel/json.h"
#include "kernel/registry/registry.h"
#include "modules/geo/geotiff_window.h"
#include "modules/geo/picture.h"
#include "modules/models/params.h"
#include "modules/models/pixel_infer.h"
#include "modules/models/pixel_model.h"
#include "modules/models/mapping.h"

namespace vuo {

// The built-in kind `pixel_classifier`: nine own settings, then the picture-model settings.
ArchitectureRecord pixel_classifier_architecture();

JobKind pixel_train_job_kind();
JobKind pixel_classify_job_kind();

// The band choice of the settings: `bands`, `band_names` and `indices` (at most 16 each), each index known.
Result<void> check_band_names(const Json& settings);

// A labelled feature as the pixel sampler reads it: {"geometry", "label", "properties"}.
Json feature_shape(const FeatureRecord& feature);

struct JobModel {
    Document model;
    Document architecture;
};
// The payload's `model`, switched on, of the kind "pixel_classifier".
Result<JobModel> load_job_model(const Context& ctx, const Json& payload);

// Queues `kind` titled "<title word> <model name>" with the payload's non-null members and the model's id.
Result<Json> enqueue_pixel_job(const Context& ctx, const std::string& kind, const std::string& title_word,
                               const Document& model, Json payload);

Result<Json> start_pixel_train(const Context& ctx, const Document& model, const Json& args);
Result<Json> pixel_train_job(const JobContext& job);

// A picture chosen for a job, with the larger sensitivity of its file and of the raster source it was
// chosen through: what is made from it must be kept at least as secret.
struct JobPicture {
    ResolvedPicture resolved;
    std::int64_t sensitivity = 0;
};
Result<JobPicture> resolve_job_picture(const Context& ctx, const std::string& id);

struct PixelTrainInputs {
    JobPicture picture;
    std::vector<FeatureRecord> features;
    Json settings;
    std::uint64_t seed = 1;
    Document model;
    Document source;
};

// {"metrics", "version"}, or the error that stopped it (after the refund).
Result<Json> run_pixel_training(const JobContext& job, const Context& ctx, const Document& model,
                                const Document& source, const JobPicture& picture, const Json& settings,
                                std::uint64_t seed);
Result<Json> train_and_save_pixel_model(const JobContext& job, const Context& ctx, const std::string& action,
                                        double quantity, const std::string& model_id, const PixelTrainInputs& inputs);
// Status "failed" and `meta.error`; a failure of this change itself is dropped.
void mark_pixel_model_failed(const Context& ctx, const Document& model, const std::string& message);
Json model_meta_without_error(const Document& model);

Result<Json> start_pixel_classify(const Context& ctx, const Document& model, const Json& args);
Result<Json> pixel_classify_job(const JobContext& job);
Result<Json> classify_picture(const JobContext& job, const Context& owner, const Document& model_doc,
                              const PixelModel& model, const JobPicture& picture, const PixelWindow& window);

}  // namespace vuo
