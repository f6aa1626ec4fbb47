// The real program: `vuo --data D serve --bind 127.0.0.1:P`, as a person starts it.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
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
using ::vuo::testing::run_shell;
using ::vuo::testing::shell_quote;

// Starts the real program in a temp folder of its own and watches it as its user would: through
// its output, its exit status, HTTP and its database file. A test builds a Served, waits for
// started(), and then sends requests or signals. The later tests change the same data folder from
// a second process, through a second server, the command line or the sqlite3 shell, and check how
// soon the running server shows it. That works because the data folder lies at a known place
// inside `work`.
struct Served {
    std::filesystem::path work = make_temp_folder("vuo-serve-bin-");
    std::uint16_t port = testing::free_port();
    // Built from `port`, so it must stay declared after it: members are initialised in the order
    // they are declared.
    std::string bind = "127.0.0.1:" + std::to_string(port);
    std::unique_ptr<ChildProcess> process;

    // Runs in `work` with its data in work/vuo-data; on a free port unless given another's.
    explicit Served(ChildProcess::Vars vars, std::optional<std::uint16_t> on_port = std::nullopt) {
        // `bind` was already built from the free port, so both have to be replaced together.
        if (on_port) {
            port = *on_port;
            bind = "127.0.0.1:" + std::to_string(port);
        }
        vars.emplace_back("VUO_ADMIN_EMAIL", "a@example.com");
        vars.emplace_back("VUO_ADMIN_PASSWORD", "correct-horse-1");
        vars.emplace_back("VUO_PASSWORD_COST", "1000");
        // The data folder is given as a relative path and the child starts in `work`, so each
        // Served has its own data even when two share a port.
        process = std::make_unique<ChildProcess>(
            std::vector<std::string>{::vuo::testing::vuo_binary(), "--data", "vuo-data", "serve", "--bind", bind}, vars, work);
    }
    ~Served() {
        // Members are destroyed only after this body, so the process is let go by hand before the
        // folder it works in is removed.
        process.reset();
        std::filesystem::remove_all(work);
    }
    std::string banner() const { return "Vuo Zurur 0.2.0 is running. Open http://" + bind + "\n"; }
    // Waits up to 30 seconds for the full banner, then asks the health route up to 100 times, 20
    // ms apart. It returns false when either does not come, so callers should assert on it before
    // sending requests.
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
    // HEAD gets the status of GET but no body.
    auto head = testing::http_call(s.port, HttpCall{"HEAD", "/healthz"});
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.body, "");
    auto names = s.process->thread_names();
    EXPECT_NE(std::find(names.begin(), names.end(), "vuo-http"), names.end());

    std::string token = testing::sign_in(s.port, "a@example.com", "correct-horse-1");
    ASSERT_FALSE(token.empty());
    auto roles = testing::http_get(s.port, "/api/v1/roles", testing::with_token(token));
    EXPECT_EQ(roles.status, 200) << roles.body;

    // With a data folder of its own, the second server can fail only over the address, not over
    // the folder's lock.
    Served second(ChildProcess::Vars{{"VUO_WORKERS", "2"}}, s.port);  // the same address, from another folder
    auto status = second.process->wait(30s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 1);
    // The failure goes to the error stream alone: no banner may claim the server is running.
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
    // The empty and the blank setting must behave alike; "." makes the working folder itself the
    // web folder, the hardest case because the data folder lies inside it.
    for (const char* web_dir : {"", " ", "."}) {
        Served s(ChildProcess::Vars{{"VUO_WEB_DIR", web_dir}});
        ASSERT_TRUE(s.started()) << web_dir;
        // Written after the server has started, so in folder mode the page is found at the time of
        // the request. In the other two modes its text must not appear.
        std::ofstream(s.work / "index.html") << "<html>the working folder</html>";
        bool folder_mode = std::string(web_dir) == ".";
        auto page = testing::http_get(s.port, "/");
        EXPECT_EQ(page.status, 200) << web_dir;
        EXPECT_NE(page.body.find("<html"), std::string::npos) << web_dir;
        // Blank means the built-in files, which carry tags; folder mode has none.
        EXPECT_EQ(page.header("etag").has_value(), !folder_mode) << web_dir;
        EXPECT_EQ(page.body.find("the working folder") != std::string::npos, folder_mode) << web_dir;
        // Both files exist below the folder served in "." mode, and they still get the plain "not
        // found" answer.
        for (const char* path : {"/vuo-data/vuo.db", "/vuo-data/vuo.lock"}) {
            auto db = testing::http_get(s.port, path);
            EXPECT_EQ(db.status, 404) << web_dir << path;
            EXPECT_EQ(message_of(db), "not found") << web_dir << path;
        }
    }
}

constexpr const char* kStandByLine =
    "Another process holds this data folder; this server answers requests but runs no background work until that "
    "process stops.\n";
constexpr const char* kTakenOverLine = "This server now runs the background work.\n";

TEST(HttpVuoServeTest, ASecondServerOnTheFolderSaysItWaitsAndWhenItTakesOver) {
    Served first(ChildProcess::Vars{});
    // The first server must be up before the second starts, or the second could take the folder's
    // lock and the roles would be swapped.
    ASSERT_TRUE(first.started());
    std::uint16_t port = testing::free_port();
    // Runs in the first server's folder with the same relative data path but on its own port, so
    // the folder is all they share. It is given no admin account.
    ChildProcess second({::vuo::testing::vuo_binary(), "--data", "vuo-data", "serve", "--bind",
                         "127.0.0.1:" + std::to_string(port)},
                        ChildProcess::Vars{{"VUO_PASSWORD_COST", "1000"}}, first.work);
    const std::string& waiting = second.err_until(kStandByLine, 30s);
    EXPECT_NE(waiting.find(kStandByLine), std::string::npos) << waiting;
    // While the first server lives, the second must not claim the background work, though it
    // already answers requests.
    EXPECT_EQ(waiting.find(kTakenOverLine), std::string::npos);
    EXPECT_EQ(testing::http_get(port, "/healthz").status, 200);
    EXPECT_EQ(first.process->err_until("", 0ms).find(kStandByLine), std::string::npos) << "the owner says nothing";

    ::kill(first.process->pid(), SIGINT);
    // Once the first process has ended it can no longer hold the folder, so the wait below
    // measures just the take-over.
    ASSERT_TRUE(first.process->wait(10s));
    // The stand-by looks at the folder lock every five seconds.
    const std::string& taken = second.err_until(kTakenOverLine, 20s);
    EXPECT_NE(taken.find(kTakenOverLine), std::string::npos) << taken;
    EXPECT_LT(taken.find(kStandByLine), taken.find(kTakenOverLine));
}

// A token's Actor is kept between requests: signing out shows on the next request, and a token deleted by
// another process on the same folder stops working within two seconds.
TEST(HttpVuoServeTest, RevokedTokensStopWorkingAtOnceOrWithinTwoSeconds) {
    Served s(ChildProcess::Vars{});
    ASSERT_TRUE(s.started());
    auto users_status = [&](const std::string& token) {
        return testing::http_get(s.port, "/api/v1/users", testing::with_token(token)).status;
    };
    std::string leaving = testing::sign_in(s.port, "a@example.com", "correct-horse-1");
    ASSERT_EQ(users_status(leaving), 200);
    auto out = testing::http_call(s.port, HttpCall{"POST", "/api/v1/commands/auth.logout", testing::with_token(leaving),
                                                   std::string("{}")});
    ASSERT_EQ(out.status, 200) << out.body;
    // Asked once, with no retry: signing out has to show on the very next request.
    EXPECT_EQ(users_status(leaving), 401);

    std::string token = testing::sign_in(s.port, "a@example.com", "correct-horse-1");
    // Asked twice, so the token's Actor has been kept and used before the row disappears.
    ASSERT_EQ(users_status(token), 200);
    ASSERT_EQ(users_status(token), 200);
    auto listed = run_shell("cd " + shell_quote(s.work.string()) + " && " + shell_quote(::vuo::testing::vuo_binary()) +
                            " --local --data vuo-data --json list api_tokens");
    ASSERT_EQ(listed.exit, 0) << listed.err;
    Json rows = Json::parse(listed.out);
    // Accepts a bare array as well as an object with "items".
    Json items = rows.is_array() ? rows : rows.value("items", Json());
    // Exactly one token may be left. This also shows that signing out removed the first one, so
    // the id found here belongs to the token still in use.
    ASSERT_TRUE(items.is_array() && items.size() == 1 && items[0]["id"].is_string()) << listed.out;
    std::string id = items[0]["id"].get<std::string>();
    // `vuo delete api_tokens` is refused ("Access tokens cannot be deleted this way"): the shell of SQLite is
    // the other process here.
    auto deleted = run_shell("sqlite3 -cmd '.timeout 5000' " + shell_quote((s.work / "vuo-data" / "vuo.db").string()) +
                             " \"DELETE FROM docs WHERE kind = 'api_tokens' AND id = '" + id + "'\"");
    ASSERT_EQ(deleted.exit, 0) << deleted.err;
    // The clock starts once the delete has finished, so the time sqlite3 took is not counted.
    auto since = std::chrono::steady_clock::now();
    int status = 200;
    // Tries for three seconds, longer than the two allowed, so a token that stops late fails on
    // the time below and not on its status.
    while (status != 401 && std::chrono::steady_clock::now() - since < 3s) {
        status = users_status(token);
        if (status != 401) std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(status, 401);
    EXPECT_LE(std::chrono::steady_clock::now() - since, 2s);
}

// Lists are answered from what the server kept while nothing changes; any commit, by the server or another
// process, shows in the very next list.
TEST(HttpVuoServeTest, ListsShowEveryCommitAtOnce) {
    Served s(ChildProcess::Vars{});
    ASSERT_TRUE(s.started());
    std::string token = testing::sign_in(s.port, "a@example.com", "correct-horse-1");
    auto roles = [&] {
        // The high limit is there to fit every role on one page, so a role missing from the page
        // is missing from the list.
        auto page = testing::http_get(s.port, "/api/v1/roles?limit=500", testing::with_token(token));
        EXPECT_EQ(page.status, 200) << page.body;
        return Json::parse(page.body);
    };
    auto names = [](const Json& page) {
        std::vector<std::string> out;
        for (const auto& item : page["items"]) out.push_back(item.value("name", ""));
        return out;
    };
    auto has = [&](const Json& page, const std::string& name) {
        auto all = names(page);
        return std::find(all.begin(), all.end(), name) != all.end();
    };
    Json first = roles();
    // Repeated reads with no change between them must be identical, and they give the server a
    // kept list that the later steps can make stale.
    for (int i = 0; i < 20; ++i) ASSERT_EQ(roles(), first);

    // Another process writes through the program's own command line while the server runs.
    auto made = run_shell("cd " + shell_quote(s.work.string()) + " && " + shell_quote(::vuo::testing::vuo_binary()) +
                          " --local --data vuo-data --json create roles --json '{\"name\":\"from-another\",\"perms\":[\"a:read\"]}'");
    ASSERT_EQ(made.exit, 0) << made.err;
    // Read once, straight after the commit; a retry here would hide a stale list.
    Json second = roles();
    EXPECT_TRUE(has(second, "from-another"));
    EXPECT_EQ(second["total"].get<std::int64_t>(), first["total"].get<std::int64_t>() + 1);

    // This commit comes from the server itself, so both kinds of writer are covered. The total is
    // then two above the first.
    auto out = testing::http_call(s.port, HttpCall{"POST", "/api/v1/roles", testing::with_token(token),
                                                   std::string(R"({"name":"from-the-api","perms":["a:read"]})")});
    ASSERT_EQ(out.status, 201) << out.body;
    Json third = roles();
    EXPECT_TRUE(has(third, "from-the-api"));
    EXPECT_EQ(third["total"].get<std::int64_t>(), first["total"].get<std::int64_t>() + 2);

    // Plain SQL changes the row without any of the program's code taking part. The number of roles
    // stays the same, so a check that compared counts alone would miss it.
    auto renamed = run_shell("sqlite3 -cmd '.timeout 5000' " + shell_quote((s.work / "vuo-data" / "vuo.db").string()) +
                             " \"UPDATE docs SET data = json_set(data, '$.name', 'renamed') WHERE kind = 'roles' AND "
                             "json_extract(data, '$.name') = 'from-another'\"");
    ASSERT_EQ(renamed.exit, 0) << renamed.err;
    Json fourth = roles();
    EXPECT_TRUE(has(fourth, "renamed"));
    // The old name must be gone too, which shows the row was replaced in the list and not added
    // beside the old one.
    EXPECT_FALSE(has(fourth, "from-another"));
}

}  // namespace
}  // namespace vuo
