#pragma once
// The best choice of an auto model run saved as an ordinary model: the table of a table run, the pixel
// settings of a picture run, and the two savers that fit or train the best choice again and store it.
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "kernel/context.h"
#include "kernel/document.h"
#include "kernel/error.h"
#include "kernel/features/feature_store.h"
#include "kernel/json.h"
#include "modules/geo/picture.h"
#include "modules/models/pixel_model.h"
#include "modules/models/train.h"

namespace vuo {

// The run's input columns and its answer column as a table: with chosen columns only their members are read,
// without them every feature's properties (never their geometries), to profile the columns.
// `counted`: the source's feature count when the caller has just read it.
Result<TrainingTable> build_run_table(const Context& ctx, const Document& run, const Document& source,
                                      std::optional<std::int64_t> counted = std::nullopt);

// `best` is the run's best record; `metrics` the best trial's, stored with `from_auto_run`.
Result<Document> save_best_table_model(const Context& ctx, const Document& run, const TrainingTable& table,
                                       const Json& best, const Json& metrics);

using CancelCheck = std::function<Status()>;
Result<Document> save_best_picture_model(const Context& ctx, const Document& run, const Document& source,
                                         const std::vector<FeatureRecord>& shapes, const ResolvedPicture& picture,
                                         const Json& best, const CancelCheck& cancelled);

// {"train_fraction": 1 - holdout (0.75 without one)} completed and checked as pixel classifier settings.
Result<Json> picture_run_settings(const Document& run);
Result<Json> check_pixel_settings(const Json& settings);
Json pixel_model_to_json(const PixelModel& model);

}  // namespace vuo
