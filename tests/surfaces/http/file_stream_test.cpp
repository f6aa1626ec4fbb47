/*
 * Tests how a handler's file answer becomes an HTTP response, with test routes standing in for the
 * real ones. A shared fixture writes files to a temporary folder and maps each key to its answer;
 * the routes look the key up, and the server then applies ranges, headers and compression. Each
 * test fills the fixture before starting the server, because the handlers read the map without a
 * lock. The routes hold the fixture by shared pointer, so the folder lasts as long as anything can
 * still serve from it.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "surfaces/http/frame.h"
#include "tests/surfaces/http/http_client.h"
#include "tests/surfaces/http/server_fixture.h"

namespace vuo {
namespace {

using testing::HttpCall;

struct StoredFixture {
    std::filesystem::path folder = make_temp_folder("vuo-files-");
    std::map<std::string, FileAnswer> files;  // by the name in the path

    // The key is both the file's name on disk and the last part of the request path. The download
    // name falls back to the key when none is given.
    void add(const std::string& key, const std::string& bytes, const std::string& type, const std::string& name = "") {
        auto p = folder / key;
        // The stream is a temporary, so it is flushed and closed at the end of this statement and
        // the bytes are on disk before a request can ask for them.
        std::ofstream(p, std::ios::binary) << bytes;
        files[key] = FileAnswer{p, name.empty() ? key : name, type};
    }
    // Deletes the folder with everything in it once the last owner lets go.
    ~StoredFixture() { std::filesystem::remove_all(folder); }
};

// Builds a block of numbered lines of at least 64 KiB, repeats it until n is reached and cuts the
// result to exactly n bytes. The last line may therefore be broken off.
std::string pattern_text(std::size_t n) {
    std::string block;
    for (int i = 0; block.size() < 65536; ++i) block += "line " + std::to_string(i) + " of a long plain text file\n";
    std::string out;
    // The loop can overshoot n by less than one block, so this reserve covers the longest the text
    // gets.
    out.reserve(n + block.size());
    while (out.size() < n) out += block;
    out.resize(n);
    return out;
}

std::unique_ptr<testing::TestServer> file_server(std::shared_ptr<StoredFixture> fx) {
    auto o = testing::quick_options();
    // The first route answers through the blocking pool and the second returns the answer
    // directly, so both ways of handing over a file are exercised. Their paths also differ on
    // purpose: only the first lies under /api/, which changes the cache header.
    o.extra_routes = {
        testing::test_route("GET", "/api/v1/test-files/{key}",
                            [fx](const AppState&, HttpRequest& req) -> Reply {
                                auto it = fx->files.find(req.params.at("key"));
                                if (it == fx->files.end()) return error_response(not_found("no such file"));
                                FileAnswer a = it->second;
                                // The answer is captured by value, so the work does not depend on
                                // the iterator or the request once the handler has returned.
                                return BlockingWork([a]() -> Outcome { return a; });
                            }),
        testing::test_route("GET", "/test-dl/{key}",
                            [fx](const AppState&, HttpRequest& req) -> Reply { return fx->files.at(req.params.at("key")); }),
    };
    return testing::start_test_server(std::move(o));
}

TEST(HttpFileStreamTest, SendsRangesWithTheirHeaders) {
    auto fx = std::make_shared<StoredFixture>();
    fx->add("ten.txt", "0123456789", "text/plain");
    fx->add("empty.txt", "", "text/plain");
    auto s = file_server(fx);
    struct Case {
        const char* range;
        long status;
        const char* body;
        const char* content_range;
    };
    // A null content_range means the header must be absent, as in the plain request and in the
    // list of two ranges, which is ignored and answered with the whole file.
    const Case cases[] = {
        {"", 200, "0123456789", nullptr},
        {"bytes=0-0", 206, "0", "bytes 0-0/10"},
        {"bytes=2-", 206, "23456789", "bytes 2-9/10"},
        {"bytes=-3", 206, "789", "bytes 7-9/10"},
        {"bytes=5-100", 206, "56789", "bytes 5-9/10"},
        {"bytes=0-1,4-5", 200, "0123456789", nullptr},
        {"bytes=10-", 416, "", "bytes */10"},
        {"bytes=5-2", 416, "", "bytes */10"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> h;
        if (*c.range) h.push_back(std::string("range: ") + c.range);
        auto r = testing::http_get(s->port, "/api/v1/test-files/ten.txt", h);
        EXPECT_EQ(r.status, c.status) << c.range;
        if (c.content_range) {
            EXPECT_EQ(r.header("content-range"), c.content_range) << c.range;
        } else {
            EXPECT_FALSE(r.header("content-range")) << c.range;
        }
        if (c.status == 416) {
            EXPECT_EQ(r.header("content-type"), "application/json") << c.range;
            EXPECT_EQ(r.body, R"({"error":{"code":"invalid","message":"The range asked for is outside the file."}})")
                << c.range;
            // The checks that follow describe a file body, which a refused range does not have.
            continue;
        }
        EXPECT_EQ(r.body, c.body) << c.range;
        EXPECT_EQ(r.header("content-length"), std::to_string(std::string(c.body).size())) << c.range;
        EXPECT_EQ(r.header("accept-ranges"), "bytes") << c.range;
        EXPECT_EQ(r.header("content-type"), "text/plain");
        EXPECT_EQ(r.header("content-security-policy"), "sandbox");
        EXPECT_EQ(r.header("cache-control"), "no-store");  // under /api/ the layer's value wins
        EXPECT_EQ(r.header("content-disposition"), "inline; filename=\"ten.txt\"; filename*=UTF-8''ten.txt");
    }
    // An empty file has no byte 0, yet this range is answered with 200 and no bytes instead of
    // 416.
    auto empty = testing::http_get(s->port, "/api/v1/test-files/empty.txt", {"range: bytes=0-0"});
    EXPECT_EQ(empty.status, 200);
    EXPECT_EQ(empty.header("content-length"), "0");
    auto link = testing::http_get(s->port, "/test-dl/ten.txt");
    EXPECT_EQ(link.header("cache-control"), "private, no-store");  // outside /api/ the handler's value stays
    auto head = testing::http_call(s->port, HttpCall{"HEAD", "/api/v1/test-files/ten.txt", {"accept-encoding: gzip"}});
    EXPECT_EQ(head.status, 200);
    // HEAD reports the file's real size of 10 and is not switched to a compressed reply, although
    // gzip was offered.
    EXPECT_EQ(head.header("content-length"), "10");
    EXPECT_TRUE(head.body.empty());
}

TEST(HttpFileStreamTest, MissingDataIsNotFound) {
    auto fx = std::make_shared<StoredFixture>();
    fx->add("gone.bin", "x", "application/octet-stream");
    // The bytes go but the map entry stays, so the handler still returns an answer and the failure
    // appears only when the file is opened.
    std::filesystem::remove(fx->folder / "gone.bin");
    auto s = file_server(fx);
    auto r = testing::http_get(s->port, "/api/v1/test-files/gone.bin");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, R"({"error":{"code":"not_found","message":"the file's data is missing"}})");
    // Shows that the server goes on answering after the failed file.
    EXPECT_EQ(testing::http_get(s->port, "/healthz").status, 200);
}

TEST(HttpFileStreamTest, CompressesOnlyPlainWholeFilesOfSensibleSize) {
    auto fx = std::make_shared<StoredFixture>();
    const std::string mib = pattern_text(1 << 20);
    fx->add("plain.txt", mib, "text/plain");
    fx->add("clip.mp4", mib, "video/mp4");
    fx->add("bundle.zip", mib, "application/zip");
    fx->add("blob.bin", mib, "application/octet-stream");
    // One MiB over 64 MiB and of the same type as plain.txt, so only its size can keep it from
    // being compressed.
    fx->add("huge.txt", pattern_text((65u << 20)), "text/plain");
    auto s = file_server(fx);

    auto plain = testing::http_get(s->port, "/api/v1/test-files/plain.txt", {"accept-encoding: gzip"});
    EXPECT_EQ(plain.status, 200);
    EXPECT_EQ(plain.header("content-encoding"), "gzip");
    // The compressed size is not known when the head is sent, so chunks replace the length. Ranges
    // are not offered either, since the test requires accept-ranges to be absent.
    EXPECT_FALSE(plain.header("content-length"));
    EXPECT_EQ(plain.header("transfer-encoding"), "chunked");
    EXPECT_FALSE(plain.header("accept-ranges"));
    EXPECT_NE(plain.header("vary").value_or("").find("accept-encoding"), std::string::npos);
    // The client has already removed the chunk framing here but leaves the content encoding, so
    // the body can be unpacked and compared directly.
    EXPECT_EQ(testing::gunzip(plain.body), mib);
    auto br = testing::http_get(s->port, "/api/v1/test-files/plain.txt", {"accept-encoding: br"});
    EXPECT_EQ(br.header("content-encoding"), "br");
    EXPECT_EQ(testing::unbrotli(br.body), mib);

    struct Case {
        const char* key;
        std::vector<std::string> headers;
        std::size_t length;
    };
    // Each case has one reason to stay as it is: a type that is not compressed, a range, or the
    // size. The range 0-99 includes both ends, hence 100 bytes.
    const Case kept[] = {
        {"clip.mp4", {"accept-encoding: gzip"}, mib.size()},
        {"bundle.zip", {"accept-encoding: gzip"}, mib.size()},
        {"blob.bin", {"accept-encoding: gzip"}, mib.size()},
        {"plain.txt", {"accept-encoding: gzip", "range: bytes=0-99"}, 100},
        {"huge.txt", {"accept-encoding: gzip"}, 65u << 20},
    };
    for (const auto& c : kept) {
        auto r = testing::http_get(s->port, std::string("/api/v1/test-files/") + c.key, c.headers);
        EXPECT_FALSE(r.header("content-encoding")) << c.key;
        EXPECT_EQ(r.header("content-length"), std::to_string(c.length)) << c.key;
        // The body is measured as well as the header, so a reply cut short would be caught even if
        // its announced length were right.
        EXPECT_EQ(r.body.size(), c.length) << c.key;
    }
}

}  // namespace
}  // namespace vuo
