#pragma once
// A feature read from an item the caller hands over (a table reader's parsed list element).
#include "kernel/error.h"
#include "kernel/features/feature_store.h"
#include "kernel/json.h"

namespace vuo {

// read_feature_object (kernel/features/geojson.h) with the properties and geometry moved out of the item.
Result<NewFeature> read_feature_object(Json&& item);

}  // namespace vuo
