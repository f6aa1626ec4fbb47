#pragma once
// The one reader of dates and times that come from outside.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kernel/error.h"

namespace vuo {

// A trimmed RFC 3339 date and time (separator "T", "t" or a blank; "Z", "z" or an offset) converted to UTC,
// or a date YYYY-MM-DD meaning midnight UTC. The answer reads like 2026-10-21T09:30:00.000Z (milliseconds,
// further digits cut off). Anything else: invalid "must be a date like 2026-10-21 or a time like 2026-10-21T09:30:00Z".
Result<std::string> parse_date_or_time(std::string_view text);

// An RFC 3339 date and time (as above, no bare date) as milliseconds since 1970-01-01 UTC, or none.
std::optional<std::int64_t> instant_millis(std::string_view text);

}  // namespace vuo
