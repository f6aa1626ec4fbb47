#pragma once
// Members of a JSON object read without copying and without throwing: none where the value is not an object,
// the member is missing or it has another type.
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "kernel/json.h"

namespace vuo {

inline const Json* json_member(const Json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

inline const std::string* json_text_member(const Json& object, const char* key) {
    const Json* value = json_member(object, key);
    return value && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

// A whole number in the signed 64-bit range; a fraction, a text or a larger number is none.
inline std::optional<std::int64_t> json_whole_member(const Json& object, const char* key) {
    const Json* value = json_member(object, key);
    if (!value) return std::nullopt;
    if (value->is_number_unsigned()) {
        auto u = value->get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (value->is_number_integer()) return value->get<std::int64_t>();
    return std::nullopt;
}

}  // namespace vuo
