/*
 * Looks up one property of a feature and gives strings unquoted and other values as JSON text,
 * with nothing when the properties object or key is absent.
 */
#include "modules/compute/feature_text.h"

namespace vuo {

std::optional<std::string> feature_property_text(const Document& feature, const std::string& key) {
    if (!feature.data.is_object()) return std::nullopt;
    auto props = feature.data.find("properties");
    if (props == feature.data.end() || !props->is_object()) return std::nullopt;
    auto it = props->find(key);
    if (it == props->end()) return std::nullopt;
    if (it->is_string()) return it->get<std::string>();
    return it->dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace vuo
