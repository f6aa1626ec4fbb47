/*
 * Checks guarded writes to named members of a stored document, alone and inside a transaction the
 * caller holds. The cases of the first test run in order on one document, so its final data is the
 * sum of the writes that went through.
 */
#include <gtest/gtest.h>

#include "kernel/db/database.h"
#include "kernel/db/field_set.h"
#include "kernel/engine/engine.h"
#include "kernel/testkit/testkit.h"

using namespace vuo;

namespace {

TEST(FieldSetTest, SetsNamedMembersWhileGuardsHold) {
    TestKit kit = start_test_kit();
    Engine& e = *kit.engine;
    auto doc = insert_doc_row(e, "users", "A", {{"name", "n"}, {"status", "active"}, {"seen", 1}}, std::nullopt);
    ASSERT_TRUE(doc);
    // Backdated, so the last check can tell that a write renewed the time; these fixed-width
    // stamps sort as text in time order.
    ASSERT_TRUE(db_run_statement(*e.db, "UPDATE docs SET updated_at = '2000-01-01T00:00:00.000Z'", {}));

    struct Case {
        const char* name;
        FieldValues fields;
        FieldValues guards;
        const char* kind;
        bool changed;
    };
    // A guard that fails or a kind that does not match is a successful call answering false; only
    // the name with a dot is an error.
    const Case cases[] = {
        {"guard holds", {{"seen", 2}, {"last", {{"at", "t"}}}}, {{"status", "active"}}, "users", true},
        {"guard fails", {{"seen", 3}}, {{"status", "disabled"}}, "users", false},
        {"null guard matches an absent member", {{"flag", true}}, {{"missing", nullptr}}, "users", true},
        {"other kind", {{"seen", 4}}, {}, "notes", false},
        {"odd member name", {{"a.b", 1}}, {}, "users", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = set_doc_fields(*e.db, c.kind, doc->id, c.fields, c.guards);
        if (std::string(c.name) == "odd member name") {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().kind, ErrorKind::internal);
            continue;
        }
        ASSERT_TRUE(r);
        EXPECT_EQ(*r, c.changed);
    }
    auto after = load_doc(e, "users", doc->id);
    ASSERT_TRUE(after && *after);
    // seen is 2: the refused 3 and 4 left no trace.
    EXPECT_EQ((*after)->data, (Json{{"name", "n"}, {"status", "active"}, {"seen", 2}, {"last", {{"at", "t"}}},
                                    {"flag", true}}));
    EXPECT_GT((*after)->updated_at, "2000-01-01T00:00:00.000Z");
}

TEST(FieldSetTest, RunsInsideTheCallersTransaction) {
    TestKit kit = start_test_kit();
    Engine& e = *kit.engine;
    auto doc = insert_doc_row(e, "jobs", std::nullopt, {{"status", "queued"}}, std::nullopt);
    ASSERT_TRUE(doc);
    {
        // The block ends the transaction and then frees the lock, in reverse order of declaration,
        // before load_doc reads.
        DbLock lock(*e.db);
        Transaction tx(lock, TxMode::immediate);
        ASSERT_TRUE(tx.begin());
        auto r = set_doc_fields_locked(lock, "jobs", doc->id, {{"status", "running"}}, {{"status", "queued"}});
        ASSERT_TRUE(r && *r);
        // Abandoned: the change rolls back with the transaction.
    }
    auto after = load_doc(e, "jobs", doc->id);
    ASSERT_TRUE(after && *after);
    EXPECT_EQ(doc_str(**after, "status"), "queued");
}

}  // namespace
