// Access tokens and password commands, run as the surfaces run them: a bearer token, then the command.
#include <gtest/gtest.h>

#include <regex>

#include "kernel/accounts/token_auth.h"
#include "kernel/datetime.h"
#include "kernel/engine/list.h"
#include "kernel/registry/commands.h"
#include "kernel/string_list.h"
#include "tests/kernel/accounts/account_fixture.h"

using namespace vuo;
using namespace vuo::accounttest;

namespace {

// Gives the time left in days as a fraction, from a difference in milliseconds (86400000 to a
// day). Both texts must parse, since the results are read without a check.
double days_until(const Json& expires) {
    auto at = instant_millis(expires.get<std::string>());
    auto now = instant_millis(now_text());
    return static_cast<double>(*at - *now) / 86400000.0;
}

TEST(TokenCommandsTest, CreateListRevoke) {
    TestKit kit = start_test_kit();
    Document person = add_person(kit, kit.org, "tok@example.com", {"editor"});
    std::string session = session_token(kit, "tok@example.com");
    struct Case {
        Json days;
        double want;
    };
    // Pairs of days asked and days given. Values are moved into the range 1 to 3650: 0 and -4
    // become 1, 5000 becomes 3650, and 7 stays. A null case sends no days at all and gets the
    // default of 90.
    for (const Case& c : {Case{0, 1}, Case{5000, 3650}, Case{nullptr, 90}, Case{-4, 1}, Case{7, 7}}) {
        Json args = {{"name", "script"}};
        if (!c.days.is_null()) args["days"] = c.days;
        auto r = run_with_token(kit, session, "auth.create_token", args);
        ASSERT_TRUE(succeeds(r)) << c.days;
        // Some time passes between minting and measuring, so the match is within 0.01 day, a
        // little over 14 minutes.
        EXPECT_NEAR(days_until((*r)["expires_at"]), c.want, 0.01) << c.days;
        EXPECT_TRUE(std::regex_match((*r)["token"].get<std::string>(), std::regex("^vuo_[0-9a-f]{64}$")));
        EXPECT_EQ((*r)["note"], "Copy the token now. It is not shown again.");
        EXPECT_TRUE(succeeds(authenticate_token(*kit.engine, (*r)["token"]))) << "usable at once";
        // The stored kind tells an access token from a sign-in, which is stored as "session" in
        // the same resource.
        EXPECT_EQ(doc_str(stored(kit, "api_tokens", (*r)["id"]), "kind"), "api");
    }
    // A fraction is refused, not rounded. The message begins with the command name and the
    // argument.
    EXPECT_TRUE(fails_with(run_with_token(kit, session, "auth.create_token", {{"name", "x"}, {"days", 2.5}}),
                           ErrorKind::invalid, "command auth.create_token: \"days\": must be a whole number"));

    auto listed = run_with_token(kit, session, "auth.list_tokens");
    ASSERT_TRUE(succeeds(listed));
    // One session plus the five tokens from the loop. The request with 2.5 days was refused and
    // must not have left a row, or the total would be 7.
    EXPECT_EQ((*listed)["total"], 6) << "the session and five tokens";
    EXPECT_EQ((*listed)["limit"], 200);
    EXPECT_EQ((*listed)["offset"], 0);
    for (const auto& item : (*listed)["items"]) {
        // The list shows a mask in place of the stored hash, so even the person who owns the token
        // cannot read it back.
        EXPECT_EQ(item["token_hash"], "********");
        EXPECT_EQ(item["user"], person.id);
    }

    Document other = add_person(kit, kit.org, "oth@example.com", {"editor"});
    std::string theirs = session_token(kit, "oth@example.com");
    auto their_list = run_with_token(kit, theirs, "auth.list_tokens");
    // This person has signed in once and made no tokens, so the first item is the session itself.
    std::string their_id = (*their_list)["items"][0]["id"];
    // Someone else's token is answered as not found, not as forbidden, so the reply does not give
    // away that the id exists.
    EXPECT_TRUE(fails_with(run_with_token(kit, session, "auth.revoke_token", {{"id", their_id}}), ErrorKind::not_found,
                           "token not found"));
    EXPECT_TRUE(succeeds(authenticate_token(*kit.engine, theirs))) << "nothing deleted";
    // A session may revoke itself: the call still answers normally, and the token stops working
    // from the next use.
    EXPECT_EQ(*run_with_token(kit, theirs, "auth.revoke_token", {{"id", their_id}}), (Json{{"revoked", true}}));
    EXPECT_FALSE(authenticate_token(*kit.engine, theirs));

    // Signing out ends only the session of the request.
    std::string second = session_token(kit, "tok@example.com");
    EXPECT_EQ(*run_with_token(kit, second, "auth.logout"), (Json{{"signed_out", true}}));
    EXPECT_FALSE(authenticate_token(*kit.engine, second));
    EXPECT_TRUE(succeeds(authenticate_token(*kit.engine, session)));
}

TEST(TokenCommandsTest, LimitedTokensMintNothingWider) {
    TestKit kit = start_test_kit();
    // The person has system rights, so whatever the limited tokens below cannot do comes from
    // their own list and not from the person's roles.
    add_person(kit, kit.org, "root@example.com", {"superadmin", "owner"});
    std::string session = session_token(kit, "root@example.com");
    auto limited = run_with_token(kit, session, "auth.create_token",
                                  {{"name", "ai"}, {"days", 1}, {"perms", {"sources:read", "files:read"}}});
    ASSERT_TRUE(succeeds(limited));
    const std::string narrow = (*limited)["token"];
    const std::string narrow_ends = (*limited)["expires_at"];

    struct Case {
        const char* name;
        Json args;
        std::vector<std::string> perms;  // stored on the new token
    };
    // The new list is what the request and the creator's list have in common. A star meets both
    // entries and gives both. "sources" covers every action on sources, so it shrinks to
    // sources:read, while "users" meets nothing and is dropped. A refusal such as !sources:delete
    // is carried over, as it only narrows.
    const Case cases[] = {
        {"no list takes the creator's", {{"name", "child"}, {"days", 100000}}, {"sources:read", "files:read"}},
        {"a wider list is cut down to the creator's", {{"name", "wide"}, {"perms", {"*"}}}, {"sources:read", "files:read"}},
        {"an area meets the creator's action", {{"name", "area"}, {"perms", {"sources", "users"}}}, {"sources:read"}},
        {"a narrower list stays", {{"name", "narrower"}, {"perms", {"sources:read", "!sources:delete"}}},
         {"sources:read", "!sources:delete"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto minted = run_with_token(kit, narrow, "auth.create_token", c.args);
        ASSERT_TRUE(succeeds(minted));
        // The first case asks for 100000 days and the others fall back to 90, both far beyond the
        // creator's single day. The end is then copied exactly, so the texts are equal and no
        // tolerance is needed.
        EXPECT_EQ((*minted)["expires_at"], narrow_ends) << "never later than the creator";
        // Compared as an ordered list, so the order of the stored permissions counts too.
        EXPECT_EQ(json_string_list(stored(kit, "api_tokens", (*minted)["id"]).data["perms"]), c.perms);
        auto child = authenticate_token(*kit.engine, (*minted)["token"]);
        ASSERT_TRUE(succeeds(child));
        EXPECT_TRUE(actor_allows(*child, "sources:read"));
        EXPECT_FALSE(actor_allows(*child, "users:read"));
        EXPECT_FALSE(actor_allows(*child, "sources:write"));
        // The person behind the token is a superadmin, but a token with a list must not carry that
        // flag, since it would make the list meaningless.
        EXPECT_FALSE(child->superadmin);
    }
    auto shorter = run_with_token(kit, narrow, "auth.create_token", {{"name", "hour"}, {"days", 0}});
    ASSERT_TRUE(succeeds(shorter));
    // Zero days is raised to one, the same length as the creator's own life. The ends are compared
    // as text, which gives time order as long as both are written in the same fixed-width form.
    EXPECT_LE((*shorter)["expires_at"].get<std::string>(), narrow_ends) << "a lifetime within the creator's is kept";
    // Here nothing at all is left in common, so the request is refused. Above, "users" could be
    // dropped quietly because sources:read remained.
    EXPECT_TRUE(fails_with(run_with_token(kit, narrow, "auth.create_token", {{"name", "other"}, {"perms", {"users:write"}}}),
                           ErrorKind::forbidden, "a limited token can only make tokens within its own permissions"));

    // A full token is not limited: it gets the lifetime asked, within the longest.
    auto full = run_with_token(kit, session, "auth.create_token", {{"name", "full"}});
    // Made without a perms argument by a session, so this token carries no limit for the next one
    // to inherit.
    ASSERT_TRUE(succeeds(full));
    auto from_full = run_with_token(kit, (*full)["token"], "auth.create_token", {{"name", "long"}, {"days", 5000}});
    ASSERT_TRUE(succeeds(from_full));
    EXPECT_NEAR(days_until((*from_full)["expires_at"]), 3650, 0.01);
}

TEST(TokenCommandsTest, ALimitedTokenRevokesOnlyItself) {
    TestKit kit = start_test_kit();
    add_person(kit, kit.org, "root@example.com", {"owner"});
    std::string session = session_token(kit, "root@example.com");
    auto made = run_with_token(kit, session, "auth.create_token", {{"name", "s"}, {"perms", {"sources:read"}}});
    ASSERT_TRUE(succeeds(made));
    // A second token with the same permissions, made by the same person: sharing both is still not
    // enough for one limited token to revoke another.
    auto other = run_with_token(kit, session, "auth.create_token", {{"name", "other"}, {"perms", {"sources:read"}}});
    ASSERT_TRUE(succeeds(other));
    const std::string limited = (*made)["token"];
    auto listed = run_with_token(kit, session, "auth.list_tokens");
    std::string session_id;
    // The session is found by its kind, so the test does not depend on the order in which the
    // tokens are listed.
    for (const auto& item : (*listed)["items"])
        if (item["kind"] == "session") session_id = item["id"];
    ASSERT_FALSE(session_id.empty());

    const std::string refusal = "A limited access token can only revoke itself. Sign in with your password to revoke other tokens.";
    // The ids are the person's session, a sister token and one that does not exist. The unknown id
    // gets the same refusal and not "token not found", so a limited token cannot use this command
    // to learn which ids exist.
    for (const std::string& id : {session_id, (*other)["id"].get<std::string>(), std::string("no-such-token")}) {
        EXPECT_TRUE(fails_with(run_with_token(kit, limited, "auth.revoke_token", {{"id", id}}), ErrorKind::forbidden, refusal))
            << id;
    }
    EXPECT_TRUE(succeeds(authenticate_token(*kit.engine, session)));
    EXPECT_TRUE(succeeds(authenticate_token(*kit.engine, (*other)["token"])));
    // The id sent is the one of the token making the call, the single case in which a limited
    // token may revoke.
    EXPECT_EQ(*run_with_token(kit, limited, "auth.revoke_token", {{"id", (*made)["id"]}}), (Json{{"revoked", true}}));
    EXPECT_FALSE(authenticate_token(*kit.engine, limited));
    // The person's own sign-in still revokes any of their tokens.
    EXPECT_EQ(*run_with_token(kit, session, "auth.revoke_token", {{"id", (*other)["id"]}}), (Json{{"revoked", true}}));
}

TEST(TokenCommandsTest, Passwords) {
    TestKit kit = start_test_kit();
    Document person = add_person(kit, kit.org, "user@example.com", {"viewer"});
    std::string session = session_token(kit, "user@example.com");
    EXPECT_TRUE(fails_with(run_with_token(kit, session, "auth.change_password", {{"old", "not-it-at-all"}, {"new", "whatever-1234"}}),
                           ErrorKind::unauthorized, "the current password is wrong"));
    EXPECT_TRUE(succeeds(authenticate_token(*kit.engine, session))) << "a refused change keeps the sessions";
    // The old password is right this time, so the refusal is due to the length of the new one: 5
    // characters where 10 are needed.
    EXPECT_TRUE(fails_with(run_with_token(kit, session, "auth.change_password", {{"old", kPassword}, {"new", "short"}}),
                           ErrorKind::invalid, "the password must have at least 10 characters"));
    auto changed = run_with_token(kit, session, "auth.change_password", {{"old", kPassword}, {"new", "another-long-one"}});
    ASSERT_TRUE(succeeds(changed));
    EXPECT_EQ(*changed, (Json{{"changed", true}, {"note", "all sessions were ended; sign in again"}}));
    // The change ends the very session that asked for it, so the caller must sign in again, as the
    // note says.
    EXPECT_TRUE(fails_with(authenticate_token(*kit.engine, session), ErrorKind::unauthorized, "invalid or expired token"));
    EXPECT_TRUE(succeeds(sign_in(kit, "user@example.com", "another-long-one")));

    Context admin = kit_admin_context(kit);
    // A new sign-in is needed because the change ended the earlier one. It is kept to show that a
    // reset by an administrator ends sessions as well.
    std::string fresh = (*sign_in(kit, "user@example.com", "another-long-one"))["token"];
    // The address is sent in capitals and still finds the person stored in small letters. No
    // password is given, so one of 20 letters and digits is made up and returned.
    auto reset = execute_command(admin, "auth.admin_reset_password", {{"email", "USER@EXAMPLE.COM"}});
    ASSERT_TRUE(succeeds(reset));
    EXPECT_TRUE(std::regex_match((*reset)["password"].get<std::string>(), std::regex("^[A-Za-z0-9]{20}$")));
    EXPECT_EQ((*reset)["note"], "Give this to the user. All their sessions were ended.");
    EXPECT_FALSE(authenticate_token(*kit.engine, fresh));
    EXPECT_TRUE(succeeds(sign_in(kit, "user@example.com", (*reset)["password"])));
    // When the administrator supplies the password, the reply says just that it was changed and
    // does not repeat it.
    EXPECT_EQ(*execute_command(admin, "auth.admin_reset_password", {{"email", "user@example.com"}, {"new_password", "set-by-admin-1"}}),
              (Json{{"changed", true}}));
    EXPECT_TRUE(fails_with(execute_command(admin, "auth.admin_reset_password", {{"email", "none@example.com"}}),
                           ErrorKind::not_found, "no user with this email"));

    Context owner = kit_user_context(kit, {"owner"});
    // The target is the kit's administrator. An owner is refused because of who the account
    // belongs to, as taking over that password would give the owner system rights.
    EXPECT_TRUE(fails_with(execute_command(owner, "auth.admin_reset_password", {{"email", kKitAdminEmail}}),
                           ErrorKind::forbidden, "only a system administrator can change a system administrator"));
    (void)person;
}

}  // namespace
