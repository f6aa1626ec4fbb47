// The feature store on a real engine: numbering, limits, boxes, the source's totals kept exact batch after
// batch, all-or-nothing batches and replacements, two writers on one folder, and the plans of its statements.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <regex>
#include <set>
#include <thread>

#include "kernel/db/database.h"
#include "kernel/engine/create.h"
#include "kernel/engine/result_source.h"
#include "kernel/engine/write.h"
#include "kernel/features/feature_store.h"
#include "kernel/features/geometry_text.h"
#include "kernel/geom/spatial.h"
#include "kernel/ordered_id.h"
#include "kernel/testkit/testkit.h"
#include "kernel/validate/validate.h"

namespace vuo {
namespace {

// Coordinates are passed on unchecked, so tests can also build points that the store must refuse,
// such as longitude 180.5.
NewFeature store_point(double x, double y) {
    NewFeature f;
    f.geometry = Json{{"type", "Point"}, {"coordinates", {x, y}}};
    return f;
}

NewFeature store_line(double x1, double y1, double x2, double y2) {
    NewFeature f;
    f.geometry = Json{{"type", "LineString"}, {"coordinates", {{x1, y1}, {x2, y2}}}};
    return f;
}

// Writes the source row directly with the data as given, which lets tests plant totals such as a
// feature_count of "many". It throws on failure because gtest's ASSERT macros work only in
// functions that return void.
std::string store_source(TestKit& kit, Json data = Json::object(), std::optional<std::string> org = std::nullopt) {
    if (!data.contains("name")) data["name"] = "S";
    auto doc = insert_doc_row(*kit.engine, "sources", org ? org : std::optional<std::string>(kit.org), data, std::nullopt);
    if (!doc) throw std::runtime_error(doc.error().message);
    return doc->id;
}

// Reads the numbers through the store's own listing, so they come in listing order and stop at the
// listing's cap of 500000 rows.
std::vector<std::int64_t> store_seqs(TestKit& kit, const std::string& source) {
    auto docs = list_features(*kit.engine, kit.org, source, std::nullopt, 1000000, 0);
    std::vector<std::int64_t> out;
    for (const auto& d : *docs) out.push_back(*doc_int(d, "seq"));
    return out;
}

// The stored count and bbox beside what the aggregate over the rows gives.
struct StoreTotals {
    Json stored_count, stored_bbox, counted_count, counted_bbox;
};
// Reads the totals twice, once from the source document and once by counting rows in SQL, so a
// test can compare the two without trusting the store's own arithmetic.
StoreTotals store_totals(TestKit& kit, const std::string& source) {
    auto doc = load_doc(*kit.engine, "sources", source);
    StoreTotals t;
    // A missing member reads as null, so a source without a stored bbox compares equal to a
    // counted box that is null.
    t.stored_count = (**doc).data.value("feature_count", Json());
    t.stored_bbox = (**doc).data.value("bbox", Json());
    // MIN and MAX skip NULL, so features without an extent raise the count but leave the box
    // alone.
    auto rows = db_query_rows(*kit.engine->db,
                              "SELECT COUNT(*), MIN(json_extract(data,'$.minx')), MIN(json_extract(data,'$.miny')), "
                              "MAX(json_extract(data,'$.maxx')), MAX(json_extract(data,'$.maxy')) FROM docs WHERE "
                              "kind='features' AND json_extract(data,'$.source')=?1",
                              {source});
    const SqlRow& r = rows->at(0);
    t.counted_count = std::get<std::int64_t>(r[0]);
    // The minimum is NULL only when no row has an extent, or there are no rows; the box is then
    // null rather than four numbers.
    if (std::holds_alternative<std::monostate>(r[1])) {
        t.counted_bbox = nullptr;
    } else {
        // SQLite returns an integer or a real depending on how the number stands in the JSON text,
        // so both are brought to double before they are compared.
        auto num = [](const SqlValue& v) {
            return std::holds_alternative<double>(v) ? std::get<double>(v) : double(std::get<std::int64_t>(v));
        };
        t.counted_bbox = Json::array({num(r[1]), num(r[2]), num(r[3]), num(r[4])});
    }
    return t;
}

// Makes the database itself refuse the feature row with this seq, in whichever source it is
// inserted, so tests can fail a batch halfway. The trigger has a fixed name, so a second one needs
// store_allow_all first.
void store_refuse_seq(TestKit& kit, std::int64_t seq) {
    DbLock lock(*kit.engine->db);
    // SQLite allows no bound parameters inside a trigger, so the number is written into the
    // statement text.
    auto r = exec_batch_locked(lock, "CREATE TRIGGER refuse_one BEFORE INSERT ON docs WHEN new.kind = 'features' AND "
                                     "json_extract(new.data, '$.seq') = " + std::to_string(seq) +
                                         " BEGIN SELECT RAISE(ABORT, 'refused by the test'); END;");
    ASSERT_TRUE(r.ok()) << r.error().message;
}

void store_allow_all(TestKit& kit) {
    DbLock lock(*kit.engine->db);
    ASSERT_TRUE(exec_batch_locked(lock, "DROP TRIGGER refuse_one").ok());
}

// Only a whole number is taken over as the features' level: 2.5 is not rounded, the text "3" is
// not converted, and both give 0, as a missing level does.
TEST(FeatureStoreTest, SensitivityFollowsTheSourceOnlyAsAWholeNumber) {
    auto kit = start_test_kit();
    struct Case {
        const char* name;
        Json level;
        std::int64_t stored;
    } cases[] = {{"integer", 3, 3}, {"fraction", 2.5, 0}, {"text", "3", 0}, {"missing", nullptr, 0}};
    for (const auto& c : cases) {
        Json data{{"name", c.name}};
        // The null level stands for the "missing" case: the member is left out instead of being
        // stored as null.
        if (!c.level.is_null()) data["sensitivity"] = c.level;
        std::string source = store_source(kit, data);
        ASSERT_TRUE(insert_features(*kit.engine, kit.org, source, std::nullopt, {store_point(1, 2)}).ok());
        auto docs = list_features(*kit.engine, kit.org, source, std::nullopt, 10, 0);
        ASSERT_EQ(docs->size(), 1u) << c.name;
        EXPECT_EQ(docs->front().data["sensitivity"], c.stored) << c.name;
    }
}

// A batch starts at the highest stored seq plus one, or at 0 when the source holds no features, so
// numbers are used again after a full delete.
TEST(FeatureStoreTest, NumbersContinueAfterTheHighestAndRestartWhenEmpty) {
    auto kit = start_test_kit();
    std::string source = store_source(kit);
    std::vector<NewFeature> ten(10, store_point(1, 1));
    ASSERT_EQ(*insert_features(*kit.engine, kit.org, source, std::nullopt, ten), 10);
    ASSERT_EQ(*insert_features(*kit.engine, kit.org, source, std::nullopt, ten), 10);
    // Two batches of ten must give 0 to 19 without a gap or a repeat where the second begins.
    std::vector<std::int64_t> want(20);
    for (int i = 0; i < 20; ++i) want[i] = i;
    EXPECT_EQ(store_seqs(kit, source), want);
    EXPECT_EQ(*next_feature_seq(*kit.engine, source), 20);

    // The returned number is how many rows were deleted, here both batches together.
    EXPECT_EQ(*delete_source_features(*kit.engine, kit.org, source), 20);
    EXPECT_EQ(*count_features(*kit.engine, kit.org, source, std::nullopt), 0);
    ASSERT_TRUE(insert_features(*kit.engine, kit.org, source, std::nullopt, {store_point(1, 1)}).ok());
    EXPECT_EQ(store_seqs(kit, source), std::vector<std::int64_t>{0});

    // An empty batch is no error and leaves the totals right.
    EXPECT_EQ(*insert_features(*kit.engine, kit.org, source, std::nullopt, {}), 0);
    // The empty batch before this must leave the count of the one feature stored after the delete.
    EXPECT_EQ((**load_doc(*kit.engine, "sources", source)).data["feature_count"], 1);
}

TEST(FeatureStoreTest, DeletingBeforeANumberKeepsTheLaterFeaturesAndTheirTotals) {
    auto kit = start_test_kit();
    std::string source = store_source(kit);
    std::string other = store_source(kit);
    // The batch for the other source goes in between two batches of this one, so the numbers show
    // that each source counts for itself: 0 to 3 here, 0 there.
    ASSERT_TRUE(insert_features(*kit.engine, kit.org, source, std::nullopt, {store_point(1, 1), store_point(2, 2)}).ok());
    ASSERT_TRUE(insert_features(*kit.engine, kit.org, other, std::nullopt, {store_point(1, 1)}).ok());
    ASSERT_TRUE(insert_features(*kit.engine, kit.org, source, std::nullopt, {store_point(5, 6), store_point(7, 8)}).ok());
    // Another organisation's call changes nothing.
    EXPECT_FALSE(delete_source_features_before(*kit.engine, "elsewhere", source, 2).ok());
    // The bound is exclusive: deleting before 2 removes seq 0 and 1 and keeps 2.
    EXPECT_EQ(*delete_source_features_before(*kit.engine, kit.org, source, 2), 2);
    EXPECT_EQ(store_seqs(kit, source), (std::vector<std::int64_t>{2, 3}));
    // The other source's feature also has a seq below 2 and must survive, so the delete is bound
    // to the source.
    EXPECT_EQ(store_seqs(kit, other), std::vector<std::int64_t>{0});
    Json data = (**load_doc(*kit.engine, "sources", source)).data;
    EXPECT_EQ(data["feature_count"], 2);
    // The box has to shrink from [1, 1, 7, 8] to the two features left, which adding up batch by
    // batch cannot do; it must come from the remaining rows.
    EXPECT_EQ(data["bbox"], Json::array({5, 6, 7, 8}));
    // The remaining features keep their numbers, so the next one follows the highest, 3, and not
    // the count, 2.
    EXPECT_EQ(*next_feature_seq(*kit.engine, source), 4);
}

TEST(FeatureStoreTest, RefusalsWriteNothing) {
    auto kit = start_test_kit();
    std::string source = store_source(kit);

    // The size is refused before the source is even looked for.
    std::vector<NewFeature> too_many(kMaxFeaturesPerCall + 1);
    auto big = insert_features(*kit.engine, kit.org, "no-such-source", std::nullopt, too_many);
    ASSERT_FALSE(big.ok());
    // A missing source would give not_found, so the kind and message here show which check ran
    // first.
    EXPECT_EQ(big.error().kind, ErrorKind::invalid);
    EXPECT_EQ(big.error().message, "at most 500000 features can be loaded at once");
    too_many.clear();

    NewFeature wrapped;
    wrapped.geometry = Json{{"type", "Feature"}, {"geometry", {{"type", "Point"}, {"coordinates", {1, 2}}}}};
    // Two good features stand before the bad one. The message counts from 1, so index 2 is
    // "feature 3", and the good ones must not be stored either.
    auto third = insert_features(*kit.engine, kit.org, source, std::nullopt, {store_point(1, 1), store_point(2, 2), wrapped});
    ASSERT_FALSE(third.ok());
    EXPECT_EQ(third.error().kind, ErrorKind::invalid);
    EXPECT_EQ(third.error().message, "feature 3: a feature's geometry must be a geometry, not a Feature");
    EXPECT_EQ(*count_features(*kit.engine, kit.org, source, std::nullopt), 0);

    // Another organisation's source, or a document that is not a source.
    Context other = kit_org_context(kit, "Other");
    std::string theirs = store_source(kit, Json::object(), other.actor.org_id);
    auto note = insert_doc_row(*kit.engine, "notes_not_sources", kit.org, Json{{"name", "x"}}, std::nullopt);
    // A foreign source, a document of another kind and an unknown id get the same answer, so a
    // caller cannot tell from it that the id exists elsewhere.
    for (const std::string& id : {theirs, note->id, std::string("missing")}) {
        auto ins = insert_features(*kit.engine, kit.org, id, std::nullopt, {store_point(1, 1)});
        ASSERT_FALSE(ins.ok());
        EXPECT_EQ(ins.error().kind, ErrorKind::not_found);
        EXPECT_EQ(ins.error().message, "source not found");
        auto del = delete_source_features(*kit.engine, kit.org, id);
        ASSERT_FALSE(del.ok());
        EXPECT_EQ(del.error().message, "source not found");
    }
    // The same source takes features when its own organisation asks, so the refusal above came
    // from the organisation and not from the source.
    ASSERT_TRUE(insert_features(*kit.engine, *other.actor.org_id, theirs, std::nullopt, {store_point(1, 1)}).ok());
    // Reading a foreign source is not an error, unlike writing to it: it gives a count of zero and
    // an empty list.
    EXPECT_EQ(*count_features(*kit.engine, kit.org, theirs, std::nullopt), 0);
    EXPECT_TRUE(list_features(*kit.engine, kit.org, theirs, std::nullopt, 10, 0)->empty());
}

TEST(FeatureStoreTest, BoxesTouchAtTheirEdgesAndFeaturesWithoutExtentNeverMatch) {
    auto kit = start_test_kit();
    std::string source = store_source(kit);
    NewFeature bare;
    bare.properties = {{"n", 1}};
    // These become seq 0 to 3: a line starting at (30, 40), a line starting at 30.5, a feature
    // with no geometry, and a point at (20, 30).
    ASSERT_TRUE(insert_features(*kit.engine, kit.org, source, std::nullopt,
                                {store_line(30, 40, 35, 45), store_line(30.5, 40, 35, 45), bare, store_point(20, 30)})
                    .ok());
    FeatureBox box{10, 20, 30, 40};
    auto hits = list_features(*kit.engine, kit.org, source, box, 100, 0);
    ASSERT_EQ(hits->size(), 2u);
    EXPECT_EQ(hits->at(0).data["seq"], 0);
    EXPECT_EQ(hits->at(1).data["seq"], 3);
    EXPECT_EQ(*count_features(*kit.engine, kit.org, source, box), 2);
    // Without a box there is no extent test, so the feature without geometry is counted too.
    EXPECT_EQ(*count_features(*kit.engine, kit.org, source, std::nullopt), 4);

    auto all = list_features(*kit.engine, kit.org, source, std::nullopt, 100, 0);
    const Json& stored_bare = all->at(2).data;
    // The extent members are left out instead of being stored as null, which is why such a row can
    // match no box.
    EXPECT_FALSE(stored_bare.contains("minx"));
    EXPECT_FALSE(stored_bare.contains("geometry"));
    EXPECT_EQ(stored_bare["properties"], (Json{{"n", 1}}));
    EXPECT_EQ(all->at(0).data["maxy"], 45.0);

    // The limits at their edges: a limit of 0 gives an empty list and no error, a negative offset
    // counts as 0, and offset 3 of four rows leaves one.
    EXPECT_TRUE(list_features(*kit.engine, kit.org, source, std::nullopt, 0, 0)->empty());
    EXPECT_EQ(list_features(*kit.engine, kit.org, source, std::nullopt, 2, -5)->size(), 2u);
    EXPECT_EQ(list_features(*kit.engine, kit.org, source, std::nullopt, 100, 3)->size(), 1u);
}

TEST(FeatureStoreTest, OneListingReturnsAtMostHalfAMillionRows) {
    auto kit = start_test_kit();
    std::string source = store_source(kit);
    // The rows are made by one SQL statement because a single insert_features call refuses more
    // than 500000. The recursion adds one while i is below 500000, so it ends with i = 500000 and
    // gives 500001 rows.
    auto made = db_run_statement(*kit.engine->db,
                                 "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 500000) "
                                 "INSERT INTO docs (id, kind, org, data, created_at, updated_at) SELECT 'f' || i, "
                                 "'features', ?1, json_object('source', ?2, 'seq', i, 'properties', json('{}')), "
                                 "'2026-01-01T00:00:00.000Z', '2026-01-01T00:00:00.000Z' FROM n",
                                 {kit.org, source});
    ASSERT_TRUE(made.ok()) << made.error().message;
    // The count has no cap, unlike the listing after it, which is asked for a million rows and
    // must stop at 500000, with seq 499999 as its last.
    EXPECT_EQ(*count_features(*kit.engine, kit.org, source, std::nullopt), 500001);
    auto page = list_features(*kit.engine, kit.org, source, std::nullopt, 1000000, 0);
    ASSERT_TRUE(page.ok());
    EXPECT_EQ(page->size(), 500000u);
    EXPECT_EQ(page->back().data["seq"], 499999);
}

TEST(FeatureStoreTest, StoredFormOfOneFeature) {
    // The numeric fid must stay a number and the null properties must become {}, both in the
    // object passed in, which feature_record changes in place.
    Json data{{"fid", 7}, {"geometry", {{"type", "Point"}, {"coordinates", {1.5, -2}}}}, {"properties", nullptr}};
    ASSERT_TRUE(feature_record(data, "src", 4).ok());
    EXPECT_EQ(data["fid"], 7);
    EXPECT_EQ(data["source"], "src");
    EXPECT_EQ(data["seq"], 4);
    EXPECT_EQ(data["properties"], Json::object());
    // The smallest and largest corner of a single point are the point itself, so minx is 1.5 and
    // maxy is -2.
    EXPECT_EQ(data["minx"], 1.5);
    EXPECT_EQ(data["maxy"], -2.0);

    Json wrapped{{"geometry", {{"type", "FeatureCollection"}, {"features", Json::array()}}}, {"label", "keep"}};
    // The copy shows that a refusal leaves the object as it was: no source, seq or extent is added
    // before the geometry has been checked.
    Json before = wrapped;
    auto refused = feature_record(wrapped, "src", 0);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message, "a feature's geometry must be a geometry, not a Feature");
    EXPECT_EQ(wrapped, before);

    // Here the four members are present with null values, whereas a stored row without an extent
    // has no such members.
    EXPECT_EQ(geometry_bbox(nullptr), (Json{{"minx", nullptr}, {"miny", nullptr}, {"maxx", nullptr}, {"maxy", nullptr}}));
    Json poly = {{"type", "Polygon"}, {"coordinates", {{{0, 0}, {4, 1}, {2, 3}, {0, 0}}}}};
    // The box comes from the extremes of the ring's positions: x runs from 0 to 4, and y reaches 3
    // at the third corner.
    EXPECT_EQ(geometry_bbox(&poly), (Json{{"minx", 0.0}, {"miny", 0.0}, {"maxx", 4.0}, {"maxy", 3.0}}));
}

// The bulk writer writes each row's text itself; it must be exactly the text of the document's data object.
TEST(FeatureStoreTest, BulkRowsHoldTheTextOfTheirDataObject) {
    auto kit = start_test_kit();
    // The source's level 2 must appear in the text of each row, although no feature carries a
    // level itself.
    std::string source = store_source(kit, Json{{"feature_count", 0}, {"sensitivity", 2}});
    struct Case {
        const char* name;
        NewFeature feature;
    };
    std::vector<Case> cases;
    cases.push_back({"bare", NewFeature{}});
    cases.push_back({"point", store_point(1.5, -2.25)});
    NewFeature full = store_line(-179.999999, 0.1, 1e-7, 89.5);
    full.fid = "f \"7\"";
    full.label = "Straße ✓";
    full.properties = {{"name", "Road 7"}, {"n", 3}, {"x", 0.30000000000000004}, {"z", nullptr}, {"a", {1, "b"}}};
    cases.push_back({"line with fid, label and properties", full});
    NewFeature odd = store_point(3, 4);
    odd.properties = 5;  // not an object: stored as {}
    // This sets the geometry to a JSON null, a different input from the unset geometry of the
    // "bare" case.
    odd.geometry = nullptr;
    cases.push_back({"null geometry, properties not an object", odd});
    NewFeature empty_multi;
    // A geometry with no positions is accepted but has no extent to store.
    empty_multi.geometry = Json{{"type", "GeometryCollection"}, {"geometries", Json::array()}};
    cases.push_back({"geometry without positions", empty_multi});
    // Signed zero and the smallest double catch a number writer that drops the sign or rounds to
    // zero.
    NewFeature escaped = store_point(-0.0, 5e-324);
    // JSON requires escapes for the quote, the backslash and characters below 0x20, but not for
    // 0x7f or the slash, so this text lies on both sides of that line.
    escaped.fid = "tab\there \x01 \x7f /";
    escaped.label = "back\\slash";
    escaped.properties = {{"s", "\n\x1f"}};
    cases.push_back({"texts that need escapes, a signed zero and the least number", escaped});
    // Both numbers lie one double step inside the coordinate limits; written with fewer digits
    // they would read back as 180 and -90.
    NewFeature plain = store_point(179.99999999999997, -89.99999999999999);
    // An empty fid is a value, not a missing one, and must be treated just as feature_data treats
    // it.
    plain.fid = "";
    plain.label = "a\x7f~ \"q\"";
    cases.push_back({"an empty fid, the last ASCII characters and long numbers", plain});

    std::vector<NewFeature> batch;
    for (const auto& c : cases) batch.push_back(c.feature);
    ASSERT_TRUE(insert_features(*kit.engine, kit.org, source, std::nullopt, batch).ok());
    auto rows = db_query_rows(*kit.engine->db,
                              "SELECT id, data FROM docs WHERE kind = 'features' AND json_extract(data, '$.source') = ?1 "
                              "ORDER BY json_extract(data, '$.seq')",
                              {source});
    ASSERT_TRUE(rows.ok());
    ASSERT_EQ(rows->size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // feature_data gives the part that depends on the feature alone; source, sensitivity and
        // seq are known only at the insert, so they are added here.
        auto expected = feature_data(cases[i].feature);
        ASSERT_TRUE(expected.ok()) << cases[i].name;
        (*expected)["source"] = source;
        (*expected)["sensitivity"] = 2;
        (*expected)["seq"] = static_cast<std::int64_t>(i);
        // The comparison is on text, not on parsed values, so member order, escapes and the
        // spelling of numbers must match too.
        EXPECT_EQ(std::get<std::string>((*rows)[i][1]), *encode_json(*expected)) << cases[i].name;
    }

    // Text that is not UTF-8 fails as encode_json fails, and stores nothing.
    NewFeature broken = store_point(1, 1);
    // The byte 0xff cannot occur in UTF-8, so the label has no valid JSON text.
    broken.label = std::string("bad \xff");
    Json object{{"label", *broken.label}};
    auto refused = insert_features(*kit.engine, kit.org, source, std::nullopt, {store_point(0, 0), broken});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind, ErrorKind::invalid);
    // The message is the encoder's own, the same as for a lone object with this label, so it names
    // no feature number, unlike the refusals of a geometry.
    EXPECT_EQ(refused.error().message, encode_json(object).error().message);
    // The good point ahead of the broken feature must not have been stored.
    EXPECT_EQ(store_seqs(kit, source).size(), cases.size());
}

// The stored data texts of a source's features in seq order, the source's id written as "S".
std::vector<std::string> stored_texts(const TestKit& kit, const std::string& source) {
    // Replacing the id inside the text lets the rows of two different sources be compared as equal
    // strings.
    auto rows = db_query_rows(*kit.engine->db,
                              "SELECT replace(data, ?1, 'S') FROM docs WHERE kind = 'features' AND "
                              "json_extract(data, '$.source') = ?1 ORDER BY json_extract(data, '$.seq')",
                              {source});
    std::vector<std::string> out;
    for (const auto& r : *rows) out.push_back(std::get<std::string>(r[0]));
    return out;
}

// Rows are written several to a statement: around each group's size every row keeps its own id, text, seq,
// times and creator, in order, and a row refused inside a group takes its whole call back with it.
// A geometry written out by our own code must store exactly the text, extent and totals of the same
// geometry handed over as a value, and be refused where that value would be.
TEST(FeatureStoreTest, WrittenGeometriesAreStoredAsTheirValuesWouldBe) {
    auto kit = start_test_kit();
    auto position = [](double x, double y) { return Json::array({x, y}); };
    // Numbers whose text is easy to get wrong: a negative zero, exponents, a whole number held as
    // a double, values that need 17 digits, and the ends of the ranges.
    const double awkward[] = {0.30000000000000004, -0.0, 1e-7, 1.5e-5, 12.0, 179.99999999999997, 4.9e-324,
                              -89.12345678901234, -180.0, 90.0};
    struct Case {
        std::string name;
        WrittenGeometry written;
        Json value;
    };
    std::vector<Case> cases;
    // Each value is paired with the next, so ten values make nine points. A latitude is clamped to
    // 90 degrees: pair 4 would be (12, 179.99999999999997) and becomes (12, 90).
    for (std::size_t i = 0; i + 1 < std::size(awkward); ++i) {
        double x = awkward[i], y = std::clamp(awkward[i + 1], -90.0, 90.0);
        cases.push_back({"point " + std::to_string(i), point_geometry(x, y),
                         Json{{"type", "Point"}, {"coordinates", position(x, y)}}});
    }
    const double north = 45.000000000000007;
    cases.push_back({"box", box_geometry(-0.0, 1e-7, 12.5, north), bbox_polygon(-0.0, 1e-7, 12.5, north)});
    // The corners are given with the larger values first, and the written text must keep the
    // corner order that bbox_polygon gives for the same arguments.
    cases.push_back({"box drawn east to west", box_geometry(3, 2, -1, -4), bbox_polygon(3, 2, -1, -4)});
    // The second ring is a hole. Both rings end at their first position, as GeoJSON demands, and
    // 2.25 mixes a fraction in with whole numbers.
    PolygonRings rings{{{0, 0}, {10, 0}, {10, 10}, {0, 0}}, {{1, 1}, {2, 1}, {2, 2.25}, {1, 1}}};
    Json coordinates = Json::array();
    for (const Ring& ring : rings) {
        Json r = Json::array();
        for (const Position& p : ring) r.push_back(position(p.x, p.y));
        coordinates.push_back(r);
    }
    cases.push_back(
        {"polygon with a hole", polygon_geometry(rings), Json{{"type", "Polygon"}, {"coordinates", coordinates}}});

    std::string as_values = store_source(kit), as_written = store_source(kit);
    std::vector<NewFeature> values, written;
    for (const Case& c : cases) {
        NewFeature v;
        v.geometry = c.value;
        v.label = c.name;
        v.properties = {{"n", 1}};
        // The copy differs from v in one respect: its geometry is cleared and given in written
        // form, so a difference in the stored rows can only come from there.
        NewFeature w = v;
        w.geometry.reset();
        w.written_geometry = c.written;
        // Feature_data must understand the written form as well, since other tests take its result
        // as the expected text.
        EXPECT_EQ(*feature_data(w), *feature_data(v)) << c.name;
        values.push_back(std::move(v));
        written.push_back(std::move(w));
    }
    ASSERT_TRUE(insert_features(*kit.engine, kit.org, as_values, std::nullopt, values).ok());
    auto stored = insert_features(*kit.engine, kit.org, as_written, std::nullopt, written);
    ASSERT_TRUE(stored.ok()) << stored.error().message;
    auto expected = stored_texts(kit, as_values), got = stored_texts(kit, as_written);
    ASSERT_EQ(got.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(got[i], expected[i]) << cases[i].name;
    // The source's box is built from the extent that travels with a written geometry, so equal
    // texts alone would not prove it right.
    EXPECT_EQ(store_totals(kit, as_written).stored_bbox, store_totals(kit, as_values).stored_bbox);

    // Refused as the value would be, naming the same feature, and nothing of the batch is stored.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Refusal {
        WrittenGeometry geometry;
        std::string message;
    };
    // One value just past a limit, one bad corner of a box, a NaN, and a point count over the
    // maximum. NaN needs its own case because it compares false with both limits, so a test for
    // "too small or too large" would let it pass.
    const Refusal refusals[] = {
        {point_geometry(180.5, 0), "feature 2: longitude must be -180..180 and latitude -90..90"},
        {box_geometry(0, 0, 1, 90.25), "feature 2: longitude must be -180..180 and latitude -90..90"},
        {point_geometry(nan, 1), "feature 2: longitude must be -180..180 and latitude -90..90"},
        {WrittenGeometry{"{}", FeatureBox{0, 0, 0, 0}, kMaxGeoJsonPoints + 1}, "feature 2: GeoJSON has too many points"},
    };
    for (const Refusal& r : refusals) {
        NewFeature bad;
        bad.written_geometry = r.geometry;
        // The good feature goes first, so the message must say 2 and the good one must not stay
        // behind.
        auto refused = insert_features(*kit.engine, kit.org, as_written, std::nullopt, {written[0], bad});
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error().message, r.message);
    }
    NewFeature far = store_point(180.5, 0);
    // The same point given as a plain value must be refused in the same words as its written form.
    EXPECT_EQ(insert_features(*kit.engine, kit.org, as_values, std::nullopt, {values[0], far}).error().message,
              refusals[0].message);
    // After the refused batches the source still holds just the rows of the first insert.
    EXPECT_EQ(store_seqs(kit, as_written).size(), cases.size());
}

// Properties written out by their maker must store exactly the text of the same object handed over as a value,
// and anything but one JSON object is refused before a row of the batch is stored.
TEST(FeatureStoreTest, WrittenPropertiesAreStoredAsTheirValuesWouldBe) {
    auto kit = start_test_kit();
    // The objects cover the empty object, the smallest 64-bit integer, a signed zero, a 17-digit
    // fraction, a large exponent, null, and nesting with escapes and non-ASCII text.
    const Json objects[] = {
        Json::object(),
        Json{{"count", 17}},
        Json{{"count", std::numeric_limits<std::int64_t>::min()}},
        Json{{"value", -0.0}},
        Json{{"value", 0.30000000000000004}},
        Json{{"value", 1e300}},
        Json{{"value", nullptr}},
        Json{{"b", "caf\u00e9 \"q\"\n"}, {"a", Json::array({1, 2.5, true})}, {"c", {{"d", Json::object()}}}},
    };
    std::string as_values = store_source(kit), as_written = store_source(kit);
    std::vector<NewFeature> values, written;
    for (const Json& object : objects) {
        NewFeature v = store_point(1.5, 2.5);
        v.properties = object;
        NewFeature w = store_point(1.5, 2.5);
        w.properties = Json();  // ignored once the text is set
        // The text must be the one the value itself would give, because the rows are compared
        // letter by letter below.
        w.written_properties = object.dump();
        EXPECT_EQ(*feature_data(w), *feature_data(v)) << object.dump();
        values.push_back(std::move(v));
        written.push_back(std::move(w));
    }
    ASSERT_TRUE(insert_features(*kit.engine, kit.org, as_values, std::nullopt, values).ok());
    auto stored = insert_features(*kit.engine, kit.org, as_written, std::nullopt, written);
    ASSERT_TRUE(stored.ok()) << stored.error().message;
    auto expected = stored_texts(kit, as_values), got = stored_texts(kit, as_written);
    ASSERT_EQ(got.size(), std::size(objects));
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], expected[i]) << objects[i].dump();

    // Wrong kinds of value, cut-off or malformed objects, and text after the object. JSON would
    // allow the space in " {}", but a text stored as written would then differ from that of its
    // value, so the object must start at the first character.
    for (const char* bad : {"", "[1]", "1", "null", " {}", "{", "{\"a\":}", "{} {}", "{\"a\":1}x"}) {
        NewFeature f = store_point(0, 0);
        f.written_properties = bad;
        auto refused = insert_features(*kit.engine, kit.org, as_written, std::nullopt, {written[0], f});
        ASSERT_FALSE(refused.ok()) << bad;
        EXPECT_EQ(refused.error().kind, ErrorKind::invalid) << bad;
        EXPECT_EQ(refused.error().message, "feature 2: properties must be a JSON object") << bad;
        // Feature_data has to refuse the same texts, or the two ways to a stored row would
        // disagree.
        EXPECT_FALSE(feature_data(f).ok()) << bad;
    }
    NewFeature deep = store_point(0, 0);
    // The text is well-formed, an object around 300 nested arrays, so it fails on depth alone and
    // gets its own message.
    deep.written_properties = "{\"a\":" + std::string(300, '[') + std::string(300, ']') + "}";
    auto too_deep = insert_features(*kit.engine, kit.org, as_written, std::nullopt, {written[0], deep});
    ASSERT_FALSE(too_deep.ok());
    EXPECT_EQ(too_deep.error().message, "feature 2: JSON is nested too deeply");
    EXPECT_FALSE(feature_data(deep).ok());
    // None of the refused batches may have left its good first feature behind.
    EXPECT_EQ(store_seqs(kit, as_written).size(), std::size(objects));
}

TEST(FeatureStoreTest, EveryRowOfAGroupedInsertIsStoredAsItsOwn) {
    struct Case {
        std::size_t rows;
        std::optional<std::int64_t> refused_seq;
    };
    // The sizes lie around 64 and just past twice that: 65 and 129 leave a single row over.
    // Refusing seq 100 of 130 comes after many rows were accepted; refusing seq 0 fails the very
    // first.
    const std::vector<Case> cases = {{1, {}}, {63, {}}, {64, {}}, {65, {}}, {129, {}}, {130, 100}, {64, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.rows) + " rows" + (c.refused_seq ? ", one refused" : ""));
        // Each case gets a fresh engine, because the query below reads the features of the whole
        // database without naming a source.
        auto kit = start_test_kit();
        std::string source = store_source(kit, Json{{"feature_count", 0}});
        std::vector<NewFeature> batch;
        for (std::size_t i = 0; i < c.rows; ++i) {
            // The remainder keeps the longitude inside -180 to 180 however many rows a case asks
            // for.
            NewFeature f = store_point(static_cast<double>(i % 360) - 180, 1);
            f.fid = "f" + std::to_string(i);
            batch.push_back(f);
        }
        if (c.refused_seq) store_refuse_seq(kit, *c.refused_seq);
        auto stored = insert_features(*kit.engine, kit.org, source, std::string("u-1"), batch);
        if (c.refused_seq) {
            ASSERT_FALSE(stored.ok());
            // Neither the rows before the refused one nor a changed count may remain; the source
            // started with a count of 0.
            EXPECT_TRUE(store_seqs(kit, source).empty());
            EXPECT_EQ(store_totals(kit, source).stored_count, 0);
            store_allow_all(kit);
            continue;
        }
        ASSERT_TRUE(stored.ok()) << stored.error().message;
        EXPECT_EQ(*stored, static_cast<std::int64_t>(c.rows));
        // Ordering by rowid gives the order of insertion, so comparing row i with feature i also
        // shows that the rows went in by rising seq.
        auto rows = db_query_rows(*kit.engine->db,
                                  "SELECT id, org, data, created_at, updated_at, created_by FROM docs WHERE kind = "
                                  "'features' ORDER BY rowid",
                                  {});
        ASSERT_EQ(rows->size(), c.rows);
        std::set<std::string> ids;
        for (std::size_t i = 0; i < c.rows; ++i) {
            const SqlRow& r = (*rows)[i];
            auto expected = feature_data(batch[i]);
            (*expected)["source"] = source;
            (*expected)["sensitivity"] = 0;
            (*expected)["seq"] = static_cast<std::int64_t>(i);
            EXPECT_EQ(std::get<std::string>(r[2]), *encode_json(*expected)) << i;
            EXPECT_EQ(std::get<std::string>(r[1]), kit.org);
            // The whole call shares one time, so each row's created_at equals the first row's, and
            // updated_at equals created_at.
            EXPECT_EQ(std::get<std::string>(r[3]), std::get<std::string>((*rows)[0][3]));
            EXPECT_EQ(std::get<std::string>(r[4]), std::get<std::string>(r[3]));
            EXPECT_EQ(std::get<std::string>(r[5]), "u-1");
            ids.insert(std::get<std::string>(r[0]));
        }
        // The set drops repeats, so a size equal to the row count means that no two rows share an
        // id.
        EXPECT_EQ(ids.size(), c.rows);
        StoreTotals totals = store_totals(kit, source);
        EXPECT_EQ(totals.stored_count, totals.counted_count);
        EXPECT_EQ(totals.stored_bbox, totals.counted_bbox);
    }
}

// Ids of one batch rise with the seq, so a batch fills the id index at one place; they keep the id form and
// their first 8 characters, which tables show, differ.
// Pages are read by the feature store's own reader; every listing must give the documents the general reader
// gives for the same rows, rows changed by SQL (members no longer in name order) and escapes included, and fail
// with its message on a row that is no JSON.
TEST(FeatureStoreTest, PagesReadBackAsTheGeneralReaderReadsThem) {
    auto kit = start_test_kit();
    std::string source = store_source(kit);
    std::vector<NewFeature> batch;
    for (int i = 0; i < 5; ++i) batch.push_back(store_line(i * 0.5, -i, 1e-7 * i, 89.5 - i));
    // Quotes and a line break in the fid and non-ASCII text in the next label make the reader deal
    // with both escaped and raw characters.
    batch[0].fid = "f \"7\"\n";
    batch[1].label = "Zürich 東京";
    // The value of "big" is the largest 64-bit unsigned number, which no signed integer can hold;
    // a reader that knew only signed numbers would change it.
    batch[2].properties = Json{{"big", std::uint64_t(18446744073709551615ull)}, {"neg", -3}, {"d", -0.0},
                               {"list", {1.5, "x", nullptr, true}}};
    batch[3].geometry.reset();
    ASSERT_TRUE(insert_features(*kit.engine, kit.org, source, std::string("u1"), batch).ok());
    {
        // The lock lives just as long as this block, so it is released before the reads that
        // follow.
        DbLock lock(*kit.engine->db);
        // Json_set puts the new member at the end of the object, out of name order. The fid given
        // to SQL holds one backslash, which the stored JSON doubles and a reader has to turn back
        // into one.
        ASSERT_TRUE(exec_batch_locked(lock, "UPDATE docs SET data = json_set(data, '$.extra', json('[1,2.50,\"\\u00e9\"]'), "
                                            "'$.fid', 'a\\b') WHERE kind = 'features' AND json_extract(data, '$.seq') = 4")
                        .ok());
    }
    // This is the reference: the same rows read by the general document reader, against which the
    // pages are compared.
    auto general = db_query_docs(*kit.engine->db,
                                 std::string("SELECT ") + kDocColumns +
                                     " FROM docs WHERE kind = 'features' ORDER BY json_extract(data, '$.seq')",
                                 {});
    ASSERT_TRUE(general.ok());
    ASSERT_EQ(general->size(), 5u);
    // Compares a page with the reference rows from position first on. The data is compared as
    // text, because 1 and 1.0 are equal as JSON values but print differently.
    auto same = [&](const std::vector<Document>& page, std::size_t first) {
        for (std::size_t i = 0; i < page.size(); ++i) {
            const Document& a = page[i];
            const Document& b = (*general)[first + i];
            EXPECT_EQ(a.id, b.id);
            EXPECT_EQ(a.kind, b.kind);
            EXPECT_EQ(a.org, b.org);
            EXPECT_EQ(a.created_at, b.created_at);
            EXPECT_EQ(a.updated_at, b.updated_at);
            EXPECT_EQ(a.created_by, b.created_by);
            EXPECT_EQ(a.data.dump(), b.data.dump());
        }
    };
    auto listed = list_features(*kit.engine, kit.org, source, std::nullopt, 10, 0);
    ASSERT_TRUE(listed.ok());
    ASSERT_EQ(listed->size(), 5u);
    same(*listed, 0);
    EXPECT_EQ((*listed)[4].data["fid"], "a\\b");
    EXPECT_TRUE((*listed)[2].data["properties"]["big"].is_number_unsigned());
    // The cursor stands on the second row and is itself excluded, so rows 2, 3 and 4 remain.
    auto after = list_features_after(*kit.engine, kit.org, source, std::nullopt,
                                     FeatureCursor{*doc_int((*listed)[1], "seq"), (*listed)[1].id}, 10);
    ASSERT_TRUE(after.ok());
    ASSERT_EQ(after->size(), 3u);
    same(*after, 2);
    // Only row 1 carries the word, in another letter case, yet all five rows come back. The
    // matching row and the one changed by SQL are the two whose contents are compared.
    auto text = list_features_for_text(*kit.engine, kit.org, source, "zürich", std::nullopt, 10);
    ASSERT_TRUE(text.ok());
    ASSERT_EQ(text->size(), 5u);
    EXPECT_EQ((*text)[1].data.dump(), (*general)[1].data.dump());
    same({text->back()}, 4);

    {
        // The byte C3 opens a two-byte UTF-8 character, but 28 cannot continue one, so the text of
        // the row with seq 3 is broken.
        DbLock lock(*kit.engine->db);
        // SQLite's JSON functions pass bytes that are no UTF-8; the general parser refuses them.
        ASSERT_TRUE(exec_batch_locked(lock, "UPDATE docs SET data = json_set(data, '$.x', CAST(X'C328' AS TEXT)) "
                                            "WHERE kind = 'features' AND json_extract(data, '$.seq') = 3")
                        .ok());
    }
    // One broken row must fail the whole page, with the same kind and message as the general
    // reader, instead of being left out.
    auto broken = list_features(*kit.engine, kit.org, source, std::nullopt, 10, 0);
    auto broken_general = db_query_docs(*kit.engine->db,
                                        std::string("SELECT ") + kDocColumns + " FROM docs WHERE kind = 'features'", {});
    ASSERT_FALSE(broken.ok());
    ASSERT_FALSE(broken_general.ok());
    EXPECT_EQ(broken.error().message, broken_general.error().message);
    EXPECT_EQ(broken.error().kind, broken_general.error().kind);
}

// A batch prepared ahead must store what insert_features stores and refuse what it refuses, in its order, also
// when the source's level changed after the batch was made.
TEST(FeatureStoreTest, APreparedBatchIsStoredAsInsertFeaturesStoresIt) {
    auto kit = start_test_kit();
    std::vector<NewFeature> rows;
    // Seventy rows, so the batch is longer than the 64 that the grouped insert test is built
    // around.
    for (int i = 0; i < 70; ++i) rows.push_back(store_line(i * 0.1, -i * 0.1, 1 + i, 2.5));
    rows[3].fid = "a \"fid\"";
    rows[5].label = "Ünïcode";
    rows[8].properties = Json{{"n", 8}, {"list", {1, 2.5, nullptr}}};
    rows[9].geometry.reset();
    // The stored texts of a source, its own id written as S; and its totals.
    auto texts = [&](const std::string& source) {
        auto got = db_query_rows(*kit.engine->db,
                                 "SELECT replace(data, ?1, 'S'), org, created_by FROM docs WHERE kind = 'features' AND "
                                 "json_extract(data, '$.source') = ?1 ORDER BY json_extract(data, '$.seq')",
                                 {source});
        EXPECT_TRUE(got.ok());
        std::vector<std::string> out;
        for (const auto& r : *got)
            out.push_back(std::get<std::string>(r[0]) + " " + std::get<std::string>(r[1]) + " " + std::get<std::string>(r[2]));
        return out;
    };
    // The level for which the batch is prepared, and the level the source has when the batch is
    // stored.
    struct Case {
        const char* name;
        std::int64_t made_at, stored_at;
    };
    for (const Case& c : {Case{"same level", 0, 0}, Case{"raised since", 0, 3}, Case{"lowered since", 2, 0}}) {
        SCOPED_TRACE(c.name);
        // The direct source has the final level from the start, so its rows are the expected
        // result for a batch whose level changed on the way.
        std::string direct = store_source(kit, Json{{"feature_count", 0}, {"sensitivity", c.stored_at}});
        std::string batched = store_source(kit, Json{{"feature_count", 0}, {"sensitivity", c.made_at}});
        ASSERT_TRUE(insert_features(*kit.engine, kit.org, direct, std::string("u1"), rows).ok());
        // One row goes in first, so the prepared batch cannot be numbered from 0 and must take its
        // start from the source when it is stored.
        ASSERT_TRUE(insert_features(*kit.engine, kit.org, batched, std::string("u1"), {rows[0]}).ok());
        // Preparing gets no engine, so it cannot look at the source; the level is handed in and
        // may be out of date when the batch is stored.
        FeatureBatch batch = prepare_feature_batch(batched, c.made_at, rows);
        // The level changes between preparing and storing, and the stored rows must carry the new
        // one.
        ASSERT_TRUE(db_run_statement(*kit.engine->db, "UPDATE docs SET data = json_set(data, '$.sensitivity', ?1) WHERE id = ?2",
                                     {c.stored_at, batched})
                        .ok());
        auto stored = insert_feature_batch(*kit.engine, kit.org, std::string("u1"), batch);
        ASSERT_TRUE(stored.ok()) << stored.error().message;
        EXPECT_EQ(*stored, 70);
        std::vector<std::string> want = texts(direct), got = texts(batched);
        ASSERT_EQ(got.size(), 71u);
        // Drops the row stored ahead of the batch, so both lists hold the same seventy features.
        got.erase(got.begin());
        // The batch was numbered after the one row before it.
        for (std::size_t i = 0; i < want.size(); ++i) {
            // The comma belongs to the pattern: without it, looking for seq 1 could also match the
            // start of 10.
            const std::string seq = "\"seq\":" + std::to_string(i) + ",";
            want[i].replace(want[i].find(seq), seq.size(), "\"seq\":" + std::to_string(i + 1) + ",");
        }
        EXPECT_EQ(got, want);
        EXPECT_EQ(store_totals(kit, batched).stored_count, 71);
        // The extra row is a copy of the batch's first feature, so it raises the count to 71 but
        // cannot widen the box.
        EXPECT_EQ(store_totals(kit, batched).stored_bbox, store_totals(kit, direct).stored_bbox);
    }

    std::string source = store_source(kit);
    NewFeature wrapped;
    wrapped.geometry = Json{{"type", "Feature"}, {"geometry", {{"type", "Point"}, {"coordinates", {1, 2}}}}};
    // The good feature in front makes the message name feature 2 and would show up in the final
    // count if it were stored.
    const std::vector<NewFeature> bad = {store_point(1, 1), wrapped};
    struct Refusal {
        const char* name;
        FeatureBatch batch;
        std::string org;
        std::string message;
    };
    // Preparing a batch reports no error itself; the refusal comes on storing. The "missing"
    // source is paired once with too many features and once with a bad one, which shows the order:
    // size, then source, then features.
    const Refusal refusals[] = {
        {"too many before the source", prepare_feature_batch("missing", 0, std::vector<NewFeature>(kMaxFeaturesPerCall + 1)),
         kit.org, "at most 500000 features can be loaded at once"},
        {"the source before the features", prepare_feature_batch("missing", 0, bad), kit.org, "source not found"},
        {"another organisation's source", prepare_feature_batch(source, 0, {store_point(1, 1)}), "other-org",
         "source not found"},
        {"a feature", prepare_feature_batch(source, 0, bad), kit.org,
         "feature 2: a feature's geometry must be a geometry, not a Feature"},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.name);
        auto refused = insert_feature_batch(*kit.engine, r.org, std::nullopt, r.batch);
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error().message, r.message);
    }
    // None of the refused batches may have stored its good feature.
    EXPECT_EQ(*count_features(*kit.engine, kit.org, source, std::nullopt), 0);
}

TEST(FeatureStoreTest, BulkIdsRiseWithTheirRowsAndKeepTheIdForm) {
    auto kit = start_test_kit();
    std::string source = store_source(kit, Json{{"feature_count", 0}});
    std::vector<NewFeature> batch;
    for (int i = 0; i < 3000; ++i) batch.push_back(store_point(i % 360 - 180, 0));
    // Two calls, so the ids are also checked where one batch ends and the next begins, between
    // rows 2999 and 3000.
    for (int round = 0; round < 2; ++round)
        ASSERT_TRUE(insert_features(*kit.engine, kit.org, source, std::nullopt, batch).ok());
    auto docs = list_features(*kit.engine, kit.org, source, std::nullopt, 10000, 0);
    ASSERT_EQ(docs->size(), 6000u);
    // The UUID form in lower case, with version digit 8 and a variant digit of 8, 9, a or b.
    const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-8[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    std::set<std::string> starts;
    for (std::size_t i = 0; i < docs->size(); ++i) {
        const std::string& id = (*docs)[i].id;
        EXPECT_TRUE(std::regex_match(id, form)) << id;
        starts.insert(id.substr(0, 8));
        // Apart from the counter wrapping (once in 71 minutes), each id is above the one before.
        if (i > 0 && id < (*docs)[i - 1].id) EXPECT_LT(id.substr(0, 8), "00010000") << i;
    }
    // All 6000 beginnings must differ, so even a shortened id tells the rows apart.
    EXPECT_EQ(starts.size(), docs->size());
    // Such an id is found, changed and deleted as any other.
    const std::string id = docs->front().id;
    // Loading gives an optional inside the result: after the delete the call still succeeds but
    // holds no document.
    EXPECT_TRUE(load_doc(*kit.engine, "features", id)->has_value());
    EXPECT_TRUE(delete_doc_row(*kit.engine, id).ok());
    EXPECT_FALSE(load_doc(*kit.engine, "features", id)->has_value());

    auto more = new_ordered_ids(3);
    ASSERT_EQ(more.size(), 3u);
    // The next ids continue above the last batch's (unless the counter has just wrapped).
    if (more[0].substr(0, 8) >= "00010000") EXPECT_GT(more[0], docs->back().id);
    // Asking for no ids gives an empty list.
    EXPECT_TRUE(new_ordered_ids(0).empty());

    // A long run draws its random parts together: each id still has its own, in the written form.
    auto run = new_ordered_ids(70000);
    std::set<std::string> tails;
    for (const auto& id : run) {
        // An assertion that stops the test, because the fixed positions read below exist only in
        // an id of full length.
        ASSERT_EQ(id.size(), 36u) << id;
        for (std::size_t at : {8, 13, 18, 23}) EXPECT_EQ(id[at], '-') << id;
        EXPECT_EQ(id[14], '8') << id;
        EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
        // The last 12 digits are collected by themselves, since the counter in front would make
        // whole ids differ even if their random parts were repeated.
        tails.insert(id.substr(24));
    }
    // Twelve hexadecimal digits are 48 bits, so a chance repeat among 70000 random ones is about
    // one in a hundred thousand; a failure here points to random parts used twice.
    EXPECT_EQ(tails.size(), run.size());
    EXPECT_EQ(std::set<std::string>(run.begin(), run.end()).size(), run.size());
}

// Bulk loading adds each batch to the stored totals; they must stay what a full count gives.
TEST(FeatureStoreTest, TotalsStayExactBatchAfterBatch) {
    auto kit = start_test_kit();
    std::string source = store_source(kit, Json{{"feature_count", 0}});
    for (int batch = 0; batch < 20; ++batch) {
        std::vector<NewFeature> rows;
        for (int i = 0; i < 1000; ++i) {
            // Batches 1, 6, 11 and 16 have no geometry at all and must leave the box unchanged; in
            // the others, every seventh row has none.
            bool bare = batch % 5 == 1 || (batch == 3 && i == 0) || i % 7 == 0;
            if (bare) {
                rows.emplace_back();
                rows.back().properties = {{"i", i}};
            } else {
                // Each batch lies further north-east: batch 0 starts at (-170, -80), batch 19 at
                // (115, 53). The stored box therefore has to grow with nearly every batch.
                rows.push_back(store_point(-170 + batch * 15 + (i % 10), -80 + batch * 7 + (i % 13)));
            }
        }
        ASSERT_TRUE(insert_features(*kit.engine, kit.org, source, std::nullopt, rows).ok()) << batch;
        // Checked after each batch and not just at the end, so a wrong step is reported with the
        // batch that caused it.
        StoreTotals t = store_totals(kit, source);
        EXPECT_EQ(t.stored_count, t.counted_count) << batch;
        EXPECT_EQ(t.stored_bbox, t.counted_bbox) << batch;
    }
    EXPECT_EQ(store_totals(kit, source).stored_count, 20000);

    // Totals that cannot be trusted are counted again from the rows.
    std::string odd = store_source(kit, Json{{"feature_count", "many"}, {"bbox", {1, 2}}});
    // The planted count is a text and the planted box has two numbers instead of four, so there is
    // nothing to add to.
    ASSERT_TRUE(insert_features(*kit.engine, kit.org, odd, std::nullopt, {store_point(5, 6)}).ok());
    EXPECT_EQ(store_totals(kit, odd).stored_count, 1);
    EXPECT_EQ(store_totals(kit, odd).stored_bbox, Json::array({5.0, 6.0, 5.0, 6.0}));
    // A source whose features have no extent keeps a null bbox.
    std::string flat = store_source(kit, Json{{"feature_count", 0}});
    // Three features without geometry raise the count to 3 while the box has nothing to start
    // from.
    ASSERT_TRUE(insert_features(*kit.engine, kit.org, flat, std::nullopt, std::vector<NewFeature>(3)).ok());
    EXPECT_EQ(store_totals(kit, flat).stored_bbox, nullptr);
    EXPECT_EQ(store_totals(kit, flat).stored_count, 3);
}

TEST(FeatureStoreTest, ARefusedRowRollsBackItsWholeBatchAndTotals) {
    auto kit = start_test_kit();
    std::string source = store_source(kit, Json{{"feature_count", 0}});
    std::vector<NewFeature> first;
    // These take the numbers 0 to 9, so the next batch will get 10 to 14.
    for (int i = 0; i < 10; ++i) first.push_back(store_point(i, i));
    ASSERT_TRUE(insert_features(*kit.engine, kit.org, source, std::nullopt, first).ok());
    StoreTotals before = store_totals(kit, source);

    // Refusing 12 stops the second batch at its third row, after 10 and 11 were accepted; those
    // two have to be taken back.
    store_refuse_seq(kit, 12);
    std::vector<NewFeature> second;
    for (int i = 0; i < 5; ++i) second.push_back(store_point(50 + i, 50));
    auto refused = insert_features(*kit.engine, kit.org, source, std::nullopt, second);
    ASSERT_FALSE(refused.ok());
    // A refusal by the database is reported as internal, unlike bad input, which is invalid.
    EXPECT_EQ(refused.error().kind, ErrorKind::internal);
    StoreTotals after = store_totals(kit, source);
    EXPECT_EQ(after.counted_count, 10);
    // The stored totals must be rolled back with the rows; a count of 12 or 15 here would no
    // longer match the ten rows left.
    EXPECT_EQ(after.stored_count, before.stored_count);
    EXPECT_EQ(after.stored_bbox, before.stored_bbox);
    store_allow_all(kit);
}

TEST(FeatureStoreTest, ReplacingIsAllOrNothing) {
    auto kit = start_test_kit();
    std::string source = store_source(kit, Json{{"feature_count", 0}});
    ASSERT_TRUE(insert_features(*kit.engine, kit.org, source, std::nullopt,
                                {store_point(1, 1), store_point(2, 2), store_point(3, 3)})
                    .ok());
    // Ids are compared along with the numbers, so old rows deleted and written again under new ids
    // would be noticed.
    auto ids_seqs = [&] {
        std::vector<std::pair<std::string, Json>> out;
        auto docs = list_features(*kit.engine, kit.org, source, std::nullopt, 100, 0);
        for (const auto& d : *docs) out.emplace_back(d.id, d.data["seq"]);
        return out;
    };
    auto old_rows = ids_seqs();
    StoreTotals old_totals = store_totals(kit, source);

    NewFeature wrapped;
    wrapped.geometry = Json{{"type", "Feature"}, {"geometry", nullptr}};
    // The bad feature comes second, and the old rows must still be there with their ids.
    auto bad = replace_features(*kit.engine, kit.org, source, std::nullopt, {store_point(9, 9), wrapped});
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message, "feature 2: a feature's geometry must be a geometry, not a Feature");
    EXPECT_EQ(ids_seqs(), old_rows);

    // Replacing features are numbered from 0, so this refuses the first new row and the old ones
    // have to survive the failed write.
    store_refuse_seq(kit, 0);
    auto refused = replace_features(*kit.engine, kit.org, source, std::nullopt, {store_point(9, 9)});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind, ErrorKind::internal);
    // The caller gets a general message; the database's own text, here the trigger's, is not
    // passed on.
    EXPECT_EQ(refused.error().message, "internal error");
    EXPECT_EQ(ids_seqs(), old_rows);
    StoreTotals kept = store_totals(kit, source);
    EXPECT_EQ(kept.stored_count, old_totals.stored_count);
    EXPECT_EQ(kept.stored_bbox, old_totals.stored_bbox);
    store_allow_all(kit);

    // The result is the number of new features. Their numbers start again at 0, and the box covers
    // just them, with nothing left of the old points.
    ASSERT_EQ(*replace_features(*kit.engine, kit.org, source, std::nullopt, {store_point(8, 8), store_point(9, 9)}), 2);
    EXPECT_EQ(store_seqs(kit, source), (std::vector<std::int64_t>{0, 1}));
    StoreTotals now = store_totals(kit, source);
    EXPECT_EQ(now.stored_count, 2);
    EXPECT_EQ(now.stored_bbox, Json::array({8.0, 8.0, 9.0, 9.0}));
}

// A one-shot command and the server may load into one source at the same moment.
TEST(FeatureStoreTest, TwoEnginesOnOneFolderNeverShareANumber) {
    auto kit = start_test_kit();
    std::string source = store_source(kit, Json{{"feature_count", 0}});
    // A second engine is opened on the same folder, so both write to the same database and its
    // numbers must hold across engines, not just within one.
    auto second = open_kit_engine(test_config(kit.folder));
    ASSERT_TRUE(second.ok()) << second.error().message;
    EngineHandle engines[2] = {kit.engine, *second};
    // Each thread writes only to its own slot and the strings are read after both have joined, so
    // they need no lock.
    std::string failures[2];
    std::vector<std::thread> threads;
    for (int e = 0; e < 2; ++e)
        threads.emplace_back([&, e] {
            std::vector<NewFeature> rows;
            for (int i = 0; i < 500; ++i) rows.push_back(store_point(e, i % 90));
            // Ten batches of 500 from each of two threads make 10000 rows, with many chances for
            // the two to number a batch at the same moment.
            for (int b = 0; b < 10; ++b) {
                auto r = insert_features(*engines[e], kit.org, source, std::nullopt, rows);
                if (!r) failures[e] = r.error().message;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures[0], "");
    EXPECT_EQ(failures[1], "");
    auto seqs = store_seqs(kit, source);
    ASSERT_EQ(seqs.size(), 10000u);
    // 10000 different numbers with 0 as the lowest and 9999 as the highest leave room for neither
    // a repeat nor a gap.
    std::set<std::int64_t> distinct(seqs.begin(), seqs.end());
    EXPECT_EQ(distinct.size(), 10000u);
    EXPECT_EQ(*distinct.begin(), 0);
    EXPECT_EQ(*distinct.rbegin(), 9999);
    // The count in the source must include the batches of both engines; an update overwriting the
    // other's would leave it too low.
    EXPECT_EQ(store_totals(kit, source).stored_count, 10000);
}

TEST(FeatureStoreTest, EveryStatementUsesTheFeaturesBySourceIndex) {
    auto kit = start_test_kit();
    FeatureBox box{0, 0, 1, 1};
    FeatureWhere plain = features_where("o", "s", std::nullopt);
    FeatureWhere boxed = features_where("o", "s", box);
    // Adds the limit and then the offset behind the filter's parameters. The filter is taken by
    // value, so the shared one stays fit for the next case.
    auto with_page = [](FeatureWhere w) {
        w.params.push_back(std::int64_t{10});
        w.params.push_back(std::int64_t{0});
        return w.params;
    };
    // Adds the position to continue from, its seq twice and then the id, and last the limit, in
    // the order in which list_after binds them.
    auto after_feature = [](FeatureWhere w) {
        w.params.insert(w.params.end(), {std::int64_t{5}, std::int64_t{5}, std::string("f"), std::int64_t{10}});
        return w.params;
    };
    struct Case {
        const char* name;
        std::string sql;
        SqlParams params;
    } cases[] = {
        {"list", feature_sql::list(plain), with_page(plain)},
        {"list in a box", feature_sql::list(boxed), with_page(boxed)},
        {"list after a feature", feature_sql::list_after(plain), after_feature(plain)},
        {"list after a feature in a box", feature_sql::list_after(boxed), after_feature(boxed)},
        {"search after a feature", feature_sql::list_after(plain, feature_sql::kTextCandidateColumns),
         [&] {
             // The searched word is bound in the column list, ahead of the filter, so it must be
             // the first parameter.
             SqlParams p{std::string("road")};
             auto rest = after_feature(plain);
             p.insert(p.end(), rest.begin(), rest.end());
             return p;
         }()},
        {"count", feature_sql::count(plain), plain.params},
        {"count in a box", feature_sql::count(boxed), boxed.params},
        {"next seq", feature_sql::kNextSeq, {std::string("s")}},
        {"totals", feature_sql::kStatsAggregate, {std::string("s")}},
        {"delete", feature_sql::kDeleteSource, {std::string("o"), std::string("s")}},
        {"delete before", feature_sql::kDeleteSourceBefore, {std::string("o"), std::string("s"), std::int64_t{7}}},
        {"first sensitivity", feature_sql::kFirstSensitivity, {std::string("s")}},
        {"set sensitivity", feature_sql::kSetSensitivity, {std::int64_t{1}, std::string("s")}},
    };
    for (const auto& c : cases) {
        // EXPLAIN QUERY PLAN does not run the statement, so the deletes and updates change nothing
        // and the made-up ids need not exist.
        auto plan = db_query_rows(*kit.engine->db, "EXPLAIN QUERY PLAN " + c.sql, c.params);
        ASSERT_TRUE(plan.ok()) << c.name << ": " << plan.error().message;
        std::string details;
        for (const auto& row : *plan) details += std::get<std::string>(row.back()) + "\n";
        // The whole plan is printed on failure, because the index's absence alone does not say
        // what SQLite chose in its place.
        EXPECT_NE(details.find("idx_docs_feature_source"), std::string::npos) << c.name << ":\n" << details;
        // The index gives the seq order: listing never sorts.
        EXPECT_EQ(details.find("TEMP B-TREE"), std::string::npos) << c.name << ":\n" << details;
    }
}

TEST(FeatureStoreTest, SensitivityIsCopiedOnlyWhenItDiffers) {
    auto kit = start_test_kit();
    std::string source = store_source(kit, Json{{"sensitivity", 2}});
    ASSERT_TRUE(insert_features(*kit.engine, kit.org, source, std::nullopt, {store_point(1, 1), store_point(2, 2)}).ok());
    // Changing the source by plain SQL leaves its features at the old level 2, which is the
    // difference the sync has to find.
    ASSERT_TRUE(db_run_statement(*kit.engine->db, "UPDATE docs SET data = json_set(data, '$.sensitivity', 5) WHERE id = ?1",
                                 {source})
                    .ok());
    ASSERT_TRUE(sync_sensitive_sources(*kit.engine).ok());
    auto rows = db_query_rows(*kit.engine->db,
                              "SELECT COUNT(*) FROM docs WHERE kind = 'features' AND json_extract(data, '$.sensitivity') = 5", {});
    // Both features must have moved from 2 to 5.
    EXPECT_EQ(std::get<std::int64_t>(rows->at(0)[0]), 2);
    std::string empty = store_source(kit, Json{{"sensitivity", 4}});
    // A source without features has nothing to copy to, and that counts as success.
    EXPECT_TRUE(set_features_sensitivity(*kit.engine, **load_doc(*kit.engine, "sources", empty)).ok());
}

TEST(FeatureStoreTest, ResultSourceIsKeptOnlyWithItsFeatures) {
    auto kit = start_test_kit();
    Context admin = kit_admin_context(kit);
    NewFeature bare;
    bare.properties = {{"n", 1}};
    // With no geometry in any feature the result becomes a "table"; below, a single feature with
    // one is enough for "vector".
    auto table = save_result_source(admin, kit.org, "Table", "d", 0, {bare});
    ASSERT_TRUE(table.ok()) << table.error().message;
    EXPECT_EQ(table->data["kind"], "table");
    EXPECT_EQ(table->data["status"], "ready");
    EXPECT_EQ(table->data["feature_count"], 1);

    auto vector = save_result_source(admin, kit.org, "Vector", "d", 0, {bare, store_point(3, 4)});
    ASSERT_TRUE(vector.ok());
    EXPECT_EQ(vector->data["kind"], "vector");
    // The box comes from the one point; the feature without geometry adds nothing to it.
    EXPECT_EQ(vector->data["bbox"], Json::array({3.0, 4.0, 3.0, 4.0}));

    NewFeature wrapped;
    wrapped.geometry = Json{{"type", "Feature"}, {"geometry", nullptr}};
    auto refused = save_result_source(admin, kit.org, "Refused", "d", 0, {wrapped});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message, "feature 1: a feature's geometry must be a geometry, not a Feature");
    // The source is looked up by name, so one created before its features were refused and then
    // left behind would be counted.
    auto left = db_query_rows(*kit.engine->db,
                              "SELECT COUNT(*) FROM docs WHERE kind = 'sources' AND json_extract(data, '$.name') = 'Refused'", {});
    EXPECT_EQ(std::get<std::int64_t>(left->at(0)[0]), 0);
}

TEST(FeatureStoreTest, ResultSourceRefusedReadyIsRemovedWithItsFeatures) {
    // The changed resource refuses any update that sets the status to "ready". Creating the source
    // and storing its features still work, so the failure comes only after both.
    auto kit = start_test_kit([](Registry& reg) {
        extend_resource(reg, "sources", [](Resource& r) {
            r = on_before_update(std::move(r), [](const Context&, const Document&, Json& change) -> Result<void> {
                if (change.value("status", "") == "ready") return invalid("not ready yet");
                return {};
            });
        });
    });
    Context admin = kit_admin_context(kit);
    auto rows_of = [&](const char* kind) {
        auto n = db_query_rows(*kit.engine->db, "SELECT COUNT(*) FROM docs WHERE kind = ?1", {std::string(kind)});
        return std::get<std::int64_t>(n->at(0)[0]);
    };
    // The counts are taken before the call and compared afterwards, so rows the kit may hold from
    // its start do not matter.
    const std::int64_t sources = rows_of("sources"), features = rows_of("features");
    auto refused = save_result_source(admin, kit.org, "Unready", "d", 0, {store_point(1, 2), store_point(3, 4)});
    ASSERT_FALSE(refused.ok());
    // The hook's own message reaches the caller, not one from the clean-up after it.
    EXPECT_EQ(refused.error().message, "not ready yet");
    // Both the source and the two features already stored have to be gone again.
    EXPECT_EQ(rows_of("sources"), sources);
    EXPECT_EQ(rows_of("features"), features);
}

}  // namespace
}  // namespace vuo
