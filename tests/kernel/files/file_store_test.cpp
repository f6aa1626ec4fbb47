// The file store on the kit's real engine: digests and sizes, the limit, the document's values, readers.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "kernel/accounts/secrets.h"
#include "kernel/engine/access.h"
#include "kernel/engine/engine.h"
#include "kernel/files/file_store.h"
#include "kernel/testkit/testkit.h"

using namespace vuo;
namespace fs = std::filesystem;

namespace {

// Reads in binary mode, so no byte is translated. A missing file gives "" just as an empty one
// does, so callers that must tell them apart need another check, such as sha256sum.
std::string file_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The ".part" files left in the data folder's tmp.
int part_files(const TestKit& kit) {
    // A tmp folder that does not exist yet sets ec and counts as 0 files.
    int n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(kit.engine->config.tmp_dir(), ec))
        if (e.path().extension() == ".part") ++n;
    return n;
}

// Asks the system's sha256sum, so the stored digest is checked against something other than the
// project's own hashing. The tool prints 64 hex digits before the file name; the rest is cut off.
// If it cannot run or read the file, the result is empty and matches no digest.
std::string sha256sum(const fs::path& p) {
    std::string cmd = "sha256sum '" + p.string() + "'";
    FILE* f = popen(cmd.c_str(), "r");
    char buf[128] = {};
    if (f) {
        if (!fgets(buf, sizeof buf, f)) buf[0] = 0;
        pclose(f);
    }
    return std::string(buf).substr(0, 64);
}

// The empty first argument adds no registrations; only the upload limit changes. One unit is 1 <<
// 20 bytes, as the limit tests below show.
TestKit kit_with_limit(std::uint64_t mb) {
    return start_test_kit({}, [mb](Config& c) { c.max_upload_mb = mb; });
}

}  // namespace

TEST(FileStoreTest, DigestAndSizeOfStreamedChunks) {
    TestKit kit = start_test_kit();
    Context admin = kit_admin_context(kit);
    // Written out as a constant, so the cases without bytes do not lean on sha256_hex.
    const std::string empty_digest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
    struct Case {
        const char* name;
        std::vector<std::string> chunks;
    };
    std::string mib(1 << 20, 'x');
    // i * 7 alone would repeat every 256 bytes; adding i / 251 shifts the pattern. Byte 0 is 0,
    // but byte 256 is 1792 + 1 = 1793, whose low byte is 1. Blocks that are swapped or written
    // twice therefore change the digest.
    for (std::size_t i = 0; i < mib.size(); ++i) mib[i] = static_cast<char>(i * 7 + i / 251);
    // The last case sends 1 + 0 + 1048576 bytes. The single byte in front pushes the large chunk
    // off any even boundary, and the empty chunk must neither end the file nor change its digest.
    const Case cases[] = {
        {"no chunks", {}},
        {"only empty chunks", {"", "", ""}},
        {"1 byte, 0 bytes, 1 MiB", {"a", "", mib}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto w = begin_file_write(admin);
        ASSERT_TRUE(w) << w.error().message;
        std::string all;
        for (const auto& chunk : c.chunks) {
            ASSERT_TRUE(write_file_chunk(*w, chunk));
            all += chunk;
        }
        // The writer is moved in and used up; an empty type leaves the choice to the file name.
        auto doc = finish_file_write(std::move(*w), "scan.raw", "", "upload", Json::object());
        ASSERT_TRUE(doc) << doc.error().message;
        EXPECT_EQ(doc->data["size"], all.size());
        fs::path blob = blob_path(kit.engine->config, doc->id);
        // The digest is checked twice: here against the bytes that were sent, and below against
        // the blob as it lies on disk.
        EXPECT_EQ(doc->data["sha256"], all.empty() ? empty_digest : sha256_hex(all));
        EXPECT_EQ(doc->data["sha256"], sha256sum(blob));
        EXPECT_EQ(file_bytes(blob), all);
        // ".raw" is not a known ending, so the general type is used.
        EXPECT_EQ(doc->data["mime"], "application/octet-stream");
        EXPECT_EQ(doc->data["origin"], "upload");
    }
    // Finishing must have cleared the temporary file of each of the three cases.
    EXPECT_EQ(part_files(kit), 0);
}

TEST(FileStoreTest, TheLimitHoldsExactly) {
    {
        // A limit of 1 MB means 1048576 bytes. That many are accepted, and 1048577 are refused.
        TestKit kit = kit_with_limit(1);
        Context admin = kit_admin_context(kit);
        auto ok = store_file_bytes(admin, "a.bin", "", std::string(1 << 20, 'a'), "upload");
        ASSERT_TRUE(ok) << ok.error().message;
        EXPECT_EQ(ok->data["size"], 1048576);
        auto over = store_file_bytes(admin, "b.bin", "", std::string((1 << 20) + 1, 'a'), "upload");
        ASSERT_FALSE(over);
        EXPECT_EQ(over.error().kind, ErrorKind::invalid);
        EXPECT_EQ(over.error().message, "the file is larger than the limit of 1 MB");
        // store_file_bytes cleans up after its own refusal, unlike the streaming writer below,
        // whose owner has to end it.
        EXPECT_EQ(part_files(kit), 0);

        // A producer streaming past the limit is refused at the chunk that passes it.
        auto w = begin_file_write(admin);
        ASSERT_TRUE(w);
        ASSERT_TRUE(write_file_chunk(*w, std::string(1 << 20, 'a')));
        EXPECT_FALSE(write_file_chunk(*w, "b"));
        // The refused chunk does not remove the part file. It stays with the writer until the
        // writer is discarded.
        EXPECT_EQ(part_files(kit), 1);
        discard_file_write(std::move(*w));
        EXPECT_EQ(part_files(kit), 0);
    }
    {
        // Zero is a real limit and does not mean "unlimited": an empty file still fits, and a
        // single byte does not.
        TestKit kit = kit_with_limit(0);
        Context admin = kit_admin_context(kit);
        EXPECT_TRUE(store_file_bytes(admin, "empty", "", "", "upload"));
        auto one = store_file_bytes(admin, "one", "", "x", "upload");
        ASSERT_FALSE(one);
        EXPECT_EQ(one.error().message, "the file is larger than the limit of 0 MB");
    }
}

// Bytes another writer put in the part file itself are counted, digested and stored as if streamed, within
// the same limit; a writer that already took chunks adopts nothing.
TEST(FileStoreTest, BytesWrittenInPlaceAreAdopted) {
    TestKit kit = kit_with_limit(1);
    Context admin = kit_admin_context(kit);
    std::string mib(1 << 20, 'x');
    // The same idea as the pattern above with other factors: i * 13 repeats every 256 bytes, and i
    // / 509 breaks the repetition. Byte 512 is 6656 + 1, whose low byte is 1 where byte 0 is 0.
    for (std::size_t i = 0; i < mib.size(); ++i) mib[i] = static_cast<char>(i * 13 + i / 509);
    struct Case {
        const char* name;
        std::string bytes;
        bool fits;
    };
    const Case cases[] = {
        {"nothing", "", true},
        {"exactly the limit", mib, true},
        {"one byte past it", mib + "y", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto w = begin_file_write(admin);
        ASSERT_TRUE(w);
        // The stream is a temporary that closes at the end of this statement, so all bytes are in
        // the file before they are adopted.
        std::ofstream(w->temp_path(), std::ios::binary) << c.bytes;
        auto adopted = adopt_written_bytes(*w);
        if (!c.fits) {
            ASSERT_FALSE(adopted);
            // Adopting gives the same refusal as streaming does, so writing in place is no way
            // around the limit.
            EXPECT_EQ(adopted.error().message, "the file is larger than the limit of 1 MB");
            discard_file_write(std::move(*w));
            continue;
        }
        ASSERT_TRUE(adopted) << adopted.error().message;
        auto doc = finish_file_write(std::move(*w), "copy.db", "", "backup");
        ASSERT_TRUE(doc) << doc.error().message;
        EXPECT_EQ(doc->data["size"], c.bytes.size());
        // Digest and size have to come from reading the part file, since no chunk ever passed
        // through the writer.
        EXPECT_EQ(doc->data["sha256"], sha256_hex(c.bytes));
        EXPECT_EQ(file_bytes(blob_path(kit.engine->config, doc->id)), c.bytes);
    }
    auto w = begin_file_write(admin);
    ASSERT_TRUE(w);
    ASSERT_TRUE(write_file_chunk(*w, "a"));
    // The writer has already counted and digested "a"; adopting the file's content now would take
    // that byte in a second time.
    EXPECT_FALSE(adopt_written_bytes(*w));
    discard_file_write(std::move(*w));
    EXPECT_EQ(part_files(kit), 0);
}

TEST(FileStoreTest, DroppedWriterLeavesNoTemporaryFile) {
    TestKit kit = start_test_kit();
    {
        // The inner block ends the writer's life without finishing or discarding it, so the
        // clean-up has to come from its destructor.
        auto w = begin_file_write(kit_admin_context(kit));
        ASSERT_TRUE(w);
        ASSERT_TRUE(write_file_chunk(*w, "half"));
        // Shows that the part file really existed, without which the 0 below would prove nothing.
        EXPECT_EQ(part_files(kit), 1);
    }
    EXPECT_EQ(part_files(kit), 0);
}

TEST(FileStoreTest, WritersNeedTheRightAndASignIn) {
    TestKit kit = start_test_kit();
    // A viewer may not write files, and the refusal comes when the writer is opened, before any
    // bytes are taken.
    Context viewer = kit_user_context(kit, {"viewer"});
    auto refused = begin_file_write(viewer);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::forbidden);
    EXPECT_EQ(refused.error().message, "you are not allowed to do this (files:write)");

    // An empty actor stands for someone not signed in. That is reported as unauthorized, apart
    // from the forbidden given to a known user without the right.
    Context nobody{Actor{}, kit.engine};
    auto anonymous = store_file_bytes(nobody, "a", "", "x", "upload");
    ASSERT_FALSE(anonymous);
    EXPECT_EQ(anonymous.error().kind, ErrorKind::unauthorized);
    EXPECT_EQ(anonymous.error().message, "sign in first");
    // The tmp folder may not have been created at all, which is just as good as an empty one.
    EXPECT_FALSE(fs::exists(kit.engine->config.tmp_dir()) && part_files(kit) > 0);
}

TEST(FileStoreTest, DocumentValuesOverExtraValues) {
    TestKit kit = start_test_kit();
    Context editor = kit_user_context(kit, {"editor"});
    // The first five names belong to the store and must lose to its own values; "folder" and
    // "data_type" are not among them and pass through to the document.
    Json extra = {{"name", "x"}, {"size", 1}, {"sha256", "y"}, {"mime", "z"}, {"origin", "o"},
                  {"folder", "inbox"}, {"data_type", "sar"}};
    auto w = begin_file_write(editor);
    ASSERT_TRUE(w);
    ASSERT_TRUE(write_file_chunk(*w, "PNG"));
    auto doc = finish_file_write(std::move(*w), "a.png", "", "export", extra);
    ASSERT_TRUE(doc) << doc.error().message;
    EXPECT_EQ(doc->data["name"], "a.png");
    // The type comes from the name: the three letters "PNG" are not a picture, yet ".png" gives
    // image/png.
    EXPECT_EQ(doc->data["mime"], "image/png");
    EXPECT_EQ(doc->data["origin"], "export");
    EXPECT_EQ(doc->data["size"], 3);
    EXPECT_EQ(doc->data["sha256"], sha256_hex("PNG"));
    EXPECT_EQ(doc->data["folder"], "inbox");
    EXPECT_EQ(doc->data["data_type"], "sar");
    // Organisation and creator are taken from the caller's context.
    EXPECT_EQ(doc->org, editor.actor.org_id);
    EXPECT_EQ(doc->created_by, editor.actor.user_id);

    // A type that is given wins over the one the name suggests.
    auto typed = store_file_bytes(editor, "a.png", "text/plain", "t", "upload");
    ASSERT_TRUE(typed);
    EXPECT_EQ(typed->data["mime"], "text/plain");
}

TEST(FileStoreTest, RefusedDocumentLeavesNothing) {
    // This hook refuses the document, not the bytes, so the store has to take back what it has
    // already written when the row cannot be created.
    auto refuse = [](Registry& reg) {
        extend_resource(reg, "files", [](Resource& r) {
            r.before_create.push_back([](const Context&, NewDoc&) -> Result<void> { return quota("full"); });
        });
    };
    TestKit kit = start_test_kit(refuse);
    auto doc = store_file_bytes(kit_admin_context(kit), "a.txt", "", "abc", "upload");
    ASSERT_FALSE(doc);
    EXPECT_EQ(doc.error().kind, ErrorKind::quota);
    EXPECT_EQ(doc.error().message, "full");
    EXPECT_EQ(part_files(kit), 0);
    // Counted directly in the database, so no access rule can hide a row that was left behind.
    auto rows = db_query_rows(*kit.engine->db, "SELECT COUNT(*) FROM docs WHERE kind = 'files'", {});
    ASSERT_TRUE(rows);
    EXPECT_EQ(std::get<std::int64_t>((*rows)[0][0]), 0);
}

TEST(FileStoreTest, ContentTypes) {
    // Letter case does not matter, and only the part after the last dot counts: "x.tar.gz" is
    // looked up as gz, which is not known. A name without a dot is looked up whole, so "json"
    // gives application/json, while "a." and "" have nothing to look up.
    const std::pair<const char*, const char*> cases[] = {
        {"a.GeoJSON", "application/geo+json"}, {"x.tar.gz", "application/octet-stream"},
        {"json", "application/json"},          {"a.", "application/octet-stream"},
        {"b.KML", "application/xml"},          {"t.gpx", "application/gpx+xml"},
        {"p.JPEG", "image/jpeg"},              {"notes.md", "text/plain"},
        {"x.tiff", "image/tiff"},              {"", "application/octet-stream"},
    };
    for (const auto& [name, type] : cases) EXPECT_EQ(content_type_for(name), type) << name;
}

TEST(FileStoreTest, ReadersUnderTheCallersRights) {
    TestKit kit = start_test_kit();
    Context admin = kit_admin_context(kit);
    auto doc = store_file_bytes(admin, "a.txt", "", "hello", "upload");
    ASSERT_TRUE(doc);

    auto loaded = read_stored_file(admin, doc->id);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->bytes, "hello");
    auto opened = open_stored_file(admin, doc->id);
    ASSERT_TRUE(opened);
    char buf[16];
    auto got = opened->blob.read(buf, sizeof buf);
    ASSERT_TRUE(got);
    // read() reports how many bytes it delivered. The buffer holds no closing zero, so the string
    // is built from that count.
    EXPECT_EQ(std::string(buf, *got), "hello");

    Context stranger = kit_org_context(kit, "Other Org");
    auto foreign = read_stored_file(stranger, doc->id);
    ASSERT_FALSE(foreign);
    // Not_found rather than forbidden, so a stranger cannot learn that the id exists.
    EXPECT_EQ(foreign.error().kind, ErrorKind::not_found);
    EXPECT_EQ(foreign.error().message, "file not found");

    // From here the row exists without its bytes. Both readers must say that the data is missing,
    // which differs from the "file not found" given for an id the caller cannot see.
    fs::remove(blob_path(kit.engine->config, doc->id));
    auto gone_open = open_stored_file(admin, doc->id);
    auto gone_read = read_stored_file(admin, doc->id);
    ASSERT_FALSE(gone_open);
    ASSERT_FALSE(gone_read);
    for (const Error& e : {gone_open.error(), gone_read.error()}) {
        EXPECT_EQ(e.kind, ErrorKind::not_found);
        EXPECT_EQ(e.message, "the file's data is missing");
    }
    // Asking for the path needs only the row and the caller's right to it, so it still succeeds
    // after the blob is gone; a caller cannot take a path as proof that the file exists.
    auto path = stored_file_path(admin, doc->id);
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, blob_path(kit.engine->config, doc->id));

    // Blobs are spread over folders named after the first two characters of the id: "abc" goes to
    // ab/abc. An id of one character is its own folder name, which gives a/a.
    EXPECT_EQ(blob_path(kit.engine->config, "a"), kit.engine->config.data / "blobs" / "a" / "a");
    EXPECT_EQ(blob_path(kit.engine->config, "abc"), kit.engine->config.data / "blobs" / "ab" / "abc");
}
