#pragma once
// Pairing features of a newer source with those of an older one by a key property.
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kernel/document.h"

namespace vuo {

// The value under `key` in the document's "properties" object: a text as it is, any other value as its
// compact JSON text; none without such an object or key.
std::optional<std::string> feature_property_text(const Document& feature, const std::string& key);
// The same rule on a feature's properties value itself.
std::optional<std::string> properties_member_text(const Json& properties, const std::string& key);

// Older features by key text: their positions in the order they were added.
using FeatureKeyIndex = std::map<std::string, std::vector<std::size_t>>;

// (position, older position) when an unpaired older feature has the same key text; the one added last goes
// first, and it is taken out of the index so each older feature is paired at most once.
std::optional<std::pair<std::size_t, std::size_t>> match_by_key(const std::string& key_field, FeatureKeyIndex& index,
                                                                std::size_t position, const Document& newer);

}  // namespace vuo
