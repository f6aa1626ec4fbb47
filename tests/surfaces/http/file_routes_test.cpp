/*
 * Tests uploading and downloading files through the real HTTP routes of a server signed in as the
 * kit's administrator. Uploads go in one request or in numbered parts, and are checked by the
 * returned document, by the rows in the database and by the temporary part files left on disk.
 * Downloads start from files stored directly through the engine, then check ranges, content types,
 * expiring links and compression. Each test builds its own server, so counts of documents and part
 * files start from nothing.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "kernel/accounts/secrets.h"
#include "kernel/db/database.h"
#include "kernel/files/file_link.h"
#include "kernel/files/file_store.h"
#include "tests/surfaces/http/http_client.h"
#include "tests/surfaces/http/server_fixture.h"

namespace vuo {
namespace {

using testing::HttpCall;
using testing::HttpResult;
using testing::message_of;
using testing::RawConnection;
using testing::with_token;

struct FileServer {
    std::unique_ptr<testing::TestServer> s;
    std::string token;
};

// The order matters: the kit supplies the engine that the server thread runs on, and signing in
// needs the port, which is known only after the server has started because port 0 lets the system
// choose one. A failed start throws, so the test stops here instead of failing later on a missing
// handle.
FileServer file_server(HttpServerOptions o = testing::quick_options(), const ConfigEdit& edit = {}) {
    FileServer f;
    f.s = std::make_unique<testing::TestServer>();
    f.s->kit = start_test_kit({}, edit);
    auto h = start_http_thread(f.s->kit.engine, "127.0.0.1:0", std::move(o));
    if (!h) throw std::runtime_error(h.error().message);
    f.s->handle = std::make_unique<HttpServerHandle>(std::move(*h));
    f.s->port = f.s->handle->port();
    f.token = testing::sign_in(f.s->port, kKitAdminEmail, kKitAdminPassword);
    return f;
}

HttpResult put(std::uint16_t port, const std::string& path, std::string body, std::vector<std::string> headers = {}) {
    return testing::http_call(port, HttpCall{"PUT", path, std::move(headers), std::move(body)});
}

// The fixed seed gives the same bytes on every run, so a failing hash can be reproduced. Each
// 64-bit draw supplies one byte.
std::string random_bytes(std::size_t n) {
    std::mt19937_64 gen(42);
    std::string out(n, '\0');
    for (auto& c : out) c = static_cast<char>(gen());
    return out;
}

// Errors end the walk quietly, so a tmp folder that does not exist counts as zero part files.
std::size_t part_files(const testing::TestServer& s) {
    std::size_t n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(s.kit.folder / "tmp", ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (it->path().extension() == ".part") ++n;
    }
    return n;
}

// A failed query gives -1, so it cannot pass for the zero or one document that the tests expect.
std::int64_t file_documents(const testing::TestServer& s) {
    auto docs = db_query_docs(*s.kit.engine->db, std::string("SELECT ") + kDocColumns + " FROM docs WHERE kind = 'files'", {});
    return docs ? static_cast<std::int64_t>(docs->size()) : -1;
}

TEST(HttpFileRoutesTest, OneShotUploadNeedsANameBeforeAnythingElse) {
    auto f = file_server();
    std::string long_name;
    // Each escape is one character of two bytes, so 201 of them are one over the limit of 200
    // characters.
    for (int i = 0; i < 201; ++i) long_name += "%C3%A9";
    for (const std::string& query : {std::string(""), std::string("?name=%20%20"), "?name=" + long_name}) {
        // The answer is the same with and without a token, which shows that the name is checked
        // before the sign-in.
        for (bool token : {false, true}) {
            auto r = put(f.s->port, "/api/v1/files/upload" + query, "abc", token ? with_token(f.token) : std::vector<std::string>{});
            EXPECT_EQ(r.status, 400) << query;
            EXPECT_EQ(message_of(r), "add ?name=<file name> to the address (up to 200 characters)") << query;
        }
    }
    auto anonymous = put(f.s->port, "/api/v1/files/upload?name=a.txt", "abc");
    EXPECT_EQ(anonymous.status, 401);
    EXPECT_EQ(message_of(anonymous), "sign in first");
    auto bad_token = put(f.s->port, "/api/v1/files/upload?name=a.txt", "abc", with_token("vuo_x"));
    EXPECT_EQ(message_of(bad_token), "invalid or expired token");
    // 200 characters, none of them ASCII, are fine; the spaces around are not kept.
    std::string longest = long_name.substr(6);
    // With its two spaces the decoded name has 202 characters. It is accepted because the limit
    // applies after trimming.
    auto ok = put(f.s->port, "/api/v1/files/upload?name=%20" + longest + "%20", "abc", with_token(f.token));
    ASSERT_EQ(ok.status, 201) << ok.body;
    std::string expected;
    for (int i = 0; i < 200; ++i) expected += "\xC3\xA9";
    EXPECT_EQ(Json::parse(ok.body)["name"], expected);
    // The eight refused requests above must not have left a document behind.
    EXPECT_EQ(file_documents(*f.s), 1);
}

TEST(HttpFileRoutesTest, OneShotUploadStoresTheBodyAsItArrives) {
    auto f = file_server();
    std::string bytes = random_bytes(3000000);
    auto r = put(f.s->port, "/api/v1/files/upload?name=noise.bin", bytes, with_token(f.token));
    ASSERT_EQ(r.status, 201) << r.body;
    Json doc = Json::parse(r.body);
    EXPECT_EQ(doc["sha256"], sha256_hex(bytes));
    EXPECT_EQ(doc["size"], 3000000);
    EXPECT_EQ(doc["origin"], "upload");
    // A folder that was not given is absent from the document, while "folder=" in the next upload
    // is kept as an empty string.
    EXPECT_FALSE(doc.contains("folder"));

    auto empty = put(f.s->port, "/api/v1/files/upload?name=empty.txt&folder=", "", with_token(f.token));
    ASSERT_EQ(empty.status, 201) << empty.body;
    Json e = Json::parse(empty.body);
    EXPECT_EQ(e["size"], 0);
    EXPECT_EQ(e["folder"], "");

    // Chunked, with an Expect: the body still arrives whole.
    auto chunked = put(f.s->port, "/api/v1/files/upload?name=c.bin&mime=x/y", bytes.substr(0, 200000),
                       {"authorization: Bearer " + f.token, "transfer-encoding: chunked", "expect: 100-continue"});
    ASSERT_EQ(chunked.status, 201) << chunked.body;
    EXPECT_EQ(Json::parse(chunked.body)["sha256"], sha256_hex(bytes.substr(0, 200000)));
    EXPECT_EQ(Json::parse(chunked.body)["mime"], "x/y");
    EXPECT_EQ(part_files(*f.s), 0u);
}

TEST(HttpFileRoutesTest, OneShotUploadLeavesNothingWhenItFails) {
    // The limit is lowered to 1 MB so that a 2 MiB body is enough to exceed it.
    auto f = file_server(testing::quick_options(), [](Config& c) { c.max_upload_mb = 1; });
    auto big = put(f.s->port, "/api/v1/files/upload?name=big.bin", std::string(2 << 20, 'x'), with_token(f.token));
    EXPECT_EQ(big.status, 400);
    EXPECT_EQ(message_of(big), "the file is larger than the limit of 1 MB");
    EXPECT_EQ(file_documents(*f.s), 0);
    EXPECT_EQ(part_files(*f.s), 0u);

    // A client that goes away half-way.
    {
        RawConnection c(f.s->port);
        // The head promises 900000 bytes but only 500000 follow, so the server is still waiting
        // for the rest when the connection goes away.
        c.send_all("PUT /api/v1/files/upload?name=cut.bin HTTP/1.1\r\nhost: x\r\nauthorization: Bearer " + f.token +
                   "\r\ncontent-length: 900000\r\n\r\n" + std::string(500000, 'y'));
        // Gives the server time to start on the body before the connection is destroyed at the end
        // of this block.
        std::this_thread::sleep_for(200ms);
    }
    // The server notices the disconnect in its own time, so the clean-up is polled for up to 50 x
    // 50 ms = 2.5 seconds instead of being checked at once.
    for (int i = 0; i < 50 && part_files(*f.s) > 0; ++i) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(part_files(*f.s), 0u);
    EXPECT_EQ(file_documents(*f.s), 0);
}

TEST(HttpFileRoutesTest, ResumableUploadsInParts) {
    auto f = file_server();
    // An empty optional sends the request without a body, which is how the complete call is made
    // below.
    auto post = [&](const std::string& path, std::optional<std::string> body, bool token = true) {
        return testing::http_call(f.s->port, HttpCall{"POST", path, token ? with_token(f.token) : std::vector<std::string>{},
                                                      std::move(body)});
    };
    // A blank name, a name that is not a string and a missing body must all lead to the same
    // message.
    for (const auto& body : {std::optional<std::string>(R"({"name":"  "})"), std::optional<std::string>(R"({"name":5})"),
                             std::optional<std::string>()}) {
        auto r = post("/api/v1/uploads", body);
        EXPECT_EQ(r.status, 400) << body.value_or("(none)");
        EXPECT_EQ(message_of(r), "the upload needs a \"name\"");
    }
    auto anonymous = post("/api/v1/uploads", std::string(R"({"name":"a.bin"})"), false);
    EXPECT_EQ(anonymous.status, 401);
    EXPECT_EQ(message_of(anonymous), "sign in first");

    auto opened = post("/api/v1/uploads", std::string(R"({"name":" joined.bin "})"));
    ASSERT_EQ(opened.status, 201) << opened.body;
    std::string id = Json::parse(opened.body)["id"];
    std::string base = "/api/v1/uploads/" + id;
    // These are the nearest numbers outside 1..10000, one on each side.
    for (const char* n : {"0", "10001"}) {
        auto r = put(f.s->port, base + "/parts/" + n, "x", with_token(f.token));
        EXPECT_EQ(r.status, 400) << n;
        EXPECT_EQ(message_of(r), "a part must be 1..10000 and at most 128 MB") << n;
    }
    std::string one = random_bytes(5 << 20), two = "the second part";
    // Part 2 is sent before part 1 on purpose. The hash of one + two further down holds only if
    // the parts are joined by number and not by arrival.
    auto second = put(f.s->port, base + "/parts/2", two, with_token(f.token));
    EXPECT_EQ(second.body, R"({"n":2,"size":15})");
    auto first = put(f.s->port, base + "/parts/1", one, with_token(f.token));
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(first.body, R"({"n":1,"size":5242880})");
    auto done = post(base + "/complete", std::nullopt);
    ASSERT_EQ(done.status, 201) << done.body;
    Json file = Json::parse(done.body);
    EXPECT_EQ(file["sha256"], sha256_hex(one + two));
    // The name was sent with a space on either side and comes back trimmed.
    EXPECT_EQ(file["name"], "joined.bin");
    EXPECT_EQ(file["origin"], "upload");

    auto del = [&](const std::string& path) {
        return testing::http_call(f.s->port, HttpCall{"DELETE", path, with_token(f.token), std::nullopt});
    };
    // Completing uses up the upload id, so aborting afterwards finds nothing. An upload that was
    // already aborted gives the same answer below.
    auto after_complete = del(base);
    EXPECT_EQ(after_complete.status, 404);
    EXPECT_EQ(message_of(after_complete), "upload not found or already finished");
    std::string other = Json::parse(post("/api/v1/uploads", std::string(R"({"name":"b.bin"})")).body)["id"];
    auto aborted = del("/api/v1/uploads/" + other);
    EXPECT_EQ(aborted.status, 200);
    EXPECT_EQ(aborted.body, R"({"aborted":true})");
    EXPECT_EQ(message_of(del("/api/v1/uploads/" + other)), "upload not found or already finished");

    // The part route reads up to 130 MiB; one byte more is refused from the head alone.
    RawConnection c(f.s->port);
    // 130 x 1048576 is 136314880, and the length announced here is one more. No body and no token
    // are sent, so the 413 has to come from the head, ahead of the sign-in check.
    c.send_all("PUT " + base + "/parts/3 HTTP/1.1\r\nhost: x\r\ncontent-length: 136314881\r\n\r\n");
    std::string raw = c.read_until("\r\n\r\n", 3s);
    EXPECT_EQ(raw.rfind("HTTP/1.1 413 ", 0), 0u) << raw;
}

// A stored file for the download cases.
std::string store(FileServer& f, const std::string& name, const std::string& mime, const std::string& bytes) {
    auto doc = store_file_bytes(kit_admin_context(f.s->kit), name, mime, bytes, "upload");
    if (!doc) throw std::runtime_error(doc.error().message);
    return doc->id;
}

TEST(HttpFileRoutesTest, DownloadsSendSingleRanges) {
    auto f = file_server();
    std::string id = store(f, "ten.txt", "text/plain", "0123456789");
    std::string path = "/api/v1/files/" + id + "/download";
    struct Case {
        const char* range;
        long status;
        const char* content_range;  // "" for none
        const char* body;
    };
    // The file has bytes 0 to 9. An end past the file is cut back, so 5-100 becomes 5-9, and a
    // suffix longer than the file means the whole of it. A start at 10, a reversed range, an empty
    // suffix and a start that is not a number are refused with 416. A list of ranges or a unit
    // spelt "Bytes" is ignored, and the whole file comes back with 200.
    const Case cases[] = {
        {"bytes=0-0", 206, "bytes 0-0/10", "0"},     {"bytes=2-", 206, "bytes 2-9/10", "23456789"},
        {"bytes=-3", 206, "bytes 7-9/10", "789"},    {"bytes=-30", 206, "bytes 0-9/10", "0123456789"},
        {"bytes=5-100", 206, "bytes 5-9/10", "56789"}, {"bytes= 2 - 4", 206, "bytes 2-4/10", "234"},
        {"bytes=10-", 416, "bytes */10", ""},          {"bytes=5-2", 416, "bytes */10", ""},
        {"bytes=-0", 416, "bytes */10", ""},           {"bytes=x-3", 416, "bytes */10", ""},
        {"bytes=0-1,4-5", 200, "", "0123456789"},      {"Bytes=0-1", 200, "", "0123456789"},
    };
    for (const auto& c : cases) {
        auto r = testing::http_get(f.s->port, path, {"authorization: Bearer " + f.token, std::string("range: ") + c.range});
        EXPECT_EQ(r.status, c.status) << c.range;
        EXPECT_EQ(r.header("content-range").value_or(""), c.content_range) << c.range;
        // A refused range carries a JSON error instead of file bytes, so the body and length
        // checks apply only to the other cases.
        if (c.status == 416) {
            EXPECT_EQ(message_of(r), "The range asked for is outside the file.") << c.range;
        } else {
            EXPECT_EQ(r.body, c.body) << c.range;
            EXPECT_EQ(r.header("accept-ranges").value_or(""), "bytes") << c.range;
            EXPECT_EQ(r.header("content-length").value_or(""), std::to_string(std::string(c.body).size())) << c.range;
        }
    }
    auto anonymous = testing::http_get(f.s->port, path);
    EXPECT_EQ(anonymous.status, 401);
    EXPECT_EQ(message_of(anonymous), "sign in first");
    auto whole = testing::http_get(f.s->port, path, with_token(f.token));
    EXPECT_EQ(whole.header("cache-control").value_or(""), "no-store");
    EXPECT_EQ(whole.header("content-security-policy").value_or(""), "sandbox");
}

TEST(HttpFileRoutesTest, DownloadsShowOnlyHarmlessTypes) {
    auto f = file_server();
    struct Case {
        const char* name;
        const char* mime;
        const char* type;
        const char* disposition;
    };
    // Types that are not shown in the browser go out as application/octet-stream with
    // "attachment". The stored type has to match exactly: text/plain is shown inline, but the same
    // type with a charset parameter is not. For names outside ASCII, the plain filename gets one
    // underscore per character, not per byte, and filename* carries the full name percent-encoded.
    const Case cases[] = {
        {"a.svg", "image/svg+xml", "application/octet-stream", "attachment; filename=\"a.svg\"; filename*=UTF-8''a.svg"},
        {"a.html", "text/html", "application/octet-stream", "attachment; filename=\"a.html\"; filename*=UTF-8''a.html"},
        {"a.txt", "text/plain; charset=utf-8", "application/octet-stream",
         "attachment; filename=\"a.txt\"; filename*=UTF-8''a.txt"},
        {"a.mp4", "video/mp4", "video/mp4", "inline; filename=\"a.mp4\"; filename*=UTF-8''a.mp4"},
        {"R\xC3\xA9sum\xC3\xA9.txt", "text/plain", "text/plain",
         "inline; filename=\"R_sum_.txt\"; filename*=UTF-8''R%C3%A9sum%C3%A9.txt"},
        {"R\xC3\xA9sum\xC3\xA9.bin", "application/x-thing", "application/octet-stream",
         "attachment; filename=\"R_sum_.bin\"; filename*=UTF-8''R%C3%A9sum%C3%A9.bin"},
    };
    for (const auto& c : cases) {
        std::string id = store(f, c.name, c.mime, "some bytes of the file");
        auto r = testing::http_get(f.s->port, "/api/v1/files/" + id + "/download", with_token(f.token));
        EXPECT_EQ(r.status, 200) << c.mime;
        EXPECT_EQ(r.header("content-type").value_or(""), c.type) << c.mime;
        EXPECT_EQ(r.header("content-disposition").value_or(""), c.disposition) << c.mime;
    }
}

TEST(HttpFileRoutesTest, DownloadLinksOpenTheirFileUntilTheyExpire) {
    auto f = file_server();
    std::string id = store(f, "ten.txt", "text/plain", "0123456789");
    Context admin = kit_admin_context(f.s->kit);
    auto ticket = make_file_link(admin, id, "dl", 10, Json::object());
    ASSERT_TRUE(ticket);
    // Opening the link twice shows that using it does not spend it.
    for (int i = 0; i < 2; ++i) {
        auto r = testing::http_get(f.s->port, "/dl/" + *ticket);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, "0123456789");
        EXPECT_EQ(r.header("cache-control").value_or(""), "private, no-store");
        EXPECT_EQ(r.header("content-security-policy").value_or(""), "sandbox");
        EXPECT_EQ(r.header("x-frame-options").value_or(""), "DENY");
    }
    auto tile = make_file_link(admin, id, "tile", 600, Json::object());
    ASSERT_TRUE(tile);
    // None of these opens the file: a link made for another purpose, a made-up ticket, and the
    // hash of a ticket that is still good. They share one message, so the reply does not tell them
    // apart.
    for (const std::string& t : {*tile, std::string("vuo_nope"), sha256_hex(*ticket)}) {
        auto r = testing::http_get(f.s->port, "/dl/" + t);
        EXPECT_EQ(r.status, 404) << t;
        EXPECT_EQ(message_of(r), "this download link has expired") << t;
    }
    // Ten seconds on: the row's time is up.
    ASSERT_TRUE(db_run_statement(*f.s->kit.engine->db, "UPDATE kv SET expires_at = expires_at - 11 WHERE key = ?1",
                                 {file_link_key("dl", *ticket)}));
    auto expired = testing::http_get(f.s->port, "/dl/" + *ticket);
    EXPECT_EQ(expired.status, 404);
    EXPECT_EQ(message_of(expired), "this download link has expired");

    // The first link has expired, so a new one is needed to get past that check and reach the
    // missing data.
    auto fresh = make_file_link(admin, id, "dl", 600, Json::object());
    ASSERT_TRUE(fresh);
    // Only the bytes on disk are removed; the document stays, so the link still resolves and the
    // failure comes from opening the file.
    std::filesystem::remove(blob_path(f.s->kit.engine->config, id));
    auto missing = testing::http_get(f.s->port, "/dl/" + *fresh);
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(message_of(missing), "the file's data is missing");
}

TEST(HttpFileRoutesTest, DownloadsCompressOnlyWhatIsWorthIt) {
    auto f = file_server();
    // The same highly repetitive text is stored under every type, so a case that stays
    // uncompressed does so because of its type or range and not its content.
    std::string text(1 << 20, 'a');
    struct Case {
        const char* name;
        const char* mime;
        const char* range;
        bool compressed;
    };
    const Case cases[] = {
        {"t.txt", "text/plain", "", true},
        {"t.txt", "text/plain", "bytes=0-99", false},
        {"v.mp4", "video/mp4", "", false},
        {"z.zip", "application/zip", "", false},
        {"o.bin", "application/octet-stream", "", false},
    };
    for (const auto& c : cases) {
        std::string id = store(f, c.name, c.mime, text);
        std::vector<std::string> headers = {"authorization: Bearer " + f.token, "accept-encoding: gzip"};
        if (*c.range) headers.push_back(std::string("range: ") + c.range);
        // The raw reply is read so that the head and chunk framing can be examined as sent. The
        // "connection: close" header makes the server end the connection, which is what finishes
        // read_until_close.
        RawConnection raw(f.s->port);
        std::string request = "GET /api/v1/files/" + id + "/download HTTP/1.1\r\nhost: x\r\nconnection: close\r\n";
        for (const auto& h : headers) request += h + "\r\n";
        raw.send_all(request + "\r\n");
        auto [head, body] = testing::split_head(raw.read_until_close(5s));
        EXPECT_EQ(head.find("content-encoding: gzip") != std::string::npos, c.compressed) << c.mime << head;
        // A compressed reply is chunked, so the framing is removed before unpacking. An
        // uncompressed one must announce its length instead.
        if (c.compressed) {
            auto plain = testing::dechunk(body);
            ASSERT_TRUE(plain) << c.mime;
            EXPECT_EQ(testing::gunzip(*plain), text);
        } else {
            EXPECT_NE(head.find("content-length: "), std::string::npos) << c.mime << head;
        }
    }
}

}  // namespace
}  // namespace vuo
