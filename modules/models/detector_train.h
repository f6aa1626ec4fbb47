#pragma once
// The job "detector.train": a labeling project's work areas and boxes become training chips, the outside
// trainer learns a YOLO11 detector from them, and its ONNX file becomes a ready `image_onnx` model that the
// picture model run reads at once.
#include <chrono>
#include <string>
#include <vector>

#include "kernel/context.h"
#include "kernel/document.h"
#include "kernel/error.h"
#include "kernel/json.h"
#include "kernel/registry/registry.h"
#include "modules/models/detector_trainer.h"

namespace vuo {

JobKind detector_train_job_kind();

Result<Json> train_detector_job(const JobContext& job);
// The same with another time limit for the trainer.
Result<Json> train_detector(const JobContext& job, std::chrono::seconds trainer_limit);

// The model's architecture loads and is "image_onnx".
bool is_picture_model(const Context& ctx, const Document& model);
// One of the documents belongs to the context's organisation (or both have none).
bool model_name_taken(const std::vector<Document>& found, const Context& ctx);

// What the job gathered before the trainer ran, for saving its model.
struct TrainedDetectorInputs {
    std::string name;
    std::vector<std::string> classes;
    std::string project_name;
    double pixel_size_m = 0;
    const Document* replaced = nullptr;  // the model being retrained, or none
};
// Stores the ONNX file (read from `onnx` in 1 MiB pieces) and creates the model or replaces the `params`
// of the one being retrained; answers the stored model.
Result<Document> save_trained_detector(const Context& owner, const TrainedDetectorInputs& inputs, const Json& scale,
                                       const std::filesystem::path& onnx);

}  // namespace vuo
