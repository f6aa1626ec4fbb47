// Reading a whole source for a model job: every feature in stored order across pages, and the refusals that
// come from the count alone.
#include <gtest/gtest.h>

#include "kernel/db/database.h"
#include "kernel/engine/create.h"
#include "kernel/testkit/testkit.h"
#include "modules/models/source_features.h"

namespace vuo {
namespace {

// Throws instead of using ASSERT, because a fatal gtest assertion can stand only in a function
// that returns void. The exception still fails the calling test.
Document source_features_source(const Context& ctx, const std::string& name) {
    auto doc = create_doc(ctx, "sources", Json{{"name", name}});
    if (!doc) throw std::runtime_error("source: " + doc.error().message);
    return *doc;
}

// Plain rows written straight into the store: a count past the limit without building each feature.
void source_features_bulk(const TestKit& kit, const Document& source, std::int64_t n) {
    // The counter starts at 0 and stops once i + 1 reaches ?3, so n = 200000 gives seq 0 to 199999
    // with ids ending in the same numbers. The first row is made before the limit is tested, so n
    // must be at least 1. The source must have an organization, since *source.org is read without
    // a check.
    auto done = db_run_statement(
        *kit.engine->db,
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < ?3) "
        "INSERT INTO docs (id, kind, org, data, created_at, updated_at) "
        "SELECT ?2 || '-' || i, 'features', ?1, json_object('source', ?2, 'seq', i, 'properties', json_object('i', i)), "
        "'2026-01-01T00:00:00.000Z', '2026-01-01T00:00:00.000Z' FROM n",
        {*source.org, source.id, n});
    if (!done) throw std::runtime_error("bulk: " + done.error().message);
}

TEST(SourceFeaturesTest, ReadsEveryFeatureInStoredOrderAcrossPages) {
    TestKit kit = start_test_kit();
    Context admin = kit_admin_context(kit);
    Document source = source_features_source(admin, "Many");
    std::vector<NewFeature> features(12001);
    for (std::size_t i = 0; i < features.size(); ++i) {
        features[i].properties = {{"i", i}};
        features[i].fid = "f" + std::to_string(i);
        // Even entries get a point and odd ones none, so later loops can tell from the index alone
        // what to expect. The 1.0 keeps the division in floating point: entry 2 lies at 0.002,
        // where whole-number division would give 0.
        if (i % 2 == 0) features[i].geometry = Json{{"type", "Point"}, {"coordinates", {1.0 * i / 1000, 2.0}}};
    }
    // One that has no properties at all still gives an empty object.
    features[5].properties = Json::object();
    ASSERT_TRUE(insert_features(*kit.engine, kit.org, source.id, admin.actor.user_id, features));
    // A neighbour's features are not read.
    Document other = source_features_source(admin, "Other");
    // Reuses the fid f0, so just the source tells the two apart. If the filter were lost, the size
    // below would be 12002.
    ASSERT_TRUE(insert_features(*kit.engine, kit.org, other.id, admin.actor.user_id, {features[0]}));

    auto read = load_source_features(admin, source);
    ASSERT_TRUE(read) << read.error().message;
    ASSERT_EQ(read->size(), 12001u);
    // Fatal assertions stop at the first wrong record; a shifted order would otherwise report
    // thousands of failures.
    for (std::size_t i = 0; i < read->size(); ++i) {
        const FeatureRecord& f = (*read)[i];
        ASSERT_EQ(f.fid, "f" + std::to_string(i));
        ASSERT_EQ(f.seq, static_cast<std::int64_t>(i));
        ASSERT_EQ(f.source, source.id);
        ASSERT_EQ(f.geometry.is_null(), i % 2 != 0) << i;
    }
    // Row i stays with record i. These rows are the reference for the narrower loaders below,
    // which must return the same features at the same positions.
    auto rows = collect_feature_properties(*read);
    ASSERT_EQ(rows.size(), 12001u);
    EXPECT_EQ(rows[5], Json::object());
    EXPECT_EQ(rows[12000], (Json{{"i", 12000}}));

    // The fid and geometry come from the record, while the properties are replaced whole by the
    // second argument: the stored {"i": 2} is gone and {"a": 1} stands alone.
    NewFeature copy = record_feature_json((*read)[2], Json{{"a", 1}});
    EXPECT_EQ(copy.fid, "f2");
    EXPECT_EQ(copy.geometry, (*read)[2].geometry);
    EXPECT_EQ(copy.properties, (Json{{"a", 1}}));
    // Record 1 has a null geometry, and the new feature's geometry must then test false.
    EXPECT_FALSE(record_feature_json((*read)[1], Json()).geometry);

    auto properties = load_source_properties(admin, source);
    ASSERT_TRUE(properties) << properties.error().message;
    EXPECT_EQ(*properties, rows);
    auto shapes = load_source_shapes(admin, source);
    ASSERT_TRUE(shapes) << shapes.error().message;
    ASSERT_EQ(shapes->size(), 12001u);
    for (std::size_t i = 0; i < shapes->size(); ++i) {
        ASSERT_EQ((*shapes)[i].fid, (*read)[i].fid) << i;
        ASSERT_EQ((*shapes)[i].geometry, (*read)[i].geometry) << i;
        ASSERT_EQ((*shapes)[i].properties, rows[i]) << i;
    }
    // With one picked column, the cell index equals the row index. Feature 5 has no "i", so its
    // cell is null while its row is still counted.
    auto cells = load_source_cells(admin, source, {"i"});
    ASSERT_TRUE(cells) << cells.error().message;
    ASSERT_EQ(cells->rows(), 12001u);
    EXPECT_EQ(cells->cells[5], Json());
    EXPECT_EQ(cells->cells[12000], Json(12000));

    Document empty = source_features_source(admin, "Empty");
    auto none = load_source_features(admin, empty);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    // A source with no features is a success with zero rows, not an error.
    auto no_cells = load_source_cells(admin, empty, {"i"});
    ASSERT_TRUE(no_cells);
    EXPECT_EQ(no_cells->rows(), 0u);
}

// Stored texts as another writer may have left them: the parts and the picked cells are what a parse of the
// whole feature holds, and a table built from the cells equals the one built from the whole properties.
TEST(SourceFeaturesTest, PartsAndCellsReadAsTheWholeFeatureDoes) {
    TestKit kit = start_test_kit();
    Context admin = kit_admin_context(kit);
    Document source = source_features_source(admin, "Odd");
    // Positions matter: the checks below name row 0 for its escapes and row 6 for its repeated
    // names, so new texts belong at the end. The first three literals have no commas between them
    // and join into one row. Rows 3 and 4 hold properties that are not an object, and row 5 has
    // none.
    const char* datas[] = {
        R"({"fid":"f\"1","label":"\u00e9t\u00e9","geometry":{"type":"Point","coordinates":[1.25,-0.0]},)"
        R"("properties":{"x":1,"y":"a","s":"t\"q\\\u00e9\n","n":18446744073709551615,"f":2.0,"g":-0.0,)"
        R"("e":1.5e300,"tiny":4.9e-324,"big":123456789012345678901234567890}})",
        R"({"geometry":null,"properties":{"x":" 2.5 ","y":3,"b":true,"z":null,"o":{"x":9},"l":[1,{"y":2}]}})",
        R"({"properties":{"x":[1],"y":{"a":1},"b":false}})",
        R"({"fid":7,"properties":"abc"})",
        R"({"properties":[{"x":1,"y":"c"}]})",
        R"({"label":"l"})",
        R"({"properties":{"x":1,"x":5,"y":"b","y":"d"}})",
        R"({"properties":{"k\"ey":1,"x":-7,"y":2.5,"\u00e9":"\u00fc","":"blank"}})",
        R"({"properties":{}})",
        R"({"properties":{"x":1e2,"y":"b\u0000c","b":"1e1"}})",
        R"({"properties":{"x":3,"y":"a","b":0}})",
        R"({"properties":{"x":4,"y":1.0,"b":1}})",
        R"({"properties":{"x":5.5,"y":"1","b":-2}})",
        // Blanks inside, numbers in every form the grammar has.
        R"({"properties": { "x" : -12 , "y" :"b", "b":1E5 ,"tiny":-0.0, "n":0.5e-3 } })",
        R"({"properties":{"x":-0,"y":"über","b":12.5E+2,"big":-9223372036854775809,"n":9223372036854775808}})",
        // The same members in other orders from row to row, and another name where the row before had one.
        R"({"properties":{"y":"a","x":2,"b":3}})",
        R"({"properties":{"b":4,"y":"c","x":6}})",
        R"({"properties":{"xx":1,"y":"q","x":7,"b":8}})",
        R"({"properties":{"x":9,"y":"r","b":10}})",
        // Spaced members before the properties, and a list inside them after a member already picked.
        R"({ "geometry" : { "type" : "Point", "coordinates" : [1, 2] }, "maxx" : 1 , "properties" : {"x":8,"y":"s"} })",
        R"({"properties":{"x":11,"l":[1,2],"y":"t","b":12}})",
    };
    for (std::size_t i = 0; i < std::size(datas); ++i) {
        // Written as given (members in this order, a name given twice), not as our encoder writes.
        std::string text = datas[i];
        // Inserts just before the last character, so a text must end in its closing brace and hold
        // at least one member, or the leading comma would break the JSON. Row 5 becomes
        // {"label":"l","source":"...","seq":5}.
        text.insert(text.size() - 1, R"(,"source":")" + source.id + R"(","seq":)" + std::to_string(i));
        ASSERT_TRUE(db_run_statement(*kit.engine->db,
                                     "INSERT INTO docs (id, kind, org, data, created_at, updated_at) VALUES (?1, "
                                     "'features', ?2, ?3, '', '')",
                                     {"odd-" + std::to_string(i), *source.org, text}));
    }
    auto whole = load_source_features(admin, source);
    ASSERT_TRUE(whole) << whole.error().message;
    ASSERT_EQ(whole->size(), std::size(datas));
    auto properties = load_source_properties(admin, source);
    auto shapes = load_source_shapes(admin, source);
    ASSERT_TRUE(properties) << properties.error().message;
    ASSERT_TRUE(shapes) << shapes.error().message;
    // The properties from the full parse are the reference for everything that follows, both the
    // picked cells and the tables.
    const std::vector<Json> objects = collect_feature_properties(*whole);
    EXPECT_EQ(*properties, objects);
    for (std::size_t i = 0; i < whole->size(); ++i) {
        const FeatureRecord& w = (*whole)[i];
        const FeatureParts& s = (*shapes)[i];
        EXPECT_EQ(s.fid, w.fid) << i;
        EXPECT_EQ(s.label, w.label) << i;
        EXPECT_EQ(s.geometry, w.geometry) << i;
        EXPECT_EQ(s.properties, w.properties) << i;
        // Equality takes -0.0 and 0.0 as the same number; the dumped text tells them apart.
        EXPECT_EQ(s.properties.dump(), w.properties.dump()) << i;
    }
    EXPECT_EQ(objects[0]["s"], "t\"q\\\u00e9\n");
    // For a repeated name the last value wins: x is 1 then 5, and y is "b" then "d".
    EXPECT_EQ(objects[6], (Json{{"x", 5}, {"y", "d"}}));

    // Includes a name that needs escaping in the stored text, the empty name, and one that no row
    // has.
    const std::vector<std::string> names = {"x", "y", "b", "k\"ey", "", "n", "big", "tiny", "missing"};
    auto cells = load_source_cells(admin, source, names);
    ASSERT_TRUE(cells) << cells.error().message;
    ASSERT_EQ(cells->rows(), std::size(datas));
    for (std::size_t r = 0; r < cells->rows(); ++r)
        for (std::size_t c = 0; c < names.size(); ++c) {
            // Cells lie row after row, one per name. With nine names, row 1 and "b" (column 2)
            // give index 11.
            const Json& cell = cells->cells[r * names.size() + c];
            auto it = objects[r].find(names[c]);
            if (it == objects[r].end()) {
                EXPECT_TRUE(cell.is_null()) << r << " " << names[c];
            } else if (it->is_structured()) {
                // A list or object is reduced to an empty array: in row 2, both [1] for x and
                // {"a":1} for y become []. That keeps it distinct from an absent member, which is
                // null.
                EXPECT_TRUE(cell.is_array() && cell.empty()) << r << " " << names[c];
            } else {
                EXPECT_EQ(cell, *it) << r << " " << names[c];
                // Signed and unsigned integers of equal value compare equal and also print alike,
                // so the type needs its own check.
                EXPECT_EQ(cell.type(), it->type()) << r << " " << names[c];
                EXPECT_EQ(cell.dump(), it->dump()) << r << " " << names[c];
            }
        }

    // Besides plain picks, the cases cover a column listed twice, a target that is also a column,
    // a column no row has, and targets with an empty or escaped name.
    struct Table {
        std::vector<std::string> columns;
        const char* target;
        TargetKind kind;
    } tables[] = {
        {{"x"}, "y", TargetKind::none},       {{"x"}, "y", TargetKind::label},   {{"x"}, "y", TargetKind::number},
        {{"x", "b"}, "y", TargetKind::label}, {{"b", "x"}, "y", TargetKind::number}, {{"x", "x"}, "y", TargetKind::label},
        {{"b"}, "x", TargetKind::number},     {{"x"}, "x", TargetKind::label},   {{"missing"}, "y", TargetKind::none},
        {{"x"}, "", TargetKind::label},       {{"b"}, "k\"ey", TargetKind::number}, {{"tiny", "b"}, "y", TargetKind::label},
    };
    // Turns a table or its error into one string, so a refusal must match as well, down to its
    // message. Both returns must stay std::string, since the lambda's return type is deduced from
    // them.
    auto describe = [](const Result<TrainingTable>& t) {
        if (!t) return "error: " + t.error().message;
        return Json{{"columns", t->columns}, {"rows", t->rows}, {"labels", t->labels},
                    {"values", t->values}, {"skipped", t->skipped}}
            .dump();
    };
    for (const Table& t : tables) {
        // The names to load are derived from the same columns, target and kind that the table is
        // built with. Passing different ones to the two calls could leave the builder without the
        // cells it needs.
        auto picked = load_source_cells(admin, source, table_cell_names(t.columns, t.target, t.kind));
        ASSERT_TRUE(picked) << picked.error().message;
        EXPECT_EQ(describe(build_training_table(*picked, t.columns, t.target, t.kind)),
                  describe(build_training_table(objects, t.columns, t.target, t.kind)))
            << t.columns.front() << " -> " << t.target;
    }
}

TEST(SourceFeaturesTest, RefusesASourceWithoutOrganisationOrPastTheLimit) {
    TestKit kit = start_test_kit();
    Context admin = kit_admin_context(kit);
    Document source = source_features_source(admin, "Big");

    // Clears the organization on the copy in memory alone; the stored source keeps its own, and
    // the bulk insert below depends on it.
    Document orphan = source;
    orphan.org.reset();
    auto no_org = load_source_features(admin, orphan);
    ASSERT_FALSE(no_org);
    EXPECT_EQ(no_org.error().kind, ErrorKind::invalid);
    EXPECT_EQ(no_org.error().message, "this source has no organization");

    // The limit is inclusive: exactly 200000 features load, and the last has i = 199999 because
    // counting starts at 0.
    source_features_bulk(kit, source, 200000);
    auto at_limit = load_source_features(admin, source);
    ASSERT_TRUE(at_limit) << at_limit.error().message;
    EXPECT_EQ(at_limit->size(), 200000u);
    EXPECT_EQ(at_limit->back().properties, (Json{{"i", 199999}}));

    // One more row, with seq 200000 and no properties or geometry, brings the count to 200001. The
    // successful read just before shows that this row alone tips the source into refusal.
    ASSERT_TRUE(db_run_statement(*kit.engine->db,
                                 "INSERT INTO docs (id, kind, org, data, created_at, updated_at) VALUES ('one-more', "
                                 "'features', ?1, json_object('source', ?2, 'seq', 200000), '', '')",
                                 {*source.org, source.id}));
    auto past = load_source_features(admin, source);
    ASSERT_FALSE(past);
    EXPECT_EQ(past.error().kind, ErrorKind::invalid);
    EXPECT_EQ(past.error().message,
              "the source has 200001 features; at most 200000 can be used at once. Use a smaller source");
}

}  // namespace
}  // namespace vuo
