// Validation sets and their frozen versions on the kit's engine: numbering per set, the copy that is made
// and dropped, the size limits, and runs that only the job may write.
#include <gtest/gtest.h>

#include "kernel/db/database.h"
#include "kernel/engine/access.h"
#include "kernel/engine/create.h"
#include "kernel/engine/engine.h"
#include "kernel/engine/list.h"
#include "kernel/engine/write.h"
#include "modules/models/validation.h"
#include "tests/modules/models/model_jobs_fixture.h"

namespace vuo {
namespace {

using namespace vuo::testing;

// Six rows, the last with text in x. Freezing does not judge the values, so that row is copied
// like the others and counts towards the feature count of 6.
std::vector<Json> validation_line_rows() {
    std::vector<Json> rows;
    for (int x = 1; x <= 5; ++x) rows.push_back({{"x", x}, {"y", 2 * x + 1}});
    rows.push_back({{"x", "abc"}, {"y", 1}});
    return rows;
}

TEST(ValidationVersionTest, FreezesACopyNumberedWithinItsSet) {
    TestKit kit = model_jobs_kit();
    Context admin = kit_admin_context(kit);
    Document pts = model_jobs_source(admin, "Pts", validation_line_rows());
    // Set before the copy is made, so that the check on the copy shows the level is carried over
    // from the source and is not a default.
    ASSERT_TRUE(update_doc(admin, "sources", pts.id, Json{{"sensitivity", 2}}));
    auto set = create_doc(admin, "validation_sets",
                          Json{{"name", "Crop fields"}, {"task", "regression"}, {"label_field", "y"}});
    ASSERT_TRUE(set) << set.error().message;
    auto other = create_doc(admin, "validation_sets", Json{{"name", "Other"}, {"label_field", "y"}});
    ASSERT_TRUE(other);
    // A set made without a task is a classification set.
    EXPECT_EQ(other->data["task"], "classification");

    auto v1 = create_doc(admin, "validation_versions", Json{{"set", set->id}, {"source", pts.id}});
    ASSERT_TRUE(v1) << v1.error().message;
    EXPECT_EQ(v1->data["version"], 1);
    EXPECT_EQ(v1->data["feature_count"], 6);
    // The snapshot is an ordinary document in sources, with its own features, named after the set
    // and the version number.
    Document copy = model_jobs_stored(kit, "sources", v1->data["snapshot"]);
    EXPECT_EQ(copy.data["name"], "Crop fields v1");
    EXPECT_EQ(copy.data["description"], "A frozen copy made for validation");
    EXPECT_EQ(copy.data["sensitivity"], 2);
    std::vector<Document> copied = model_jobs_features(kit, copy.id);
    std::vector<Document> original = model_jobs_features(kit, pts.id);
    // The size must hold before the loop, which pairs each copied feature with its original by
    // position. The copy therefore has to keep the order of the source as well as its contents.
    ASSERT_EQ(copied.size(), 6u);
    for (std::size_t i = 0; i < copied.size(); ++i) {
        EXPECT_EQ(copied[i].data["properties"], original[i].data["properties"]) << i;
        EXPECT_EQ(copied[i].data["geometry"], original[i].data["geometry"]) << i;
        EXPECT_EQ(copied[i].data["fid"], original[i].data["fid"]) << i;
    }

    auto v2 = create_doc(admin, "validation_versions", Json{{"set", set->id}, {"source", pts.id}});
    ASSERT_TRUE(v2);
    EXPECT_EQ(v2->data["version"], 2);
    // Numbers count per set.
    auto first_of_other = create_doc(admin, "validation_versions", Json{{"set", other->id}, {"source", pts.id}});
    ASSERT_TRUE(first_of_other);
    // The other set starts at 1 although the first one has already reached 2.
    EXPECT_EQ(first_of_other->data["version"], 1);

    // Kept before the delete, because the version that names its snapshot is about to go.
    const std::string snapshot2 = v2->data["snapshot"];
    ASSERT_TRUE(delete_doc(admin, "validation_versions", v2->id));
    // The star opens the result of the lookup; what is inside is empty when no such document
    // exists. Deleting a version must take its copy along, or copies would pile up in sources.
    EXPECT_FALSE(*load_doc(*kit.engine, "sources", snapshot2));
    auto again = create_doc(admin, "validation_versions", Json{{"set", set->id}, {"source", pts.id}});
    ASSERT_TRUE(again);
    // With version 2 deleted, version 1 is the highest left, so the next is 2 again. A number can
    // therefore come back after a delete; the id is what tells two such versions apart.
    EXPECT_EQ(again->data["version"], 2);

    // A version whose copy is already gone still deletes.
    ASSERT_TRUE(delete_doc(admin, "sources", again->data["snapshot"]));
    EXPECT_TRUE(delete_doc(admin, "validation_versions", again->id));

    // Versions are never changed; what they hold is only for the hook to fill in.
    auto changed = update_doc(admin, "validation_versions", v1->id, Json{{"notes", "x"}});
    ASSERT_FALSE(changed);
    // A number sent by the caller is refused outright. It is not quietly replaced by the right
    // one.
    auto forged = create_doc(admin, "validation_versions", Json{{"set", set->id}, {"source", pts.id}, {"version", 9}});
    ASSERT_FALSE(forged);
}

TEST(ValidationVersionTest, RefusesEmptyAndOversizedSources) {
    TestKit kit = model_jobs_kit();
    Context admin = kit_admin_context(kit);
    auto set = create_doc(admin, "validation_sets", Json{{"name", "S"}, {"label_field", "y"}});
    ASSERT_TRUE(set);
    Document empty = model_jobs_source(admin, "Empty", {});
    // Counted after the empty source is made, so that a copy left behind by a refused version
    // would show up in the total.
    const std::int64_t sources_before = *count_docs(*kit.engine, "sources", kit.org);
    auto refused = create_doc(admin, "validation_versions", Json{{"set", set->id}, {"source", empty.id}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::invalid);
    EXPECT_EQ(refused.error().message, "the source has no features to copy. Load the labelled data into it first");

    Document big = model_jobs_source(admin, "Big", {});
    // The features are inserted by SQL straight into docs, without a create_doc call for each. The
    // recursion runs i from 0 to 50000, which is 50001 rows, one more than a version may hold. ?1
    // is the organisation and ?2 the source's id, which also starts each feature's id to keep them
    // unique.
    auto bulk = db_run_statement(
        *kit.engine->db,
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < 50001) "
        "INSERT INTO docs (id, kind, org, data, created_at, updated_at) SELECT ?2 || '-' || i, 'features', ?1, "
        "json_object('source', ?2, 'seq', i, 'properties', json_object('y', i)), '', '' FROM n",
        {kit.org, big.id});
    ASSERT_TRUE(bulk);
    auto too_big = create_doc(admin, "validation_versions", Json{{"set", set->id}, {"source", big.id}});
    ASSERT_FALSE(too_big);
    EXPECT_EQ(too_big.error().message,
              "a validation version holds at most 50000 features, and this source has 50001. Use a smaller source");
    // The one extra source is Big itself. Neither refusal left a half-made copy.
    EXPECT_EQ(*count_docs(*kit.engine, "sources", kit.org), sources_before + 1);

    auto missing = create_doc(admin, "validation_versions", Json{{"set", set->id}, {"source", "no-such-source"}});
    ASSERT_FALSE(missing);

    // Even an administrator is refused, and the kind is forbidden and not invalid: no choice of
    // fields would make this request acceptable.
    auto run = create_doc(admin, "validation_runs", Json{{"status", "done"}});
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error().kind, ErrorKind::forbidden);
    EXPECT_EQ(run.error().message, "Validation runs cannot be created this way");
}

}  // namespace
}  // namespace vuo
