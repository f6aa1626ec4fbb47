#pragma once
// The statistics an analysis may ask for over a list of numbers, and the check of the names asked for.
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/error.h"
#include "kernel/json.h"

namespace vuo {

// The default list and the order of the names in the error message.
inline constexpr std::array<std::string_view, 6> kKnownStats = {"count", "sum", "mean", "min", "max", "median"};

// The job's "stats" as an array of texts or one comma-separated text, trimmed, blanks dropped; nothing usable
// means all six. The first unknown name is invalid.
Result<std::vector<std::string>> read_stats_list(const Json& args);

// One member per distinct name; "count" an integer, the rest doubles or null (no values, not finite).
// Callers pass finite values only.
Json compute_stats(const std::vector<double>& values, const std::vector<std::string>& stats);

// A double as JSON, null when it is not finite.
Json finite_or_null(double value);

}  // namespace vuo
