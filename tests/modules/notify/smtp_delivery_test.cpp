// Mail through a real SMTP conversation with the loopback stand-in: security modes, sign-in, refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "kernel/testkit/fake_peer.h"
#include "kernel/testkit/testkit.h"
#include "modules/notify/mail.h"
#include "modules/notify/smtp.h"
#include "tests/modules/notify/mail_fixture.h"
#include "tests/modules/notify/smtp_standin.h"

using namespace vuo;

namespace {

constexpr const char* kNotAccepted = "the mail server did not accept the message";
constexpr const char* kBadServer = "VUO_SMTP_URL is not a valid mail server address";

// Trusts the stand-in's certificate for as long as it lives.
struct TrustedCa {
    explicit TrustedCa(const SmtpStandIn& standin) { set_test_mail_ca(standin.certificate_pem()); }
    ~TrustedCa() { set_test_mail_ca(""); }
};

std::string local(const SmtpStandIn& s, const std::string& scheme = "smtp", const std::string& rest = "") {
    return scheme + "://127.0.0.1:" + std::to_string(s.port()) + rest;
}

Json mail_outcome(const TestKit& kit, std::map<std::string, std::string> settings, const std::string& to = "a@example.com",
                  const std::string& subject = "job.test", const std::string& body = "This is a test alert.") {
    MailSettingsScope scope(std::move(settings));
    auto doc = queue_mail(kit_admin_context(kit), kit.org, to, subject, body);
    EXPECT_TRUE(doc);
    if (!doc) return nullptr;
    EXPECT_EQ(doc->data["status"], "queued");
    auto after = outbox_after_senders(kit.engine, doc->id);
    return after ? after->data : Json(nullptr);
}

bool has(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

}  // namespace

TEST(SmtpDeliveryTest, PlainConversationAndHeaders) {
    TestKit kit = start_test_kit();
    SmtpStandIn standin;
    Json data = mail_outcome(kit, {{"VUO_SMTP_URL", local(standin, "smtp", "/client.test/")}});
    EXPECT_EQ(data["status"], "sent");
    EXPECT_EQ(data["error"], nullptr);
    auto sessions = standin.sessions();
    ASSERT_EQ(sessions.size(), 1u);
    const auto& s = sessions[0];
    EXPECT_TRUE(has(s.lines, "EHLO client.test"));
    EXPECT_TRUE(has(s.lines, "MAIL FROM:<no-reply@vuo.local>"));
    EXPECT_TRUE(has(s.lines, "RCPT TO:<a@example.com>"));
    EXPECT_FALSE(s.tls);
    ASSERT_EQ(s.messages.size(), 1u);
    auto headers = message_header_lines(s.messages[0]);
    EXPECT_TRUE(has(headers, "From: Vuo Zurur <no-reply@vuo.local>"));
    EXPECT_TRUE(has(headers, "To: a@example.com"));
    EXPECT_TRUE(has(headers, "Subject: job.test"));
    int dates = 0, ids = 0;
    for (const auto& h : headers) {
        dates += h.rfind("Date: ", 0) == 0;
        ids += h.rfind("Message-ID: <", 0) == 0;
    }
    EXPECT_EQ(dates, 1);
    EXPECT_EQ(ids, 1);
    EXPECT_EQ(headers.size(), 5u);
    EXPECT_NE(s.messages[0].find("\r\n\r\nThis is a test alert.\r\n"), std::string::npos);
}

TEST(SmtpDeliveryTest, SenderFromTheSettingAndSignIn) {
    TestKit kit = start_test_kit();
    SmtpStandInOptions options;
    options.user = "us@er";
    options.password = "p:ss";
    SmtpStandIn standin(options);
    Json data = mail_outcome(kit, {{"VUO_SMTP_URL", "smtp://us%40er:p%3Ass@127.0.0.1:" + std::to_string(standin.port())},
                                   {"VUO_MAIL_FROM", "Ops <o@example.com>"}});
    EXPECT_EQ(data["status"], "sent");
    auto sessions = standin.sessions();
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0].auth_user, "us@er");
    EXPECT_EQ(sessions[0].auth_password, "p:ss");
    EXPECT_TRUE(has(sessions[0].lines, "MAIL FROM:<o@example.com>"));
    ASSERT_EQ(sessions[0].messages.size(), 1u);
    EXPECT_TRUE(has(message_header_lines(sessions[0].messages[0]), "From: Ops <o@example.com>"));

    Json wrong = mail_outcome(kit, {{"VUO_SMTP_URL", "smtp://us%40er:nope@127.0.0.1:" + std::to_string(standin.port())}});
    EXPECT_EQ(wrong["status"], "failed");
    EXPECT_EQ(wrong["error"], kNotAccepted);
}

// Checks that come before any connection: the stand-in never hears of these messages.
TEST(SmtpDeliveryTest, RefusedBeforeConnecting) {
    TestKit kit = start_test_kit();
    SmtpStandIn standin;
    struct Case {
        const char* name;
        std::map<std::string, std::string> settings;
        std::string to;
        const char* error;
    };
    const Case cases[] = {
        {"a sender without at sign", {{"VUO_SMTP_URL", local(standin)}, {"VUO_MAIL_FROM", "word"}}, "nobody",
         "VUO_MAIL_FROM is not an email address"},
        {"a recipient without at sign", {{"VUO_SMTP_URL", local(standin)}}, "nobody",
         "the recipient is not an email address"},
        {"another scheme", {{"VUO_SMTP_URL", local(standin, "imap")}}, "a@example.com", kBadServer},
        {"another tls value", {{"VUO_SMTP_URL", local(standin, "smtp", "?tls=always")}}, "a@example.com", kBadServer},
        {"no host", {{"VUO_SMTP_URL", "smtp:///x"}}, "a@example.com", kBadServer},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Json data = mail_outcome(kit, c.settings, c.to);
        EXPECT_EQ(data["status"], "failed");
        EXPECT_EQ(data["error"], c.error);
    }
    EXPECT_TRUE(standin.sessions().empty());
}

TEST(SmtpDeliveryTest, ServerSideFailures) {
    TestKit kit = start_test_kit();
    SmtpStandIn plain;  // offers no STARTTLS
    SmtpStandInOptions refusing;
    refusing.refused_recipients = {"a@example.com"};
    SmtpStandIn refuser(refusing);
    SmtpStandInOptions tls;
    tls.tls = StandInTls::from_start;
    SmtpStandIn untrusted(tls);
    struct Case {
        const char* name;
        std::string url;
    };
    const Case cases[] = {
        {"STARTTLS required but not offered", local(plain, "smtp", "?tls=required")},
        {"a refused recipient", local(refuser)},
        {"a server whose certificate is not trusted", local(untrusted, "smtps")},
        {"nothing listening", "smtp://127.0.0.1:9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Json data = mail_outcome(kit, {{"VUO_SMTP_URL", c.url}});
        EXPECT_EQ(data["status"], "failed");
        EXPECT_EQ(data["error"], kNotAccepted);
    }
    ASSERT_EQ(plain.sessions().size(), 1u);
    EXPECT_TRUE(plain.sessions()[0].messages.empty());
    ASSERT_EQ(refuser.sessions().size(), 1u);
    EXPECT_TRUE(refuser.sessions()[0].messages.empty());
    EXPECT_TRUE(has(refuser.sessions()[0].lines, "RCPT TO:<a@example.com>"));
}

TEST(SmtpDeliveryTest, SilentServerTimesOut) {
    TestKit kit = start_test_kit();
    SmtpStandInOptions options;
    options.silent = true;
    SmtpStandIn silent(options);
    auto started = std::chrono::steady_clock::now();
    Json data = mail_outcome(kit, {{"VUO_SMTP_URL", local(silent)}});
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(data["status"], "failed");
    EXPECT_EQ(data["error"], kNotAccepted);
    EXPECT_GE(took, std::chrono::seconds(7));
    EXPECT_LT(took, std::chrono::seconds(15));
}

TEST(SmtpDeliveryTest, SecurityModes) {
    TestKit kit = start_test_kit();
    struct Case {
        const char* name;
        StandInTls offered;
        const char* scheme;
        const char* query;
        bool encrypted;
        bool starttls_sent;
    };
    const Case cases[] = {
        {"smtps speaks TLS from the start", StandInTls::from_start, "smtps", "", true, false},
        {"required uses STARTTLS", StandInTls::starttls, "smtp", "?tls=required", true, true},
        {"opportunistic uses STARTTLS when offered", StandInTls::starttls, "smtp", "?tls=opportunistic", true, true},
        {"opportunistic without it sends in clear", StandInTls::none, "smtp", "?tls=opportunistic", false, false},
        {"plain smtp never asks for TLS", StandInTls::starttls, "smtp", "", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SmtpStandInOptions options;
        options.tls = c.offered;
        SmtpStandIn standin(options);
        TrustedCa trusted(standin);
        Json data = mail_outcome(kit, {{"VUO_SMTP_URL", local(standin, c.scheme, c.query)}});
        EXPECT_EQ(data["status"], "sent") << data["error"];
        auto sessions = standin.sessions();
        ASSERT_EQ(sessions.size(), 1u);
        ASSERT_EQ(sessions[0].messages.size(), 1u);
        EXPECT_EQ(sessions[0].tls, c.encrypted);
        EXPECT_EQ(has(sessions[0].lines, "STARTTLS"), c.starttls_sent);
    }
}

TEST(SmtpDeliveryTest, SmtpWinsOverTheWebhook) {
    TestKit kit = start_test_kit();
    SmtpStandIn standin;
    FakePeer peer = serve_fake_peer([](const RecordedRequest&) { return FakeResponse{"application/json", "", 204}; });
    Json data = mail_outcome(kit, {{"VUO_SMTP_URL", local(standin)}, {"VUO_MAIL_WEBHOOK", peer.base + "/mail"}});
    EXPECT_EQ(data["status"], "sent");
    EXPECT_EQ(standin.sessions().size(), 1u);
    EXPECT_TRUE(recorded_requests(peer).empty());
}

TEST(SmtpDeliveryTest, EventTextNeverAddsAHeader) {
    TestKit kit = start_test_kit();
    SmtpStandIn standin;
    Json data = mail_outcome(kit, {{"VUO_SMTP_URL", local(standin)}}, "a@example.com", "Alert\r\nBcc: x@example.com",
                             "Grüße\n.\n..two dots");
    EXPECT_EQ(data["status"], "sent");
    auto sessions = standin.sessions();
    ASSERT_EQ(sessions.size(), 1u);
    ASSERT_EQ(sessions[0].messages.size(), 1u);
    const std::string& message = sessions[0].messages[0];
    int subjects = 0;
    for (const auto& h : message_header_lines(message)) {
        subjects += h.rfind("Subject:", 0) == 0;
        EXPECT_NE(h.rfind("Bcc:", 0), 0u) << h;
    }
    EXPECT_EQ(subjects, 1);
    EXPECT_FALSE(has(sessions[0].lines, "RCPT TO:<x@example.com>"));
    EXPECT_NE(message.find("Content-Transfer-Encoding: quoted-printable\r\n"), std::string::npos);
    EXPECT_NE(message.find("\r\n\r\nGr=C3=BC=C3=9Fe\r\n.\r\n..two dots\r\n"), std::string::npos);
}
