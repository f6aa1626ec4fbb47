// Writes that share one commit: what waits together commits together, each piece keeps or loses only its
// own rows, and nobody hears back before the commit another connection can read.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>
#include <vector>

#include "kernel/db/database.h"
#include "kernel/db/group_commit.h"
#include "kernel/testkit/testkit.h"

using namespace vuo;

namespace {

struct Store {
    std::filesystem::path folder = make_temp_folder("vuo-group-commit-");
    std::unique_ptr<Db> db;
    Store() {
        auto opened = open_database(folder / "vuo.db");
        if (!opened) throw std::runtime_error(opened.error().message);
        db = std::move(*opened);
    }
    ~Store() {
        db.reset();
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }
    // Read on a connection of its own, which sees only what was committed.
    std::int64_t committed(const std::string& key) const {
        sqlite3* conn = nullptr;
        std::int64_t n = -1;
        if (sqlite3_open_v2((folder / "vuo.db").c_str(), &conn, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
            sqlite3_stmt* stmt = nullptr;
            sqlite3_prepare_v2(conn, "SELECT COUNT(*) FROM kv WHERE key = ?1", -1, &stmt, nullptr);
            sqlite3_bind_text(stmt, 1, key.c_str(), -1, SQLITE_TRANSIENT);
            if (sqlite3_step(stmt) == SQLITE_ROW) n = sqlite3_column_int64(stmt, 0);
            sqlite3_finalize(stmt);
        }
        sqlite3_close_v2(conn);
        return n;
    }
};

std::size_t waiting(Db& db) {
    std::lock_guard<std::mutex> g(db.group_mutex);
    return db.group_waiting.size();
}

enum class Piece { writes, fails, throws };

// Four writers queue while the writer is held; released, they share one commit, and each answer and row
// is that piece's own.
TEST(GroupCommitTest, WorkWaitingTogetherSharesOneCommitAndKeepsItsOwnOutcome) {
    struct Case {
        const char* name;
        std::vector<Piece> pieces;
    };
    const Case cases[] = {
        {"all write", {Piece::writes, Piece::writes, Piece::writes, Piece::writes}},
        {"one fails in the middle", {Piece::writes, Piece::fails, Piece::writes, Piece::writes}},
        {"one throws", {Piece::throws, Piece::writes, Piece::writes, Piece::writes}},
        {"all fail", {Piece::fails, Piece::throws}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Store store;
        Db& db = *store.db;
        const auto before = group_commit_counts(db);
        std::vector<Result<void>> answers(c.pieces.size());
        std::vector<std::int64_t> seen_at_answer(c.pieces.size(), -1);
        std::vector<std::thread> threads;
        {
            DbLock held(db);
            for (std::size_t i = 0; i < c.pieces.size(); ++i) {
                threads.emplace_back([&, i] {
                    const std::string key = "piece." + std::to_string(i);
                    answers[i] = write_in_group(db, [&, key](DbLock& lock) -> Result<void> {
                        // Each piece writes a row, then fails or throws after it: its own row must go.
                        auto r = run_locked(lock, "INSERT INTO kv (key, value) VALUES (?1, 'x')", {key});
                        if (!r) return r.error();
                        if (c.pieces[i] == Piece::fails) return conflict("this piece fails");
                        if (c.pieces[i] == Piece::throws) throw std::runtime_error("this piece throws");
                        return {};
                    });
                    seen_at_answer[i] = store.committed(key);
                });
                // One at a time, so the pieces run in the order of the table.
                while (waiting(db) != i + 1) std::this_thread::yield();
            }
        }
        for (auto& t : threads) t.join();
        const auto after = group_commit_counts(db);
        EXPECT_EQ(after.works - before.works, c.pieces.size());
        EXPECT_EQ(after.commits - before.commits, 1u);
        for (std::size_t i = 0; i < c.pieces.size(); ++i) {
            SCOPED_TRACE(i);
            const bool writes = c.pieces[i] == Piece::writes;
            EXPECT_EQ(static_cast<bool>(answers[i]), writes);
            if (c.pieces[i] == Piece::fails) {
                EXPECT_EQ(answers[i].error().message, "this piece fails");
            } else if (c.pieces[i] == Piece::throws) {
                EXPECT_EQ(answers[i].error().kind, ErrorKind::internal);
            }
            // Read at once by the piece's own thread on another connection: an answer means committed.
            EXPECT_EQ(seen_at_answer[i], writes ? 1 : 0);
        }
    }
}

// Many threads writing at once: every write lands once, in fewer commits than writes.
TEST(GroupCommitTest, ConcurrentWritersAllLandInFewerCommits) {
    Store store;
    Db& db = *store.db;
    constexpr int kThreads = 8;
    constexpr int kEach = 200;
    std::vector<std::thread> threads;
    {
        // All start behind a held writer, so the first commits are shared whatever the machine's timing.
        DbLock held(db);
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                for (int i = 0; i < kEach; ++i) {
                    const std::string key = std::to_string(t) + "." + std::to_string(i);
                    auto r = write_in_group(db, [&](DbLock& lock) -> Result<void> {
                        auto w = run_locked(lock, "INSERT INTO kv (key, value) VALUES (?1, 'x')", {key});
                        if (!w) return w.error();
                        return {};
                    });
                    if (!r) ADD_FAILURE() << r.error().message;
                }
            });
        while (waiting(db) != kThreads) std::this_thread::yield();
    }
    for (auto& t : threads) t.join();
    auto rows = db_query_rows(db, "SELECT COUNT(*), COUNT(DISTINCT key) FROM kv", {});
    ASSERT_TRUE(rows && !rows->empty());
    EXPECT_EQ(std::get<std::int64_t>((*rows)[0][0]), kThreads * kEach);
    EXPECT_EQ(std::get<std::int64_t>((*rows)[0][1]), kThreads * kEach);
    const auto counts = group_commit_counts(db);
    EXPECT_EQ(counts.works, static_cast<std::uint64_t>(kThreads * kEach));
    EXPECT_LT(counts.commits, counts.works);
}

// Work that arrives while a group is running joins that group's commit; a late piece that fails takes only
// its own rows with it.
TEST(GroupCommitTest, WorkArrivingWhileAGroupRunsJoinsItsCommit) {
    struct Case {
        const char* name;
        Piece late;
    };
    const Case cases[] = {{"the late piece writes", Piece::writes}, {"the late piece fails", Piece::fails}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Store store;
        Db& db = *store.db;
        const auto before = group_commit_counts(db);
        std::atomic<bool> first_running{false};
        Result<void> first_answer, late_answer;
        std::int64_t first_seen = -1, late_seen = -1;
        std::thread first([&] {
            first_answer = write_in_group(db, [&](DbLock& lock) -> Result<void> {
                auto r = run_locked(lock, "INSERT INTO kv (key, value) VALUES ('first', 'x')", {});
                if (!r) return r.error();
                first_running = true;
                // Holds the group open until the late piece waits to be written.
                while (waiting(db) == 0) std::this_thread::yield();
                return {};
            });
            first_seen = store.committed("first");
        });
        while (!first_running) std::this_thread::yield();
        std::thread late([&] {
            late_answer = write_in_group(db, [&](DbLock& lock) -> Result<void> {
                auto r = run_locked(lock, "INSERT INTO kv (key, value) VALUES ('late', 'x')", {});
                if (!r) return r.error();
                if (c.late == Piece::fails) return conflict("the late piece fails");
                return {};
            });
            late_seen = store.committed("late");
        });
        first.join();
        late.join();
        const auto after = group_commit_counts(db);
        EXPECT_EQ(after.works - before.works, 2u);
        EXPECT_EQ(after.commits - before.commits, 1u);
        EXPECT_TRUE(first_answer);
        EXPECT_EQ(first_seen, 1);
        EXPECT_EQ(static_cast<bool>(late_answer), c.late == Piece::writes);
        EXPECT_EQ(late_seen, c.late == Piece::writes ? 1 : 0);
    }
}

}  // namespace
