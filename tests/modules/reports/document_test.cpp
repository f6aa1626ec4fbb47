// A resolved report written out: the HTML page with its print rules, each block's HTML and Markdown, the
// stored page's JSON object, chart rows for Markdown, and the characters kept in file names.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "modules/reports/document.h"

namespace vuo {
namespace {

using Kind = ContentBlock::Kind;

// Members other than the kind keep their defaults, so a case sets just what its kind needs, and an
// unset caption stays absent rather than empty.
ContentBlock block_of(Kind kind) {
    ContentBlock b;
    b.kind = kind;
    return b;
}

// The fixed start of a page up to its title. The policy refuses whatever it does not list, so the
// inline style sheet and images given as data: addresses depend on their two entries here.
const char* const kHead =
    "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\"><meta http-equiv=\"Content-Security-Policy\" "
    "content=\"default-src 'none'; style-src 'unsafe-inline'; img-src data:\"><meta name=\"viewport\" "
    "content=\"width=device-width, initial-scale=1\"><title>";

TEST(ReportDocumentTest, ThePageAndItsPrintRules) {
    ReportDocument doc;
    doc.title = "Survey <script>";
    doc.date = "2025-03-04";
    const std::string html = report_to_html(doc);
    // The title is escaped in the title element as well as in the h1 further down, so markup typed
    // into a title stays text in both places.
    ASSERT_TRUE(html.starts_with(std::string(kHead) + "Survey &lt;script&gt;</title><style>"));
    const std::string rule = "@page{size:A4 portrait;margin:16mm;@bottom-center{content:counter(page);font-size:10px}}";
    const std::size_t at = html.find(rule);
    ASSERT_NE(at, std::string::npos);
    // The search for the closing tag gives a position in the whole page, so this offset is taken
    // off again to get the length of the style text after the @page rule.
    const std::size_t sheet = at + rule.size();
    const std::string style = html.substr(sheet, html.find("</style>") - sheet);
    // The length stands in for quoting the style sheet: an edit that adds or removes a character
    // has to change this number too. The @page rule is left out because its text varies with paper
    // size and orientation.
    EXPECT_EQ(style.size(), 951u);
    EXPECT_TRUE(style.starts_with("body{font-family:system-ui,-apple-system,'Segoe UI',Roboto,sans-serif;"));
    EXPECT_TRUE(style.ends_with("@media print{body{padding:0}.page{margin:0}}"));
    // No pages: one section with the header alone; no author, no summary.
    EXPECT_TRUE(html.ends_with("</style></head><body><section class=\"page\"><header><h1>Survey &lt;script&gt;</h1><p "
                               "class=\"meta\">2025-03-04</p></header></section></body></html>"))
        << html;

    // The same document is filled in further, so the escaped title and the date carry over into
    // the second page text.
    doc.page_size = "Letter";
    doc.landscape = true;
    doc.author = "Ana <B>";
    doc.summary = "S & T";
    // Three pages: empty, a lone page break, empty. The header goes into the first section only,
    // and an empty page still gets a section of its own.
    doc.pages = {{}, {block_of(Kind::pagebreak)}, {}};
    const std::string three = report_to_html(doc);
    EXPECT_NE(three.find("@page{size:Letter landscape;margin:16mm;"), std::string::npos);
    // The bytes C2 B7 are a middle dot in UTF-8. It joins date and author, and the first half of
    // the test shows that it is left out when there is no author.
    EXPECT_NE(three.find("<body><section class=\"page\"><header><h1>Survey &lt;script&gt;</h1><p class=\"meta\">2025-03-04 "
                         "\xC2\xB7 Ana &lt;B&gt;</p><p class=\"summary\">S &amp; T</p></header></section><section "
                         "class=\"page\"><div class=\"break\"></div></section><section class=\"page\"></section></body></html>"),
              std::string::npos)
        << three;
    EXPECT_EQ(render_report(doc, "html").mime, "text/html");
    // Format names are matched exactly, capitals included, and a name that is not known falls back
    // to HTML instead of failing.
    for (const char* format : {"json", "Markdown", ""}) {
        const RenderedReport r = render_report(doc, format);
        EXPECT_EQ(r.mime, "text/html") << format;
        EXPECT_EQ(r.content, three) << format;
    }
}

TEST(ReportDocumentTest, BlocksInHtmlAndMarkdown) {
    ContentBlock heading = block_of(Kind::heading);
    heading.text = "Pier 4 & <Co>";
    heading.level = 3;
    ContentBlock kpi = block_of(Kind::kpi);
    kpi.label = "Count";
    kpi.value = "2.1235";
    ContentBlock kpi_unit = kpi;
    kpi_unit.unit = "m<";
    ContentBlock table = block_of(Kind::table);
    table.header = {"A", "B"};
    // The second row is shorter than the header. Neither output pads it: HTML writes one cell and
    // Markdown writes "| 2 |".
    table.rows = {{"1", "x|y"}, {"2"}};
    ContentBlock captioned = table;
    // A caption that is present but empty differs from none: it still writes an empty caption
    // element in HTML and "****" in Markdown.
    captioned.caption = "";
    captioned.rows.clear();
    ContentBlock text = block_of(Kind::text);
    text.markdown = "A **b** [l](https://x.y?a&b)";
    ContentBlock chart = block_of(Kind::chart);
    chart.chart_kind = "pie";
    chart.labels = {"Jan", "Feb"};
    // The second series has one value for two labels, so its Feb cell is empty in the Markdown
    // table, and 2.333333 is written there as 2.3333.
    chart.series = {{"one", {1, 2.333333}}, {"two", {5}}};
    ContentBlock map = block_of(Kind::map);
    map.svg = "<svg class=\"map\"></svg>";
    // Markdown shows no drawing, so there the note stands for the map, while in HTML it becomes
    // the figure's caption.
    map.note = "3 features shown. West 1.";
    ContentBlock titled_map = map;
    titled_map.caption = "Pier & \"4\"";
    ContentBlock image = block_of(Kind::image);
    image.src = "data:image/png;base64,YQ==";
    ContentBlock captioned_image = image;
    captioned_image.caption = "A \"pic\"";
    ContentBlock note = note_block("Not available: a <b> thing.");

    // The expected chart HTML calls draw_chart_svg itself, so that row covers the figure around
    // the drawing and the default title "Chart", not the drawing. In Markdown text "<" is escaped
    // while "&", ">" and quotes stay.
    const struct {
        const char* what;
        ContentBlock block;
        std::string html;
        std::string markdown;
    } cases[] = {
        {"heading", heading, "<h3>Pier 4 &amp; &lt;Co&gt;</h3>", "### Pier 4 & &lt;Co>\n"},
        {"kpi", kpi, "<div class=\"kpi\"><div class=\"value\">2.1235</div><div class=\"label\">Count</div></div>",
         "**Count:** 2.1235\n"},
        {"kpi with unit", kpi_unit,
         "<div class=\"kpi\"><div class=\"value\">2.1235 <small>m&lt;</small></div><div class=\"label\">Count</div></div>",
         "**Count:** 2.1235 m&lt;\n"},
        {"table", table,
         "<table><thead><tr><th>A</th><th>B</th></tr></thead><tbody><tr><td>1</td><td>x|y</td></tr><tr><td>2</td></tr>"
         "</tbody></table>",
         "| A | B |\n| --- | --- |\n| 1 | x\\|y |\n| 2 |\n"},
        {"empty caption", captioned, "<table><caption></caption><thead><tr><th>A</th><th>B</th></tr></thead><tbody></tbody></table>",
         "****\n\n| A | B |\n| --- | --- |\n"},
        {"text", text, "<p>A <strong>b</strong> <a href=\"https://x.y?a&amp;b\" rel=\"noopener noreferrer\">l</a></p>",
         "A **b** [l](https://x.y?a&b)\n"},
        {"chart", chart, "<figure>" + draw_chart_svg("pie", "Chart", chart.labels, chart.series) + "</figure>",
         "|  | one | two |\n| --- | --- | --- |\n| Jan | 1 | 5 |\n| Feb | 2.3333 |  |\n"},
        {"map", map, "<figure><svg class=\"map\"></svg><figcaption>3 features shown. West 1.</figcaption></figure>",
         "*Map: 3 features shown. West 1.*\n"},
        {"map with title", titled_map,
         "<figure><svg class=\"map\"></svg><figcaption><strong>Pier &amp; &quot;4&quot;</strong> 3 features shown. West "
         "1.</figcaption></figure>",
         "*Map \"Pier & \"4\"\": 3 features shown. West 1.*\n"},
        {"image", image, "<figure><img src=\"data:image/png;base64,YQ==\" alt=\"Image\"></figure>", "*[Image: no caption]*\n"},
        {"image with caption", captioned_image,
         "<figure><img src=\"data:image/png;base64,YQ==\" alt=\"A &quot;pic&quot;\"><figcaption>A &quot;pic&quot;</figcaption>"
         "</figure>",
         "*[Image: A \"pic\"]*\n"},
        {"pagebreak", block_of(Kind::pagebreak), "<div class=\"break\"></div>", "---\n"},
        {"note", note, "<p class=\"note\">Not available: a &lt;b&gt; thing.</p>", "*Not available: a &lt;b> thing.*\n"},
    };
    for (const auto& c : cases) {
        ReportDocument doc;
        doc.pages = {{c.block}};
        const std::string html = report_to_html(doc);
        // With no date and no author the header ends in an empty meta paragraph, which marks where
        // the block's own HTML begins.
        const std::string body = "<p class=\"meta\"></p></header>";
        const std::size_t from = html.find(body) + body.size();
        // Cutting the closing tags off the end leaves exactly the block's HTML, so stray output on
        // either side of it would fail the comparison.
        EXPECT_EQ(html.substr(from, html.size() - from - std::string("</section></body></html>").size()), c.html) << c.what;
        EXPECT_EQ(report_block_markdown(c.block), c.markdown) << c.what;
    }

    // A titled chart draws under its own title and shows it as the figure's caption.
    ContentBlock titled = chart;
    // The title is handed to the drawing unescaped, and the caption shows it escaped.
    titled.caption = "Sales <Q1>";
    ReportDocument doc;
    doc.pages = {{titled}};
    EXPECT_NE(report_to_html(doc).find("<figure>" + draw_chart_svg("pie", "Sales <Q1>", chart.labels, chart.series) +
                                       "<figcaption>Sales &lt;Q1&gt;</figcaption></figure>"),
              std::string::npos);
}

TEST(ReportDocumentTest, MarkdownOfAWholeReport) {
    ReportDocument doc;
    doc.title = "Survey <script>";
    doc.date = "2025-03-04";
    // Without pages or a summary the text ends after the date line, with a single line break.
    EXPECT_EQ(render_report(doc, "markdown").content, "# Survey &lt;script>\n\n*2025-03-04*\n");
    doc.author = "Ana";
    // The line break in the summary becomes a space, which keeps it one paragraph.
    doc.summary = "Line\none";
    ContentBlock kpi = block_of(Kind::kpi);
    kpi.label = "Count";
    kpi.value = "2";
    // The two rules in the expected text have different sources: the first separates the pages,
    // the second is the page break block on page two.
    doc.pages = {{kpi, kpi}, {block_of(Kind::pagebreak)}};
    const RenderedReport r = render_report(doc, "markdown");
    EXPECT_EQ(r.mime, "text/markdown");
    EXPECT_EQ(r.content, "# Survey &lt;script>\n\n*2025-03-04 \xC2\xB7 Ana*\n\nLine one\n\n**Count:** 2\n\n**Count:** 2\n\n"
                         "---\n\n---\n");
}

TEST(ReportDocumentTest, ChartRowsAndStoredPages) {
    // One row per label, then one cell per series, with at most four decimals: 2.50005 gives
    // 2.5001. A missing value and NaN both give an empty cell.
    EXPECT_EQ(chart_table_rows({"Jan", "Feb"}, {{"a", {1, 2.333333}}, {"b", {5}}, {"c", {2.50005, NAN}}}),
              (std::vector<std::vector<std::string>>{{"Jan", "1", "5", "2.5001"}, {"Feb", "2.3333", "", ""}}));

    // The four members are present whatever was stored. A title or number of the wrong type
    // becomes null, as do 2.5 and an integer too large for 64 signed bits, while -3 passes because
    // no range is applied. Absent or null blocks become an empty list, but other values, such as
    // "text", go through unchanged.
    const struct {
        const char* data;
        const char* json;
    } pages[] = {
        {R"({"number":2,"title":"T","notes":"N","blocks":[{"type":"pagebreak"}]})",
         R"({"blocks":[{"type":"pagebreak"}],"notes":"N","number":2,"title":"T"})"},
        {R"({"number":2.5,"title":3,"notes":null})", R"({"blocks":[],"notes":null,"number":null,"title":null})"},
        {R"({"number":"2","blocks":"text"})", R"({"blocks":"text","notes":null,"number":null,"title":null})"},
        {R"({"number":18446744073709551615,"blocks":null})", R"({"blocks":[],"notes":null,"number":null,"title":null})"},
        {R"({"number":-3})", R"({"blocks":[],"notes":null,"number":-3,"title":null})"},
    };
    for (const auto& p : pages) {
        Document page;
        page.data = Json::parse(p.data);
        // Comparing the written text also tells 2 from 2.0.
        EXPECT_EQ(page_json(page).dump(), Json::parse(p.json).dump()) << p.data;
    }
}

TEST(ReportDocumentTest, FileNameCharacters) {
    // Letters and numerals of other scripts stay, as do dot, underscore, hyphen and space. Each
    // other character becomes one hyphen however many bytes it has, so the euro sign gives one,
    // and so does a byte that is not valid UTF-8. The last input is split in two literals because
    // "b" would otherwise be read as part of the hex escape.
    const struct {
        const char* in;
        const char* out;
    } names[] = {
        {"Q3/Q4: Bär²", "Q3-Q4- Bär²"},
        {"Q3/Q4: Sales", "Q3-Q4- Sales"},
        {"a.b_c-d e", "a.b_c-d e"},
        {"日本語 ٣ Ⅻ", "日本語 ٣ Ⅻ"},
        {"<x>|\"?*\t\\", "-x-------"},
        {"€ 5 ☃", "- 5 -"},
        {"a\xFF" "b", "a-b"},
    };
    for (const auto& n : names) EXPECT_EQ(sanitize_file_name(n.in), n.out) << n.in;
}

}  // namespace
}  // namespace vuo
