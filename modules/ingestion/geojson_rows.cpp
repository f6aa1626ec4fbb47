#include "modules/ingestion/geojson_rows.h"

#include "kernel/features/geojson.h"

namespace vuo {

Result<bool> geojson_item_row(const Json& item, NewFeature& row, std::string& refusal) {
    auto rows = geojson_items(item);
    if (!rows) {
        // The item is always the first feature of its own reading.
        std::string message = rows.error().message;
        const std::string first = "feature 1: ";
        if (message.rfind(first, 0) == 0) message.erase(0, first.size());
        refusal = std::move(message);
        return false;
    }
    if (rows->size() != 1) {
        refusal = "this item is not a single feature";
        return false;
    }
    row = std::move(rows->front());
    return true;
}

}  // namespace vuo
