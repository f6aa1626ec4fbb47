// Templates, reports and pages through the real `vuo` program on a fresh data folder.
#include <gtest/gtest.h>

#include "kernel/json.h"
#include "tests/support/process.h"
#include "tests/surfaces/cli/binary_support.h"

namespace vuo {
namespace {

using testing::BinaryFolder;
using testing::ProcessResult;
using testing::shell_quote;

// The sql helper's answers end with a line break, which has to go before an id can be put into a
// command or a quoted SQL value.
std::string trimmed(std::string text) {
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

// Checks that a create succeeded and takes the id from its answer. A failure is recorded without
// stopping the test, and the caller then goes on with an empty id.
std::string created_id(const ProcessResult& r) {
    EXPECT_EQ(r.exit, 0) << r.err;
    return r.exit == 0 ? Json::parse(r.out)["id"].get<std::string>() : "";
}

// Takes the body as text, so tests can join in values of the wrong type, and returns the result
// unjudged, because callers expect success in some cases and refusal in others.
ProcessResult create(const BinaryFolder& f, const std::string& resource, const std::string& body) {
    return f.local("--json create " + resource + " --json " + shell_quote(body));
}

ProcessResult update(const BinaryFolder& f, const std::string& resource, const std::string& id, const std::string& body) {
    return f.local("--json update " + resource + " " + id + " --json " + shell_quote(body));
}

// Compares the whole error output, so an extra line or a changed word fails the check. In this
// file exit 2 goes with input that is not accepted and 3 with an action that is forbidden. The
// last argument just labels the failing case.
void expect_refused(const ProcessResult& r, int exit, const std::string& message, const std::string& what) {
    EXPECT_EQ(r.exit, exit) << what << ": " << r.out << r.err;
    EXPECT_EQ(r.err, "Error: " + message + "\n") << what;
}

TEST(ReportsBinaryTest, BuiltinTemplatesOnAFreshFolder) {
    BinaryFolder f;
    ASSERT_EQ(f.vuo("--data data init").exit, 0);
    // Both templates belong to no organisation, which is why org is null. Sorting by creation time
    // also fixes the order in which they are made.
    EXPECT_EQ(f.sql("select json_extract(data,'$.name'), org is null, json_extract(data,'$.builtin'), "
                    "json_extract(data,'$.page_size'), json_extract(data,'$.orientation') from docs where "
                    "kind='report_templates' order by created_at"),
              "Site summary|1|1|A4|portrait\nBlank report|1|1|A4|portrait\n");
    // The query is compared as text, so its keys must be stored in alphabetical order. The source
    // placeholder must still be unfilled in the template.
    EXPECT_EQ(f.sql("select json_extract(data,'$.blocks[3].query') from docs where kind='report_templates' and "
                    "json_extract(data,'$.name')='Site summary'"),
              "{\"args\":{\"source\":\"{{source}}\"},\"command\":\"sources.stats\",\"fields\":[\"name\",\"type\","
              "\"filled\",\"distinct\"],\"rows_path\":\"properties\"}\n");
    // Parsed before comparing, so key order does not matter here. The source variable has no
    // default.
    EXPECT_EQ(Json::parse(f.sql("select json_extract(data,'$.variables') from docs where kind='report_templates' and "
                                "json_extract(data,'$.name')='Site summary'")),
              Json::parse(R"([{"default":"My site","kind":"text","label":"Site name","name":"site"},
                              {"kind":"source","label":"Data source","name":"source"}])"));
    EXPECT_EQ(f.sql("select json_array_length(data,'$.blocks'), json_extract(data,'$.blocks[0].type'), "
                    "json_extract(data,'$.blocks[1].type'), json_extract(data,'$.blocks[2].type') from docs where "
                    "kind='report_templates' and json_extract(data,'$.name')='Site summary'"),
              "4|heading|text|map\n");
    EXPECT_EQ(f.sql("select json_extract(data,'$.variables[0].default'), json_array_length(data,'$.variables') from "
                    "docs where kind='report_templates' and json_extract(data,'$.name')='Blank report'"),
              "Untitled report|1\n");

    // Listing must not create the built-in templates again, so the count has to stay the same
    // after two runs.
    const std::string count = f.sql("select count(*) from docs");
    for (int i = 0; i < 2; ++i) ASSERT_EQ(f.local("list report_templates").exit, 0);
    EXPECT_EQ(f.sql("select count(*) from docs"), count);

    const std::string blank = trimmed(f.sql("select id from docs where kind='report_templates' and "
                                             "json_extract(data,'$.name')='Blank report'"));
    // Holds the content and the time of change, so the comparison after the two refusals would
    // show even a write that altered nothing but the time.
    const std::string before = f.sql("select data, updated_at from docs where id='" + blank + "'");
    expect_refused(update(f, "report_templates", blank, R"({"name":"x"})"), 3,
                   "Built-in templates cannot be changed. Make a copy and change that instead.", "update");
    expect_refused(f.local("delete report_templates " + blank + " --yes"), 3,
                   "Built-in templates cannot be deleted. Make a copy and change that instead.", "delete");
    EXPECT_EQ(f.sql("select data, updated_at from docs where id='" + blank + "'"), before);

    // The organisation's own "Blank report" stands beside the built-in one.
    const std::string own = created_id(create(f, "report_templates", R"({"name":"Blank report","blocks":[]})"));
    // The copy belongs to an organisation and its builtin flag is 0, so having the same name does
    // not make it a built-in one.
    EXPECT_EQ(f.sql("select org is not null, json_extract(data,'$.builtin') from docs where id='" + own + "'"), "1|0\n");
    auto listed = f.local("--json list report_templates");
    ASSERT_EQ(listed.exit, 0) << listed.err;
    const Json items = Json::parse(listed.out)["items"];
    // Each matching name adds 1, so 2 means that the built-in template and the organisation's own
    // are both listed.
    int blanks = 0;
    for (const Json& item : items) blanks += item["name"] == "Blank report";
    EXPECT_EQ(blanks, 2);
}

TEST(ReportsBinaryTest, ReportsPagesAndBlockChecks) {
    BinaryFolder f;
    ASSERT_EQ(f.vuo("--data data init").exit, 0);
    // The letter takes two bytes in UTF-8, so this title is 200 characters but 400 bytes long. It
    // must be accepted, which shows that the limit counts characters and not bytes.
    const std::string accented = [] {
        std::string t;
        for (int i = 0; i < 200; ++i) t += "\xC3\xA9";
        return t;
    }();
    EXPECT_EQ(create(f, "reports", "{\"title\":\"" + accented + "\"}").exit, 0);
    // One character above the limit of 200.
    expect_refused(create(f, "reports", "{\"title\":\"" + std::string(201, 't') + "\"}"), 2,
                   "The title can be at most 200 characters long.", "long title");
    // A list and a string are refused, whereas null is accepted for the same field in the report
    // created further down.
    for (const char* variables : {"[]", "\"x\""})
        expect_refused(create(f, "reports", std::string(R"({"title":"t","variables":)") + variables + "}"), 2,
                       "The variables must be an object, such as {\"site\": \"North field\"}.", variables);
    // The status cannot be set from outside; a new report starts as draft, as checked below.
    expect_refused(create(f, "reports", R"({"title":"t","status":"published"})"), 2, "report: \"status\" is read-only",
                   "status");
    const std::string r = created_id(create(
        f, "reports", R"({"title":"R","variables":null,"geometry":{"type":"Point","coordinates":[10,50]}})"));
    // Reads the given columns of one document straight from the database, to check what was stored
    // rather than what the program answers.
    auto row = [&](const std::string& id, const std::string& fields) {
        return f.sql("select " + fields + " from docs where id='" + id + "'");
    };
    // The box of a single point has no size: west and east are both 10, south and north both 50.
    // The other three values are the defaults of a new report.
    EXPECT_EQ(row(r, "json_extract(data,'$.status'), json_extract(data,'$.pages'), json_extract(data,'$.sensitivity'), "
                     "json_extract(data,'$.bbox')"),
              "draft|0|0|[10.0,50.0,10.0,50.0]\n");
    // An update that does not mention the geometry must leave the box as it was. Setting the
    // geometry to null, near the end of this test, clears it.
    ASSERT_EQ(update(f, "reports", r, R"({"summary":"s"})").exit, 0);
    EXPECT_EQ(row(r, "json_extract(data,'$.bbox')"), "[10.0,50.0,10.0,50.0]\n");

    // Page numbers fill themselves in after the last one; a given number is kept even when taken.
    auto page = [&](const std::string& extra) {
        return create(f, "report_pages", "{\"report\":\"" + r + "\"" + extra + "}");
    };
    auto first = page("");
    ASSERT_EQ(first.exit, 0) << first.err;
    EXPECT_EQ(Json::parse(first.out)["number"], 1);
    // A page created without blocks gets an empty list, not null.
    EXPECT_EQ(Json::parse(first.out)["blocks"], Json::array());
    const std::string p1 = Json::parse(first.out)["id"];
    ASSERT_EQ(page(",\"number\":2").exit, 0);
    const std::string p5 = created_id(page(",\"number\":5"));
    // The next number is the highest one plus 1: after 1, 2 and 5 comes 6, not 4, so gaps are not
    // filled.
    EXPECT_EQ(Json::parse(page("").out)["number"], 6);
    // A second page 2 is allowed, which leaves the report with the numbers 1, 2, 2, 5 and 6.
    EXPECT_EQ(Json::parse(page(",\"number\":2").out)["number"], 2);
    for (const char* number : {"0", "-1"})
        expect_refused(page(std::string(",\"number\":") + number), 2, "The page number must be 1 or more.", number);
    // A fraction fails the type check, which words its message differently from the range check
    // above.
    expect_refused(page(",\"number\":2.5"), 2, "report page: \"number\": must be a whole number", "2.5");
    // Five creates succeeded and three were refused, so the count also shows that refused pages
    // are not counted. It must go down again when a page is deleted.
    EXPECT_EQ(row(r, "json_extract(data,'$.pages')"), "5\n");
    ASSERT_EQ(f.local("delete report_pages " + p5 + " --yes").exit, 0);
    EXPECT_EQ(row(r, "json_extract(data,'$.pages')"), "4\n");

    const std::string other = created_id(create(f, "reports", R"({"title":"Other"})"));
    expect_refused(update(f, "report_pages", p1, "{\"report\":\"" + other + "\"}"), 2,
                   "A page cannot be moved to another report. Copy its content instead.", "move");
    // Naming the report the page already belongs to is no move, so it is accepted, and so is null
    // for the blocks. Null for the report is refused, as a page cannot be without one.
    EXPECT_EQ(update(f, "report_pages", p1, "{\"report\":\"" + r + "\",\"blocks\":null}").exit, 0);
    EXPECT_EQ(update(f, "report_pages", p1, R"({"report":null})").exit, 2);

    // West and east are both 10, so the box has no width; west must lie strictly before east.
    const std::string fifth_map = R"({"type":"map","bbox":[10,0,10,5]})";
    const std::string heading = R"({"type":"heading","text":"x"})";
    // Builds 201 valid headings, one above the limit, so the number of blocks is the sole reason
    // for the refusal.
    std::string many = "[";
    for (int i = 0; i < 201; ++i) many += (i ? "," : "") + heading;
    many += "]";
    // Each case pairs a list of blocks with the full message expected. Blocks are counted from 1
    // in the messages, so the bad map after a good heading is block 2. Type names are
    // case-sensitive, a level of 2.0 is refused although it equals 2, and the text "2" does not
    // pass as a number in a series.
    const struct {
        std::string blocks;
        std::string message;
    } bad_blocks[] = {
        {many, "A report page can hold at most 200 blocks. Split the content over more pages."},
        {"{}", "The blocks must be a list."},
        {R"([{"type":"Heading","text":"x"}])",
         "Block 1 has an unknown type \"Heading\". Use heading, text, kpi, table, chart, map, image or pagebreak."},
        {"[5]", "Block 1 has no type. Use heading, text, kpi, table, chart, map, image or pagebreak."},
        {R"([{"type":"heading","text":"x","level":2.0}])", "Block 1 (heading): the level must be 1, 2 or 3."},
        {"[" + heading + "," + fifth_map + "]",
         "Block 2 (map): the box must stay on the Earth (longitude -180 to 180, latitude -90 to 90), with west before "
         "east and south before north."},
        {R"([{"type":"table","query":{"command":"sources.stats","rows_path":"properties"}}])",
         "Block 1 (table): the query needs \"fields\": the names of the columns to show."},
        {R"([{"type":"chart","kind":"bar","labels":[1,2],"series":[{"name":"a","values":[1,"2"]}]}])",
         "Block 1 (chart): each series needs a name and one number for every label."},
    };
    // Every case goes through both create and update, so a check missing from either path shows
    // up. The page count near the end of the test would also reveal a refused page that was stored
    // after all.
    for (const auto& bad : bad_blocks) {
        expect_refused(page(",\"blocks\":" + bad.blocks), 2, bad.message, bad.message + " (create)");
        expect_refused(update(f, "report_pages", p1, "{\"blocks\":" + bad.blocks + "}"), 2, bad.message,
                       bad.message + " (update)");
    }

    // A hyphen is not allowed in a variable name, and kinds are case-sensitive, so Date is not
    // taken as date.
    const struct {
        std::string variables;
        std::string message;
    } bad_variables[] = {
        {R"([{"name":"a-b"}])", "Each variable needs a name made of letters, numbers and underscores."},
        {R"([{"name":"d","kind":"Date"}])", "The variable \"d\" has an unknown kind. Use text, number, date, source or aoi."},
    };
    for (const auto& bad : bad_variables)
        expect_refused(create(f, "report_templates", R"({"name":"T","blocks":[],"variables":)" + bad.variables + "}"),
                       2, bad.message, bad.message);
    // Left without its closing bracket, which the request below adds. The 51 variables share one
    // name, and the message expected is the one about their number.
    std::string fifty_one = "[";
    for (int i = 0; i < 51; ++i) fifty_one += std::string(i ? "," : "") + "{\"name\":\"v\"}";
    expect_refused(create(f, "report_templates", R"({"name":"T","blocks":[],"variables":)" + fifty_one + "]}"), 2,
                   "A template can have at most 50 variables.", "51 variables");
    // A template cannot be created with null blocks, although a page update accepts them.
    EXPECT_EQ(create(f, "report_templates", R"({"name":"T","blocks":null})").exit, 2);

    // The pages follow the report's sensitivity, and go with it.
    ASSERT_EQ(update(f, "reports", r, R"({"sensitivity":5})").exit, 0);
    // The comparison gives 1 or 0 for each row, so an equal count and sum mean that each of the
    // four remaining pages has taken over the value 5.
    EXPECT_EQ(f.sql("select count(*), sum(json_extract(data,'$.sensitivity') = 5) from docs where kind='report_pages' "
                    "and json_extract(data,'$.report')='" + r + "'"),
              "4|4\n");
    ASSERT_EQ(update(f, "reports", r, R"({"geometry":null})").exit, 0);
    EXPECT_EQ(row(r, "json_extract(data,'$.bbox') is null"), "1\n");
    ASSERT_EQ(f.local("delete reports " + r + " --yes").exit, 0);
    // Counts pages of any report; the other report never got one, so nothing may be left.
    EXPECT_EQ(f.sql("select count(*) from docs where kind='report_pages'"), "0\n");
}

}  // namespace
}  // namespace vuo
