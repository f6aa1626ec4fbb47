// Sources and their features through the real `vuo` program on a local data folder.
#include <gtest/gtest.h>

#include "kernel/json.h"
#include "tests/support/process.h"
#include "tests/surfaces/cli/binary_support.h"

namespace vuo {
namespace {

using testing::BinaryFolder;
using testing::shell_quote;

// One run through a source's life in which each step builds on the rows left by the one before, so
// the order of the steps matters. Exit codes are checked along with the output: 0 for success, 2
// for refused input and 4 for a source that does not exist.
TEST(SourcesBinaryTest, SourcesAndFeaturesOnTheCommandLine) {
    BinaryFolder f;
    ASSERT_EQ(f.vuo("--data data init").exit, 0);
    auto described = f.local("describe sources");
    ASSERT_EQ(described.exit, 0) << described.err;
    EXPECT_EQ(testing::describe_section(described.out, "Fields:"),
              (std::vector<std::string>{"name", "kind", "category", "description", "uri", "file", "format", "status",
                                        "feature_count", "bbox", "schema", "style", "crs", "license", "provider", "tags",
                                        "sensitivity", "refresh_secs", "meta"}))
        << described.out;
    // The search text includes the line breaks, so the two actions must stand on neighbouring
    // lines in this order.
    EXPECT_NE(described.out.find("\n  refresh_stats - Recount features.\n  clear - Remove all features.\n"),
              std::string::npos)
        << described.out;
    auto features = f.local("describe features");
    // The count includes the fields a user cannot set, such as seq and the four of the extent.
    EXPECT_EQ(testing::describe_section(features.out, "Fields:").size(), 11u) << features.out;

    // The first --json asks for output that can be parsed, and the second carries the body. The
    // body is quoted for the shell so that its own quotation marks survive.
    auto source = f.local("--json create sources --json " + shell_quote(R"({"name":"Roads"})"));
    ASSERT_EQ(source.exit, 0) << source.err;
    Json s = Json::parse(source.out);
    EXPECT_EQ(s["kind"], "vector");
    EXPECT_EQ(s["status"], "empty");
    EXPECT_EQ(s["feature_count"], 0);
    const std::string sid = s["id"];

    // Returns the finished call unchecked, because it serves both the creations that must succeed
    // and those that must be refused.
    auto feature = [&](const std::string& body) { return f.local("--json create features --json " + shell_quote(body)); };
    auto first = feature(R"({"source":")" + sid + R"(","geometry":{"type":"Point","coordinates":[1,2]}})");
    ASSERT_EQ(first.exit, 0) << first.err;
    EXPECT_EQ(Json::parse(first.out)["seq"], 0);
    auto second = feature(R"({"source":")" + sid + R"(","geometry":{"type":"Point","coordinates":[3,4]}})");
    ASSERT_EQ(second.exit, 0) << second.err;
    const std::string fid = Json::parse(second.out)["id"];
    EXPECT_EQ(Json::parse(second.out)["seq"], 1);
    auto shown = Json::parse(f.local("--json get sources " + sid).out);
    // Nobody has asked for a recount yet: creating the two features has already updated the count
    // and box of the source.
    EXPECT_EQ(shown["feature_count"], 2);
    EXPECT_EQ(shown["bbox"], Json::array({1.0, 2.0, 3.0, 4.0}));

    auto read_only = feature(R"({"source":")" + sid + R"(","seq":5})");
    EXPECT_EQ(read_only.exit, 2);
    EXPECT_EQ(read_only.err, "Error: feature: \"seq\" is read-only\n");
    auto unknown = feature(R"({"source":"nope"})");
    EXPECT_EQ(unknown.exit, 4) << unknown.err;

    // The source named is the one the feature already has, and the update is refused all the same.
    auto moved = f.local("--json update features " + fid + " --json " + shell_quote(R"({"source":")" + sid + R"("})"));
    EXPECT_EQ(moved.exit, 2);
    EXPECT_EQ(moved.err, "Error: a feature cannot move to another source\n");
    auto nine = f.local("--json update features " + fid + " --json " +
                        shell_quote(R"({"geometry":{"type":"Point","coordinates":[9,9]}})"));
    ASSERT_EQ(nine.exit, 0) << nine.err;
    // The moved point replaces (3,4), so the box now runs from (1,2) to (9,9).
    EXPECT_EQ(Json::parse(f.local("--json get sources " + sid).out)["bbox"], Json::array({1.0, 2.0, 9.0, 9.0}));
    ASSERT_EQ(f.local("--json update features " + fid + " --json " + shell_quote(R"({"geometry":null})")).exit, 0);
    // json_type gives SQL NULL, shown as an empty line, when the key is missing. A stored JSON
    // null would print the word null instead.
    EXPECT_EQ(f.sql("select json_type(data,'$.minx') from docs where id='" + fid + "'"), "\n");

    auto stats = f.local("--json action sources " + sid + " refresh_stats");
    ASSERT_EQ(stats.exit, 0) << stats.err;
    // The feature without geometry still counts, but the box covers only the point at (1,2).
    EXPECT_EQ(Json::parse(stats.out), (Json{{"bbox", {1.0, 2.0, 1.0, 2.0}}, {"feature_count", 2}}));
    ASSERT_EQ(f.local("--json update sources " + sid + " --json " + shell_quote(R"({"sensitivity":3})")).exit, 0);
    // Read from the rows directly to show that the new sensitivity was copied into both existing
    // features.
    EXPECT_EQ(f.sql("select count(*) from docs where kind='features' and json_extract(data,'$.source')='" + sid +
                    "' and json_extract(data,'$.sensitivity')=3"),
              "2\n");
    auto cleared = f.local("--json action sources " + sid + " clear");
    ASSERT_EQ(cleared.exit, 0) << cleared.err;
    EXPECT_EQ(Json::parse(cleared.out), (Json{{"removed", 2}}));
    EXPECT_EQ(Json::parse(f.local("--json action sources " + sid + " refresh_stats").out),
              (Json{{"bbox", nullptr}, {"feature_count", 0}}));
}

}  // namespace
}  // namespace vuo
