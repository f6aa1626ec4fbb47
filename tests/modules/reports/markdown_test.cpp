// The report Markdown dialect as HTML, and the helpers of the Markdown export.
#include <gtest/gtest.h>

#include "modules/reports/markdown.h"

namespace vuo {
namespace {

// Text is read line by line first: a hyphen and a space start a bullet, and one to nine digits, a
// dot and white space start a numbered item. Other lines are trimmed and joined into a paragraph.
// An empty line or a change of kind ends the open block, which is why "- a", empty line, "- b"
// gives two lists.
TEST(ReportMarkdownTest, ToHtml) {
    // Marks within a line close at the nearest possible place: "***x***" opens bold, closes at the
    // first two asterisks after x and leaves one over. Bold needs something inside it, so "***"
    // can only be an italic asterisk. Code and link text are written escaped but not read for
    // further marks, and a link with a refused address leaves just its text.
    const struct {
        const char* name;
        std::string markdown;
        std::string html;
    } rows[] = {
        {"empty", "", ""},
        {"all blank", " \n\t\n\xE2\x80\x83\n", ""},
        {"two lines one paragraph", "a\nb", "<p>a b</p>"},
        {"trimmed and joined", "  a  \r\n\tb\n", "<p>a b</p>"},
        {"empty line splits", "a\n\nb", "<p>a</p><p>b</p>"},
        {"paragraph then list", "x\n- a", "<p>x</p><ul><li>a</li></ul>"},
        {"list then paragraph", "- a\nx", "<ul><li>a</li></ul><p>x</p>"},
        {"bullet then numbered", "- a\n1. b", "<ul><li>a</li></ul><ol><li>b</li></ol>"},
        {"numbers dropped", "7. a\n3. b", "<ol><li>a</li><li>b</li></ol>"},
        {"empty line closes the list", "- a\n\n- b", "<ul><li>a</li></ul><ul><li>b</li></ul>"},
        {"item text not trimmed again", "-  a", "<ul><li> a</li></ul>"},
        {"other digits", "\xD9\xA3. x", "<ol><li>x</li></ol>"},
        {"nine digits", "123456789. a", "<ol><li>a</li></ol>"},
        {"ten digits", "1234567890. a", "<p>1234567890. a</p>"},
        {"digits and a dot", "12.", "<p>12.</p>"},
        {"letter after the dot", "1.a", "<p>1.a</p>"},
        {"no-break space after the dot", "1.\xC2\xA0x", "<ol><li>x</li></ol>"},
        {"lone hyphen", "-", "<p>-</p>"},
        {"hyphen and letter", "-a", "<p>-a</p>"},
        {"heading sign", "#a <b>", "<p>#a &lt;b&gt;</p>"},
        {"bar and quote", "| a | \"b\" 'c' & > d", "<p>| a | &quot;b&quot; &#39;c&#39; &amp; &gt; d</p>"},
        {"bold and italic", "**b** and *i*", "<p><strong>b</strong> and <em>i</em></p>"},
        {"bold before italic, closed at the first pair", "***x***", "<p><strong>*x</strong>*</p>"},
        {"lazy bold", "**a** b **c**", "<p><strong>a</strong> b <strong>c</strong></p>"},
        {"italic inside bold", "**a *b* c**", "<p><strong>a <em>b</em> c</strong></p>"},
        {"three asterisks", "***", "<p><em>*</em></p>"},
        // Each pair closes at the first closing mark, so the inner marks of deep nesting stay text.
        {"five levels", "**1 *2 **3 *4 **5** 4* 3** 2* 1**",
         "<p><strong>1 *2 </strong>3 <em>4 </em><em>5</em><em> 4</em> 3<strong> 2* 1</strong></p>"},
        {"five italic levels", "*1 *2 *3 *4 *5* 4* 3* 2* 1*",
         "<p><em>1 </em>2 <em>3 </em>4 <em>5</em> 4<em> 3</em> 2<em> 1</em></p>"},
        {"code is not read", "`**b**`", "<p><code>**b**</code></p>"},
        {"code escaped", "`a<b>`", "<p><code>a&lt;b&gt;</code></p>"},
        {"link with capitals", "[x](HTTPS://a.b?c&d)",
         "<p><a href=\"HTTPS://a.b?c&amp;d\" rel=\"noopener noreferrer\">x</a></p>"},
        {"mail link", "[me](mailto:a@b.c)", "<p><a href=\"mailto:a@b.c\" rel=\"noopener noreferrer\">me</a></p>"},
        {"script link dropped", "[x](javascript:alert(1))", "<p>x</p>"},
        {"relative link dropped", "[x](/a/b)", "<p>x</p>"},
        {"address with a space is no link", "[x](http://a b)", "<p>[x](http://a b)</p>"},
        {"parenthesised part", "[w](https://e.org/a_(b))",
         "<p><a href=\"https://e.org/a_(b)\" rel=\"noopener noreferrer\">w</a></p>"},
        {"link text not read", "[**x**](http://a)", "<p><a href=\"http://a\" rel=\"noopener noreferrer\">**x**</a></p>"},
        {"marks in items", "- **a**\n1. `b`", "<ul><li><strong>a</strong></li></ul><ol><li><code>b</code></li></ol>"},
        {"lone asterisk", "2 * 3", "<p>2 * 3</p>"},
    };
    for (const auto& row : rows) EXPECT_EQ(markdown_to_html(row.markdown), row.html) << row.name;
    // From the fourth level down nothing is read.
    EXPECT_EQ(render_inline_markdown("**a** <b>", 4), "**a** &lt;b&gt;");
    // Level 3 still reads the bold, but its content is level 4, so the single asterisk in it
    // stays. The bold closes at the first two of the three asterisks and the last one is left
    // over.
    EXPECT_EQ(render_inline_markdown("**a *b***", 3), "<strong>a *b</strong>*");
    // Starting one level higher leaves room for the italic inside the bold; the next line shows
    // the same text one level deeper, where it stays plain.
    EXPECT_EQ(render_inline_markdown("**a *b* c**", 2), "<strong>a <em>b</em> c</strong>");
    EXPECT_EQ(render_inline_markdown("**a *b* c**", 3), "<strong>a *b* c</strong>");
}

TEST(ReportMarkdownTest, EscapingAndLinks) {
    // Five characters are replaced, both kinds of quote included, so the result also fits inside
    // an attribute. Characters beyond ASCII pass unchanged.
    EXPECT_EQ(html_escape("a&b<c>d\"e'f é"), "a&amp;b&lt;c&gt;d&quot;e&#39;f é");
    EXPECT_EQ(html_escape(""), "");
    const struct {
        const char* address;
        bool safe;
    } links[] = {{"http://a", true},  {"HTTPS://a", true}, {"MailTo:x@y", true}, {"https:/a", false},
                 {"ftp://a", false}, {" http://a", false}, {"", false},         {"http:", false}};
    for (const auto& row : links) EXPECT_EQ(is_safe_link(row.address), row.safe) << row.address;
}

TEST(ReportMarkdownTest, ExportHelpers) {
    // A table with no columns still gets one empty header cell and its rule, so the result keeps
    // the form of a table.
    EXPECT_EQ(markdown_table(std::nullopt, {}, {}), "|  |\n| --- |\n");
    // The caption stands outside the table, so its bar stays while bars in cells are escaped. Each
    // of the two characters of a Windows line end becomes a space, which gives "two  lines". Short
    // rows are not padded, and an empty row writes one empty cell.
    EXPECT_EQ(markdown_table(std::string("Cap|<x>\n"), {"A", "B|C"}, {{"1", "two\r\nlines"}, {"only one"}, {}}),
              "**Cap|&lt;x> **\n\n| A | B\\|C |\n| --- | --- |\n| 1 | two  lines |\n| only one |\n|  |\n");
    // Cell text and line text differ in the bar alone: a cell has to escape it, because it would
    // end the cell.
    EXPECT_EQ(markdown_table_cell("a|b\nc<d"), "a\\|b c&lt;d");
    EXPECT_EQ(markdown_line_text("a\rb\nc<d>|"), "a b c&lt;d>|");

    // The export keeps the author's Markdown, line breaks included, and changes two things: "<" is
    // escaped, and a link that is not accepted shrinks to its text, even when that text runs over
    // a line end. A space between the brackets means it is no link.
    const struct {
        const char* name;
        std::string markdown;
        std::string text;
    } rows[] = {
        {"angle brackets", "a < b > c", "a &lt; b > c"},
        {"unsafe link keeps its text", "see [x](javascript:go) now", "see x now"},
        {"safe link stays", "[x](https://a.b/c?d&e)", "[x](https://a.b/c?d&e)"},
        {"marks and lines stay", "**b**\n*i* `c`\n", "**b**\n*i* `c`\n"},
        {"link text across a line", "[a\nb](ftp://x)", "a\nb"},
        {"no link at all", "[x] (y)", "[x] (y)"},
    };
    for (const auto& row : rows) EXPECT_EQ(markdown_export_text(row.markdown), row.text) << row.name;
}

}  // namespace
}  // namespace vuo
