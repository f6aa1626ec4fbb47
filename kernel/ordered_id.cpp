/*
 * Reserves a run of consecutive clock-based numbers in a process-wide counter, then writes the low
 * 32 bits of each over the first four of its id's 16 random bytes.
 */
#include "kernel/ordered_id.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>

#include "kernel/random_id.h"

namespace vuo {

std::vector<std::string> new_ordered_ids(std::size_t n) {
    std::vector<std::string> ids;
    if (n == 0) return ids;
    static std::atomic<std::uint64_t> last{0};
    const auto now = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    // Takes n numbers at once; a clock set back repeats none of them.
    std::uint64_t seen = last.load();
    // With last at 1000, the clock at 990 and n = 3, first becomes 1001 and last 1003.
    std::uint64_t first;
    do {
        first = std::max(seen + 1, now);
    } while (!last.compare_exchange_weak(seen, first + n - 1));
    ids.reserve(n);
    const std::string run = random_uuid_bytes_run(n);
    for (std::size_t i = 0; i < n; ++i) {
        std::string b = run.substr(16 * i, 16);
        const auto counter = static_cast<std::uint32_t>(first + i);
        for (int k = 0; k < 4; ++k) b[k] = static_cast<char>(counter >> (24 - 8 * k));
        b[6] = static_cast<char>((static_cast<unsigned char>(b[6]) & 0x0F) | 0x80);
        // The written form of every other id.
        std::string id = lower_hex(b);
        // Inserted from the back, so that a hyphen does not shift the places still to come.
        for (std::size_t at : {20, 16, 12, 8}) id.insert(at, 1, '-');
        ids.push_back(std::move(id));
    }
    return ids;
}

}  // namespace vuo
