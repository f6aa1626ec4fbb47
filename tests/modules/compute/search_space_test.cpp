// The optimizer's search space: reading each setting, the grid's order and the seeded draws.
#include <gtest/gtest.h>

#include "modules/compute/zuzor.h"

using namespace vuo;

// A table drives parse_search_zuzor through its three outcomes: a list of values, an open range,
// or an error. The limits on length and the choice of the reported setting are checked after it.
TEST(SearchSpaceTest, SettingsAreReadOrRefused) {
    // The two nullable texts select the outcome. With error set the setting must be refused;
    // otherwise values holds the expected list, and null there means that the setting stays a
    // range.
    struct Case {
        const char* name;
        const char* value;
        const char* values;  // the values form as JSON text, or null for a range
        const char* error;
    };
    // The decimal row fixes how steps are computed: min + i * step gives 0.30000000000000004 for i
    // = 3 and exactly 0.8 for i = 8. Adding 0.1 again and again would give 0.7999999999999999 at
    // that place. Both ends count, so 0 to 1000 by 2 makes 1000 / 2 + 1 = 501 values, one too
    // many.
    const Case cases[] = {
        {"integer steps", R"({"min":0,"max":6,"step":1})", "[0,1,2,3,4,5,6]", nullptr},
        {"decimal steps", R"({"min":0,"max":1,"step":0.1})",
         "[0.0,0.1,0.2,0.30000000000000004,0.4,0.5,0.6000000000000001,0.7000000000000001,0.8,0.9,1.0]", nullptr},
        {"one value", R"({"min":2,"max":2,"step":5})", "[2]", nullptr},
        {"list wins over min", R"({"values":[1,2],"min":5})", "[1,2]", nullptr},
        {"step wins over log", R"({"min":0,"max":1,"step":0.5,"log":true})", "[0.0,0.5,1.0]", nullptr},
        {"range", R"({"min":1,"max":100,"log":true})", nullptr, nullptr},
        {"too many steps", R"({"min":0,"max":1000,"step":1})", nullptr, "\"x\" has more than 500 steps. Use a bigger step."},
        {"501 steps", R"({"min":0,"max":1000,"step":2})", nullptr, "\"x\" has more than 500 steps. Use a bigger step."},
        {"empty list", R"({"values":[]})", nullptr, "The values for \"x\" must be a list of 1 to 500 items."},
        {"values not a list", R"({"values":3})", nullptr, "The values for \"x\" must be a list of 1 to 500 items."},
        {"log from 0", R"({"min":0,"max":1,"log":true})", nullptr, "For \"x\", a log scale needs min to be above 0."},
        {"min above max", R"({"min":3,"max":1})", nullptr, "For \"x\", min must not be bigger than max."},
        {"max only", R"({"max":1})", nullptr, "The setting \"x\" needs either values, or a min and a max."},
        {"min as text", R"({"min":"0","max":1})", nullptr, "The setting \"x\" needs either values, or a min and a max."},
        {"bare number", "5", nullptr, "The setting \"x\" needs a list of values or a min and max."},
        {"bare list", "[1]", nullptr, "The setting \"x\" needs a list of values or a min and max."},
        {"zero step", R"({"min":0,"max":1,"step":0})", nullptr, "For \"x\", step must be a number above 0."},
        {"text step", R"({"min":0,"max":1,"step":"1"})", nullptr, "For \"x\", step must be a number above 0."},
    };
    for (const auto& c : cases) {
        auto s = parse_search_zuzor("x", Json::parse(c.value));
        if (c.error) {
            ASSERT_FALSE(s) << c.name;
            EXPECT_EQ(s.error().kind, ErrorKind::invalid) << c.name;
            EXPECT_EQ(s.error().message, c.error) << c.name;
            // A refused setting has no value to look at, so the checks below must be skipped.
            continue;
        }
        ASSERT_TRUE(s) << c.name << ": " << s.error().message;
        if (c.values) {
            EXPECT_FALSE(s->range) << c.name;
            // The text keeps integers and decimals apart: [0,1] and [0.0,1.0] would be equal as
            // JSON values.
            EXPECT_EQ(s->values.dump(), c.values) << c.name;
        } else {
            EXPECT_TRUE(s->range) << c.name;
        }
    }
    auto quarter = parse_search_zuzor("x", Json::parse(R"({"min":0,"max":1000,"step":2.5})"));
    ASSERT_TRUE(quarter);
    // 1000 / 2.5 + 1 = 401 values, and the last must be exactly max, with no rounding left over.
    EXPECT_EQ(quarter->values.size(), 401u);
    EXPECT_EQ(quarter->values.back(), 1000.0);

    Json list500 = {{"values", Json::array()}};
    for (int i = 0; i < 500; ++i) list500["values"].push_back(i);
    EXPECT_TRUE(parse_search_zuzor("x", list500));
    // The same list with one more item: 500 is still accepted and 501 is not.
    list500["values"].push_back(500);
    EXPECT_FALSE(parse_search_zuzor("x", list500));

    // The first failing setting by name is the one named.
    auto space = parse_zuzor(Json::parse(R"({"b":5,"a":{"values":[]},"c":{"values":[1]}})"));
    // Both "b" and "a" are wrong and "b" comes first in the text, but "a" is reported. The message
    // therefore doesn't depend on the order in which the settings were written.
    ASSERT_FALSE(space);
    EXPECT_EQ(space.error().message, "The values for \"a\" must be a list of 1 to 500 items.");
}

// The number k is read like digits, with the first name changing fastest. For k = 3, "a" takes
// item 3 % 2 = 1, which is 2, and "b" takes item 3 / 2 = 1, which is 20. The names are taken in
// sorted order, although "b" is written first.
TEST(SearchSpaceTest, GridCombinationsChangeTheFirstSettingFastest) {
    auto space = parse_zuzor(Json::parse(R"({"b":{"values":[10,20,30]},"a":{"values":[1,2]}})"));
    ASSERT_TRUE(space);
    EXPECT_EQ(grid_size(*space), 6u);
    std::vector<std::string> seen;
    for (std::uint64_t k = 0; k < 6; ++k) seen.push_back(grid_settings(*space, k).dump());
    EXPECT_EQ(seen, (std::vector<std::string>{R"({"a":1,"b":10})", R"({"a":2,"b":10})", R"({"a":1,"b":20})",
                                               R"({"a":2,"b":20})", R"({"a":1,"b":30})", R"({"a":2,"b":30})"}));
    auto ranged = parse_zuzor(Json::parse(R"({"r":{"min":0.5,"max":2}})"));
    ASSERT_TRUE(ranged);
    // A range without a step has no list to walk through, so in a grid it counts as a single
    // value, its min.
    EXPECT_EQ(grid_size(*ranged), 1u);
    EXPECT_EQ(grid_settings(*ranged, 0).dump(), R"({"r":0.5})");
}

TEST(SearchSpaceTest, SplitMix64DrawsAreThePublishedOnes) {
    SplitMix64 zero{0};
    // Fixed outputs pin the generator bit by bit. A change to it would make stored seeds repeat a
    // different search.
    EXPECT_EQ(zero.next(), 16294208416658607535ULL);
    EXPECT_EQ(zero.next(), 7960286522194355700ULL);

    auto space = parse_zuzor(Json::parse(R"({"x":{"min":0,"max":1}})"));
    ASSERT_TRUE(space);
    SplitMix64 one{1};
    std::vector<double> draws;
    // The generator is shared by the three calls and moves on with each, so the draws differ. They
    // are compared exactly, so even a rounding change in the conversion to a decimal fails here.
    for (int i = 0; i < 3; ++i) draws.push_back(random_settings(*space, one)["x"].get<double>());
    EXPECT_EQ(draws, (std::vector<double>{0.5665615751722809, 0.7457817572627011, 0.9710027535867962}));

    SplitMix64 again{1}, other{2};
    EXPECT_EQ(random_settings(*space, again)["x"], draws[0]);
    EXPECT_NE(random_settings(*space, other)["x"], draws[0]);

    // A log range stays inside its bounds; integer bounds still draw decimals; lists draw their items.
    auto mixed = parse_zuzor(Json::parse(R"({"k":{"values":["a","b","c"]},"l":{"min":1,"max":100,"log":true},"n":{"min":1,"max":3}})"));
    ASSERT_TRUE(mixed);
    SplitMix64 r{7};
    // These are limits and types rather than exact numbers, so many draws from one generator are
    // used to give a value outside the bounds a chance to appear.
    for (int i = 0; i < 200; ++i) {
        Json s = random_settings(*mixed, r);
        EXPECT_TRUE(s["k"] == "a" || s["k"] == "b" || s["k"] == "c");
        EXPECT_GE(s["l"].get<double>(), 1.0);
        EXPECT_LE(s["l"].get<double>(), 100.0);
        EXPECT_TRUE(s["n"].is_number_float());
    }
    // A negative seed is its two's complement.
    SplitMix64 minus{static_cast<std::uint64_t>(std::int64_t{-1})};
    // -1 converted to an unsigned 64-bit number is 2^64 - 1, the same as all bits set, so both
    // generators start from the same state.
    SplitMix64 max{~0ULL};
    EXPECT_EQ(minus.next(), max.next());
}
