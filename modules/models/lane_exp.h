#pragma once
// std::exp of four numbers at once, giving bit for bit what the C library gives for each: the library's own
// method (a table of 2^(k/128) and a polynomial of degree 5, with the fused multiply-adds it uses on processors
// that have them), four lanes side by side. Numbers outside the method's main range go to std::exp itself.
// Used only when lane_exp_available() says this processor and this C library answer alike.
#include <cmath>
#include <cstdint>

#if defined(__x86_64__) && defined(__GNUC__)
#define VUO_LANE_EXP 1
#include <immintrin.h>
#endif

namespace vuo {

// The table the method reads: entry 2k is the correction of 2^(k/128), entry 2k + 1 its bits less k << 45.
extern const std::uint64_t kLaneExpTable[256];

// True when the processor has AVX2 and FMA and exp4 matched std::exp on a sample of several thousand numbers.
bool lane_exp_available();

#ifdef VUO_LANE_EXP
__attribute__((target("avx2,fma"))) inline __m256d exp4(__m256d x) {
    const __m256d shift = _mm256_set1_pd(0x1.8p52);
    __m256d kd = _mm256_fmadd_pd(x, _mm256_set1_pd(0x1.71547652b82fep7), shift);
    const __m256i ki = _mm256_castpd_si256(kd);
    kd = _mm256_sub_pd(kd, shift);
    __m256d r = _mm256_fmadd_pd(kd, _mm256_set1_pd(-0x1.62e42fefa0000p-8), x);
    r = _mm256_fmadd_pd(kd, _mm256_set1_pd(-0x1.cf79abc9e3b3ap-47), r);
    const __m256i idx = _mm256_slli_epi64(_mm256_and_si256(ki, _mm256_set1_epi64x(127)), 1);
    const auto* table = reinterpret_cast<const long long*>(kLaneExpTable);
    const __m256d tail = _mm256_castsi256_pd(_mm256_i64gather_epi64(table, idx, 8));
    const __m256i sbits = _mm256_add_epi64(_mm256_i64gather_epi64(table + 1, idx, 8), _mm256_slli_epi64(ki, 45));
    const __m256d c23 = _mm256_fmadd_pd(r, _mm256_set1_pd(0x1.555555555543cp-3), _mm256_set1_pd(0x1.ffffffffffdbdp-2));
    const __m256d rt = _mm256_add_pd(r, tail);
    const __m256d r2 = _mm256_mul_pd(r, r);
    const __m256d c45 = _mm256_fmadd_pd(r, _mm256_set1_pd(0x1.1111167a4d017p-7), _mm256_set1_pd(0x1.55555cf172b91p-5));
    __m256d tmp = _mm256_fmadd_pd(c23, r2, rt);
    tmp = _mm256_fmadd_pd(_mm256_mul_pd(r2, r2), c45, tmp);
    const __m256d scale = _mm256_castsi256_pd(sbits);
    __m256d out = _mm256_fmadd_pd(scale, tmp, scale);
    // The main range is 2^-54 <= |x| < 512; tiny, huge and not-a-number inputs take the library's own paths.
    const __m256d ax = _mm256_andnot_pd(_mm256_set1_pd(-0.0), x);
    const int main_lanes = _mm256_movemask_pd(_mm256_and_pd(_mm256_cmp_pd(ax, _mm256_set1_pd(0x1p-54), _CMP_GE_OQ),
                                                            _mm256_cmp_pd(ax, _mm256_set1_pd(512.0), _CMP_LT_OQ)));
    if (main_lanes != 0xF) {
        alignas(32) double in[4], res[4];
        _mm256_store_pd(in, x);
        _mm256_store_pd(res, out);
        for (int l = 0; l < 4; ++l)
            if (!((main_lanes >> l) & 1)) res[l] = std::exp(in[l]);
        out = _mm256_load_pd(res);
    }
    return out;
}
#endif

}  // namespace vuo
