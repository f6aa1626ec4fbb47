// Placeholders, paths and conditions of workflow steps.
#include <gtest/gtest.h>

#include <regex>

#include "modules/workflows/expr.h"

namespace vuo {
namespace {

// One match in a form that both the scanner and the regular expression can fill. The end is one
// past the last closing brace, and equality compares both positions and the path.
struct Found {
    std::size_t begin, end;
    std::string path;
    bool operator==(const Found&) const = default;
};

// Each search resumes at the end of the last match, so matches never overlap, which is also how
// the regular expression iterator goes on.
std::vector<Found> scanned(const std::string& text) {
    std::vector<Found> out;
    for (auto m = next_placeholder(text); m; m = next_placeholder(text, m->end))
        out.push_back({m->begin, m->end, std::string(m->path)});
    return out;
}

// The pattern as a regular expression is the reference for the scanner on short texts.
std::vector<Found> regex_matches(const std::string& text) {
    // The path may hold no braces, and its lazy match leaves trailing space to the \s* after it.
    // So "{{ a b }}" gives "a b", with the inner space kept. Being static, the pattern is built
    // once.
    static const std::regex pattern(R"(\{\{\s*([^{}]*?)\s*\}\})", std::regex::ECMAScript);
    std::vector<Found> out;
    // An iterator made without arguments marks the end of the matches.
    for (auto it = std::sregex_iterator(text.begin(), text.end(), pattern); it != std::sregex_iterator(); ++it) {
        const auto begin = static_cast<std::size_t>(it->position(0));
        out.push_back({begin, begin + static_cast<std::size_t>(it->length(0)), (*it)[1].str()});
    }
    return out;
}

// Runs both on texts with missing, extra and nested braces, and compares positions as well as
// paths. The three checks after the loop state results outright, so they hold even if both sides
// should agree on a wrong one.
TEST(WorkflowExprTest, TheScannerFindsWhatThePatternFinds) {
    const std::vector<std::string> texts = {
        "{{ a }}", "{{a}}", "{{}}", "{{ }}", "{{{a}}}", "{{ a{b} }}", "x{{ a }}y{{b}}", "{{ a b }}", "{{a}x}}",
        "{ {a}}", "{{\t a.b \n}}", "{{{{a}}}}", "{{ a }} }}", "}}{{ a", "{{ a\xc2\xa0}}", "{{a}}{{b}}{{", "{{ {{ a }}",
        "no braces", "", "{{", "{{ a }", "{{\v\f\r}}", "{{ a }}}}", "a{{b}}c{{ d e }}f{{}}",
    };
    for (const auto& text : texts) {
        EXPECT_EQ(scanned(text), regex_matches(text)) << text;
        std::vector<std::string> want;
        for (const auto& m : regex_matches(text)) want.push_back(m.path);
        EXPECT_EQ(placeholder_paths(text), want) << text;
    }
    EXPECT_EQ(placeholder_paths("{{ a b }}"), std::vector<std::string>{"a b"});
    EXPECT_EQ(placeholder_paths("{{{a}}}"), std::vector<std::string>{"a"});
    EXPECT_TRUE(placeholder_paths("{{ a{b} }}").empty());
}

TEST(WorkflowExprTest, AMegabyteOfPlaceholdersIsOnePass) {
    std::string text;
    std::size_t count = 0;
    // Each round adds 23 bytes with one closed placeholder and one left open. The open "{{ b" is
    // followed by the next round's braces, which a path cannot contain, so it never pairs with a
    // later "}}" and each round counts once.
    while (text.size() < (1u << 20)) {
        text += "{{ a }} plain text {{ b";
        ++count;
    }
    EXPECT_EQ(placeholder_paths(text).size(), count);
    Json filled = fill_placeholders(Json(text), Json{{"a", 1}});
    ASSERT_TRUE(filled.is_string());
    // Each "{{ a }}" (7 bytes) became "1"; the unclosed "{{ b" stay.
    EXPECT_EQ(filled.get_ref<const std::string&>().size(), text.size() - 6 * count);

    // Opening braces without an end, a megabyte long, find nothing.
    EXPECT_TRUE(placeholder_paths(std::string(1u << 20, '{')).empty());
    // No time is measured here, but a scan that read the rest again from each position would need
    // about 10^12 steps for a megabyte, and the test would hang.
    EXPECT_TRUE(placeholder_paths("{{" + std::string(1u << 20, ' ')).empty());
}

// Holds the awkward values that the cases need: a stored null, a text that itself looks like a
// placeholder, members named "0" and "", and an upper-case name.
Json run_context() {
    return Json::parse(R"({
        "inputs": {"count": 5, "name": "north", "nothing": null, "flag": true, "ratio": 0.5},
        "steps": {"s1": {"result": {"items": [10, 20, 30], "b": 2, "a": {"z": 1, "y": "{{ inputs.count }}"}},
                         "status": "succeeded"}},
        "obj": {"0": "zero", "A": "upper"},
        "": "empty name"
    })");
}

TEST(WorkflowExprTest, FillingKeepsTypesForWholePlaceholdersAndWritesTextOtherwise) {
    const Json context = run_context();
    struct Case {
        const char* name;
        Json value;
        Json expected;
    };
    // A text that is nothing but one placeholder becomes the value found, with its type; a single
    // space outside makes it text, so " {{ inputs.count }}" gives " 5". A missing path gives null
    // when whole and nothing inside text. List indexes may have a plus or leading zeros, so "02"
    // is element 2, while "-1", words and numbers past the end find nothing.
    const std::vector<Case> cases = {
        {"whole number", "{{ inputs.count }}", 5},
        {"whole without spaces", "{{inputs.count}}", 5},
        {"inside text", "Count: {{inputs.count}}", "Count: 5"},
        {"missing inside text", "x{{ nothing.here }}y", "xy"},
        {"missing whole", "{{ nothing.here }}", nullptr},
        {"null inside text", "[{{ inputs.nothing }}]", "[]"},
        {"bool inside text", "on: {{ inputs.flag }}", "on: true"},
        {"fraction inside text", "{{ inputs.ratio }}x", "0.5x"},
        {"whole object", "{{ steps.s1.result.a }}", Json{{"y", "{{ inputs.count }}"}, {"z", 1}}},
        {"object inside text", "r={{ steps.s1.result }}",
         R"(r={"a":{"y":"{{ inputs.count }}","z":1},"b":2,"items":[10,20,30]})"},
        {"list inside text", "{{ steps.s1.result.items }}!", "[10,20,30]!"},
        {"space outside", " {{ inputs.count }}", " 5"},
        {"two side by side", "{{ inputs.count }}{{ inputs.count }}", "55"},
        {"empty path", "{{}}", "empty name"},
        {"empty path with space", "{{ }}", "empty name"},
        {"braces in path", "{{ a{b} }}", "{{ a{b} }}"},
        {"inner of triple braces", "{{{inputs.name}}}", "{north}"},
        {"member named 0", "{{ obj.0 }}", "zero"},
        {"member names are exact", "{{ obj.a }}", nullptr},
        {"first element", "{{ steps.s1.result.items.0 }}", 10},
        {"plus index", "{{ steps.s1.result.items.+1 }}", 20},
        {"leading zero index", "{{ steps.s1.result.items.02 }}", 30},
        {"minus index", "{{ steps.s1.result.items.-1 }}", nullptr},
        {"word index", "{{ steps.s1.result.items.x }}", nullptr},
        {"index at length", "{{ steps.s1.result.items.3 }}", nullptr},
        {"huge index", "{{ steps.s1.result.items.99999999999999999999999 }}", nullptr},
        {"past a text", "{{ inputs.name.x }}", nullptr},
        {"past a number", "{{ inputs.count.0 }}", nullptr},
        {"found text is not scanned again", "{{ steps.s1.result.a.y }}", "{{ inputs.count }}"},
        {"numbers and nulls stay", Json::array({1, nullptr, false}), Json::array({1, nullptr, false})},
        {"member names are not filled", Json{{"{{ inputs.name }}", "{{ inputs.name }}"}},
         Json{{"{{ inputs.name }}", "north"}}},
        {"nested", Json{{"list", {"{{ inputs.count }}", {{"deep", "at {{ inputs.name }}"}}}}},
         Json{{"list", {5, {{"deep", "at north"}}}}}},
    };
    for (const auto& c : cases) {
        // Compared again at the end of the loop, to show that filling returns a new value and
        // leaves the given one as it was.
        const Json before = c.value;
        Json filled = fill_placeholders(c.value, context);
        EXPECT_EQ(filled, c.expected) << c.name;
        // Numbers keep their form: an integer found stays an integer.
        EXPECT_EQ(filled.type_name(), std::string(c.expected.type_name())) << c.name;
        EXPECT_TRUE(json_values_equal(filled, c.expected)) << c.name;
        EXPECT_EQ(c.value, before) << c.name;
    }
}

TEST(WorkflowExprTest, PathsTellNothingFromAFoundNull) {
    const Json context = run_context();
    // The pointer tells two cases apart that look alike when filled: a stored null gives a pointer
    // to a null value, a missing member gives nullptr.
    const Json* found_null = resolve_path(context, "inputs.nothing");
    ASSERT_NE(found_null, nullptr);
    EXPECT_TRUE(found_null->is_null());
    EXPECT_EQ(resolve_path(context, "inputs.missing"), nullptr);
    // Two dots in a row ask for a member with an empty name, which inputs does not have; the next
    // line finds one where it exists.
    EXPECT_EQ(resolve_path(context, "inputs..count"), nullptr);
    // The parsed object lives until the end of this statement, so the pointer into it may be read
    // here but not kept.
    EXPECT_EQ(resolve_path(Json::parse(R"({"a":{"":{"b":1}}})"), "a..b")->get<int>(), 1);
    // An empty path looks up the member named "" and does not mean the whole value, so a plain
    // number has nothing to offer.
    EXPECT_EQ(resolve_path(Json(5), ""), nullptr);
    EXPECT_EQ(placeholder_text(Json(nullptr)), "");
    EXPECT_EQ(placeholder_text(Json("text")), "text");
    // Objects are written without spaces and with members in the order of their names, whatever
    // order they were parsed in.
    EXPECT_EQ(placeholder_text(Json::parse(R"({"b":[1,2.5],"a":"x"})")), R"({"a":"x","b":[1,2.5]})");
}

TEST(WorkflowExprTest, ConditionsCompareByTypeAndByNumber) {
    const Json context = Json::parse(R"({
        "n": 10, "f": 3.0, "t": "10", "s": "northern area", "z": null,
        "l": [1, 3.0, "x"], "li": [3], "lf": [3.0], "ln": [1, null], "e": [], "o": {"a": [1]}
    })");
    struct Case {
        const char* name;
        Json condition;
        bool expected;
    };
    // Always sets a value; the cases that test a condition without one are written out in full.
    auto cond = [](const char* path, const char* op, Json value) {
        return Json{{"path", path}, {"op", op}, {"value", std::move(value)}};
    };
    // Texts compare by bytes, so "10" is below "9", and a number never has an order against a
    // text. The number 10 equals 10.0, yet the list [3] does not equal [3.0], as lists keep the
    // form of their numbers; contains looks at single elements and so finds 3 in [3.0]. A missing
    // path and a missing value both count as null, which is why eq holds between them.
    const std::vector<Case> cases = {
        {"texts compare by bytes", cond("t", "gt", "9"), false},
        {"numbers compare as numbers", cond("n", "gt", 9), true},
        {"number against text", cond("n", "gt", "9"), false},
        {"gte equal", cond("n", "gte", 10.0), true},
        {"lt", cond("t", "lt", "9"), true},
        {"lte absent", cond("missing", "lte", 1), false},
        {"eq integer and fraction", cond("n", "eq", 10.0), true},
        {"eq lists keep number forms", Json{{"path", "li"}, {"op", "eq"}, {"value", Json::parse("[3.0]")}}, false},
        {"eq lists of the same form", Json{{"path", "li"}, {"op", "eq"}, {"value", Json::array({3})}}, true},
        {"eq objects", Json{{"path", "o"}, {"op", "eq"}, {"value", Json::parse(R"({"a":[1]})")}}, true},
        {"eq text and number", cond("t", "eq", 10), false},
        {"contains number in fractions", cond("lf", "contains", 3), true},
        {"contains fraction in list", cond("l", "contains", 3), true},
        {"contains text", cond("s", "contains", "north"), true},
        {"contains is case-sensitive", cond("s", "contains", "North"), false},
        {"contains number in text", cond("t", "contains", 1), true},
        {"contains in number", cond("n", "contains", 1), false},
        {"exists on null", Json{{"path", "z"}, {"op", "exists"}}, false},
        {"exists on value", Json{{"path", "e"}, {"op", "exists"}}, true},
        {"exists on missing", Json{{"path", "missing"}, {"op", "exists"}}, false},
        {"eq without value on missing", Json{{"path", "missing"}, {"op", "eq"}}, true},
        {"eq without value on null", Json{{"path", "z"}, {"op", "eq"}}, true},
        {"ne value on missing", cond("missing", "ne", 1), true},
        {"contains without value in text", Json{{"path", "s"}, {"op", "contains"}}, true},
        {"contains without value in list", Json{{"path", "l"}, {"op", "contains"}}, false},
        {"contains without value, list with null", Json{{"path", "ln"}, {"op", "contains"}}, true},
        {"missing op", Json{{"path", "n"}, {"value", 10}}, false},
        {"op not text", Json{{"path", "n"}, {"op", 1}, {"value", 10}}, false},
        {"op of another case", cond("n", "EQ", 10), false},
        {"unknown op", cond("n", "equals", 10), false},
        {"not an object", Json::array({"n", "eq", 10}), false},
    };
    // Malformed conditions, such as one without an op or one that is a list, are simply false and
    // raise no error.
    for (const auto& c : cases) EXPECT_EQ(match_conditions(c.condition, context), c.expected) << c.name;

    // A text that begins another one is the smaller of the two.
    EXPECT_EQ(compare_values(Json("a"), Json("ab")), Comparison::less);
    // Bytes must compare as unsigned: the first byte 0xC3 is above "z", 0x7A, but as a signed char
    // it would be negative.
    EXPECT_EQ(compare_values(Json("\xc3\xa9"), Json("z")), Comparison::greater);
    // Comparing these after a plain conversion to unsigned would turn -1 into the largest number
    // and reverse the answer.
    EXPECT_EQ(compare_values(Json(-1), Json(std::uint64_t{1})), Comparison::less);
    // Booleans have no order, so even two equal ones are incomparable and not equal here.
    EXPECT_EQ(compare_values(Json(true), Json(true)), Comparison::incomparable);
    EXPECT_TRUE(json_values_equal(Json(std::uint64_t{5}), Json(std::int64_t{5})));
    // Both have the same 64 bits, so the sign has to be looked at before the bits are compared.
    EXPECT_FALSE(json_values_equal(Json(std::int64_t{-1}), Json(std::uint64_t{18446744073709551615u})));
    // Two integers whose doubles agree are still different numbers.
    EXPECT_FALSE(json_values_equal(Json(std::int64_t{9007199254740993}), Json(std::int64_t{9007199254740992})));
}

}  // namespace
}  // namespace vuo
