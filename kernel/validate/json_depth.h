#pragma once
// Nesting limits for JSON values. SQLite's JSON functions refuse texts nested more than 2000 levels, and
// writing JSON recurses, so such values must never be stored.
#include <cstddef>
#include <optional>
#include <string_view>

#include "kernel/json.h"

namespace vuo {

constexpr std::size_t kMaxJsonDepth = 256;

// True when lists and objects nest more than `limit` levels ([] is one level). No recursion.
bool json_deeper_than(const Json& value, std::size_t limit);

// Parses a whole text without building anything nested more than `limit` levels: none when the text is not
// JSON; otherwise the value, with `too_deep` set when some list or object lay deeper (the value is then partial).
std::optional<Json> parse_json_limited(std::string_view text, std::size_t limit, bool& too_deep);

}  // namespace vuo
