#pragma once
// Picture pixel classifiers learnt from drawn samples: the random forest or logistic fit, and the metrics
// that say how well the held-back pixels were told apart. No input or output of its own.
#include <string>
#include <utility>
#include <vector>

#include "kernel/error.h"
#include "kernel/json.h"
#include "modules/models/algo.h"
#include "modules/models/pixel_model.h"
#include "modules/models/pixel_samples.h"

namespace vuo {

// "band<n>" per band in input order, then each index's name.
std::vector<std::string> pixel_feature_names(const FeatureSpec& spec);

struct TrainedPixelModel {
    PixelModel model;
    Json metrics;
};

// `overrides` (an object, or null) replace entries of the samples' settings for this fit only. The only
// error is the one `progress` returns.
Result<TrainedPixelModel> train_pixel_model(const PixelSamples& samples, const Json& overrides,
                                            const FitProgress& progress);

// The metrics of a trained model over the samples' test rows (their training rows when none were held back).
Json pixel_model_metrics(const PixelSamples& samples, const PixelModel& model, const std::vector<double>& importances);

}  // namespace vuo
