/*
 * Pins the exact output of a seeded number generator, so a change in its arithmetic, its seeding
 * or the number of steps a call takes shows up as a failed comparison. A draw moves the
 * generator's state on, so the checks use fresh generators and the order of calls on one of them
 * matters. Where a call returns no random value, the step it did or did not take is read from the
 * number that follows.
 */
#include "modules/models/seeded_random.h"

#include <gtest/gtest.h>

#include <cstring>
#include <numeric>

namespace vuo {
namespace {

// Compares the exact bit pattern, so a result off by the last bit fails.
std::uint64_t seeded_random_bits(double value) {
    std::uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

// Golden values worked out independently from the generator's definition.
TEST(SeededRandomTest, DrawsTheKnownSequences) {
    SeededRandom one(1);
    EXPECT_EQ(one.next(), 0x0d83b3e29a21487aULL);
    EXPECT_EQ(one.next(), 0x54c44c79f1fe9d67ULL);
    EXPECT_EQ(one.next(), 0xa845f342007a0e78ULL);

    SeededRandom tens(1);
    std::vector<std::uint64_t> drawn;
    // The answer is the remainder of the draw: the second number above, 0x54c44c79f1fe9d67, leaves
    // 7 when divided by 10.
    for (int i = 0; i < 10; ++i) drawn.push_back(tens.below(10));
    EXPECT_EQ(drawn, (std::vector<std::uint64_t>{0, 7, 2, 7, 7, 6, 5, 4, 2, 3}));

    SeededRandom zero(0);
    // The state is not simply the seed: seed 0 starts at state 1, yet its first draw differs from
    // that of seed 1.
    EXPECT_EQ(zero.state(), 1u);
    EXPECT_EQ(zero.next(), 0x47e4ce4b896cdd1dULL);

    SeededRandom answer(42);
    EXPECT_EQ(answer.next(), 0x7c3d3da730e9fd2bULL);
    EXPECT_EQ(answer.next(), 0xbc6674d09f2b33fcULL);

    SeededRandom units(42);
    // The fraction follows the full draw: 0x7c3d3da730e9fd2b over 2^64 is about 0.4853.
    EXPECT_EQ(seeded_random_bits(units.unit()), seeded_random_bits(0.48530946094334826));
    EXPECT_EQ(seeded_random_bits(units.unit()), seeded_random_bits(0.7359383591967059));
    EXPECT_EQ(seeded_random_bits(units.unit()), seeded_random_bits(0.7570464904748936));

    SeededRandom mixer(7);
    std::vector<int> items(10);
    std::iota(items.begin(), items.end(), 0);
    mixer.shuffle(items);
    EXPECT_EQ(items, (std::vector<int>{8, 6, 5, 7, 2, 4, 9, 0, 1, 3}));

    SeededRandom five(1);
    std::vector<int> small{0, 1, 2, 3, 4};
    five.shuffle(small);
    EXPECT_EQ(small, (std::vector<int>{4, 2, 1, 3, 0}));

    SeededRandom top(~std::uint64_t{0});
    EXPECT_EQ(top.state(), 0x61c8864680b583ebULL);
    EXPECT_EQ(top.next(), 0x743bb8485d8e2597ULL);

    // A short list consumes no draw: the next number is still the seed's first.
    SeededRandom lone(1);
    std::vector<int> one_entry{7};
    lone.shuffle(one_entry);
    EXPECT_EQ(one_entry, std::vector<int>{7});
    EXPECT_EQ(lone.next(), 0x0d83b3e29a21487aULL);

    // below(0) answers 0 without dividing, and still takes its step.
    SeededRandom empty(1);
    EXPECT_EQ(empty.below(0), 0u);
    EXPECT_EQ(empty.next(), 0x54c44c79f1fe9d67ULL);
}

TEST(SeededRandomTest, BelowZeroStepsWithoutDividingAndShortListsDrawNothing) {
    SeededRandom a(5), b(5);
    EXPECT_EQ(a.below(0), 0u);
    // One plain step on the twin matches the step below(0) took, so the second draws agree.
    b.next();
    EXPECT_EQ(a.next(), b.next());

    SeededRandom c(9), d(9);
    std::vector<int> single{4};
    c.shuffle(single);
    std::vector<int> none;
    c.shuffle(none);
    EXPECT_EQ(single, std::vector<int>{4});
    EXPECT_EQ(c.next(), d.next());
}

}  // namespace
}  // namespace vuo
