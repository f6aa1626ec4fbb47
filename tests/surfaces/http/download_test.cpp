/*
 * Checks the parts that make up a file answer: reading a Range value, writing the file name into a
 * header, and deciding whether a type may be shown in the browser. The last test joins them
 * through file_answer_head, which turns name, type, size and range into a status, headers and the
 * stretch of the file to send.
 */
#include <gtest/gtest.h>

#include "surfaces/http/download.h"

namespace vuo {
namespace {

TEST(HttpDownloadTest, ReadsSingleRangesOfATenByteFile) {
    using K = RangeOutcome::Kind;
    struct Case {
        std::optional<std::string> range;
        K kind;
        std::uint64_t start, end;
    };
    // Both ends are inclusive, so a ten byte file ends at 9. "-3" means the last three bytes, 10 -
    // 3 = 7 to 9; "-30" is cut to start at 0 and "5-100" to end at 9. A single bytes range that is
    // malformed or out of reach is unsatisfiable, while several ranges or another unit are ignored
    // and give the whole file. The 20 digit number is 2^64, one more than 64 bits can hold.
    const Case cases[] = {
        {std::nullopt, K::whole, 0, 0},
        {"bytes=0-0", K::partial, 0, 0},
        {"bytes=2-", K::partial, 2, 9},
        {"bytes=-3", K::partial, 7, 9},
        {"bytes=-30", K::partial, 0, 9},
        {"bytes=5-100", K::partial, 5, 9},
        {"bytes= 2 - 4", K::partial, 2, 4},
        {"bytes=+2-+4", K::partial, 2, 4},
        {"  bytes=1-1  ", K::partial, 1, 1},
        {"bytes=10-", K::unsatisfiable, 0, 0},
        {"bytes=5-2", K::unsatisfiable, 0, 0},
        {"bytes=-0", K::unsatisfiable, 0, 0},
        {"bytes=x-3", K::unsatisfiable, 0, 0},
        {"bytes=5", K::unsatisfiable, 0, 0},
        {"bytes=-", K::unsatisfiable, 0, 0},
        {"bytes=18446744073709551616-", K::unsatisfiable, 0, 0},
        {"bytes=0-1,4-5", K::whole, 0, 0},
        {"Bytes=0-1", K::whole, 0, 0},
        {"items=0-1", K::whole, 0, 0},
        {"bytes", K::whole, 0, 0},
    };
    for (const auto& c : cases) {
        RangeOutcome r = parse_range(c.range, 10);
        EXPECT_EQ(r.kind, c.kind) << c.range.value_or("(none)");
        // The zeros in the other rows are not compared.
        if (c.kind == K::partial) {
            EXPECT_EQ(r.start, c.start) << *c.range;
            EXPECT_EQ(r.end, c.end) << *c.range;
        }
    }
    EXPECT_EQ(parse_range(std::string("bytes=0-0"), 0).kind, K::whole);  // an empty file is always whole
}

TEST(HttpDownloadTest, NamesFilesSafelyInBothForms) {
    struct Case {
        const char* name;
        const char* safe;
        const char* encoded;
    };
    // The safe form puts one underscore for a whole character, so the two bytes of an accented e
    // become a single "_", while the encoded form writes both as %C3%A9. The tilde is replaced in
    // the first and kept in the second. Line breaks survive in neither, as they would end the
    // header early.
    const Case cases[] = {
        {"site plan.pdf", "site plan.pdf", "site%20plan.pdf"},
        {"R\xC3\xA9sum\xC3\xA9.txt", "R_sum_.txt", "R%C3%A9sum%C3%A9.txt"},
        {"a\"b;c.csv", "a_b_c.csv", "a%22b%3Bc.csv"},
        {"", "", ""},
        {"x~y\r\n.bin", "x_y__.bin", "x~y%0D%0A.bin"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(safe_file_name(c.name), c.safe) << c.name;
        EXPECT_EQ(percent_encode(c.name), c.encoded) << c.name;
    }
    // The plain name serves old clients, and filename* carries the exact one as UTF-8.
    EXPECT_EQ(content_disposition("a\"b.png", true), "inline; filename=\"a_b.png\"; filename*=UTF-8''a%22b.png");
    EXPECT_EQ(content_disposition("x.zip", false), "attachment; filename=\"x.zip\"; filename*=UTF-8''x.zip");
}

TEST(HttpDownloadTest, ShowsOnlyHarmlessTypesInline) {
    for (const char* t : {"image/png", "image/gif", "image/jpeg", "image/webp", "text/plain", "application/pdf",
                          "video/mp4", "audio/ogg"})
        EXPECT_TRUE(is_inline_type(t)) << t;
    // The comparison is exact, so even a harmless type is refused when it has a parameter or
    // capitals. SVG and HTML can carry scripts.
    for (const char* t : {"text/html", "image/svg+xml", "text/plain; charset=utf-8", "Image/PNG", "application/zip", ""})
        EXPECT_FALSE(is_inline_type(t)) << t;
}

TEST(HttpDownloadTest, FileHeadFollowsTheRange) {
    FileHead whole = file_answer_head("clip.mp4", "video/mp4", 10, std::nullopt);
    EXPECT_EQ(whole.head.status, 200u);
    EXPECT_EQ(whole.start, 0u);
    EXPECT_EQ(whole.length, 10u);
    EXPECT_EQ(whole.head.header("content-type"), "video/mp4");
    EXPECT_EQ(whole.head.header("accept-ranges"), "bytes");
    EXPECT_EQ(whole.head.header("content-disposition"), "inline; filename=\"clip.mp4\"; filename*=UTF-8''clip.mp4");
    EXPECT_EQ(whole.head.header("content-security-policy"), "sandbox");
    EXPECT_EQ(whole.head.header("cache-control"), "private, no-store");
    EXPECT_FALSE(whole.head.header("content-range"));

    // The last three of ten bytes start at 7. HTML is not an inline type, so it goes out as a
    // plain byte stream to be saved.
    FileHead part = file_answer_head("page.html", "text/html", 10, std::string("bytes=-3"));
    EXPECT_EQ(part.head.status, 206u);
    EXPECT_EQ(part.start, 7u);
    EXPECT_EQ(part.length, 3u);
    EXPECT_EQ(part.head.header("content-range"), "bytes 7-9/10");
    EXPECT_EQ(part.head.header("content-type"), "application/octet-stream");
    // Searching backwards from position 0 can only match at the very start, which makes this a
    // prefix test.
    EXPECT_EQ(part.head.header("content-disposition")->rfind("attachment;", 0), 0u);

    // Offset 10 is one past the last byte. The refusal names the full size so that the client can
    // ask again.
    FileHead refused = file_answer_head("a", "text/plain", 10, std::string("bytes=10-"));
    EXPECT_EQ(refused.head.status, 416u);
    EXPECT_EQ(refused.head.header("content-range"), "bytes */10");
    EXPECT_FALSE(refused.head.header("content-type"));

    // A Range value with a byte above 126 counts as none.
    FileHead odd = file_answer_head("a", "text/plain", 10, std::string("bytes=0-1\x80"));
    EXPECT_EQ(odd.head.status, 200u);
    // No range fits an empty file, yet the answer is a normal 200 with nothing to send, not a 416.
    FileHead empty = file_answer_head("a", "text/plain", 0, std::string("bytes=0-0"));
    EXPECT_EQ(empty.head.status, 200u);
    EXPECT_EQ(empty.length, 0u);
    // A type that is shown but holds a control byte cannot go into a header.
    FileHead bad_type = file_answer_head("a", "video/x\x01", 10, std::nullopt);
    EXPECT_EQ(bad_type.head.header("content-type"), "application/octet-stream");
}

}  // namespace
}  // namespace vuo
