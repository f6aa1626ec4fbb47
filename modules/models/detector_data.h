#pragma once
// A detector's training set from a labeling project: its work areas cut into chips of at most 640 pixels,
// the labelled objects written into the chips they lie in, every fourth area (or the last of two or three)
// held out for checking, in the folder layout the trainer reads (data.yaml, PNG images, YOLO label files).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kernel/document.h"
#include "kernel/error.h"
#include "kernel/features/feature_store.h"
#include "kernel/json.h"
#include "modules/geo/geotiff.h"

namespace vuo {

inline constexpr std::uint32_t kTrainingChipSize = 640;

struct LabelledBox {
    std::uint64_t class_index = 0;
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // picture pixels when read, chip pixels once in a chip
};

struct WorkAreaWindow {
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};

struct TrainingChip {
    std::vector<LabelledBox> boxes;
    std::uint32_t x = 0, y = 0, width = 0, height = 0;
    bool held_out = false;
};

struct TrainingFigures {
    std::uint64_t boxes_learned = 0, boxes_tested = 0, boxes_outside = 0, chips = 0;
};

// The project's object classes, in order: entries of `classes` with a text name, shape polygon or box and a
// role other than "area".
std::vector<std::string> object_class_names(const Json& project);

std::vector<WorkAreaWindow> work_area_windows(const std::vector<FeatureRecord>& features, const Picture& picture);
std::optional<LabelledBox> labelled_box(const FeatureRecord& feature, const std::vector<std::string>& classes,
                                        const Picture& picture);
std::vector<LabelledBox> labelled_boxes(const std::vector<FeatureRecord>& features,
                                        const std::vector<std::string>& classes, const Picture& picture);

std::vector<TrainingChip> cut_training_chips(const std::vector<WorkAreaWindow>& windows);
// Fills the chips' boxes; answers how many boxes landed in no chip.
std::uint64_t assign_boxes_to_chips(const std::vector<LabelledBox>& boxes, std::vector<TrainingChip>& chips);
TrainingFigures training_figures(const std::vector<TrainingChip>& chips, std::uint64_t outside);
// The largest chip side rounded up to a multiple of 32, at least 64.
std::int64_t training_size(const std::vector<TrainingChip>& chips);

// 255 for 8-bit unsigned samples, else "auto": runs of the model read pictures the way it was taught.
Json training_scale(const Picture& picture);

// The five numbers of one label line, each with six decimals, and its line feed.
std::string label_line(const LabelledBox& box, std::uint32_t width, std::uint32_t height);
// data.yaml for the training folder and the class names.
std::string data_yaml_text(const std::filesystem::path& folder, const std::vector<std::string>& classes);

// Every chip's PNG and label file, then data.yaml. Chip reading errors pass unchanged; file failures are
// internal.
Result<void> write_training_data(const std::filesystem::path& folder, const PicturePtr& picture, const Json& scale,
                                 const std::vector<TrainingChip>& chips, const std::vector<std::string>& classes);
// Copies images/train into images/val and labels/train into labels/val.
Result<void> copy_training_to_val(const std::filesystem::path& folder);

}  // namespace vuo
