// Reports made from templates and from files, the reports on a map, and the buttons of one report, on a
// real store: blank checks, page cutting, the box, the import readers and their refusals, publish with its
// event, copies with their pages, link fingerprints and the render job that keeps a file for credits.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernel/accounts/secrets.h"
#include "kernel/db/database.h"
#include "kernel/engine/access.h"
#include "kernel/engine/create.h"
#include "kernel/engine/ledger.h"
#include "kernel/engine/list.h"
#include "kernel/engine/write.h"
#include "kernel/files/file_store.h"
#include "kernel/jobs/runner.h"
#include "kernel/registry/actions.h"
#include "kernel/registry/commands.h"
#include "kernel/registry/registry.h"
#include "kernel/testkit/testkit.h"
#include "modules/reports/commands.h"
#include "modules/reports/import.h"
#include "modules/reports/model.h"

namespace vuo {
namespace {

// Counts straight in the docs table, past the engine, so the number does not depend on what an
// actor may see. A failed query gives -1, which no real count can be. The tests take this number
// before a refused command and again after it, to show that nothing was left behind.
std::int64_t count_of(const TestKit& kit, const std::string& kind) {
    auto rows = db_query_rows(*kit.engine->db, "SELECT COUNT(*) FROM docs WHERE kind = ?1", {kind});
    return rows ? std::get<std::int64_t>(rows->at(0)[0]) : -1;
}

// Writes to the database without the checks of create_doc, which lets a test store states that the
// commands must cope with, such as a missing key or a title that is too long. The ASSERT leaves
// this helper and not the calling test, so a failed statement is recorded while the test runs on.
void sql(const TestKit& kit, const std::string& statement) {
    auto r = db_run_statement(*kit.engine->db, statement, {});
    ASSERT_TRUE(r.ok()) << r.error().message;
}

// A failed create is recorded with EXPECT, because ASSERT cannot be used in a function that
// returns a value. The caller then gets an empty Document and carries on.
Document made(const Context& ctx, const std::string& kind, const Json& data) {
    auto doc = create_doc(ctx, kind, data);
    EXPECT_TRUE(doc.ok()) << (doc ? "" : doc.error().message);
    return doc ? *doc : Document{};
}

// The blocks of each page of a report, in page order.
Json page_blocks(const TestKit& kit, const std::string& report) {
    // The result is an array of arrays, one inner array for a page. A page with no blocks key
    // gives null instead of an empty array, so the two cases stay apart when compared. A failed
    // load gives an empty outer array next to the recorded failure.
    auto pages = load_report_pages(*kit.engine, report);
    EXPECT_TRUE(pages.ok());
    Json out = Json::array();
    for (const Document& p : pages ? *pages : std::vector<Document>{}) out.push_back(p.data.value("blocks", Json()));
    return out;
}

// Gives a fixed text on success, so a test can compare messages without first checking that there
// is an error to read.
std::string message_of(const Result<Json>& r) { return r ? std::string("(no error)") : r.error().message; }

// Goes from a built-in template to templates made here: first the filled blanks, then the cutting
// at page breaks, then the checks on values, and last a template changed in the database after it
// was made.
TEST(ReportCommandsTest, ReportsFromTemplatesKeepTheirBlanksAndCutPages) {
    TestKit kit = start_test_kit();
    const Context ctx = kit_admin_context(kit);
    // The kit starts with this template already in its store, and the test relies on exactly one
    // report template having this name.
    auto builtin = find_docs_by_field(*kit.engine, "report_templates", "name", Json("Site summary"), 1);
    ASSERT_TRUE(builtin.ok() && builtin->size() == 1);
    const Document& site = builtin->front();
    auto made_report = execute_command(ctx, "reports.from_template",
                                       Json{{"template", site.id}, {"title", "North"}, {"variables", {{"source", "S1"}}}});
    ASSERT_TRUE(made_report.ok()) << message_of(made_report);
    // Only "source" was given, so "site" comes from the default in the template and both end up in
    // the report's variables.
    EXPECT_EQ((*made_report)["variables"], Json::parse(R"({"site":"My site","source":"S1"})"));
    EXPECT_EQ((*made_report)["template"], site.id);
    EXPECT_EQ((*made_report)["status"], "draft");
    EXPECT_EQ((*made_report)["pages"], 1);
    EXPECT_EQ(page_blocks(kit, (*made_report)["id"]), Json::array({site.data["blocks"]}));
    // The blanks are not filled into the text when the report is made. The blocks keep their
    // {{site}} mark and the values stay beside them in "variables".
    EXPECT_NE(page_blocks(kit, (*made_report)["id"]).dump().find("{{site}}"), std::string::npos);

    const Json heading = {{"type", "heading"}, {"text", "H"}}, table = {{"type", "table"}, {"columns", {"A"}}};
    const Json pagebreak = {{"type", "pagebreak"}};
    // A page break ends a page, and pages left empty are dropped: heading, break, break, table,
    // break gives two pages, not four. If nothing is left at all the report still gets one empty
    // page. A null in "blocks" stands for a template with no blocks key.
    const struct {
        Json blocks;
        Json pages;
    } cuts[] = {
        {Json::array({heading, pagebreak, pagebreak, table, pagebreak}), Json::array({Json::array({heading}), Json::array({table})})},
        {Json::array({pagebreak, pagebreak}), Json::array({Json::array()})},
        {Json(), Json::array({Json::array()})},
    };
    for (const auto& cut : cuts) {
        Json data{{"name", "Cut"}, {"blocks", cut.blocks.is_null() ? Json::array() : cut.blocks}};
        const Document t = made(ctx, "report_templates", data);
        // The template is first made with an empty list and then loses the key here, so the
        // command meets a template where "blocks" is absent and not just empty.
        if (cut.blocks.is_null()) sql(kit, "UPDATE docs SET data = json_remove(data, '$.blocks') WHERE id = '" + t.id + "'");
        auto r = execute_command(ctx, "reports.from_template", Json{{"template", t.id}, {"title", "Cut"}});
        ASSERT_TRUE(r.ok()) << message_of(r);
        EXPECT_EQ(page_blocks(kit, (*r)["id"]), cut.pages) << cut.blocks.dump();
    }

    // Three blanks for the table below. Just "place" has a default, and it is also the one without
    // a label; the other two have labels, which the error messages use in place of their names.
    const Document blanks = made(ctx, "report_templates", Json::parse(R"({"name":"Blanks","blocks":[],"variables":[
        {"name":"when","label":"Date","kind":"date"},{"name":"n","label":"Count","kind":"number"},
        {"name":"place","kind":"text","default":"North field"}]})"));
    // Dates must exist in the calendar and carry no time, so 30 February and a full timestamp are
    // refused. Values that pass are stored as they came: " 12 " keeps its spaces and "NaN" counts
    // as a number. A default fills in only for a key that was not sent, so an empty or null
    // "place" stays as it is, and a missing "when" or "n" is simply not stored.
    const struct {
        Json variables;
        std::string error;  // "" when it passes
        Json stored;
    } checks[] = {
        {Json::parse(R"({"when":"2026-02-30"})"), "\"Date\" must be a date like 2026-03-31.", {}},
        {Json::parse(R"({"when":"2026-03-31T10:00:00Z"})"), "\"Date\" must be a date like 2026-03-31.", {}},
        {Json::parse(R"({"n":"12 kg"})"), "\"Count\" must be a number.", {}},
        {Json::parse("[]"), "The variables must be an object, such as {\"site\": \"North field\"}.", {}},
        {Json::parse(R"({"when":"2026-03-31","n":" 12 "})"), "", Json::parse(R"({"when":"2026-03-31","n":" 12 ","place":"North field"})")},
        {Json::parse(R"({"n":12,"place":""})"), "", Json::parse(R"({"n":12,"place":""})")},
        {Json::parse(R"({"n":"NaN","place":null})"), "", Json::parse(R"({"n":"NaN","place":null})")},
    };
    for (const auto& check : checks) {
        // Counted anew for each case, since the cases that pass add a report.
        const std::int64_t before = count_of(kit, "reports");
        auto r = execute_command(ctx, "reports.from_template",
                                 Json{{"template", blanks.id}, {"title", "B"}, {"variables", check.variables}});
        if (check.error.empty()) {
            ASSERT_TRUE(r.ok()) << message_of(r);
            EXPECT_EQ((*r)["variables"], check.stored);
        } else {
            EXPECT_EQ(message_of(r), check.error) << check.variables.dump();
            // On an unexpected success the kind falls back to internal, which is never the
            // expected one here, so the check fails without reading an error that does not exist.
            EXPECT_EQ(r ? ErrorKind::internal : r.error().kind, ErrorKind::invalid);
            EXPECT_EQ(count_of(kit, "reports"), before);
        }
    }
    // An entry the variable checks would refuse, and stored blocks the page checks refuse.
    sql(kit, "UPDATE docs SET data = json_set(data, '$.variables', json('[{\"kind\":\"date\"}]')) WHERE id = '" + blanks.id + "'");
    // The stored entry now has a kind but neither name nor label. Its value is looked up under the
    // empty key, which is why "x" is sent there, and the message falls back to "A value".
    EXPECT_EQ(message_of(execute_command(ctx, "reports.from_template",
                                         Json{{"template", blanks.id}, {"title", "B"}, {"variables", {{"", "x"}}}})),
              "\"A value\" must be a date like 2026-03-31.");
    // The bad heading comes after a page break, so it is the first block of the second page. The
    // first page is valid, which makes this a test that a late failure also undoes what came
    // before it.
    sql(kit, "UPDATE docs SET data = json_set(data, '$.blocks', json('[{\"type\":\"heading\",\"text\":\"ok\"},"
             "{\"type\":\"pagebreak\"},{\"type\":\"heading\",\"text\":\"x\",\"level\":9}]')) WHERE id = '" + blanks.id + "'");
    const std::int64_t reports = count_of(kit, "reports"), pages = count_of(kit, "report_pages");
    // The number in the message counts within the page: the level 9 heading is third in the
    // template but block 1 of its page.
    EXPECT_EQ(message_of(execute_command(ctx, "reports.from_template", Json{{"template", blanks.id}, {"title", "B"}})),
              "Block 1 (heading): the level must be 1, 2 or 3.");
    // Neither the report nor its valid first page may remain once the second page is refused.
    EXPECT_EQ(count_of(kit, "reports"), reports);
    EXPECT_EQ(count_of(kit, "report_pages"), pages);
}

// Three reports: one on the edge of the box, one outside it and one with no place at all. The
// first is published, so the status filter has something to tell apart.
TEST(ReportCommandsTest, ReportsOnTheMapByBoxAndStatus) {
    TestKit kit = start_test_kit();
    const Context ctx = kit_admin_context(kit);
    const Json point = Json::parse(R"({"type":"Point","coordinates":[10,25]})");
    // The longitude 10 is exactly the west side of the box used below, so finding this report
    // shows that the border belongs to the box.
    const Document edge = made(ctx, "reports", Json{{"title", "Edge"}, {"geometry", point}, {"tags", {"north", "x"}}});
    made(ctx, "reports", Json{{"title", "Far"}, {"geometry", Json::parse(R"({"type":"Point","coordinates":[50,25]})")}});
    made(ctx, "reports", Json{{"title", "Nowhere"}});
    ASSERT_TRUE(run_action(ctx, "reports", edge.id, "publish", Json::object()).ok());

    // With no box and no status both placed reports come back. The third has no geometry and is
    // left out, not sent as a feature with an empty place.
    auto all = execute_command(ctx, "reports.map", Json::object());
    ASSERT_TRUE(all.ok()) << message_of(all);
    EXPECT_EQ((*all)["type"], "FeatureCollection");
    EXPECT_EQ((*all)["features"].size(), 2u);

    // The same box in three forms: text with spaces, a list of numbers, and text with a part that
    // is not a number. In the last one "x" is skipped and the four numbers left make the box.
    for (const Json& bbox : {Json("10, 20, 30, 40"), Json::parse("[10,20,30,40]"), Json("10,20,x,30,40")}) {
        auto r = execute_command(ctx, "reports.map", Json{{"bbox", bbox}});
        ASSERT_TRUE(r.ok()) << bbox.dump() << message_of(r);
        ASSERT_EQ((*r)["features"].size(), 1u) << bbox.dump();
        const Json& f = (*r)["features"][0];
        EXPECT_EQ(f["id"], edge.id);
        EXPECT_EQ(f["geometry"], point);
        // The whole object is compared, so any further field of the report showing up in the map
        // answer would fail here.
        EXPECT_EQ(f["properties"], Json({{"id", edge.id}, {"status", "published"}, {"tags", {"north", "x"}}, {"title", "Edge"}}));
    }
    // West equal to east and south equal to north is accepted. The box is then the single point
    // (10, 20), and the report at (10, 25) lies north of it.
    EXPECT_EQ((*execute_command(ctx, "reports.map", Json{{"bbox", Json::parse("[10,20,10,20]")}}))["features"].size(), 0u);
    const std::string bad =
        "The box must be four numbers: west, south, east, north (west smaller than east, south smaller than north).";
    // Three numbers are too few, south 50 lies above north 40, and an object is neither text nor a
    // list. One message serves all three.
    for (const Json& bbox : {Json("10,20,30"), Json::parse("[10,50,30,40]"), Json::parse(R"({"w":1})")})
        EXPECT_EQ(message_of(execute_command(ctx, "reports.map", Json{{"bbox", bbox}})), bad) << bbox.dump();

    // "Nowhere" is a draft too, but the status filter works on top of the need for a geometry, so
    // one feature is left.
    auto drafts = execute_command(ctx, "reports.map", Json{{"status", "draft"}});
    ASSERT_TRUE(drafts.ok());
    ASSERT_EQ((*drafts)["features"].size(), 1u);
    EXPECT_EQ((*drafts)["features"][0]["properties"]["title"], "Far");
}

TEST(ReportImportTest, MarkdownIsReadInOnePass) {
    // The first "# " line becomes the title and leaves the blocks, wherever it stands; a second
    // one stays as a level 1 heading. Four hashes or an indented "##" are plain text. A table
    // needs its dashed line, which is dropped; without it the bars stay text. "---" cuts pages and
    // empty pages vanish, so a file of separators gives no page at all. Images are taken out of
    // text but left in headings, and "# " with no words is text.
    const struct {
        const char* text;
        std::optional<std::string> title;
        Json pages;
    } cases[] = {
        {"# Monthly\n\nIntro\n## Sites\n| A | B |\n| :-- | --: |\n| 1 | 2 |\nAfter\n", "Monthly",
         Json::parse(R"([[{"type":"text","markdown":"Intro"},{"type":"heading","level":2,"text":"Sites"},
             {"type":"table","columns":["A","B"],"rows":[["1","2"]]},{"type":"text","markdown":"After"}]])")},
        {"Text\r\n# T\r\n# Second\r\n#### four\r\n  ## indented\r\n", "T",
         Json::parse(R"([[{"type":"text","markdown":"Text"},{"type":"heading","level":1,"text":"Second"},
             {"type":"text","markdown":"#### four\n  ## indented"}]])")},
        {"| a | b |\n| c | d |\n", std::nullopt, Json::parse(R"([[{"type":"text","markdown":"| a | b |\n| c | d |"}]])")},
        {"---\n\none\n---\n---\n\ntwo\n\n\nthree\n---\n", std::nullopt,
         Json::parse(R"([[{"type":"text","markdown":"one"}],[{"type":"text","markdown":"two\n\n\nthree"}]])")},
        {"\n  \n---\n---\n", std::nullopt, Json::array()},
        {"see ![x](y.png) here\n### Pic ![x](y.png)\n", std::nullopt,
         Json::parse(R"J([[{"type":"text","markdown":"see  here"},{"type":"heading","level":3,"text":"Pic ![x](y.png)"}]])J")},
        {"# \n", std::nullopt, Json::parse(R"([[{"type":"text","markdown":"#"}]])")},
    };
    for (const auto& c : cases) {
        ImportedReport r = import_report_file(c.text);
        EXPECT_EQ(r.title, c.title) << c.text;
        // The pages are gathered into one Json array, so a mismatch prints the whole page
        // structure beside the text that caused it.
        Json pages = Json::array();
        for (const PageContent& p : r.pages) pages.push_back(p.blocks);
        EXPECT_EQ(pages, c.pages) << c.text;
    }
    // A line of 60 bars would make more cells than a table may have, and the reader stops at 50. A
    // line without a bar is one cell, trimmed at both ends.
    EXPECT_EQ(table_line_cells(std::string(60, '|')).size(), 50u);
    EXPECT_EQ(table_line_cells("  no bar "), std::vector<std::string>{"no bar"});
    // The line break at the end of the file does not start another line, and the \r of a Windows
    // line end is not part of the line. The result holds views into the text that was passed in,
    // so that text must outlive it.
    EXPECT_EQ(text_lines("a\r\nb\r\n"), (std::vector<std::string_view>{"a", "b"}));
    EXPECT_TRUE(text_lines("").empty());
    // Just the last ending is cut off, so "2024.notes" keeps its dot, while "_" and "-" turn into
    // spaces. A name with nothing before its ending gets a fixed title, and 300 letters are cut to
    // 200.
    for (const auto& [name, title] : std::vector<std::pair<std::string, std::string>>{
             {"Site_visit-2024.notes.md", "Site visit 2024.notes"}, {".md", "Imported report"}, {"report", "report"},
             {std::string(300, 'a') + ".md", std::string(200, 'a')}})
        EXPECT_EQ(title_from_file_name(name), title);
}

TEST(ReportImportTest, JsonFilesAndTheirRefusals) {
    const std::string not_report =
        "This JSON file is not a report. Use a Vuo report file, or an object like {\"title\": \"...\", \"sections\": "
        "[{\"heading\": \"...\", \"body\": \"...\"}]}.";
    // Text after a complete object is as wrong as an object cut short. The "format" mark decides
    // which shape is expected: with it the messages speak of the report file's own parts, without
    // it the file must be an object with a list of sections.
    const struct {
        const char* text;
        std::string error;
    } refusals[] = {
        {"{", "That file is not valid JSON. Check it for a missing comma or bracket."},
        {"{} x", "That file is not valid JSON. Check it for a missing comma or bracket."},
        {R"({"format":"vuo-report"})", "This report file has no \"report\" part."},
        {R"({"format":"vuo-report","report":{},"pages":"x"})", "The \"pages\" of this report file must be a list."},
        {R"({"sections":"x"})", not_report},
        {"[1]", not_report},
    };
    for (const auto& r : refusals) {
        auto read = import_report_json(r.text);
        EXPECT_EQ(read ? std::string("(read)") : read.error().message, r.error) << r.text;
    }
    // All sections go on one page. A heading is trimmed and becomes level 2, while a body keeps
    // its spaces and line break. A blank body, the number 3 and the empty object add no block and
    // raise no error.
    auto sections = import_report_json(R"({"title":"S","sections":[{"heading":"  Intro ","body":" a\n"},{"body":"  "},3,{}]})");
    ASSERT_TRUE(sections.ok());
    EXPECT_EQ(sections->title, "S");
    ASSERT_EQ(sections->pages.size(), 1u);
    EXPECT_EQ(sections->pages[0].blocks,
              Json::parse(R"([{"type":"heading","level":2,"text":"Intro"},{"type":"text","markdown":" a\n"}])"));
    // An empty list of sections still gives one empty page, unlike a Markdown file without
    // content, which gives none.
    auto empty = import_report_json(R"({"sections":[]})");
    ASSERT_TRUE(empty.ok());
    ASSERT_EQ(empty->pages.size(), 1u);
    EXPECT_TRUE(empty->pages[0].blocks.empty());

    // Status and share_token in a file are not taken over, so an import cannot bring in a
    // published or shared report. A null summary is left out as if absent, and the title is not
    // among the fields.
    auto own = import_report_json(R"({"format":"vuo-report","report":{"title":"T","summary":null,"tags":["a"],
        "status":"published","share_token":"x"},"pages":[{"title":3,"notes":"n","blocks":[]},"x"]})");
    ASSERT_TRUE(own.ok());
    EXPECT_EQ(own->fields, Json::parse(R"({"tags":["a"]})"));
    // The entry "x" is no page object but still counts as a page, without notes. A title that is
    // the number 3 is treated as no title.
    ASSERT_EQ(own->pages.size(), 2u);
    EXPECT_FALSE(own->pages[0].title);
    EXPECT_EQ(own->pages[0].notes, "n");
    EXPECT_FALSE(own->pages[1].notes);
}

TEST(ReportImportTest, UploadedFilesBecomeReportsOrNothing) {
    TestKit kit = start_test_kit();
    const Context ctx = kit_admin_context(kit);
    // Stores the bytes as an uploaded file and gives back its id, or an empty id on failure. The
    // type is text/plain for each of them, so the importer has to go by the file name or by the
    // format it is told.
    auto upload = [&](const std::string& name, const std::string& bytes) {
        auto file = store_file_bytes(ctx, name, "text/plain", bytes, "upload");
        EXPECT_TRUE(file.ok()) << (file ? "" : file.error().message);
        return file ? file->id : std::string();
    };
    // A null format is left out of the arguments altogether, which makes the command work out the
    // kind of file by itself.
    auto import = [&](const std::string& file, const Json& format = Json()) {
        Json args{{"file", file}};
        if (!format.is_null()) args["format"] = format;
        return execute_command(ctx, "reports.import", args);
    };
    const std::string bom = "\xEF\xBB\xBF";
    // Both byte order marks must go before the lines are read. With one left in front, "# Boms"
    // would not start its line and the title would come from the file name. The ending in capitals
    // counts as Markdown too.
    auto twice = import(upload("REPORT.MD", bom + bom + "# Boms\ntext\n"));
    ASSERT_TRUE(twice.ok()) << message_of(twice);
    EXPECT_EQ((*twice)["title"], "Boms");
    EXPECT_EQ((*twice)["pages"], 1);
    // No line of this file is a title, so the file name supplies it.
    auto untitled = import(upload("Site_visit-2024.notes.md", "just text\n"));
    ASSERT_TRUE(untitled.ok());
    EXPECT_EQ((*untitled)["title"], "Site visit 2024.notes");

    // The file is kept for later: it is refused below because of its ending and accepted once the
    // format is named. The two counts are taken after the imports above that succeed, so they must
    // still hold after all the refusals.
    const std::string csv = upload("report.csv", "plain\n");
    const std::int64_t reports = count_of(kit, "reports"), pages = count_of(kit, "report_pages");
    // One byte more than 5 * 1024 * 1024 = 5242880, the largest size accepted.
    const std::string big = std::string(5242881, 'a');
    // An empty error here means that the file must be refused but the wording is not checked,
    // unlike in the tables where it means success.
    const struct {
        std::string file;
        std::string error;
    } refusals[] = {
        {csv, "Cannot tell what kind of file this is from its name. Choose markdown or json."},
        {upload("big.md", big), "That file is larger than 5 MB. Split it into smaller files and import them one by one."},
        {upload("bytes.md", "ok \xff\xfe"), "That file is not plain text, so it cannot be imported."},
        {upload("many.json", [] {
             // 201 empty pages are one more than a file may hold.
             Json pages = Json::array();
             for (int i = 0; i < 201; ++i) pages.push_back(Json::object());
             return Json{{"format", "vuo-report"}, {"report", Json::object()}, {"pages", pages}}.dump();
         }()),
         "That file has more than 200 pages. Split it into smaller files."},
        {upload("wide.json", [] {
             // Two empty pages come first, so the message must name page 3, counted from 1. The
             // 201 blocks are one over the limit for a page.
             Json blocks = Json::array();
             for (int i = 0; i < 201; ++i) blocks.push_back(Json{{"type", "pagebreak"}});
             Json pages = Json::array({Json::object(), Json::object(), Json{{"blocks", blocks}}});
             return Json{{"format", "vuo-report"}, {"report", Json::object()}, {"pages", pages}}.dump();
         }()),
         "Page 3 has more than 200 blocks. Split it over more pages."},
        {upload("bad.json", R"({"format":"vuo-report","report":{},"pages":[{"blocks":[{"type":"nope"}]}]})"),
         "Block 1 has an unknown type \"nope\". Use heading, text, kpi, table, chart, map, image or pagebreak."},
        {upload("long.md", "# " + std::string(250, 't') + "\n"), ""},
    };
    for (const auto& r : refusals) {
        auto answer = import(r.file);
        EXPECT_FALSE(answer.ok());
        if (!r.error.empty()) {
            EXPECT_EQ(message_of(answer), r.error);
        }
    }
    // Checked once after all the files: a refusal at any stage, from the size down to a single
    // block, must leave neither a report nor pages.
    EXPECT_EQ(count_of(kit, "reports"), reports);
    EXPECT_EQ(count_of(kit, "report_pages"), pages);
    auto as_markdown = import(csv, "markdown");
    ASSERT_TRUE(as_markdown.ok()) << message_of(as_markdown);
    EXPECT_EQ((*as_markdown)["title"], "report");
    // Exactly 5 MB: two pages of headings and paragraphs, each small enough for its block.
    std::string edge;
    // A round adds 5 + 49995 + 1 = 50001 bytes and two blocks, a heading and a paragraph; the
    // heading keeps neighbouring paragraphs from becoming one block. After 100 rounds the page has
    // 200 blocks, the most it may hold, so the separator goes in there. The loop ends after 104
    // rounds at 5200108 bytes.
    for (int i = 0; edge.size() < 5242880 - 60000; ++i) {
        if (i == 100) edge += "---\n";
        edge += "## h\n" + std::string(49995, 'a') + "\n";
    }
    // Fills up what is missing. The 6 bytes taken off are "## h\n" and the last line break: 42772
    // bytes are left, so the paragraph gets 42766 letters.
    edge += "## h\n" + std::string(5242880 - edge.size() - 6, 'a') + "\n";
    ASSERT_EQ(edge.size(), 5242880u);
    auto five = import(upload("edge.md", edge));
    EXPECT_TRUE(five.ok()) << message_of(five);

    // A report's own JSON form comes back as the same report.
    const Document source = made(ctx, "reports", Json::parse(R"({"title":"Round","summary":"S","variables":{"a":1},
        "tags":["t"],"sensitivity":1,"geometry":{"type":"Point","coordinates":[1,2]}})"));
    // Made in the order 5, 2, with a gap in the numbers, to show that the way out and back sorts
    // by number and then counts anew.
    for (int n : {5, 2}) made(ctx, "report_pages", Json{{"report", source.id}, {"number", n}, {"title", "p" + std::to_string(n)},
                                                     {"blocks", {{{"type", "heading"}, {"text", std::to_string(n)}}}}});
    auto form = run_action(ctx, "reports", source.id, "render", Json{{"format", "json"}});
    ASSERT_TRUE(form.ok());
    // The form is written out as text and uploaded like any other file, so it passes through the
    // same reader and checks.
    auto back = import(upload("round.json", (*form)["content"].dump()));
    ASSERT_TRUE(back.ok()) << message_of(back);
    for (const char* key : {"title", "summary", "variables", "tags", "geometry", "sensitivity"})
        EXPECT_EQ((*back)[key], source.data[key]) << key;
    auto copied = load_report_pages(*kit.engine, (*back)["id"]);
    ASSERT_TRUE(copied.ok() && copied->size() == 2);
    // Page 2 becomes number 1 and page 5 becomes number 2, each with its own title and blocks.
    EXPECT_EQ((*copied)[0].data["number"], 1);
    EXPECT_EQ((*copied)[0].data["title"], "p2");
    EXPECT_EQ((*copied)[1].data["blocks"], Json::parse(R"([{"type":"heading","text":"5"}])"));
}

TEST(ReportActionsTest, PublishArchiveAndTheEventOnce) {
    // Static, so the handler below can reach it without a capture. It outlives the test, and for
    // that reason it is cleared first in case the test runs again in the same process.
    static std::vector<Json> heard;
    heard.clear();
    // The handler has to be in the registry before the kit starts, which is why it is passed in
    // and not added later.
    TestKit kit = start_test_kit([](Registry& reg) {
        on_event(reg, "reports.published", [](const Context&, const Event& e) -> Result<void> {
            heard.push_back(e.data);
            return {};
        });
    });
    const Context ctx = kit_admin_context(kit);
    const Document report = made(ctx, "reports", Json{{"title", "P"}});
    // Shared before it is published, so the end of the test can show that publishing and archiving
    // leave the link in place.
    auto shared = run_action(ctx, "reports", report.id, "share", Json::object());
    ASSERT_TRUE(shared.ok());
    auto published = run_action(ctx, "reports", report.id, "publish", Json::object());
    ASSERT_TRUE(published.ok()) << message_of(published);
    EXPECT_EQ((*published)["status"], "published");
    const std::string at = (*published)["published_at"];
    // A time such as 2026-03-31T10:00:00.123Z has 24 characters: 19 up to the seconds, the dot at
    // index 19, three digits and the Z.
    EXPECT_EQ(at.size(), 24u);
    EXPECT_EQ(at.substr(19), std::string(at.substr(19, 1)) + at.substr(20, 3) + "Z");
    EXPECT_EQ(at[19], '.');
    // The event carries the id of the report and nothing else of its content.
    EXPECT_EQ(heard, (std::vector<Json>{Json{{"report", report.id}}}));

    // The order matters, as a row starts from the status the row before it left: published, then
    // archived. From there the report can be neither published nor archived again. An empty error
    // marks the one step that succeeds, and its kind is not looked at.
    const struct {
        const char* action;
        std::string error;
        ErrorKind kind;
    } steps[] = {
        {"publish", "This report is already published.", ErrorKind::conflict},
        {"archive", "", ErrorKind::internal},
        {"publish", "Only a draft report can be published.", ErrorKind::conflict},
        {"archive", "This report is already archived.", ErrorKind::conflict},
    };
    for (const auto& s : steps) {
        auto r = run_action(ctx, "reports", report.id, s.action, Json::object());
        if (s.error.empty()) {
            ASSERT_TRUE(r.ok());
            EXPECT_EQ(*r, (Json{{"status", "archived"}}));
        } else {
            EXPECT_EQ(message_of(r), s.error);
            EXPECT_EQ(r ? ErrorKind::internal : r.error().kind, s.kind);
        }
    }
    auto stored = get_doc(ctx, "reports", report.id);
    ASSERT_TRUE(stored.ok());
    // Archiving keeps the time of publishing, and the refused second publish did not overwrite it.
    EXPECT_EQ(stored->data["published_at"], at);
    EXPECT_EQ(stored->data["share_token"], sha256_hex((*shared)["share_token"].get<std::string>()));
    // Two more publish attempts were refused, and a refused one sends no event.
    EXPECT_EQ(heard.size(), 1u);
}

TEST(ReportActionsTest, CopiesRenumberTheirPagesAndDropTheLink) {
    TestKit kit = start_test_kit();
    const Context ctx = kit_admin_context(kit);
    const Document report = made(ctx, "reports", Json{{"title", "Site survey"}, {"sensitivity", 1}, {"tags", {"a"}}});
    // The page numbers to store, with null for a page that has none. The title built from the
    // number tells later which page is which.
    for (const Json& number : {Json(2), Json(5), Json()}) {
        const Document page = made(ctx, "report_pages", Json{{"report", report.id}, {"number", 9}, {"notes", "n"},
                                                             {"title", "t" + number.dump()},
                                                             {"blocks", {{{"type", "heading"}, {"text", number.dump()}}}}});
        // The page was made with the number 9 and gets its real one here, since null is to be
        // stored as it is and not go through the checks for a new page.
        sql(kit, "UPDATE docs SET data = json_set(data, '$.number', json('" + number.dump() + "')) WHERE id = '" + page.id + "'");
    }
    // The report is shared and published first, so the copy has a link and a publishing time that
    // it must not take along.
    ASSERT_TRUE(run_action(ctx, "reports", report.id, "share", Json::object()).ok());
    ASSERT_TRUE(run_action(ctx, "reports", report.id, "publish", Json::object()).ok());
    auto stored = get_doc(ctx, "reports", report.id);
    ASSERT_TRUE(stored.ok());

    // A title of spaces counts as none given, so the copy gets its name from the original.
    auto copy = run_action(ctx, "reports", report.id, "duplicate", Json{{"title", "   "}});
    ASSERT_TRUE(copy.ok()) << message_of(copy);
    EXPECT_EQ((*copy)["title"], "Copy of Site survey");
    EXPECT_EQ((*copy)["status"], "draft");
    EXPECT_EQ((*copy)["sensitivity"], 1);
    EXPECT_EQ((*copy)["pages"], 3);
    EXPECT_FALSE(copy->contains("share_token"));
    EXPECT_FALSE(copy->contains("published_at"));
    auto pages = load_report_pages(*kit.engine, (*copy)["id"]);
    ASSERT_TRUE(pages.ok() && pages->size() == 3);
    // The page without a number sorts first, then 2, then 5, and the copies are numbered 1, 2, 3
    // in that order.
    const char* titles[] = {"tnull", "t2", "t5"};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ((*pages)[i].data["number"], i + 1);
        EXPECT_EQ((*pages)[i].data["title"], titles[i]);
        EXPECT_EQ((*pages)[i].data["notes"], "n");
    }

    // Made with 200 letters and then overwritten with 250 in the database, so that the title to
    // copy is already longer than a title may be.
    const Document long_title = made(ctx, "reports", Json{{"title", std::string(200, 'x')}});
    sql(kit, "UPDATE docs SET data = json_set(data, '$.title', '" + std::string(250, 'y') + "') WHERE id = '" + long_title.id + "'");
    auto shortened = run_action(ctx, "reports", long_title.id, "duplicate", Json::object());
    ASSERT_TRUE(shortened.ok()) << message_of(shortened);
    // "Copy of " takes 8 characters, so 192 letters of the old title fit within 200. Without the
    // cut the copy itself would be refused for its length.
    EXPECT_EQ((*shortened)["title"], "Copy of " + std::string(192, 'y'));
    // A given title replaces the whole name, without "Copy of" in front, and is trimmed.
    auto named = run_action(ctx, "reports", long_title.id, "duplicate", Json{{"title", " Mine "}});
    ASSERT_TRUE(named.ok());
    EXPECT_EQ((*named)["title"], "Mine");
}

TEST(ReportActionsTest, SharingStoresOnlyTheLinksFingerprint) {
    TestKit kit = start_test_kit();
    const Context ctx = kit_admin_context(kit);
    const std::string later = "The link works once the report is published and its sensitivity is 0.";
    const std::string now = "Anyone with the link can read this report.";
    const Document draft = made(ctx, "reports", Json{{"title", "D"}});
    auto first = run_action(ctx, "reports", draft.id, "share", Json::object());
    ASSERT_TRUE(first.ok());
    const std::string secret = (*first)["share_token"];
    // "vuo_" and 64 more characters. The plain token appears in this answer, while the store holds
    // its SHA-256 hash.
    EXPECT_EQ(secret.size(), 68u);
    EXPECT_TRUE(secret.starts_with("vuo_"));
    EXPECT_EQ((*first)["note"], later);
    EXPECT_EQ(get_doc(ctx, "reports", draft.id)->data["share_token"], sha256_hex(secret));
    // Sharing again keeps the present link and says just that it exists. The token cannot be shown
    // a second time, because it cannot be worked out from the hash.
    EXPECT_EQ(*run_action(ctx, "reports", draft.id, "share", Json::object()), (Json{{"note", later}, {"shared", true}}));
    // Looks through documents of all kinds, not just the report, for the token without its "vuo_"
    // prefix, so a copy stored without the prefix would be found too.
    auto rows = db_query_rows(*kit.engine->db, "SELECT COUNT(*) FROM docs WHERE data LIKE ?1", {"%" + secret.substr(4) + "%"});
    ASSERT_TRUE(rows.ok());
    EXPECT_EQ(std::get<std::int64_t>(rows->at(0)[0]), 0);

    // The answer holds a null token, but in the stored report the key is gone altogether.
    EXPECT_EQ(*run_action(ctx, "reports", draft.id, "unshare", Json::object()), (Json{{"share_token", nullptr}}));
    EXPECT_FALSE(get_doc(ctx, "reports", draft.id)->data.contains("share_token"));
    auto again = run_action(ctx, "reports", draft.id, "share", Json::object());
    ASSERT_TRUE(again.ok());
    // After unsharing, a new share makes a new token, so the old link does not come back to life.
    EXPECT_NE((*again)["share_token"], secret);

    // A sensitivity of 0 and a report with no sensitivity key at all must both count as open. The
    // key is removed in the database to be sure that it is absent.
    for (const Json& sensitivity : {Json(0), Json()}) {
        Json data{{"title", "P"}};
        if (!sensitivity.is_null()) data["sensitivity"] = sensitivity;
        const Document published = made(ctx, "reports", data);
        if (sensitivity.is_null()) sql(kit, "UPDATE docs SET data = json_remove(data, '$.sensitivity') WHERE id = '" + published.id + "'");
        ASSERT_TRUE(run_action(ctx, "reports", published.id, "publish", Json::object()).ok());
        EXPECT_EQ((*run_action(ctx, "reports", published.id, "share", Json::object()))["note"], now);
    }
}

// The credit entries whose reason starts with "Report", in the order of their rows, as amount,
// reason and the id they refer to. The filter keeps other entries out, such as the grant a test
// makes for itself. An entry without a reference gives an empty text.
std::vector<std::tuple<double, std::string, std::string>> ledger(const TestKit& kit) {
    auto rows = db_query_rows(*kit.engine->db,
                              "SELECT json_extract(data, '$.delta'), json_extract(data, '$.reason'), "
                              "COALESCE(json_extract(data, '$.ref'), '') FROM docs WHERE kind = 'credit_ledger' "
                              "AND json_extract(data, '$.reason') LIKE 'Report%' ORDER BY rowid",
                              {});
    std::vector<std::tuple<double, std::string, std::string>> out;
    for (const SqlRow& row : rows ? *rows : std::vector<SqlRow>{}) {
        // SQLite hands back a whole number or a fraction depending on how the amount was written,
        // so both are read and turned into a double.
        const double delta = std::holds_alternative<double>(row[0]) ? std::get<double>(row[0])
                                                                    : static_cast<double>(std::get<std::int64_t>(row[0]));
        out.emplace_back(delta, std::get<std::string>(row[1]), std::get<std::string>(row[2]));
    }
    return out;
}

TEST(ReportRenderJobTest, FilesAreNamedFromTheTitleAndKeepTheSensitivity) {
    // With billing off the job is still queued and run, and it carries a charge of 0.
    TestKit kit = start_test_kit({}, [](Config& c) { c.billing = false; });
    const Context ctx = kit_admin_context(kit);
    // The ending follows the format. "/" and ":" become "-", a title of dots alone leaves no
    // usable name and gives "report", and a long title is cut to 80 letters before the ending is
    // added.
    const struct {
        std::string title;
        const char* format;
        int sensitivity;
        std::string name;
        const char* mime;
    } cases[] = {
        {"Site survey", "html", 0, "Site survey.html", "text/html"},
        {"Site survey", "markdown", 0, "Site survey.md", "text/markdown"},
        {"Q3/Q4: Sales", "html", 0, "Q3-Q4- Sales.html", "text/html"},
        {"...", "html", 0, "report.html", "text/html"},
        {std::string(100, 'L'), "markdown", 2, std::string(80, 'L') + ".md", "text/markdown"},
    };
    for (const auto& c : cases) {
        const Document report = made(ctx, "reports", Json{{"title", c.title}, {"sensitivity", c.sensitivity}});
        // With as_file the action answers with the queued job and not with the content. The job's
        // title keeps the report title as it is, uncut and with its slashes.
        auto job = run_action(ctx, "reports", report.id, "render", Json{{"format", c.format}, {"as_file", true}});
        ASSERT_TRUE(job.ok()) << c.title << ": " << message_of(job);
        EXPECT_EQ((*job)["title"], "Save \"" + c.title + "\" as a file");
        EXPECT_EQ((*job)["payload"]["report"], report.id);
        EXPECT_EQ((*job)["payload"]["format"], c.format);
        EXPECT_EQ((*job)["payload"]["charged"].get<double>(), 0.0);
        // The queued work runs here. Before this call the job has no result to look at.
        ASSERT_TRUE(drain_jobs(kit.engine).ok());
        auto done = get_doc(ctx, "jobs", (*job)["id"]);
        ASSERT_TRUE(done.ok());
        ASSERT_EQ(done->data["status"], "succeeded") << done->data.dump();
        const Json result = done->data["result"];
        auto file = read_stored_file(ctx, result["file"]);
        ASSERT_TRUE(file.ok());
        EXPECT_EQ(file->file.data["name"], c.name);
        EXPECT_EQ(file->file.data["mime"], c.mime);
        EXPECT_EQ(file->file.data["origin"], "report");
        // The file takes over the sensitivity of the report, so saving does not make the content
        // more open than it was. A missing value is read as 0.
        EXPECT_EQ(file->file.data.value("sensitivity", 0), c.sensitivity);
        EXPECT_EQ(result["size"], file->bytes.size());
        // The type is compared as a std::string, since comparing two char pointers would compare
        // addresses and not the text.
        EXPECT_TRUE(file->bytes.starts_with(c.mime == std::string("text/html") ? "<!DOCTYPE html>" : "# "));
    }
    const Document report = made(ctx, "reports", Json{{"title", "J"}});
    EXPECT_EQ(message_of(run_action(ctx, "reports", report.id, "render", Json{{"format", "json"}, {"as_file", true}})),
              "Only the web page and Markdown can be saved as a file. Choose html or markdown.");
    // An admin cannot queue this job through the general command either; the render action is the
    // way in, and it sets the charge in the payload.
    auto by_hand = execute_command(ctx, "jobs.enqueue", Json{{"kind", "report.render"}, {"payload", {{"report", report.id}}}});
    EXPECT_EQ(message_of(by_hand), "this job starts only from its own button or command, not by hand");
}

TEST(ReportRenderJobTest, PaidFilesAreGivenBackWhenTheyCannotBeMade) {
    TestKit kit = start_test_kit({}, [](Config& c) { c.billing = true; });
    const Context ctx = kit_admin_context(kit);
    ASSERT_TRUE(ctx.actor.org_id);
    const std::string org = *ctx.actor.org_id;
    const Document report = made(ctx, "reports", Json{{"title", "Paid"}});

    // Too few credits: nothing is queued.
    const std::int64_t jobs = count_of(kit, "jobs");
    auto poor = run_action(ctx, "reports", report.id, "render", Json{{"as_file", true}});
    EXPECT_EQ(message_of(poor), "not enough credits");
    EXPECT_EQ(poor ? ErrorKind::internal : poor.error().kind, ErrorKind::quota);
    EXPECT_EQ(count_of(kit, "jobs"), jobs);

    // Granted as the system, with a reason that does not start with "Report", so this entry stays
    // out of what ledger() returns.
    ASSERT_TRUE(ledger_grant(kit_system_context(kit), org, 10, "test grant", std::nullopt).ok());
    auto paid = run_action(ctx, "reports", report.id, "render", Json{{"as_file", true}});
    ASSERT_TRUE(paid.ok()) << message_of(paid);
    // The amount paid travels with the job, so the job knows what to give back if it fails.
    EXPECT_EQ((*paid)["payload"]["charged"].get<double>(), 0.5);
    // The report is deleted between queueing and running. The charge has been made by then, and
    // the job finds nothing to render.
    ASSERT_TRUE(delete_doc(ctx, "reports", report.id).ok());
    ASSERT_TRUE(drain_jobs(kit.engine).ok());
    auto failed = get_doc(ctx, "jobs", (*paid)["id"]);
    ASSERT_TRUE(failed.ok());
    EXPECT_EQ(failed->data["status"], "failed");
    EXPECT_EQ(failed->data["error"], "report not found");

    // This user may look at the report but is refused when the file job is to be queued. The
    // ledger below shows that the charge comes before that refusal and is then taken back.
    const Context viewer = create_test_user(kit.engine, org, {"viewer"});
    const Document other = made(ctx, "reports", Json{{"title", "Viewed"}});
    auto refused = run_action(viewer, "reports", other.id, "render", Json{{"as_file", true}});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind, ErrorKind::forbidden);
    using Row = std::tuple<double, std::string, std::string>;
    // Each charge of 0.5 is followed by an entry that returns it with the same report id, so the
    // organisation ends with its 10 credits. Charges are balanced by a new entry and not removed.
    // The attempt without credits left no entry at all.
    EXPECT_EQ(ledger(kit), (std::vector<Row>{{-0.5, "Report saved as a file", report.id},
                                             {0.5, "Report file could not be made", report.id},
                                             {-0.5, "Report saved as a file", other.id},
                                             {0.5, "Report file could not be queued", other.id}}));
}

}  // namespace
}  // namespace vuo
