/*
 * Turns feature properties into key texts and pairs a newer feature with an older one through
 * them. The number 7 and the text "7" give the same key. Each pairing shrinks the index, so
 * results depend on the order of calls.
 */
#include "kernel/engine/feature_match.h"

namespace vuo {

std::optional<std::string> feature_property_text(const Document& feature, const std::string& key) {
    if (!feature.data.is_object()) return std::nullopt;
    auto props = feature.data.find("properties");
    if (props == feature.data.end()) return std::nullopt;
    return properties_member_text(*props, key);
}

std::optional<std::string> properties_member_text(const Json& properties, const std::string& key) {
    if (!properties.is_object()) return std::nullopt;
    auto it = properties.find(key);
    if (it == properties.end()) return std::nullopt;
    if (it->is_string()) return it->get<std::string>();
    // The replace handler keeps invalid UTF-8 from throwing. A null value gives the key "null",
    // not none.
    return it->dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::optional<std::pair<std::size_t, std::size_t>> match_by_key(const std::string& key_field, FeatureKeyIndex& index,
                                                                std::size_t position, const Document& newer) {
    auto key = feature_property_text(newer, key_field);
    if (!key) return std::nullopt;
    auto it = index.find(*key);
    if (it == index.end() || it->second.empty()) return std::nullopt;
    std::size_t older = it->second.back();
    // Positions 2 and 5 under one key are answered as 5, then 2; the emptied entry stays and then
    // matches nothing.
    it->second.pop_back();
    return std::make_pair(position, older);
}

}  // namespace vuo
