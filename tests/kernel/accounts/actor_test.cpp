// Actors from roles and tokens: the allow rule over lists, organisation roles, narrowing, and the Actor
// of work that was started under a token.
#include <gtest/gtest.h>

#include "kernel/accounts/session.h"
#include "kernel/accounts/user_actor.h"
#include "kernel/db/database.h"
#include "kernel/engine/create.h"
#include "kernel/jobs/job_context.h"
#include "tests/kernel/accounts/account_fixture.h"

using namespace vuo;
using namespace vuo::accounttest;

namespace {

// Checks how an Actor's permission patterns are judged, cut down and combined. The first three
// tests work on bare pattern lists and hand-made Actors; the later ones start a kit, store people,
// roles and tokens, and look at the Actor built from those rows. patterns_allow is the yardstick:
// the meeting of two lists is also probed with it, so a list may not merely look right. The last
// two tests need a stored person and a session first, because the Actor of work under a token is
// made from both, and the refusals there share this one text.
const char* const kRevoked = "the access token this work was started with has been revoked or has expired";

// A deny pattern wins wherever it stands: with "!users:*" before "*", users:write is still refused
// while roles:write passes. An empty list allows nothing, and neither does a list holding just an
// empty pattern.
TEST(ActorRulesTest, ListsWithDenials) {
    struct Case {
        std::vector<std::string> patterns;
        const char* wanted;
        bool allowed;
    };
    const Case cases[] = {
        {{"*:read", "!users:*"}, "sources:read", true},
        {{"*:read", "!users:*"}, "users:read", false},
        {{"*:read", "!users:*"}, "sources:write", false},
        {{"!users:*", "*"}, "users:write", false},
        {{"!users:*", "*"}, "roles:write", true},
        {{}, "sources:read", false},
        {{""}, "sources:read", false},
    };
    for (const Case& c : cases) EXPECT_EQ(patterns_allow(c.patterns, c.wanted), c.allowed) << c.wanted;
}

TEST(ActorRulesTest, TokenNarrowing) {
    struct Case {
        const char* name;
        Actor actor;
        std::vector<std::string> token;
        std::vector<std::string> want;
        bool limited;
        bool superadmin;
    };
    Actor all;
    all.permissions = {"*"};
    Actor root = all;
    root.superadmin = true;
    Actor editor;
    editor.permissions = {"*:read", "*:write", "*:delete", "!users:*"};
    // A token can take rights away but not add them. For the editor, "*" goes because the editor
    // does not hold it, "users:read" goes because of the denial, "*:read" stays, and the editor's
    // own "!users:*" is put after it. An empty token list means no narrowing, so the superadmin
    // flag survives there; with a list the flag is dropped, even for someone who holds "*".
    const Case cases[] = {
        {"narrowed to exactly the token's list", root, {"sources:read", "!sources:delete", "jobs"},
         {"sources:read", "!sources:delete", "jobs"}, true, false},
        {"empty list changes nothing", root, {}, {"*"}, false, true},
        {"never wider than the person", editor, {"*", "*:read", "users:read"}, {"*:read", "!users:*"}, true, false},
        {"the system keeps every token pattern", system_actor(), {"a:b", "c"}, {"a:b", "c"}, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // limit_to_token_perms edits the Actor in place and the cases are const, so it works on a
        // copy.
        Actor a = c.actor;
        limit_to_token_perms(a, c.token);
        EXPECT_EQ(a.permissions, c.want);
        EXPECT_EQ(a.token_limited, c.limited);
        EXPECT_EQ(a.superadmin, c.superadmin);
    }
}

TEST(ActorRulesTest, TwoListsMeetInWhatBothAllow) {
    struct Case {
        const char* name;
        std::vector<std::string> a, b, want;
    };
    // An area and an action join into the narrower pattern: "sources" with "*:read" gives
    // "sources:read". A pattern that fits two on the other side appears once. Denials of both
    // lists follow the allowed patterns, first a's and then b's, but when no allowed pattern is
    // left the result is empty and the denials go too.
    const Case cases[] = {
        {"everything meets a narrow list in it", {"*"}, {"sources:read"}, {"sources:read"}},
        {"an area meets an action of every area", {"sources"}, {"*:read"}, {"sources:read"}},
        {"a wider ask is cut down", {"sources:read"}, {"*", "sources"}, {"sources:read"}},
        {"nothing in common", {"sources:read"}, {"users:write", "sources:write"}, {}},
        {"deny patterns of both stay", {"*:read", "!users:*"}, {"sources", "!sources:delete"},
         {"sources:read", "!users:*", "!sources:delete"}},
        {"deny patterns alone allow nothing", {"!users:*"}, {"*"}, {}},
        {"an action is not an area", {"sources:read"}, {"read"}, {}},
    };
    // The expected list fixes spelling and order, the probes fix the meaning. The bare "read" is
    // among them because the last case has a pattern of that shape.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> both = patterns_meet(c.a, c.b);
        EXPECT_EQ(both, c.want);
        // The meeting allows exactly what both lists allow.
        for (const char* wanted : {"sources:read", "sources:write", "sources:delete", "users:read", "roles:read", "read"})
            EXPECT_EQ(patterns_allow(both, wanted), patterns_allow(c.a, wanted) && patterns_allow(c.b, wanted)) << wanted;
    }
}

TEST(ActorRolesTest, RolesClearanceAndOrganisationRoles) {
    TestKit kit = start_test_kit();
    Context other = kit_org_context(kit, "Elsewhere");
    Context sys = kit_system_context(kit);
    // The other organisation gets a role with the same name as the kit's "editor" but a single
    // permission. That makes it visible below whose role was picked: a person there gets this one
    // alone, a person of the kit's organisation must not get it.
    ASSERT_TRUE(create_doc(system_for(sys, other.actor.org_id, std::nullopt), "roles",
                           {{"name", "editor"}, {"perms", {"sources:read"}}}));
    Document both = add_person(kit, kit.org, "both@example.com", {"owner", "editor"});
    Context b = context_of(kit, both);
    EXPECT_EQ(b.actor.clearance, 100);
    // Asserted, not just expected: a shorter list has to end the test before the two indexed
    // reads.
    ASSERT_GE(b.actor.permissions.size(), 2u);
    EXPECT_EQ(b.actor.permissions[0], "*") << "the owner's patterns come first";
    EXPECT_EQ(b.actor.permissions[1], "*:read");

    Document local = add_person(kit, *other.actor.org_id, "local@else.test", {"editor"});
    EXPECT_EQ(context_of(kit, local).actor.permissions, (std::vector<std::string>{"sources:read"}));
    Document here = add_person(kit, kit.org, "here@example.com", {"editor"});
    EXPECT_GT(context_of(kit, here).actor.permissions.size(), 1u) << "the other organisation's role is not ours";

    // The row is written directly, with a role name that matches no role. Such a name adds no
    // permission and is no error, and the person's own negative clearance comes through as it is,
    // not raised to 0.
    Document unknown = *insert_doc_row(*kit.engine, "users", kit.org,
                                       {{"email", "x@example.com"}, {"roles", {"nosuch"}}, {"clearance", -3}}, std::nullopt);
    Context u = context_of(kit, unknown);
    EXPECT_TRUE(u.actor.permissions.empty());
    EXPECT_EQ(u.actor.clearance, -3);
}

TEST(ActorTokenTest, WorkStartedUnderAToken) {
    ClockGuard clock;
    TestKit kit = start_test_kit();
    Document person = add_person(kit, kit.org, "w@example.com", {"editor"});
    Document someone = add_person(kit, kit.org, "s@example.com", {"editor"});
    Context ctx = context_of(kit, person);
    // The token lives for 1 hour and asks for more than the person has: the editor's denial covers
    // users:read, so just sources:read is left of the two.
    auto limited = create_session(ctx, "script", "api", 1, {"sources:read", "users:read"});
    ASSERT_TRUE(succeeds(limited));
    auto actor = actor_for_token(*kit.engine, person, limited->doc.id);
    ASSERT_TRUE(succeeds(actor));
    EXPECT_EQ(actor->token_id, limited->doc.id);
    EXPECT_TRUE(actor->token_limited);
    EXPECT_TRUE(actor_allows(*actor, "sources:read"));
    EXPECT_FALSE(actor_allows(*actor, "users:read")) << "the editor never had it";
    EXPECT_FALSE(actor_allows(*actor, "sources:write"));

    // A token serves its own person only. Another person's token, an unknown id and an expired
    // token give the same text, so the caller cannot tell them apart. The clock step of 3601 s is
    // one second past the hour.
    EXPECT_TRUE(fails_with(actor_for_token(*kit.engine, someone, limited->doc.id), ErrorKind::unauthorized, kRevoked));
    EXPECT_TRUE(fails_with(actor_for_token(*kit.engine, person, "no-such-token"), ErrorKind::unauthorized, kRevoked));
    clock.advance(3601);
    EXPECT_TRUE(fails_with(actor_for_token(*kit.engine, person, limited->doc.id), ErrorKind::unauthorized, kRevoked));
}

// A job queued under a token runs with that token's limits, and stops once the token is gone.
TEST(ActorTokenTest, JobOwnerContextUsesTheToken) {
    TestKit kit = start_test_kit();
    Document person = add_person(kit, kit.org, "job@example.com", {"editor"});
    Context ctx = context_of(kit, person);
    auto token = create_session(ctx, "script", "api", std::nullopt, {"sources:read"});
    ASSERT_TRUE(succeeds(token));
    // job_owner_context reads the owner from the job row: the person from its creator, the token
    // from the "token" field in its data.
    auto job = insert_doc_row(*kit.engine, "jobs", kit.org,
                              {{"kind", "x"}, {"status", "running"}, {"token", token->doc.id}}, person.id);
    ASSERT_TRUE(job);
    // The job runs in the system's context, so the person's id and the token's limits checked
    // below can come from nowhere but the job document.
    JobContext running{kit_system_context(kit), *job};
    auto owner = job_owner_context(running);
    ASSERT_TRUE(succeeds(owner));
    EXPECT_EQ(owner->actor.user_id, person.id);
    EXPECT_EQ(owner->actor.token_id, token->doc.id);
    EXPECT_TRUE(actor_allows(owner->actor, "sources:read"));
    EXPECT_FALSE(actor_allows(owner->actor, "sources:write"));
    // The running job still holds its copy of the row with the token's id, so the second call must
    // look the token up again to notice that it is gone.
    ASSERT_TRUE(delete_doc_row(*kit.engine, token->doc.id));
    EXPECT_TRUE(fails_with(job_owner_context(running), ErrorKind::unauthorized, kRevoked));
}

}  // namespace
