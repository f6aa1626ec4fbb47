/*
 * Tests an event stream over raw sockets, then the channel's waker callbacks on their own. The
 * stream tests start a server with one extra route, open the stream as a fixed member, and emit
 * into the engine of the same process, so what reaches the socket shows how organisation,
 * permission and prefix filter events. A test has to read the response head before it emits,
 * because an event sent while the stream is still opening is lost. Raw reads keep the chunk
 * framing visible, which the keep-alive and end-of-stream checks rely on.
 */
#include <gtest/gtest.h>

#include <thread>

#include "kernel/engine/engine.h"
#include "surfaces/http/frame.h"
#include "tests/surfaces/http/http_client.h"
#include "tests/surfaces/http/server_fixture.h"

namespace vuo {
namespace {

using testing::RawConnection;

// A stream for a member of organisation "X" who may read roles but not jobs.
Reply open_test_stream(const AppState&, HttpRequest& req) {
    auto q = decode_query(req.query);
    if (!q) return error_response(q.error());
    Actor a;
    a.name = "member@example.com";
    a.user_id = "u-member";
    a.org_id = "X";
    // The "!" entry takes one permission back from the wildcard, so a job event can be hidden even
    // when its organisation matches.
    a.permissions = {"*", "!jobs:read"};
    std::string prefix = q->count("prefix") ? q->at("prefix") : "";
    // Opening goes through the pool like the real route, so events sent meanwhile are not seen.
    return BlockingWork([a, prefix]() -> Outcome { return EventStreamStart{a, prefix}; });
}

std::unique_ptr<testing::TestServer> stream_server(HttpServerOptions o = testing::quick_options()) {
    o.extra_routes = {testing::test_route("GET", "/api/v1/test-stream", open_test_stream)};
    return testing::start_test_server(std::move(o));
}

// Starts from the system context and replaces only the organisation, so a test can send as "X" or
// "Y" without signing in.
void emit(testing::TestServer& s, const std::string& name, std::optional<std::string> org, Json data) {
    Context ctx = kit_system_context(s.kit);
    ctx.actor.org_id = std::move(org);
    emit_event(ctx, name, data);
}

// The blank line that ends the request is appended straight after extra, so extra must be empty or
// whole header lines that each end in CRLF.
std::string open_stream(RawConnection& c, const std::string& query = "", const std::string& extra = "") {
    c.send_all("GET /api/v1/test-stream" + query + " HTTP/1.1\r\nhost: x\r\n" + extra + "\r\n");
    return c.read_until("\r\n\r\n", 3s);
}

TEST(HttpEventStreamTest, SendsVisibleEventsAsTheyHappen) {
    auto s = stream_server();
    RawConnection c(s->port);
    std::string head = open_stream(c, "", "accept-encoding: gzip, br\r\n");
    // rfind with position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(head.rfind("HTTP/1.1 200 ", 0), 0u) << head;
    EXPECT_NE(head.find("content-type: text/event-stream\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("cache-control: no-store\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("transfer-encoding: chunked\r\n"), std::string::npos) << head;
    // The request offered gzip and br, yet the stream must go out uncompressed.
    EXPECT_EQ(head.find("content-encoding"), std::string::npos) << head;
    EXPECT_NE(head.find("x-frame-options: DENY"), std::string::npos) << head;

    // The two events that must stay hidden go first. Once "r1" has arrived, a leaked one would
    // already be in the text read before it.
    emit(*s, "job.succeeded", "X", {{"title", "hidden: no jobs:read"}});
    emit(*s, "roles.created", "Y", {{"id", "other-org"}});
    emit(*s, "roles.created", "X", {{"id", "r1"}});
    std::string got = c.read_until("r1", 3s);
    EXPECT_EQ(got.find("hidden"), std::string::npos);
    EXPECT_EQ(got.find("other-org"), std::string::npos);
    auto msg = got.find("event: vuo\ndata: {\"at\":\"");
    ASSERT_NE(msg, std::string::npos) << got;
    EXPECT_NE(got.find(R"(","data":{"id":"r1"},"name":"roles.created"})"), std::string::npos) << got;
    // The first read may stop in the middle of the message, so the end is checked on both reads
    // joined together.
    std::string rest = c.read_until("\n\n", 1s);
    EXPECT_NE((got + rest).find("\"name\":\"roles.created\"}\n\n"), std::string::npos);
}

TEST(HttpEventStreamTest, PrefixAndKeepAlive) {
    auto o = testing::quick_options();
    o.keep_alive = 400ms;
    auto s = stream_server(o);
    RawConnection c(s->port);
    // The prefix is compared as plain text, not by whole name parts: "roles.up" lets roles.updated
    // through and stops roles.created.
    open_stream(c, "?prefix=roles.up");
    emit(*s, "roles.created", "X", {{"id", "skipped"}});
    emit(*s, "roles.updated", "X", {{"id", "kept"}});
    std::string got = c.read_until("kept", 2s);
    EXPECT_EQ(got.find("skipped"), std::string::npos);
    EXPECT_NE(got.find("kept"), std::string::npos);
    // Nothing to send for a while: a comment, framed as its own chunk.
    auto t0 = std::chrono::steady_clock::now();
    // The chunk size 3 counts the colon and two newlines; the final CRLF closes the chunk.
    std::string quiet = c.read_until("3\r\n:\n\n\r\n", 2s);
    EXPECT_NE(quiet.find("3\r\n:\n\n\r\n"), std::string::npos) << quiet;
    // The clock starts after "kept" was read, a little later than the stream's last send, so the
    // bound is 300 ms rather than the full 400.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms);
}

TEST(HttpEventStreamTest, AReaderThatFallsBehindGetsTheNewerEvents) {
    auto s = stream_server();
    RawConnection c(s->port);
    open_stream(c);
    // Far more than the channel keeps, sent faster than the stream drains them.
    for (int i = 0; i < 3000; ++i) emit(*s, "roles.updated", "X", {{"n", i}});
    // The quotes make this value distinct from the numbers before it. The test asks only that the
    // newest event arrives, not which earlier ones were dropped.
    emit(*s, "roles.updated", "X", {{"n", "last"}});
    std::string got = c.read_until("\"last\"", 5s);
    EXPECT_NE(got.find("\"last\""), std::string::npos);
}

TEST(HttpEventStreamTest, EndsWithTheServerOrTheEngine) {
    {
        auto s = stream_server();
        RawConnection c(s->port);
        open_stream(c);
        auto t0 = std::chrono::steady_clock::now();
        s->stop();
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);  // a stream does not wait for the deadline
        std::string tail = c.read_until_close(2s);
        // A zero-length chunk is how a chunked body says it is complete; a bare disconnect would
        // leave it out.
        EXPECT_NE(tail.find("0\r\n\r\n"), std::string::npos) << tail;  // the body finishes properly
    }
    {
        auto s = stream_server();
        RawConnection c(s->port);
        open_stream(c);
        // Here the server keeps running and only the engine's channel closes, which must end the
        // stream just the same.
        s->kit.engine->events.close();
        std::string tail = c.read_until_close(2s);
        EXPECT_NE(tail.find("0\r\n\r\n"), std::string::npos) << tail;
    }
}

TEST(HttpEventStreamTest, HeadAndOldClients) {
    auto s = stream_server();
    auto head = testing::http_call(s->port, testing::HttpCall{"HEAD", "/api/v1/test-stream"});
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("content-type"), "text/event-stream");
    EXPECT_TRUE(head.body.empty());

    RawConnection c(s->port);
    // HTTP/1.0 has no chunked encoding, so the events must follow the head as plain bytes.
    c.send_all("GET /api/v1/test-stream HTTP/1.0\r\n\r\n");
    std::string h = c.read_until("\r\n\r\n", 2s);
    EXPECT_EQ(h.rfind("HTTP/1.0 200 ", 0), 0u);
    EXPECT_EQ(h.find("transfer-encoding"), std::string::npos);
    emit(*s, "roles.created", "X", {{"id", "plain"}});
    std::string got = c.read_until("\n\n", 2s);
    EXPECT_NE(got.find("event: vuo\ndata: {"), std::string::npos) << got;
}

TEST(HttpEventWakeTest, WakersRunAfterSendsUntilRemoved) {
    EventChannel channel;
    std::atomic<int> woken{0};
    auto id = channel.add_waker([&] { ++woken; });
    EventReceiver r = channel.subscribe();
    channel.send(Event{"a.b", std::nullopt, "t", Json::object()});
    // The count is read with no wait, so the waker must have run by the time send returns.
    EXPECT_EQ(woken.load(), 1);
    EXPECT_EQ(r.try_read().kind, EventRead::Kind::event);  // the event is there when the waker runs
    channel.remove_waker(id);
    channel.send(Event{"a.c", std::nullopt, "t", Json::object()});
    EXPECT_EQ(woken.load(), 1);
    channel.add_waker([&] { woken += 10; });
    channel.close();
    // The removed waker adds nothing and closing runs the second one once: 1 + 10 = 11.
    EXPECT_EQ(woken.load(), 11);
}

}  // namespace
}  // namespace vuo
