// The four-at-a-time exp must give what std::exp gives, bit for bit, wherever the logistic training uses it.
#include "modules/models/lane_exp.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "modules/models/seeded_random.h"

namespace vuo {
namespace {

#ifdef VUO_LANE_EXP
// The target attribute compiles just this function for AVX2 and FMA, so a caller must check
// lane_exp_available() first. The unaligned load and store accept four consecutive doubles at any
// address.
__attribute__((target("avx2,fma"))) void lane_exp_test_four(const double* in, double* out) {
    _mm256_storeu_pd(out, exp4(_mm256_loadu_pd(in)));
}
#endif

TEST(LaneExpTest, FourAtOnceAreTheLibrarysOwnAnswers) {
    if (!lane_exp_available()) GTEST_SKIP() << "this processor or C library takes the one-at-a-time path";
#ifdef VUO_LANE_EXP
    const double inf = std::numeric_limits<double>::infinity();
    // Edge cases sit on both sides of a change in behaviour: 709.78 still gives a finite result
    // and 709.79 overflows, while around -745 the result shrinks from the smallest subnormal to
    // zero.
    std::vector<double> inputs = {0.0,     -0.0,    0x1p-54, -0x1p-54, 0x1p-55,  0x1.fffffffffffffp-55, 1e-300,
                                  5e-324,  -5e-324, 1.0,     -1.0,     0.5,      511.99999999999994,    512.0,
                                  -512.0,  700.0,   709.78,  709.79,   710.0,    -708.0,                -745.0,
                                  -745.2,  -746.0,  -1000.0, 1000.0,   inf,      -inf,                  std::nan(""),
                                  1024.0,  -1024.0, 1e308,   -1e308,   0.6931471805599453,  -36.7, 37.5, 19.0};
    SeededRandom rng(99);
    for (int i = 0; i < 20000; ++i) inputs.push_back((rng.unit() - 0.5) * (i < 10000 ? 60.0 : 1500.0));
    // Raw 64-bit patterns reach exponents, subnormals and NaNs that scaled numbers would hardly
    // hit.
    for (int i = 0; i < 4000; ++i) inputs.push_back(std::bit_cast<double>(rng.next()));
    while (inputs.size() % 4) inputs.push_back(1.0);
    // The padding above makes the count a multiple of four, so the last load stays inside the
    // vector.
    for (std::size_t i = 0; i < inputs.size(); i += 4) {
        double out[4];
        lane_exp_test_four(inputs.data() + i, out);
        for (std::size_t l = 0; l < 4; ++l) {
            const double want = std::exp(inputs[i + l]);
            if (std::isnan(want)) {
                EXPECT_TRUE(std::isnan(out[l])) << inputs[i + l];
            } else {
                // Bits are compared because == would take -0.0 for 0.0.
                EXPECT_EQ(std::bit_cast<std::uint64_t>(out[l]), std::bit_cast<std::uint64_t>(want))
                    << "exp(" << inputs[i + l] << ")";
            }
        }
    }
#endif
}

}  // namespace
}  // namespace vuo
