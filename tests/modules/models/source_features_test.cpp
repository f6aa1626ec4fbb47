// Reading a whole source for a model job: every feature in stored order across pages, and the refusals that
// come from the count alone.
#include <gtest/gtest.h>

#include "kernel/db/database.h"
#include "kernel/engine/create.h"
#include "kernel/testkit/testkit.h"
#include "modules/models/source_features.h"

namespace vuo {
namespace {

Document source_features_source(const Context& ctx, const std::string& name) {
    auto doc = create_doc(ctx, "sources", Json{{"name", name}});
    if (!doc) throw std::runtime_error("source: " + doc.error().message);
    return *doc;
}

// Plain rows written straight into the store: a count past the limit without building each feature.
void source_features_bulk(const TestKit& kit, const Document& source, std::int64_t n) {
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
        if (i % 2 == 0) features[i].geometry = Json{{"type", "Point"}, {"coordinates", {1.0 * i / 1000, 2.0}}};
    }
    // One that has no properties at all still gives an empty object.
    features[5].properties = Json::object();
    ASSERT_TRUE(insert_features(*kit.engine, kit.org, source.id, admin.actor.user_id, features));
    // A neighbour's features are not read.
    Document other = source_features_source(admin, "Other");
    ASSERT_TRUE(insert_features(*kit.engine, kit.org, other.id, admin.actor.user_id, {features[0]}));

    auto read = load_source_features(admin, source);
    ASSERT_TRUE(read) << read.error().message;
    ASSERT_EQ(read->size(), 12001u);
    for (std::size_t i = 0; i < read->size(); ++i) {
        const FeatureRecord& f = (*read)[i];
        ASSERT_EQ(f.fid, "f" + std::to_string(i));
        ASSERT_EQ(f.seq, static_cast<std::int64_t>(i));
        ASSERT_EQ(f.source, source.id);
        ASSERT_EQ(f.geometry.is_null(), i % 2 != 0) << i;
    }
    auto rows = collect_feature_properties(*read);
    ASSERT_EQ(rows.size(), 12001u);
    EXPECT_EQ(rows[5], Json::object());
    EXPECT_EQ(rows[12000], (Json{{"i", 12000}}));

    NewFeature copy = record_feature_json((*read)[2], Json{{"a", 1}});
    EXPECT_EQ(copy.fid, "f2");
    EXPECT_EQ(copy.geometry, (*read)[2].geometry);
    EXPECT_EQ(copy.properties, (Json{{"a", 1}}));
    EXPECT_FALSE(record_feature_json((*read)[1], Json()).geometry);

    Document empty = source_features_source(admin, "Empty");
    auto none = load_source_features(admin, empty);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

TEST(SourceFeaturesTest, RefusesASourceWithoutOrganisationOrPastTheLimit) {
    TestKit kit = start_test_kit();
    Context admin = kit_admin_context(kit);
    Document source = source_features_source(admin, "Big");

    Document orphan = source;
    orphan.org.reset();
    auto no_org = load_source_features(admin, orphan);
    ASSERT_FALSE(no_org);
    EXPECT_EQ(no_org.error().kind, ErrorKind::invalid);
    EXPECT_EQ(no_org.error().message, "this source has no organization");

    source_features_bulk(kit, source, 200000);
    auto at_limit = load_source_features(admin, source);
    ASSERT_TRUE(at_limit) << at_limit.error().message;
    EXPECT_EQ(at_limit->size(), 200000u);
    EXPECT_EQ(at_limit->back().properties, (Json{{"i", 199999}}));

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
