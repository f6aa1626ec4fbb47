// Alert rules through the real program: `vuo --local` on an initialised folder, and `vuo serve` with a
// rule that watches everything through its webhook.
#include <gtest/gtest.h>

#include <signal.h>
#include <strings.h>

#include <chrono>
#include <thread>

#include "kernel/json.h"
#include "tests/support/process.h"
#include "kernel/testkit/fake_peer.h"
#include "kernel/testkit/testkit.h"
#include "tests/modules/notify/alert_fixture.h"
#include "tests/surfaces/cli/binary_support.h"
#include "tests/surfaces/http/child_process.h"
#include "tests/surfaces/http/http_client.h"
#include "tests/surfaces/http/server_fixture.h"

namespace vuo {
namespace {

using namespace std::chrono_literals;
using testing::BinaryFolder;
using testing::shell_quote;

TEST(AlertBinaryTest, RulesAreCheckedWhenSaved) {
    BinaryFolder f;
    // The data folder has to be initialised before the local commands below can use it.
    ASSERT_EQ(f.vuo("--data data init").exit, 0);
    // The quotes round the event keep the shell from expanding the star into file names.
    auto made = f.local("--json create alert_configs --set name=r --set 'event=job.*'");
    ASSERT_EQ(made.exit, 0) << made.err;
    Json rule = Json::parse(made.out);
    // Only the name and the event were given, so the values checked from here on are the defaults
    // a new rule gets.
    EXPECT_EQ(rule["enabled"], true);
    EXPECT_EQ(rule["conditions"], Json::array());
    EXPECT_EQ(rule["level"], "info");
    EXPECT_EQ(rule["title_template"], "{event}");
    EXPECT_EQ(rule["channels"], Json::array({"in_app"}));
    EXPECT_EQ(rule["throttle_secs"], 0);
    EXPECT_EQ(rule["fired_count"], 0);

    struct Case {
        // Pasted into the shell command as it stands, so each entry carries its own quoting.
        const char* sets;
        // A rule that is badly formed exits with 2, an address that is not allowed with 3.
        int exit;
        const char* error;
    };
    // Settings written with := are read as JSON, which lets a case send a list, an object or a
    // number; with a plain = the value is text, and channels are split at the commas. An op that
    // is not text, such as 5, is reported as an empty name.
    const Case cases[] = {
        {R"(--set 'conditions:=[{"field":"kind","op":"eq"}]')", 2,
         "Each condition needs a field that starts with \"data.\", for example data.kind."},
        {R"(--set 'conditions:=[{"field":"data.kind","op":"like"}]')", 2,
         "\"like\" is not a condition type. Choose from eq, ne, gt, gte, lt, lte, contains, exists."},
        {R"(--set 'conditions:=[{"field":"data.kind","op":5}]')", 2,
         "\"\" is not a condition type. Choose from eq, ne, gt, gte, lt, lte, contains, exists."},
        {R"(--set 'conditions:={"a":1}')", 2, "Conditions must be a list."},
        {"--set channels=in_app,sms", 2, "\"sms\" is not a delivery channel. Choose from in_app, email and webhook."},
        {"--set channels=webhook", 2, "Add a webhook address to use the webhook channel."},
        {"--set channels=webhook --set webhook_url=http://127.0.0.1:9/", 3,
         "that address points inside a private network, which is not allowed"},
    };
    for (const auto& c : cases) {
        auto r = f.local(std::string("create alert_configs --set name=bad --set event=x ") + c.sets);
        EXPECT_EQ(r.exit, c.exit) << c.sets << "\n" << r.err;
        // The whole of the error output is compared, so an extra line such as a warning would fail
        // the case too.
        EXPECT_EQ(r.err, std::string("Error: ") + c.error + "\n") << c.sets;
    }

    // The address refused in the last case is accepted once the environment variable allows
    // private ones.
    auto allowed = f.local("--json create alert_configs --set name=w --set event=x --set channels=webhook "
                           "--set webhook_url=http://127.0.0.1:9/ --set webhook_secret=k-123",
                           "VUO_ALLOW_PRIVATE_URLS=1");
    ASSERT_EQ(allowed.exit, 0) << allowed.err;
    Json hook = Json::parse(allowed.out);
    // The secret is masked in the answer to the create as well as in later reads, so a caller
    // cannot get it back from either.
    EXPECT_EQ(hook["webhook_secret"], "********");
    auto read_back = f.local("--json get alert_configs " + hook["id"].get<std::string>());
    EXPECT_EQ(Json::parse(read_back.out)["webhook_secret"], "********");
    // The two are the first rule and this one; none of the refused rules was stored.
    EXPECT_EQ(f.sql("select count(*) from docs where kind = 'alert_configs'"), "2\n");
}

TEST(AlertBinaryTest, ATestAlertReachesTheAdministrator) {
    BinaryFolder f;
    ASSERT_EQ(f.vuo("--data data init").exit, 0);
    std::string rule = Json::parse(f.local("--json create alert_configs --set name=r --set 'event=job.*'").out)["id"];
    auto fired = f.local("--json run notify.test --set config=" + rule);
    ASSERT_EQ(fired.exit, 0) << fired.err;
    Json answer = Json::parse(fired.out);
    // One rule was tested, so one alert comes back.
    ASSERT_EQ(answer.size(), 1u) << fired.out;
    std::string id = answer["alert"];

    Json alert = Json::parse(f.local("--json get alerts " + id).out);
    EXPECT_EQ(alert["config"], rule);
    // The test event is made from the rule's own pattern, with the star of "job.*" replaced by
    // "test". The title follows from the default template, "{event}".
    EXPECT_EQ(alert["event"], "job.test");
    EXPECT_EQ(alert["title"], "job.test");
    EXPECT_EQ(alert["level"], "info");
    EXPECT_EQ(alert["body"], "");
    // The extra parentheses keep the preprocessor from splitting the macro's arguments at the
    // commas inside the braces.
    EXPECT_EQ(alert["data"], (Json{{"message", "This is a test alert."}, {"test", true}}));
    EXPECT_EQ(alert["status"], "new");
    Json after = Json::parse(f.local("--json get alert_configs " + rule).out);
    // A test counts as a real firing: it raises the counter and sets the time of the last one.
    EXPECT_EQ(after["fired_count"], 1);
    EXPECT_EQ(after["last_fired"], alert["at"]);
    // Read from the database itself, and built as one JSON object per row. Two matching
    // notifications would print two objects, which the parser refuses, so this also proves that a
    // single person was told.
    Json told = Json::parse(f.sql("select json_object('level', json_extract(data, '$.level'), 'title', "
                                  "json_extract(data, '$.title'), 'body', json_extract(data, '$.body'), 'link', "
                                  "json_extract(data, '$.link')) from docs where kind = 'notifications' and "
                                  "json_extract(data, '$.title') = 'job.test'"));
    EXPECT_EQ(told, (Json{{"level", "info"}, {"title", "job.test"}, {"body", ""}, {"link", "#/alerts"}}));

    // An unknown rule exits with 4, apart from the 3 used for actions that are refused.
    auto nope = f.local("run notify.test --set config=nope");
    EXPECT_EQ(nope.exit, 4);
    EXPECT_EQ(nope.err, "Error: alert rule not found\n");
    // The webhook job cannot be queued through the general command, so a caller cannot start a
    // delivery with a payload of their own.
    auto by_hand = f.local(R"(run jobs.enqueue --json-args '{"kind":"notify.webhook"}')");
    EXPECT_EQ(by_hand.exit, 3);
    EXPECT_EQ(by_hand.err, "Error: this job starts only from its own button or command, not by hand\n");
}

// The rule watches everything, so it hears its own webhook job being queued, run and finished; only the
// role's creation may reach the receiver.
TEST(AlertServeTest, AnEverythingRuleDeliversOnceOverHttp) {
    std::filesystem::path work = make_temp_folder("vuo-alert-serve-");
    const std::string data = (work / "d2").string();
    // The -u options drop settings inherited from the shell running the tests, which could point
    // the program at another server or data folder.
    const std::string env = "env -u VUO_URL -u VUO_TOKEN -u VUO_DATA VUO_ADMIN_EMAIL=a@example.com "
                            "VUO_ADMIN_PASSWORD=pw-long-enough-1 VUO_PASSWORD_COST=1000 ";
    auto init = testing::run_shell(env + ::vuo::testing::vuo_binary() + " --data " + shell_quote(data) + " init");
    ASSERT_EQ(init.exit, 0) << init.err;

    // 204 is a success without a body, so a second request could not be explained as a retry after
    // a refusal.
    FakePeer receiver = serve_fake_peer([](const RecordedRequest&) { return FakeResponse{"text/plain", "", 204}; });
    std::uint16_t port = testing::free_port();
    // Held by a pointer so that the test can end the process itself before it removes the folder.
    // Private addresses are allowed so that the local receiver can be used.
    auto server = std::make_unique<testing::ChildProcess>(
        std::vector<std::string>{::vuo::testing::vuo_binary(), "--data", data, "serve", "--bind", "127.0.0.1:" + std::to_string(port)},
        testing::ChildProcess::Vars{{"VUO_ALLOW_PRIVATE_URLS", "1"}, {"VUO_PASSWORD_COST", "1000"}});
    // Signing in has to wait until the server says it is running. If that takes over 30 seconds,
    // the failure shows what the server wrote to its error output.
    ASSERT_NE(server->out_until("is running", 30s).find("is running"), std::string::npos)
        << server->err_until("", 0ms);
    std::string token = testing::sign_in(port, "a@example.com", "pw-long-enough-1");
    ASSERT_FALSE(token.empty());
    auto headers = testing::with_token(token);
    headers.push_back("content-type: application/json");

    Json rule = {{"name", "every"},
                 {"event", "*"},
                 {"channels", Json::array({"webhook"})},
                 {"webhook_url", receiver.base + "/in"},
                 {"webhook_secret", "k-123"}};
    auto made = testing::http_call(port, testing::HttpCall{"POST", "/api/v1/alert_configs", headers, rule.dump()});
    ASSERT_EQ(made.status, 201) << made.body;
    EXPECT_EQ(Json::parse(made.body)["webhook_secret"], "********");
    // Creating this role is the one event that should reach the receiver.
    Json role = {{"name", "watchers"}, {"perms", Json::array({"jobs:read"})}};
    auto role_made = testing::http_call(port, testing::HttpCall{"POST", "/api/v1/roles", headers, role.dump()});
    ASSERT_EQ(role_made.status, 201) << role_made.body;

    // Delivery happens in the background, so the test polls for up to 5 seconds and stops at the
    // first request. The steady clock is not moved by changes to the system time.
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (recorded_requests(receiver).empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    ASSERT_EQ(recorded_requests(receiver).size(), 1u);
    // The wait gives a loop time to show itself. If the rule fired on its own webhook job, each
    // delivery would queue another, and more requests would arrive in these seconds.
    std::this_thread::sleep_for(10s);
    auto requests = recorded_requests(receiver);
    ASSERT_EQ(requests.size(), 1u);

    std::string signature;
    // Header names are compared without regard to case, as HTTP requires. If the header is absent
    // the signature stays empty and the next check fails.
    for (const auto& [name, value] : requests[0].headers)
        if (strcasecmp(name.c_str(), "X-Vuo-Signature") == 0) signature = value;
    // The expected value is worked out separately over the body exactly as received, so signing
    // other bytes than those sent would be noticed.
    EXPECT_EQ(signature, alerttest::openssl_signature("k-123", requests[0].body));
    // The queue is checked as well as the receiver, because extra jobs could be waiting without
    // having been delivered yet.
    auto count = testing::run_shell(
        "sqlite3 " + shell_quote(data + "/vuo.db") +
        " \"select count(*) from docs where kind='jobs' and json_extract(data,'$.kind')='notify.webhook'\"");
    EXPECT_EQ(count.out, "1\n");

    ::kill(server->pid(), SIGINT);
    EXPECT_TRUE(server->wait(30s));
    // The process object goes before the folder does, so the server no longer has files open
    // there.
    server.reset();
    std::filesystem::remove_all(work);
}

}  // namespace
}  // namespace vuo
