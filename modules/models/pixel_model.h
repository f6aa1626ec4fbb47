#pragma once
// Picture pixel classifiers: the model record, its one stored JSON form with the checks a stored model must
// pass, the inputs of one pixel (bands and normalised differences), and the training settings.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "kernel/error.h"
#include "kernel/json.h"
#include "modules/models/fitted.h"

namespace vuo {

inline constexpr std::size_t kPixelModelMaxBands = 16;
inline constexpr std::size_t kPixelModelMaxIndices = 16;
inline constexpr std::size_t kPixelModelMinClasses = 2;
inline constexpr std::size_t kPixelModelMaxClasses = 50;
inline constexpr std::string_view kDamagedPixelModel = "the saved picture model is damaged or incomplete";

// A double rounded to the nearest float; beyond the float range it is an infinity, never undefined.
inline float round_to_float(double value) {
    constexpr double kOverflow = 3.4028235677973366e38;  // the largest float plus half its last step
    if (value >= kOverflow) return std::numeric_limits<float>::infinity();
    if (value <= -kOverflow) return -std::numeric_limits<float>::infinity();
    return static_cast<float>(value);
}

struct IndexDef {
    std::string name;  // trimmed and lower-cased, as the settings wrote it
    std::uint64_t a = 0, b = 0;  // band numbers from 1: (a - b) / (a + b)
    bool operator==(const IndexDef&) const = default;
};

struct FeatureSpec {
    std::uint64_t band_count = 0;
    std::vector<std::uint64_t> bands;  // from 1, in input order
    std::vector<IndexDef> indices;
    std::size_t input_count() const { return bands.size() + indices.size(); }
    bool operator==(const FeatureSpec&) const = default;
};

// One entry per node, node 0 the root. At a leaf `feature` is -1 and `left` the class it votes for.
struct Tree {
    std::vector<std::int16_t> feature;
    std::vector<float> threshold;
    std::vector<std::uint32_t> left;
    std::vector<std::uint32_t> right;
    std::size_t size() const { return feature.size(); }
    bool operator==(const Tree&) const = default;
};

struct Forest {
    std::uint64_t classes = 0;
    std::uint64_t inputs = 0;
    std::vector<Tree> trees;
    bool operator==(const Forest&) const = default;
};

struct PixelModel {
    std::string algorithm;  // "random_forest" or "logistic"
    std::vector<std::string> classes;
    FeatureSpec spec;
    std::optional<Forest> forest;
    std::optional<Logistic> logistic;
    bool operator==(const PixelModel&) const = default;
};

// Which bands to read for a pixel (0-based, ascending, once each) and where each input finds its values.
struct PixelInputPlan {
    std::vector<std::size_t> needed;
    std::vector<std::size_t> band_positions;
    std::vector<std::pair<std::size_t, std::size_t>> index_positions;
};

Json write_pixel_model(const PixelModel& model);
// Every fault gives the one invalid error kDamagedPixelModel. A "logistic" record's forest and a
// "random_forest" record's logistic part are dropped: nothing may reach the classifier unchecked.
Result<PixelModel> read_pixel_model(const Json& value);

Result<FeatureSpec> feature_spec_from_settings(const Json& settings, std::uint64_t band_count);
PixelInputPlan pixel_input_plan(const FeatureSpec& spec);
// `values` holds one value per `needed` band. Refills `out`, so a pixel loop allocates nothing once it grew.
void pixel_inputs(const PixelInputPlan& plan, std::span<const double> values, std::vector<double>& out);
// Per input, the sum of the absolute weights over the weight rows; zeros without a logistic part.
std::vector<double> logistic_importances(const PixelModel& model);

enum class PixelAlgorithm : unsigned char { random_forest, logistic };

struct PixelTrainSettings {
    std::string class_field = "class";
    std::uint64_t samples_per_class = 5000;
    double train_fraction = 0.75;
    std::uint64_t trees = 50;
    std::uint64_t max_depth = 12;
    PixelAlgorithm algorithm = PixelAlgorithm::random_forest;
};

// Never fails: a missing value or one of the wrong JSON kind takes its default.
PixelTrainSettings read_pixel_train_params(const Json& settings);

}  // namespace vuo
