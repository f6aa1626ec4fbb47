// Filling {{name}} blanks, the look-up of dotted names, and the text every value is shown as.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "kernel/numbers.h"
#include "kernel/text.h"
#include "modules/reports/values.h"

namespace vuo {
namespace {

// The object is parsed once and handed out by reference, so separate calls give the same address.
// The look-up test below relies on that when it compares pointers to the root.
const Json& report_variables() {
    static const Json vars = Json::parse(R"({
        "count": 3, "half": 2.50001, "word": "North", "zero": 0,
        "sites": [{"name": "A"}, {"name": "B"}],
        "a": {"b": "AB"},
        "obj": {"z": 1, "a": [1, 2.0, "x"]}
    })");
    return vars;
}

TEST(ReportValuesTest, BlanksInOneText) {
    const Json& vars = report_variables();
    // A row whose filled text equals its input shows what is not taken for a blank, such as inner
    // spaces or single braces. A row that ends up empty was recognised as a blank but found
    // nothing. So "-" counts as a name character while "+" does not.
    const struct {
        const char* name;
        std::string text;
        std::string filled;
    } rows[] = {
        {"spaces inside", "{{ count }}", "3"},
        {"rounded", "x={{half}}", "x=2.5"},
        {"text value", "At {{word}}.", "At North."},
        {"missing vanishes, spaces stay", "a {{ missing }} b", "a  b"},
        {"zero", "{{zero}}", "0"},
        {"second of a list", "{{sites.1.name}}", "B"},
        // "+" is no name character, so this is no blank; the look-up itself takes the index (below).
        {"plus sign", "{{sites.+1.name}}", "{{sites.+1.name}}"},
        {"leading zero index", "{{sites.01.name}}", "B"},
        {"minus index", "{{sites.-1.name}}", ""},
        {"past the end", "{{sites.2.name}}", ""},
        {"beyond 64 bits", "{{sites.18446744073709551616}}", ""},
        {"double dot", "{{a..b}}", "AB"},
        {"dots around", "{{.a.b.}}", "AB"},
        {"through a text", "{{a.b.c}}", ""},
        {"key case", "{{A.b}}", ""},
        {"a single dot is everything",
         "{{.}}", R"({"a":{"b":"AB"},"count":3,"half":2.50001,"obj":{"a":[1,2.0,"x"],"z":1},"sites":[{"name":"A"},{"name":"B"}],"word":"North","zero":0})"},
        {"object as compact JSON", "{{obj}}", R"({"a":[1,2.0,"x"],"z":1})"},
        {"list element object", "{{sites.0}}", R"({"name":"A"})"},
        {"two in a row", "{{count}}{{ count}}", "33"},
        {"em space and tab", "{{\xE2\x80\x83" "count\t}}", "3"},
        {"no-break space", "{{\xC2\xA0" "word\xC2\xA0}}", "North"},
        {"space inside the name", "{{two words}}", "{{two words}}"},
        {"single braces", "{count}", "{count}"},
        {"empty braces", "{{}}", "{{}}"},
        {"unclosed", "{{ count }", "{{ count }"},
        {"non-ASCII around", "é {{word}} ü", "é North ü"},
    };
    for (const auto& row : rows) {
        // Both sides are JSON strings, so "{{count}}" has to become the text "3" and not the
        // number 3.
        EXPECT_EQ(fill_report_placeholders(Json(row.text), vars), Json(row.filled)) << row.name;
    }
}

TEST(ReportValuesTest, FillingKeepsShapeAndKeys) {
    // The key {{count}} must survive as written while the same blank in a value is filled. Lists
    // are entered at any depth shown here, and numbers, booleans and null pass through with their
    // type.
    const Json block = Json::parse(R"({"type":"kpi","{{count}}":"{{count}}","value":"{{half}}",
                                      "list":["{{word}}",5,2.5,null,true,["{{zero}}"]],"level":2})");
    const Json want = Json::parse(R"({"type":"kpi","{{count}}":"3","value":"2.5",
                                     "list":["North",5,2.5,null,true,["0"]],"level":2})");
    EXPECT_EQ(fill_report_placeholders(block, report_variables()), want);
    // Without variables every blank vanishes; other texts stay.
    EXPECT_EQ(fill_report_placeholders(Json("a{{x}}b"), nullptr), Json("ab"));
    // With null as the variables, a single dot still finds the root, and the text of null is
    // empty.
    EXPECT_EQ(fill_report_placeholders(Json("{{.}}"), nullptr), Json(""));

    // Comparing addresses proves that the look-up returns the root itself and not an equal copy.
    // Empty parts of a path are skipped, so ".." has no steps left and ends at the root too.
    EXPECT_EQ(lookup_variable(report_variables(), ""), &report_variables());
    EXPECT_EQ(lookup_variable(report_variables(), ".."), &report_variables());
    ASSERT_NE(lookup_variable(report_variables(), "sites.1"), nullptr);
    EXPECT_EQ(*lookup_variable(report_variables(), "sites.1"), Json({{"name", "B"}}));
    EXPECT_EQ(lookup_variable(report_variables(), "count.0"), nullptr);
    ASSERT_NE(lookup_variable(report_variables(), "sites.+1.name"), nullptr);
    EXPECT_EQ(*lookup_variable(report_variables(), "sites.+1.name"), "B");
    // The list has indexes 0 and 1. Refused are a sign without digits, a negative index, digits
    // followed by a letter, the first index past the end, and 2^64, which does not fit in 64 bits.
    for (const char* missing : {"sites.+", "sites.-", "sites.-1", "sites.1x", "sites.2", "sites.18446744073709551616"})
        EXPECT_EQ(lookup_variable(report_variables(), missing), nullptr) << missing;
}

TEST(ReportValuesTest, ValueAndNumberText) {
    const double inf = std::numeric_limits<double>::infinity();
    // Numbers are rounded to four decimals with halves going away from zero, then trailing zeros
    // are dropped: 0.00005 gives 0.0001, 2.50004 gives 2.5. A result of zero loses its minus sign,
    // and infinities and NaN give no text. The literal 9007199254740993.0 is 2^53 + 1, which a
    // double cannot hold, so it is already ...992 before the call.
    const struct {
        double value;
        const char* text;
    } numbers[] = {
        {3, "3"},          {1.0 / 3, "0.3333"}, {2.50004, "2.5"},   {0.12345, "0.1235"}, {0.00005, "0.0001"},
        {-0.00005, "-0.0001"}, {-2.50004, "-2.5"}, {inf, ""},        {-inf, ""},          {std::nan(""), ""},
        {-0.00004, "0"},   {-0.0, "0"},         {1e21, "1000000000000000000000"},      {0.5, "0.5"},
        {-7, "-7"},        {123456789.00005, "123456789.0001"},  {9007199254740993.0, "9007199254740992"},
        {1e12 + 0.25, "1000000000000.25"},
    };
    for (const auto& row : numbers) EXPECT_EQ(number_text(row.value), row.text) << row.value;
    // Too large to round further: written as it is.
    EXPECT_EQ(number_text(1e308), plain_decimal_text(1e308));
    EXPECT_EQ(number_text(-1e300), plain_decimal_text(-1e300));

    EXPECT_EQ(value_text(nullptr), "");
    EXPECT_EQ(value_text(true), "true");
    EXPECT_EQ(value_text(false), "false");
    // A float on its own loses its ".0", whereas inside a list or object it keeps the JSON form,
    // as "{{obj}}" shows above.
    EXPECT_EQ(value_text(Json::parse("2.0")), "2");
    // The input is 2^64 - 1 and the expected text is 2^64, the nearest double, so large integers
    // are shown with double precision.
    EXPECT_EQ(value_text(Json::parse("18446744073709551615")), "18446744073709551616");
    EXPECT_EQ(value_text("as is"), "as is");
    EXPECT_EQ(value_text(Json::parse(R"({"b":1,"a":[1.5,"x",{}]})")), R"({"a":[1.5,"x",{}],"b":1})");
    EXPECT_EQ(value_text(Json::array()), "[]");
}

// The ellipsis counts towards the limit: ten letters cut to 4 give three letters and "…". A limit
// of 0 still yields the ellipsis, but an empty text stays empty. The "é" rows tell characters from
// bytes, since "éééé" is eight bytes in UTF-8 and still fits a limit of 4.
TEST(ReportValuesTest, TruncationCountsCharacters) {
    const struct {
        std::string text;
        std::size_t n;
        std::string want;
    } rows[] = {
        {"abcdefghij", 4, "abc…"}, {"abcdefghij", 10, "abcdefghij"}, {"abcdefghij", 0, "…"},
        {"éééé", 4, "éééé"},       {"éééée", 4, "ééé…"},             {"", 0, ""},
    };
    for (const auto& row : rows) EXPECT_EQ(truncate_text(row.text, row.n), row.want) << row.text << " " << row.n;
}

}  // namespace
}  // namespace vuo
