// Bearer tokens becoming Actors: the refusals, the narrowing, the recorded use and the indexed look-up.
#include <gtest/gtest.h>

#include "kernel/accounts/secrets.h"
#include "kernel/accounts/session.h"
#include "kernel/accounts/token_auth.h"
#include "kernel/accounts/user_actor.h"
#include "kernel/db/database.h"
#include "kernel/engine/create.h"
#include "kernel/engine/list.h"
#include "kernel/engine/write.h"
#include "kernel/registry/commands.h"
#include "kernel/testkit/testkit.h"
#include "tests/kernel/accounts/account_fixture.h"

using namespace vuo;
using namespace vuo::accounttest;

namespace {

// Turns bearer tokens into Actors and checks the refusals, the limits a token brings, the note of
// its last use and the indexes behind the look-ups. Tokens are mostly written straight into the
// table by put_token, which returns the secret while the row keeps its hash; authenticate_token
// then has to find the row by that hash, load the person and build the Actor. Because a built
// Actor is kept between requests, the later tests authenticate first, change something, and
// authenticate again. The text below covers unknown, malformed, expired and orphaned tokens alike.
const char* const kInvalid = "invalid or expired token";

// A token document written directly, for the shapes create_session never makes.
std::string put_token(const TestKit& kit, const Document& user, Json extra) {
    std::string token = new_token();
    Json data = {{"user", user.id}, {"name", "t"}, {"kind", "api"}, {"token_hash", sha256_hex(token)}};
    // The extra fields are written after the defaults, so a test can replace a default as well as
    // add a field.
    for (auto& [k, v] : extra.items()) data[k] = v;
    auto doc = insert_doc_row(*kit.engine, "api_tokens", user.org, data, user.id);
    // EXPECT and not ASSERT, because gtest's ASSERT returns without a value and cannot be used in
    // a function that returns one.
    EXPECT_TRUE(doc);
    return token;
}

TEST(TokenAuthTest, NoTokenIsAnonymous) {
    TestKit kit = start_test_kit();
    // A missing token is no error: the context is made with an empty Actor, and the refusal comes
    // when that Actor asks for something.
    auto ctx = request_context(kit.engine, std::nullopt);
    ASSERT_TRUE(succeeds(ctx));
    EXPECT_EQ(ctx->actor.name, "");
    EXPECT_TRUE(ctx->actor.permissions.empty());
    EXPECT_FALSE(ctx->actor.user_id || ctx->actor.org_id || ctx->actor.system || ctx->actor.superadmin);
    EXPECT_EQ(ctx->actor.clearance, 0);
    EXPECT_TRUE(fails_with(list_docs(*ctx, "roles", ListQuery{}), ErrorKind::unauthorized, "sign in first"));
}

TEST(TokenAuthTest, Refusals) {
    TestKit kit = start_test_kit();
    Document person = add_person(kit, kit.org, "t@example.com", {"viewer"});
    std::string past = time_text_of_millis(wall_millis() - 1000);
    std::string ok200 = put_token(kit, person, Json::object());
    // This person exists in memory alone. put_token needs just the id and the organisation, and so
    // leaves a token whose user cannot be found.
    Document gone_user;
    gone_user.id = "no-such-user";
    gone_user.kind = "users";
    gone_user.org = kit.org;
    // Tokens of exactly 200 bytes are looked up: give one a document.
    std::string long_token = "vuo_" + std::string(196, 'a');
    ASSERT_TRUE(insert_doc_row(*kit.engine, "api_tokens", kit.org,
                               {{"user", person.id}, {"token_hash", sha256_hex(long_token)}}, person.id));
    struct Case {
        const char* name;
        std::string token;
        const char* message;  // null: accepted
    };
    // "vuo" is shorter than the prefix, so the prefix test must cope with fewer than 4 bytes. An
    // expiry that is not a text, here the number 5, counts as no expiry, like a missing one.
    const Case cases[] = {
        {"too short to carry the prefix", "vuo", kInvalid},
        {"no prefix", "abc_" + std::string(64, 'a'), kInvalid},
        {"unknown", new_token(), kInvalid},
        {"prefix only", "vuo_x", kInvalid},
        {"201 bytes", long_token + "a", kInvalid},
        {"200 bytes", long_token, nullptr},
        {"expired a second ago", put_token(kit, person, {{"expires_at", past}}), kInvalid},
        {"no expiry", ok200, nullptr},
        {"expiry not a text", put_token(kit, person, {{"expires_at", 5}}), nullptr},
        {"user gone", put_token(kit, gone_user, Json::object()), kInvalid},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto actor = authenticate_token(*kit.engine, c.token);
        // A case without a message must succeed, and the Actor must be the token's person.
        if (c.message) {
            EXPECT_TRUE(fails_with(actor, ErrorKind::unauthorized, c.message));
        } else {
            ASSERT_TRUE(succeeds(actor));
            EXPECT_EQ(actor->user_id, person.id);
        }
    }
    ASSERT_TRUE(update_doc(kit_system_context(kit), "users", person.id, {{"status", "disabled"}}));
    // A new token is written after the change, since disabling someone also ends the tokens they
    // had and those would give the other text.
    std::string after = put_token(kit, person, Json::object());
    EXPECT_TRUE(fails_with(authenticate_token(*kit.engine, after), ErrorKind::unauthorized, "this account is disabled"));
}

TEST(TokenAuthTest, SuspendedOrganisationAndNarrowing) {
    TestKit kit = start_test_kit();
    auto org = create_doc(kit_system_context(kit), "organizations", {{"name", "Held"}, {"slug", "held"}});
    ASSERT_TRUE(org);
    Document owner = add_person(kit, org->id, "o@held.test", {"owner"});
    Document root = add_person(kit, org->id, "r@held.test", {"superadmin"});
    std::string owner_token = put_token(kit, owner, Json::object());
    // The 7 is not a text and is skipped, which leaves two patterns. The holder is a superadmin,
    // but a token with a list drops that flag.
    std::string root_token = put_token(kit, root, {{"perms", {"sources:read", 7, "users:write"}}});
    ASSERT_TRUE(update_doc(kit_system_context(kit), "organizations", org->id, {{"status", "suspended"}}));
    EXPECT_TRUE(fails_with(authenticate_token(*kit.engine, owner_token), ErrorKind::unauthorized,
                           "this organization is suspended. Ask a system administrator."));
    // The superadmin gets past the suspension although the resulting Actor no longer carries the
    // flag, so the organisation check has to look at the person before the token narrows the
    // Actor.
    auto actor = authenticate_token(*kit.engine, root_token);
    ASSERT_TRUE(succeeds(actor));
    EXPECT_TRUE(actor->token_limited);
    EXPECT_FALSE(actor->superadmin);
    EXPECT_EQ(actor->permissions, (std::vector<std::string>{"sources:read", "users:write"}));
    EXPECT_TRUE(actor->token_id);
}

TEST(TokenAuthTest, UseIsRecordedOnceAMinute) {
    ClockGuard clock;
    TestKit kit = start_test_kit();
    Document person = add_person(kit, kit.org, "u@example.com", {"viewer"});
    std::string token = put_token(kit, person, Json::object());
    auto last_used = [&] {
        // The row is read afresh for each call. It must exist, since both the result and the
        // optional inside it are dereferenced; a token not used yet gives null.
        auto doc = find_one_by_field(*kit.engine, "api_tokens", "token_hash", Json(sha256_hex(token)));
        return (*doc)->data.value("last_used", Json());
    };
    ASSERT_TRUE(authenticate_token(*kit.engine, token));
    Json first = last_used();
    ASSERT_TRUE(first.is_string());
    // After 30 s the stored time stays as it is, which spares a write on each request. 40 s more
    // make 70 s since the recorded use, over the minute, so it is written again.
    clock.advance(30);
    ASSERT_TRUE(authenticate_token(*kit.engine, token));
    EXPECT_EQ(last_used(), first);
    clock.advance(40);
    ASSERT_TRUE(authenticate_token(*kit.engine, token));
    EXPECT_GT(last_used().get<std::string>(), first.get<std::string>());

    // A last_used that cannot be read as a time counts as due and is replaced; otherwise it would
    // stay unreadable for good.
    std::string odd = put_token(kit, person, {{"last_used", "yesterday"}});
    ASSERT_TRUE(authenticate_token(*kit.engine, odd));
    auto doc = find_one_by_field(*kit.engine, "api_tokens", "token_hash", Json(sha256_hex(odd)));
    EXPECT_NE((*doc)->data["last_used"], "yesterday");
}

TEST(TokenAuthTest, UseDueRule) {
    ClockGuard clock;
    const std::string now = now_text();
    // A negative argument gives a time in the future.
    const auto at = [](std::int64_t seconds_ago) { return time_text_of_millis(wall_millis() - seconds_ago * 1000); };
    EXPECT_TRUE(token_use_due(std::nullopt));
    EXPECT_TRUE(token_use_due("not a time"));
    EXPECT_TRUE(token_use_due("2020-01-01"));
    EXPECT_FALSE(token_use_due(now));
    // The limit is strict: 60 s ago is not due, 61 s ago is. A missing or unreadable time is due
    // at once.
    EXPECT_FALSE(token_use_due(at(60)));
    EXPECT_TRUE(token_use_due(at(61)));
    EXPECT_FALSE(token_use_due(at(-3600))) << "a time in the future is not due";
}

// The token and e-mail look-ups run the fixed statements that SQLite answers from their indexes.
TEST(TokenAuthTest, HotLookUpsUseTheirIndexes) {
    TestKit kit = start_test_kit();
    struct Case {
        const char* kind;
        const char* field;
        const char* index;
    };
    for (const Case& c : {Case{"api_tokens", "token_hash", "idx_docs_token"}, Case{"users", "email", "idx_docs_email"}}) {
        // EXPLAIN QUERY PLAN describes the statement without running it, so the bound values need
        // not match any row.
        auto rows = db_query_rows(*kit.engine->db, "EXPLAIN QUERY PLAN " + lookup_statement(c.kind, c.field),
                                  {std::string("x"), std::int64_t{1}});
        ASSERT_TRUE(rows) << c.kind;
        std::string plan;
        // The readable description is the last column of a plan row; the columns before it are
        // numbers.
        for (const auto& row : *rows)
            if (auto* s = std::get_if<std::string>(&row.back())) plan += *s + "\n";
        EXPECT_NE(plan.find(std::string("USING INDEX ") + c.index), std::string::npos) << plan;
    }
}

// The Actor of a token is kept between requests; whatever changes it must show on the very next one, by
// whichever path the change is written.
TEST(TokenAuthTest, ChangesShowOnTheNextRequest) {
    TestKit kit = start_test_kit();
    Context sys = kit_system_context(kit);
    // What a case may change. It is filled anew for each case, so one case's change cannot touch
    // the next one's person, role or token.
    struct Setup {
        Document person;
        std::string role_id;
        std::string token;
        std::string token_id;
        std::string org;
    };
    struct Case {
        const char* name;
        // The change takes the Setup as an argument because the list of cases is built before any
        // of the documents exist.
        std::function<void(const Setup&)> change;
        const char* message;             // null: accepted, with these permissions
        std::vector<std::string> perms;
    };
    // Each way of writing must make the kept Actor stale: documents changed through the engine, a
    // command, and bare SQL. The last case changes nothing and shows that a kept Actor is still
    // answered correctly.
    const Case cases[] = {
        {"token deleted", [&](const Setup& s) { ASSERT_TRUE(delete_doc(sys, "api_tokens", s.token_id)); }, kInvalid, {}},
        {"token deleted by a bare statement",
         [&](const Setup& s) {
             // The statement passes by the engine's document functions, so a cache cleared just by
             // those would go on accepting the deleted token.
             ASSERT_TRUE(db_run_statement(*kit.engine->db, "DELETE FROM docs WHERE id = ?1", {s.token_id}));
         },
         kInvalid, {}},
        {"signed out",
         [&](const Setup& s) { ASSERT_TRUE(run_with_token(kit, s.token, "auth.logout")); }, kInvalid, {}},
        // Disabling someone ends their sessions as well.
        {"person disabled",
         [&](const Setup& s) { ASSERT_TRUE(update_doc(sys, "users", s.person.id, {{"status", "disabled"}})); },
         kInvalid, {}},
        {"person disabled by a bare statement",
         [&](const Setup& s) {
             // Bare SQL changes the status and nothing else. The token stays, so the refusal names
             // the disabled account, where the same change through update_doc ends in the text for
             // an invalid token.
             ASSERT_TRUE(db_run_statement(*kit.engine->db,
                                          "UPDATE docs SET data = json_set(data, '$.status', 'disabled') WHERE id = ?1",
                                          {s.person.id}));
         },
         "this account is disabled", {}},
        {"role's permissions changed",
         [&](const Setup& s) { ASSERT_TRUE(update_doc(sys, "roles", s.role_id, {{"perms", {"sources:write"}}})); },
         nullptr, {"sources:write"}},
        {"person's roles changed",
         [&](const Setup& s) { ASSERT_TRUE(update_doc(sys, "users", s.person.id, {{"roles", Json::array()}})); },
         nullptr, {}},
        {"organisation suspended",
         [&](const Setup& s) { ASSERT_TRUE(update_doc(sys, "organizations", s.org, {{"status", "suspended"}})); },
         "this organization is suspended. Ask a system administrator.", {}},
        {"nothing changed", [](const Setup&) {}, nullptr, {"sources:read"}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ++n;
        // The tag goes into slug, role name and address, so the cases do not collide in the one
        // kit they share; the second case, for instance, uses "case2" and "clerk-case2".
        std::string tag = "case" + std::to_string(n);
        auto org = create_doc(sys, "organizations", {{"name", tag}, {"slug", tag}});
        ASSERT_TRUE(org);
        auto role = create_doc(sys, "roles", {{"name", "clerk-" + tag}, {"perms", {"sources:read"}}});
        ASSERT_TRUE(succeeds(role));
        Setup s;
        s.org = org->id;
        s.role_id = role->id;
        s.person = add_person(kit, org->id, tag + "@example.com", {"clerk-" + tag});
        s.token = put_token(kit, s.person, Json::object());
        auto first = authenticate_token(*kit.engine, s.token);
        ASSERT_TRUE(succeeds(first));
        EXPECT_EQ(first->permissions, (std::vector<std::string>{"sources:read"}));
        // put_token returns the secret alone, so the id of its row is taken from the Actor.
        s.token_id = *first->token_id;
        ASSERT_TRUE(authenticate_token(*kit.engine, s.token));  // now from the cache
        // An ASSERT that fails inside the lambda leaves the lambda only; the checks after it still
        // run.
        c.change(s);
        auto next = authenticate_token(*kit.engine, s.token);
        if (c.message) {
            EXPECT_TRUE(fails_with(next, ErrorKind::unauthorized, c.message));
        } else {
            ASSERT_TRUE(succeeds(next));
            EXPECT_EQ(next->permissions, c.perms);
            EXPECT_EQ(next->token_id, s.token_id);
        }
    }
}

TEST(TokenAuthTest, AKeptActorStillExpiresWithItsToken) {
    ClockGuard clock;
    TestKit kit = start_test_kit();
    Document person = add_person(kit, kit.org, "e@example.com", {"viewer"});
    // The expiry lies 500 ms ahead, so the first call succeeds and its Actor is kept. One second
    // later nothing has been written that could make that Actor stale, so the expiry itself must
    // be tested again on a kept one.
    std::string token = put_token(kit, person, {{"expires_at", time_text_of_millis(wall_millis() + 500)}});
    ASSERT_TRUE(authenticate_token(*kit.engine, token));
    clock.advance(1);
    EXPECT_TRUE(fails_with(authenticate_token(*kit.engine, token), ErrorKind::unauthorized, kInvalid));
}

// The user's roles come in one statement on the role-name index, whatever the number of roles.
TEST(TokenAuthTest, RolesOfAUserUseTheRoleNameIndex) {
    TestKit kit = start_test_kit();
    // The role names travel as one JSON array in a single bound text, so the statement is the same
    // for two roles or twenty. The second value is the organisation.
    auto rows = db_query_rows(*kit.engine->db, std::string("EXPLAIN QUERY PLAN ") + kRolesForUserStatement,
                              {std::string(R"(["a","b"])"), std::string("org")});
    ASSERT_TRUE(rows);
    std::string plan;
    for (const auto& row : *rows)
        if (auto* s = std::get_if<std::string>(&row.back())) plan += *s + "\n";
    EXPECT_NE(plan.find("USING INDEX idx_docs_role_name"), std::string::npos) << plan;
}

// An organisation's own role of a name wins over the global one; a name twice counts twice, as before.
TEST(TokenAuthTest, OwnRoleBeforeGlobalRoleOfTheSameName) {
    TestKit kit = start_test_kit();
    // Rows without an organisation are the global roles. "desk" exists in both forms and "wide"
    // just globally, which shows the preference and the fallback side by side.
    ASSERT_TRUE(insert_doc_row(*kit.engine, "roles", std::nullopt, {{"name", "desk"}, {"perms", {"global:read"}}}, std::nullopt));
    ASSERT_TRUE(insert_doc_row(*kit.engine, "roles", kit.org, {{"name", "desk"}, {"perms", {"own:read"}}, {"clearance", 3}}, std::nullopt));
    ASSERT_TRUE(insert_doc_row(*kit.engine, "roles", std::nullopt, {{"name", "wide"}, {"perms", {"wide:read"}}}, std::nullopt));
    Document person = add_person(kit, kit.org, "d@example.com", {"desk"});
    // Changed in memory and not stored: actor_for_user works from the document it is given. The 7
    // is not a text and "none" names no role, so both are passed over.
    person.data["roles"] = {"wide", "desk", 7, "none", "wide"};
    auto actor = actor_for_user(*kit.engine, person);
    ASSERT_TRUE(succeeds(actor));
    // The patterns follow the order of the person's list: wide, the organisation's own desk, then
    // wide once more, with no duplicates removed.
    EXPECT_EQ(actor->permissions, (std::vector<std::string>{"wide:read", "own:read", "wide:read"}));
    // The 3 comes from the organisation's own desk role; the global rows set no clearance.
    EXPECT_EQ(actor->clearance, 3);
}

}  // namespace
