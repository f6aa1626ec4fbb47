// Reads on the read-only connections beside the one writer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "kernel/db/database.h"
#include "kernel/engine/engine.h"
#include "kernel/engine/list.h"
#include "kernel/testkit/testkit.h"

using namespace vuo;

namespace {

std::int64_t read_conn_value(Engine& engine, const std::string& id) {
    auto doc = load_doc(engine, "read_probe", id);
    if (!doc || !*doc) return -1;
    return (*doc)->data.value("v", std::int64_t{-1});
}

// A reader answers from the last commit while the writer holds an open write transaction, and sees the
// commit as soon as it is made.
TEST(ReadConnectionTest, AReadDoesNotWaitForAWriteTransaction) {
    TestKit kit = start_test_kit();
    Engine& engine = *kit.engine;
    auto doc = insert_doc_row(engine, "read_probe", std::nullopt, {{"v", 1}}, std::nullopt);
    ASSERT_TRUE(doc);

    std::atomic<bool> holding{false}, release{false};
    std::thread writer([&] {
        DbLock lock(*engine.db);
        Transaction tx(lock, TxMode::immediate);
        if (!tx.begin()) return;
        (void)run_locked(lock, "UPDATE docs SET data = '{\"v\":2}' WHERE id = ?1", {doc->id});
        holding = true;
        // Bounded: a read that wrongly waits on the writer gets its answer after this and fails below.
        for (int i = 0; i < 1000 && !release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        (void)tx.commit();
    });
    for (int i = 0; i < 1000 && !holding; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(holding);

    EXPECT_EQ(read_conn_value(engine, doc->id), 1);
    auto count = count_docs(engine, "read_probe", std::nullopt);
    ASSERT_TRUE(count);
    EXPECT_EQ(*count, 1);
    release = true;
    writer.join();
    EXPECT_EQ(read_conn_value(engine, doc->id), 2);

    // A commit through the engine's own write path is seen by the very next read too.
    ASSERT_TRUE(db_run_statement(*engine.db, "UPDATE docs SET data = '{\"v\":3}' WHERE id = ?1", {doc->id}));
    EXPECT_EQ(read_conn_value(engine, doc->id), 3);
}

// A statement that writes, handed to a read function, runs on the writer and still answers its rows.
TEST(ReadConnectionTest, WritingStatementsRunOnTheWriter) {
    TestKit kit = start_test_kit();
    Db& db = *kit.engine->db;
    ASSERT_TRUE(kv_set(db, "read-conn-key", "v1", std::nullopt));
    auto rows = db_query_rows(db, "DELETE FROM kv WHERE key = ?1 RETURNING value", {std::string("read-conn-key")});
    ASSERT_TRUE(rows) << rows.error().message;
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ(std::get<std::string>((*rows)[0][0]), "v1");
    auto gone = kv_get(db, "read-conn-key");
    ASSERT_TRUE(gone);
    EXPECT_FALSE(gone->has_value());
    // A failing statement is still an error on a read connection.
    auto bad = db_query_rows(db, "SELECT nothing FROM nowhere", {});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, ErrorKind::internal);
}

// Many threads reading at once (some nesting a read inside a held one) while another writes: every
// read answers, and the pool stays within its bound.
TEST(ReadConnectionTest, ManyReadersAtOnceStayWithinThePool) {
    TestKit kit = start_test_kit();
    Engine& engine = *kit.engine;
    auto doc = insert_doc_row(engine, "read_probe", std::nullopt, {{"v", 0}}, std::nullopt);
    ASSERT_TRUE(doc);
    std::atomic<int> failures{0};
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 1; i <= 200 && !done; ++i)
            if (!db_run_statement(*engine.db, "UPDATE docs SET data = json_set(data, '$.v', ?1) WHERE id = ?2",
                                  {std::int64_t{i}, doc->id}))
                ++failures;
    });
    std::vector<std::thread> readers;
    for (int t = 0; t < 16; ++t) {
        readers.emplace_back([&, t] {
            for (int i = 0; i < 100; ++i) {
                ReadLock held(*engine.db);
                if (read_conn_value(engine, doc->id) < 0) ++failures;
                if (t % 2 == 0) {
                    auto n = query_rows_read(held, "SELECT COUNT(*) FROM docs WHERE kind = 'read_probe'", {});
                    if (!n || std::get<std::int64_t>((*n)[0][0]) != 1) ++failures;
                }
            }
        });
    }
    for (auto& r : readers) r.join();
    done = true;
    writer.join();
    EXPECT_EQ(failures.load(), 0);
    std::lock_guard<std::mutex> g(engine.db->readers_mutex);
    EXPECT_LE(engine.db->readers.size(), Db::max_readers);
    EXPECT_GE(engine.db->readers.size(), 1u);
}

// A database without a file has no readers: reads go to the writer and still answer.
TEST(ReadConnectionTest, AnInMemoryDatabaseReadsThroughTheWriter) {
    auto db = open_database(":memory:");
    ASSERT_TRUE(db) << db.error().message;
    EXPECT_TRUE((*db)->reader_path.empty());
    ASSERT_TRUE(kv_set(**db, "k", "v", std::nullopt));
    auto v = kv_get(**db, "k");
    ASSERT_TRUE(v && *v);
    EXPECT_EQ(**v, "v");
}

std::size_t open_readers(Db& db) {
    std::lock_guard<std::mutex> g(db.readers_mutex);
    return db.readers.size();
}

// An open reads through its idle writer and opens no read connection; a read the opening thread makes while
// it holds the writer in a write transaction neither waits on itself nor sees that transaction.
TEST(ReadConnectionTest, AnOpenReadsThroughTheIdleWriterButNotThroughItsOwnTransaction) {
    auto folder = make_temp_folder();
    {
        auto first = open_kit_engine(test_config(folder));
        ASSERT_TRUE(first) << first.error().message;
        EXPECT_EQ(open_readers(*(*first)->db), 0u);
        // Once open, reads take read connections again.
        ASSERT_TRUE(kv_get(*(*first)->db, "anything"));
        EXPECT_EQ(open_readers(*(*first)->db), 1u);
    }
    std::optional<bool> saw_uncommitted;
    RegisterFn hook = [&](Registry& reg) {
        on_start(reg, "test.read_inside_write", [&](const Context& ctx) -> Result<void> {
            DbLock lock(*ctx.engine->db);
            Transaction tx(lock, TxMode::immediate);
            if (auto r = tx.begin(); !r) return r;
            if (auto r = run_locked(lock, "INSERT INTO kv (key, value) VALUES ('inside', 'x')", {}); !r)
                return r.error();
            auto got = kv_get(*ctx.engine->db, "inside");
            if (!got) return got.error();
            saw_uncommitted = got->has_value();
            return {};  // rolled back with the transaction
        });
    };
    auto second = open_kit_engine(test_config(folder), hook);
    ASSERT_TRUE(second) << second.error().message;
    EXPECT_EQ(saw_uncommitted, std::optional<bool>(false));
    EXPECT_EQ(open_readers(*(*second)->db), 1u);
}

}  // namespace
