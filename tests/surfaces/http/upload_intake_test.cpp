#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "kernel/accounts/secrets.h"
#include "surfaces/http/upload_channel.h"
#include "tests/surfaces/http/http_client.h"
#include "tests/surfaces/http/server_fixture.h"

namespace vuo {
namespace {

using testing::RawConnection;

// A streamed route whose writer is the test's.
Route upload_route(std::string pattern, std::function<Result<Json>(UploadChannel&)> write) {
    Route r;
    r.methods = {"PUT"};
    r.pattern = std::move(pattern);
    r.body = BodyMode::streamed;
    r.body_limit = std::nullopt;
    r.handler = [write](const AppState&, HttpRequest&) -> Reply { return UploadStart{write, 201}; };
    return r;
}

// Takes every chunk, slowly when asked (so the network side must wait for room), and answers what it got.
Result<Json> digest_writer(UploadChannel& channel, std::chrono::milliseconds pause) {
    std::string all;
    for (;;) {
        UploadMessage m = channel.next();
        if (m.kind == UploadMessage::Kind::interrupted) return invalid("the upload was interrupted");
        if (m.kind == UploadMessage::Kind::end) break;
        all += m.bytes;
        std::this_thread::sleep_for(pause);
    }
    return Json{{"sha256", sha256_hex(all)}, {"size", all.size()}};
}

struct IntakeServer {
    std::atomic<bool> interrupted{false};
    std::unique_ptr<testing::TestServer> s;
    IntakeServer() : IntakeServer(testing::quick_options()) {}
    explicit IntakeServer(HttpServerOptions o) {
        o.extra_routes = {
            upload_route("/test/upload", [](UploadChannel& c) { return digest_writer(c, 0ms); }),
            upload_route("/test/slow", [](UploadChannel& c) { return digest_writer(c, 20ms); }),
            upload_route("/test/refuse",
                         [](UploadChannel& c) -> Result<Json> {
                             c.next();  // the first chunk is enough to say no
                             return invalid("no thank you");
                         }),
            upload_route("/test/throw",
                         [](UploadChannel& c) -> Result<Json> {
                             c.next();
                             throw std::runtime_error("disk on fire");
                         }),
            upload_route("/test/watch",
                         [this](UploadChannel& c) -> Result<Json> {
                             for (;;) {
                                 UploadMessage m = c.next();
                                 if (m.kind == UploadMessage::Kind::interrupted) {
                                     interrupted = true;
                                     return invalid("the upload was interrupted");
                                 }
                                 if (m.kind == UploadMessage::Kind::end) return Json::object();
                             }
                         }),
        };
        s = testing::start_test_server(std::move(o));
    }
};

TEST(HttpUploadIntakeTest, TheWriterGetsTheWholeBodyInOrder) {
    IntakeServer is;
    std::string bytes;
    for (int i = 0; i < 3000000; ++i) bytes.push_back(static_cast<char>(i * 7 % 251));
    for (const char* path : {"/test/upload", "/test/slow"}) {
        auto r = testing::http_call(is.s->port, testing::HttpCall{"PUT", path, {}, bytes});
        EXPECT_EQ(r.status, 201) << path;
        EXPECT_EQ(r.body, Json({{"sha256", sha256_hex(bytes)}, {"size", bytes.size()}}).dump()) << path;
    }
    // Chunked, announced with an Expect: the 100 comes first, then the answer, on a connection that stays.
    RawConnection c(is.s->port);
    c.send_all("PUT /test/upload HTTP/1.1\r\nhost: x\r\ntransfer-encoding: chunked\r\nexpect: 100-continue\r\n\r\n");
    EXPECT_NE(c.read_until("\r\n\r\n", 3s).find("HTTP/1.1 100 Continue"), std::string::npos);
    c.send_all("5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n");
    std::string answer = c.read_until(R"("size":11})", 3s);
    EXPECT_NE(answer.find("HTTP/1.1 201 "), std::string::npos) << answer;
    EXPECT_NE(answer.find(sha256_hex("hello world")), std::string::npos) << answer;
    c.send_all("PUT /test/upload HTTP/1.1\r\nhost: x\r\ncontent-length: 0\r\n\r\n");
    EXPECT_NE(c.read_until(R"("size":0})", 3s).find(sha256_hex("")), std::string::npos);
}

TEST(HttpUploadIntakeTest, AWriterThatStopsEarlyIsAnsweredWithoutTheRest) {
    // Every step waits for what the other side does, never for a time: the answer comes while the client
    // holds back the rest of the body, and the server closes once the client has stopped sending. The
    // time-outs are longer than any wait here, so none of them decides.
    auto o = testing::quick_options();
    o.linger = 60s;
    o.progress_timeout = 60s;
    IntakeServer is(o);
    for (std::size_t sent : {std::size_t{100000}, std::size_t{10}}) {
        RawConnection c(is.s->port);
        c.send_all("PUT /test/refuse HTTP/1.1\r\nhost: x\r\ncontent-length: 50000000\r\n\r\n" + std::string(sent, 'a'));
        std::string raw = c.read_until("no thank you", 30s);
        EXPECT_EQ(raw.rfind("HTTP/1.1 400 ", 0), 0u) << sent << ": " << raw.substr(0, 300);
        EXPECT_NE(raw.find("connection: close"), std::string::npos) << sent;
        // The client may keep writing for a while and still reads the answer.
        EXPECT_TRUE(c.send_all(std::string(1 << 20, 'a'))) << sent;
        c.shutdown_send();
        EXPECT_TRUE(c.closed_within(30s)) << sent;
    }
}

TEST(HttpUploadIntakeTest, AWriterThatThrowsIsAnInternalError) {
    IntakeServer is;
    ::testing::internal::CaptureStderr();
    auto thrown = testing::http_call(is.s->port, testing::HttpCall{"PUT", "/test/throw", {}, std::string(100000, 'z')});
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(thrown.status, 500);
    EXPECT_EQ(thrown.body, R"({"error":{"code":"internal","message":"internal error"}})");
    EXPECT_NE(err.find("internal error: the upload stopped unexpectedly"), std::string::npos) << err;
    EXPECT_EQ(testing::http_get(is.s->port, "/healthz").status, 200);
}

TEST(HttpUploadIntakeTest, ABodyThatBreaksOffInterruptsTheWriter) {
    IntakeServer is;
    {
        RawConnection c(is.s->port);
        c.send_all("PUT /test/watch HTTP/1.1\r\nhost: x\r\ncontent-length: 900000\r\n\r\n" + std::string(300000, 'y'));
        std::this_thread::sleep_for(100ms);
    }
    for (int i = 0; i < 100 && !is.interrupted; ++i) std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(is.interrupted);

    // At the stop deadline an upload still in progress counts as broken off too.
    is.interrupted = false;
    RawConnection slow(is.s->port);
    slow.send_all("PUT /test/watch HTTP/1.1\r\nhost: x\r\ncontent-length: 900000\r\n\r\n" + std::string(1000, 'y'));
    std::this_thread::sleep_for(100ms);
    is.s->stop();
    EXPECT_TRUE(is.interrupted);
}

}  // namespace
}  // namespace vuo
