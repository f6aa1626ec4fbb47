// People's accounts: the password, role and superadmin rules, the actions, and one's own account.
#include <gtest/gtest.h>

#include "kernel/accounts/session.h"
#include "kernel/db/database.h"
#include "kernel/engine/create.h"
#include "kernel/engine/write.h"
#include "kernel/registry/actions.h"
#include "kernel/registry/commands.h"
#include "tests/kernel/accounts/account_fixture.h"

using namespace vuo;
using namespace vuo::accounttest;

namespace {

// Reads the docs table directly, so a test sees which token rows are left and does not have to
// believe the answer of the action it checks.
std::int64_t tokens_of(const TestKit& kit, const std::string& user) {
    return count_rows(kit, "SELECT COUNT(*) FROM docs WHERE kind = 'api_tokens' AND json_extract(data, '$.user') = ?1",
                      {user});
}

// An ASSERT in a helper leaves only the helper, and the calling test runs on. A caller that relies
// on all n tokens must therefore count them itself, as EndingSessions does before it acts.
void give_tokens(const TestKit& kit, const Document& user, int n) {
    Context ctx = context_of(kit, user);
    for (int i = 0; i < n; ++i) ASSERT_TRUE(create_session(ctx, "t", "api", std::nullopt, {}));
}

TEST(UserRulesTest, CreatingPeople) {
    TestKit kit = start_test_kit();
    Context owner = kit_org_context(kit, "People");
    // Takes data by value, so the email and name filled in here stay out of the caller's object. A
    // case names only the members it is about, and the numbered address keeps one call's email
    // from meeting another's.
    auto make = [&](Json data) {
        if (!data.contains("email")) data["email"] = "p" + std::to_string(next_test_number()) + "@people.test";
        if (!data.contains("name")) data["name"] = "P";
        return create_doc(owner, "users", data);
    };
    // Nine digits, one short of the limit: the refused side of the boundary.
    EXPECT_TRUE(fails_with(make({{"password", "123456789"}}), ErrorKind::invalid,
                           "the password must have at least 10 characters"));
    // Nine accented letters and an escaped one make ten characters, exactly the minimum, so this
    // is the accepted side of the boundary.
    auto accents = make({{"password", "ééééééééé\u00e9"}});
    ASSERT_TRUE(succeeds(accents));
    EXPECT_FALSE(stored(kit, "users", accents->id).data.contains("password"));
    EXPECT_TRUE(stored(kit, "users", accents->id).data["password_hash"].is_string());
    EXPECT_TRUE(fails_with(make(Json::object()), ErrorKind::invalid, "a password is required"));
    // The invited status lifts the need for a password that the line before ran into, and no hash
    // is stored until there is one.
    auto invited = make({{"status", "invited"}});
    ASSERT_TRUE(succeeds(invited));
    EXPECT_FALSE(stored(kit, "users", invited->id).data.contains("password_hash"));
    // One unknown name refuses the whole creation, and the message picks out that name and not the
    // role beside it.
    EXPECT_TRUE(fails_with(make({{"password", kPassword}, {"roles", {"editor", "nosuch"}}}), ErrorKind::invalid,
                           "there is no role named \"nosuch\""));
    // Forbidden and not invalid: the role is known, but an owner may not hand it out.
    EXPECT_TRUE(fails_with(make({{"password", kPassword}, {"roles", {"superadmin"}}}), ErrorKind::forbidden,
                           "only a system administrator can give the superadmin role"));
    // With roles, status and clearance left out, the answer already carries the defaults: viewer,
    // active and 0.
    auto plain = make({{"password", kPassword}});
    ASSERT_TRUE(succeeds(plain));
    EXPECT_EQ(plain->data["roles"], Json::array({"viewer"}));
    EXPECT_EQ(plain->data["status"], "active");
    EXPECT_EQ(plain->data["clearance"], 0);

    // A role of another organisation does not count; a global one counts everywhere.
    Context other = kit_org_context(kit, "Other");
    // The role has to exist in the other organisation first, otherwise the refusal below would
    // prove nothing. Its message is the same as for a role that exists nowhere.
    ASSERT_TRUE(create_doc(other, "roles", {{"name", "theirs"}, {"perms", {"*:read"}}}));
    EXPECT_TRUE(fails_with(make({{"password", kPassword}, {"roles", {"theirs"}}}), ErrorKind::invalid,
                           "there is no role named \"theirs\""));
}

TEST(UserRulesTest, SuperadminsAndOneself) {
    TestKit kit = start_test_kit();
    Context admin = kit_admin_context(kit);
    Context owner = kit_user_context(kit, {"owner"});
    const std::string admin_id = *admin.actor.user_id;
    const char* const kOnlyAdmin = "only a system administrator can change a system administrator";
    EXPECT_TRUE(fails_with(update_doc(owner, "users", admin_id, {{"name", "Renamed"}}), ErrorKind::forbidden, kOnlyAdmin));
    // The action name is streamed into the failure message, since the three runs share one line
    // and would otherwise look alike.
    for (const char* action : {"disable", "enable", "sign_out_everywhere"})
        EXPECT_TRUE(fails_with(run_action(owner, "users", admin_id, action, Json::object()), ErrorKind::forbidden, kOnlyAdmin))
            << action;
    EXPECT_TRUE(fails_with(delete_doc(owner, "users", admin_id), ErrorKind::forbidden, kOnlyAdmin));
    // A conflict and not forbidden: the refusal comes from the account being the caller's own, not
    // from a missing right.
    EXPECT_TRUE(fails_with(delete_doc(owner, "users", *owner.actor.user_id), ErrorKind::conflict,
                           "you cannot delete your own account"));
    // The grant refused to an owner at creation passes for a superadmin. It stands last because it
    // changes the stored roles of the very account whose limits the lines above test.
    EXPECT_TRUE(succeeds(update_doc(admin, "users", *owner.actor.user_id, {{"roles", {"superadmin", "owner"}}})));
}

TEST(UserRulesTest, EndingSessions) {
    TestKit kit = start_test_kit();
    Context owner = kit_user_context(kit, {"owner"});
    struct Case {
        const char* name;
        // Updating and deleting answer with other types than run_action, so the lambdas pass on
        // the error or return a null Json. That lets one loop run all four cases.
        std::function<Result<Json>(const std::string& id)> act;
        Json answer;  // null: not looked at
    };
    const Case cases[] = {
        {"disable", [&](const std::string& id) { return run_action(owner, "users", id, "disable", Json::object()); },
         Json{{"status", "disabled"}}},
        {"status by a plain update",
         [&](const std::string& id) -> Result<Json> {
             // Reaches the disabled status without the disable action: the tokens must go with the
             // change of status, whichever way it is made.
             auto r = update_doc(owner, "users", id, {{"status", "disabled"}});
             if (!r) return r.error();
             return Json();
         },
         Json()},
        {"password change",
         [&](const std::string& id) -> Result<Json> {
             auto r = update_doc(owner, "users", id, {{"password", "a-new-password-1"}});
             if (!r) return r.error();
             return Json();
         },
         Json()},
        {"delete",
         [&](const std::string& id) -> Result<Json> {
             auto r = delete_doc(owner, "users", id);
             if (!r) return r.error();
             return Json();
         },
         Json()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new person for each case, because the one before may by now be disabled or deleted.
        Document person = add_person(kit, kit.org, "e" + std::to_string(next_test_number()) + "@example.com", {"viewer"});
        give_tokens(kit, person, 3);
        // Without this check, a person who never had tokens would pass the final count of 0.
        ASSERT_EQ(tokens_of(kit, person.id), 3);
        auto r = c.act(person.id);
        ASSERT_TRUE(succeeds(r));
        if (!c.answer.is_null()) EXPECT_EQ(*r, c.answer);
        EXPECT_EQ(tokens_of(kit, person.id), 0);
    }
    // Enabling gives back the active status. This person never had a token, so sign_out_everywhere
    // reports 0 ended and still succeeds.
    Document again = add_person(kit, kit.org, "en@example.com", {"viewer"});
    ASSERT_TRUE(succeeds(run_action(owner, "users", again.id, "disable", Json::object())));
    EXPECT_EQ(*run_action(owner, "users", again.id, "enable", Json::object()), (Json{{"status", "active"}}));
    EXPECT_EQ(doc_str(stored(kit, "users", again.id), "status"), "active");
    EXPECT_EQ(*run_action(owner, "users", again.id, "sign_out_everywhere", Json::object()), (Json{{"ended", 0}}));
}

// A person with more tokens than any page of a look-up loses all of them at once.
TEST(UserRulesTest, EndingManySessions) {
    TestKit kit = start_test_kit();
    Context owner = kit_user_context(kit, {"owner"});
    // Round 0 signs out and round 1 disables, each on a person with a full set of tokens, so both
    // ways of ending sessions meet the large number.
    for (int round = 0; round < 2; ++round) {
        Document person = add_person(kit, kit.org, "m" + std::to_string(round) + "@example.com", {"viewer"});
        // The recursive query starts at 1 and adds a row while i is below 10001, so it yields
        // exactly 10001 rows in one statement. Random ids and hashes keep the rows distinct; ?1 is
        // both the token's user and its creator.
        ASSERT_TRUE(db_run_statement(*kit.engine->db,
                                     "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10001) "
                                     "INSERT INTO docs (id, kind, org, data, created_at, updated_at, created_by) "
                                     "SELECT lower(hex(randomblob(16))), 'api_tokens', ?2, json_object('user', ?1, "
                                     "'token_hash', lower(hex(randomblob(32)))), '2026-01-01T00:00:00.000Z', "
                                     "'2026-01-01T00:00:00.000Z', ?1 FROM n",
                                     {person.id, kit.org}));
        ASSERT_EQ(tokens_of(kit, person.id), 10001);
        const char* action = round == 0 ? "sign_out_everywhere" : "disable";
        auto r = run_action(owner, "users", person.id, action, Json::object());
        ASSERT_TRUE(succeeds(r));
        // Only sign_out_everywhere reports a count; for disable the remaining rows are the
        // evidence.
        if (round == 0) EXPECT_EQ(*r, (Json{{"ended", 10001}}));
        EXPECT_EQ(tokens_of(kit, person.id), 0);
    }
}

TEST(OwnAccountTest, WhoamiAndProfile) {
    TestKit kit = start_test_kit();
    Document person = add_person(kit, kit.org, "me@example.com", {"viewer"});
    Context me = context_of(kit, person);
    auto who = execute_command(me, "auth.whoami", Json::object());
    ASSERT_TRUE(succeeds(who));
    EXPECT_EQ((*who)["user"]["email"], "me@example.com");
    // The hash member stays in the answer, but masked, so not even the account's own holder gets
    // to read it.
    EXPECT_EQ((*who)["user"]["password_hash"], "********");
    EXPECT_EQ((*who)["organization"]["id"], kit.org);
    EXPECT_EQ((*who)["permissions"], Json(me.actor.permissions));
    EXPECT_EQ((*who)["superadmin"], false);
    EXPECT_EQ((*who)["clearance"], 0);

    auto changed = execute_command(me, "auth.update_profile", {{"name", "New Name"}, {"locale", "fi"}});
    ASSERT_TRUE(succeeds(changed)) << "no users:write needed";
    EXPECT_EQ((*changed)["name"], "New Name");
    // Read back from the store, which shows that the change was saved and not merely echoed in the
    // answer.
    EXPECT_EQ(doc_str(stored(kit, "users", person.id), "locale"), "fi");
    // Roles are not a field of this command at all, so nobody can raise their own rights through
    // the profile.
    EXPECT_TRUE(fails_with(execute_command(me, "auth.update_profile", {{"roles", {"owner"}}}), ErrorKind::invalid,
                           "command auth.update_profile: unknown field \"roles\""));

    // Works on a copy, so me keeps its real organisation. An id that matches no organisation gives
    // a null member and not a failed command.
    Context lost = me;
    lost.actor.org_id = "gone";
    auto orphan = execute_command(lost, "auth.whoami", Json::object());
    ASSERT_TRUE(succeeds(orphan));
    EXPECT_TRUE((*orphan)["organization"].is_null());
}

}  // namespace
