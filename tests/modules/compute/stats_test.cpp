// The statistics names a job may ask for and the figures over a list of numbers.
#include <gtest/gtest.h>

#include "modules/compute/stats.h"

namespace vuo {
namespace {

// The order matters: the names are compared as a list, and this is the order expected when a job
// names no usable statistic.
const std::vector<std::string> kAllStats = {"count", "sum", "mean", "min", "max", "median"};

TEST(AnalysisStatsTest, NamesAreReadFromAListOrACommaText) {
    struct Case {
        const char* name;
        Json args;
        std::vector<std::string> names;
    };
    // Entries that are not text, and texts that are blank after trimming, are dropped. If nothing
    // is left the full list applies, as for the ideographic space with the number 3. Repeats are
    // kept at this stage, so "mean" and " mean" give two entries.
    const Case cases[] = {
        {"absent", Json::object(), kAllStats},
        {"null", {{"stats", nullptr}}, kAllStats},
        {"a number", {{"stats", 5}}, kAllStats},
        {"empty list", {{"stats", Json::array()}}, kAllStats},
        {"empty text", {{"stats", ""}}, kAllStats},
        {"blank text and a number", {{"stats", {" \u3000", 3}}}, kAllStats},
        {"spaced text", {{"stats", " median , mean "}}, {"median", "mean"}},
        {"stray commas", {{"stats", ",mean,,max,"}}, {"mean", "max"}},
        {"list with repeats", {{"stats", {"mean", " mean", 7}}}, {"mean", "mean"}},
        {"arguments not an object", Json::array(), kAllStats},
    };
    for (const auto& c : cases) {
        auto names = read_stats_list(c.args);
        ASSERT_TRUE(names) << c.name << ": " << names.error().message;
        EXPECT_EQ(*names, c.names) << c.name;
    }
    // The first unknown name is the one reported, "avg" before "foo", and upper case is not
    // folded, so "Mean" is refused.
    const std::pair<Json, std::string> refused[] = {
        {Json{"mean", "avg", "foo"}, "\"avg\" is not a statistic I know. Use any of: count, sum, mean, min, max, median."},
        {Json("Mean"), "\"Mean\" is not a statistic I know. Use any of: count, sum, mean, min, max, median."},
    };
    for (const auto& [stats, message] : refused) {
        auto names = read_stats_list(Json{{"stats", stats}});
        ASSERT_FALSE(names) << stats.dump();
        EXPECT_EQ(names.error().kind, ErrorKind::invalid);
        EXPECT_EQ(names.error().message, message);
    }
}

TEST(AnalysisStatsTest, FiguresKeepIntegersFloatsAndNullsApart) {
    struct Case {
        const char* name;
        std::vector<double> values;
        std::vector<std::string> stats;
        const char* json;  // as the kernel's writer prints it
    };
    // Infinity has no JSON form and is printed as null. Three times 1e308 overflows the sum and so
    // the mean, while the median is simply the middle item. With two items the median has to add
    // them first and overflows too. A repeated name ends up as one key.
    const Case cases[] = {
        {"three values", {3, 1, 2}, kAllStats, R"({"count":3,"max":3.0,"mean":2.0,"median":2.0,"min":1.0,"sum":6.0})"},
        {"even count", {1, 2, 3, 4}, {"median"}, R"({"median":2.5})"},
        {"no values", {}, kAllStats, R"({"count":0,"max":null,"mean":null,"median":null,"min":null,"sum":-0.0})"},
        {"signed zeros", {0.0, -0.0}, {"min", "max"}, R"({"max":0.0,"min":-0.0})"},
        {"three overflowing", {1e308, 1e308, 1e308}, {"sum", "mean", "median", "min", "max"},
         R"({"max":1e+308,"mean":null,"median":1e+308,"min":1e+308,"sum":null})"},
        {"two overflowing", {1e308, 1e308}, {"median"}, R"({"median":null})"},
        {"repeats and list order", {5, -1}, {"sum", "count", "sum"}, R"({"count":2,"sum":4.0})"},
    };
    // Comparing text is what tells -0.0 from 0.0 and the integer count from the decimal figures,
    // since these are equal as numbers.
    for (const auto& c : cases) EXPECT_EQ(compute_stats(c.values, c.stats).dump(), c.json) << c.name;
}

}  // namespace
}  // namespace vuo
