#pragma once
// What a detection model answers for one chip, read as boxes: the decoders of the combined and the separate
// layouts, the overlap suppression that keeps a box found twice once, and the map feature of one box.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/error.h"
#include "kernel/geom/geometry.h"
#include "kernel/json.h"
#include "modules/geo/geotiff.h"
#include "modules/models/image_onnx.h"
#include "modules/models/image_params.h"

namespace vuo {

// In chip pixels as the model gives them, or in picture pixels once moved; never clipped, corners in the
// wrong order kept.
struct Detection {
    std::uint64_t cls = 0;
    float x1 = 0, y1 = 0, x2 = 0, y2 = 0;
    float score = 0;  // finite, at least the score threshold
};

inline constexpr std::size_t kMaxChipDetections = 1000;

// Best first, at most 1000, each at or above `score_threshold`.
Result<std::vector<Detection>> decode_detections(const std::vector<ModelOutput>& outputs,
                                                 const PictureModelSettings& settings);

// The first output whose lower-cased name holds any of the words.
const ModelOutput* find_output_by_name(const std::vector<ModelOutput>& outputs,
                                       std::initializer_list<std::string_view> words);

// Intersection over union; a NaN edge is ignored by the minimum and maximum.
double box_overlap(const Detection& a, const Detection& b);

// Best first; a box goes when a kept box of its class sharing a grid cell with it overlaps it by more than
// `iou_threshold`.
std::vector<Detection> suppress_overlaps(std::vector<Detection> boxes, float iou_threshold);

// The box's corners in longitude and latitude, closed: its first corner, across, down, back and the first
// again; nothing when a corner has no finite longitude.
std::optional<Ring> detection_ring(const Picture& picture, const Detection& box);
// {"class", "picture", "score"} of a box.
Json detection_properties(const Detection& box, const PictureModelSettings& settings, const std::string& picture_name);
// {"geometry": Polygon of its ring, "label", "properties"} of a box in picture pixels; nothing when a corner has
// no finite longitude.
std::optional<Json> detection_feature(const Picture& picture, const Detection& box,
                                      const PictureModelSettings& settings, const std::string& picture_name);

// Half away from zero at 4 decimals, on the 64-bit value.
double round_score(double value);

}  // namespace vuo
