#pragma once
// Features read from items the caller hands over (a table reader's parsed list element, a parsed file).
#include <vector>

#include "kernel/error.h"
#include "kernel/features/feature_store.h"
#include "kernel/json.h"

namespace vuo {

// read_feature_object (kernel/features/geojson.h) with the properties and geometry moved out of the item.
Result<NewFeature> read_feature_object(Json&& item);
// geojson_items (kernel/features/geojson.h) moving each item's parts out of the value.
Result<std::vector<NewFeature>> geojson_items(Json&& value);

}  // namespace vuo
