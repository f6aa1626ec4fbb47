#include "kernel/engine/feature_match.h"

#include "modules/compute/feature_text.h"

namespace vuo {

std::optional<std::pair<std::size_t, std::size_t>> match_by_key(const std::string& key_field, FeatureKeyIndex& index,
                                                                std::size_t position, const Document& newer) {
    auto key = feature_property_text(newer, key_field);
    if (!key) return std::nullopt;
    auto it = index.find(*key);
    if (it == index.end() || it->second.empty()) return std::nullopt;
    std::size_t older = it->second.back();
    it->second.pop_back();
    return std::make_pair(position, older);
}

}  // namespace vuo
