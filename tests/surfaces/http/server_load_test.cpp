/*
 * Checks that requests blocked in engine work do not keep the server from answering others. Two
 * hundred clients call a route whose work waits on a shared Barrier; while they are held, a health
 * check and an event stream must still be answered. Releasing the barrier then lets every client
 * finish, and their answers are counted.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "surfaces/http/frame.h"
#include "tests/surfaces/http/http_client.h"
#include "tests/surfaces/http/server_fixture.h"

namespace vuo {
namespace {

// Engine work that waits until the test lets it go.
struct Barrier {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    // Atomic because the test polls it without taking the mutex.
    std::atomic<int> waiting{0};
    void pass() {
        std::unique_lock<std::mutex> lock(m);
        ++waiting;
        // Waiting gives up the mutex, so further callers can enter and be counted. Once open is
        // set it stays set, and later callers go straight through.
        cv.wait(lock, [&] { return open; });
    }
    void release() {
        std::lock_guard<std::mutex> g(m);
        open = true;
        cv.notify_all();
    }
};

TEST(HttpServerLoadTest, WorkWaitingOnThePoolDoesNotHoldUpOtherRequests) {
    auto barrier = std::make_shared<Barrier>();
    auto o = testing::quick_options();
    o.idle_timeout = 30s;
    o.extra_routes = {
        testing::test_route("GET", "/test/barrier",
                            [barrier](const AppState&, HttpRequest&) -> Reply {
                                return BlockingWork([barrier]() -> Outcome {
                                    barrier->pass();
                                    return json_answer(200, Json{{"passed", true}});
                                });
                            }),
        testing::test_route("GET", "/test/stream",
                            [](const AppState&, HttpRequest&) -> Reply { return EventStreamStart{system_actor(), ""}; }),
    };
    auto s = testing::start_test_server(std::move(o));
    constexpr int kWaiting = 200;
    std::atomic<int> passed{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < kWaiting; ++i) {
        clients.emplace_back([&] {
            auto r = testing::http_call(s->port, testing::HttpCall{"GET", "/test/barrier", {}, std::nullopt, 60000});
            if (r.status == 200 && r.body == R"({"passed":true})") ++passed;
        });
    }
    // Waits up to about ten seconds until all 200 pieces of work are inside the barrier at the
    // same moment.
    for (int i = 0; i < 1000 && barrier->waiting.load() < kWaiting; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(barrier->waiting.load(), kWaiting);

    EXPECT_EQ(testing::http_get(s->port, "/healthz").status, 200);
    testing::RawConnection stream(s->port);
    stream.send_all("GET /test/stream HTTP/1.1\r\nhost: x\r\n\r\n");
    // Reads only as far as the end of the head, because a stream's body need not end.
    EXPECT_NE(stream.read_until("\r\n\r\n", 3s).find("200 OK"), std::string::npos);
    // Still zero, so both answers above came while every client was held.
    EXPECT_EQ(passed.load(), 0);

    barrier->release();
    for (auto& t : clients) t.join();
    EXPECT_EQ(passed.load(), kWaiting);
}

}  // namespace
}  // namespace vuo
