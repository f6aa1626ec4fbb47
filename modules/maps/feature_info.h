#pragma once
// What is here: the stored features of one source nearest to a point, for a map pop-up.
#include <optional>

#include "kernel/context.h"
#include "kernel/document.h"
#include "kernel/error.h"
#include "kernel/json.h"

namespace vuo {

// At most five features within `tolerance_km` of (`lon`, `lat`), nearest first, as a FeatureCollection whose
// Features carry "distance_km".
Result<Json> feature_info(const Context& ctx, const Json& args);
// Kilometres from the point to the stored feature (0 inside it, else to its nearest vertex); none without a
// usable geometry.
std::optional<double> feature_distance_km(const Document& feature, double lon, double lat);

}  // namespace vuo
