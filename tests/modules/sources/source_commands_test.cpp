// The source commands through execute_command on a kit engine: adding, reading by box and page, searching,
// describing columns, the catalogue and the country at a point.
#include <gtest/gtest.h>

#include <functional>

#include "kernel/db/database.h"
#include "kernel/engine/create.h"
#include "kernel/engine/list.h"
#include "kernel/engine/write.h"
#include "kernel/features/feature_store.h"
#include "kernel/features/geojson.h"
#include "kernel/registry/commands.h"
#include "kernel/testkit/testkit.h"
#include "modules/sources/sources.h"

namespace vuo {
namespace {

// The inner {x, y} becomes a JSON array because its first element is a number; a two-element list
// led by a string would be read as an object member instead. Coordinates go in GeoJSON order, so x
// is the longitude and y the latitude.
Json commands_point(double x, double y) { return Json{{"type", "Point"}, {"coordinates", {x, y}}}; }

// The label goes in among the properties, not beside them, so a test that passes one also checks
// that adding a feature lifts it out as the feature's own label. A null pointer leaves the
// properties as given.
Json commands_feature(double x, double y, Json props = Json::object(), const char* label = nullptr) {
    if (label) props["label"] = label;
    return Json{{"type", "Feature"}, {"geometry", commands_point(x, y)}, {"properties", std::move(props)}};
}

// A braced list of features passed here turns into a JSON array, since its elements are objects
// and not string-led pairs. The empty case must be spelled Json::array(), because empty braces
// would give null.
Json commands_collection(Json features) { return Json{{"type", "FeatureCollection"}, {"features", std::move(features)}}; }

// GoogleTest builds a new fixture object for each test, so each starts on its own kit and no rows
// carry over. The kit must stay declared before admin, since members are initialised in that order
// and the context is made from the kit.
struct SourceCommandsTest : ::testing::Test {
    TestKit kit = start_test_kit();
    Context admin = kit_admin_context(kit);

    // Uses EXPECT because the ASSERT macros return without a value and so cannot stand in a
    // function that returns a string. A failed create is reported here and gives an empty id, with
    // which the test then carries on.
    std::string new_source(const std::string& name) {
        auto s = create_doc(admin, "sources", Json{{"name", name}});
        EXPECT_TRUE(s.ok()) << (s ? "" : s.error().message);
        return s ? s->id : "";
    }
    // Hands the result back unexamined, so each test states itself whether it wants success or a
    // certain refusal. Reading the value of a failed result is up to the caller to avoid.
    Result<Json> run(const std::string& command, Json args) { return execute_command(admin, command, args); }
    // Stored straight through the feature store: fast for the large sources.
    void fill(const std::string& sid, int n, const std::function<NewFeature(int)>& make) {
        // Writes at most 10000 rows per insert: 12000 rows go in as 0 to 9999 and then 10000 to
        // 11999. The index given to make runs on across the batches, so a row's content may depend
        // on its place in the whole source.
        for (int start = 0; start < n; start += 10000) {
            std::vector<NewFeature> batch;
            for (int i = start; i < std::min(n, start + 10000); ++i) batch.push_back(make(i));
            // A failure here ends only this helper, not the test that called it; the test goes on
            // with the rows stored so far.
            ASSERT_TRUE(insert_features(*kit.engine, kit.org, sid, std::nullopt, batch).ok());
        }
    }
    // Counts the history rows that refer to one document, so that two readings around a command
    // show whether it wrote the document again. A count query gives one row even when nothing
    // matches, which is why the first cell can be read directly.
    std::int64_t history_of(const std::string& id) {
        auto rows = db_query_rows(*kit.engine->db,
                                  "SELECT count(*) FROM docs WHERE kind = 'history' AND json_extract(data, '$.ref') = ?",
                                  {id});
        return std::get<std::int64_t>(rows->at(0)[0]);
    }
    // Keeps the order of the features, so comparing two of these lists checks both which rows are
    // there and how they are ordered.
    std::vector<std::string> ids_of(const Json& collection) {
        std::vector<std::string> ids;
        for (const auto& f : collection["features"]) ids.push_back(f["id"]);
        return ids;
    }
};

TEST_F(SourceCommandsTest, AddFeaturesCountsSetsReadyAndKeepsOldFeaturesOnABadReplace) {
    std::string sid = new_source("Roads");
    Json three = commands_collection({commands_feature(1, 1), commands_feature(2, 2), commands_feature(3, 3)});
    auto added = run("sources.add_features", {{"source", sid}, {"features", three}});
    ASSERT_TRUE(added.ok()) << added.error().message;
    // The first number belongs to this call and the second to the whole source; they agree here
    // because the source was empty before.
    EXPECT_EQ(*added, (Json{{"added", 3}, {"feature_count", 3}}));
    auto source = get_doc(admin, "sources", sid);
    EXPECT_EQ(source->data["status"], "ready");
    // Read after the first add, so the write that turned the status to ready is already part of
    // the baseline.
    std::int64_t history = history_of(sid);

    // A ready source is not written again.
    ASSERT_TRUE(run("sources.add_features", {{"source", sid}, {"features", commands_point(4, 4)}}).ok());
    EXPECT_EQ(history_of(sid), history);
    auto before = run("sources.features", {{"source", sid}});
    ASSERT_TRUE(before.ok());
    // A bare geometry is accepted as one feature, so the three from the collection and this one
    // make four. These four ids are what the refused replacements below are measured against.
    ASSERT_EQ(before->at("returned"), 4);

    Json too_many = Json::array();
    // One item past the limit. The exact limit of 10000 is shown to pass at the end of this test,
    // so the two together pin the boundary.
    for (int i = 0; i < 10001; ++i) too_many.push_back(commands_point(0, 0));
    auto refused = run("sources.add_features", {{"source", sid}, {"features", too_many}, {"replace", true}});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message, "You can add at most 10000 features at a time. Split the data into smaller parts.");

    // The second item's geometry is itself a Feature: the whole replacement is refused, the old four stay.
    Json bad = commands_collection({commands_feature(5, 5), Json{{"type", "Feature"}, {"geometry", commands_feature(6, 6)}}});
    auto failed = run("sources.add_features", {{"source", sid}, {"features", bad}, {"replace", true}});
    ASSERT_FALSE(failed.ok());
    // Items are numbered from 1 in the message: the good first item is feature 1 and the wrapped
    // one is feature 2.
    EXPECT_EQ(failed.error().message, "feature 2: a feature's geometry must be a geometry, not a Feature");
    // Comparing ids and not just the number of rows would also show old rows that had been
    // exchanged for others.
    EXPECT_EQ(ids_of(*run("sources.features", {{"source", sid}})), ids_of(*before));

    // A database refusal of the first new row leaves them as well.
    ASSERT_TRUE(db_run_statement(*kit.engine->db,
                                 "CREATE TRIGGER commands_refuse BEFORE INSERT ON docs WHEN new.kind = 'features' "
                                 "BEGIN SELECT RAISE(ABORT, 'refused'); END",
                                 {})
                    .ok());
    // RAISE(ABORT) takes back only the insert statement that hit the trigger. Old rows deleted by
    // an earlier statement come back only if the command rolls back its whole transaction, and
    // that is what the comparison of ids below depends on.
    auto aborted = run("sources.add_features", {{"source", sid}, {"features", commands_point(7, 7)}, {"replace", true}});
    ASSERT_FALSE(aborted.ok());
    EXPECT_EQ(aborted.error().kind, ErrorKind::internal);
    EXPECT_EQ(ids_of(*run("sources.features", {{"source", sid}})), ids_of(*before));
    // The trigger has to go before the test adds more features, or the inserts into the second
    // source would be refused as well.
    ASSERT_TRUE(db_run_statement(*kit.engine->db, "DROP TRIGGER commands_refuse", {}).ok());

    // Replacing with nothing empties the source and leaves its status alone.
    auto emptied = run("sources.add_features", {{"source", sid}, {"features", commands_collection(Json::array())}, {"replace", true}});
    ASSERT_TRUE(emptied.ok());
    EXPECT_EQ(*emptied, (Json{{"added", 0}, {"feature_count", 0}}));
    EXPECT_EQ(get_doc(admin, "sources", sid)->data["status"], "ready");

    std::string big = new_source("Big");
    Json ten_thousand = Json::array();
    // A plain array of geometries is accepted as well as a collection, and repeated coordinates
    // are not merged: all 10000 equal points are counted.
    for (int i = 0; i < 10000; ++i) ten_thousand.push_back(commands_point(0, 0));
    auto most = run("sources.add_features", {{"source", big}, {"features", ten_thousand}});
    ASSERT_TRUE(most.ok());
    EXPECT_EQ(most->at("added"), 10000);
}

TEST_F(SourceCommandsTest, ReadFeaturesByBoxAndPage) {
    std::string sid = new_source("Grid");
    // x runs from 0 to 9 with i % 10, and y from 0 to 9 because i / 150 is integer division. Each
    // whole-number pair therefore holds 1500 / 100 = 15 points, and the totals of the box cases
    // below are built on that.
    fill(sid, 1500, [](int i) { return point_geometry(i % 10, i / 150, Json{{"i", i}}); });

    auto all = run("sources.features", {{"source", sid}});
    ASSERT_TRUE(all.ok());
    // With no limit given, a page holds 1000 features. The total still counts all 1500 matches,
    // and truncated says that more follow this page.
    EXPECT_EQ(all->at("returned"), 1000);
    EXPECT_EQ(all->at("total"), 1500);
    EXPECT_EQ(all->at("truncated"), true);
    std::vector<std::string> members;
    // Json objects hand out their keys in sorted order, so the expected list is alphabetical. It
    // is compared whole, which also shows that stored fields such as seq, sensitivity and the
    // extent are not handed out.
    for (const auto& item : all->at("features")[0].items()) members.push_back(item.key());
    EXPECT_EQ(members, (std::vector<std::string>{"fid", "geometry", "id", "label", "properties", "type"}));
    EXPECT_EQ(all->at("type"), "FeatureCollection");

    const std::string box_message =
        "The box must be four numbers: west, south, east, north (west smaller than east, south smaller than north).";
    // The box from 0,0 to 1,1 takes two x values and two y values with its edges included: 2 * 2 *
    // 15 = 60. A box without width at x = 5 takes one x and two y values: 30. Blank text and null
    // count as no box at all, so all 1500 match. The other cases must end in the one shared
    // message, whether the type, the number of pieces or the order is wrong.
    struct BoxCase {
        const char* name;
        Json bbox;
        std::int64_t total;  // -1: refused
    } boxes[] = {
        {"text with blanks", " 0, 0 , 1,1 ", 60},
        {"array", Json::array({0, 0, 1, 1}), 60},
        {"blanks only", "   ", 1500},
        {"null", nullptr, 1500},
        {"west equals east", Json::array({5, 0, 5, 1}), 30},
        {"three pieces", "1,2,3", -1},
        {"five pieces", "1,2,3,4,5", -1},
        {"three numbers", Json::array({1, 2, 3}), -1},
        {"a text element", Json::array({0, "a", 1, 1}), -1},
        {"boolean", true, -1},
        {"south above north", Json::array({0, 5, 1, 1}), -1},
    };
    for (const auto& c : boxes) {
        auto r = run("sources.features", {{"source", sid}, {"bbox", c.bbox}});
        if (c.total < 0) {
            ASSERT_FALSE(r.ok()) << c.name;
            EXPECT_EQ(r.error().message, box_message) << c.name;
        } else {
            ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message;
            EXPECT_EQ(r->at("total"), c.total) << c.name;
        }
    }

    // A null member means that the argument is left out. A limit of 0 is raised to 1, a negative
    // one falls back to 1000, and a negative offset starts at the first row. The truncated flag
    // follows offset + returned < total: 1400 + 100 reaches 1500 and gives false, and an offset of
    // 2000, past the end, gives an empty page that is not truncated.
    struct PageCase {
        Json limit, offset;
        std::int64_t returned;
        bool truncated;
    } pages[] = {
        {0, nullptr, 1, true}, {-5, nullptr, 1000, true}, {50000, nullptr, 1500, false},
        {nullptr, -5, 1000, true}, {nullptr, 1400, 100, false}, {nullptr, 2000, 0, false},
    };
    for (const auto& c : pages) {
        Json args{{"source", sid}};
        if (!c.limit.is_null()) args["limit"] = c.limit;
        if (!c.offset.is_null()) args["offset"] = c.offset;
        auto r = run("sources.features", args);
        ASSERT_TRUE(r.ok()) << args;
        EXPECT_EQ(r->at("returned"), c.returned) << args;
        EXPECT_EQ(r->at("features").size(), static_cast<std::size_t>(c.returned)) << args;
        EXPECT_EQ(r->at("truncated"), c.truncated) << args;
    }

    // A source without organisation, as the system may make one.
    auto loose = insert_doc_row(*kit.engine, "sources", std::nullopt, Json{{"name", "Loose"}}, std::nullopt);
    // Each command gets the other arguments it needs, so that the call gets past the argument
    // check and is refused for the missing organisation and not for a missing value.
    const std::pair<const char*, Json> loose_calls[] = {
        {"sources.features", Json::object()},
        {"sources.stats", Json::object()},
        {"sources.search_features", {{"q", "x"}}},
        {"sources.add_features", {{"features", commands_point(0, 0)}}},
    };
    // The pair is copied, not referenced, because the table is const and the source id still has
    // to be put into the arguments.
    for (auto [command, args] : loose_calls) {
        args["source"] = loose->id;
        auto r = run(command, args);
        ASSERT_FALSE(r.ok()) << command;
        EXPECT_EQ(r.error().message, "This source does not belong to an organization.") << command;
    }
}

TEST_F(SourceCommandsTest, SearchFeaturesByLabelAndValues) {
    std::string sid = new_source("Places");
    Json items = Json::array({
        commands_feature(0, 0, Json::object(), "road"),
        commands_feature(0, 0, {{"name", "Road 7"}}),
        commands_feature(0, 0, {{"road", "x"}, {"gone", nullptr}}),
        commands_feature(0, 0, {{"open", true}}),
        commands_feature(0, 0, {{"note", "nothing here"}}),
    });
    ASSERT_TRUE(run("sources.add_features", {{"source", sid}, {"features", items}}).ok());
    // The search text is trimmed and compared without regard to case. It finds the label of the
    // first item and the name value of the second; the third has "road" only as a property name,
    // and names are not searched.
    auto roads = run("sources.search_features", {{"source", sid}, {"q", "  ROAD "}});
    ASSERT_TRUE(roads.ok());
    EXPECT_EQ(roads->at("type"), "FeatureCollection");
    EXPECT_EQ(roads->at("returned"), 2);
    EXPECT_EQ(roads->at("features")[0]["label"], "road");
    EXPECT_EQ(roads->at("features")[1]["properties"]["name"], "Road 7");
    auto truths = run("sources.search_features", {{"source", sid}, {"q", "true"}});
    // A boolean is searched by its written form, so "true" finds the one item whose open property
    // is true.
    ASSERT_EQ(truths->at("returned"), 1);
    EXPECT_EQ(truths->at("features")[0]["properties"]["open"], true);
    // The third item holds a null property, but null counts as no value, so its written form is
    // not found.
    EXPECT_EQ(run("sources.search_features", {{"source", sid}, {"q", "null"}})->at("returned"), 0);
    // The argument check refuses blank required text before the handler's own "Type some text to search for.".
    auto blank = run("sources.search_features", {{"source", sid}, {"q", "  "}});
    ASSERT_FALSE(blank.ok());
    EXPECT_EQ(blank.error().kind, ErrorKind::invalid);

    std::string many = new_source("Many");
    // The needle stands at index 100000, behind 100000 rows of hay, with 49999 more rows after it.
    fill(many, 150000, [](int i) {
        return point_geometry(0, 0, Json{{"v", i == 100000 ? std::string("needle") : "hay " + std::to_string(i)}});
    });
    // A limit above 100 is cut to 100, and the next call shows that 0 is raised to 1.
    EXPECT_EQ(run("sources.search_features", {{"source", many}, {"q", "hay"}, {"limit", 500}})->at("returned"), 100);
    EXPECT_EQ(run("sources.search_features", {{"source", many}, {"q", "hay"}, {"limit", 0}})->at("returned"), 1);
    // The match sits at position 100,001: past what one search examines.
    EXPECT_EQ(run("sources.search_features", {{"source", many}, {"q", "needle"}})->at("returned"), 0);
}

// Rows of plain ASCII skip the parse when their text lacks the search text; none of these may be missed.
TEST_F(SourceCommandsTest, SearchFindsValuesWhoseStoredTextDiffers) {
    std::string sid = new_source("Written");
    // Each query matches the value but not necessarily the bytes in the row. Quotes and tabs are
    // stored escaped in JSON, so a plain text comparison with the row would miss them. Case
    // folding may turn a character outside ASCII into an ASCII one. Numbers, arrays and objects
    // are matched by their compact JSON text: 1234 contains 23, and 1e300 is written 1e+300.
    struct Case {
        Json properties;
        const char* q;
    } cases[] = {
        {{{"street", "Ölstraße 5"}}, "ÖL"},
        {{{"street", "Hauptstraße"}}, "ptstraße"},
        {{{"said", "say \"hi\" twice"}}, "\"hi\""},
        {{{"code", "\u212A-9"}}, "k-9"},  // the Kelvin sign lower-cases to an ASCII k
        {{{"rank", 1234}}, "23"},
        {{{"tags", Json::array({"alpha", "beta"})}}, "\"beta\"]"},
        {{{"nested", {{"k", 1.5}}}}, "{\"k\":1.5}"},
        {{{"huge", 1e300}}, "e+300"},
        {{{"tabbed", "a\tb"}}, "a\tb"},
    };
    Json items = Json::array();
    for (const auto& c : cases) items.push_back(commands_feature(0, 0, c.properties));
    ASSERT_TRUE(run("sources.add_features", {{"source", sid}, {"features", items}}).ok());
    for (const auto& c : cases) {
        auto r = run("sources.search_features", {{"source", sid}, {"q", c.q}});
        ASSERT_TRUE(r.ok()) << c.q;
        // One match is expected because the queries are chosen not to hit each other's rows. A new
        // case must keep that up, or the counts of the older cases will change.
        ASSERT_EQ(r->at("returned"), 1) << c.q;
        EXPECT_EQ(r->at("features")[0]["properties"], c.properties) << c.q;
    }
    // Pages of rows that cannot match still lead on to the next page.
    fill(sid, 2500, [](int i) { return point_geometry(0, 0, Json{{"v", "filler " + std::to_string(i)}}); });
    // Added last, behind the nine cases and 2500 filler rows, so the search has to pass more than
    // 2500 rows without a match before it gets here.
    Json needle = Json::array({commands_feature(0, 0, {{"v", "needle"}})});
    ASSERT_TRUE(run("sources.add_features", {{"source", sid}, {"features", needle}}).ok());
    EXPECT_EQ(run("sources.search_features", {{"source", sid}, {"q", "needle"}})->at("returned"), 1);
    // The highest filler number is used because no other row contains it; "filler 24" would also
    // match "filler 240" and many more.
    EXPECT_EQ(run("sources.search_features", {{"source", sid}, {"q", "filler 2499"}})->at("returned"), 1);
}

TEST_F(SourceCommandsTest, StatsDescribeColumns) {
    std::string sid = new_source("Columns");
    Json rows = Json::array();
    // The first of each pair goes to num and the second to mixed. So num holds 1, 2 and 2.5, which
    // makes the whole column float, while mixed holds the text "1", the number 1 and a null.
    Json values[][2] = {{1, "1"}, {2, 1}, {2.5, nullptr}};
    // A column of plain dates and full timestamps together still counts as time.
    const char* times[] = {"2024-01-15", "2024-01-15T10:00:00Z", "2024-01-16"};
    // These only resemble dates: month 13 does not exist, the second puts the day first with
    // slashes, and the third lacks the leading zeros. The column must therefore stay text.
    const char* texts[] = {"2024-13-45", "15/01/2024", "2024-1-5"};
    for (int i = 0; i < 3; ++i)
        rows.push_back(commands_feature(0, 0,
                                        {{"num", values[i][0]},
                                         {"mixed", values[i][1]},
                                         {"when", times[i]},
                                         {"words", texts[i]},
                                         {"empty", nullptr},
                                         {"b", i},
                                         {"Area", i},
                                         {"area", i},
                                         {"flag", i == 1}}));
    // A feature without geometry. It adds to the feature count and to the column seven but not to
    // the geometry types: 3 + 1 + 6 = 10 features, of which 9 are points.
    rows.push_back(Json{{"type", "Feature"}, {"geometry", nullptr}, {"properties", {{"seven", 0}}}});
    for (int i = 1; i < 7; ++i) rows.push_back(commands_feature(0, 0, {{"seven", i}}));
    ASSERT_TRUE(run("sources.add_features", {{"source", sid}, {"features", rows}}).ok());
    auto stats = run("sources.stats", {{"source", sid}});
    ASSERT_TRUE(stats.ok()) << stats.error().message;
    std::map<std::string, Json> by_name;
    // Keeps the order in which the columns are reported, which the map beside it would lose by
    // sorting its keys itself.
    std::vector<std::string> names;
    for (const auto& p : stats->at("properties")) {
        names.push_back(p["name"]);
        by_name[p["name"]] = p;
    }
    // Names are sorted by byte, so the capital in "Area" puts it first. "Area" and "area" differ
    // only in case and stay two columns.
    EXPECT_EQ(names, (std::vector<std::string>{"Area", "area", "b", "empty", "flag", "mixed", "num", "seven", "when", "words"}));
    EXPECT_EQ(by_name["num"]["type"], "float");
    // Compared as text because Json treats 1 and 1.0 as equal; only the written form shows that
    // the smallest value is given as a float. The same holds for column b, whose type is int but
    // whose minimum reads 0.0.
    EXPECT_EQ(by_name["num"]["min"].dump(), "1.0");
    EXPECT_EQ(by_name["num"]["max"].dump(), "2.5");
    EXPECT_EQ(by_name["b"]["type"], "int");
    EXPECT_EQ(by_name["b"]["min"].dump(), "0.0");
    EXPECT_EQ(by_name["mixed"]["type"], "mixed");
    // The null is not a value, so two remain. Text "1" and number 1 are kept apart and appear in
    // the order in which they were met, and a column of mixed types gets no minimum.
    EXPECT_EQ(by_name["mixed"]["distinct"], 2);
    EXPECT_EQ(by_name["mixed"]["samples"], Json::array({"1", 1}));
    EXPECT_FALSE(by_name["mixed"].contains("min"));
    EXPECT_EQ(by_name["when"]["type"], "time");
    EXPECT_EQ(by_name["words"]["type"], "text");
    EXPECT_EQ(by_name["flag"]["type"], "bool");
    // A column that holds nothing but nulls is still listed, as text with no filled rows.
    EXPECT_EQ(by_name["empty"], (Json{{"distinct", 0}, {"filled", 0}, {"name", "empty"}, {"samples", Json::array()}, {"type", "text"}}));
    // Samples stop at the first five values, while the distinct count beside them goes on to all
    // seven, 0 to 6.
    EXPECT_EQ(by_name["seven"]["samples"], Json::array({0, 1, 2, 3, 4}));
    EXPECT_EQ(by_name["seven"]["distinct"], 7);
    EXPECT_EQ(stats->at("geometry_types"), (Json{{"Point", 9}}));
    EXPECT_EQ(stats->at("feature_count"), 10);
    EXPECT_EQ(stats->at("bbox"), Json::array({0.0, 0.0, 0.0, 0.0}));

    // 1 and 1.0 are different samples; 150 values keep 100 distinct texts.
    Json samples = feature_statistics({Document{"f1", "features", {}, {{"properties", {{"x", 1}}}}, "", "", {}},
                                       Document{"f2", "features", {}, {{"properties", {{"x", 1.0}}}}, "", "", {}}});
    // The dump is needed again here: compared as Json, a list holding 1 twice would pass as well.
    EXPECT_EQ(samples["properties"][0]["samples"].dump(), "[1,1.0]");

    std::string big = new_source("Big");
    fill(big, 12000, [](int i) { return point_geometry(i % 7, 0, Json{{"v", i}}); });
    auto large = run("sources.stats", {{"source", big}});
    ASSERT_TRUE(large.ok());
    EXPECT_EQ(large->at("feature_count"), 12000);
    // Types and columns are worked out from 5000 features at most, whereas the feature count
    // covers all 12000. The distinct count stops at 100, although the examined rows hold far more
    // different values.
    EXPECT_EQ(large->at("geometry_types"), (Json{{"Point", 5000}}));
    EXPECT_EQ(large->at("properties")[0]["distinct"], 100);

    std::string none = new_source("None");
    auto bare = run("sources.stats", {{"source", none}});
    // An empty source is described and not refused: the box is null, and the types and columns are
    // empty but present.
    EXPECT_EQ(*bare, (Json{{"bbox", nullptr}, {"feature_count", 0}, {"geometry_types", Json::object()}, {"properties", Json::array()}}));
}

TEST_F(SourceCommandsTest, CatalogGroupsByCategory) {
    auto water = create_doc(admin, "categories", Json{{"name", "Water"}, {"color", "#00f"}});
    auto gone = create_doc(admin, "categories", Json{{"name", "Gone"}});
    auto empty = create_doc(admin, "categories", Json{{"name", "Unused"}});
    ASSERT_TRUE(water.ok() && gone.ok() && empty.ok());
    // An empty category text stands for a source without one, and the member is then left out
    // altogether. Rivers is created before Lakes so that the order expected further down can only
    // come from sorting by name.
    for (auto [name, category] : {std::pair<const char*, std::string>{"Rivers", water->id}, {"Lakes", water->id},
                                  {"Orphan", gone->id}, {"Plain", ""}}) {
        Json data{{"name", name}};
        if (!category.empty()) data["category"] = category;
        ASSERT_TRUE(create_doc(admin, "sources", data).ok()) << name;
    }
    // Deleted after Orphan was filed under it, so that source keeps an id that leads nowhere. It
    // must turn up among the uncategorised ones and not drop out of the catalogue.
    ASSERT_TRUE(delete_doc(admin, "categories", gone->id).ok());
    // A count the kind's own checks would refuse, written straight into the row.
    ASSERT_TRUE(db_run_statement(*kit.engine->db,
                                 "UPDATE docs SET data = json_set(data, '$.feature_count', 2.5) WHERE kind = 'sources' "
                                 "AND json_extract(data, '$.name') = 'Plain'",
                                 {})
                    .ok());
    auto catalog = run("sources.catalog", Json::object());
    ASSERT_TRUE(catalog.ok()) << catalog.error().message;
    // Only Water remains: Gone has been deleted, and Unused is left out because no source is filed
    // under it.
    ASSERT_EQ(catalog->at("categories").size(), 1u);
    const Json& entry = catalog->at("categories")[0];
    EXPECT_EQ(entry["name"], "Water");
    EXPECT_EQ(entry["color"], "#00f");
    EXPECT_EQ(entry["sources"][0]["name"], "Lakes");
    EXPECT_EQ(entry["sources"][1]["name"], "Rivers");
    const Json& loose = catalog->at("uncategorized");
    ASSERT_EQ(loose.size(), 2u);
    EXPECT_EQ(loose[0]["name"], "Orphan");
    // The count of 2.5 written above is reported as 0. The id is taken from the answer itself, so
    // this comparison checks the other members and the absence of further ones.
    EXPECT_EQ(loose[1], (Json{{"bbox", nullptr}, {"feature_count", 0}, {"id", loose[1]["id"]}, {"kind", "vector"}, {"name", "Plain"}}));
}

TEST_F(SourceCommandsTest, CountryAtAPoint) {
    auto dubai = run("sources.country_at", {{"lon", 55.3}, {"lat", 25.2}});
    ASSERT_TRUE(dubai.ok()) << dubai.error().message;
    EXPECT_EQ(*dubai, (Json{{"code", "AE"}, {"code3", "ARE"}, {"name", "United Arab Emirates"}, {"region", "Middle East"}}));
    // The limits themselves are allowed, so this only asks for success and leaves open which
    // country, if any, is found.
    auto edge = run("sources.country_at", {{"lon", 180}, {"lat", -90}});
    ASSERT_TRUE(edge.ok());
    // A point in no country is a success with a JSON null, not an error.
    EXPECT_EQ(*run("sources.country_at", {{"lon", -160}, {"lat", 0}}), Json(nullptr));
    // One call breaks the longitude and the other the latitude, each by a small step, with the
    // other value in range.
    for (Json args : {Json{{"lon", 180.0001}, {"lat", 0}}, Json{{"lon", 0}, {"lat", -90.5}}}) {
        auto r = run("sources.country_at", args);
        ASSERT_FALSE(r.ok()) << args;
        EXPECT_EQ(r.error().message, "The point must have a longitude from -180 to 180 and a latitude from -90 to 90.");
    }
    // Two boxes of one area: the first by name wins; a box of three numbers is never found.
    Context system = kit_system_context(kit);
    // Beta spans longitudes -170 to -160 and Alpha -165 to -155, so they share -165 to -160. "Aaa"
    // would come first by name if its box of three numbers were taken into account.
    for (auto [code, name, bbox] : {std::tuple<const char*, const char*, Json>{"XB", "Beta", Json::array({-170, 10, -160, 20})},
                                    {"XA", "Alpha", Json::array({-165, 10, -155, 20})},
                                    {"XC", "Aaa", Json::array({-170, 10, -150})}})
        ASSERT_TRUE(create_doc(system, "countries", Json{{"code", code}, {"name", name}, {"bbox", bbox}}).ok()) << code;
    // Longitude -162 lies in both boxes, so Alpha wins by name although Beta was created first;
    // -168 lies in Beta alone.
    EXPECT_EQ(run("sources.country_at", {{"lon", -162}, {"lat", 15}})->at("code"), "XA");
    EXPECT_EQ(run("sources.country_at", {{"lon", -168}, {"lat", 15}})->at("code"), "XB");
}

}  // namespace
}  // namespace vuo
