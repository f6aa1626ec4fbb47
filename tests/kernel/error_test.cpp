/*
 * Pins the fixed tables and small rules that other code relies on: what each error kind becomes as
 * HTTP status, code and exit code, how Result holds a value or an error, and how text is trimmed
 * and checked as UTF-8.
 */
#include <gtest/gtest.h>

#include "kernel/error.h"
#include "kernel/text.h"

using namespace vuo;

TEST(ErrorTest, KindsMapToStatusCodeAndExit) {
    struct Row { ErrorKind kind; int status; const char* code; int exit; };
    const Row rows[] = {
        {ErrorKind::invalid, 400, "invalid", 2},       {ErrorKind::unauthorized, 401, "unauthorized", 3},
        {ErrorKind::forbidden, 403, "forbidden", 3},   {ErrorKind::not_found, 404, "not_found", 4},
        {ErrorKind::conflict, 409, "conflict", 1},     {ErrorKind::quota, 402, "quota", 1},
        {ErrorKind::unavailable, 503, "unavailable", 1}, {ErrorKind::internal, 500, "internal", 1},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.code);
        EXPECT_EQ(http_status(r.kind), r.status);
        EXPECT_STREQ(error_code(r.kind), r.code);
        EXPECT_EQ(exit_code(r.kind), r.exit);
    }
}

TEST(ErrorTest, InternalErrorHidesTheDetail) {
    ::testing::internal::CaptureStderr();
    // The detail goes to stderr alone, so whoever passes the error on cannot show it by accident.
    Error e = internal_error("disk on fire");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "internal error: disk on fire\n");
    EXPECT_EQ(e.kind, ErrorKind::internal);
    EXPECT_EQ(e.message, "internal error");
}

TEST(ErrorTest, ResultCarriesValueOrError) {
    Result<int> ok = 7;
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, 7);
    Result<int> bad = not_found("gone");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "gone");
    Result<void> none;
    EXPECT_TRUE(none);
    Result<void> failed = conflict("x");
    EXPECT_EQ(failed.error().kind, ErrorKind::conflict);
}

TEST(TextTest, WhiteSpaceAndUtf8) {
    // Unicode spaces are trimmed at both ends, here a line separator and a mathematical space,
    // while the space between the letters stays.
    EXPECT_EQ(trim_white("\u2028 a b \u205f\t"), "a b");
    EXPECT_EQ(trim_white("\u200b"), "\u200b");  // zero-width space is not White_Space
    EXPECT_TRUE(is_blank("\u00a0\u3000\r\n"));
    EXPECT_TRUE(valid_utf8("h\u00e9llo \U0001F600"));
    EXPECT_FALSE(valid_utf8("\xc0\xaf"));      // overlong
    EXPECT_FALSE(valid_utf8("\xed\xa0\x80"));  // surrogate
    EXPECT_FALSE(valid_utf8("\xe2\x82"));      // cut short
    // Counts code points, not bytes: the three characters take 1, 2 and 4 bytes.
    EXPECT_EQ(code_point_length("h\u00e9\U0001F600"), 3u);
}
