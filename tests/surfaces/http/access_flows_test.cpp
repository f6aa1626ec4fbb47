// The public doors of the real program: password reset, invitations and sign-up against `vuo serve`.
#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "kernel/datetime.h"
#include "tests/support/process.h"
#include "kernel/json.h"
#include "kernel/testkit/testkit.h"
#include "modules/access/mail_text.h"
#include "tests/surfaces/http/child_process.h"
#include "tests/surfaces/http/http_client.h"
#include "tests/surfaces/http/server_fixture.h"

namespace vuo {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::HttpCall;
using testing::HttpResult;
using testing::message_of;
using testing::with_token;

const char* const kAdmin = "a@example.com";
const char* const kAdminPassword = "admin-pass-1";

// `vuo --data D serve --bind 127.0.0.1:P` as an operator starts it, with the test administrator.
class Served {
public:
    // The caller's variables come first and the fixed ones are appended. The child can be started
    // here because port and work_ have default initialisers, which run before this body.
    explicit Served(ChildProcess::Vars vars = {}) {
        vars.emplace_back("VUO_ADMIN_EMAIL", kAdmin);
        vars.emplace_back("VUO_ADMIN_PASSWORD", kAdminPassword);
        vars.emplace_back("VUO_PASSWORD_COST", "1000");
        process_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{::vuo::testing::vuo_binary(), "--data", "D", "serve", "--bind", "127.0.0.1:" + std::to_string(port)},
            vars, work_);
    }
    // The process object goes first, so that the folder it works in is not removed from under it.
    ~Served() {
        process_.reset();
        std::filesystem::remove_all(work_);
    }
    // Waits in two steps: up to 30 seconds for the banner with this server's own address, then up
    // to 100 health checks 20 ms apart, about two seconds of pauses. Tests call it before their
    // first request and print why() when it returns false.
    bool started() {
        std::string banner = "is running. Open " + url() + "\n";
        if (process_->out_until(banner, 30s).find(banner) == std::string::npos) return false;
        for (int i = 0; i < 100; ++i) {
            if (testing::http_get(port, "/healthz").status == 200) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
    std::string why() { return process_->out_until("", 0ms) + process_->err_until("", 0ms); }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }

    const std::uint16_t port = testing::free_port();

private:
    std::filesystem::path work_ = make_temp_folder("vuo-access-");
    std::unique_ptr<ChildProcess> process_;
};

// With exceptions off, a body that is not JSON gives a discarded value instead of a throw;
// contains() on it is false, which outbox_to relies on.
Json body_of(const HttpResult& r) { return Json::parse(r.body, nullptr, false); }

// An empty token sends no authorization header at all, which is how the tests call as an anonymous
// visitor.
HttpResult command(const Served& s, const std::string& name, const Json& args, const std::string& token = "") {
    return testing::http_call(s.port, HttpCall{"POST", "/api/v1/commands/" + name,
                                               token.empty() ? std::vector<std::string>{} : with_token(token), args.dump()});
}

HttpResult post(const Served& s, const std::string& path, const Json& body, const std::string& token) {
    return testing::http_call(s.port, HttpCall{"POST", path, with_token(token), body.dump()});
}

std::string sign_in(const Served& s, const std::string& email, const std::string& password) {
    return testing::sign_in(s.port, email, password);
}

// The messages of the outbox that the token's holder may read, to one address.
std::vector<Json> outbox_to(const Served& s, const std::string& token, const std::string& to) {
    std::vector<Json> out;
    // One page of at most 500 messages is read and then filtered by address; further pages are not
    // fetched, so a test must stay below that number.
    Json page = body_of(testing::http_get(s.port, "/api/v1/outbox?limit=500", with_token(token)));
    if (!page.contains("items")) return out;
    for (const auto& item : page["items"])
        if (item.value("to", "") == to) out.push_back(item);
    return out;
}

std::string token_in(const std::string& body, const std::string& link_start) {
    std::smatch m;
    // The link start is escaped first, because its dots and question mark would otherwise act as
    // pattern signs: "/#/reset?token=" becomes "\/#\/reset\?token=". The token must be vuo_ plus
    // 64 hexadecimal digits, 68 characters, with a line end right after it, so a longer token does
    // not match in part.
    std::regex link(std::regex_replace(link_start, std::regex(R"([.?*+^$()\[\]{}|\\/])"), R"(\$&)") +
                    "(vuo_[0-9a-f]{64})\n");
    return std::regex_search(body, m, link) ? m[1].str() : "";
}

// An account made by the administrator; its id.
std::string make_user(const Served& s, const std::string& admin, const Json& body) {
    auto r = post(s, "/api/v1/users", body, admin);
    // ASSERT_EQ cannot be used in a function that returns a value, so a failed creation is
    // recorded and the helper goes on.
    EXPECT_EQ(r.status, 201) << r.body;
    return body_of(r).value("id", "");
}

void expect_error(const HttpResult& r, long status, const std::string& message) {
    EXPECT_EQ(r.status, status) << r.body;
    EXPECT_EQ(message_of(r), message);
}

// Follows one account through a reset. The steps build on each other: the token comes out of the
// mail, is refused with a short password, then works, then is spent.
TEST(HttpAccessFlowsTest, PasswordResetByMailedLink) {
    Served s;
    ASSERT_TRUE(s.started()) << s.why();
    std::string admin = sign_in(s, kAdmin, kAdminPassword);
    ASSERT_FALSE(admin.empty());
    make_user(s, admin, {{"email", "reset@example.com"}, {"name", "Rae"}, {"password", "first-password-1"}});
    // Opened before the reset, to show later that changing the password ends a session that
    // already exists.
    std::string rae_session = sign_in(s, "reset@example.com", "first-password-1");
    ASSERT_FALSE(rae_session.empty());

    // Both addresses must get the same answer, so that the reply does not tell whether an account
    // exists; only the outbox shows the difference.
    for (const char* who : {"reset@example.com", "nobody-here@example.com"}) {
        auto r = command(s, "access.forgot_password", {{"email", who}});
        EXPECT_EQ(r.status, 200) << who;
        EXPECT_EQ(r.body, R"({"sent":true})") << who;
    }
    EXPECT_TRUE(outbox_to(s, admin, "nobody-here@example.com").empty());
    auto mails = outbox_to(s, admin, "reset@example.com");
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_EQ(mails[0]["subject"], "Reset your Vuo Zurur password");
    std::string body = mails[0].value("body", "");
    std::string token = token_in(body, s.url() + "/#/reset?token=");
    ASSERT_FALSE(token.empty()) << body;
    EXPECT_EQ(body, "Hello Rae,\n\nSomeone asked to reset the password of your Vuo Zurur account.\n\n"
                    "Open this link to choose a new password:\n" + s.url() + "/#/reset?token=" + token +
                        "\n\nThe link works once and expires in one hour. If you did not ask for this, you can "
                        "ignore this message and your password stays as it is.");

    // A refused password must not use up the link: the same token works in the next call.
    expect_error(command(s, "access.reset_password", {{"token", token}, {"new_password", "short"}}), 400,
                 "the password must have at least 10 characters");
    auto changed = command(s, "access.reset_password", {{"token", token}, {"new_password", "second-password-2"}});
    EXPECT_EQ(changed.status, 200);
    EXPECT_EQ(changed.body, R"({"changed":true})");
    EXPECT_EQ(command(s, "auth.whoami", Json::object(), rae_session).status, 401);
    // This password is long enough, so the refusal is about the spent link.
    expect_error(command(s, "access.reset_password", {{"token", token}, {"new_password", "third-password-3"}}), 400,
                 "this link has expired or was already used");
    EXPECT_TRUE(sign_in(s, "reset@example.com", "first-password-1").empty());
    EXPECT_FALSE(sign_in(s, "reset@example.com", "second-password-2").empty());

    // A link into the administrator's account is for system administrators' eyes only.
    make_user(s, admin, {{"email", "o@example.com"}, {"name", "Olga"}, {"password", "owner-pass-1"}, {"roles", {"owner"}}});
    std::string owner = sign_in(s, "o@example.com", "owner-pass-1");
    ASSERT_FALSE(owner.empty());
    EXPECT_EQ(command(s, "access.forgot_password", {{"email", kAdmin}}).status, 200);
    auto seen = testing::http_get(s.port, "/api/v1/outbox?limit=500", with_token(owner));
    EXPECT_EQ(seen.status, 200) << seen.body;
    // The raw page is searched, so this covers the link mailed to Rae as well as the
    // administrator's. The next check shows that the administrator's message does exist, so the
    // search is not empty for want of a mail.
    EXPECT_EQ(seen.body.find("reset?token=vuo_"), std::string::npos);
    EXPECT_EQ(outbox_to(s, admin, kAdmin).size(), 1u);
}

// Takes one invitation from the owner's request through the mail to acceptance, with the refusals
// tried while it is still pending. Two more invitations then cover cancelling and sending again,
// each with its own address so that their mails can be told apart.
TEST(HttpAccessFlowsTest, InvitationsFromCreationToAcceptance) {
    Served s;
    ASSERT_TRUE(s.started()) << s.why();
    std::string admin = sign_in(s, kAdmin, kAdminPassword);
    std::string owner_id = make_user(
        s, admin, {{"email", "o@example.com"}, {"name", "Olga Owner"}, {"password", "owner-pass-1"}, {"roles", {"owner"}}});
    std::string owner = sign_in(s, "o@example.com", "owner-pass-1");
    ASSERT_FALSE(owner.empty());

    auto made = post(s, "/api/v1/invitations",
                     {{"email", "new@example.com"}, {"roles", {"editor"}}, {"message", "See you"}}, owner);
    ASSERT_EQ(made.status, 201) << made.body;
    Json inv = body_of(made);
    EXPECT_EQ(inv["status"], "pending");
    EXPECT_EQ(inv["invited_by"], owner_id);
    EXPECT_EQ(inv["token_hash"], "********");
    auto expires = instant_millis(inv.value("expires_at", ""));
    auto created = instant_millis(inv.value("created_at", ""));
    ASSERT_TRUE(expires && created);
    // Seven days are 7 * 86,400,000 = 604,800,000 ms; the 5 seconds of slack allow for the two
    // times being taken at different moments.
    EXPECT_NEAR(static_cast<double>(*expires - *created), 604'800'000.0, 5'000.0);

    auto mails = outbox_to(s, admin, "new@example.com");
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_EQ(mails[0]["subject"], "You are invited to join Default organization on Vuo Zurur");
    std::string body = mails[0].value("body", "");
    std::string token = token_in(body, s.url() + "/#/accept?token=");
    ASSERT_FALSE(token.empty()) << body;
    // A date that cannot be formed becomes "?", which the pattern on the next line refuses. The
    // pattern wants a day without a leading zero, as in "5 March 2030".
    std::string date = long_date(inv.value("expires_at", "")).value_or("?");
    EXPECT_TRUE(std::regex_match(date, std::regex("[1-9][0-9]? [A-Z][a-z]+ [0-9]{4}"))) << date;
    EXPECT_EQ(body, "Hello,\n\nOlga Owner invited you to join Default organization on Vuo Zurur.\n\n"
                    "Olga Owner wrote:\nSee you\n\nOpen this link to choose your password and get started:\n" +
                        s.url() + "/#/accept?token=" + token + "\n\nThe link works once and expires on " + date +
                        ". If you were not expecting this, you can ignore this message.");

    // Starts from a valid invitation for a viewer and lets extra replace or add keys, so that each
    // refusal below differs from a good request in one point.
    auto invite = [&](const Json& extra, const std::string& by) {
        Json b = {{"email", "other@example.com"}, {"roles", {"viewer"}}};
        b.update(extra);
        return post(s, "/api/v1/invitations", b, by);
    };
    expect_error(invite({{"roles", Json::array()}}, owner), 400, "choose at least one role for the new person");
    expect_error(invite({{"roles", {"superadmin"}}}, owner), 403,
                 "only a system administrator can invite someone as a system administrator");
    // The same request passes for the administrator, so the refusal above depends on who asks and
    // not on the role name.
    EXPECT_EQ(invite({{"roles", {"superadmin"}}}, admin).status, 201);
    expect_error(invite({{"email", kAdmin}}, owner), 409, "someone with this email already has an account");
    expect_error(invite({{"message", std::string(1001, 'x')}}, owner), 400, "the note can have at most 1000 characters");
    auto patched = testing::http_call(s.port, HttpCall{"PATCH", "/api/v1/invitations/" + inv.value("id", ""),
                                                       with_token(owner), Json{{"roles", {"owner"}}}.dump()});
    expect_error(patched, 400,
                 "you cannot change who an invitation is for or what they may do; cancel it and send a new one");

    // "nine-char" has 9 characters, one too few. The refusal leaves the invitation open, since the
    // same token is accepted further down.
    expect_error(command(s, "access.accept_invitation", {{"token", token}, {"name", "New"}, {"password", "nine-char"}}),
                 400, "the password must have at least 10 characters");
    // This token has the right shape but belongs to no invitation, which gets a different answer
    // from a used or cancelled one.
    expect_error(command(s, "access.accept_invitation",
                         {{"token", "vuo_" + std::string(64, '0')}, {"name", "New"}, {"password", "ten-chars-1"}}),
                 400, "this invitation link is not valid");
    // Blanks around the name are dropped: " New Person " comes back as "New Person".
    auto accepted =
        command(s, "access.accept_invitation", {{"token", token}, {"name", " New Person "}, {"password", "ten-chars-1"}});
    ASSERT_EQ(accepted.status, 200) << accepted.body;
    Json answer = body_of(accepted);
    EXPECT_TRUE(answer["token"].is_string());
    EXPECT_TRUE(answer["expires_at"].is_string());
    EXPECT_EQ(answer["user"]["roles"], Json::array({"editor"}));
    EXPECT_EQ(answer["user"]["name"], "New Person");
    EXPECT_EQ(answer["user"]["password_hash"], "********");
    // The token in the answer is a working session, so the new person needs no separate sign-in.
    auto whoami = command(s, "auth.whoami", Json::object(), answer.value("token", ""));
    EXPECT_EQ(whoami.status, 200) << whoami.body;
    auto now = testing::http_get(s.port, "/api/v1/invitations/" + inv.value("id", ""), with_token(owner));
    EXPECT_EQ(body_of(now)["status"], "accepted");
    expect_error(command(s, "access.accept_invitation", {{"token", token}, {"name", "New"}, {"password", "ten-chars-1"}}),
                 400, "this invitation was already used");
    expect_error(post(s, "/api/v1/invitations/" + inv.value("id", "") + "/actions/revoke", Json::object(), owner), 409,
                 "only an invitation that is still waiting can be cancelled");

    // Cancelled, and sent again.
    Json cancelled = body_of(invite({{"email", "cancel@example.com"}}, owner));
    // at(0) throws when the mail is missing, which fails the test instead of reading past the end.
    std::string cancel_token = token_in(outbox_to(s, admin, "cancel@example.com").at(0).value("body", ""),
                                        s.url() + "/#/accept?token=");
    auto revoked = post(s, "/api/v1/invitations/" + cancelled.value("id", "") + "/actions/revoke", Json::object(), owner);
    EXPECT_EQ(revoked.status, 200);
    EXPECT_EQ(revoked.body, R"({"status":"revoked"})");
    expect_error(command(s, "access.accept_invitation",
                         {{"token", cancel_token}, {"name", "C"}, {"password", "ten-chars-1"}}),
                 400, "this invitation was cancelled");

    Json again = body_of(invite({{"email", "again@example.com"}}, owner));
    auto resent = post(s, "/api/v1/invitations/" + again.value("id", "") + "/actions/resend", Json::object(), owner);
    ASSERT_EQ(resent.status, 200) << resent.body;
    EXPECT_EQ(body_of(resent)["status"], "pending");
    EXPECT_TRUE(body_of(resent)["expires_at"].is_string());
    auto both = outbox_to(s, admin, "again@example.com");
    // Sending again adds a second mail rather than replacing the first, and each carries its own
    // link.
    ASSERT_EQ(both.size(), 2u);
    std::string first_link = token_in(both[0].value("body", ""), s.url() + "/#/accept?token=");
    std::string second_link = token_in(both[1].value("body", ""), s.url() + "/#/accept?token=");
    ASSERT_NE(first_link, second_link);
    // The outbox lists the newest first; whichever came first, exactly one of the two links works now.
    auto a = command(s, "access.accept_invitation", {{"token", first_link}, {"name", "A"}, {"password", "ten-chars-1"}});
    auto b = command(s, "access.accept_invitation", {{"token", second_link}, {"name", "A"}, {"password", "ten-chars-1"}});
    // The two comparisons add up to 0, 1 or 2 successes, and 1 is required. The next line picks
    // the answer that failed; it must read like the one for an unknown token, not like the one for
    // a used invitation.
    EXPECT_EQ((a.status == 200) + (b.status == 200), 1) << a.body << b.body;
    EXPECT_EQ(message_of(a.status == 200 ? b : a), "this invitation link is not valid");
}

TEST(HttpAccessFlowsTest, SignUpOnlyWhenTheOperatorAllowsIt) {
    {
        // The inner block ends this server before the second one starts. It runs without
        // VUO_ALLOW_SIGNUP, which shows that sign-up is off unless it is turned on.
        Served off;
        ASSERT_TRUE(off.started()) << off.why();
        expect_error(command(off, "access.signup",
                             {{"email", "me@example.com"}, {"name", "Me"}, {"password", "ten-chars-1"}, {"organization", "X"}}),
                     403, "sign-up is turned off");
    }
    Served s(ChildProcess::Vars{{"VUO_ALLOW_SIGNUP", "on"}});
    ASSERT_TRUE(s.started()) << s.why();
    auto sign_up = [&](const std::string& email, const std::string& name, const std::string& org) {
        return command(s, "access.signup", {{"email", email}, {"name", name}, {"password", "ten-chars-1"}, {"organization", org}});
    };
    // Reads the organization with the session that the sign-up itself returned, so it also shows
    // that the new owner can see it.
    auto slug_of = [&](const HttpResult& r) {
        Json answer = body_of(r);
        auto org = testing::http_get(s.port, "/api/v1/organizations/" + answer["user"].value("org", ""),
                                     with_token(answer.value("token", "")));
        return body_of(org).value("slug", "?");
    };
    auto first = sign_up(" Me@Example.COM ", "Me", "Acme Mapping, Inc.");
    ASSERT_EQ(first.status, 200) << first.body;
    Json answer = body_of(first);
    EXPECT_TRUE(answer["token"].is_string());
    EXPECT_TRUE(answer["expires_at"].is_string());
    EXPECT_EQ(answer["user"]["roles"], Json::array({"owner"}));
    EXPECT_EQ(answer["user"]["email"], "me@example.com");
    // The name is put in lower case and other characters become hyphens, but a run gives only one
    // and the end gets none: ", " turns into a single hyphen and the final dot disappears.
    EXPECT_EQ(slug_of(first), "acme-mapping-inc");
    // The name is spelled differently but yields the same slug, so a number is added to keep the
    // two apart. In the next case "!!!" leaves nothing usable, and a fixed word takes its place.
    EXPECT_EQ(slug_of(sign_up("two@example.com", "Two", "ACME mapping inc")), "acme-mapping-inc-2");
    EXPECT_EQ(slug_of(sign_up("three@example.com", "Three", "!!!")), "workspace");
    expect_error(sign_up("me@example.com", "Me again", "Other"), 409, "this email cannot be used");
    // 200 characters is the longest name accepted and 201 the first refused. The addresses differ
    // so that the second call cannot fail over a taken one.
    EXPECT_EQ(sign_up("long@example.com", std::string(200, 'n'), "Long").status, 200);
    expect_error(sign_up("longer@example.com", std::string(201, 'n'), "Longer"), 400,
                 "your name can have at most 200 characters");
}

}  // namespace
}  // namespace vuo
