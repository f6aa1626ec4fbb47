// Mail through the real program: a test alert by e-mail with `vuo --local`, and exits (a one-shot command,
// a stopped server) that wait for the mail still being sent.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "kernel/json.h"
#include "tests/support/process.h"
#include "kernel/testkit/fake_peer.h"
#include "tests/modules/notify/smtp_standin.h"
#include "tests/surfaces/cli/binary_support.h"
#include "tests/surfaces/http/child_process.h"
#include "tests/surfaces/http/http_client.h"
#include "tests/surfaces/http/server_fixture.h"

namespace vuo {
namespace {

using namespace std::chrono_literals;
using testing::BinaryFolder;
using testing::shell_quote;

const std::string kNoMail = "env -u VUO_SMTP_URL -u VUO_MAIL_WEBHOOK -u VUO_MAIL_FROM ";

bool has(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

std::string email_rule(const BinaryFolder& f) {
    auto made = f.local("--json create alert_configs --set name=m --set 'event=job.*' --set channels=email");
    EXPECT_EQ(made.exit, 0) << made.err;
    return made.exit == 0 ? Json::parse(made.out)["id"].get<std::string>() : std::string();
}

// Status and error of the newest outbox message, as "status|error".
std::string newest_outcome(const BinaryFolder& f) {
    return f.sql("select json_extract(data, '$.status') || '|' || coalesce(json_extract(data, '$.error'), "
                 "json_type(data, '$.error'), 'absent') from docs where kind = 'outbox' order by "
                 "json_extract(data, '$.at') desc, rowid desc limit 1");
}

TEST(MailBinaryTest, ATestAlertByMail) {
    BinaryFolder f;
    ASSERT_EQ(f.vuo("--data data init").exit, 0);
    std::string rule = email_rule(f);
    SmtpStandIn standin;
    const std::string port = std::to_string(standin.port());

    auto fired = f.local("run notify.test --set config=" + rule,
                         kNoMail + "VUO_SMTP_URL=smtp://127.0.0.1:" + port + "/client.test/");
    ASSERT_EQ(fired.exit, 0) << fired.err;
    // The program waited for its sender: the outcome is there when it returns.
    EXPECT_EQ(newest_outcome(f), "sent|null\n");
    auto sessions = standin.sessions();
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_TRUE(has(sessions[0].lines, "EHLO client.test"));
    EXPECT_TRUE(has(sessions[0].lines, "MAIL FROM:<no-reply@vuo.local>"));
    EXPECT_TRUE(has(sessions[0].lines, std::string("RCPT TO:<") + testing::kBinaryAdminEmail + ">"));
    ASSERT_EQ(sessions[0].messages.size(), 1u);
    auto headers = message_header_lines(sessions[0].messages[0]);
    EXPECT_TRUE(has(headers, "From: Vuo Zurur <no-reply@vuo.local>"));
    EXPECT_TRUE(has(headers, std::string("To: ") + testing::kBinaryAdminEmail));
    EXPECT_TRUE(has(headers, "Subject: job.test"));

    SmtpStandInOptions auth;
    auth.user = "us@er";
    auth.password = "p:ss";
    SmtpStandIn signed_in(auth);
    auto with_user = f.local("run notify.test --set config=" + rule,
                             kNoMail + "VUO_SMTP_URL=" +
                                 shell_quote("smtp://us%40er:p%3Ass@127.0.0.1:" + std::to_string(signed_in.port())) +
                                 " VUO_MAIL_FROM='Ops <o@example.com>'");
    ASSERT_EQ(with_user.exit, 0) << with_user.err;
    EXPECT_EQ(newest_outcome(f), "sent|null\n");
    ASSERT_EQ(signed_in.sessions().size(), 1u);
    EXPECT_EQ(signed_in.sessions()[0].auth_user, "us@er");
    EXPECT_EQ(signed_in.sessions()[0].auth_password, "p:ss");
    EXPECT_TRUE(has(signed_in.sessions()[0].lines, "MAIL FROM:<o@example.com>"));

    SmtpStandInOptions tls;
    tls.tls = StandInTls::from_start;
    SmtpStandIn untrusted(tls);
    struct Case {
        std::string env;
        const char* outcome;
    };
    const Case cases[] = {
        {"VUO_SMTP_URL=smtp://127.0.0.1:" + port + " VUO_MAIL_FROM=word",
         "failed|VUO_MAIL_FROM is not an email address\n"},
        {"VUO_SMTP_URL=imap://127.0.0.1:" + port, "failed|VUO_SMTP_URL is not a valid mail server address\n"},
        {"VUO_SMTP_URL='smtp://127.0.0.1:" + port + "?tls=always'",
         "failed|VUO_SMTP_URL is not a valid mail server address\n"},
        {"VUO_SMTP_URL=smtp:///x", "failed|VUO_SMTP_URL is not a valid mail server address\n"},
        {"VUO_SMTP_URL='smtp://127.0.0.1:" + port + "?tls=required'",
         "failed|the mail server did not accept the message\n"},
        {"VUO_SMTP_URL=smtps://127.0.0.1:" + std::to_string(untrusted.port()), "failed|the mail server did not accept the message\n"},
        {"VUO_SMTP_URL=' '", "recorded|absent\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.env);
        auto r = f.local("run notify.test --set config=" + rule, kNoMail + c.env);
        ASSERT_EQ(r.exit, 0) << r.err;
        EXPECT_EQ(newest_outcome(f), c.outcome);
    }
}

TEST(MailBinaryTest, DescribeShowsTheAdministratorsOnlyFlag) {
    BinaryFolder f;
    ASSERT_EQ(f.vuo("--data data init").exit, 0);
    auto described = f.local("describe outbox");
    ASSERT_EQ(described.exit, 0) << described.err;
    EXPECT_NE(described.out.find("admin_only"), std::string::npos) << described.out;
}

FakeResponder mail_webhook_answer_after(std::chrono::milliseconds hold) {
    return [hold](const RecordedRequest&) {
        std::this_thread::sleep_for(hold);
        return FakeResponse{"text/plain", "", 204};
    };
}

TEST(MailBinaryTest, AOneShotCommandWaitsForItsMail) {
    BinaryFolder f;
    ASSERT_EQ(f.vuo("--data data init").exit, 0);
    std::string rule = email_rule(f);
    FakePeer responder = serve_fake_peer(mail_webhook_answer_after(2s));
    auto started = std::chrono::steady_clock::now();
    auto fired = f.local("run notify.test --set config=" + rule, kNoMail + "VUO_MAIL_WEBHOOK=" + responder.base + "/mail");
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_EQ(fired.exit, 0) << fired.err;
    EXPECT_GE(took, 2s);
    EXPECT_EQ(newest_outcome(f), "sent|null\n");
    EXPECT_EQ(recorded_requests(responder).size(), 1u);
}

TEST(MailBinaryTest, AStoppedServerWaitsForItsMail) {
    BinaryFolder f;
    ASSERT_EQ(f.vuo("--data data init").exit, 0);
    std::string rule = email_rule(f);
    FakePeer responder = serve_fake_peer(mail_webhook_answer_after(2s));
    std::uint16_t port = testing::free_port();
    testing::ChildProcess server(
        {::vuo::testing::vuo_binary(), "--data", f.data.string(), "serve", "--bind", "127.0.0.1:" + std::to_string(port)},
        {{"VUO_MAIL_WEBHOOK", responder.base + "/mail"},
         {"VUO_SMTP_URL", ""},
         {"VUO_PASSWORD_COST", "1000"},
         {"VUO_ADMIN_EMAIL", testing::kBinaryAdminEmail},
         {"VUO_ADMIN_PASSWORD", testing::kBinaryAdminPassword}});
    ASSERT_NE(server.out_until("is running", 30s).find("is running"), std::string::npos) << server.err_until("", 0ms);
    std::string token = testing::sign_in(port, testing::kBinaryAdminEmail, testing::kBinaryAdminPassword);
    ASSERT_FALSE(token.empty());
    auto headers = testing::with_token(token);
    headers.push_back("content-type: application/json");
    auto fired = testing::http_call(
        port, testing::HttpCall{"POST", "/api/v1/commands/notify.test", headers, Json{{"config", rule}}.dump()});
    ASSERT_EQ(fired.status, 200) << fired.body;
    EXPECT_EQ(newest_outcome(f), "queued|absent\n");

    ::kill(server.pid(), SIGINT);
    auto status = server.wait(40s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0);
    EXPECT_EQ(newest_outcome(f), "sent|null\n");
    EXPECT_EQ(recorded_requests(responder).size(), 1u);
}

}  // namespace
}  // namespace vuo
