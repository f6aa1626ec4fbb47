#pragma once
// Reading one property of a stored feature as text.
#include <optional>
#include <string>

#include "kernel/document.h"

namespace vuo {

// The value under `key` in the document's "properties" object: a text as it is, any other value as its
// compact JSON text; none without such an object or key.
std::optional<std::string> feature_property_text(const Document& feature, const std::string& key);

}  // namespace vuo
