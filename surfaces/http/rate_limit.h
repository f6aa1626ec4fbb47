#pragma once
// Fixed 60-second request windows per key ("login:<ip>", "anonymous:<ip>"), shared by every request.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

namespace vuo {

using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

struct RateWindow {
    std::chrono::steady_clock::time_point start;
    std::uint32_t count = 0;
};

struct RateLimitTable {
    explicit RateLimitTable(MonotonicClock clock_in = {});
    MonotonicClock clock;
    std::mutex mutex;
    std::unordered_map<std::string, RateWindow> windows;
};

inline constexpr std::size_t kRatePruneAbove = 10000;

// Counts one request for the key, refused ones included; true while the window's count is within the limit.
bool rate_limit_hit(RateLimitTable& table, const std::string& key, std::uint32_t limit);

// Drops every window that started 60 or more whole seconds before now. The caller holds the table's lock.
void prune_rate_limits(std::unordered_map<std::string, RateWindow>& windows, std::chrono::steady_clock::time_point now);

}  // namespace vuo
