// Resumable uploads on the kit: joining in order, replacing parts, limits, refusals and concurrent callers.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "kernel/engine/access.h"
#include "kernel/engine/engine.h"
#include "kernel/files/file_store.h"
#include "kernel/files/uploads.h"
#include "kernel/testkit/testkit.h"

using namespace vuo;
namespace fs = std::filesystem;

namespace {

// Reads the row as the system, so a check does not depend on what ctx may see. A missing row gives
// null Json, which then fails the comparison.
Json stored_upload(const Context& ctx, const std::string& id) {
    auto doc = get_doc(as_system(ctx), "uploads", id);
    return doc ? doc->data : Json();
}

// Uses EXPECT because ASSERT needs a function that returns void. After a failure the id is empty
// and the caller still goes on.
std::string begun(const Context& ctx, const std::string& name = "scan.bin", const std::string& mime = "") {
    auto up = begin_upload(ctx, name, mime);
    EXPECT_TRUE(up) << (up ? "" : up.error().message);
    return up ? up->id : "";
}

// Compares the whole message as well as the kind, so rewording an error in the kernel breaks these
// tests.
void expect_error(const Error& e, ErrorKind kind, const std::string& message) {
    EXPECT_EQ(e.kind, kind);
    EXPECT_EQ(e.message, message);
}

}  // namespace

// Sends the parts in the order 3, 1, 2, 2, 4 to show that the number decides the place and that a
// second part 2 replaces the first.
TEST(UploadsTest, PartsJoinInNumberOrder) {
    TestKit kit = start_test_kit();
    Context editor = kit_user_context(kit, {"editor"});
    auto up = begin_upload(editor, "t.csv", "");
    ASSERT_TRUE(up);
    EXPECT_EQ(up->data, (Json{{"name", "t.csv"}, {"mime", ""}, {"status", "open"}, {"parts", Json::array()}, {"size", 0}}));
    EXPECT_EQ(up->created_by, editor.actor.user_id);

    ASSERT_TRUE(put_upload_part(editor, up->id, 3, "ccc"));
    ASSERT_TRUE(put_upload_part(editor, up->id, 1, "a"));
    ASSERT_TRUE(put_upload_part(editor, up->id, 2, "first"));
    // Replaces five bytes with two, so the old size must leave the total: 1 + 2 + 3 + 0 = 6, not
    // 11.
    auto again = put_upload_part(editor, up->id, 2, "bb");
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, (Json{{"n", 2}, {"size", 2}}));
    // An empty part is accepted and listed with size 0; it takes up its number and adds nothing to
    // the file.
    ASSERT_TRUE(put_upload_part(editor, up->id, 4, ""));
    Json data = stored_upload(editor, up->id);
    EXPECT_EQ(data["parts"], Json::parse(R"([{"n":1,"size":1},{"n":2,"size":2},{"n":3,"size":3},{"n":4,"size":0}])"));
    EXPECT_EQ(data["size"], 6);

    auto file = finish_upload(editor, up->id);
    ASSERT_TRUE(file) << file.error().message;
    EXPECT_EQ(file->data["origin"], "upload");
    EXPECT_EQ(file->data["mime"], "text/csv");
    EXPECT_EQ(file->data["name"], "t.csv");
    auto bytes = read_stored_file(editor, file->id);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->bytes, "abbccc");
    EXPECT_EQ(stored_upload(editor, up->id)["status"], "done");
    // The folder of parts goes while the row stays with status done, which is how the repeated
    // calls below come to be refused.
    EXPECT_FALSE(fs::exists(upload_part_dir(kit.engine->config, up->id)));

    expect_error(finish_upload(editor, up->id).error(), ErrorKind::not_found, "upload not found or already finished");
    expect_error(abort_upload(editor, up->id).error(), ErrorKind::not_found, "upload not found or already finished");
}

TEST(UploadsTest, PartNumbersAndSizes) {
    // The limit is raised so that a part of 128 MB fits in the total and only the size of a single
    // part is in question.
    TestKit kit = start_test_kit({}, [](Config& c) { c.max_upload_mb = 256; });
    Context admin = kit_admin_context(kit);
    std::string id = begun(admin);
    const std::string message = "a part must be 1..10000 and at most 128 MB";
    expect_error(put_upload_part(admin, id, 0, "x").error(), ErrorKind::invalid, message);
    expect_error(put_upload_part(admin, id, 10001, "x").error(), ErrorKind::invalid, message);
    EXPECT_TRUE(put_upload_part(admin, id, 1, "x"));
    EXPECT_TRUE(put_upload_part(admin, id, 10000, "x"));
    std::string part(134217728, 'p');
    EXPECT_TRUE(put_upload_part(admin, id, 2, part));
    // One byte over 128 * 1024 * 1024 = 134217728. The total would be 134217730 + 134217729 =
    // 268435459 bytes, past 256 MB as well, yet the part message is expected, so the part's own
    // size must be checked before the total.
    part.push_back('p');
    expect_error(put_upload_part(admin, id, 3, part).error(), ErrorKind::invalid, message);
}

TEST(UploadsTest, FinishNeedsPartsWithoutGaps) {
    TestKit kit = start_test_kit();
    Context admin = kit_admin_context(kit);
    const std::string gaps = "the parts must be numbered 1, 2, 3... without gaps";
    std::string none = begun(admin);
    // Having no parts at all is refused like a gap, so an empty upload makes no file.
    expect_error(finish_upload(admin, none).error(), ErrorKind::invalid, gaps);

    std::string late = begun(admin);
    ASSERT_TRUE(put_upload_part(admin, late, 2, "b"));
    expect_error(finish_upload(admin, late).error(), ErrorKind::invalid, gaps);

    std::string holed = begun(admin);
    ASSERT_TRUE(put_upload_part(admin, holed, 1, "a"));
    ASSERT_TRUE(put_upload_part(admin, holed, 3, "c"));
    expect_error(finish_upload(admin, holed).error(), ErrorKind::invalid, gaps);
    // A refused finish leaves the upload open, so the missing part can still be sent and the same
    // id finished.
    EXPECT_EQ(stored_upload(admin, holed)["status"], "open");
    ASSERT_TRUE(put_upload_part(admin, holed, 2, "b"));
    auto file = finish_upload(admin, holed);
    ASSERT_TRUE(file) << file.error().message;
    EXPECT_EQ(read_stored_file(admin, file->id)->bytes, "abc");
}

// With a limit of 1 MB, 600000 bytes fit and 1200000 do not. The refused part must leave no entry
// in the row, no change in the size and no file in the folder.
TEST(UploadsTest, TheUploadLimitKeepsTheEarlierParts) {
    TestKit kit = start_test_kit({}, [](Config& c) { c.max_upload_mb = 1; });
    Context admin = kit_admin_context(kit);
    std::string id = begun(admin);
    ASSERT_TRUE(put_upload_part(admin, id, 1, std::string(600000, 'a')));
    expect_error(put_upload_part(admin, id, 2, std::string(600000, 'b')).error(), ErrorKind::invalid,
                 "the upload is larger than the limit");
    Json data = stored_upload(admin, id);
    EXPECT_EQ(data["parts"].size(), 1u);
    EXPECT_EQ(data["size"], 600000);
    EXPECT_FALSE(fs::exists(upload_part_dir(kit.engine->config, id) / "2"));
}

TEST(UploadsTest, OnlyTheBeginnerWorksOnAnOpenUpload) {
    TestKit kit = start_test_kit();
    Context owner = kit_user_context(kit, {"editor"});
    Context colleague = kit_user_context(kit, {"editor"});
    std::string id = begun(owner);
    ASSERT_TRUE(put_upload_part(owner, id, 1, "a"));
    // Both users have the same role, so what separates them is who began the upload. The colleague
    // gets the same answer as for a finished upload, while an id with no row gets a different one.
    const std::string closed = "upload not found or already finished";
    expect_error(put_upload_part(colleague, id, 2, "b").error(), ErrorKind::not_found, closed);
    expect_error(finish_upload(colleague, id).error(), ErrorKind::not_found, closed);
    expect_error(abort_upload(colleague, id).error(), ErrorKind::not_found, closed);
    expect_error(put_upload_part(owner, "no-such-upload", 1, "a").error(), ErrorKind::not_found, "upload not found");

    ASSERT_TRUE(abort_upload(owner, id));
    EXPECT_EQ(stored_upload(owner, id)["status"], "aborted");
    EXPECT_FALSE(fs::exists(upload_part_dir(kit.engine->config, id)));
    expect_error(abort_upload(owner, id).error(), ErrorKind::not_found, closed);
    expect_error(put_upload_part(owner, id, 2, "b").error(), ErrorKind::not_found, closed);
}

TEST(UploadsTest, ConcurrentPartsAndFinishes) {
    TestKit kit = start_test_kit();
    Context admin = kit_admin_context(kit);
    std::string id = begun(admin);
    std::vector<std::thread> threads;
    std::uint64_t total = 0;
    for (std::uint32_t n = 1; n <= 16; ++n) {
        total += n * 10;
        // n is captured by value because the loop changes it while threads run; the rest is
        // captured by reference and outlives the joins. The calls all change one row, so a lost
        // update would show as fewer than 16 parts or less than 10 * (1 + ... + 16) = 1360 bytes.
        threads.emplace_back([&, n] { EXPECT_TRUE(put_upload_part(admin, id, n, std::string(n * 10, 'a'))); });
    }
    for (auto& t : threads) t.join();
    Json data = stored_upload(admin, id);
    EXPECT_EQ(data["parts"].size(), 16u);
    EXPECT_EQ(data["size"], total);

    // Placeholders that count as failed. Each thread writes its own element, so no lock is needed,
    // and both are joined before the results are read.
    std::vector<Result<Document>> outcomes(2, Result<Document>(Error{}));
    std::thread a([&] { outcomes[0] = finish_upload(admin, id); });
    std::thread b([&] { outcomes[1] = finish_upload(admin, id); });
    a.join();
    b.join();
    EXPECT_NE(outcomes[0].ok(), outcomes[1].ok());
    const auto& failed = outcomes[0].ok() ? outcomes[1] : outcomes[0];
    EXPECT_EQ(failed.error().message, "upload not found or already finished");
    // Nothing else here stores a file, so two rows would mean that both finishes had stored the
    // bytes.
    auto rows = db_query_rows(*kit.engine->db, "SELECT COUNT(*) FROM docs WHERE kind = 'files'", {});
    ASSERT_TRUE(rows);
    EXPECT_EQ(std::get<std::int64_t>((*rows)[0][0]), 1);
}
