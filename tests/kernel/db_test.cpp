/*
 * Checks the database layer from the bottom up: which index SQLite picks for frequent look-ups,
 * how document rows are loaded and changed, how failures are reported, how JSON values become SQL
 * values, and how the key-value store, the statement cache and the account write counter behave.
 * Each test that needs a database starts its own kit, so no rows carry over between tests. Raw SQL
 * is used next to the document functions to create rows those functions would not write, and to
 * look at what they left behind.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "kernel/db/database.h"
#include "kernel/engine/engine.h"
#include "kernel/testkit/testkit.h"

using namespace vuo;

namespace {

// Returns SQLite's plan as text, one step per line; column 3 of EXPLAIN QUERY PLAN holds the
// readable description. The query itself is not run, so the two bound values only fill its
// placeholders.
std::string plan(Db& db, const std::string& sql) {
    auto rows = db_query_rows(db, "EXPLAIN QUERY PLAN " + sql, {std::string("x"), std::int64_t(5)});
    EXPECT_TRUE(rows);
    std::string out;
    for (const auto& r : *rows) out += std::get<std::string>(r[3]) + "\n";
    return out;
}

// Stores the data text exactly as given, without going through Json, so a test can plant a row
// whose data isn't an object or isn't JSON at all. The organisation is left NULL.
void insert_raw(Engine& e, const std::string& id, const std::string& kind, const std::string& data) {
    auto r = db_run_statement(*e.db,
                              "INSERT INTO docs (id, kind, org, data, created_at, updated_at, created_by) VALUES (?1, "
                              "?2, NULL, ?3, '2024-01-01T00:00:00.000Z', '2024-01-01T00:00:00.000Z', NULL)",
                              {id, kind, data});
    ASSERT_TRUE(r);
}

// SQLite uses a partial index only when the query's conditions imply the index's own and the
// indexed expression is written the same way. Rewording a look-up statement or an index can
// therefore bring back a scan with no change in results; reading the plan catches that.
TEST(DbTest, HotLookupsUseTheirPartialIndexes) {
    TestKit kit = start_test_kit();
    const std::pair<const char*, const char*> rows[] = {
        {"api_tokens", "$.token_hash"}, {"users", "$.email"},       {"jobs", "$.status"},
        {"features", "$.source"},        {"report_pages", "$.report"}, {"annotations", "$.project"},
        {"manual_tasks", "$.project"}, {"knowledge_chunks", "$.doc"}, {"orders", "$.status"},
        {"taskings", "$.status"},        {"collection_tasks", "$.status"}};
    const char* indexes[] = {"idx_docs_token",         "idx_docs_email",         "idx_docs_job_status",
                             "idx_docs_feature_source", "idx_docs_page_report", "idx_docs_label_project",
                             "idx_docs_task_project",   "idx_docs_passage_doc",   "idx_docs_order_status",
                             "idx_docs_tasking_status", "idx_docs_collection_status"};
    // The arrays are paired by position. This catches a missing entry but not a swapped one, so a
    // new pair must go in the same place in both.
    static_assert(std::size(rows) == std::size(indexes));
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(rows[i].first);
        const char* sql = hot_lookup_statement(rows[i].first, rows[i].second);
        ASSERT_NE(sql, nullptr);
        // The match is on "USING INDEX"; a plan that says "USING COVERING INDEX" would not satisfy
        // it.
        EXPECT_NE(plan(*kit.engine->db, sql).find(std::string("USING INDEX ") + indexes[i]), std::string::npos);
    }
    // A kind and path without a prepared look-up give a null pointer, so callers must check before
    // using the statement.
    EXPECT_EQ(hot_lookup_statement("users", "$.name"), nullptr);
    // The labels module's grouped counts of a project read only that project's labels.
    const std::string counts = plan(*kit.engine->db,
                                    "SELECT json_extract(data, '$.status'), COUNT(*) FROM docs WHERE kind = 'annotations' "
                                    "AND org = ?1 AND json_extract(data, '$.project') = ?2 GROUP BY 1");
    EXPECT_NE(counts.find("USING INDEX idx_docs_label_project"), std::string::npos) << counts;
}

// Valid JSON that isn't an object loads as an empty object, while text that isn't JSON is an
// error.
TEST(DbTest, RowsThatAreNotObjectsOrNotJson) {
    TestKit kit = start_test_kit();
    Engine& e = *kit.engine;
    insert_raw(e, "a", "notes", "[]");
    insert_raw(e, "b", "notes", "x");
    auto a = load_doc(e, "notes", "a");
    ASSERT_TRUE(a && a->has_value());
    EXPECT_TRUE((*a)->data.is_object() && (*a)->data.empty());

    ::testing::internal::CaptureStderr();
    auto b = load_doc(e, "notes", "b");
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().kind, ErrorKind::internal);
    EXPECT_EQ(b.error().message, "internal error");
    // The caller gets only the fixed text "internal error"; the detail goes to stderr after this
    // prefix. rfind with position 0 tests that the output starts with it.
    EXPECT_EQ(err.rfind("internal error: ", 0), 0u);

    // A missing row is a successful result holding an empty optional, so callers need two checks:
    // one for failure, one for absence.
    auto missing = load_doc(e, "notes", "zzz");
    ASSERT_TRUE(missing);
    EXPECT_FALSE(missing->has_value());
}

TEST(DbTest, InsertUpdateDeleteRows) {
    TestKit kit = start_test_kit();
    Engine& e = *kit.engine;
    auto doc = insert_doc_row(e, "jobs", std::string("org1"), Json{{"status", "queued"}}, std::nullopt);
    ASSERT_TRUE(doc);
    EXPECT_EQ(doc->created_at, doc->updated_at);
    auto loaded = load_doc(e, "jobs", doc->id);
    ASSERT_TRUE(loaded && loaded->has_value());
    EXPECT_EQ((*loaded)->org, std::optional<std::string>("org1"));
    EXPECT_EQ((*loaded)->data["status"], "queued");

    Document changed = *doc;
    changed.data["status"] = "running";
    ASSERT_TRUE(update_doc_row(e, changed));
    EXPECT_EQ((*load_doc(e, "jobs", doc->id))->data["status"], "running");

    auto del = delete_doc_row(e, doc->id);
    ASSERT_TRUE(del);
    EXPECT_TRUE(*del);
    // The copy outlived its row. Updating it must report not_found and must not insert the row
    // again, whereas deleting an absent row succeeds and answers false.
    auto again = update_doc_row(e, changed);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind, ErrorKind::not_found);
    EXPECT_EQ(again.error().message, "jobs not found");
    auto del2 = delete_doc_row(e, "no-such-id");
    ASSERT_TRUE(del2);
    EXPECT_FALSE(*del2);
}

TEST(DbTest, StatementFailures) {
    TestKit kit = start_test_kit();
    Db& db = *kit.engine->db;
    ::testing::internal::CaptureStderr();
    // Two placeholders but one value: the mismatch must be an error, not a statement run with the
    // second one left NULL.
    auto r = db_run_statement(db, "DELETE FROM docs WHERE id = ?1 AND kind = ?2", {std::string("x")});
    ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::internal);
    EXPECT_EQ(r.error().message, "internal error");

    {
        // The transaction is never committed. It is declared after the lock, so it is destroyed
        // first and ends while the connection is still held.
        DbLock lock(db);
        Transaction tx(lock);
        ASSERT_TRUE(tx.begin());
        ::testing::internal::CaptureStderr();
        auto bad = run_locked(lock, "INSERT INTO nope VALUES (1)", {});
        ::testing::internal::GetCapturedStderr();
        EXPECT_FALSE(bad);
    }
    DbLock lock(db);
    // SQLite reports autocommit as 1 only when no transaction is open, so this proves the scope
    // above left none behind for the next user of the connection.
    EXPECT_EQ(sqlite3_get_autocommit(lock.conn()), 1);
}

TEST(DbTest, JsonToSqlValues) {
    EXPECT_TRUE(std::holds_alternative<std::monostate>(json_to_sql(nullptr)));
    EXPECT_EQ(std::get<std::int64_t>(json_to_sql(true)), 1);
    EXPECT_EQ(std::get<std::int64_t>(json_to_sql(false)), 0);
    EXPECT_EQ(std::get<std::int64_t>(json_to_sql(-4)), -4);
    // 2^64 - 1 doesn't fit a signed 64-bit integer, so it becomes a double instead of wrapping to
    // -1. Both sides round to 2^64, which is why they compare equal.
    EXPECT_EQ(std::get<double>(json_to_sql(18446744073709551615ull)), 18446744073709551615.0);
    EXPECT_EQ(std::get<double>(json_to_sql(2.5)), 2.5);
    EXPECT_EQ(std::get<std::string>(json_to_sql("t")), "t");
    // Objects and lists are stored as compact JSON text with sorted keys, so the order b, a in the
    // source comes out as a, b.
    EXPECT_EQ(std::get<std::string>(json_to_sql(Json::parse(R"({"b":1,"a":[1,2]})"))), R"({"a":[1,2],"b":1})");
}

TEST(DbTest, ShortLivedValues) {
    TestKit kit = start_test_kit();
    Db& db = *kit.engine->db;
    // A lifetime of 0 seconds has already run out at the first read; std::nullopt means no expiry.
    ASSERT_TRUE(kv_set(db, "now", "gone", 0));
    EXPECT_FALSE(*kv_get(db, "now"));
    ASSERT_TRUE(kv_set(db, "k", "one", std::nullopt));
    ASSERT_TRUE(kv_set(db, "k", "two", 3600));
    EXPECT_EQ(*kv_get(db, "k"), std::optional<std::string>("two"));
    // The second write must replace the first, in value and in expiry: one row remains, and it now
    // has an expiry time.
    auto rows = db_query_rows(db, "SELECT count(*), max(expires_at) FROM kv WHERE key = 'k'", {});
    EXPECT_EQ(std::get<std::int64_t>((*rows)[0][0]), 1);
    EXPECT_FALSE(std::holds_alternative<std::monostate>((*rows)[0][1]));
    ASSERT_TRUE(kv_purge(db));
    // Purging removes the expired "now" and keeps "k", which still has most of its 3600 seconds.
    auto left = db_query_rows(db, "SELECT key FROM kv ORDER BY key", {});
    ASSERT_EQ(left->size(), 1u);
    EXPECT_EQ(std::get<std::string>((*left)[0][0]), "k");
    EXPECT_TRUE(kv_delete(db, "never-there"));
}

// The number is part of the SQL, so 40 different statements are used in turn, three times over.
// The bound value changes each round: for i = 7 in round 2 the answer must be 9, and a reused
// statement that kept an older binding would give 7 or 8.
TEST(DbTest, StatementCacheKeepsWorkingPastItsSize) {
    TestKit kit = start_test_kit();
    Db& db = *kit.engine->db;
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 40; ++i) {
            auto r = db_query_rows(db, "SELECT " + std::to_string(i) + " + ?1", {std::int64_t(round)});
            ASSERT_TRUE(r);
            EXPECT_EQ(std::get<std::int64_t>((*r)[0][0]), i + round);
        }
    }
}

}  // namespace

// Only writes that touch an account row (before or after the change) count, whatever statement makes them;
// the rows of other kinds, features above all, are written without a count.
TEST(DbTest, AccountRowWritesAreCountedAndNoOthers) {
    TestKit kit = start_test_kit();
    Db& db = *kit.engine->db;
    ASSERT_TRUE(watch_account_rows(db));
    insert_raw(*kit.engine, "u1", "users", "{}");
    insert_raw(*kit.engine, "f1", "features", "{}");
    struct Case {
        const char* name;
        const char* sql;
        bool counted;
    };
    // The cases run in order on the same rows: f2 is inserted before it is deleted, f1 becomes a
    // role and then a feature again, and t1 must exist before it is replaced. The last two kinds
    // of removal, by REPLACE and by DELETE without WHERE, are ones SQLite's update hook doesn't
    // report, so counting can't rest on that hook alone.
    const Case cases[] = {
        {"a feature inserted", "INSERT INTO docs (id, kind, data, created_at, updated_at) VALUES ('f2', 'features', '{}', 'a', 'a')", false},
        {"a feature changed", "UPDATE docs SET data = '{\"a\":1}' WHERE id = 'f1'", false},
        {"a feature deleted", "DELETE FROM docs WHERE id = 'f2'", false},
        {"a user changed", "UPDATE docs SET data = '{\"a\":1}' WHERE id = 'u1'", true},
        {"a feature turned into a role", "UPDATE docs SET kind = 'roles' WHERE id = 'f1'", true},
        {"a role turned into a feature", "UPDATE docs SET kind = 'features' WHERE id = 'f1'", true},
        {"a token inserted", "INSERT INTO docs (id, kind, data, created_at, updated_at) VALUES ('t1', 'api_tokens', '{}', 'a', 'a')", true},
        {"a token replaced by a feature", "INSERT OR REPLACE INTO docs (id, kind, data, created_at, updated_at) VALUES ('t1', 'features', '{}', 'a', 'a')", true},
        {"an organisation inserted", "INSERT INTO docs (id, kind, data, created_at, updated_at) VALUES ('o1', 'organizations', '{}', 'a', 'a')", true},
        {"every row deleted", "DELETE FROM docs", true},
    };
    for (const auto& c : cases) {
        const std::uint64_t before = db.account_writes.load();
        ASSERT_TRUE(db_run_statement(db, c.sql, {})) << c.name;
        // Only a rise is checked, not its size, so one statement may add more than one to the
        // counter.
        EXPECT_EQ(db.account_writes.load() > before, c.counted) << c.name;
    }
}
