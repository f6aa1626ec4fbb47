// The real program: `vuo --data D serve --bind 127.0.0.1:P`, as a person starts it.
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <thread>

#include "kernel/testkit/testkit.h"
#include "tests/support/process.h"
#include "tests/surfaces/http/child_process.h"
#include "tests/surfaces/http/http_client.h"
#include "tests/surfaces/http/server_fixture.h"

namespace vuo {
namespace {

using testing::ChildProcess;
using testing::HttpCall;
using testing::message_of;

struct Served {
    std::filesystem::path work = make_temp_folder("vuo-serve-bin-");
    std::uint16_t port = testing::free_port();
    std::string bind = "127.0.0.1:" + std::to_string(port);
    std::unique_ptr<ChildProcess> process;

    // Runs in `work` with its data in work/vuo-data; on a free port unless given another's.
    explicit Served(ChildProcess::Vars vars, std::optional<std::uint16_t> on_port = std::nullopt) {
        if (on_port) {
            port = *on_port;
            bind = "127.0.0.1:" + std::to_string(port);
        }
        vars.emplace_back("VUO_ADMIN_EMAIL", "a@example.com");
        vars.emplace_back("VUO_ADMIN_PASSWORD", "correct-horse-1");
        vars.emplace_back("VUO_PASSWORD_COST", "1000");
        process = std::make_unique<ChildProcess>(
            std::vector<std::string>{::vuo::testing::vuo_binary(), "--data", "vuo-data", "serve", "--bind", bind}, vars, work);
    }
    ~Served() {
        process.reset();
        std::filesystem::remove_all(work);
    }
    std::string banner() const { return "Vuo Zurur 0.2.0 is running. Open http://" + bind + "\n"; }
    bool started() {
        if (process->out_until(banner(), 30s).find(banner()) == std::string::npos) return false;
        for (int i = 0; i < 100; ++i) {
            if (testing::http_get(port, "/healthz").status == 200) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
};

TEST(HttpVuoServeTest, ServesUntilInterruptedAndRefusesATakenBind) {
    Served s(ChildProcess::Vars{});
    ASSERT_TRUE(s.started()) << s.process->out_until("", 0ms) << s.process->err_until("", 0ms);
    auto health = testing::http_get(s.port, "/healthz");
    EXPECT_EQ(health.body, R"({"ok":true,"version":"0.2.0"})");
    auto head = testing::http_call(s.port, HttpCall{"HEAD", "/healthz"});
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.body, "");
    auto names = s.process->thread_names();
    EXPECT_NE(std::find(names.begin(), names.end(), "vuo-http"), names.end());

    std::string token = testing::sign_in(s.port, "a@example.com", "correct-horse-1");
    ASSERT_FALSE(token.empty());
    auto roles = testing::http_get(s.port, "/api/v1/roles", testing::with_token(token));
    EXPECT_EQ(roles.status, 200) << roles.body;

    Served second(ChildProcess::Vars{{"VUO_WORKERS", "2"}}, s.port);  // the same address, from another folder
    auto status = second.process->wait(30s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 1);
    EXPECT_EQ(second.process->out_until("", 0ms), "");
    EXPECT_EQ(second.process->err_until("", 0ms), "Error: cannot listen on " + s.bind + ": Address already in use\n");

    ::kill(s.process->pid(), SIGINT);
    auto stopped = s.process->wait(5s);
    ASSERT_TRUE(stopped);
    EXPECT_EQ(*stopped, 0);
    EXPECT_EQ(testing::last_line(s.process->out_until("", 0ms)), "Stopping...");
    EXPECT_TRUE(testing::connect_refused(s.port));
}

TEST(HttpVuoServeTest, TheWorkingFolderAndTheDataFolderAreNeverServed) {
    for (const char* web_dir : {"", " ", "."}) {
        Served s(ChildProcess::Vars{{"VUO_WEB_DIR", web_dir}});
        ASSERT_TRUE(s.started()) << web_dir;
        std::ofstream(s.work / "index.html") << "<html>the working folder</html>";
        bool folder_mode = std::string(web_dir) == ".";
        auto page = testing::http_get(s.port, "/");
        EXPECT_EQ(page.status, 200) << web_dir;
        EXPECT_NE(page.body.find("<html"), std::string::npos) << web_dir;
        // Blank means the built-in files, which carry tags; folder mode has none.
        EXPECT_EQ(page.header("etag").has_value(), !folder_mode) << web_dir;
        EXPECT_EQ(page.body.find("the working folder") != std::string::npos, folder_mode) << web_dir;
        for (const char* path : {"/vuo-data/vuo.db", "/vuo-data/vuo.lock"}) {
            auto db = testing::http_get(s.port, path);
            EXPECT_EQ(db.status, 404) << web_dir << path;
            EXPECT_EQ(message_of(db), "not found") << web_dir << path;
        }
    }
}

}  // namespace
}  // namespace vuo
