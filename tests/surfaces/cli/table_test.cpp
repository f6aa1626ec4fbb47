/*
 * Checks the layout of plain text tables, from the terminal width through wrapping and shortening
 * to the text of a single cell. Widths are counted in characters rather than bytes, which the
 * cases with accented letters and the ellipsis bring out. Tables are compared as whole strings or
 * cut into lines by lines_of and measured with code_point_length.
 */
#include <gtest/gtest.h>

#include "kernel/text.h"
#include "surfaces/cli/table.h"
#include "tests/surfaces/cli/cli_fixture.h"

namespace vuo {
namespace {

// Gives one more line than there are newlines, so empty text yields one empty line, and a newline
// at the end would show up as an extra empty line.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (true) {
        auto nl = text.find('\n', start);
        out.push_back(text.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
        if (nl == std::string::npos) return out;
        start = nl + 1;
    }
}

// The smallest accepted width is 20, so "19" falls back to 120 just as text that is no number
// does. Spaces around the number and a plus sign are allowed, and a number too large is held at
// 65535.
TEST(CliTableTest, TerminalWidthReadsColumns) {
    const std::vector<std::pair<std::optional<std::string>, std::size_t>> cases = {
        {std::nullopt, 120}, {"abc", 120}, {"19", 120}, {"-5", 120}, {" 20 ", 20},
        {"+200", 200},       {"", 120},    {"20x", 120}, {"\xff", 120}, {"99999999999999999999999", 65535},
    };
    for (const auto& [value, width] : cases) {
        testing::EnvTable env;
        if (value) env["COLUMNS"] = *value;
        EXPECT_EQ(terminal_width(testing::env_from(env)), width) << value.value_or("unset");
    }
}

// A word longer than the width is cut into full pieces, and its remainder shares a line with the
// next word: at width 5, "kl mn" fits exactly. Empty text still gives one line, so a cell always
// has something to print.
TEST(CliTableTest, WrapsWordsWithoutLosingAny) {
    struct Case {
        const char* name;
        const char* text;
        std::size_t width;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"fits", "A short name.", 20, {"A short name."}},
        {"breaks between words", "Whose permissions it uses: the person", 12, {"Whose", "permissions", "it uses: the", "person"}},
        {"a word longer than the width", "abcdefghijkl mn", 5, {"abcde", "fghij", "kl mn"}},
        {"characters, not bytes", "äöü äöü äöü", 7, {"äöü äöü", "äöü"}},
        {"white space collapses", "  a \n\t b  ", 10, {"a b"}},
        {"empty", "", 10, {""}},
    };
    for (const auto& c : cases) EXPECT_EQ(wrap_words(c.text, c.width), c.lines) << c.name;
}

TEST(CliTableTest, TheLastColumnWrapsUnderItsHeader) {
    // The name column takes 4 characters and the gap 2, which leaves 24 of the 30 for help. "For
    // daily and weekly: the" would need 25, so "the" moves to the next line.
    std::string table = layout_table_wrapping_last(
        {"name", "help"}, {{"at", "For daily and weekly: the time of day in UTC, like 09:30"}, {"x", "-"}}, 30);
    EXPECT_EQ(table,
              "name  help\n"
              "at    For daily and weekly:\n"
              "      the time of day in UTC,\n"
              "      like 09:30\n"
              "x     -");
    for (const auto& line : lines_of(table)) EXPECT_LE(code_point_length(line), 30u) << line;
    // Other columns give way first, but the wrapped one keeps at least 20 characters.
    std::string narrow = layout_table_wrapping_last({"name", "help"}, {{"a_rather_long_name", "one two three four five six"}}, 24);
    EXPECT_EQ(narrow,
              "name  help\n"
              "a_r…  one two three four\n"
              "      five six");
}

// The ellipsis counts towards the limit, so 6 characters means 5 letters and the ellipsis.
// Non-empty text keeps the ellipsis even at limit 0, while empty text stays empty.
TEST(CliTableTest, TruncateCountsCharacters) {
    EXPECT_EQ(truncate_text("abcdefghij", 6), "abcde…");
    EXPECT_EQ(truncate_text("abc", 3), "abc");
    EXPECT_EQ(truncate_text("abcd", 3), "ab…");
    EXPECT_EQ(truncate_text("äöüß", 4), "äöüß");
    EXPECT_EQ(truncate_text("äöüßx", 4), "äöü…");
    EXPECT_EQ(truncate_text("abc", 1), "…");
    EXPECT_EQ(truncate_text("abc", 0), "…");
    EXPECT_EQ(truncate_text("", 0), "");
}

TEST(CliTableTest, NarrowingTakesTheRightmostWidestFirst) {
    std::string a(30, 'a'), b(30, 'b');
    auto table = layout_table({"x", "y"}, {{a, b}}, 40);
    auto lines = lines_of(table);
    ASSERT_EQ(lines.size(), 2u);
    // The two columns and the gap need 30 + 2 + 30 = 62 characters. Brought down to 40 they get 19
    // each: 18 letters and an ellipsis.
    EXPECT_EQ(lines[1], std::string(18, 'a') + "…  " + std::string(18, 'b') + "…");
    EXPECT_EQ(code_point_length(lines[1]), 40u);

    std::vector<std::string> headers(10, "abcd");
    auto wide = layout_table(headers, {}, 40);
    // Ten columns of 4 characters and nine gaps of 2 make 58. The columns are not narrowed below
    // 4, so the table stays wider than the 40 asked for.
    EXPECT_EQ(code_point_length(wide), 58u);

    // A table that fits is never narrowed, and the last column is not padded.
    auto fits = layout_table({"id", "name"}, {{"1", ""}, {"22", "Long name"}}, 120);
    EXPECT_EQ(fits, "id  name\n1\n22  Long name");
    // Rows with fewer cells leave the rest out; extra cells are ignored.
    auto ragged = layout_table({"a", "b"}, {{"1"}, {"1", "2", "3"}}, 120);
    EXPECT_EQ(ragged, "a  b\n1\n1  2");
    // Widths are characters, not bytes.
    auto unicode = layout_table({"ab", "c"}, {{"éé", "x"}}, 120);
    EXPECT_EQ(unicode, "ab  c\néé  x");
}

TEST(CliTableTest, NoLineIsWiderThanTheLimitWhenColumnsCanShrink) {
    std::vector<std::vector<std::string>> rows;
    // Unshortened, the columns need 8, 23, 60 and 4 characters plus 6 for the gaps, 101 in all.
    // The last cell is empty, so padding left before it would appear as spaces at the end of a
    // line.
    for (int i = 0; i < 20; ++i)
        rows.push_back({std::string(8, 'i'), "name with some words " + std::to_string(i), std::string(60, 'd'), ""});
    auto lines = lines_of(layout_table({"id", "name", "description", "tail"}, rows, 40));
    for (const auto& line : lines) {
        EXPECT_LE(code_point_length(line), 40u) << line;
        EXPECT_FALSE(!line.empty() && line.back() == ' ') << line;
    }
}

// A cell is a single line: runs of white space, including no-break and em spaces, become one space
// and are trimmed at the ends, and what is then empty shows as "-". A list is joined by commas
// only if all its items are strings; with a number among them it stays JSON.
TEST(CliTableTest, CellText) {
    const std::vector<std::pair<Json, std::string>> cases = {
        {nullptr, "-"},
        {"", "-"},
        {"   ", "-"},
        {Json::array(), "-"},
        {Json::array({"a", "b"}), "a,b"},
        {Json::array({1, 2}), "[1,2]"},
        {Json::array({"a", 1}), "[\"a\",1]"},
        {true, "true"},
        {5, "5"},
        {2.5, "2.5"},
        {"two\nlines\t here ", "two lines here"},
        {Json::parse(R"({"b": 1, "a": [true]})"), "{\"a\":[true],\"b\":1}"},
        {"\u00a0no-break\u2003em ", "no-break em"},
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(cell_text(value), text) << value.dump();
}

}  // namespace
}  // namespace vuo
