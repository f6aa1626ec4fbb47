/*
 * Drives the two password reset commands from request to changed password: a request mails a link,
 * the test pulls the token out of the mail, and the token is then traded for a new password. The
 * helpers call the commands as an anonymous caller through the registry, so argument checks answer
 * before the handlers do. Each test starts its own kit, so mails and rate limits begin empty.
 * Outcomes are read back through mails, logins and counts of kv rows.
 */
#include "modules/access/reset.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "kernel/accounts/secrets.h"
#include "kernel/accounts/sign_in.h"
#include "kernel/accounts/token_auth.h"
#include "kernel/accounts/user_account.h"
#include "kernel/clock.h"
#include "kernel/db/database.h"
#include "kernel/engine/write.h"
#include "kernel/registry/commands.h"
#include "kernel/testkit/testkit.h"
#include "tests/modules/access/invitations_outbox.h"

namespace vuo {
namespace {

using testing::anonymous;
using testing::ClockBack;
using testing::failure;
using testing::link_token;
using testing::mail_to;

const char* const kRae = "reset@example.com";

// Throws on failure because googletest's ASSERT macros cannot be used in a function that returns a
// value. A failed setup then ends the test with the real error message.
Document make_rae(const TestKit& kit) {
    auto rae = create_user_account(kit.engine, kit.org, kRae, "Rae", {"viewer"}, "first-password-1");
    if (!rae) throw std::runtime_error(rae.error().message);
    return *rae;
}

Result<Json> forgot(const TestKit& kit, const std::string& email) {
    return execute_command(anonymous(kit), "access.forgot_password", Json{{"email", email}});
}

Result<Json> reset(const TestKit& kit, const std::string& token, const std::string& password) {
    return execute_command(anonymous(kit), "access.reset_password", Json{{"token", token}, {"new_password", password}});
}

// Gives one entry per mail, even for a mail without a body, so the size is also the number of
// mails. The tests rely on oldest first: index 4 and back() stand for the newest link.
std::vector<std::string> links_to(const TestKit& kit, const std::string& email) {
    std::vector<std::string> out;
    for (const auto& mail : mail_to(kit, email)) out.push_back(link_token(doc_str(mail, "body").value_or("")));
    return out;
}

// The condition is joined to the SQL as it stands, so pass only fixed text or a hex digest. A
// failed query gives -1, which no test expects, so it cannot pass for a count of zero.
std::int64_t kv_rows(const TestKit& kit, const std::string& where) {
    auto rows = db_query_rows(*kit.engine->db, "SELECT COUNT(*) FROM kv WHERE " + where, {});
    return rows && !rows->empty() ? std::get<std::int64_t>((*rows)[0][0]) : -1;
}

TEST(PasswordResetTest, MailsALinkOnlyForAnAccountAndChangesThePasswordOnce) {
    // The address ends in a slash on purpose: the mail expected below has only one slash before
    // #/reset.
    TestKit kit = start_test_kit({}, [](Config& c) { c.public_url = "http://127.0.0.1:8124/"; });
    Document rae = make_rae(kit);
    // This session is opened before the reset, so that its token can be shown to stop working once
    // the password has changed.
    auto before = login(kit.engine, kRae, "first-password-1", Json::object());
    ASSERT_TRUE(before) << before.error().message;

    const Json sent = {{"sent", true}};
    // A known and an unknown address get the same answer, so the reply does not tell whether an
    // account exists. Only the mailbox shows the difference.
    EXPECT_EQ(*forgot(kit, kRae), sent);
    EXPECT_EQ(*forgot(kit, "nobody-here@example.com"), sent);
    EXPECT_TRUE(mail_to(kit, "nobody-here@example.com").empty());
    auto mails = mail_to(kit, kRae);
    ASSERT_EQ(mails.size(), 1u);
    std::string token = link_token(doc_str(mails[0], "body").value_or(""));
    ASSERT_FALSE(token.empty());
    EXPECT_EQ(doc_str(mails[0], "subject"), "Reset your Vuo Zurur password");
    EXPECT_EQ(doc_str(mails[0], "body"),
              "Hello Rae,\n\nSomeone asked to reset the password of your Vuo Zurur account.\n\n"
              "Open this link to choose a new password:\nhttp://127.0.0.1:8124/#/reset?token=" + token +
                  "\n\nThe link works once and expires in one hour. If you did not ask for this, you can ignore "
                  "this message and your password stays as it is.");
    EXPECT_EQ(doc_bool(mails[0], "admin_only"), true);
    EXPECT_EQ(mails[0].org, rae.org);

    // The limit is tried from both sides: 9 characters are refused and the 10 of "second-pw1"
    // pass. A refusal for length does not spend the link, since the same token works right after.
    EXPECT_EQ(failure(reset(kit, token, "short")), "the password must have at least 10 characters");
    EXPECT_EQ(failure(reset(kit, token, "nine-char")), "the password must have at least 10 characters");
    auto changed = reset(kit, token, "second-pw1");
    ASSERT_TRUE(changed) << changed.error().message;
    EXPECT_EQ(*changed, (Json{{"changed", true}}));
    EXPECT_FALSE(authenticate_token(*kit.engine, (*before)["token"].get<std::string>()));
    EXPECT_EQ(failure(reset(kit, token, "third-password-3")), "this link has expired or was already used");
    EXPECT_FALSE(login(kit.engine, kRae, "first-password-1", Json::object()));
    EXPECT_TRUE(login(kit.engine, kRae, "second-pw1", Json::object()));
    // Neither addresses nor links stand in a key.
    EXPECT_EQ(kv_rows(kit, "instr(key, 'vuo_') > 0 OR instr(key, '@') > 0"), 0);
}

TEST(PasswordResetTest, FiveMailsPerAddressAndHourAndOnlyTheNewestLinkWorks) {
    ClockBack back;
    TestKit kit = start_test_kit();
    make_rae(kit);
    // The address is checked and normalised first, so every spelling counts against one limit.
    const char* spellings[] = {kRae, " Reset@Example.com", "RESET@example.com ", kRae, kRae, kRae};
    for (const char* s : spellings) EXPECT_EQ(*forgot(kit, s), (Json{{"sent", true}})) << s;
    auto links = links_to(kit, kRae);
    ASSERT_EQ(links.size(), 5u);
    // Stops before the newest link, so indexes 0 to 3 are tried. This has to run before that link
    // is used: the refusals then come from a newer request and not from a finished reset.
    for (std::size_t i = 0; i + 1 < links.size(); ++i)
        EXPECT_EQ(failure(reset(kit, links[i], "new-password-1")), "this link has expired or was already used") << i;
    EXPECT_TRUE(reset(kit, links[4], "new-password-1"));

    // 3,590 seconds after the five mails the limit still holds, and 10 more make the full 3,600,
    // when a sixth mail goes out. The password change in between does not clear the count.
    advance_clock(std::chrono::seconds(3'590));
    ASSERT_TRUE(forgot(kit, kRae));
    EXPECT_EQ(links_to(kit, kRae).size(), 5u);
    advance_clock(std::chrono::seconds(10));
    ASSERT_TRUE(forgot(kit, kRae));
    ASSERT_EQ(links_to(kit, kRae).size(), 6u);

    // A link used at the end of its hour is spent and its row is gone.
    std::string last = links_to(kit, kRae).back();
    advance_clock(std::chrono::seconds(3'600));
    EXPECT_EQ(failure(reset(kit, last, "new-password-2")), "this link has expired or was already used");
    // The row's key holds the SHA-256 of the token, so the row can be found only by hashing the
    // link again.
    EXPECT_EQ(kv_rows(kit, "key = 'access:reset:" + sha256_hex(last) + "'"), 0);
}

TEST(PasswordResetTest, AccountsThatAreNotActiveGetNoMailAndCannotUseTheirLink) {
    TestKit kit = start_test_kit();
    Document rae = make_rae(kit);
    ASSERT_TRUE(forgot(kit, kRae));
    std::string token = links_to(kit, kRae).at(0);
    ASSERT_TRUE(update_doc(kit_system_context(kit), "users", rae.id, Json{{"status", "disabled"}}));

    EXPECT_EQ(*forgot(kit, kRae), (Json{{"sent", true}}));
    EXPECT_EQ(links_to(kit, kRae).size(), 1u);
    EXPECT_EQ(failure(reset(kit, token, "new-password-1")), "this link has expired or was already used");
    // Making the account active again does not revive a link that was tried while the account was
    // disabled.
    ASSERT_TRUE(update_doc(kit_system_context(kit), "users", rae.id, Json{{"status", "active"}}));
    EXPECT_EQ(failure(reset(kit, token, "new-password-1")), "this link has expired or was already used");
}

TEST(PasswordResetTest, ArgumentsAreCheckedBeforeAnything) {
    TestKit kit = start_test_kit();
    EXPECT_EQ(failure(forgot(kit, "not an address")), "command access.forgot_password: \"email\": must be an email address");
    EXPECT_EQ(failure(reset(kit, "", "new-password-1")), "command access.reset_password: \"token\": must not be empty");
    EXPECT_EQ(failure(reset(kit, "vuo_nothing", "new-password-1")), "this link has expired or was already used");
    // Direct callers get the handler's own answers.
    EXPECT_EQ(failure(reset_password(anonymous(kit), Json::object())), "the password must have at least 10 characters");
    EXPECT_EQ(failure(reset_password(anonymous(kit), Json{{"new_password", "long-enough-1"}})),
              "this link has expired or was already used");
    // None of the calls above left a counter row, so refused arguments do not use up an hourly
    // limit.
    EXPECT_EQ(kv_rows(kit, "key LIKE 'access:rate:reset:%'"), 0);
}

}  // namespace
}  // namespace vuo
