/*
 * Checks the pieces a pixel forest relies on, such as the order of float keys and the rounding to
 * float, then prediction and growth as a whole. Small hand-written trees settle ties and NaN,
 * while generated clouds go through grow_forest. Growth is driven by a seed, which lets one test
 * replay its random draws and another demand identical forests.
 */
#include "modules/models/pixel_forest.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "modules/models/seeded_random.h"
#include "tests/support/pixel_forest_fixture.h"

namespace vuo {
namespace {

using testing::pixel_forest_clouds;
using testing::pixel_forest_model;

TEST(PixelForest, SearchStopsAfterTheCeilingOfTheRootOfTheInputs) {
    // The root of 17 is about 4.12, which gives 5 inputs, while 16 is a perfect square and stays
    // at 4.
    const std::pair<std::size_t, std::size_t> cases[] = {{10, 4}, {16, 4}, {17, 5}, {1, 1}, {2, 2}, {4, 2}, {32, 6}};
    for (auto [inputs, m] : cases) EXPECT_EQ(forest_search_inputs(inputs), m) << inputs;
}

// The values are written in the expected order and each must be strictly below its neighbour,
// which fixes the whole order. Plain < could not do this: -0.0 equals 0.0, and comparing with NaN
// is false.
TEST(PixelForest, TotalOrderKeysPutNegativeZeroFirstAndNaNLast) {
    const float f[] = {-INFINITY, -1.5f, -0.0f, 0.0f, 1e-45f, 2.0f, INFINITY, std::numeric_limits<float>::quiet_NaN()};
    for (std::size_t i = 0; i + 1 < std::size(f); ++i)
        EXPECT_LT(float_total_order_key(f[i]), float_total_order_key(f[i + 1])) << i;
    const double d[] = {-INFINITY, -1.5, -0.0, 0.0, 5e-324, 2.0, INFINITY, std::numeric_limits<double>::quiet_NaN()};
    for (std::size_t i = 0; i + 1 < std::size(d); ++i)
        EXPECT_LT(double_total_order_key(d[i]), double_total_order_key(d[i + 1])) << i;
}

TEST(PixelForest, DoublesBeyondTheFloatRangeRoundToInfinities) {
    EXPECT_EQ(round_to_float(1e300), INFINITY);
    EXPECT_EQ(round_to_float(-1e300), -INFINITY);
    // This double lies halfway between the largest float and the next power of two, and rounds up
    // to infinity; the value on the next line lies under that midpoint and stays finite.
    EXPECT_EQ(round_to_float(3.4028235677973366e38), INFINITY);
    EXPECT_EQ(round_to_float(3.4028235e38), std::numeric_limits<float>::max());
    EXPECT_EQ(round_to_float(1.0000001192092896), 1.0000001192092896f);
    EXPECT_TRUE(std::isnan(round_to_float(std::nan(""))));
}

TEST(PixelForest, TiesAndMissingValues) {
    // Two one-leaf trees voting 5 and 2: equal votes go to the lower class.
    Forest votes{6, 1, {Tree{{-1}, {0}, {5}, {0}}, Tree{{-1}, {0}, {2}, {0}}}};
    std::vector<std::uint32_t> scratch;
    const double one[] = {0.0};
    EXPECT_EQ(predict_pixel_class(pixel_forest_model(votes), one, scratch), 2u);

    // A NaN value is never at most a threshold: it goes right at every node that tests it.
    Forest nan_goes_right{3, 1, {Tree{{0, -1, 0, -1, -1}, {1e30f, 0, -1e30f, 0, 0}, {1, 0, 3, 1, 2}, {2, 0, 4, 0, 0}}}};
    // At node 0 the test against 1e30 fails and leads to node 2, whose test fails too and leads to
    // node 4, class 2. The value -2e30 passes the first test and stops in node 1 with class 0.
    const double nan_value[] = {std::numeric_limits<double>::quiet_NaN()};
    EXPECT_EQ(predict_pixel_class(pixel_forest_model(nan_goes_right), nan_value, scratch), 2u);
    const double small[] = {-2e30};
    EXPECT_EQ(predict_pixel_class(pixel_forest_model(nan_goes_right), small, scratch), 0u);

    // Equal logistic scores of rows 2 and 5 go to the higher row.
    PixelModel logistic;
    logistic.algorithm = "logistic";
    Logistic l;
    l.scaler = Scaler{{0}, {1}};
    for (int k = 0; k < 6; ++k) l.weights.push_back({0.0, (k == 2 || k == 5) ? 1.0 : 0.0});
    logistic.logistic = l;
    // The tie goes to the higher index here but to the lower in the forest, so the two paths
    // cannot share one tie rule.
    EXPECT_EQ(predict_pixel_class(logistic, one, scratch), 5u);
    // Without a forest or a logistic part, and with one row, the answer is 0.
    EXPECT_EQ(predict_pixel_class(PixelModel{}, one, scratch), 0u);
    logistic.logistic->weights.resize(1);
    EXPECT_EQ(predict_pixel_class(logistic, one, scratch), 0u);
}

TEST(PixelForest, NoTreesVoteForClassZeroAndProgressErrorsStopTheGrowth) {
    auto t = pixel_forest_clouds(200, 3, 3, 5);
    auto none = grow_forest(t.views(), t.labels, 3, ForestSettings{0, 12, 1}, nullptr);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->forest.trees.empty());
    EXPECT_EQ(none->importances, (std::vector<double>{0, 0, 0}));
    std::vector<std::uint32_t> votes;
    for (const auto& row : t.rows) EXPECT_EQ(predict_pixel_class(pixel_forest_model(none->forest), row, votes), 0u);

    std::vector<double> fractions;
    auto stopped = grow_forest(t.views(), t.labels, 3, ForestSettings{4, 12, 1}, [&](double f) -> Status {
        fractions.push_back(f);
        // The third call fails, so its error becomes the result and no further fraction is
        // reported: with four trees the calls are 0, 0.25 and 0.5.
        if (fractions.size() == 3) return unavailable("the job is being cancelled");
        return {};
    });
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().message, "the job is being cancelled");
    EXPECT_EQ(fractions, (std::vector<double>{0, 0.25, 0.5}));
}

TEST(PixelForest, BootstrapIsCappedAtFiveThousandDraws) {
    for (std::size_t n : {300u, 7000u}) {
        auto t = pixel_forest_clouds(n, 2, 2, 9);
        // Depth 0: each tree is one leaf, and its leaf is the majority of the bootstrap; count it by hand.
        auto grown = grow_forest(t.views(), t.labels, 2, ForestSettings{3, 0, 4}, nullptr);
        ASSERT_TRUE(grown);
        for (std::uint64_t i = 0; i < 3; ++i) {
            // Replays the draws of tree i, so seed and draw order must match the growth: with seed
            // 4, tree 0 starts from 1 + 4000012 = 4000013.
            SeededRandom rng((i + 1) + 4 * 1000003ULL);
            std::size_t draws = std::min<std::size_t>(n, 5000), ones = 0;
            for (std::size_t d = 0; d < draws; ++d) ones += t.labels[rng.below(n)];
            const Tree& tree = grown->forest.trees[i];
            ASSERT_EQ(tree.size(), 1u);
            // Labels are 0 or 1, so `ones` counts class 1; an even split, such as 150 of 300, goes
            // to class 0.
            EXPECT_EQ(tree.left[0], ones > draws - ones ? 1u : 0u);
        }
    }
}

TEST(PixelForest, SameInputsGiveTheSameTreesAndTheyKeepTheInvariants) {
    auto t = pixel_forest_clouds(2500, 5, 4, 11);
    ForestSettings settings{8, 12, 77};
    auto a = grow_forest(t.views(), t.labels, 4, settings, nullptr);
    auto b = grow_forest(t.views(), t.labels, 4, settings, nullptr);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->forest, b->forest);
    EXPECT_EQ(a->importances, b->importances);
    double sum = 0;
    for (double v : a->importances) sum += v;
    EXPECT_NEAR(sum, 1.0, 1e-12);
    for (const Tree& tree : a->forest.trees)
        for (std::size_t i = 0; i < tree.size(); ++i) {
            if (tree.feature[i] == -1) {
                EXPECT_LT(tree.left[i], 4u);
                continue;
            }
            EXPECT_EQ(tree.left[i], i + 1);  // pre-order: the left child comes next
            // Both children lie after their parent and inside the tree, so a walk from the root
            // moves forward and must reach a leaf.
            EXPECT_GT(tree.right[i], tree.left[i]);
            EXPECT_LT(tree.right[i], tree.size());
        }
    auto other = grow_forest(t.views(), t.labels, 4, ForestSettings{8, 12, 78}, nullptr);
    ASSERT_TRUE(other);
    EXPECT_NE(other->forest, a->forest);
}

}  // namespace
}  // namespace vuo
