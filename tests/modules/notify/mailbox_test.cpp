// Mailboxes and the message text: nothing a caller writes can add a header or break the mail.
#include <gtest/gtest.h>

#include "modules/notify/mailbox.h"
#include "modules/notify/smtp.h"

using namespace vuo;

TEST(MailboxTest, ParsesAddressesAndNamedMailboxes) {
    struct Case {
        const char* text;
        bool ok;
        const char* name;
        const char* address;
    };
    const Case cases[] = {
        {"a@example.com", true, "", "a@example.com"},
        {"  a@example.com\t", true, "", "a@example.com"},
        {"Vuo Zurur <no-reply@vuo.local>", true, "Vuo Zurur", "no-reply@vuo.local"},
        {"\"Ops, North\" <o@example.com>", true, "Ops, North", "o@example.com"},
        {"<o@example.com>", true, "", "o@example.com"},
        {"Zoë <z@example.com>", true, "Zoë", "z@example.com"},
        {"word", false, "", ""},
        {"", false, "", ""},
        {"@example.com", false, "", ""},
        {"a@", false, "", ""},
        {"a@b@c", false, "", ""},
        {"a b@example.com", false, "", ""},
        {"a@exa\u00a0mple.com", false, "", ""},
        {"a,b@example.com", false, "", ""},
        {"a;b@example.com", false, "", ""},
        {"a\"b@example.com", false, "", ""},
        {"a<b@example.com", false, "", ""},
        {"a\r\nBcc: x@example.com", false, "", ""},
        {"a@example.com\x01", false, "", ""},
        {"Ops <o@example.com", false, "", ""},
        {"Ops o@example.com>", false, "", ""},
        {"Ops\r\nBcc: x <o@example.com>", false, "", ""},
        {"\xff@example.com", false, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto box = parse_mailbox(c.text);
        ASSERT_EQ(box.has_value(), c.ok);
        if (!box) continue;
        EXPECT_EQ(box->name, c.name);
        EXPECT_EQ(box->address, c.address);
    }
}

TEST(MailboxTest, HeaderTextOfMailboxes) {
    struct Case {
        Mailbox box;
        const char* header;
    };
    const Case cases[] = {
        {{"", "a@example.com"}, "a@example.com"},
        {{"Vuo Zurur", "no-reply@vuo.local"}, "Vuo Zurur <no-reply@vuo.local>"},
        {{"Ops, North", "o@example.com"}, "\"Ops, North\" <o@example.com>"},
        {{"Say \"hi\"", "o@example.com"}, "\"Say \\\"hi\\\"\" <o@example.com>"},
        {{"Zoë", "z@example.com"}, "=?UTF-8?B?Wm/Dqw==?= <z@example.com>"},
    };
    for (const Case& c : cases) EXPECT_EQ(mailbox_header_text(c.box), c.header);
}

TEST(MailboxTest, EncodedWordsKeepWholeCharactersAndShortLines) {
    EXPECT_EQ(header_words("job.test"), "job.test");
    EXPECT_EQ(header_words("Grüße"), "=?UTF-8?B?R3LDvMOfZQ==?=");
    // Text that looks like an encoded word is encoded, so a reader shows it as written.
    EXPECT_EQ(header_words("=?UTF-8?B?QQ==?="), "=?UTF-8?B?PT9VVEYtOD9CP1FRPT0/PQ==?=");
    std::string long_text;
    for (int i = 0; i < 100; ++i) long_text += "é";  // 200 bytes of two-byte characters
    std::string words = header_words(long_text);
    std::size_t start = 0;
    int count = 0;
    while (start < words.size()) {
        auto end = words.find("\r\n ", start);
        std::string word = words.substr(start, end == std::string::npos ? std::string::npos : end - start);
        EXPECT_LE(word.size(), 75u);
        EXPECT_EQ(word.rfind("=?UTF-8?B?", 0), 0u);
        ++count;
        if (end == std::string::npos) break;
        start = end + 3;
    }
    EXPECT_EQ(count, 5);  // 44 bytes (22 characters) per word: 200 bytes need five
}

TEST(MailboxTest, QuotedPrintable) {
    struct Case {
        const char* body;
        const char* encoded;
    };
    const Case cases[] = {
        {"café", "caf=C3=A9"},
        {"a=b", "a=3Db"},
        {"trailing space \nnext", "trailing space=20\r\nnext"},
        {"tab\t\r\nx", "tab=09\r\nx"},
        {"one\rtwo\r\nthree", "one\r\ntwo\r\nthree"},
    };
    for (const Case& c : cases) EXPECT_EQ(quoted_printable(c.body), c.encoded) << c.body;

    std::string long_line(200, 'x');
    long_line += "é";
    std::string qp = quoted_printable(long_line);
    std::size_t start = 0;
    std::string joined;
    while (true) {
        auto end = qp.find("\r\n", start);
        std::string line = qp.substr(start, end == std::string::npos ? std::string::npos : end - start);
        EXPECT_LE(line.size(), 76u);
        if (end == std::string::npos) {
            joined += line;
            break;
        }
        ASSERT_EQ(line.back(), '=');  // only soft breaks inside one line
        joined += line.substr(0, line.size() - 1);
        start = end + 2;
    }
    EXPECT_EQ(joined, std::string(200, 'x') + "=C3=A9");
}

TEST(MailboxTest, MessageTextHeadersAndBody) {
    Mailbox from{"Vuo Zurur", "no-reply@vuo.local"};
    Mailbox to{"", "a@example.com"};
    auto at = std::chrono::system_clock::time_point(std::chrono::seconds(1714555800));  // 2024-05-01 09:30 UTC

    auto plain = build_mail_text(from, to, "job.test", "Hello\nthere", at);
    ASSERT_TRUE(plain);
    auto head_end = plain->find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos);
    std::string head = plain->substr(0, head_end);
    EXPECT_EQ(plain->substr(head_end + 4), "Hello\r\nthere\r\n");
    EXPECT_NE(head.find("Date: Wed, 01 May 2024 09:30:00 +0000\r\n"), std::string::npos);
    EXPECT_NE(head.find("From: Vuo Zurur <no-reply@vuo.local>\r\n"), std::string::npos);
    EXPECT_NE(head.find("To: a@example.com\r\n"), std::string::npos);
    EXPECT_NE(head.find("\r\nMessage-ID: <"), std::string::npos);
    EXPECT_NE(head.find("@vuo.local>\r\n"), std::string::npos);
    EXPECT_EQ(head.substr(head.rfind("\r\n") + 2), "Subject: job.test");
    EXPECT_EQ(head.find("MIME-Version"), std::string::npos);

    auto injected = build_mail_text(from, to, "Hi\r\nBcc: x@example.com", "b", at);
    ASSERT_TRUE(injected);
    EXPECT_NE(injected->find("\r\nSubject: Hi  Bcc: x@example.com\r\n"), std::string::npos);
    EXPECT_EQ(injected->find("\r\nBcc:"), std::string::npos);

    struct Case {
        const char* name;
        std::string body;
    };
    const Case mime_cases[] = {
        {"not ASCII", "Grüße"},
        {"a control character", std::string("a\x01") + "b"},
        {"a line over 998 bytes", std::string(999, 'x')},
    };
    for (const Case& c : mime_cases) {
        SCOPED_TRACE(c.name);
        auto text = build_mail_text(from, to, "s", c.body, at);
        ASSERT_TRUE(text);
        EXPECT_NE(text->find("\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=UTF-8\r\n"
                             "Content-Transfer-Encoding: quoted-printable\r\n\r\n"),
                  std::string::npos);
        EXPECT_EQ(text->substr(text->find("\r\n\r\n") + 4), quoted_printable(c.body) + "\r\n");
    }
    EXPECT_FALSE(build_mail_text(from, to, "s", "\xff", at));
    EXPECT_FALSE(build_mail_text(from, to, "\xc3", "b", at));
}

TEST(SmtpTargetTest, AddressForms) {
    struct Case {
        const char* text;
        bool ok;
        const char* url;
        std::uint16_t port;
        SmtpSecurity security;
        const char* greeting;
    };
    const Case cases[] = {
        {"smtps://mail.example.com", true, "smtps://mail.example.com:465/", 465, SmtpSecurity::tls_from_start, ""},
        {"smtps://mail.example.com?tls=whatever", true, "smtps://mail.example.com:465/", 465,
         SmtpSecurity::tls_from_start, ""},
        {"smtp://mail.example.com", true, "smtp://mail.example.com:25/", 25, SmtpSecurity::none, ""},
        {"smtp://mail.example.com?tls=required", true, "smtp://mail.example.com:587/", 587,
         SmtpSecurity::starttls_required, ""},
        {"smtp://mail.example.com/?tls=opportunistic", true, "smtp://mail.example.com:587/", 587,
         SmtpSecurity::starttls_opportunistic, ""},
        {"smtp://127.0.0.1:2525/client.test/", true, "smtp://127.0.0.1:2525/client.test", 2525, SmtpSecurity::none,
         "client.test"},
        {"smtp://MAIL.Example.com:2587//hello//?tls=required&x=1", true, "smtp://mail.example.com:2587/hello", 2587,
         SmtpSecurity::starttls_required, "hello"},
        {"imap://127.0.0.1:25", false, "", 0, SmtpSecurity::none, ""},
        {"http://127.0.0.1:25", false, "", 0, SmtpSecurity::none, ""},
        {"smtp://127.0.0.1:25?tls=always", false, "", 0, SmtpSecurity::none, ""},
        {"smtp://127.0.0.1:25?tls", false, "", 0, SmtpSecurity::none, ""},
        {"smtp:///x", false, "", 0, SmtpSecurity::none, ""},
        {"smtp://127.0.0.1/a%0d%0aRSET", false, "", 0, SmtpSecurity::none, ""},
        {"mail.example.com", false, "", 0, SmtpSecurity::none, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto target = parse_smtp_target(c.text);
        ASSERT_EQ(target.has_value(), c.ok);
        if (!target) continue;
        EXPECT_EQ(target->url, c.url);
        EXPECT_EQ(target->port, c.port);
        EXPECT_EQ(target->security, c.security);
        EXPECT_EQ(target->greeting, c.greeting);
        EXPECT_FALSE(target->user);
    }
    auto with_user = parse_smtp_target("smtp://us%40er:p%3Ass@127.0.0.1:2525");
    ASSERT_TRUE(with_user);
    EXPECT_EQ(with_user->user, "us@er");
    EXPECT_EQ(with_user->password, "p:ss");
    EXPECT_EQ(with_user->url, "smtp://127.0.0.1:2525/");  // the password never goes into the address text
}
