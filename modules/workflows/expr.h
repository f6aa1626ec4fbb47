#pragma once
// The small template language of workflow steps: {{ dotted.path }} placeholders filled from a run's
// values, and the {path, op, value} conditions that steps and event triggers test. Pure functions over
// JSON: nothing here reads the database or fails; what cannot be resolved becomes null, empty text or false.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/json.h"

namespace vuo {

// One placeholder inside a text: the bytes [begin, end) and the path between the braces, trimmed of ASCII
// white space at both ends (a view into the scanned text).
struct PlaceholderMatch {
    std::size_t begin = 0;
    std::size_t end = 0;
    std::string_view path;
};

// The leftmost placeholder that starts at or after `from`: "{{", optional white space, a path without
// braces, optional white space, "}}".
std::optional<PlaceholderMatch> next_placeholder(std::string_view text, std::size_t from = 0);

// The value at a dotted path, or nullptr when the path finds nothing; the pointer refers into `root`, and a
// found null is a pointer to that null. Objects are entered by member name byte for byte, lists by a decimal
// index ("+1" and "01" are 1); any other value ends the walk with nothing. "a..b" has three segments.
const Json* resolve_path(const Json& root, std::string_view path);

// How a value is written into a longer text: null is empty, a text is itself, anything else compact JSON.
std::string placeholder_text(const Json& value);

// A copy of `value` with every placeholder in its texts (never in member names) resolved against `context`.
// A text that is exactly one placeholder takes the found value with its own type (null when nothing is
// found); any other text stays text with each placeholder replaced by placeholder_text, or removed.
Json fill_placeholders(const Json& value, const Json& context);

// The paths of the placeholders of one text, left to right, repeats kept.
std::vector<std::string> placeholder_paths(std::string_view text);

enum class Comparison { less, equal, greater, incomparable };

// Texts byte by byte, numbers as doubles; any other pair is incomparable.
Comparison compare_values(const Json& a, const Json& b);

// Equality of JSON values with numbers kept apart by form: integers equal integers of the same value,
// fractions equal fractions, never each other. Texts byte for byte, lists in order, objects by member.
bool json_values_equal(const Json& a, const Json& b);

// One condition {path, op, value} against `context`. A missing or unknown op is false.
bool match_conditions(const Json& condition, const Json& context);

}  // namespace vuo
