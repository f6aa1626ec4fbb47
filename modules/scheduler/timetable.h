#pragma once
// When a scheduled task runs: every so many minutes, daily or weekly at a time of day, always in UTC;
// and the time texts stored in next_run and last_run.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kernel/error.h"
#include "kernel/json.h"

namespace vuo {

using UtcTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::milliseconds>;

inline constexpr std::int64_t kMinEveryMinutes = 5;
inline constexpr std::int64_t kMaxEveryMinutes = 10080;

struct Timetable {
    enum class Repeat : std::uint8_t { every_minutes, daily, weekly };
    Repeat repeat = Repeat::daily;
    std::int64_t minutes = 0;  // every_minutes
    int weekday = 0;           // weekly: 0 is Monday, 6 Sunday
    int time_of_day = 0;       // daily and weekly: seconds since midnight, whole minutes
};

// The timetable of a task's data, or an invalid Error with the message the person editing it sees.
Result<Timetable> check_timetable(const Json& data);
// The `at` member as seconds since midnight: two digits, ":", two digits, white space around allowed.
Result<int> read_time_of_day(const Json& data);
// "mon" 0 .. "sun" 6, exactly; anything else gives none.
std::optional<int> parse_weekday(std::string_view text);

// The first run strictly after now (every_minutes: now plus the interval, keeping now's seconds).
UtcTime timetable_next(const Timetable& timetable, UtcTime now);

// The clock's now, to the millisecond.
UtcTime utc_now();
// The form of now_text: 2024-05-01T09:30:00.000Z.
std::string format_time_text(UtcTime t);
// An RFC 3339 date and time with any offset; a bare date or anything else gives none.
std::optional<UtcTime> parse_time_text(std::string_view text);

}  // namespace vuo
