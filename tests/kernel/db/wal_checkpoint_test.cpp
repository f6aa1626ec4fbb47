// The log is copied into the file beside the writer: a long run of commits leaves a log of bounded size,
// the copies run on their own thread, and every committed row is there afterwards.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "kernel/db/database.h"
#include "kernel/db/wal_checkpoint.h"
#include "kernel/testkit/testkit.h"

using namespace vuo;
namespace fs = std::filesystem;

namespace {

// Size in bytes of SQLite's write-ahead log, which lies beside the database under the same name
// plus "-wal". A log that doesn't exist counts as 0 instead of throwing.
std::uintmax_t log_size(const fs::path& db) {
    std::error_code ec;
    auto n = fs::file_size(db.string() + "-wal", ec);
    return ec ? 0 : n;
}

// Counts through a separate read-only connection, so only committed rows are seen. Failing to open
// or to read gives -1, which can't be mistaken for a real count.
std::int64_t rows_seen_elsewhere(const fs::path& db) {
    sqlite3* conn = nullptr;
    std::int64_t n = -1;
    if (sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* stmt = nullptr;
        sqlite3_prepare_v2(conn, "SELECT COUNT(*) FROM kv WHERE key LIKE 'row.%'", -1, &stmt, nullptr);
        if (sqlite3_step(stmt) == SQLITE_ROW) n = sqlite3_column_int64(stmt, 0);
        sqlite3_finalize(stmt);
    }
    sqlite3_close_v2(conn);
    return n;
}

TEST(WalCheckpointTest, ALongRunOfCommitsKeepsTheLogBoundedAndEveryRow) {
    struct Case {
        const char* name;
        bool reader_holds_old_snapshot;  // a reader in the middle keeps the copy from finishing for a while
    };
    const Case cases[] = {{"commits alone", false}, {"a reader holding an old snapshot for a while", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = make_temp_folder("vuo-wal-copy-");
        const fs::path file = folder / "vuo.db";
        constexpr int kCommits = 3000;
        // Both limits are in log pages, and must be set before the commits start so that copying
        // sets in many times during the run.
        constexpr std::uint64_t kCopyFrom = 64, kCopyNowFrom = 256;
        {
            auto opened = open_database(file);
            ASSERT_TRUE(opened) << opened.error().message;
            Db& db = **opened;
            ASSERT_TRUE(db.checkpointer);
            db.checkpointer->copy_from = kCopyFrom;
            db.checkpointer->copy_now_from = kCopyNowFrom;
            sqlite3* reader = nullptr;
            const std::string value(3000, 'v');
            for (int i = 0; i < kCommits; ++i) {
                if (c.reader_holds_old_snapshot && i == kCommits / 3) {
                    ASSERT_EQ(sqlite3_open_v2(file.c_str(), &reader, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
                    // BEGIN alone takes no snapshot in SQLite; the SELECT does. From commit 1000
                    // to 1200 this reader then pins the log, which can't be restarted while an old
                    // snapshot needs it.
                    ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT COUNT(*) FROM kv;", nullptr, nullptr, nullptr),
                              SQLITE_OK);
                }
                if (reader && i == kCommits / 3 + 200) {
                    sqlite3_exec(reader, "COMMIT", nullptr, nullptr, nullptr);
                    sqlite3_close_v2(reader);
                    reader = nullptr;
                }
                auto r = db_run_statement(db, "INSERT INTO kv (key, value) VALUES (?1, ?2)",
                                          {"row." + std::to_string(i), value});
                ASSERT_TRUE(r) << r.error().message;
            }
            EXPECT_GT(background_checkpoints(*db.checkpointer), 0u) << "the copies ran beside the writer";
            // Each commit here adds a page or two; unbounded, the log would hold thousands of pages.
            const std::uintmax_t page = 8192 + 24;
            // Each log frame is an 8192-byte page plus a 24-byte header. Alone, 2 * 256 = 512
            // frames are allowed, about 4.2 MB. The reader's 200 commits add up to three frames
            // each: 600 + 512 = 1112 frames, about 9.1 MB.
            const std::uintmax_t bound = (c.reader_holds_old_snapshot ? 200 * 3 + 2 * kCopyNowFrom : 2 * kCopyNowFrom) * page;
            EXPECT_LE(log_size(file), bound) << "log of " << log_size(file) / page << " pages";
            EXPECT_EQ(rows_seen_elsewhere(file), kCommits);
        }
        // The database went out of scope above, so this count shows that closing it lost nothing
        // that was still in the log.
        EXPECT_EQ(rows_seen_elsewhere(file), kCommits) << "after the last connection closed";
        // The error-code form keeps a folder that can't be removed from failing the test.
        std::error_code ec;
        fs::remove_all(folder, ec);
    }
}

}  // namespace
