// The one reader of JSON text from outside: hostile nesting is refused while parsing, ordinary text reads
// as the library reads it.
#include <gtest/gtest.h>

#include "kernel/validate/json_depth.h"

namespace vuo {
namespace {

std::string outside_arrays(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// The innermost 1 is a scalar and adds no level, so the depth equals levels: two levels give
// {"a":{"a":1}}.
std::string outside_objects(std::size_t levels) {
    std::string text;
    for (std::size_t i = 0; i < levels; ++i) text += "{\"a\":";
    text += "1";
    text += std::string(levels, '}');
    return text;
}

// Gives the value written back, or the error behind a prefix, so one column of the table can hold
// both outcomes. "not JSON" is the message handed to the reader for text that does not parse.
std::string outside_reading(std::string_view text) {
    auto r = read_outside_json(text, "not JSON");
    if (!r) return "error: " + r.error().message;
    return r->dump();
}

// The mixed row is 255 lists inside one object, 256 in all. The wide row puts 300 lists under a
// list, an object and another list, so the limit has to follow the nesting and not the start of
// the text.
TEST(OutsideJsonTest, NestingIsLimitedTo256LevelsWhileParsing) {
    struct Case {
        const char* name;
        std::string text;
        bool accepted;
    } cases[] = {
        {"256 lists", outside_arrays(256), true},
        {"256 objects", outside_objects(256), true},
        {"256 mixed", "{\"x\":" + outside_arrays(255) + "}", true},
        {"257 lists", outside_arrays(257), false},
        {"257 objects", outside_objects(257), false},
        {"100,000 lists", outside_arrays(100000), false},
        {"100,000 objects", outside_objects(100000), false},
        // Refused at the 257th level, so what follows is never looked at.
        {"deep, then broken", std::string(100000, '[') + "x", false},
        {"deep inside a wide list", "[1,2,{\"k\":[" + outside_arrays(300) + "]}]", false},
    };
    for (const auto& c : cases) {
        auto r = read_outside_json(c.text, "not JSON");
        EXPECT_EQ(r.ok(), c.accepted) << c.name;
        if (!r) {
            EXPECT_EQ(r.error().kind, ErrorKind::invalid) << c.name;
            // The caller's "not JSON" is not used for depth, so the two kinds of refusal stay
            // apart in what the user reads.
            EXPECT_EQ(r.error().message, "JSON is nested too deeply") << c.name;
        }
    }
    JsonFault fault = JsonFault::none;
    EXPECT_FALSE(read_json_text(outside_arrays(300), fault));
    EXPECT_EQ(fault, JsonFault::too_deep);
    // fault still holds too_deep from the call above, so finding none afterwards proves that a
    // good read resets it.
    auto deepest = read_json_text(outside_arrays(256), fault);
    ASSERT_TRUE(deepest);
    EXPECT_EQ(fault, JsonFault::none);
    // Not deeper than 256 but deeper than 255 pins the depth at exactly 256, so nothing was cut
    // off while reading.
    EXPECT_FALSE(json_deeper_than(*deepest, 256));
    EXPECT_TRUE(json_deeper_than(*deepest, 255));
}

TEST(OutsideJsonTest, OrdinaryTextReadsAsTheLibraryReadsIt) {
    struct Case {
        const char* name;
        std::string text;
        std::string want;  // the value written back, or the error
    } cases[] = {
        {"object", R"( {"b": [1, 2.5, -3], "a": {"c": null, "d": true}} )",
         R"({"a":{"c":null,"d":true},"b":[1,2.5,-3]})"},
        {"scalar", "\"text\"", "\"text\""},
        {"number", "18446744073709551615", "18446744073709551615"},
        {"unicode", R"(["\u00e9", "ẞ"])", "[\"é\",\"ẞ\"]"},
        {"last member wins", R"({"a":1,"a":2})", R"({"a":2})"},
        {"empty", "", "error: not JSON"},
        {"white space", "  \n", "error: not JSON"},
        {"trailing text", "{} x", "error: not JSON"},
        {"two values", "1 2", "error: not JSON"},
        {"unfinished", "[1,", "error: not JSON"},
        {"comment", "[1] // no", "error: not JSON"},
        {"bad UTF-8", "[\"\xFF\"]", "error: not JSON"},
    };
    for (const auto& c : cases) EXPECT_EQ(outside_reading(c.text), c.want) << c.name;
    // A second pass compares the values themselves with the library's. Error rows are skipped
    // because Json::parse throws on them.
    for (const auto& c : cases) {
        if (c.want.rfind("error: ", 0) == 0) continue;
        EXPECT_EQ(*read_outside_json(c.text, "x"), Json::parse(c.text)) << c.name;
    }
    // A literal that breaks off is reported as not_json, through the same fault that reports
    // depth.
    JsonFault fault = JsonFault::none;
    EXPECT_FALSE(read_json_text("nul", fault));
    EXPECT_EQ(fault, JsonFault::not_json);
}

// Each container and each scalar counts as one value, and member names do not. The first row has
// four objects, one list and three numbers, which is exactly the limit of 8. The ninth value is
// counted before it is refused, so those rows report 9.
TEST(OutsideJsonTest, ReaderOptionsRefuseDoubledNamesAndTooManyValues) {
    JsonReadLimits strict;
    strict.refuse_duplicate_members = true;
    strict.max_values = 8;
    struct Case {
        const char* name;
        const char* text;
        JsonFault fault;
        std::size_t values;  // met when reading ended
    } cases[] = {
        {"one name per object", R"({"a":{"a":1},"b":[{"a":2},{"a":3}]})", JsonFault::none, 8},
        {"a name twice", R"({"a":1,"b":2,"a":3})", JsonFault::duplicate_member, 3},
        {"twice in an inner object", R"([{"x":1},{"x":1,"y":[],"x":2}])", JsonFault::duplicate_member, 6},
        {"the ninth value", "[1,2,3,4,5,6,7,8]", JsonFault::too_many_values, 9},
        {"containers count", "[[[[[[[[[]]]]]]]]]", JsonFault::too_many_values, 9},
        {"broken", R"({"a":)", JsonFault::not_json, 1},
    };
    for (const auto& c : cases) {
        JsonFault fault = JsonFault::none;
        // The count is handed over through an optional pointer, and it is filled in on refusals
        // too. The calls below leave it out.
        std::size_t seen = 0;
        auto v = parse_json_limited(c.text, strict, fault, &seen);
        EXPECT_EQ(v.has_value(), c.fault == JsonFault::none) << c.name;
        EXPECT_EQ(fault, c.fault) << c.name;
        EXPECT_EQ(seen, c.values) << c.name;
    }
    // Without the options the library's own reading stands, and depth still stops the parse.
    JsonFault fault = JsonFault::none;
    auto loose = parse_json_limited(R"({"a":1,"a":2})", JsonReadLimits{}, fault);
    ASSERT_TRUE(loose);
    EXPECT_EQ(loose->dump(), R"({"a":2})");
    // Only the depth is changed here, and "[[[]]]" has three levels against the two allowed.
    JsonReadLimits shallow;
    shallow.depth = 2;
    EXPECT_FALSE(parse_json_limited("[[[]]]", shallow, fault));
    EXPECT_EQ(fault, JsonFault::too_deep);
}

}  // namespace
}  // namespace vuo
