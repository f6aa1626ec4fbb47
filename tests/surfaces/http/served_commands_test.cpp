// Commands by name and signing in, against the real `vuo serve` on a loopback port.
#include <gtest/gtest.h>

#include <regex>

#include "kernel/json.h"
#include "tests/surfaces/cli/binary_support.h"
#include "tests/surfaces/http/http_client.h"
#include "tests/surfaces/http/server_fixture.h"

namespace vuo {
namespace {

using testing::BinaryFolder;
using testing::HttpCall;
using testing::HttpResult;
using testing::message_of;
using testing::ServedFolder;

// Parses without exceptions, so a body that is not JSON, is not an object or has no "error" gives
// "" and shows up as a plain mismatch in the test.
std::string code_of(const HttpResult& r) {
    auto j = Json::parse(r.body, nullptr, false);
    if (j.is_discarded() || !j.is_object() || !j.contains("error")) return "";
    return j["error"].value("code", "");
}

// An empty token sends no authorization header at all, which is how the tests below make an
// anonymous call.
HttpResult post(const ServedFolder& s, const std::string& path, std::optional<std::string> body,
                const std::string& token = "") {
    return testing::http_call(s.port(), HttpCall{"POST", path, token.empty() ? std::vector<std::string>{}
                                                                               : testing::with_token(token),
                                                 std::move(body)});
}

HttpResult command(const ServedFolder& s, const std::string& name, const Json& args, const std::string& token = "") {
    return post(s, "/api/v1/commands/" + name, args.dump(), token);
}

class HttpServedTest : public ::testing::Test {
protected:
    // Declared before s and so destroyed after it: the server object goes first, then the folder
    // it was made from.
    BinaryFolder f;
    std::unique_ptr<ServedFolder> s;
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so no test reaches s while it
        // is still null. The data folder has to be initialised before the server is started on it.
        ASSERT_EQ(f.vuo("--data data init").exit, 0);
        // No workers: rows the tests write stay as they are.
        s = std::make_unique<ServedFolder>(f, "VUO_WORKERS=0");
        ASSERT_TRUE(s->up()) << s->log();
    }
    // Signs in afresh on each call and gives "" when that fails, so a caller checks the result
    // before using it.
    std::string admin_token() { return testing::sign_in(s->port(), testing::kBinaryAdminEmail, testing::kBinaryAdminPassword); }
};

TEST_F(HttpServedTest, CommandsRunByNameWithTheirChecks) {
    // Sent without a token and still answered 404: an unknown name is reported before any sign-in
    // is asked for, while a known command such as jobs.counts answers 401.
    auto nope = command(*s, "nope", Json::object());
    EXPECT_EQ(nope.status, 404);
    EXPECT_EQ(code_of(nope), "not_found");
    EXPECT_EQ(message_of(nope), "unknown command \"nope\"");
    auto anonymous = command(*s, "jobs.counts", Json::object());
    EXPECT_EQ(anonymous.status, 401);
    EXPECT_EQ(message_of(anonymous), "sign in first");

    std::string token = admin_token();
    ASSERT_FALSE(token.empty());
    // Valid JSON of the wrong shape: an array is refused with 400 before the command runs, and the
    // message names the command.
    auto listy = post(*s, "/api/v1/commands/jobs.counts", std::string("[1,2]"), token);
    EXPECT_EQ(listy.status, 400);
    EXPECT_EQ(message_of(listy), "command jobs.counts: arguments must be a JSON object");
    // A null body counts as no arguments and must give the same answer as {}. The parsed values
    // are compared, so key order does not matter.
    auto empty = post(*s, "/api/v1/commands/jobs.counts", std::string("{}"), token);
    auto null = post(*s, "/api/v1/commands/jobs.counts", std::string("null"), token);
    EXPECT_EQ(empty.status, 200);
    EXPECT_EQ(null.status, 200);
    EXPECT_EQ(Json::parse(null.body), Json::parse(empty.body));

    // A handler's own error comes back with its kind.
    f.sql("INSERT INTO docs (id, kind, org, data, created_at, updated_at, created_by) SELECT 'job-q', 'jobs', org, "
          "json_object('kind', 'cli.nobody', 'status', 'queued', 'attempts', 0), '2026-01-01T00:00:00.000Z', "
          "'2026-01-01T00:00:00.000Z', id FROM docs WHERE kind = 'users' LIMIT 1");
    // The row was written straight into the database as queued, a state that job.rerun refuses.
    // The refusal changes nothing, so the same job can still be cancelled at the end of this test.
    auto queued = command(*s, "job.rerun", {{"id", "job-q"}}, token);
    EXPECT_EQ(queued.status, 409);
    EXPECT_EQ(code_of(queued), "conflict");
    EXPECT_EQ(message_of(queued), "only a finished, failed or cancelled job can be run again");
    Json ids = Json::array();
    // Runs from id-0 to id-200, which is 201 ids and one more than allowed. None of them exists,
    // yet the answer is about the count, so the count is checked first.
    for (int i = 0; i < 201; ++i) ids.push_back("id-" + std::to_string(i));
    auto many = command(*s, "jobs.bulk", {{"ids", ids}, {"action", "cancel"}}, token);
    EXPECT_EQ(many.status, 400);
    EXPECT_EQ(message_of(many), "choose between 1 and 200 jobs");
    // The inner braces make a one-element JSON array, so results[0] belongs to job-q. The call
    // answers 200 as a whole and carries the outcome of each job inside.
    auto one = command(*s, "jobs.bulk", {{"ids", {"job-q"}}, {"action", "cancel"}}, token);
    ASSERT_EQ(one.status, 200) << one.body;
    EXPECT_EQ(Json::parse(one.body)["results"][0]["result"], (Json{{"status", "cancelled"}}));
}

TEST_F(HttpServedTest, SignInThrottleSessionsAndTokens) {
    ASSERT_EQ(f.local("create users --set email=p@example.test --set name=P --set roles=editor "
                      "--set password=long-enough-pass")
                  .exit,
              0);
    // Five wrong guesses for one address, however it is typed, on either route; then even the right one waits.
    for (int i = 0; i < 5; ++i) {
        // Differs from the stored address in case and surrounding spaces, and must still count
        // against it. Rounds 0, 2 and 4 use the login route and rounds 1 and 3 the command, so
        // neither route alone reaches five failures.
        Json body = {{"email", " P@Example.TEST "}, {"password", "not-the-password"}};
        auto r = i % 2 ? command(*s, "auth.login", body) : post(*s, "/api/v1/auth/login", body.dump());
        EXPECT_EQ(r.status, 401) << i;
        EXPECT_EQ(message_of(r), "wrong email or password") << i;
    }
    // The password is right this time. The status is the same 401 as for a wrong guess, so only
    // the message tells that the address is being held back.
    auto sixth = post(*s, "/api/v1/auth/login", Json{{"email", "p@example.test"}, {"password", "long-enough-pass"}}.dump());
    EXPECT_EQ(sixth.status, 401);
    EXPECT_EQ(message_of(sixth), "too many failed attempts; try again in a few minutes");

    // The administrator gets in at once from the same machine, so the wait applies to the address
    // that was guessed at and not to the client.
    auto in = post(*s, "/api/v1/auth/login",
                   Json{{"email", testing::kBinaryAdminEmail}, {"password", testing::kBinaryAdminPassword}}.dump());
    ASSERT_EQ(in.status, 200) << in.body;
    Json answer = Json::parse(in.body);
    const std::string token = answer["token"];
    // The prefix and 64 lowercase hex digits hold nothing that a shell or SQL would treat
    // specially, which matters because the token is spliced into both below.
    EXPECT_TRUE(std::regex_match(token, std::regex("^vuo_[0-9a-f]{64}$")));
    EXPECT_TRUE(answer["expires_at"].is_string());
    EXPECT_EQ(answer["user"]["password_hash"], "********");
    EXPECT_TRUE(answer["user"]["last_login"].is_string());
    // The session is stored as the digest of the token only.
    std::string digest = testing::run_shell("printf %s " + token + " | sha256sum").out.substr(0, 64);
    // The digest is the first 64 characters that sha256sum prints; printf adds no newline, which
    // would have changed it. The stored prefix is the token's first 12 characters, "vuo_" and
    // eight hex digits.
    EXPECT_EQ(f.sql("SELECT json_extract(data, '$.kind') || ' ' || json_extract(data, '$.prefix') FROM docs WHERE kind = "
                    "'api_tokens' AND json_extract(data, '$.token_hash') = '" + digest + "'"),
              "session " + token.substr(0, 12) + "\n");
    // Looks through the data of each row in docs, whatever its kind, so a copy of the full token
    // in some other record would be found too.
    EXPECT_EQ(f.sql("SELECT count(*) FROM docs WHERE instr(data, '" + token + "') > 0"), "0\n");

    auto anonymous = command(*s, "auth.whoami", Json::object());
    EXPECT_EQ(anonymous.status, 401);
    EXPECT_EQ(message_of(anonymous), "sign in first");
    auto me = command(*s, "auth.whoami", Json::object(), token);
    ASSERT_EQ(me.status, 200) << me.body;
    EXPECT_EQ(Json::parse(me.body)["superadmin"], true);
    EXPECT_EQ(Json::parse(me.body)["user"]["password_hash"], "********");

    // A limited token mints nothing wider than itself.
    auto limited = command(*s, "auth.create_token", {{"name", "ai"}, {"perms", {"sources:read"}}}, token);
    ASSERT_EQ(limited.status, 200) << limited.body;
    EXPECT_EQ(Json::parse(limited.body)["note"], "Copy the token now. It is not shown again.");
    const std::string narrow = Json::parse(limited.body)["token"];
    // users:read shares nothing with the creator's sources:read, so there is nothing to cut the
    // list down to and the request is refused.
    auto apart = command(*s, "auth.create_token", {{"name", "apart"}, {"perms", {"users:read"}}}, narrow);
    EXPECT_EQ(apart.status, 403);
    EXPECT_EQ(message_of(apart), "a limited token can only make tokens within its own permissions");
    // A wider list is cut down to what the creator holds; no list takes the creator's.
    for (const Json& args : {Json{{"name", "wide"}, {"perms", {"*"}}}, Json{{"name", "child"}}}) {
        auto child = command(*s, "auth.create_token", args, narrow);
        ASSERT_EQ(child.status, 200) << child.body;
        const std::string minted = Json::parse(child.body)["token"];
        // Both new tokens must end up with sources:read alone: refused for users, accepted for
        // sources.
        auto users = testing::http_get(s->port(), "/api/v1/users", testing::with_token(minted));
        EXPECT_EQ(users.status, 403) << users.body;
        EXPECT_EQ(testing::http_get(s->port(), "/api/v1/sources", testing::with_token(minted)).status, 200);
    }

    // A wrong old password must leave the session alive, since the next call uses the same token.
    auto wrong = command(*s, "auth.change_password", {{"old", "not-it-at-all"}, {"new", "another-long-one"}}, token);
    EXPECT_EQ(wrong.status, 401);
    EXPECT_EQ(message_of(wrong), "the current password is wrong");
    auto changed = command(*s, "auth.change_password", {{"old", testing::kBinaryAdminPassword}, {"new", "another-long-one"}},
                           token);
    ASSERT_EQ(changed.status, 200) << changed.body;
    EXPECT_EQ(Json::parse(changed.body), (Json{{"changed", true}, {"note", "all sessions were ended; sign in again"}}));
    // The session that made the change has ended as well. A token that no longer works gets a
    // different message from a call that carries none.
    auto after = command(*s, "auth.whoami", Json::object(), token);
    EXPECT_EQ(after.status, 401);
    EXPECT_EQ(message_of(after), "invalid or expired token");
    EXPECT_FALSE(testing::sign_in(s->port(), testing::kBinaryAdminEmail, "another-long-one").empty());
}

}  // namespace
}  // namespace vuo
