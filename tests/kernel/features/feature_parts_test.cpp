// Pages of only some parts of each feature: the same features in the same order as whole pages, from the
// features-by-source index.
#include "kernel/features/feature_parts.h"

#include <gtest/gtest.h>

#include "kernel/db/database.h"
#include "kernel/engine/create.h"
#include "kernel/engine/engine.h"
#include "kernel/testkit/testkit.h"

namespace vuo {
namespace {

// Walks the same seven features twice, without and with the shape texts, and holds each row
// against the whole document read by a second cursor over the same source. The last part asks
// SQLite for the plan of the paging statement.
TEST(FeaturePartsTest, PagesFollowTheWholeFeaturePagesAndUseTheIndex) {
    TestKit kit = start_test_kit();
    Context admin = kit_admin_context(kit);
    auto source = create_doc(admin, "sources", Json{{"name", "Parts"}});
    ASSERT_TRUE(source) << source.error().message;
    std::vector<NewFeature> features(7);
    for (std::size_t i = 0; i < features.size(); ++i) {
        // The quote inside "t" has to be escaped in the stored text, so a text cut out wrongly
        // would not parse back to the same value.
        features[i].properties = {{"i", i}, {"t", "a\"b"}};
        // Feature 3 goes without a fid, which gives the comparison below one row where the text
        // must be absent.
        if (i != 3) features[i].fid = "f" + std::to_string(i);
        // Even rows get a point, row 2 for example [1.0, -1.25]; odd rows have no geometry at all.
        if (i % 2 == 0) features[i].geometry = Json{{"type", "Point"}, {"coordinates", {0.5 * i, -1.25}}};
    }
    // Empty properties must still come back as a text that parses to {}, not as a missing value.
    features[4].properties = Json::object();
    ASSERT_TRUE(insert_features(*kit.engine, kit.org, source->id, admin.actor.user_id, features));

    for (bool with_shape : {false, true}) {
        std::optional<FeatureCursor> after;
        std::vector<FeatureTexts> got;
        std::vector<Document> whole;
        std::optional<FeatureCursor> whole_after;
        // Seven rows at three to a page make pages of 3, 3 and 1; the fourth round reads an empty
        // page and leaves the loop.
        for (int page = 0; page < 4; ++page) {
            auto texts = list_feature_texts_after(*kit.engine, kit.org, source->id, after, 3, with_shape);
            ASSERT_TRUE(texts) << texts.error().message;
            auto docs = list_features_after(*kit.engine, kit.org, source->id, std::nullopt, whole_after, 3);
            ASSERT_TRUE(docs);
            ASSERT_EQ(texts->size(), docs->size());
            if (texts->empty()) break;
            // Each listing continues from the seq and id of its own last row, so a wrong seq or id
            // in the texts would shift the next page and show up below.
            after = FeatureCursor{texts->back().seq, texts->back().id};
            whole_after = FeatureCursor{doc_int(docs->back(), "seq").value_or(0), docs->back().id};
            got.insert(got.end(), texts->begin(), texts->end());
            whole.insert(whole.end(), docs->begin(), docs->end());
        }
        ASSERT_EQ(got.size(), 7u);
        for (std::size_t i = 0; i < got.size(); ++i) {
            const Json& data = whole[i].data;
            EXPECT_EQ(got[i].id, whole[i].id);
            EXPECT_EQ(got[i].seq, static_cast<std::int64_t>(i));
            ASSERT_TRUE(got[i].properties);
            EXPECT_EQ(Json::parse(*got[i].properties), data["properties"]) << i;
            // Without shapes, or where the document lacks the member, the text must be absent;
            // otherwise it must parse to the member's value. No feature here has a label, so that
            // text stays absent in both passes.
            auto same = [&](const std::optional<std::string>& text, const char* name) {
                if (!with_shape || !data.contains(name)) return !text.has_value();
                return text && Json::parse(*text) == data[name];
            };
            EXPECT_TRUE(same(got[i].fid, "fid")) << i;
            EXPECT_TRUE(same(got[i].label, "label")) << i;
            EXPECT_TRUE(same(got[i].geometry, "geometry")) << i;
        }
    }

    // The cursor and limit values are appended behind the filter's own parameters, because the
    // statement numbers its placeholders in that order.
    FeatureWhere where = features_where("o", "s", std::nullopt);
    where.params.insert(where.params.end(), {std::int64_t{5}, std::int64_t{5}, std::string("f"), std::int64_t{10}});
    auto plan = db_query_rows(*kit.engine->db,
                              "EXPLAIN QUERY PLAN " + feature_sql::list_after(where, feature_sql::kPageColumns),
                              where.params);
    ASSERT_TRUE(plan) << plan.error().message;
    std::string details;
    // The last column of an EXPLAIN QUERY PLAN row is the readable detail, where SQLite names the
    // index it uses.
    for (const auto& row : *plan) details += std::get<std::string>(row.back()) + "\n";
    EXPECT_NE(details.find("idx_docs_feature_source"), std::string::npos) << details;
    // SQLite reports a sort as a temporary B-tree; its absence means the rows already leave the
    // index in page order.
    EXPECT_EQ(details.find("TEMP B-TREE"), std::string::npos) << details;
}

}  // namespace
}  // namespace vuo
