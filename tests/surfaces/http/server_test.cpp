/*
 * Exercises the HTTP server over real loopback connections: routing, body limits, headers,
 * compression, timeouts, failures and stopping. Each test starts its own server through
 * server_with_routes, which adds a few small routes that echo sizes, return text, throw or work
 * slowly. Ordinary requests go through http_call, while RawConnection is used where the exact
 * bytes, their timing or the closing of the connection matter. Tests that depend on a timeout set
 * it themselves, and their time bounds are chosen around those values.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "surfaces/http/frame.h"
#include "surfaces/http/security_headers.h"
#include "tests/surfaces/http/http_client.h"
#include "tests/surfaces/http/server_fixture.h"

namespace vuo {
namespace {

using testing::HttpCall;
using testing::RawConnection;

// The same n gives the same text each time, so a test can rebuild what the route sent and compare.
// Whole blocks of at least 65536 bytes are appended and the excess cut off: for 5000, one block is
// added and shortened. The reserve covers that overshoot, so the string does not grow again on the
// way.
std::string text_of(std::size_t n) {
    static const std::string block = [] {
        std::string b;
        const char* words[] = {"raster ", "tile ", "source ", "feature ", "map "};
        for (std::size_t i = 0; b.size() < 65536; ++i) b += words[i % 5];
        return b;
    }();
    std::string out;
    out.reserve(n + block.size());
    while (out.size() < n) out += block;
    out.resize(n);
    return out;
}

Reply echo_size(const AppState&, HttpRequest& req) {
    return json_answer(200, Json{{"size", req.body.size()}, {"head", req.head}});
}

Reply text_answer(const AppState&, HttpRequest& req) {
    auto q = decode_query(req.query);
    // An undecodable query is answered here as an error, which RouterRefusalsAreJson checks with
    // %FF.
    if (!q) return error_response(q.error());
    std::size_t n = std::stoul(q->count("size") ? q->at("size") : "100");
    HttpResponse r = text_response(200, text_of(n));
    // Set so that the compression test can see it kept on a plain answer and dropped from a
    // compressed one.
    r.headers.emplace_back("accept-ranges", "bytes");
    return r;
}

Reply part_answer(const AppState&, HttpRequest& req) {
    // The u32 in the route's pattern has already turned away letters and numbers above 4294967295,
    // so stoul gets digits it can hold.
    return json_answer(200, Json{{"n", std::stoul(req.params.at("n"))}, {"size", req.body.size()}});
}

// Counters shared by a test and the /test/slow route. The route's lambdas hold their own
// shared_ptr, so the counters live as long as any work that uses them.
struct Slow {
    std::atomic<int> started{0};
    std::atomic<int> finished{0};
};

std::vector<Route> test_routes(std::shared_ptr<Slow> slow) {
    using testing::test_route;
    // The parts route has its own limit of 136314880 bytes, which is 130 MiB; the others take
    // test_route's default. Of the two throwing routes, one fails inside the blocking work and the
    // other in the handler itself, before any work is handed over.
    return {
        test_route("POST", "/test/echo", echo_size),
        test_route("GET", "/test/text", text_answer),
        test_route("PUT", "/test/parts/{n:u32}", part_answer, 136314880),
        test_route("GET", "/test/throw",
                   [](const AppState&, HttpRequest&) -> Reply {
                       return BlockingWork([]() -> Outcome { throw std::runtime_error("boom"); });
                   }),
        test_route("GET", "/test/front-throw",
                   [](const AppState&, HttpRequest&) -> Reply { throw std::runtime_error("front"); }),
        test_route("GET", "/test/slow",
                   [slow](const AppState&, HttpRequest&) -> Reply {
                       return BlockingWork([slow]() -> Outcome {
                           ++slow->started;
                           std::this_thread::sleep_for(1200ms);
                           ++slow->finished;
                           // The padding leaves the server a large answer to write after the work
                           // has ended, so a stop has to wait for the sending too.
                           return json_answer(200, Json{{"done", true}, {"pad", text_of(200000)}});
                       });
                   }),
    };
}

std::unique_ptr<testing::TestServer> server_with_routes(std::shared_ptr<Slow> slow = std::make_shared<Slow>(),
                                                        HttpServerOptions o = testing::quick_options()) {
    // Replaces any extra routes already in the options.
    o.extra_routes = test_routes(std::move(slow));
    return testing::start_test_server(std::move(o));
}

void expect_security_headers(const testing::HttpResult& r, const std::string& what) {
    EXPECT_EQ(r.header("x-content-type-options"), "nosniff") << what;
    EXPECT_EQ(r.header("referrer-policy"), "no-referrer") << what;
    EXPECT_EQ(r.header("x-frame-options"), "DENY") << what;
    EXPECT_EQ(r.header("permissions-policy"), "camera=(), microphone=(), geolocation=()") << what;
    // rfind from position 0 matches only at the start of the name, so this fails on any header
    // that begins with access-control-.
    for (const auto& [name, value] : r.headers) EXPECT_NE(name.rfind("access-control-", 0), 0u) << what << " " << name;
}

TEST(HttpServerTest, HealthzAnswersOnItsOwnThread) {
    auto s = server_with_routes();
    auto r = testing::http_get(s->port, "/healthz", {"accept-encoding: gzip, br"});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"ok":true,"version":"0.2.0"})");
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_FALSE(r.header("content-encoding"));  // 29 bytes are never worth it
    EXPECT_FALSE(r.header("cache-control"));

    // HEAD reports the length GET would have, 29 bytes, and sends no body. A version text of
    // another length would change this number.
    auto head = testing::http_call(s->port, HttpCall{"HEAD", "/healthz", {}, std::nullopt});
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("content-length"), "29");
    EXPECT_TRUE(head.body.empty());

    // The server runs inside the test process, so its thread shows up among this process's own.
    auto names = testing::thread_names();
    EXPECT_NE(std::find(names.begin(), names.end(), "vuo-http"), names.end());
}

TEST(HttpServerTest, EveryAnswerCarriesTheSecurityHeaders) {
    auto s = server_with_routes();
    struct Case {
        HttpCall call;
        long status;
        bool api;
    };
    // Covers successes and refusals from different places: the router, the body limit, the static
    // files and the API prefix. The body of 4194305 bytes is one over the limit. Where api is true
    // the answer must also forbid caching, even though it is a 404.
    std::vector<Case> cases = {
        {{"GET", "/healthz"}, 200, false},
        {{"GET", "/"}, 200, false},
        {{"DELETE", "/healthz"}, 405, false},
        {{"POST", "/test/echo", {}, std::string(4194305, ' ')}, 413, false},
        {{"GET", "/missing.js"}, 404, false},
        {{"GET", "/api/v1/nowhere/at/all/here"}, 404, true},
        {{"GET", "/api/"}, 404, true},
        {{"POST", "/api/x/y/z/w"}, 404, true},
    };
    for (const auto& c : cases) {
        auto r = testing::http_call(s->port, c.call);
        std::string what = c.call.method + " " + c.call.path;
        EXPECT_EQ(r.status, c.status) << what;
        expect_security_headers(r, what);
        if (c.api) {
            EXPECT_EQ(r.header("cache-control"), "no-store") << what;
        }
    }
    // The content security policy belongs to the page; the stylesheet and the health answer must
    // not carry it.
    auto root = testing::http_get(s->port, "/");
    EXPECT_EQ(root.header("content-security-policy"), kContentSecurityPolicy);
    EXPECT_EQ(root.header("cache-control"), "no-cache");
    EXPECT_FALSE(testing::http_get(s->port, "/app.css").header("content-security-policy"));
    EXPECT_FALSE(testing::http_get(s->port, "/healthz").header("content-security-policy"));
    auto api = testing::http_get(s->port, "/api/v1/a/b/c/d/e");
    EXPECT_EQ(api.header("content-type"), "application/json");
    EXPECT_EQ(api.body, R"({"error":{"code":"not_found","message":"there is no such API route"}})");
}

TEST(HttpServerTest, RouterRefusalsAreJson) {
    auto s = server_with_routes();
    auto wrong = testing::http_call(s->port, HttpCall{"POST", "/healthz"});
    EXPECT_EQ(wrong.status, 405);
    // A GET route takes HEAD as well, so both are listed. The POST route below lists POST alone
    // and refuses HEAD and OPTIONS with 405.
    EXPECT_EQ(wrong.header("allow"), "GET, HEAD");
    EXPECT_EQ(wrong.header("content-type"), "application/json");
    EXPECT_EQ(wrong.body, R"({"error":{"code":"invalid","message":"This address does not take POST. It takes GET, HEAD."}})");
    auto options = testing::http_call(s->port, HttpCall{"OPTIONS", "/test/echo"});
    EXPECT_EQ(options.status, 405);
    EXPECT_EQ(options.header("allow"), "POST");
    auto head = testing::http_call(s->port, HttpCall{"HEAD", "/test/echo"});
    EXPECT_EQ(head.status, 405);
    EXPECT_TRUE(head.body.empty());

    // Three ways to miss a u32: not a number, 4294967296 which is one above the largest value, and
    // a byte that is not valid UTF-8 once decoded.
    for (const char* path : {"/test/parts/abc", "/test/parts/4294967296", "/test/parts/%FF"}) {
        auto r = testing::http_call(s->port, HttpCall{"PUT", path, {}, std::string("x")});
        EXPECT_EQ(r.status, 400) << path;
        EXPECT_EQ(r.header("content-type"), "application/json") << path;
        EXPECT_EQ(testing::message_of(r).rfind("Invalid URL: ", 0), 0u) << path << ": " << r.body;
    }
    auto q = testing::http_get(s->port, "/test/text?size=%FF");
    EXPECT_EQ(q.status, 400);
    EXPECT_EQ(q.body, R"({"error":{"code":"invalid","message":"Failed to deserialize query string: invalid UTF-8"}})");
}

TEST(HttpServerTest, BodiesAreReadWithinTheRoutesLimit) {
    auto s = server_with_routes();
    // The limit is inclusive: 4194304 bytes pass here, and one more is refused below.
    auto at_limit = testing::http_call(s->port, HttpCall{"POST", "/test/echo", {}, std::string(4194304, ' ')});
    EXPECT_EQ(at_limit.status, 200);
    EXPECT_EQ(Json::parse(at_limit.body)["size"], 4194304);

    const std::string refusal =
        R"({"error":{"code":"invalid","message":"Failed to buffer the request body: length limit exceeded"}})";
    auto over = testing::http_call(s->port, HttpCall{"POST", "/test/echo", {}, std::string(4194305, ' ')});
    EXPECT_EQ(over.status, 413);
    EXPECT_EQ(over.header("content-type"), "application/json");
    EXPECT_EQ(over.body, refusal);
    // The rest of the refused body may still be on its way, so the connection cannot be used for
    // another request.
    EXPECT_EQ(over.header("connection"), "close");

    // A chunked body announces no total length, so the limit has to be found by counting while
    // reading. The answer must be the same.
    auto chunked = testing::http_call(
        s->port, HttpCall{"POST", "/test/echo", {"transfer-encoding: chunked"}, std::string(4194305, ' ')});
    EXPECT_EQ(chunked.status, 413);
    EXPECT_EQ(chunked.body, refusal);

    // 5 MiB is more than the default allows but well within this route's own limit; the next call
    // goes one byte over that.
    auto part = testing::http_call(s->port, HttpCall{"PUT", "/test/parts/1", {}, std::string(5242880, 'p')});
    EXPECT_EQ(part.status, 200);
    EXPECT_EQ(part.body, R"({"n":1,"size":5242880})");
    auto part_over = testing::http_call(s->port, HttpCall{"PUT", "/test/parts/2", {}, std::string(136314881, 'p')});
    EXPECT_EQ(part_over.status, 413);
}

TEST(HttpServerTest, ARefusedClientReadsTheAnswerNotAReset) {
    auto s = server_with_routes();
    // The client writes the whole body before it reads anything.
    RawConnection c(s->port);
    ASSERT_TRUE(c.connected());
    std::string body(5000000, 'a');
    // TCP may answer a close with unread input by a reset, and the client could then lose the
    // reply. The whole send must succeed and the 413 must still be readable afterwards.
    ASSERT_TRUE(c.send_all("POST /test/echo HTTP/1.1\r\nhost: x\r\ncontent-length: 5000000\r\n\r\n" + body));
    std::string raw = c.read_until_close(5s);
    EXPECT_EQ(raw.rfind("HTTP/1.1 413 ", 0), 0u) << raw.substr(0, 200);
    EXPECT_NE(raw.find("length limit exceeded"), std::string::npos);
}

TEST(HttpServerTest, ContinueComesOnlyBeforeABodyThatWillBeRead) {
    auto s = server_with_routes();
    {
        RawConnection c(s->port);
        ASSERT_TRUE(c.send_all("POST /test/echo HTTP/1.1\r\nhost: x\r\nexpect: 100-continue\r\ncontent-length: 5\r\n\r\n"));
        std::string first = c.read_until("\r\n\r\n", 3s);
        // Nothing but the interim answer may arrive yet, as the body has not been sent.
        EXPECT_EQ(first, "HTTP/1.1 100 Continue\r\n\r\n");
        ASSERT_TRUE(c.send_all("hello"));
        std::string answer = c.read_until("}", 3s);
        EXPECT_EQ(answer.rfind("HTTP/1.1 200 ", 0), 0u) << answer;
        EXPECT_NE(answer.find(R"({"head":false,"size":5})"), std::string::npos) << answer;
    }
    {
        RawConnection c(s->port);
        // The announced length is already over the limit, so the refusal must come from the head
        // alone; the client never sends the body.
        ASSERT_TRUE(c.send_all("POST /test/echo HTTP/1.1\r\nhost: x\r\nexpect: 100-continue\r\ncontent-length: 5000000\r\n\r\n"));
        std::string raw = c.read_until_close(3s);
        EXPECT_EQ(raw.rfind("HTTP/1.1 413 ", 0), 0u) << raw;
        EXPECT_EQ(raw.find("100 Continue"), std::string::npos);
    }
    {
        // A route that reads no body never asks for one.
        RawConnection c(s->port);
        ASSERT_TRUE(c.send_all("GET /healthz HTTP/1.1\r\nhost: x\r\nexpect: 100-continue\r\ncontent-length: 5\r\n\r\n"));
        std::string raw = c.read_until_close(3s);
        EXPECT_EQ(raw.rfind("HTTP/1.1 200 ", 0), 0u) << raw;
        // The five announced bytes were never read, so the server could not tell them from a next
        // request and has to close.
        EXPECT_NE(raw.find("connection: close"), std::string::npos) << raw;
    }
}

TEST(HttpServerTest, HeadsMustBeSmallAndPrompt) {
    auto o = testing::quick_options();
    o.head_timeout = 700ms;
    o.idle_timeout = 900ms;
    auto s = server_with_routes(std::make_shared<Slow>(), o);
    {
        RawConnection c(s->port);
        std::string big = "GET /healthz HTTP/1.1\r\nhost: x\r\nx-pad: " + std::string(70000, 'p') + "\r\n\r\n";
        // The result is not asserted, because the server may refuse before it has taken in the
        // whole head.
        c.send_all(big);
        std::string raw = c.read_until_close(3s);
        EXPECT_EQ(raw.rfind("HTTP/1.1 431 ", 0), 0u) << raw.substr(0, 100);
    }
    {
        RawConnection c(s->port);
        ASSERT_TRUE(c.send_all("GET /healthz HTTP/1.1\r\nhost"));
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_TRUE(c.closed_within(3s));
        // The head is left unfinished, so the 700 ms head timeout ends it. The lower bound is
        // looser because the server's clock may start before t0.
        EXPECT_GE(std::chrono::steady_clock::now() - t0, 500ms);
    }
    {
        // A kept connection serves its next request, then closes when left idle.
        RawConnection c(s->port);
        ASSERT_TRUE(c.send_all("GET /healthz HTTP/1.1\r\nhost: x\r\n\r\n"));
        EXPECT_NE(c.read_until("}", 2s).find("\"ok\":true"), std::string::npos);
        // Well inside the 900 ms idle timeout, so the second request must still be served.
        std::this_thread::sleep_for(400ms);
        ASSERT_TRUE(c.send_all("GET /healthz HTTP/1.1\r\nhost: x\r\n\r\n"));
        EXPECT_NE(c.read_until("}", 2s).find("\"ok\":true"), std::string::npos);
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_TRUE(c.closed_within(3s));
        // Shows that the second request started the idle time afresh: counted from the first
        // answer, only about 500 ms would have been left.
        EXPECT_GE(std::chrono::steady_clock::now() - t0, 800ms);
    }
    {
        // HTTP/1.0 closes after its answer unless it asks to stay.
        RawConnection c(s->port);
        ASSERT_TRUE(c.send_all("GET /healthz HTTP/1.0\r\n\r\n"));
        std::string raw = c.read_until_close(2s);
        EXPECT_EQ(raw.rfind("HTTP/1.0 200 ", 0), 0u) << raw;
    }
}

TEST(HttpServerTest, CompressesWhatTheClientAcceptsBest) {
    auto s = server_with_routes();
    const std::string plain = text_of(5000);
    struct Case {
        const char* accept;
        const char* coding;  // empty: none
    };
    // In the fourth case br wins by its higher q although gzip is listed first. A q of 0 refuses
    // gzip, which leaves no coding to use.
    const Case cases[] = {{"br", "br"},           {"gzip", "gzip"},         {"deflate", "deflate"},
                          {"gzip;q=0.5, br;q=0.9", "br"}, {"gzip;q=0", ""}, {"identity", ""}};
    for (const auto& c : cases) {
        auto r = testing::http_get(s->port, "/test/text?size=5000", {std::string("accept-encoding: ") + c.accept});
        ASSERT_EQ(r.status, 200) << c.accept;
        if (*c.coding == 0) {
            EXPECT_FALSE(r.header("content-encoding")) << c.accept;
            EXPECT_EQ(r.body, plain) << c.accept;
            EXPECT_EQ(r.header("accept-ranges"), "bytes");
            continue;
        }
        EXPECT_EQ(r.header("content-encoding"), c.coding) << c.accept;
        // Caches need this to keep the codings apart. Byte ranges of the plain text would not fit
        // the compressed body, so accept-ranges has to go.
        EXPECT_NE(r.header("vary").value_or("").find("accept-encoding"), std::string::npos) << c.accept;
        EXPECT_FALSE(r.header("accept-ranges")) << c.accept;
        EXPECT_EQ(r.header("content-length"), std::to_string(r.body.size())) << c.accept;
        std::string decoded = std::string(c.coding) == "br"     ? testing::unbrotli(r.body)
                              : std::string(c.coding) == "gzip" ? testing::gunzip(r.body)
                                                                : testing::inflate_zlib(r.body);
        EXPECT_EQ(decoded, plain) << c.accept;
    }
    // HEAD is answered as if uncompressed, with the plain length of 5000, even when the client
    // accepts gzip.
    auto head = testing::http_call(s->port, HttpCall{"HEAD", "/test/text?size=5000", {"accept-encoding: gzip"}});
    EXPECT_EQ(head.status, 200);
    EXPECT_FALSE(head.header("content-encoding"));
    EXPECT_EQ(head.header("content-length"), "5000");
}

TEST(HttpServerTest, AFailureOnThePoolIsAnInternalErrorAndTheServerGoesOn) {
    auto s = server_with_routes();
    for (const char* path : {"/test/throw", "/test/front-throw"}) {
        ::testing::internal::CaptureStderr();
        auto r = testing::http_get(s->port, path);
        // The server shares this process, so its log line lands in the captured stderr. The client
        // gets only the general message, without the exception's text.
        std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(r.status, 500) << path;
        EXPECT_EQ(r.body, R"({"error":{"code":"internal","message":"internal error"}})") << path;
        EXPECT_NE(err.find("internal error: a request handler stopped unexpectedly"), std::string::npos) << err;
        EXPECT_EQ(testing::http_get(s->port, "/healthz").status, 200);
    }
}

TEST(HttpServerTest, StopFinishesWorkInProgressAndRefusesNewConnections) {
    auto slow = std::make_shared<Slow>();
    // A deadline far beyond the work's 1.2 s, so a busy machine cannot blur which one ended the stop.
    auto o = testing::quick_options();
    o.stop_deadline = 6s;
    auto s = server_with_routes(slow, o);
    // Has one finished request behind it, so it is a kept connection with nothing in progress when
    // the stop begins.
    RawConnection idle(s->port);
    ASSERT_TRUE(idle.send_all("GET /healthz HTTP/1.1\r\nhost: x\r\n\r\n"));
    ASSERT_NE(idle.read_until("}", 2s).find("\"ok\":true"), std::string::npos);

    testing::HttpResult slow_answer;
    std::thread client([&] { slow_answer = testing::http_get(s->port, "/test/slow"); });
    while (slow->started.load() == 0) std::this_thread::sleep_for(5ms);
    // The work has started by now, so the stop is sure to meet it unfinished.
    auto t0 = std::chrono::steady_clock::now();
    s->stop();
    client.join();
    EXPECT_EQ(slow_answer.status, 200);
    EXPECT_EQ(Json::parse(slow_answer.body)["done"], true);
    EXPECT_EQ(slow_answer.header("connection"), "close");
    EXPECT_EQ(slow->finished.load(), 1);
    // Four seconds lies between the 1.2 s of work and the 6 s deadline, so passing means the stop
    // did not wait the deadline out.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);  // the work's own time, not the deadline
    EXPECT_TRUE(idle.closed_within(100ms));
    EXPECT_TRUE(testing::connect_refused(s->port));
}

TEST(HttpServerTest, StopClosesWhatIsStillOpenAtTheDeadline) {
    auto o = testing::quick_options();
    o.stop_deadline = 700ms;
    // Longer than the whole test, so only the stop deadline can end the stalled answer.
    o.progress_timeout = 30s;
    auto s = server_with_routes(std::make_shared<Slow>(), o);
    // This client asks for 60 MB and reads nothing, so the answer cannot finish by itself.
    RawConnection stalled(s->port);
    ASSERT_TRUE(stalled.send_all("GET /test/text?size=60000000 HTTP/1.1\r\nhost: x\r\n\r\n"));
    // Gives the server time to begin the answer and get stuck on the client that does not read.
    std::this_thread::sleep_for(300ms);
    auto t0 = std::chrono::steady_clock::now();
    s->stop();
    auto took = std::chrono::steady_clock::now() - t0;
    // Just under the 700 ms deadline: the stop must give the answer its time. The upper bound
    // shows that it does not wait for the 30 s progress timeout.
    EXPECT_GE(took, 600ms);
    EXPECT_LT(took, 3s);
}

}  // namespace
}  // namespace vuo
