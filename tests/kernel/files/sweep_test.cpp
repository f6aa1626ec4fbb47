// The file store's sweep: abandoned uploads, stale temporary files, and bytes a crashed deletion moved aside.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "kernel/accounts/secrets.h"
#include "kernel/engine/engine.h"
#include "kernel/files/file_store.h"
#include "kernel/files/sweep.h"
#include "kernel/files/uploads.h"
#include "kernel/testkit/testkit.h"

using namespace vuo;
namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

namespace {

// Back-dates the row directly in the table, since the sweep judges an open upload by updated_at.
// ASSERT_TRUE in a void helper only leaves the helper, so the calling test goes on after a
// failure.
void age_upload(const TestKit& kit, const std::string& id, int days) {
    ASSERT_TRUE(db_run_statement(*kit.engine->db, "UPDATE docs SET updated_at = ?1 WHERE id = ?2",
                                 {time_text(Clock::now() - std::chrono::hours(24 * days)), id}));
}

// Works on folders as well as files. The time comes from the file system's own clock, which need
// not share its epoch with system_clock.
void touch_days_ago(const fs::path& p, int days) {
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(24 * days));
}

// The stream closes on return, so the bytes are written before a caller sets the file's time; a
// later flush would make the file new again.
void write(const fs::path& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary);
    out << bytes;
}

}  // namespace

TEST(FileSweepTest, AbandonedWorkGoesAndSettledDeletionsAreResolved) {
    TestKit kit = start_test_kit();
    Context admin = kit_admin_context(kit);
    const Config& config = kit.engine->config;

    // Only a should go: it is open and 8 days idle. b is open but 6 days idle, and c is 30 days
    // old but finished, so age alone does not remove an upload.
    auto a = begin_upload(admin, "a.bin", "");
    auto b = begin_upload(admin, "b.bin", "");
    auto c = begin_upload(admin, "c.bin", "");
    ASSERT_TRUE(a && b && c);
    ASSERT_TRUE(put_upload_part(admin, a->id, 1, "one"));
    ASSERT_TRUE(put_upload_part(admin, a->id, 2, "two"));
    ASSERT_TRUE(put_upload_part(admin, b->id, 1, "one"));
    ASSERT_TRUE(put_upload_part(admin, c->id, 1, "one"));
    ASSERT_TRUE(finish_upload(admin, c->id));
    // Set after the last part and the finish, so that nothing those calls store can replace the
    // times.
    age_upload(kit, a->id, 8);
    age_upload(kit, b->id, 6);
    age_upload(kit, c->id, 30);

    fs::path orphan = config.tmp_dir() / "upload-x";
    fs::create_directories(orphan);
    write(orphan / "1", "left");
    // Must follow the write, because creating an entry in a folder renews the folder's own time.
    touch_days_ago(orphan, 8);
    fs::path old_part = config.tmp_dir() / "0123456789abcdef0123456789abcdef.part";
    fs::path fresh_part = config.tmp_dir() / "fedcba9876543210fedcba9876543210.part";
    write(old_part, "old");
    write(fresh_part, "fresh");
    touch_days_ago(old_part, 8);

    // Leftovers of deletions a crash stopped: one whose row is still there, one whose row is gone.
    auto kept = store_file_bytes(admin, "kept.txt", "", "still wanted", "upload");
    auto gone = store_file_bytes(admin, "gone.txt", "", "not wanted", "upload");
    ASSERT_TRUE(kept && gone);
    fs::path kept_blob = blob_path(config, kept->id);
    fs::path gone_blob = blob_path(config, gone->id);
    fs::rename(kept_blob, kept_blob.string() + ".deleting");
    fs::rename(gone_blob, gone_blob.string() + ".deleting");
    ASSERT_TRUE(delete_doc_row(*kit.engine, gone->id));

    // The folder of a goes too but counts under uploads; upload_folders counts just the one
    // without a row. The moved blobs are still too fresh to settle, hence the two zeros.
    Json first = sweep_file_store(*kit.engine, Clock::now());
    EXPECT_EQ(first, (Json{{"uploads", 1}, {"upload_folders", 1}, {"temp_files", 1}, {"blobs_restored", 0},
                           {"blobs_removed", 0}}));
    EXPECT_FALSE(load_doc(*kit.engine, "uploads", a->id)->has_value());
    EXPECT_FALSE(fs::exists(upload_part_dir(config, a->id)));
    EXPECT_TRUE(load_doc(*kit.engine, "uploads", b->id)->has_value());
    EXPECT_TRUE(fs::exists(upload_part_dir(config, b->id) / "1"));
    EXPECT_TRUE(load_doc(*kit.engine, "uploads", c->id)->has_value());
    EXPECT_FALSE(fs::exists(orphan));
    EXPECT_FALSE(fs::exists(old_part));
    EXPECT_TRUE(fs::exists(fresh_part));
    EXPECT_TRUE(fs::exists(kept_blob.string() + ".deleting"));
    EXPECT_TRUE(fs::exists(gone_blob.string() + ".deleting"));

    // Moving the sweep's clock on by two hours ages the moved blobs without touching them. The row
    // now decides: kept still has one and gets its bytes back, gone has none and loses them.
    Json later = sweep_file_store(*kit.engine, Clock::now() + std::chrono::hours(2));
    EXPECT_EQ(later["blobs_restored"], 1);
    EXPECT_EQ(later["blobs_removed"], 1);
    auto back = read_stored_file(admin, kept->id);
    ASSERT_TRUE(back);
    EXPECT_EQ(sha256_hex(back->bytes), kept->data["sha256"]);
    EXPECT_FALSE(fs::exists(gone_blob.string() + ".deleting"));
    EXPECT_FALSE(fs::exists(gone_blob));
}
