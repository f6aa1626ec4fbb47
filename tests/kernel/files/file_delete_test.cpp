// Deleting a stored file: the bytes go only with the row, and come back when the deletion fails.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "kernel/accounts/secrets.h"
#include "kernel/engine/access.h"
#include "kernel/engine/create.h"
#include "kernel/engine/engine.h"
#include "kernel/engine/write.h"
#include "kernel/files/file_store.h"
#include "kernel/testkit/testkit.h"

using namespace vuo;
namespace fs = std::filesystem;

namespace {

// Read by the hook below at each deletion of a file. It outlives a single test, so a test that
// sets it must clear it again, or later tests in the same process that use the hook have their
// deletions refused.
std::atomic<bool> keep_files{false};

// The hook goes to the end of the before_delete list, behind those already registered at that
// moment, so its refusal can come after earlier hooks have had their turn.
void later_refusal(Registry& reg) {
    extend_resource(reg, "files", [](Resource& r) {
        r.before_delete.push_back([](const Context&, const Document&) -> Result<void> {
            if (keep_files.load()) return conflict("kept");
            return {};
        });
    });
}

// Names in the blob's folder that contain the id.
int entries_naming(const TestKit& kit, const std::string& id) {
    // Any name containing the id counts, so a renamed copy such as the id with ".deleting" is
    // found as well as the blob itself. A missing folder sets ec and leaves the count at 0 instead
    // of throwing.
    int n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(blob_path(kit.engine->config, id).parent_path(), ec))
        if (e.path().filename().string().find(id) != std::string::npos) ++n;
    return n;
}

// Checks the row, the bytes and the folder after a failed deletion. A failed ASSERT leaves only
// this helper; the calling test goes on.
void expect_intact(const TestKit& kit, const Context& ctx, const Document& file) {
    auto still = get_doc(ctx, "files", file.id);
    ASSERT_TRUE(still);
    auto bytes = read_stored_file(ctx, file.id);
    ASSERT_TRUE(bytes) << bytes.error().message;
    // The digest recorded when the file was stored shows that the whole content is back, not
    // merely a file of that name.
    EXPECT_EQ(sha256_hex(bytes->bytes), file.data["sha256"]);
    EXPECT_EQ(entries_naming(kit, file.id), 1);
    EXPECT_FALSE(fs::exists(blob_path(kit.engine->config, file.id).string() + ".deleting"));
}

}  // namespace

TEST(FileDeleteTest, DeletingRemovesRowAndBytes) {
    TestKit kit = start_test_kit(later_refusal);
    keep_files = false;
    Context admin = kit_admin_context(kit);
    auto file = store_file_bytes(admin, "a.txt", "", "bytes", "upload");
    ASSERT_TRUE(file);
    ASSERT_TRUE(delete_doc(admin, "files", file->id));
    EXPECT_FALSE(get_doc(admin, "files", file->id));
    // Zero entries means that neither the blob nor a set-aside copy of it remains.
    EXPECT_EQ(entries_naming(kit, file->id), 0);

    auto bare = store_file_bytes(admin, "b.txt", "", "bytes", "upload");
    ASSERT_TRUE(bare);
    // The blob is taken away behind the store's back. Deletion must still succeed, or a row whose
    // bytes are lost could never be removed.
    fs::remove(blob_path(kit.engine->config, bare->id));
    EXPECT_TRUE(delete_doc(admin, "files", bare->id));
}

TEST(FileDeleteTest, AFailedDeletionPutsTheBytesBack) {
    TestKit kit = start_test_kit(later_refusal);
    Context admin = kit_admin_context(kit);
    auto file = store_file_bytes(admin, "a.txt", "", "keep these bytes", "upload");
    ASSERT_TRUE(file);

    keep_files = true;
    auto refused = delete_doc(admin, "files", file->id);
    // Cleared before the first ASSERT, which could leave the test early with the switch still on.
    keep_files = false;
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::conflict);
    EXPECT_EQ(refused.error().message, "kept");
    expect_intact(kit, admin, *file);

    // The second failure comes from the database: the hook now lets the deletion pass, and the
    // DELETE statement itself aborts. The bytes must return from this later point too.
    ASSERT_TRUE(db_run_statement(*kit.engine->db,
                                 "CREATE TRIGGER keep BEFORE DELETE ON docs WHEN old.kind = 'files' "
                                 "BEGIN SELECT RAISE(ABORT, 'kept'); END",
                                 {}));
    auto aborted = delete_doc(admin, "files", file->id);
    ASSERT_FALSE(aborted);
    EXPECT_EQ(aborted.error().kind, ErrorKind::internal);
    // The trigger's own text, "kept", does not reach the caller; a database failure is reported
    // only in general words.
    EXPECT_EQ(aborted.error().message, "internal error");
    expect_intact(kit, admin, *file);

    ASSERT_TRUE(db_run_statement(*kit.engine->db, "DROP TRIGGER keep", {}));
    // Two failed attempts must leave nothing that blocks a third, which removes row and bytes as
    // usual.
    EXPECT_TRUE(delete_doc(admin, "files", file->id));
    EXPECT_EQ(entries_naming(kit, file->id), 0);
}

TEST(FileDeleteTest, UndoStepsBelongToTheirOwnDeletion) {
    // A hook of one resource deletes a file of its own: a failure of the outer deletion must not touch the
    // inner one's bytes, which went with its row.
    static std::string inner_id;
    // The hook captures nothing: it reads the static inner_id when it runs, so the id can be
    // filled in after the kit has started.
    auto reg = [](Registry& r) {
        later_refusal(r);
        add_resource(r, on_before_delete(resource_fields(new_resource("notes", "note", "Notes"), {text_field("name")}),
                                         [](const Context& ctx, const Document&) -> Result<void> {
                                             // A failed inner deletion returns its own error. The
                                             // message "outer refused" checked below therefore
                                             // proves that the inner deletion had succeeded first.
                                             if (auto d = delete_doc(ctx, "files", inner_id); !d) return d;
                                             return conflict("outer refused");
                                         }));
    };
    TestKit kit = start_test_kit(reg);
    keep_files = false;
    Context admin = kit_admin_context(kit);
    auto file = store_file_bytes(admin, "a.txt", "", "x", "upload");
    ASSERT_TRUE(file);
    inner_id = file->id;
    auto note = create_doc(admin, "notes", Json{{"name", "n"}});
    ASSERT_TRUE(note) << note.error().message;
    auto r = delete_doc(admin, "notes", note->id);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "outer refused");
    // The inner deletion stands although the outer one was refused: the row stays gone, and
    // putting its bytes back would leave a blob without a row.
    EXPECT_FALSE(get_doc(admin, "files", file->id));
    EXPECT_EQ(entries_naming(kit, file->id), 0);
}
