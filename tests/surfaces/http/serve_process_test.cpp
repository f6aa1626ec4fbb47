// serve_http as the real process lives it: signals, banner, the ordered stop and exit statuses. The test
// program runs itself as the server (the child test below), so the signals reach a process of its own.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <thread>

#include "kernel/testkit/testkit.h"
#include "surfaces/http/frame.h"
#include "surfaces/http/server.h"
#include "tests/surfaces/http/child_process.h"
#include "tests/surfaces/http/http_client.h"
#include "tests/surfaces/http/server_fixture.h"

namespace vuo {
namespace {

using testing::last_line;
using testing::RawConnection;

std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
}

std::vector<Route> child_routes() {
    using testing::test_route;
    return {
        test_route("GET", "/test/slow",
                   [](const AppState&, HttpRequest&) -> Reply {
                       return BlockingWork([]() -> Outcome {
                           std::this_thread::sleep_for(4s);
                           return json_answer(200, Json{{"done", true}});
                       });
                   }),
        test_route("GET", "/test/big",
                   [](const AppState&, HttpRequest&) -> Reply { return text_response(200, std::string(60000000, 'b')); }),
        test_route("GET", "/api/v1/test-stream",
                   [](const AppState&, HttpRequest&) -> Reply { return EventStreamStart{system_actor(), ""}; }),
    };
}

// The server side: runs only when the parent test starts this program with VUO_HTTP_CHILD_DATA set.
TEST(HttpServeChild, Run) {
    auto data = env("VUO_HTTP_CHILD_DATA");
    if (!data) GTEST_SKIP() << "runs only as the child of HttpServeProcessTest";
    Config config = test_config(*data);
    config.bind = *env("VUO_HTTP_CHILD_BIND");
    config.public_url = "http://" + config.bind;
    config.workers = 1;  // real job threads, so the stop has them to join
    auto engine = open_kit_engine(config);
    ASSERT_TRUE(engine) << engine.error().message;
    HttpServerOptions o;
    o.stop_deadline = std::chrono::milliseconds(std::stol(env("VUO_HTTP_CHILD_DEADLINE_MS").value_or("10000")));
    o.extra_routes = child_routes();
    if (auto tidy = env("VUO_HTTP_CHILD_TIDY"))
        o.tidy_unfinished_answers = [t = *tidy](const Context&) -> Status { return unavailable(t); };
    Status r = serve_http(*engine, std::move(o));
    std::fflush(stdout);
    std::fflush(stderr);
    // Straight out, so that nothing follows the server's last line on standard output.
    std::_Exit(r ? 0 : 1);
}

struct ServedChild {
    std::filesystem::path folder = make_temp_folder("vuo-serve-");
    std::uint16_t port = testing::free_port();
    std::string bind = "127.0.0.1:" + std::to_string(port);
    std::unique_ptr<testing::ChildProcess> child;

    using Vars = testing::ChildProcess::Vars;
    explicit ServedChild(Vars extra = Vars()) {
        extra.emplace_back("VUO_HTTP_CHILD_DATA", folder.string());
        extra.emplace_back("VUO_HTTP_CHILD_BIND", bind);
        // The test program itself, as the server of the child test.
        std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
        child = std::make_unique<testing::ChildProcess>(
            std::vector<std::string>{self, "--gtest_filter=HttpServeChild.Run"}, extra);
    }
    ~ServedChild() {
        child.reset();
        std::filesystem::remove_all(folder);
    }
    std::string banner() const { return "Vuo Zurur 0.2.0 is running. Open http://" + bind + "\n"; }
};

TEST(HttpServeProcessTest, InterruptEndsStreamsAndStopsInOrder) {
    ServedChild s(ServedChild::Vars{{"VUO_HTTP_CHILD_TIDY", "boom"}});
    ASSERT_GT(s.child->pid(), 0);
    std::string out = s.child->out_until(s.banner(), 20s);
    ASSERT_NE(out.find(s.banner()), std::string::npos) << out;
    EXPECT_NE(s.child->err_until("boom", 2s).find("could not tidy up the assistant's unfinished answers: boom\n"),
              std::string::npos);
    // The banner may come before the first accept; the server answers once it is there.
    testing::HttpResult health;
    for (int i = 0; i < 100 && health.status != 200; ++i) {
        health = testing::http_get(s.port, "/healthz");
        if (health.status != 200) std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(health.body, R"({"ok":true,"version":"0.2.0"})");
    auto names = s.child->thread_names();
    EXPECT_NE(std::find(names.begin(), names.end(), "vuo-http"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "vuo-ticker"), names.end());

    RawConnection stream(s.port);
    stream.send_all("GET /api/v1/test-stream HTTP/1.1\r\nhost: x\r\n\r\n");
    ASSERT_NE(stream.read_until("\r\n\r\n", 3s).find("200 OK"), std::string::npos);

    ::kill(s.child->pid(), SIGINT);
    EXPECT_TRUE(stream.closed_within(2s));
    auto status = s.child->wait(2s);
    ASSERT_TRUE(status) << "still running 2 s after SIGINT";
    EXPECT_EQ(*status, 0);
    EXPECT_EQ(last_line(s.child->out_until("", 0ms)), "Stopping...");
    EXPECT_TRUE(testing::connect_refused(s.port));
}

TEST(HttpServeProcessTest, ASecondSignalDuringTheStopEndsAtOnce) {
    ServedChild s;
    ASSERT_NE(s.child->out_until(s.banner(), 20s).find(s.banner()), std::string::npos);
    std::thread slow([&] { testing::http_get(s.port, "/test/slow"); });
    std::this_thread::sleep_for(500ms);  // the request's work is on the pool now
    ::kill(s.child->pid(), SIGTERM);
    ASSERT_NE(s.child->out_until("Stopping...", 2s).find("Stopping..."), std::string::npos);
    EXPECT_FALSE(s.child->wait(300ms));  // it waits for the work in progress
    ::kill(s.child->pid(), SIGINT);
    auto status = s.child->wait(1s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 130);
    slow.join();
}

TEST(HttpServeProcessTest, TheDeadlineClosesAnAnswerThatCannotFinish) {
    ServedChild s(ServedChild::Vars{{"VUO_HTTP_CHILD_DEADLINE_MS", "1000"}});
    ASSERT_NE(s.child->out_until(s.banner(), 20s).find(s.banner()), std::string::npos);
    RawConnection stalled(s.port);
    stalled.send_all("GET /test/big HTTP/1.1\r\nhost: x\r\n\r\n");
    // A 60 MB answer from a Debug build on a busy machine can take seconds to start.
    ASSERT_NE(stalled.read_until("\r\n\r\n", 10s).find("200 OK"), std::string::npos);
    auto t0 = std::chrono::steady_clock::now();
    ::kill(s.child->pid(), SIGTERM);
    auto status = s.child->wait(6s);
    auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0);
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, 4s);
}

TEST(HttpServeProcessTest, ABindInUseIsRefusedBeforeTheBanner) {
    auto first = testing::start_test_server();
    std::string bind = "127.0.0.1:" + std::to_string(first->port);
    auto second = start_test_kit({}, [&](Config& c) {
        c.bind = bind;
        c.workers = 2;
    });
    ::testing::internal::CaptureStdout();
    Status r = serve_http(second.engine);
    std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::unavailable);
    EXPECT_EQ(r.error().message, "cannot listen on " + bind + ": Address already in use");
    EXPECT_EQ(out, "");
    auto names = testing::thread_names();
    EXPECT_EQ(std::count(names.begin(), names.end(), "vuo-ticker"), 0);  // the job threads were stopped too
}

}  // namespace
}  // namespace vuo
