#include "modules/ingestion/geojson_rows.h"

#include "kernel/features/feature_object.h"
#include "kernel/features/geojson.h"

namespace vuo {

Result<bool> geojson_item_row(Json&& item, NewFeature& row, std::string& refusal) {
    // The usual item, one feature or geometry, gives up its parts instead of having them copied; the
    // answer is the one geojson_items gives for it.
    if (item.is_object()) {
        auto type = item.find("type");
        if (type != item.end() && type->is_string() && type->get_ref<const std::string&>() != "FeatureCollection") {
            auto one = read_feature_object(std::move(item));
            if (!one) {
                refusal = one.error().message;
                return false;
            }
            row = std::move(*one);
            return true;
        }
    }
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
