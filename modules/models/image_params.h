#pragma once
// The settings of ONNX picture models: their built-in kind with its parameter schema, the reader of a
// model's stored settings and the thresholds one run may change.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/document.h"
#include "kernel/error.h"
#include "kernel/json.h"
#include "modules/models/params.h"

namespace vuo {

// The built-in kind `image_onnx`: seventeen own settings, then the picture-model settings.
ArchitectureRecord image_model_param_schema();

enum class PictureTask { detect, segment, classify };
enum class ChannelOrder { nchw, nhwc };
enum class BoxFormat { unset, xywh, xyxy };

// A fixed divisor, or a stretch of each band between its 2nd and 98th percentile.
struct PictureScale {
    bool automatic = false;
    double divisor = 255.0;
};

// A model's `params` as one run or check reads them; neither `file` nor `config_mode` is kept.
struct PictureModelSettings {
    PictureTask task = PictureTask::detect;
    std::vector<std::uint64_t> bands;  // counting from 1; repeats allowed
    std::vector<std::string> classes;
    std::uint64_t input_size = 640;
    PictureScale scale;
    std::optional<std::vector<float>> mean;
    std::optional<std::vector<float>> std;
    float score_threshold = 0.25f;
    float iou_threshold = 0.45f;
    double overlap = 0.2;
    ChannelOrder channel_order = ChannelOrder::nchw;
    BoxFormat box_format = BoxFormat::unset;
    std::uint64_t min_cells = 16;
    double simplify = 1.0;
    std::int64_t background_class = 0;
};

inline constexpr std::size_t kMaxPictureBands = 16;

// Null (a missing `params`) reads the defaults and then fails on `bands`.
Result<PictureModelSettings> read_picture_model_settings(const Json& params);
// No list, or exactly one 32-bit number per band; `name` is the setting the errors name.
Result<std::optional<std::vector<float>>> read_per_band_numbers(const Json& value, std::string_view name,
                                                                std::size_t band_count);

// A run may change `score_threshold` or `iou_threshold` only on a model in manual mode, each within 0..1.
Result<void> check_run_overrides(const Document& model, const Json& args);
// The thresholds taken from the run's arguments where they are numbers; the rest as it is.
PictureModelSettings apply_run_overrides(PictureModelSettings settings, const Json& args);
// Entry `index` of `classes`, else "class_<index>".
std::string class_name(const PictureModelSettings& settings, std::size_t index);
// The names, in their order, whose value in `object` exists and is not null.
std::vector<std::string> present_keys(const Json& object, const std::vector<std::string>& names);

}  // namespace vuo
