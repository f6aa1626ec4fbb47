#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace vuo {

// xorshift64*: training, sampling and forests must draw the same numbers on every build, which no
// <random> engine or distribution promises across library versions.
class SeededRandom {
public:
    explicit SeededRandom(std::uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ULL | 1ULL) {}

    std::uint64_t next() {
        state_ ^= state_ >> 12;
        state_ ^= state_ << 25;
        state_ ^= state_ >> 27;
        return state_ * 0x2545F4914F6CDD1DULL;
    }

    // Still takes its step for m == 0, so sequences stay aligned whatever a caller passes.
    std::uint64_t below(std::uint64_t m) {
        std::uint64_t value = next();
        return m == 0 ? 0 : value % m;
    }

    double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

    template <typename T>
    void shuffle(std::vector<T>& items) {
        if (items.size() < 2) return;
        for (std::size_t i = items.size() - 1; i >= 1; --i) {
            std::size_t j = static_cast<std::size_t>(below(i + 1));
            std::swap(items[i], items[j]);
        }
    }

    std::uint64_t state() const { return state_; }

private:
    std::uint64_t state_;
};

}  // namespace vuo
