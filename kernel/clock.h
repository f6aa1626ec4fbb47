#pragma once
// The one clock of the process: wall time for time texts and Unix seconds, monotonic time for throttles.
// Tests move it forward instead of waiting.
#include <chrono>
#include <cstdint>
#include <string>

namespace vuo {

std::chrono::system_clock::time_point wall_now();
std::chrono::steady_clock::time_point steady_now();
// Whole seconds since 1970-01-01 UTC.
std::int64_t unix_now();

// Milliseconds since 1970-01-01 UTC on the wall clock.
std::int64_t wall_millis();
// The time text (2024-05-01T10:20:30.123Z) of any instant given in milliseconds since 1970 up to
// 9999-12-31T23:59:59.999Z. The time text of the clock's now is `now_text` (kernel/document.h).
std::string time_text_of_millis(std::int64_t millis);

// Tests only: moves both clocks forward (or back, for a negative amount) for the whole process.
void advance_clock(std::chrono::milliseconds by);
// Tests only: puts both clocks back on the system's time.
void reset_clock();

}  // namespace vuo
