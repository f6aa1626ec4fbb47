#pragma once
// Four numbers at once for a logistic model's answers, which work four labels to a vector: each lane's exp is
// the C library's own std::exp, so an answer is the same bit for bit as when its labels go one at a time.
#include <cmath>

#if defined(__x86_64__) && defined(__GNUC__)
#define VUO_LANE_EXP 1
#include <immintrin.h>
#endif

namespace vuo {

// True when the processor has the vector instructions the four-label loops use.
inline bool lane_exp_available() {
#ifdef VUO_LANE_EXP
    static const bool available = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    return available;
#else
    return false;
#endif
}

#ifdef VUO_LANE_EXP
__attribute__((target("avx2,fma"))) inline __m256d exp4(__m256d x) {
    alignas(32) double lanes[4];
    _mm256_store_pd(lanes, x);
    for (double& v : lanes) v = std::exp(v);
    return _mm256_load_pd(lanes);
}
#endif

}  // namespace vuo
