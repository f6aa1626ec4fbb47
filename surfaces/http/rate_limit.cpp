/*
 * Counts requests per key in fixed windows under one mutex. Stale windows are swept only when the
 * table has grown past its threshold, so a quiet table keeps them.
 */
#include "surfaces/http/rate_limit.h"

#include <limits>

namespace vuo {

RateLimitTable::RateLimitTable(MonotonicClock clock_in) : clock(std::move(clock_in)) {
    if (!clock) clock = [] { return std::chrono::steady_clock::now(); };
}

static std::int64_t whole_seconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

void prune_rate_limits(std::unordered_map<std::string, RateWindow>& windows, std::chrono::steady_clock::time_point now) {
    std::erase_if(windows, [&](const auto& entry) { return whole_seconds(now - entry.second.start) >= 60; });
}

bool rate_limit_hit(RateLimitTable& table, const std::string& key, std::uint32_t limit) {
    auto now = table.clock();
    std::lock_guard<std::mutex> g(table.mutex);
    if (table.windows.size() > kRatePruneAbove) prune_rate_limits(table.windows, now);
    auto [it, fresh] = table.windows.try_emplace(key, RateWindow{now, 0});
    RateWindow& w = it->second;
    // Seconds are truncated: 59.9 s after the start still counts as 59 and stays in the window,
    // while 60 s restarts it with this request as the first.
    if (!fresh && whole_seconds(now - w.start) >= 60) {
        w.start = now;
        w.count = 1;
    } else if (w.count < std::numeric_limits<std::uint32_t>::max()) {
        // Stopping at the maximum keeps the count from wrapping to 0, which would let a refused
        // key back in.
        ++w.count;
    }
    return w.count <= limit;
}

}  // namespace vuo
