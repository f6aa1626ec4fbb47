#pragma once
// libonnx and OpenCV cost every start of the program a good part of a second, so the loading and running of
// ONNX picture models lives in a library of its own, libvuo_onnx.so beside the program, opened the first
// time a model is loaded. This table is all the library shows.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "modules/models/image_onnx.h"

namespace vuo {

inline constexpr int kOnnxRuntimeTableVersion = 2;

struct OnnxRuntimeTable {
    int version;
    Result<OnnxPictureModel> (*load_path)(const std::filesystem::path&, const PictureModelSettings&);
    Result<OnnxPictureModel> (*load_bytes)(std::string_view, const PictureModelSettings&);
    Result<std::vector<ModelOutput>> (*run)(const OnnxPictureModel&, std::span<const float>);
    int (*thread_count)();
    std::uint64_t (*model_bytes)(const OnnxPictureModel&);
    void (*side_by_side)(std::size_t, const std::function<void(std::size_t)>&);
};

}  // namespace vuo
