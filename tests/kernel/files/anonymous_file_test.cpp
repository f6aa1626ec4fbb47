// Unnamed temporary files: buffered writes and reads, patches, copies into the file store, and no trace left.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "kernel/files/anonymous_file.h"
#include "kernel/files/file_store.h"
#include "kernel/testkit/testkit.h"

namespace vuo {
namespace {

std::size_t anonymous_file_entries(const std::filesystem::path& dir) {
    std::size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        (void)e;
        ++n;
    }
    return n;
}

// Points TMPDIR at a fresh folder for the life of the guard.
struct AnonymousFileTmpdir {
    std::filesystem::path dir = make_temp_folder("vuo-anon-");
    std::string old;
    bool had = false;
    AnonymousFileTmpdir() {
        if (const char* o = std::getenv("TMPDIR")) {
            had = true;
            old = o;
        }
        ::setenv("TMPDIR", dir.c_str(), 1);
    }
    ~AnonymousFileTmpdir() {
        if (had) ::setenv("TMPDIR", old.c_str(), 1);
        else ::unsetenv("TMPDIR");
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

}  // namespace

TEST(AnonymousFile, WritesReadsAndPatchesAcrossTheBuffer) {
    AnonymousFileTmpdir tmp;
    auto f = AnonymousFile::open();
    ASSERT_TRUE(f) << f.error().message;
    EXPECT_EQ(anonymous_file_entries(tmp.dir), 0u);  // no name in the folder while it is open
    std::string expected;
    // Small pieces stay in the buffer, large ones go straight through; both must land in order.
    for (std::size_t n : {1u, 7u, 8191u, 8192u, 3u, 20000u, 5u}) {
        std::string piece(n, static_cast<char>('a' + n % 26));
        ASSERT_TRUE(f->write(piece.data(), piece.size()));
        expected += piece;
    }
    EXPECT_EQ(f->position(), expected.size());
    ASSERT_TRUE(f->write_at(2, "XY", 2));
    expected.replace(2, 2, "XY");
    auto size = f->size();
    ASSERT_TRUE(size);
    EXPECT_EQ(*size, expected.size());
    ASSERT_TRUE(f->rewind());
    std::string back(expected.size(), '\0');
    std::size_t at = 0;
    for (std::size_t n : {5u, 9000u, 1u, 100000u}) {
        auto got = f->read(back.data() + at, std::min(n, back.size() - at));
        ASSERT_TRUE(got);
        at += *got;
    }
    EXPECT_EQ(at, expected.size());
    EXPECT_EQ(back, expected);
    char extra;
    auto none = f->read(&extra, 1);
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, 0u);
    EXPECT_FALSE(f->read_exact(&extra, 1));

    // Moving keeps the one descriptor; closing the last owner leaves nothing behind.
    AnonymousFile moved = std::move(*f);
    EXPECT_FALSE(f->is_open());
    auto all = moved.read_all();
    ASSERT_TRUE(all);
    EXPECT_EQ(*all, expected);
    moved.close();
    EXPECT_EQ(anonymous_file_entries(tmp.dir), 0u);
}

TEST(AnonymousFile, CopiesIntoAStoredFileAndRefusesAMissingFolder) {
    TestKit kit = start_test_kit();
    AnonymousFileTmpdir tmp;
    auto f = AnonymousFile::open();
    ASSERT_TRUE(f);
    std::string data;
    for (int i = 0; i < 3 * 1024 * 1024 + 17; ++i) data.push_back(static_cast<char>(i * 7));
    ASSERT_TRUE(f->write(data.data(), data.size()));
    auto w = begin_file_write(kit_admin_context(kit));
    ASSERT_TRUE(w);
    ASSERT_TRUE(f->copy_into(*w));
    EXPECT_EQ(f->position(), 0u);
    auto doc = finish_file_write(std::move(*w), "copy.bin", "", "test");
    ASSERT_TRUE(doc) << doc.error().message;
    EXPECT_EQ(doc->data["size"], data.size());

    ::setenv("TMPDIR", (tmp.dir / "missing").c_str(), 1);
    ::testing::internal::CaptureStderr();
    auto refused = AnonymousFile::open();
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::internal);
    EXPECT_EQ(refused.error().message, "internal error");
    EXPECT_NE(err.find("internal error: creating a temporary file in"), std::string::npos) << err;
}

}  // namespace vuo
