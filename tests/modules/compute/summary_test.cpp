// The summary job on the kit's engine: groups, their order and keys, ignored values, the 1,000-row cut,
// page reads, and the pure steps behind it.
#include <gtest/gtest.h>

#include "kernel/engine/access.h"
#include "modules/compute/analyses.h"
#include "tests/modules/compute/analysis_fixture.h"

using namespace vuo;
using namespace vuo::testing;

namespace {

// Builds the plain rows the job tests group on: each pair of value and n becomes n features whose
// property "g" holds that value, in the order the pairs are given. The order matters where a test
// shows that groups are sorted and not left as they were written.
std::vector<NewFeature> summary_groups_of(const std::vector<std::pair<Json, int>>& groups) {
    std::vector<NewFeature> rows;
    for (const auto& [value, n] : groups)
        for (int i = 0; i < n; ++i) {
            NewFeature f;
            // A discarded Json stands for a feature without the property "g" at all, which differs
            // from nullptr, stored as an explicit null.
            if (!value.is_discarded()) f.properties["g"] = value;
            rows.push_back(f);
        }
    return rows;
}

FeatureRecord summary_record(Json properties) {
    FeatureRecord f;
    f.properties = std::move(properties);
    return f;
}

}  // namespace

TEST(AnalysisSummaryTest, GroupKeysAndRows) {
    const std::optional<std::string> g = "g";
    struct Case {
        Json properties;
        std::optional<std::string> group_by;
        const char* key;
    };
    // A string is its own key, and other values take their JSON text, so 5 and 5.0 stay apart
    // while "1" and 1 meet in one group. Null, a missing property and the text "(none)" share the
    // key "(none)", but an empty string keeps the empty key. The object case shows its members
    // sorted, whatever order they were given in.
    const Case cases[] = {
        {{{"g", "b"}}, std::nullopt, "all"}, {{{"g", "b"}}, g, "b"},        {{{"g", ""}}, g, ""},
        {{{"g", nullptr}}, g, "(none)"},     {Json::object(), g, "(none)"}, {{{"g", "(none)"}}, g, "(none)"},
        {{{"g", 5}}, g, "5"},                {{{"g", 5.0}}, g, "5.0"},      {{{"g", "1"}}, g, "1"},
        {{{"g", 1}}, g, "1"},                {{{"g", true}}, g, "true"},    {{{"g", {1, 2}}}, g, "[1,2]"},
        {{{"g", {{"b", 1}, {"a", 2}}}}, g, R"({"a":2,"b":1})"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(summary_group_key(summary_record(c.properties), c.group_by), c.key) << c.properties.dump();

    // 1,001 groups of one: the first 1,000 in key order, the last only counted.
    SummaryGroups groups;
    // Both counters are passed by reference and added to on each call, so they run on across calls
    // until the test sets them back.
    std::uint64_t total = 0, ignored = 0;
    // The keys run from "10000" to "11000", all five digits long, so text order and number order
    // agree and "11000" is the one left over.
    for (int i = 0; i < 1001; ++i)
        add_to_summary(groups, summary_record({{"g", 10000 + i}}), g, std::nullopt, total, ignored);
    // The false says that no field was chosen; the median asked for then adds nothing, and a row
    // holds only its count and key.
    Json result = summary_result(groups, false, {"median"}, total, ignored);
    ASSERT_EQ(result["groups"].size(), 1000u);
    EXPECT_EQ(result["groups"][0], (Json{{"count", 1}, {"key", "10000"}}));
    EXPECT_EQ(result["groups"][999]["key"], "10999");
    EXPECT_EQ(result["other"], (Json{{"count", 1}, {"groups", 1}}));
    // The total still includes the feature whose group was cut.
    EXPECT_EQ(result["total"], 1001);

    // With a field the row's count is of usable values, while the sort goes by features.
    SummaryGroups mixed;
    // Without this reset the 1,001 features counted above would show up in the next total.
    total = ignored = 0;
    // Of these five values only 1 and 2.5 are numbers: count 2, sum 3.5, and the text, the null
    // and the object make ignored 3.
    for (Json v : {Json(1), Json("12"), Json(nullptr), Json(2.5), Json::object()})
        add_to_summary(mixed, summary_record({{"g", "five"}, {"v", v}}), g, std::string("v"), total, ignored);
    for (Json v : {Json(1), Json(2), Json(3)})
        add_to_summary(mixed, summary_record({{"g", "three"}, {"v", v}}), g, std::string("v"), total, ignored);
    Json rows = summary_result(mixed, true, {"count", "sum"}, total, ignored);
    // "five" comes first with 5 features against 3, although its count of 2 is the smaller one.
    // The text is compared, not the Json, because Json holds 6 and 6.0 equal and would hide a
    // change of number type.
    EXPECT_EQ(rows.dump(), R"({"groups":[{"count":2,"key":"five","sum":3.5},{"count":3,"key":"three","sum":6.0}],)"
                           R"("ignored":3,"other":{"count":0,"groups":0},"total":8})");
}

TEST(AnalysisSummaryTest, JobAnswersTheFiguresAndWritesNoSource) {
    TestKit kit = analysis_kit();
    Context admin = kit_admin_context(kit);
    // "b" is written before "a" with the same size, so the order c, a, b below can only come from
    // sorting: larger groups first, equal ones by key.
    std::vector<NewFeature> rows = summary_groups_of({{"b", 3}, {"a", 3}, {"c", 5}});
    std::string s = analysis_source(admin, {{"name", "Eleven"}, {"kind", "table"}}, rows);
    // Taken after the first source is stored, so that the last check counts only what is added
    // later.
    const std::int64_t sources = analysis_count(kit, "sources");

    Json all = analysis_job(kit, admin, "analytics.summary", {{"source", s}});
    ASSERT_EQ(all["status"], "succeeded") << all.dump();
    EXPECT_EQ(all["result"].dump(),
              R"({"groups":[{"count":11,"key":"all"}],"ignored":0,"other":{"count":0,"groups":0},"total":11})");

    // The spaces around the property name are trimmed; otherwise no feature would have it.
    Json grouped = analysis_job(kit, admin, "analytics.summary", {{"source", s}, {"group_by", " g "}});
    std::vector<std::string> keys;
    for (const Json& row : grouped["result"]["groups"]) keys.push_back(row["key"]);
    EXPECT_EQ(keys, (std::vector<std::string>{"c", "a", "b"})) << grouped.dump();

    // No row has the property "x": all 11 are ignored, yet the group stays with count 0 and null
    // figures. Only a comparison of text tells the sum -0.0 from 0.0.
    Json no_values = analysis_job(kit, admin, "analytics.summary", {{"source", s}, {"field", "x"}});
    EXPECT_EQ(no_values["result"]["groups"].dump(),
              R"([{"count":0,"key":"all","max":null,"mean":null,"median":null,"min":null,"sum":-0.0}])");
    EXPECT_EQ(no_values["result"]["ignored"], 11);

    // A single statistic may be given as plain text instead of a list.
    Json count_only = analysis_job(kit, admin, "analytics.summary", {{"source", s}, {"stats", "median"}});
    EXPECT_EQ(count_only["result"]["groups"], Json::parse(R"([{"count":11,"key":"all"}])"));

    // "mean" is accepted, and the message names the first unknown entry, not "foo" after it.
    Json refused = analysis_job(kit, admin, "analytics.summary", {{"source", s}, {"stats", {"mean", "avg", "foo"}}});
    EXPECT_EQ(analysis_error(refused), "\"avg\" is not a statistic I know. Use any of: count, sum, mean, min, max, median.");

    // The whole number 5 and the 5.0 must keep their types through storage to give two groups. The
    // null and the missing property join in "(none)", which precedes "5.0" at equal size because
    // "(" sorts before digits.
    std::string keyed = analysis_source(admin, {{"name", "Keys"}, {"kind", "table"}},
                                        summary_groups_of({{5, 1}, {5.0, 2}, {nullptr, 1}, {Json(Json::value_t::discarded), 1}}));
    Json by_type = analysis_job(kit, admin, "analytics.summary", {{"source", keyed}, {"group_by", "g"}});
    EXPECT_EQ(by_type["result"]["groups"], Json::parse(R"j([{"count":2,"key":"(none)"},{"count":2,"key":"5.0"},)j"
                                                       R"j({"count":1,"key":"5"}])j"));

    std::vector<NewFeature> singles;
    for (int i = 0; i < 1001; ++i) singles.push_back(summary_groups_of({{1000 + i, 1}})[0]);
    std::string many = analysis_source(admin, {{"name", "Many"}, {"kind", "table"}}, singles);
    Json cut = analysis_job(kit, admin, "analytics.summary", {{"source", many}, {"group_by", "g"}});
    EXPECT_EQ(cut["result"]["groups"].size(), 1000u);
    EXPECT_EQ(cut["result"]["other"], (Json{{"count", 1}, {"groups", 1}}));
    EXPECT_EQ(analysis_count(kit, "sources"), sources + 2);  // the two made here, none by a job
}

TEST(AnalysisSummaryTest, FiveThousandFeaturesTakeTwoPageReads) {
    TestKit kit = analysis_kit();
    Context admin = kit_admin_context(kit);
    std::string s = analysis_source(admin, {{"name", "Full page"}, {"kind", "table"}}, analysis_table_rows(5000));
    // Set up after the source is stored and just before the job, so that the counts below are
    // about the job's own statements.
    AnalysisStatementWatch watch(kit);
    Json job = analysis_job(kit, admin, "analytics.summary", {{"source", s}});
    ASSERT_EQ(job["status"], "succeeded") << job.dump();
    EXPECT_EQ(job["result"]["total"], 5000);
    // All 5,000 features take two runs of the page statement, while the progress text with the
    // full count is written once.
    EXPECT_EQ(watch.count(analysis_property_page_sql(kit, s)), 2u);
    EXPECT_EQ(watch.containing("Reading Full page: 5000 of 5000 features").size(), 1u);
}
