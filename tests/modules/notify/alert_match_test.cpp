// Matching events against alert rules and filling alert templates, without an engine.
#include <gtest/gtest.h>

#include "modules/notify/alert_match.h"
#include "modules/notify/alerts.h"  // the title limit

namespace vuo {
namespace {

Json event_with(const Json& data, const std::string& name = "job.failed") {
    return event_json(Event{name, std::string("org-1"), "2026-05-01T09:30:00.000Z", data});
}

TEST(AlertMatchTest, JsonEqualityKeepsWholeNumbersAndFractionsApart) {
    struct Case {
        const char* name;
        Json a, b;
        bool equal;
    };
    const Case cases[] = {
        {"whole and fraction", 1, 1.0, false},
        {"signed and unsigned", Json(std::int64_t{7}), Json(std::uint64_t{7}), true},
        {"negative and unsigned", Json(std::int64_t{-1}), Json(std::uint64_t{18446744073709551615ull}), false},
        {"fractions", 2.5, 2.5, true},
        {"text and number", "1", 1, false},
        {"nested lists", Json::array({1, Json::array({"a"})}), Json::array({1, Json::array({"a"})}), true},
        {"nested fraction", Json::array({1}), Json::array({1.0}), false},
        {"objects", Json{{"a", 1}, {"b", nullptr}}, Json{{"a", 1}, {"b", nullptr}}, true},
        {"object with more", Json{{"a", 1}}, Json{{"a", 1}, {"b", 2}}, false},
        {"null and false", nullptr, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(json_equal(c.a, c.b), c.equal) << c.name;
        EXPECT_EQ(json_equal(c.b, c.a), c.equal) << c.name << " (turned round)";
    }
}

TEST(AlertMatchTest, EventPatterns) {
    struct Case {
        Json pattern;
        const char* name;
        bool matches;
    };
    const Case cases[] = {
        {"job.*", "job.failed", true},      {"job.*", "jobs.created", false}, {"job*", "job.failed", true},
        {"job*", "jobs.created", true},     {"*", "notifications.updated", true},
        {"job.failed", "job.failed", true}, {"job.failed", "Job.failed", false},
        {"job.f*x", "job.fax", false},      {"job.f*x", "job.f*x", true},
        {nullptr, "job.failed", false},     {nullptr, "", true},
        {5, "5", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(event_pattern_matches(c.pattern, c.name), c.matches) << c.pattern.dump() << " on " << c.name;
}

TEST(AlertMatchTest, ConditionsTable) {
    struct Case {
        const char* name;
        Json condition;
        Json data;  // the event's data; a missing "x" is a missing target
        bool holds;
    };
    auto cond = [](const char* op, Json value) { return Json{{"field", "data.x"}, {"op", op}, {"value", value}}; };
    const Case cases[] = {
        {"gt 5 on 6", cond("gt", 5), {{"x", 6}}, true},
        {"gt 5 on 5.5", cond("gt", 5), {{"x", 5.5}}, true},
        {"gt 5 on text 6", cond("gt", 5), {{"x", "6"}}, false},
        {"gt 5 on missing", cond("gt", 5), Json::object(), false},
        {"gt 5 on 5", cond("gt", 5), {{"x", 5}}, false},
        {"gte 5 on 5.0", cond("gte", 5), {{"x", 5.0}}, true},
        {"lt text bytewise", cond("lt", "b"), {{"x", "abc"}}, true},
        {"lte shorter prefix first", cond("lte", "ab"), {{"x", "a"}}, true},
        {"lt text against number", cond("lt", 3), {{"x", "1"}}, false},
        {"eq 1 on 1.0", cond("eq", 1), {{"x", 1.0}}, true},
        {"eq text 1 on 1", cond("eq", "1"), {{"x", 1}}, false},
        {"eq list by structure", cond("eq", Json::array({1, "a"})), {{"x", Json::array({1, "a"})}}, true},
        {"eq list keeps number forms", cond("eq", Json::array({1})), {{"x", Json::array({1.0})}}, false},
        {"eq on null is missing", cond("eq", nullptr), {{"x", nullptr}}, false},
        {"ne 1 on 2", cond("ne", 1), {{"x", 2}}, true},
        {"ne 1 on 1.0", cond("ne", 1), {{"x", 1.0}}, false},
        {"ne on missing", cond("ne", 1), Json::object(), false},
        {"contains 1 in [1.0]", cond("contains", 1), {{"x", Json::array({1.0})}}, true},
        {"contains 1 in []", cond("contains", 1), {{"x", Json::array()}}, false},
        {"contains text in list", cond("contains", "a"), {{"x", Json::array({"b", "a"})}}, true},
        {"contains list element by structure", cond("contains", Json::array({1})), {{"x", Json::array({Json::array({1.0})})}},
         false},
        {"contains substring", cond("contains", "ail"), {{"x", "failed"}}, true},
        {"contains number in text", cond("contains", 1), {{"x", "123"}}, false},
        {"contains on object", cond("contains", "a"), {{"x", Json{{"a", 1}}}}, false},
        {"exists false on missing", cond("exists", false), Json::object(), true},
        {"exists false on null", cond("exists", false), {{"x", nullptr}}, true},
        {"exists false on present", cond("exists", false), {{"x", 0}}, false},
        {"exists true on present", cond("exists", true), {{"x", false}}, true},
        {"exists without value on present", Json{{"field", "data.x"}, {"op", "exists"}}, {{"x", ""}}, true},
        {"exists without value on missing", Json{{"field", "data.x"}, {"op", "exists"}}, Json::object(), false},
        {"deeper path", Json{{"field", "data.x.y"}, {"op", "eq"}, {"value", 2}}, {{"x", {{"y", 2}}}}, true},
        {"step into a non-object", Json{{"field", "data.x.y"}, {"op", "exists"}}, {{"x", 5}}, false},
        {"unknown op", cond("like", 1), {{"x", 1}}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(condition_holds(c.condition, event_with(c.data)), c.holds) << c.name;

    const Json ev = event_with({{"x", 6}});
    EXPECT_TRUE(conditions_hold(Json::array(), ev));
    EXPECT_TRUE(conditions_hold(Json{{"not", "a list"}}, ev));
    EXPECT_TRUE(conditions_hold(Json::array({cond("gt", 5), cond("lt", 7)}), ev));
    EXPECT_FALSE(conditions_hold(Json::array({cond("gt", 5), cond("gt", 7)}), ev));
}

TEST(AlertMatchTest, TemplatesFillThePlaceholdersAndCutByCharacters) {
    const Json ev = event_with({{"name", "Ingest"}, {"n", 3}, {"f", 1.5}, {"list", Json::array({1, "a"})},
                                {"nested", {{"deep", "x"}}}, {"none", nullptr}, {"dash-ed_1", "d"}});
    struct Case {
        const char* tmpl;
        const char* out;
    };
    const Case cases[] = {
        {"{event}", "job.failed"},
        {"At {at}", "At 2026-05-01T09:30:00.000Z"},
        {"{data.name} has {data.n} ({data.f})", "Ingest has 3 (1.5)"},
        {"{data.list}", "[1,\"a\"]"},
        {"{data.nested}", "{\"deep\":\"x\"}"},
        {"{data.nested.deep}", "x"},
        {"[{data.missing}][{data.none}]", "[][]"},
        {"{data.dash-ed_1}", "d"},
        {"{org} {data} {name} {data.} { event}", "{org} {data} {name} {data.} { event}"},
        {"{{event}}", "{job.failed}"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(render_alert_template(c.tmpl, ev, 300), c.out) << c.tmpl;

    std::string long_ascii(400, 'a');
    EXPECT_EQ(render_alert_template(long_ascii, ev, kAlertTitleChars), std::string(300, 'a'));
    std::string long_accented;
    for (int i = 0; i < 400; ++i) long_accented += "\xC3\xA9";  // é
    std::string kept = render_alert_template(long_accented, ev, kAlertTitleChars);
    EXPECT_EQ(kept.size(), 600u);
    EXPECT_EQ(kept, long_accented.substr(0, 600));
}

}  // namespace
}  // namespace vuo
