#pragma once
// An ONNX picture model loaded for one run or one check: the checks of its one input against the settings,
// and runs on one chip at a time. The ONNX classes stay in image_onnx.cpp, the executor in onnx_engine.cpp.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/error.h"
#include "modules/models/image_params.h"
#include "modules/models/onnx_engine.h"

namespace vuo {

struct OnnxPictureModel {
    std::vector<std::string> output_names;  // in output order; empty for an unnamed output
    EnginePlanPtr plan;
    std::uint64_t bands = 0;
    std::uint64_t input_size = 0;
    ChannelOrder channel_order = ChannelOrder::nchw;
};

// One answer of the model for one chip, in the tensor's own row-major order.
struct ModelOutput {
    std::string name;
    std::vector<std::uint64_t> shape;
    std::vector<float> values;
};

// Files past this are refused before a byte is read.
inline constexpr std::uint64_t kMaxOnnxModelBytes = 1073741824;
// No tensor of the fixed model may hold more values than this (1 GiB of f32).
inline constexpr std::uint64_t kMaxOnnxTensorValues = 268435456;

// Reads only the length of `bands`, `input_size` and `channel_order` of the settings.
Result<OnnxPictureModel> load_onnx_picture_model(const std::filesystem::path& path,
                                                 const PictureModelSettings& settings);
// The same on a model's bytes already in memory.
Result<OnnxPictureModel> load_onnx_picture_model_bytes(std::string_view bytes, const PictureModelSettings& settings);

// `chip` holds bands x size x size values, band-major, already scaled.
Result<std::vector<ModelOutput>> run_model_on_chip(const OnnxPictureModel& model, std::span<const float> chip);

// At most the bytes one loaded model holds while it runs (weights and working buffers); 0 when unknown.
std::uint64_t onnx_model_bytes(const OnnxPictureModel& model);
// Calls work(0) … work(count − 1) at once, each on a thread of the executor, and returns when all have
// ended. A model run inside keeps to its thread, so each part should run a model of its own; one model
// serves one part at a time. `work` must not throw.
void run_models_side_by_side(std::size_t count, const std::function<void(std::size_t)>& work);

// The causes joined with ": ", up to the first line break, at most 160 characters.
std::string short_error_text(const EngineError& error);
Error cannot_run_error(const EngineError& error);
Result<ModelOutput> model_output_numbers(EngineTensor tensor, std::size_t position,
                                         const std::vector<std::string>& names);

}  // namespace vuo
