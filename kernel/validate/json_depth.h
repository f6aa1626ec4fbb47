#pragma once
// Nesting limits for JSON values, and the one reader of JSON text that does not come from our own database.
// SQLite's JSON functions refuse texts nested more than 2000 levels, and copying or writing JSON recurses, so
// such values must never be built, let alone stored.
#include <cstddef>
#include <limits>
#include <optional>
#include <string_view>

#include "kernel/error.h"
#include "kernel/json.h"

namespace vuo {

constexpr std::size_t kMaxJsonDepth = 256;
inline constexpr std::string_view kJsonTooDeep = "JSON is nested too deeply";

// True when lists and objects nest more than `limit` levels ([] is one level). No recursion.
bool json_deeper_than(const Json& value, std::size_t limit);

// Parses a whole text without building anything nested more than `limit` levels: none when the text is not
// JSON; otherwise the value, with `too_deep` set when some list or object lay deeper (the value is then partial).
// Reads to the end, so that a deep text which is no JSON can be told apart from deep JSON.
std::optional<Json> parse_json_limited(std::string_view text, std::size_t limit, bool& too_deep);

enum class JsonFault : unsigned char { none, not_json, too_deep, duplicate_member, too_many_values };

// What a reader of stored records from elsewhere (model bundles, fitted models) may refuse besides nesting:
// the library keeps the last of two equal member names silently, and a huge text would be built whole.
struct JsonReadLimits {
    std::size_t depth = kMaxJsonDepth;
    bool refuse_duplicate_members = false;
    // Numbers, texts, true/false/null and containers together; parsing stops at the one past this.
    std::size_t max_values = std::numeric_limits<std::size_t>::max();
};

// Parses a whole text and stops at the first list or object deeper than `limits.depth`, the first member name
// already seen in the same object (when refused), or the value past `limits.max_values`, before building it.
// None with `fault` set on any of these or when the text is not one JSON value. `values_read`, when given,
// receives how many values had been met when reading ended.
std::optional<Json> parse_json_limited(std::string_view text, const JsonReadLimits& limits, JsonFault& fault,
                                       std::size_t* values_read = nullptr);

// Request bodies, command-line values and files, other servers' answers: every such text is read here.
// Parsing stops at the first list or object deeper than kMaxJsonDepth levels (`fault` too_deep), so a hostile
// text costs no more than its first 256 levels. None with `fault` set when the text is not one JSON value.
std::optional<Json> read_json_text(std::string_view text, JsonFault& fault);

// The same as a Result: invalid "JSON is nested too deeply", or invalid `not_json` for a text that is no JSON.
Result<Json> read_outside_json(std::string_view text, std::string_view not_json);

}  // namespace vuo
