// A report rendered by the real `vuo` program on a fresh folder: the HTML page, Markdown and the JSON form
// through the render action, with maps, pictures and queries resolved for the signed-in reader, and the
// page printed to a PDF by headless chromium.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "kernel/json.h"
#include "tests/support/process.h"
#include "tests/surfaces/cli/binary_support.h"

namespace vuo {
namespace {

using testing::BinaryFolder;
using testing::ProcessResult;
using testing::shell_quote;

// Creates one document from a JSON body and returns its id. The EXPECT does not stop the test, so
// after a failed create the caller goes on with an empty id and later checks fail as well.
std::string render_new(const BinaryFolder& f, const std::string& resource, const Json& body) {
    const ProcessResult r = f.local("--json create " + resource + " --json " + shell_quote(body.dump()));
    EXPECT_EQ(r.exit, 0) << r.err;
    return r.exit == 0 ? Json::parse(r.out)["id"].get<std::string>() : "";
}

// Runs the render action on a report. An empty format leaves out --set altogether, which exercises
// the action's default; a failed run is reported with its error text and gives back a null value.
Json render_action(const BinaryFolder& f, const std::string& report, const std::string& format = "") {
    const ProcessResult r =
        f.local("--json action reports " + report + " render" + (format.empty() ? "" : " --set format=" + format));
    EXPECT_EQ(r.exit, 0) << r.err;
    return r.exit == 0 ? Json::parse(r.out) : Json();
}

// Renders without naming a format, so its two checks also prove that HTML is the default.
std::string html_of(const BinaryFolder& f, const std::string& report) {
    const Json answer = render_action(f, report);
    EXPECT_EQ(answer.value("mime", ""), "text/html");
    EXPECT_EQ(answer.value("format", ""), "html");
    return answer.value("content", "");
}

// Looks for each part from the start of the text, so the order of the parts is not checked. A part
// that is missing is printed, and the remaining ones are still tried.
void expect_within(const std::string& text, const std::vector<std::string>& parts) {
    for (const std::string& part : parts) EXPECT_NE(text.find(part), std::string::npos) << part;
}

TEST(ReportRenderBinaryTest, HtmlMarkdownAndJsonOfOneReport) {
    BinaryFolder f;
    ASSERT_EQ(f.vuo("--data data init").exit, 0);
    // The title and the site hold characters that HTML must escape, and n has more digits than the
    // page shows, so the three formats can be told apart below by what they escape and round.
    const std::string report = render_new(f, "reports", Json::parse(R"({"title":"Survey <script>",
        "variables":{"site":"Pier 4 & <Co>","n":2.123456}})"));
    // The J delimiter is needed: the link in the text block contains a bracket followed by a
    // quote, which would end a plain raw string early. The second table row has one cell for two
    // columns, and the image refers to a variable the report does not have.
    const Json first = Json::parse(R"J([{"type":"heading","text":"{{site}}","level":3},
        {"type":"kpi","label":"Count","value":"{{n}}"},
        {"type":"table","columns":["A","B"],"rows":[[1,"x|y"],[2]]},
        {"type":"text","markdown":"A **b** [l](https://x.y?a&b)"},
        {"type":"chart","kind":"bar","labels":["Jan","Feb"],"series":[{"name":"One","values":[1,2.333333]}]},
        {"type":"image","file":"{{nothing}}"}])J");
    // Neither page names its number, so the program assigns them: this one gets 1, as the JSON
    // form shows further down.
    const std::string page = render_new(f, "report_pages", Json{{"report", report}, {"blocks", first}});
    const std::string fraction = render_new(f, "report_pages", Json{{"report", report}, {"blocks", Json::array()}});
    // A heading level and a page number the checks of today refuse, as older pages may hold them.
    f.sql("update docs set data = json_set(data, '$.blocks[0].level', 7) where id = '" + page + "'");
    // Direct SQL gets past the program's checks. The number 2.5 counts as no number, which puts
    // this empty page before page 1, although it was created second.
    f.sql("update docs set data = json_set(data, '$.number', 2.5) where id = '" + fraction + "'");

    // Taken after the SQL edits and before the first render, so that a later difference could come
    // only from rendering.
    const std::string before = f.sql("select count(*), max(updated_at) from docs");
    const std::string html = html_of(f, report);
    // Pins the head up to the paper size. The policy in it blocks everything except inline styles
    // and pictures held in data addresses, so pictures must be embedded in the page. With no
    // template the paper is A4 portrait.
    EXPECT_TRUE(html.starts_with(
        "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\"><meta http-equiv=\"Content-Security-Policy\" "
        "content=\"default-src 'none'; style-src 'unsafe-inline'; img-src data:\"><meta name=\"viewport\" "
        "content=\"width=device-width, initial-scale=1\"><title>Survey &lt;script&gt;</title><style>@page{size:A4 portrait;"))
        << html.substr(0, 400);
    EXPECT_TRUE(html.ends_with("</section></body></html>"));
    // The stored level 7 is drawn as a level 3 heading, 2.123456 is rounded to 2.1235, and the
    // short table row stays at one cell instead of being filled up. The picture without a file
    // leaves a note in its place, and the render still succeeds.
    expect_within(html, {"<h1>Survey &lt;script&gt;</h1>", "<h3>Pier 4 &amp; &lt;Co&gt;</h3>",
                         "<div class=\"kpi\"><div class=\"value\">2.1235</div><div class=\"label\">Count</div></div>",
                         "<tr><td>2</td></tr>",
                         "<p>A <strong>b</strong> <a href=\"https://x.y?a&amp;b\" rel=\"noopener noreferrer\">l</a></p>",
                         "<figure><svg xmlns=\"http://www.w3.org/2000/svg\" class=\"chart\" viewBox=\"0 0 640 346\"",
                         "<p class=\"note\">Not available: "});
    // The unnumbered page comes first and carries the header.
    EXPECT_NE(html.find("</style></head><body><section class=\"page\"><header>"), std::string::npos);
    // The empty first page closes right after its header, and the numbered page starts straight
    // with its heading, without a second header.
    EXPECT_NE(html.find("</header></section><section class=\"page\"><h3>"), std::string::npos);

    const Json md = render_action(f, report, "markdown");
    EXPECT_EQ(md["mime"], "text/markdown");
    EXPECT_EQ(md["format"], "markdown");
    const std::string text = md["content"];
    // Markdown escapes just the opening angle bracket here; the closing one stays as it is, unlike
    // in the HTML title.
    EXPECT_TRUE(text.starts_with("# Survey &lt;script>\n\n*")) << text;
    // A rule separates the two pages. The chart turns into a table with one row for each label,
    // with 2.333333 shown as 2.3333, and the ampersand stays plain.
    expect_within(text, {"\n\n---\n\n### Pier 4 & &lt;Co>\n", "**Count:** 2.1235\n\n", "| Jan | 1 |\n| Feb | 2.3333 |\n",
                         "| 2 |\n"});

    const Json json = render_action(f, report, "json");
    EXPECT_EQ(json["mime"], "application/json");
    EXPECT_EQ(json["format"], "json");
    const Json& form = json["content"];
    // Exactly the four keys format, version, report and pages; a new key in this form would have
    // to be added here.
    EXPECT_EQ(form.size(), 4u);
    EXPECT_EQ(form["format"], "vuo-report");
    EXPECT_EQ(form["version"], 1);
    // The JSON form carries stored values unchanged: nothing is escaped, n keeps its six decimals,
    // and fields that were not set appear as null.
    EXPECT_EQ(form["report"], Json::parse(R"({"geometry":null,"sensitivity":0,"summary":null,"tags":null,
        "title":"Survey <script>","variables":{"n":2.123456,"site":"Pier 4 & <Co>"}})"));
    // Stops the test here if a page is missing, since the lines below index both.
    ASSERT_EQ(form["pages"].size(), 2u);
    // The stored 2.5 comes out as null, not rounded to 2 or 3.
    EXPECT_EQ(form["pages"][0], Json::parse(R"({"blocks":[],"notes":null,"number":null,"title":null})"));
    EXPECT_EQ(form["pages"][1]["number"], 1);
    // HTML and Markdown bring the level down to 3, while this form hands over the stored 7.
    EXPECT_EQ(form["pages"][1]["blocks"][0]["level"], 7);
    // Nothing was stored, queued or charged by any of the three.
    EXPECT_EQ(f.sql("select count(*), max(updated_at) from docs"), before);

    // Arguments come only through --set.
    const ProcessResult wrong = f.local("--json action reports " + report + " render --json '{}'");
    EXPECT_EQ(wrong.exit, 2);
    // An unknown format must fail; the exact exit code is left open, unlike the 2 for the wrong
    // argument above.
    const ProcessResult bad = f.local("--json action reports " + report + " render --set format=pdf");
    EXPECT_NE(bad.exit, 0);

    // A template's page settings reach the print rule.
    const std::string wide = render_new(f, "report_templates", Json{{"name", "Wide"}, {"blocks", Json::array()},
                                                                    {"page_size", "Letter"}, {"orientation", "landscape"}});
    // Takes its paper from the template and gets no pages of its own here, so the render below has
    // just a header to show.
    const std::string letter = render_new(f, "reports", Json{{"title", "Wide one"}, {"template", wide}});
    const std::string wide_html = html_of(f, letter);
    EXPECT_NE(wide_html.find("<style>@page{size:Letter landscape;margin:16mm;"), std::string::npos);
    // The ten characters after the opening tag of the meta paragraph, which is 16 characters long,
    // are copied from the page itself, so whatever stands there is accepted while everything
    // around it must match. The two escaped bytes are the middle dot in UTF-8.
    EXPECT_TRUE(wide_html.ends_with("<section class=\"page\"><header><h1>Wide one</h1><p class=\"meta\">" +
                                    wide_html.substr(wide_html.find("<p class=\"meta\">") + 16, 10) +
                                    " \xC2\xB7 Administrator</p></header></section></body></html>"))
        << wide_html.substr(wide_html.find("<body>"));
}

TEST(ReportRenderBinaryTest, MapsPicturesAndQueriesForTheReader) {
    BinaryFolder f;
    ASSERT_EQ(f.vuo("--data data init").exit, 0);
    // The style colour is looked for again below as the fill of the points on the map.
    const std::string source = render_new(f, "sources", Json{{"name", "Piers"}, {"style", Json{{"color", "#1C7ED6"}}}});
    // The properties differ on purpose of the table query: name is on two features, depth on one,
    // and the third has none. The statistics should therefore list two fields, depth as int and
    // name as text.
    const Json points = Json::parse(R"({"type":"FeatureCollection","features":[
        {"type":"Feature","properties":{"name":"a","depth":1},"geometry":{"type":"Point","coordinates":[1,2]}},
        {"type":"Feature","properties":{"name":"b"},"geometry":{"type":"Point","coordinates":[2,3]}},
        {"type":"Feature","properties":{},"geometry":{"type":"Point","coordinates":[3,1]}}]})");
    ASSERT_EQ(f.local("--json run sources.add_features --set source=" + source + " --set features=" + shell_quote(points.dump())).exit, 0);
    // A triangle whose box runs from 0 to 4 both ways. The point 1,2 lies outside the triangle but
    // inside the box, and the map still counts three features, so the outline does not cut points
    // away.
    const std::string area = render_new(f, "aois", Json::parse(R"({"name":"Pier","geometry":{"type":"Polygon",
        "coordinates":[[[0,0],[4,0],[4,4],[0,0]]]}})"));
    {
        // The inner block closes the file, which writes its bytes out before the upload reads it.
        // The content is the PNG signature followed by abc, not a drawable picture; the render
        // embeds these 11 bytes as they are.
        std::ofstream png(f.dir / "pic.png", std::ios::binary);
        png << "\x89PNG\r\n\x1a\nabc";
    }
    const ProcessResult uploaded = f.local("--json upload " + shell_quote((f.dir / "pic.png").string()));
    ASSERT_EQ(uploaded.exit, 0) << uploaded.err;
    const std::string file = Json::parse(uploaded.out)["id"];

    // The site variable is used as the map title, so it must be filled in first and then escaped.
    const std::string report = render_new(f, "reports", Json{{"title", "Maps"}, {"variables", Json{{"site", "Pier 4 & <Co>"}}}});
    // The blocks cover a map framed by an area, one framed by the whole world, a picture, and
    // three table queries: one that reads, one that would change data and one whose command does
    // not exist. The first table also names its own column, which the query's fields replace in
    // the output.
    Json blocks = Json::array({
        Json{{"type", "map"}, {"source", source}, {"aoi", area}, {"title", "{{site}}"}},
        Json{{"type", "map"}, {"bbox", {-180, -90, 180, 90}}},
        Json{{"type", "image"}, {"file", file}, {"caption", "A \"pic\""}},
        Json{{"type", "table"},
             {"columns", {"only"}},
             {"query", Json{{"command", "sources.stats"}, {"args", Json{{"source", source}}}, {"rows_path", "properties"},
                            {"fields", {"name", "type"}}}}},
        Json{{"type", "table"}, {"query", Json{{"command", "auth.create_token"}, {"rows_path", "x"}, {"fields", {"a"}}}}},
        Json{{"type", "table"}, {"query", Json{{"command", "no.such"}, {"rows_path", "x"}, {"fields", {"a"}}}}},
    });
    // The first chart asks for a source that does not exist, the other 19 for the real one.
    // Together with the table query that makes 21 runs, one above the limit of 20.
    for (int i = 0; i < 20; ++i)
        blocks.push_back(Json{{"type", "chart"}, {"kind", "bar"},
                              {"query", Json{{"command", "sources.stats"}, {"args", Json{{"source", i ? source : "nope"}}},
                                             {"labels_path", "properties"}, {"values_path", "properties"}}}});
    render_new(f, "report_pages", Json{{"report", report}, {"blocks", blocks}});

    const std::string html = html_of(f, report);
    // The first map's frame is the area's box widened by 5 percent on each side: 4 degrees times
    // 0.05 is 0.2, hence -0.2 to 4.2. The quotes of the picture's caption must be escaped in the
    // alt attribute, where they would otherwise end it.
    expect_within(html, {
        "<figure><svg xmlns=\"http://www.w3.org/2000/svg\" class=\"map\" viewBox=\"0 0 640 420\" width=\"640\" height=\"420\"",
        "<circle cx=\"", "r=\"3\" fill=\"#1C7ED6\"/>", "<path class=\"outline\" d=\"M",
        "<figcaption><strong>Pier 4 &amp; &lt;Co&gt;</strong> 3 features shown. West -0.2000, south -0.2000, east 4.2000, "
        "north 4.2000.</figcaption>",
        "<text class=\"bounds\" x=\"4\" y=\"414\" font-size=\"11\" fill=\"#4a5568\">West -180.0000, south -90.0000, east "
        "180.0000, north 90.0000</text>",
        "<img src=\"data:image/png;base64,iVBORw0KGgphYmM=\" alt=\"A &quot;pic&quot;\"><figcaption>A &quot;pic&quot;</figcaption>",
        "<thead><tr><th>name</th><th>type</th></tr></thead><tbody><tr><td>depth</td><td>int</td></tr><tr><td>name</td>"
        "<td>text</td></tr></tbody>",
        "<p class=\"note\">Not available: reports can only read data, and this query would change something.</p>",
        "<p class=\"note\">Not available: this data is not installed.</p>",
        "<p class=\"note\">Not available: a report can run at most 20 queries, so this one was skipped.</p>",
    });
    // The page is written as a single line.
    EXPECT_EQ(std::count(html.begin(), html.end(), '\n'), 0);
    // At least one point must have plain decimal coordinates; a minus sign, an exponent or nan
    // would not match.
    EXPECT_EQ(std::regex_search(html, std::regex("<circle cx=\"[0-9.]+\" cy=\"[0-9.]+\" r=\"3\" fill=\"#1C7ED6\"/>")), true);
    // The one failing query and 18 good ones fit in the 20 besides the table's; the last chart is skipped.
    std::size_t charts = 0;
    for (std::size_t at = html.find("class=\"chart\""); at != std::string::npos; at = html.find("class=\"chart\"", at + 1)) ++charts;
    // These are the charts with index 1 to 18. The two refused table queries use up none of the
    // limit, or fewer charts would have been drawn.
    EXPECT_EQ(charts, 18u);
    std::size_t grid = 0;
    // The world map has no title, so its label is just Map. The closing quote in the search passes
    // over longer labels that begin with the same word.
    const std::string map2 = html.substr(html.find("aria-label=\"Map\""));
    // The map is 640 wide for 360 degrees, about 1.78 for each degree, so the lines at longitude
    // -100, 0 and 100 fall on 142.22, 320 and 497.78. A text that is not found gives npos, the
    // largest value, and so is not counted as lying before the end of the drawing.
    for (const char* x : {"x1=\"142.22\"", "x1=\"320.00\"", "x1=\"497.78\"", "y1=\"200.00\""})
        if (map2.find(x) < map2.find("</svg>")) ++grid;
    EXPECT_EQ(grid, 4u);

    // Markdown has no drawings: a map becomes a sentence and a picture its caption in brackets,
    // while the query table is still filled with data.
    const std::string md = render_action(f, report, "markdown")["content"];
    expect_within(md, {"*Map \"Pier 4 & &lt;Co>\": 3 features shown. West -0.2000", "*[Image: A \"pic\"]*\n",
                       "| name | type |\n| --- | --- |\n| depth | int |\n"});

}

TEST(ReportRenderBinaryTest, ThreePagesPrintAsThreeSheets) {
    // Skips the test where the browser is not at this path, the same one the command below uses.
    if (!std::filesystem::exists("/usr/bin/chromium")) GTEST_SKIP() << "chromium is not installed";
    BinaryFolder f;
    ASSERT_EQ(f.vuo("--data data init").exit, 0);
    const std::string report = render_new(f, "reports", Json{{"title", "Three"}});
    // Each page holds a heading and a chart, a pie on the second and lines on the others. The
    // first also carries the report header, and all of that must fit on one sheet.
    for (int i = 1; i <= 3; ++i)
        render_new(f, "report_pages",
                   Json{{"report", report},
                        {"blocks", Json::array({Json{{"type", "heading"}, {"text", "Page " + std::to_string(i)}},
                                                Json{{"type", "chart"}, {"kind", i == 2 ? "pie" : "line"}, {"labels", {"a", "b"}},
                                                     {"series", Json::array({Json{{"name", "s"}, {"values", {1, 2}}}})}}})}});
    const std::filesystem::path page = f.dir / "report.html", pdf = f.dir / "report.pdf";
    {
        // The block closes the file so that the browser finds the whole page on disk.
        std::ofstream out(page, std::ios::binary);
        out << html_of(f, report);
    }
    // HOME points to the test folder, so the browser keeps its profile there and not in the user's
    // home. Its messages are thrown away and its exit code is not checked; the next line judges
    // the run by whether the PDF exists.
    const ProcessResult printed = testing::run_shell(
        "cd " + shell_quote(f.dir.string()) + " && HOME=" + shell_quote(f.dir.string()) +
        " /usr/bin/chromium --headless --no-sandbox --disable-gpu --no-first-run --disable-background-networking "
        "--no-pdf-header-footer --print-to-pdf=" + shell_quote(pdf.string()) + " " + shell_quote("file://" + page.string()) +
        " 2>/dev/null");
    ASSERT_TRUE(std::filesystem::exists(pdf)) << printed.out << printed.err;
    const std::string bytes = testing::read_file(pdf);
    // Counts page objects in the raw bytes. The last class keeps out the Pages node that groups
    // them, which would otherwise add to the count. This works as long as the browser writes these
    // objects uncompressed.
    const std::regex one_page("/Type\\s*/Page[^s]");
    const auto n = std::distance(std::sregex_iterator(bytes.begin(), bytes.end(), one_page), std::sregex_iterator());
    EXPECT_EQ(n, 3);
}

}  // namespace
}  // namespace vuo
