/*
 * Works out a map's data after a change and reads whole numbers from it without throwing on odd
 * input.
 */
#include <limits>

#include "modules/maps/maps.h"

namespace vuo {

Json data_after_change(const Json& stored, const Json& change) {
    Json merged = stored.is_object() ? stored : Json::object();
    if (!change.is_object()) return merged;
    for (const auto& item : change.items()) {
        // Null removes the key; any other value, nested objects included, replaces the old one
        // whole.
        if (item.value().is_null()) merged.erase(item.key());
        else merged[item.key()] = item.value();
    }
    return merged;
}

std::int64_t whole_number_or_zero(const Json& data, const char* key) {
    if (!data.is_object()) return 0;
    auto it = data.find(key);
    if (it == data.end() || !it->is_number_integer()) return 0;
    // Above 9223372036854775807 the conversion would turn negative.
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
        return 0;
    return it->get<std::int64_t>();
}

}  // namespace vuo
