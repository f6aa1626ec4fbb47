// Stored report blocks resolved for a reader on a real store: blanks, manual and queried tables and charts,
// the query allowance, pictures from the file store, maps from stored features and areas, shared-link mode,
// and a whole report read into its pages.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernel/db/database.h"
#include "kernel/engine/access.h"
#include "kernel/engine/create.h"
#include "kernel/engine/write.h"
#include "kernel/features/feature_store.h"
#include "kernel/files/file_store.h"
#include "kernel/registry/registry.h"
#include "kernel/testkit/testkit.h"
#include "modules/reports/document.h"
#include "modules/reports/resolve.h"

namespace vuo {
namespace {

using Kind = ContentBlock::Kind;

// A read command that answers its arguments' "answer", a write command, one without a permission, and a
// read command that always fails.
void register_test_commands(Registry& reg) {
    // Echoes the "answer" argument, so each test chooses the exact shape of data a query gets
    // back. A call without that argument answers an empty object, which holds neither rows nor
    // labels.
    Command read = new_command("rtest.read", "Read", [](const Context&, const Json& args) -> Result<Json> {
        return args.value("answer", Json::object());
    });
    add_command(reg, command_permission(command_args(std::move(read), {json_field("answer")}), "rtest:read"));
    // Its permission ends in "write", and a block that queries it has to be turned away before the
    // allowance is touched.
    add_command(reg, command_permission(new_command("rtest.write", "Write",
                                                    [](const Context&, const Json&) -> Result<Json> { return Json::object(); }),
                                        "rtest:write"));
    // Carries no permission at all, so nothing marks it as a read; a query for it gets the same
    // refusal as the write command.
    add_command(reg, new_command("rtest.open", "Open", [](const Context&, const Json&) -> Result<Json> { return Json::object(); }));
    // Shares the read permission, so it passes the read check and fails only inside its handler.
    // That is how the tests tell a failed run, which costs a query, from a refusal, which does
    // not.
    add_command(reg, command_permission(new_command("rtest.fails", "Fails",
                                                    [](const Context&, const Json&) -> Result<Json> {
                                                        return invalid("the test data is not there");
                                                    }),
                                        "rtest:read"));
}

// Resolves a single block through the same entry point as a whole list. The context is taken by
// reference, so the query allowance keeps falling from one call to the next within a test. If
// nothing comes back, the empty block returned avoids reading the front of an empty vector.
ContentBlock one(BlockResolveContext& context, const Json& block) {
    auto out = resolve_report_blocks(context, Json::array({block}));
    EXPECT_EQ(out.size(), 1u);
    return out.empty() ? ContentBlock{} : out.front();
}

// Checks with EXPECT because ASSERT cannot be used in a function that returns a value; the text
// comes back even when the kind is wrong, so the caller's comparison also reports what was there.
std::string note_of(BlockResolveContext& context, const Json& block) {
    ContentBlock b = one(context, block);
    EXPECT_EQ(b.kind, Kind::note) << block.dump();
    return b.text;
}

TEST(ReportResolveTest, ContentOfTheReportItself) {
    BlockResolveContext context;  // no reader: as on a shared link
    // The number has more digits than are shown: 2.123456 comes out as 2.1235 wherever it is put
    // into text.
    context.variables = Json::parse(R"({"site": {"name": "Pier 4"}, "n": 2.123456})");
    // Levels are held between 1 and 3: 7 becomes 3, while 0 and -2 become 1, and 2.5 is cut to 2.
    // An unknown variable leaves no text, an object is written out as compact JSON, and a missing
    // text gives an empty heading rather than a note.
    const struct {
        Json block;
        int level;
        std::string text;
    } headings[] = {
        {Json::parse(R"({"type":"heading","text":"{{site.name}} at {{ n }}{{nothing}}!","level":7})"), 3, "Pier 4 at 2.1235!"},
        {Json::parse(R"({"type":"heading","text":"{{site}}","level":0})"), 1, R"({"name":"Pier 4"})"},
        {Json::parse(R"({"type":"heading","text":"x","level":-2})"), 1, "x"},
        {Json::parse(R"({"type":"heading","text":"x","level":2.5})"), 2, "x"},
        {Json::parse(R"({"type":"heading","level":"{{n}}"})"), 2, ""},
    };
    for (const auto& h : headings) {
        ContentBlock b = one(context, h.block);
        EXPECT_EQ(b.kind, Kind::heading);
        EXPECT_EQ(b.level, h.level) << h.block.dump();
        EXPECT_EQ(b.text, h.text) << h.block.dump();
    }

    // A value filled in from a variable and one given as a plain number are rounded alike, so both
    // checks expect 2.1235. A missing unit is empty text.
    ContentBlock kpi = one(context, Json::parse(R"({"type":"kpi","label":"Count","value":"{{n}}"})"));
    EXPECT_EQ(kpi.kind, Kind::kpi);
    EXPECT_EQ(kpi.value, "2.1235");
    EXPECT_EQ(kpi.unit, "");
    EXPECT_EQ(one(context, Json::parse(R"({"type":"kpi","label":"L","value":2.123456,"unit":"m"})")).value, "2.1235");

    // Rows keep their number and order whatever they hold. The short row is not padded, the row
    // that is no list becomes an empty one, null becomes an empty cell and an object becomes its
    // JSON text.
    ContentBlock table = one(context, Json::parse(R"({"type":"table","title":"  ","columns":["A","B"],
        "rows":[[1,"x|y"],[2],"odd",[null,true,{"k":1}]]})"));
    EXPECT_EQ(table.kind, Kind::table);
    EXPECT_FALSE(table.caption);  // a blank title is none
    EXPECT_EQ(table.header, (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(table.rows, (std::vector<std::vector<std::string>>{{"1", "x|y"}, {"2"}, {}, {"", "true", R"({"k":1})"}}));

    // A number written as text is read even with spaces around it, and what cannot be read becomes
    // 0 instead of being dropped, so later values stay under their own labels. Values that are no
    // list leave an empty series, which still counts.
    ContentBlock chart = one(context, Json::parse(R"({"type":"chart","title":" T ","labels":["a","b"],
        "series":[{"name":"s","values":[1," 2.5 ","x",null]},{"values":"no"}]})"));
    EXPECT_EQ(chart.kind, Kind::chart);
    EXPECT_EQ(chart.chart_kind, "bar");
    // Only a wholly blank title is dropped; one with text keeps its surrounding spaces.
    EXPECT_EQ(chart.caption, " T ");
    ASSERT_EQ(chart.series.size(), 2u);
    EXPECT_EQ(chart.series[0].values, (std::vector<double>{1, 2.5, 0, 0}));  // manual series are not cut
    EXPECT_EQ(chart.series[1].name, "");
    EXPECT_TRUE(chart.series[1].values.empty());
    // The kind is passed on as written, without changing its case; "bar" above is what a chart
    // without a kind gets.
    EXPECT_EQ(one(context, Json::parse(R"({"type":"chart","kind":"Line","labels":["a"]})")).chart_kind, "Line");

    EXPECT_EQ(one(context, Json::parse(R"({"type":"pagebreak"})")).kind, Kind::pagebreak);
    EXPECT_EQ(one(context, Json::parse(R"({"type":"text","markdown":"**{{site.name}}**"})")).markdown, "**Pier 4**");

    // Types are matched with their case, so "Heading" is unknown, and so is a block that is not an
    // object. The unknown command "no.such" gets the shared-link note here, which shows that the
    // missing reader is noticed before the command is looked up.
    const struct {
        const char* block;
        const char* note;
    } notes[] = {
        {R"({"type":"Heading","text":"x"})", "Not available: this block type is not known."},
        {R"(5)", "Not available: this block type is not known."},
        {R"({"type":"chart","labels":[]})", "Not available: there is nothing to chart."},
        {R"({"type":"map","bbox":[0,0,1,1]})", "Not available: maps are not shown on shared links."},
        {R"({"type":"image","file":"f"})", "Not available: images are not shown on shared links."},
        {R"({"type":"table","query":{"command":"no.such"}})", "Not available: data is not shown on shared links."},
        {R"({"type":"chart","query":{"command":"rtest.read"}})", "Not available: data is not shown on shared links."},
    };
    for (const auto& n : notes) EXPECT_EQ(note_of(context, Json::parse(n.block)), n.note) << n.block;
    // Twenty is the starting allowance, and a query refused for want of a reader takes nothing
    // from it.
    EXPECT_EQ(context.queries_left, 20u);
}

// The command is set last, so it wins over a "command" in the extra fields. The extra object
// carries the arguments, paths and field names that sit beside it in the query.
Json query_block(const std::string& type, const std::string& command, const Json& extra = Json::object()) {
    Json query = extra;
    query["command"] = command;
    return Json{{"type", type}, {"query", query}};
}

TEST(ReportResolveTest, QueriesReadDataWithTheReadersRightsAndAreCounted) {
    TestKit kit = start_test_kit(register_test_commands);
    BlockResolveContext context;
    // An acting reader is what turns queries on; the context in the test above had none and got
    // notes instead.
    context.acting = kit_admin_context(kit);

    // The second row is an array, so none of the named fields can be found in it and it must give
    // three empty cells. From index 2 on, the value of "a" equals the row's index, so the last row
    // kept after the cut at 10000 must read 9999.
    Json rows = Json::array({Json{{"a", 1}, {"b", "x"}, {"c.d", 5}}, Json::array({1, 2})});
    for (int i = 2; i < 12000; ++i) rows.push_back(Json{{"a", i}});
    Json table = query_block("table", "rtest.read",
                             Json{{"args", Json{{"answer", Json{{"data", Json{{"rows", rows}}}}}}},
                                  {"rows_path", "data.rows"},
                                  {"fields", Json::array({"a", "b", "c.d"})}});
    // One column name against three fields does not fit, so the header falls back to the field
    // names. Further down, three names do fit and are used.
    table["columns"] = Json::array({"only one"});
    ContentBlock t = one(context, table);
    ASSERT_EQ(t.kind, Kind::table) << t.text;
    EXPECT_EQ(t.header, (std::vector<std::string>{"a", "b", "c.d"}));
    ASSERT_EQ(t.rows.size(), 10000u);
    EXPECT_EQ(t.rows[0], (std::vector<std::string>{"1", "x", "5"}));  // an exact key, not a path
    EXPECT_EQ(t.rows[1], (std::vector<std::string>{"", "", ""}));
    EXPECT_EQ(t.rows[9999], (std::vector<std::string>{"9999", "", ""}));
    table["columns"] = Json::array({"A", "B", "C"});
    EXPECT_EQ(one(context, table).header, (std::vector<std::string>{"A", "B", "C"}));

    // Sixty labels against three values test both ends: labels are cut to 50, and the values are
    // filled up with 0 to the same length. "12.5" is read as a number, while "n/a" counts as 0.
    Json labels = Json::array();
    for (int i = 0; i < 60; ++i) labels.push_back("m" + std::to_string(i));
    ContentBlock c = one(context, query_block("chart", "rtest.read",
                                              Json{{"args", Json{{"answer", Json{{"l", labels}, {"v", {3, "12.5", "n/a"}}}}}},
                                                   {"labels_path", "l"},
                                                   {"values_path", "v"}}));
    ASSERT_EQ(c.kind, Kind::chart) << c.text;
    ASSERT_EQ(c.labels.size(), 50u);
    ASSERT_EQ(c.series.size(), 1u);
    // A queried chart has one series, named "Value" when the query gives no name of its own.
    EXPECT_EQ(c.series[0].name, "Value");
    ASSERT_EQ(c.series[0].values.size(), 50u);
    EXPECT_EQ(c.series[0].values[0], 3);
    EXPECT_EQ(c.series[0].values[1], 12.5);
    EXPECT_EQ(c.series[0].values[2], 0);
    EXPECT_EQ(c.series[0].values[49], 0);
    // Two tables and one chart have run by now: 20 - 3 = 17.
    EXPECT_EQ(context.queries_left, 17u);

    // The order of these rows matters, since each expected allowance builds on the row before. The
    // first four are refused before anything runs and stay at 17. The last four do run, and each
    // costs one query even though it ends in a note: 16, 15, 14, 13.
    const struct {
        Json block;
        std::string note;
        std::uint32_t left;  // what the allowance is afterwards
    } refusals[] = {
        {query_block("table", "no.such"), "Not available: this data is not installed.", 17},
        {query_block("table", "rtest.write"), "Not available: reports can only read data, and this query would change something.", 17},
        {query_block("chart", "rtest.open"), "Not available: reports can only read data, and this query would change something.", 17},
        {query_block("table", "auth.create_token"), "Not available: reports can only read data, and this query would change something.", 17},
        {query_block("table", "rtest.fails"), "Not available: the test data is not there", 16},
        {query_block("table", "rtest.read", Json{{"rows_path", "nope"}}), "Not available: the data has no list of rows.", 15},
        {query_block("chart", "rtest.read", Json{{"labels_path", ""}, {"values_path", "x"}}),
         "Not available: the data has no list of labels and numbers.", 14},
        {query_block("table", "sources.stats", Json{{"args", Json{{"source", "no-such-source"}}}}), "", 13},
    };
    for (const auto& r : refusals) {
        const std::string note = note_of(context, r.block);
        // An empty expected note means the wording belongs to the command itself. "Not available:
        // " is 15 characters long, so a longer text proves that some reason follows it.
        if (r.note.empty()) EXPECT_TRUE(note.starts_with("Not available: ") && note.size() > 15) << note;
        else EXPECT_EQ(note, r.note) << r.block.dump();
        EXPECT_EQ(context.queries_left, r.left) << r.block.dump();
    }

    // The allowance is shared by every block of the rendering: 13 more run, the next is skipped.
    Json blocks = Json::array();
    // Here the answer itself is the list, and no rows path is given. An empty list still makes a
    // table, so a note can only come from the spent allowance.
    for (int i = 0; i < 14; ++i) blocks.push_back(query_block("table", "rtest.read", Json{{"args", Json{{"answer", Json::array()}}}}));
    auto out = resolve_report_blocks(context, blocks);
    ASSERT_EQ(out.size(), 14u);
    // Indexes 0 to 12 use up the 13 queries that were left, and index 13 finds none.
    EXPECT_EQ(out[12].kind, Kind::table);
    EXPECT_EQ(out[13].kind, Kind::note);
    EXPECT_EQ(out[13].text, "Not available: a report can run at most 20 queries, so this one was skipped.");
    EXPECT_EQ(context.queries_left, 0u);
    // Refusals before the allowance is looked at still say why.
    EXPECT_EQ(note_of(context, query_block("table", "no.such")), "Not available: this data is not installed.");
}

TEST(ReportResolveTest, PicturesAreEmbeddedFromTheFileStore) {
    TestKit kit = start_test_kit();
    const Context admin = kit_admin_context(kit);
    // Stores the bytes and hands back the file's id. A failed store is reported and gives an empty
    // id, so the test goes on to its other checks.
    auto stored = [&](const std::string& name, const std::string& type, const std::string& bytes) {
        auto file = store_file_bytes(admin, name, type, bytes, "upload");
        EXPECT_TRUE(file) << file.error().message;
        return file ? file->id : "";
    };
    // The bytes are not a real picture, and they do not need to be: they are embedded as they are,
    // under the type that belongs to the file. Four bytes also force the "==" padding in the
    // base64 text.
    const std::string png = stored("p.png", "image/png", "abcd");
    const std::string gif = stored("p.gif", "image/gif", "ab");
    // With no type given, the .png name is enough to have it shown as image/png.
    const std::string nameless_type = stored("x.png", "", "abc");
    // The other way round: the name says nothing useful, and the given type decides.
    const std::string webp = stored("p.bin", "image/webp", "a");
    const std::string svg = stored("p.svg", "image/svg+xml", "<svg/>");
    const std::string pdf = stored("p.pdf", "application/pdf", "%PDF");
    // Exactly 2 * 1024 * 1024 bytes, the largest size accepted; the next file is one byte more and
    // must be refused.
    const std::string limit = stored("big.png", "image/png", std::string(2097152, 'x'));
    const std::string over = stored("bigger.png", "image/png", std::string(2097153, 'x'));

    BlockResolveContext context;
    context.acting = admin;
    // A null caption leaves the key out of the block, while an empty text is passed on. That lets
    // the test check that an empty caption counts as none.
    auto image = [&](const std::string& id, const Json& caption = Json()) {
        Json block{{"type", "image"}, {"file", id}};
        if (!caption.is_null()) block["caption"] = caption;
        return one(context, block);
    };
    ContentBlock p = image(png, "A \"pic\"");
    ASSERT_EQ(p.kind, Kind::image) << p.text;
    EXPECT_EQ(p.src, "data:image/png;base64,YWJjZA==");
    EXPECT_EQ(p.caption, "A \"pic\"");
    EXPECT_EQ(image(gif).src, "data:image/gif;base64,YWI=");
    EXPECT_FALSE(image(gif, "").caption);
    EXPECT_EQ(image(nameless_type).src, "data:image/png;base64,YWJj");
    EXPECT_EQ(image(webp).src, "data:image/webp;base64,YQ==");
    EXPECT_EQ(image(limit).kind, Kind::image);
    // Base64 turns every 3 bytes, or a last part of them, into 4 characters: 2097152 bytes make
    // 699051 groups, and 699051 * 4 = 2796204.
    EXPECT_EQ(image(limit).src.size(), std::string("data:image/png;base64,").size() + 2796204);
    // SVG is refused although its type starts with "image/", so the check goes by a list of
    // formats and not by that prefix.
    for (const std::string& id : {svg, pdf})
        EXPECT_EQ(image(id).text, "Not available: only png, jpeg, gif and webp images can be shown.");
    EXPECT_EQ(image(over).text, "Not available: the image is larger than 2 MB.");
    const ContentBlock missing = image("no-such-file");
    EXPECT_EQ(missing.kind, Kind::note);
    EXPECT_TRUE(missing.text.starts_with("Not available: ") && missing.text.size() > 15) << missing.text;

    // Bytes gone from the folder: the store's own message.
    std::filesystem::remove(blob_path(kit.engine->config, png));
    // The file's record is still there and only its bytes are gone. The same picture resolved
    // earlier in this context, so the bytes are read again for each block.
    EXPECT_EQ(image(png).text, "Not available: the file's data is missing");
}

// Makes a source with the given number of points and returns its id, or empty text if it could not
// be created. A null style leaves the source as created. Otherwise json(?1) stores the style as an
// object and not as quoted text. With any points at all, one feature without a shape is added at
// the end.
std::string make_source(const Context& ctx, const Json& style, std::size_t points) {
    auto source = create_doc(ctx, "sources", Json{{"name", "Piers"}});
    EXPECT_TRUE(source) << source.error().message;
    if (!source) return "";
    // Written past the checks, as a style stored before they existed would be.
    if (!style.is_null())
        EXPECT_TRUE(db_run_statement(*ctx.engine->db, "UPDATE docs SET data = json_set(data, '$.style', json(?1)) WHERE id = ?2",
                                     {style.dump(), source->id}));
    std::vector<NewFeature> features;
    for (std::size_t i = 0; i < points; ++i) {
        NewFeature f;
        // The remainders keep every point within valid longitudes and latitudes however many are
        // asked for: point 150 lies at (50, 0). The first three lie on a diagonal, at (0,0), (1,1)
        // and (2,2).
        f.geometry = Json{{"type", "Point"}, {"coordinates", {static_cast<double>(i % 100), static_cast<double>(i % 50)}}};
        features.push_back(std::move(f));
    }
    if (points) {
        NewFeature none;  // a feature without a shape is listed but not drawn
        features.push_back(std::move(none));
        // The organisation id is dereferenced here, so the context must belong to an organisation.
        auto stored = insert_features(*ctx.engine, *ctx.actor.org_id, source->id, ctx.actor.user_id, features);
        EXPECT_TRUE(stored) << stored.error().message;
    }
    return source->id;
}

// Counts matches that do not overlap, moving on by the length of the part each time. The part must
// not be empty, or the search would never advance.
std::size_t resolved_count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

TEST(ReportResolveTest, MapsOfSourcesAndAreas) {
    TestKit kit = start_test_kit();
    const Context admin = kit_admin_context(kit);
    const std::string source = make_source(admin, Json{{"color", "#1C7ED6"}}, 3);
    // The polygon has an outer ring and a hole, and two outline paths are expected for it below.
    // Its corners reach past the points on every side, so the area alone decides the map's box.
    auto area = create_doc(admin, "aois", Json{{"name", "Pier"}, {"geometry", Json::parse(R"({"type":"Polygon",
        "coordinates":[[[-1,-1],[3,-1],[3,3],[-1,-1]],[[0,0],[1,0],[1,1],[0,0]]]})")}});
    ASSERT_TRUE(area) << area.error().message;

    BlockResolveContext context;
    context.acting = admin;
    // The source id itself comes from a variable, so variables must be filled in before the source
    // is looked up. The site name holds "&" and "<" to show that the SVG label is escaped while
    // the caption keeps the plain text.
    context.variables = Json{{"site", "Pier 4 & <Co>"}, {"source", source}};
    ContentBlock map = one(context, Json{{"type", "map"}, {"source", "{{source}}"}, {"aoi", area->id}, {"title", "{{site}}"}});
    ASSERT_EQ(map.kind, Kind::map) << map.text;
    EXPECT_EQ(map.caption, "Pier 4 & <Co>");
    EXPECT_TRUE(map.svg.starts_with("<svg xmlns=\"http://www.w3.org/2000/svg\" class=\"map\" viewBox=\"0 0 640 420\" "
                                    "width=\"640\" height=\"420\" role=\"img\" aria-label=\"Pier 4 &amp; &lt;Co&gt;\">"));
    // The source holds four features, but the one without a shape gets no circle, so three are
    // counted.
    EXPECT_EQ(resolved_count(map.svg, "r=\"3\" fill=\"#1C7ED6\"/>"), 3u);
    EXPECT_EQ(resolved_count(map.svg, "<path class=\"outline\""), 2u);
    EXPECT_EQ(resolved_count(map.svg, "stroke=\"#c53030\""), 2u);
    // Three points (0,0), (1,1), (2,2) and the area from -1 to 3: the area sets the box, padded by 5%.
    EXPECT_EQ(map.note, "3 features shown. West -1.2000, south -1.2000, east 3.2000, north 3.2000.");

    // A colour is used only as "#" with six hex digits; five digits or a name give the default
    // green. A single point has no extent, so its box reaches half a degree each way. A proper
    // bbox is used without padding, but one with three numbers or with west beyond east is ignored
    // and the features set the box: points 0 and 1 padded by 5% end at 1.0500.
    const struct {
        Json style;
        std::size_t points;
        Json bbox;
        std::string colour;
        std::string note_end;
    } sources[] = {
        {Json{{"color", "#1c7ed"}}, 1, Json(), "#2b8a3e", "features shown. West -0.5000, south -0.5000, east 0.5000, north 0.5000."},
        {Json{{"color", "blue"}}, 1, Json::array({0, 0, 10}), "#2b8a3e", "north 0.5000."},
        {Json(), 2, Json::array({-10, -5, 10, 5}), "#2b8a3e", "West -10.0000, south -5.0000, east 10.0000, north 5.0000."},
        {Json(), 2, Json::array({10, -5, -10, 5}), "#2b8a3e", "east 1.0500, north 1.0500."},
        {Json{{"color", "#ABCDEF"}}, 5000, Json(), "#ABCDEF", ". Only the first 5000 features are drawn."},
    };
    // Each case gets a source of its own, so the points and style of one cannot show up in
    // another.
    for (const auto& s : sources) {
        Json block{{"type", "map"}, {"source", make_source(admin, s.style, s.points)}};
        if (!s.bbox.is_null()) block["bbox"] = s.bbox;
        ContentBlock m = one(context, block);
        ASSERT_EQ(m.kind, Kind::map) << m.text;
        EXPECT_FALSE(m.caption);
        EXPECT_TRUE(m.svg.find("aria-label=\"Map\"") != std::string::npos);
        // In the largest case the shapeless feature makes 5001 stored features, one over the
        // limit. All 5000 points are still drawn, since that feature was stored last, and the note
        // tells of the cut.
        EXPECT_EQ(resolved_count(m.svg, "fill=\"" + s.colour + "\"/>"), std::min<std::size_t>(s.points, 5000)) << s.style.dump();
        EXPECT_TRUE(m.note.ends_with(s.note_end)) << m.note;
        EXPECT_TRUE(m.note.starts_with(std::to_string(std::min<std::size_t>(s.points, 5000)) + " features shown. ")) << m.note;
    }

    // A reader who cannot see the source gets the store's refusal as a note.
    const Context other = kit_org_context(kit, "Elsewhere");
    // A separate context with a reader from another organisation; the source and area still exist,
    // but this reader cannot get them.
    BlockResolveContext outsider;
    outsider.acting = other;
    const std::string refused = note_of(outsider, Json{{"type", "map"}, {"source", source}});
    // The expected wording is taken from a direct read by the same reader, so the test follows the
    // store's message instead of repeating it.
    auto direct = get_doc(other, "sources", source);
    ASSERT_FALSE(direct);
    EXPECT_EQ(refused, "Not available: " + direct.error().message);
    EXPECT_EQ(note_of(outsider, Json{{"type", "map"}, {"aoi", area->id}}), "Not available: " + get_doc(other, "aois", area->id).error().message);
    // A width and height of the block's own.
    ContentBlock sized = one(context, Json{{"type", "map"}, {"bbox", {0, 0, 1, 1}}, {"width", 300}, {"height", 200}});
    // The width of 300 is kept while the height of 200 is raised to 220. A bbox is enough to draw
    // a map, with no source or area.
    EXPECT_TRUE(sized.svg.find("viewBox=\"0 0 300 220\" width=\"300\" height=\"220\"") != std::string::npos);
}

TEST(ReportResolveTest, AReportReadForAViewerAndForItsAuthor) {
    TestKit kit = start_test_kit(register_test_commands);
    const Context admin = kit_admin_context(kit);
    // The report below sets no page size or orientation, so Letter and landscape can reach the
    // document only through this template.
    auto templ = create_doc(admin, "report_templates", Json{{"name", "Wide"}, {"blocks", Json::array()},
                                                            {"page_size", "Letter"}, {"orientation", "landscape"}});
    ASSERT_TRUE(templ) << templ.error().message;
    auto report = create_doc(admin, "reports", Json{{"title", "R"}, {"template", templ->id}, {"variables", Json{{"x", "X"}}}});
    ASSERT_TRUE(report) << report.error().message;
    // Eleven queries for each of two pages make 22, two more than the allowance. The empty rows
    // path points at the answer itself.
    Json eleven = Json::array();
    for (int i = 0; i < 11; ++i)
        eleven.push_back(query_block("table", "rtest.read",
                                     Json{{"args", Json{{"answer", Json::array()}}}, {"rows_path", ""}, {"fields", {"a"}}}));
    // Page 2 is created before page 1, so the right order in the document must come from the page
    // number. The heading goes last on each page, where back() finds it and its text tells which
    // page it is.
    for (int number : {2, 1}) {
        Json blocks = eleven;
        blocks.push_back(Json{{"type", "heading"}, {"text", "page " + std::to_string(number) + " {{x}}"}});
        ASSERT_TRUE(create_doc(admin, "report_pages", Json{{"report", report->id}, {"number", number}, {"blocks", blocks}}));
    }
    auto stored = get_doc(admin, "reports", report->id);
    ASSERT_TRUE(stored);

    auto doc = build_report_document(*kit.engine, admin, *stored);
    ASSERT_TRUE(doc) << doc.error().message;
    EXPECT_EQ(doc->title, "R");
    EXPECT_EQ(doc->page_size, "Letter");
    EXPECT_TRUE(doc->landscape);
    // The first ten characters of the creation time are its date part.
    EXPECT_EQ(doc->date, stored->created_at.substr(0, 10));
    EXPECT_FALSE(doc->author.empty());
    ASSERT_EQ(doc->pages.size(), 2u);
    EXPECT_EQ(doc->pages[0].back().text, "page 1 X");
    EXPECT_EQ(doc->pages[1].back().text, "page 2 X");
    // 20 queries over both pages: the second page's last two are skipped.
    EXPECT_EQ(doc->pages[0][10].kind, Kind::table);
    // Page 1 uses 11 queries and leaves 9, so indexes 0 to 8 run on page 2 while 9 and 10 become
    // notes. The heading after them needs no query and is still shown.
    EXPECT_EQ(doc->pages[1][8].kind, Kind::table);
    EXPECT_EQ(doc->pages[1][9].kind, Kind::note);
    EXPECT_EQ(doc->pages[1][10].kind, Kind::note);

    // Without a reader the document is still built; only its data blocks turn into notes.
    auto shared = build_report_document(*kit.engine, std::nullopt, *stored);
    ASSERT_TRUE(shared);
    EXPECT_EQ(shared->pages[0][0].text, "Not available: data is not shown on shared links.");

    // The author acts for a shared link while active, never once disabled.
    auto author = report_author_context(*kit.engine, *stored);
    ASSERT_TRUE(author);
    EXPECT_EQ(author->actor.user_id, admin.actor.user_id);
    // The creator is changed on copies in memory, so the stored report stays as it was. A report
    // without a creator, or with one that does not exist, gives no context.
    Document nobody = *stored;
    nobody.created_by.reset();
    EXPECT_FALSE(report_author_context(*kit.engine, nobody));
    nobody.created_by = "no-such-user";
    EXPECT_FALSE(report_author_context(*kit.engine, nobody));
    // An ordinary viewer will do as the author as long as the account is active; no admin role is
    // needed.
    const Context viewer = kit_user_context(kit, {"viewer"});
    Document by_viewer = *stored;
    by_viewer.created_by = viewer.actor.user_id;
    EXPECT_TRUE(report_author_context(*kit.engine, by_viewer));
    // The same copy that worked a moment ago now gives nothing, so the account's status must be
    // read at each call and not kept from before.
    ASSERT_TRUE(update_doc(admin, "users", *viewer.actor.user_id, Json{{"status", "disabled"}}));
    EXPECT_FALSE(report_author_context(*kit.engine, by_viewer));
}

}  // namespace
}  // namespace vuo
