/*
 * Adds one shared offset to the system's wall and monotonic clocks, so moving time shifts both by
 * the same amount.
 */
#include "kernel/clock.h"

#include <date/date.h>

#include <atomic>

namespace vuo {

// Atomic because threads may read the time while a test moves it. Relaxed order is enough, since
// no other data depends on this value.
static std::atomic<std::int64_t> offset_ms{0};

std::chrono::system_clock::time_point wall_now() {
    return std::chrono::system_clock::now() + std::chrono::milliseconds(offset_ms.load(std::memory_order_relaxed));
}

std::chrono::steady_clock::time_point steady_now() {
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(offset_ms.load(std::memory_order_relaxed));
}

std::int64_t unix_now() {
    // The cast drops the fraction: 1999 ms gives 1.
    return std::chrono::duration_cast<std::chrono::seconds>(wall_now().time_since_epoch()).count();
}

std::int64_t wall_millis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(wall_now().time_since_epoch()).count();
}

std::string time_text_of_millis(std::int64_t millis) {
    // Milliseconds reach the year 9999; the system clock's nanoseconds stop in 2262.
    return date::format("%FT%TZ", date::sys_time<std::chrono::milliseconds>(std::chrono::milliseconds(millis)));
}

// Moves add up: 1000 ms and then 500 ms leave an offset of 1500 ms.
void advance_clock(std::chrono::milliseconds by) { offset_ms.fetch_add(by.count(), std::memory_order_relaxed); }

void reset_clock() { offset_ms.store(0, std::memory_order_relaxed); }

}  // namespace vuo
