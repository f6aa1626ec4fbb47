// The checks every stored block list and template variable list passes: each row is one list and the
// first problem it must report (empty when it passes).
#include <gtest/gtest.h>

#include "modules/reports/mod.h"

namespace vuo {
namespace {

// Builds lists of an exact length, so a limit can be tested at its last accepted size and one past
// it.
Json repeat(const Json& item, std::size_t n) {
    Json list = Json::array();
    for (std::size_t i = 0; i < n; ++i) list.push_back(item);
    return list;
}

// Each character takes two bytes in UTF-8, so accented(1000) is 2000 bytes long. A heading of that
// size is accepted while 1001 plain letters are refused, which shows that the limit counts
// characters and not bytes.
std::string accented(std::size_t n) {
    std::string text;
    for (std::size_t i = 0; i < n; ++i) text += "\xC3\xA9";  // é
    return text;
}

// Keeps number types as written, so 2.0 arrives as a float and 2 as an integer, a difference the
// heading level check depends on.
Json parsed(const char* text) { return Json::parse(text); }

struct Row {
    const char* name;
    Json value;
    std::string error;  // empty: accepted
};

// Takes the check as a function pointer so blocks and template variables share one loop. If a row
// that should be refused is accepted, the ASSERT returns from here and leaves later rows
// unchecked, because there is no error to read. A wrongly refused row is only noted.
void expect_rows(const std::vector<Row>& rows, Result<void> (*check)(const Json&)) {
    for (const Row& row : rows) {
        auto r = check(row.value);
        if (row.error.empty()) {
            // The error is read only when the expectation fails, since gtest evaluates the
            // streamed text just then; an accepted row has no error to read.
            EXPECT_TRUE(r) << row.name << ": " << r.error().message;
        } else {
            ASSERT_FALSE(r) << row.name;
            EXPECT_EQ(r.error().kind, ErrorKind::invalid) << row.name;
            EXPECT_EQ(r.error().message, row.error) << row.name;
        }
    }
}

// The rows cover the list itself first, then the block types in turn. Some rules are easy to miss:
// type and chart kind are case sensitive; a heading level must be an integer, so 2.0 is refused,
// while a null level counts as absent; extra fields on a pagebreak and a kpi unit that is a list
// are ignored.
TEST(ReportBlocksTest, EveryTypeAndItsLimits) {
    // A valid first block for the list whose second and third blocks are both bad: the report
    // names block 2 and doesn't mention the unknown type "nope" in block 3.
    const Json heading = {{"type", "heading"}, {"text", "Hi"}};
    // Needs no other field, so 200 copies pass and 201 fail on the count alone. Put in front of a
    // bad block, it shows that numbering starts at 1 and follows the position in the list: the bad
    // one is reported as block 2.
    const Json pagebreak = {{"type", "pagebreak"}};
    // A complete query. Its row also carries "columns": 5, which a manual table could not have, so
    // passing shows that a query switches the manual fields off. A null query counts as none, and
    // the columns are required again.
    const Json table_query = parsed(R"({"command":"sources.stats","rows_path":"properties","fields":["name"]})");
    // Shared by three rows: a value given as the text "2", a blank name, and one value for two
    // labels. The labels themselves may mix numbers and text.
    const std::string chart_series = "Block 1 (chart): each series needs a name and one number for every label.";
    // Used for the latitude of 90.5. The limits themselves are allowed, since -180, -90, 180, 90
    // passes, but west must be strictly less than east: 10 to 10 is refused, in a row that spells
    // the text out because its map is block 2.
    const std::string earth =
        "Block 1 (map): the box must stay on the Earth (longitude -180 to 180, latitude -90 to 90), with west before "
        "east and south before north.";
    const std::string four = "Block 1 (map): the box must be four numbers: west, south, east, north.";
    // 100 and 2000 pass together in the whole-Earth row; 99, 2001 and the fraction 640.5 don't.
    // Those three rows name an area, which satisfies the need for a place, so the size is the only
    // problem left.
    const std::string sides = "Block 1 (map): the width and height must be whole numbers from 100 to 2000.";
    // Some rows break two rules at once and so fix the order of the checks: the chart kind "Bar"
    // is reported ahead of its empty series, and 51 labels ahead of the missing series. Table rows
    // needn't match the columns: 10000 rows of two cells pass under a single column, while a row
    // of 51 cells is refused. Blank text is refused for a heading, a command or a series name, but
    // a map source of spaces passes where an empty one doesn't.
    std::vector<Row> rows = {
        {"empty list", Json::array(), ""},
        {"200 blocks", repeat(pagebreak, 200), ""},
        {"201 blocks", repeat(pagebreak, 201),
         "A report page can hold at most 200 blocks. Split the content over more pages."},
        {"object", Json::object(), "The blocks must be a list."},
        {"null", nullptr, "The blocks must be a list."},
        {"type case", parsed(R"([{"type":"Heading","text":"x"}])"),
         "Block 1 has an unknown type \"Heading\". Use heading, text, kpi, table, chart, map, image or pagebreak."},
        {"not an object", parsed("[5]"),
         "Block 1 has no type. Use heading, text, kpi, table, chart, map, image or pagebreak."},
        {"type not text", Json::array({pagebreak, Json{{"type", 3}}}),
         "Block 2 has no type. Use heading, text, kpi, table, chart, map, image or pagebreak."},
        {"the first bad block wins", Json::array({heading, Json{{"type", "text"}}, Json{{"type", "nope"}}}),
         "Block 2 (text): it needs some text in \"markdown\"."},

        {"heading blank", parsed(R"([{"type":"heading","text":"   "}])"), "Block 1 (heading): it needs some text."},
        {"heading 1000 accented", Json::array({Json{{"type", "heading"}, {"text", accented(1000)}}}), ""},
        {"heading 1001", Json::array({Json{{"type", "heading"}, {"text", std::string(1001, 'a')}}}),
         "Block 1 (heading): it needs some text."},
        {"level 2.0", parsed(R"([{"type":"heading","text":"x","level":2.0}])"),
         "Block 1 (heading): the level must be 1, 2 or 3."},
        {"level text", parsed(R"([{"type":"heading","text":"x","level":"2"}])"),
         "Block 1 (heading): the level must be 1, 2 or 3."},
        {"level 0", parsed(R"([{"type":"heading","text":"x","level":0}])"),
         "Block 1 (heading): the level must be 1, 2 or 3."},
        {"level -1", parsed(R"([{"type":"heading","text":"x","level":-1}])"),
         "Block 1 (heading): the level must be 1, 2 or 3."},
        {"level 3 and null", parsed(R"([{"type":"heading","text":"x","level":3},{"type":"heading","text":"x","level":null}])"), ""},

        {"text with placeholder", parsed(R"([{"type":"text","markdown":"{{site}}"}])"), ""},
        {"text 100001", Json::array({Json{{"type", "text"}, {"markdown", std::string(100001, 'a')}}}),
         "Block 1 (text): it needs some text in \"markdown\"."},

        {"kpi text value", parsed(R"([{"type":"kpi","label":"Sites","value":"{{count}}","unit":[1]}])"), ""},
        {"kpi long label", Json::array({Json{{"type", "kpi"}, {"label", std::string(1001, 'a')}, {"value", 1}}}),
         "Block 1 (kpi): it needs a label."},
        {"kpi true", parsed(R"([{"type":"kpi","label":"a","value":true}])"),
         "Block 1 (kpi): it needs a value (text or a number)."},
        {"kpi list", parsed(R"([{"type":"kpi","label":"a","value":[1]}])"),
         "Block 1 (kpi): it needs a value (text or a number)."},
        {"kpi null", parsed(R"([{"type":"kpi","label":"a","value":null}])"),
         "Block 1 (kpi): it needs a value (text or a number)."},

        {"table query", Json::array({Json{{"type", "table"}, {"query", table_query}, {"columns", 5}}}), ""},
        {"table query without fields", parsed(R"([{"type":"table","query":{"command":"a","rows_path":"x"}}])"),
         "Block 1 (table): the query needs \"fields\": the names of the columns to show."},
        {"table query fields not texts", parsed(R"([{"type":"table","query":{"command":"a","rows_path":"x","fields":[1]}}])"),
         "Block 1 (table): the query needs \"fields\": the names of the columns to show."},
        {"table query args list", parsed(R"([{"type":"table","query":{"command":"a","args":[],"rows_path":"x","fields":["a"]}}])"),
         "Block 1 (table): the query arguments must be an object."},
        {"table query without rows_path", parsed(R"([{"type":"table","query":{"command":"a","fields":["a"]}}])"),
         "Block 1 (table): the query needs \"rows_path\"."},
        {"table query blank command", parsed(R"([{"type":"table","query":{"command":" ","rows_path":"x","fields":["a"]}}])"),
         "Block 1 (table): the query needs the name of a command."},
        {"table query null is manual", parsed(R"([{"type":"table","query":null}])"),
         "Block 1 (table): it needs a list of columns (at most 50)."},
        {"table 51 columns", Json::array({Json{{"type", "table"}, {"columns", repeat("c", 51)}}}),
         "Block 1 (table): it needs a list of columns (at most 50)."},
        {"table column number", parsed(R"([{"type":"table","columns":["a",1]}])"),
         "Block 1 (table): the column names must be text."},
        {"table rows object", parsed(R"([{"type":"table","columns":["a"],"rows":{}}])"),
         "Block 1 (table): the rows must be a list of lists."},
        {"table 10000 rows", Json::array({Json{{"type", "table"}, {"columns", Json::array({"a"})}, {"rows", repeat(Json::array({1, 2}), 10000)}}}), ""},
        {"table 10001 rows", Json::array({Json{{"type", "table"}, {"columns", Json::array({"a"})}, {"rows", repeat(Json::array({1}), 10001)}}}),
         "Block 1 (table): a table can have at most 10000 rows."},
        {"table row of 51", Json::array({Json{{"type", "table"}, {"columns", Json::array({"a"})}, {"rows", Json::array({repeat(1, 51)})}}}),
         "Block 1 (table): each row must be a list of values."},

        {"chart", parsed(R"([{"type":"chart","kind":"bar","labels":[1,"b"],"series":[{"name":"a","values":[1,2.5]}]}])"), ""},
        {"chart kind case", parsed(R"([{"type":"chart","kind":"Bar","labels":[1],"series":[]}])"),
         "Block 1 (chart): the kind must be bar, line or pie."},
        {"chart value text", parsed(R"([{"type":"chart","kind":"bar","labels":[1,2],"series":[{"name":"a","values":[1,"2"]}]}])"),
         chart_series},
        {"chart blank series name", parsed(R"([{"type":"chart","kind":"pie","labels":[1],"series":[{"name":" ","values":[1]}]}])"),
         chart_series},
        {"chart short series", parsed(R"([{"type":"chart","kind":"line","labels":[1,2],"series":[{"name":"a","values":[1]}]}])"),
         chart_series},
        {"chart nine series", Json::array({Json{{"type", "chart"}, {"kind", "bar"}, {"labels", Json::array({1})},
                                                {"series", repeat({{"name", "a"}, {"values", Json::array({1})}}, 9)}}}),
         "Block 1 (chart): it needs between 1 and 8 series."},
        {"chart 51 labels", Json::array({Json{{"type", "chart"}, {"kind", "bar"}, {"labels", repeat(1, 51)}}}),
         "Block 1 (chart): it needs between 1 and 50 labels."},
        {"chart labels missing", parsed(R"([{"type":"chart","kind":"bar"}])"), "Block 1 (chart): it needs a list of labels."},
        {"chart series missing", parsed(R"([{"type":"chart","kind":"bar","labels":[1]}])"),
         "Block 1 (chart): it needs a list of series."},
        {"chart query ignores the rest", parsed(R"([{"type":"chart","kind":"pie","labels":5,"query":{"command":"a","labels_path":"l","values_path":""}}])"), ""},
        {"chart query without values_path", parsed(R"([{"type":"chart","kind":"pie","query":{"command":"a","labels_path":"l"}}])"),
         "Block 1 (chart): the query needs \"values_path\"."},

        {"map source only", parsed(R"([{"type":"map","source":"   "}])"), ""},
        {"map empty source", parsed(R"([{"type":"map","source":""}])"),
         "Block 1 (map): it needs a source, an area or a box to show."},
        {"map whole Earth", parsed(R"([{"type":"map","bbox":[-180,-90,180,90],"width":100,"height":2000}])"), ""},
        {"map west equals east", Json::array({pagebreak, parsed(R"({"type":"map","bbox":[10,0,10,5]})")}),
         "Block 2 (map): the box must stay on the Earth (longitude -180 to 180, latitude -90 to 90), with west "
         "before east and south before north."},
        {"map past the pole", parsed(R"([{"type":"map","bbox":[0,0,10,90.5]}])"), earth},
        {"map three numbers", parsed(R"([{"type":"map","bbox":[1,2,3]}])"), four},
        {"map a text", parsed(R"([{"type":"map","bbox":[1,2,"3",4]}])"), four},
        {"map width 99", parsed(R"([{"type":"map","aoi":"a","width":99}])"), sides},
        {"map height 2001", parsed(R"([{"type":"map","aoi":"a","height":2001}])"), sides},
        {"map width 640.5", parsed(R"([{"type":"map","aoi":"a","width":640.5}])"), sides},

        {"image 200", Json::array({Json{{"type", "image"}, {"file", std::string(200, 'f')}}}), ""},
        {"image 201", Json::array({Json{{"type", "image"}, {"file", std::string(201, 'f')}}}),
         "Block 1 (image): it needs the id of a stored image file."},
        {"pagebreak extras", parsed(R"([{"type":"pagebreak","anything":[1,2]}])"), ""},
    };
    expect_rows(rows, check_report_blocks);
}

TEST(ReportBlocksTest, TemplateVariables) {
    // Also the answer for an entry that isn't an object, like the bare text "site". An unknown
    // kind is reported by the variable's name instead.
    const std::string bad_name = "Each variable needs a name made of letters, numbers and underscores.";
    std::vector<Row> rows = {
        {"empty", Json::array(), ""},
        {"object", Json::object(), "The variables must be a list."},
        {"64 characters, no kind", Json::array({Json{{"name", std::string(64, 'a')}}}), ""},
        {"65 characters", Json::array({Json{{"name", std::string(65, 'a')}}}), bad_name},
        {"hyphen", parsed(R"([{"name":"a-b"}])"), bad_name},
        {"accented", parsed(R"([{"name":"caf\u00e9"}])"), bad_name},
        {"empty name", parsed(R"([{"name":""}])"), bad_name},
        {"not an object", parsed(R"(["site"])"), bad_name},
        {"kind not text counts as text", parsed(R"([{"name":"a_1","kind":5}])"), ""},
        {"every kind", parsed(R"([{"name":"a","kind":"text"},{"name":"b","kind":"number"},{"name":"c","kind":"date"},
                                 {"name":"d","kind":"source"},{"name":"e","kind":"aoi"}])"), ""},
        {"kind case", parsed(R"([{"name":"a","kind":"text"},{"name":"d","kind":"Date"}])"),
         "The variable \"d\" has an unknown kind. Use text, number, date, source or aoi."},
        {"50", repeat({{"name", "v"}}, 50), ""},
        {"51", repeat({{"name", "v"}}, 51), "A template can have at most 50 variables."},
    };
    expect_rows(rows, check_template_variables);
}

// The query check answers with an optional text that lacks the "Block 1 (table): " seen in the
// block messages above. Its second argument lists the path fields to require, so one check can
// serve queries with different paths.
TEST(ReportBlocksTest, QueryCheckAnswersTheProblemOnly) {
    // No value means no problem. Null args count as absent, and an empty path is allowed as long
    // as it is text.
    EXPECT_EQ(check_block_query(parsed(R"({"command":"a","args":null,"rows_path":""})"), {"rows_path"}), std::nullopt);
    // Something that isn't an object is reported as a missing command, not as a missing path.
    EXPECT_EQ(check_block_query(Json(5), {"rows_path"}), "the query needs the name of a command.");
    // Both paths are bad, 1 being no text and values_path missing; the first one in the given list
    // is reported.
    EXPECT_EQ(check_block_query(parsed(R"({"command":"a","labels_path":1})"), {"labels_path", "values_path"}),
              "the query needs \"labels_path\".");
    // With no paths required, the command's length alone decides: 201 characters are too many.
    EXPECT_EQ(check_block_query(Json{{"command", std::string(201, 'c')}}, {}), "the query needs the name of a command.");
}

}  // namespace
}  // namespace vuo
