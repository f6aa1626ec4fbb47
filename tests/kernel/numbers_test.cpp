/*
 * Pins down which texts the number parsers accept and what they make of values out of range. The
 * whole-number parsers give no value on overflow, while the floating-point parser goes to infinity
 * or to a signed zero. Its second argument decides whether words such as inf are taken. All of
 * them must use up the entire text, so a stray space or letter is refused.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "kernel/numbers.h"

namespace vuo {
namespace {

TEST(ValidateNumbersTest, WholeNumbers) {
    EXPECT_EQ(parse_int64_text("42"), 42);
    EXPECT_EQ(parse_int64_text("+42"), 42);
    EXPECT_EQ(parse_int64_text("-7"), -7);
    EXPECT_EQ(parse_int64_text("9223372036854775807"), std::numeric_limits<std::int64_t>::max());
    // The lowest value has a magnitude one above the highest, so a parser that read the digits as
    // a positive int64 and then negated them would fail here.
    EXPECT_EQ(parse_int64_text("-9223372036854775808"), std::numeric_limits<std::int64_t>::min());
    for (const char* bad : {"", "+", "-", "9223372036854775808", "-9223372036854775809", " 1", "1 ", "1.0", "0x1",
                            "++1", "99999999999999999999999"}) {
        EXPECT_FALSE(parse_int64_text(bad).has_value()) << bad;
    }
    EXPECT_EQ(parse_uint64_text("+18446744073709551615"), std::numeric_limits<std::uint64_t>::max());
    for (const char* bad : {"", "+", "-1", "18446744073709551616", "5 "}) {
        EXPECT_FALSE(parse_uint64_text(bad).has_value()) << bad;
    }
}

TEST(ValidateNumbersTest, NumberTextForm) {
    struct Case {
        const char* text;
        double want;
    };
    for (auto c : std::initializer_list<Case>{{"2.5", 2.5},
                                              {".5", 0.5},
                                              {"1.", 1.0},
                                              {"+1e-3", 0.001},
                                              {"-1.5E+2", -150.0},
                                              {"007", 7.0},
                                              {"1e-400", 0.0},
                                              {"-1e-400", -0.0}}) {
        auto d = parse_number_text(c.text, false);
        ASSERT_TRUE(d.has_value()) << c.text;
        EXPECT_EQ(*d, c.want) << c.text;
    }
    // The loop above cannot see this, because -0.0 compares equal to 0.0.
    EXPECT_TRUE(std::signbit(*parse_number_text("-1e-400", false)));
    EXPECT_EQ(*parse_number_text("1e999", false), std::numeric_limits<double>::infinity());
    // The exponent itself is too big for 64 bits and must not wrap round; a zero mantissa stays
    // zero whatever the exponent.
    EXPECT_EQ(*parse_number_text("-123456789e99999999999999999999", false), -std::numeric_limits<double>::infinity());
    EXPECT_EQ(*parse_number_text("0.000e99999", false), 0.0);
    for (const char* bad : {"", ".", "+", "1e", "1e+", "0x10", "1.2.3", " 1", "1 ", "e5", "inf", "nan", "1,5", "1_0"}) {
        EXPECT_FALSE(parse_number_text(bad, false).has_value()) << bad;
    }
}

TEST(ValidateNumbersTest, WordsOnlyWhenAsked) {
    EXPECT_EQ(*parse_number_text("inf", true), std::numeric_limits<double>::infinity());
    EXPECT_EQ(*parse_number_text("-Infinity", true), -std::numeric_limits<double>::infinity());
    // NaN is not equal even to itself, so it needs isnan.
    EXPECT_TRUE(std::isnan(*parse_number_text("+NaN", true)));
    // The beginning of an accepted word is not enough.
    EXPECT_FALSE(parse_number_text("infin", true).has_value());
    EXPECT_FALSE(parse_number_text("-Infinity", false).has_value());
}

}  // namespace
}  // namespace vuo
