// serve_http as the real process lives it: signals, banner, the ordered stop and exit statuses. The test
// program runs itself as the server (the child test below), so the signals reach a process of its own.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "kernel/testkit/testkit.h"
#include "surfaces/http/frame.h"
#include "surfaces/http/server.h"
#include "tests/surfaces/http/http_client.h"
#include "tests/surfaces/http/server_fixture.h"

extern char** environ;

namespace vuo {
namespace {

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
    auto engine = open_engine(config);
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

class Child {
public:
    explicit Child(std::vector<std::pair<std::string, std::string>> vars) {
        int out[2], err[2];
        if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_adddup2(&fa, err[1], 2);
        std::vector<std::string> env_text;
        for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
        for (auto& [k, v] : vars) env_text.push_back(k + "=" + v);
        std::vector<char*> envp;
        for (auto& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
        std::string filter = "--gtest_filter=HttpServeChild.Run";
        char* argv[] = {self.data(), filter.data(), nullptr};
        if (posix_spawn(&pid_, self.c_str(), &fa, nullptr, argv, envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        ::close(out[1]);
        ::close(err[1]);
        out_ = out[0];
        err_ = err[0];
    }
    ~Child() {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            int st;
            ::waitpid(pid_, &st, 0);
        }
        if (out_ >= 0) ::close(out_);
        if (err_ >= 0) ::close(err_);
    }
    pid_t pid() const { return pid_; }

    // Standard output read so far, after waiting for `needle` (or the time limit).
    const std::string& out_until(const std::string& needle, std::chrono::milliseconds limit) {
        drain(out_, out_text_, needle, limit);
        return out_text_;
    }
    const std::string& err_until(const std::string& needle, std::chrono::milliseconds limit) {
        drain(err_, err_text_, needle, limit);
        return err_text_;
    }
    // The exit status (or 128 + signal) once the process ended within the limit.
    std::optional<int> wait(std::chrono::milliseconds limit) {
        auto until = std::chrono::steady_clock::now() + limit;
        while (!status_ && std::chrono::steady_clock::now() < until) {
            int st = 0;
            if (::waitpid(pid_, &st, WNOHANG) == pid_) {
                status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                break;
            }
            std::this_thread::sleep_for(10ms);
        }
        if (status_) {
            drain(out_, out_text_, "\x01", 200ms);
            drain(err_, err_text_, "\x01", 200ms);
        }
        return status_;
    }
    std::vector<std::string> thread_names() const {
        std::vector<std::string> names;
        for (const auto& t : std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/task")) {
            std::ifstream comm(t.path() / "comm");
            std::string n;
            std::getline(comm, n);
            names.push_back(n);
        }
        return names;
    }

private:
    static void drain(int fd, std::string& into, const std::string& needle, std::chrono::milliseconds limit) {
        auto until = std::chrono::steady_clock::now() + limit;
        while (into.find(needle) == std::string::npos && std::chrono::steady_clock::now() < until) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            char buf[4096];
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0) break;
            into.append(buf, static_cast<std::size_t>(n));
        }
    }
    pid_t pid_ = -1;
    int out_ = -1, err_ = -1;
    std::string out_text_, err_text_;
    std::optional<int> status_;
};

std::uint16_t free_port() {
    auto kit = start_test_kit();
    auto h = start_http_thread(kit.engine, "127.0.0.1:0");
    std::uint16_t p = h ? h->port() : 0;
    return p;  // the handle stops and releases the port here
}

struct ServedChild {
    std::filesystem::path folder = make_temp_folder("vuo-serve-");
    std::uint16_t port = free_port();
    std::string bind = "127.0.0.1:" + std::to_string(port);
    std::unique_ptr<Child> child;

    using Vars = std::vector<std::pair<std::string, std::string>>;
    explicit ServedChild(Vars extra = Vars()) {
        extra.emplace_back("VUO_HTTP_CHILD_DATA", folder.string());
        extra.emplace_back("VUO_HTTP_CHILD_BIND", bind);
        child = std::make_unique<Child>(std::move(extra));
    }
    ~ServedChild() {
        child.reset();
        std::filesystem::remove_all(folder);
    }
    std::string banner() const { return "Vuo Zurur 0.2.0 is running. Open http://" + bind + "\n"; }
};

std::string last_line(const std::string& text) {
    std::string t = text;
    if (!t.empty() && t.back() == '\n') t.pop_back();
    auto nl = t.rfind('\n');
    return nl == std::string::npos ? t : t.substr(nl + 1);
}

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
    ASSERT_NE(stalled.read_until("\r\n\r\n", 3s).find("200 OK"), std::string::npos);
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
