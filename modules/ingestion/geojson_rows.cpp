#include "modules/ingestion/geojson_rows.h"

namespace vuo {

// GeoJSON items become rows through the feature store's own reader of GeoJSON, which this build lacks.
Result<bool> geojson_item_row(const Json&, NewFeature&, std::string&) {
    return unavailable("Reading GeoJSON features is not in this build yet.");
}

}  // namespace vuo
