#pragma once
// One GeoJSON item of a file as one feature row.
#include <string>

#include "kernel/error.h"
#include "kernel/features/feature_store.h"
#include "kernel/json.h"

namespace vuo {

// True with the row; false with the refusal of this item (the read goes on); an Error ends the read. The
// item's parts may be moved into the row.
Result<bool> geojson_item_row(Json&& item, NewFeature& row, std::string& refusal);

}  // namespace vuo
