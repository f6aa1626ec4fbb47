#pragma once
// The seeded random forest of picture pixel classifiers, and the class of one pixel's inputs for a whole
// pixel model. The same samples, labels, settings and seed give the same trees on every build.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "kernel/error.h"
#include "modules/models/algo.h"
#include "modules/models/pixel_model.h"

namespace vuo {

struct ForestSettings {
    std::uint64_t trees = 50;
    std::uint64_t max_depth = 12;
    std::uint64_t seed = 0;
};

struct GrownForest {
    Forest forest;
    std::vector<double> importances;  // shares of the impurity decrease per input: sum 1, or all 0
};

// A tree's bootstrap: at most this many draws, however many samples there are.
inline constexpr std::size_t kForestBootstrapDraws = 5000;

// How many inputs must give a candidate before a node's search stops: ceil(sqrt(F)), within 1..F.
std::size_t forest_search_inputs(std::size_t inputs);

// IEEE 754 total order keys: -0 before +0, NaN of clear sign after every number.
std::uint32_t float_total_order_key(float value);
std::uint64_t double_total_order_key(double value);

// `samples` are views of the caller's rows (at least one, each at least as long as the first), `labels`
// one class below `classes` per sample. The only error is the one `progress` returns.
Result<GrownForest> grow_forest(std::span<const std::span<const double>> samples, std::span<const std::uint8_t> labels,
                                std::uint64_t classes, const ForestSettings& settings, const FitProgress& progress);

// The class of one input vector: the forest's majority vote (ties to the lowest class), else the logistic
// part's best score (ties to the highest row). `votes` is the caller's scratch list, grown only once.
std::uint32_t predict_pixel_class(const PixelModel& model, std::span<const double> values,
                                  std::vector<std::uint32_t>& votes);

}  // namespace vuo
