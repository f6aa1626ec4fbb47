// Model profiles on a real engine: seeding from the settings, the checks on saving, one default per owner,
// and the choice of a profile for a question.
#include <gtest/gtest.h>

#include "kernel/db/database.h"
#include "kernel/engine/access.h"
#include "kernel/engine/create.h"
#include "kernel/engine/list.h"
#include "kernel/engine/write.h"
#include "kernel/testkit/testkit.h"
#include "modules/assistant/llm.h"

namespace vuo {
namespace profiles_test {

// Unwraps a result without stopping the test: an error is recorded with its message and an empty
// Document is returned, so later lines still run, with an empty id.
Document must(Result<Document> r) {
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    return r ? *r : Document{};
}

// Reads the profile back from the database, which is needed to see what a write did to other
// profiles; a Document returned by an earlier create keeps its old values. When nothing is found
// the result is a null Json, and its fields then equal neither true nor false, so the caller's
// check fails too.
Json stored(const TestKit& kit, const std::string& id) {
    auto doc = load_doc(*kit.engine, "llm_profiles", id);
    EXPECT_TRUE(doc && *doc);
    return doc && *doc ? (*doc)->data : Json();
}

Document builtin(const TestKit& kit, const std::string& name) {
    auto doc = find_builtin_profile(*kit.engine, name);
    EXPECT_TRUE(doc && *doc) << name;
    return doc && *doc ? **doc : Document{};
}

// The system inside an organisation that need not exist: enough to own documents.
Context in_org(const TestKit& kit, const std::string& org) { return system_for(kit_system_context(kit), org, std::nullopt); }

// The smallest body the tests save, with extra laid over it, so a key in extra replaces the one
// here. A null in extra stays in the body as a key: {"org", null} asks for a shared profile, while
// leaving org out lets the caller's own organisation be used.
Json profile_body(const std::string& name, const Json& extra = Json::object()) {
    Json body = {{"name", name}, {"provider", "openai"}, {"model", "m"}};
    body.update(extra);
    return body;
}

// Opens the same data three times under changing settings and follows the default flag: first the
// configured model has it, then the local model, and last the Offline helper. Profiles keep their
// ids across the opens, which is why configured.id and local->id can still be looked up later.
TEST(ModelProfileSeedTest, TheSettingsDecideTheDefault) {
    auto with_model = [](Config& c) {
        // Written in capitals on purpose: the stored provider is expected in lower case.
        c.llm_provider = "ANTHROPIC";
        c.llm_model = "m1";
        c.llm_key = "k-1";
        // An address that cannot be used must not stop the open; the profile is expected to be
        // seeded without a base_url.
        c.llm_url = "not-a-url";
    };
    TestKit kit = start_test_kit({}, with_model);
    Document configured = builtin(kit, kDefaultModel);
    EXPECT_FALSE(configured.org);
    EXPECT_EQ(configured.data["provider"], "anthropic");
    EXPECT_EQ(configured.data["model"], "m1");
    EXPECT_EQ(configured.data["api_key"], "k-1");
    EXPECT_FALSE(configured.data.contains("base_url"));
    EXPECT_EQ(configured.data["default"], true);
    EXPECT_EQ(configured.data["max_tokens"], 8192);
    EXPECT_EQ(builtin(kit, kOfflineHelper).data["default"], false);

    // A shared local model that is the enabled default stays so when the settings name no provider.
    auto local = upsert_builtin_profile(kit_system_context(kit), kLocalModel,
                                        {{"provider", "openai"}, {"model", "qwen3"}, {"default", true}});
    ASSERT_TRUE(local);
    // A copy, because the engine that holds the settings is let go two lines further down.
    Config config = kit.engine->config;
    config.llm_provider.reset();
    // The kit drops its engine before the next one opens the same data, and takes the new one
    // afterwards so that the helpers above read through it.
    kit.engine.reset();
    auto reopened = open_kit_engine(config);
    ASSERT_TRUE(reopened) << reopened.error().message;
    kit.engine = *reopened;
    // The profile that came from the settings is not removed when they stop naming a provider: it
    // stays under its id, turned off and without the default flag.
    EXPECT_EQ(stored(kit, configured.id)["enabled"], false);
    EXPECT_EQ(stored(kit, configured.id)["default"], false);
    EXPECT_EQ(stored(kit, local->id)["default"], true);
    EXPECT_EQ(builtin(kit, kOfflineHelper).data["default"], false);

    // An unusable provider counts as none; with the local model turned off the Offline helper is the default.
    ASSERT_TRUE(update_doc(kit_system_context(kit), "llm_profiles", local->id, {{"enabled", false}}));
    config.llm_provider = "ollama";
    kit.engine.reset();
    reopened = open_kit_engine(config);
    ASSERT_TRUE(reopened) << reopened.error().message;
    kit.engine = *reopened;
    EXPECT_EQ(builtin(kit, kOfflineHelper).data["default"], true);
    EXPECT_EQ(builtin(kit, kOfflineHelper).data["enabled"], true);
}

// Changes to the shared profiles made outside the program (another program, a person with the file): the
// next open puts the built-in ones right as it always has, and the open after it finds nothing to write.
TEST(ModelProfileSeedTest, AnOpenPutsTheSharedProfilesRightAndThenWritesNothing) {
    // An SQL expression, not a value: it goes into the statement without quotes and SQLite works
    // it out when the insert runs. The row is stamped one second ahead, later than the profiles
    // the kit has just seeded.
    const char* const now = "strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '+1 second')";
    // Builds a raw insert that goes round create_doc and its checks, with a null org to make the
    // profile shared. The data is pasted between single quotes as it is, so it must not contain
    // one.
    auto insert = [&](const std::string& id, const std::string& data) {
        return "INSERT INTO docs (id, kind, org, data, created_at, updated_at, created_by) VALUES ('" + id +
               "', 'llm_profiles', NULL, '" + data + "', " + now + ", " + now + ", NULL)";
    };
    // Must match the stored name of the helper exactly, since an UPDATE or DELETE that finds no
    // row still succeeds and its case would then test nothing.
    const std::string helper = "kind = 'llm_profiles' AND json_extract(data, '$.name') = 'Offline helper'";
    // One change made to a freshly seeded database, and what must hold after each of the next
    // opens.
    struct Case {
        std::string name;
        std::string change;
        // False only when another shared profile is both enabled and the default, because the
        // helper then gives way.
        bool helper_default;
        // How many shared profiles may carry the default flag in the end.
        std::int64_t shared_defaults;
    };
    // Each case ends with exactly one shared default. With p-off there are two flags at first, but
    // that profile is off, so it loses its flag and the helper keeps its own. With p-real, which
    // is enabled, the helper loses the flag instead. The built-in "Default model" is on although
    // the settings give no reason for it, so the open turns it off and the helper stays the
    // default.
    const Case cases[] = {
        {"nothing", "SELECT 1", true, 1},
        {"the helper turned off", "UPDATE docs SET data = json_set(data, '$.enabled', json('false')) WHERE " + helper,
         true, 1},
        {"the helper no longer the default", "UPDATE docs SET data = json_set(data, '$.default', json('false')) WHERE " + helper,
         true, 1},
        {"the helper's default written as a number", "UPDATE docs SET data = json_set(data, '$.default', 1) WHERE " + helper,
         true, 1},
        {"the helper removed", "DELETE FROM docs WHERE " + helper, true, 1},
        {"a second shared default that is off",
         insert("p-off", R"({"name":"spare","provider":"openai","model":"m","default":true,"enabled":false})"), true, 1},
        {"a real shared default",
         insert("p-real", R"({"name":"real","provider":"openai","model":"m","default":true,"enabled":true})"), false, 1},
        {"a built-in default model left on",
         insert("p-model", R"({"name":"Default model","builtin":true,"provider":"openai","default":true,"enabled":true})"),
         true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestKit kit = start_test_kit();
        Config config = kit.engine->config;
        ASSERT_TRUE(db_run_statement(*kit.engine->db, c.change, {}));
        // The first open repairs the change; the second must find the same state and not undo or
        // shift anything.
        for (int open = 1; open <= 2; ++open) {
            SCOPED_TRACE(open);
            kit.engine.reset();
            auto reopened = open_kit_engine(config);
            ASSERT_TRUE(reopened) << reopened.error().message;
            kit.engine = *reopened;
            Document offline = builtin(kit, kOfflineHelper);
            EXPECT_EQ(offline.data["enabled"], true);
            // Json treats the number 1 and true as different values, so the case with the default
            // written as a number passes only if the open rewrote it as a boolean. The count below
            // cannot tell them apart, because json_extract gives 1 for both.
            EXPECT_EQ(offline.data["default"], c.helper_default);
            EXPECT_EQ(offline.data["provider"], "offline");
            auto rows = db_query_rows(*kit.engine->db,
                                      "SELECT COUNT(*), MAX(updated_at) FROM docs WHERE kind = 'llm_profiles' AND org IS "
                                      "NULL AND json_extract(data, '$.default') = 1",
                                      {});
            ASSERT_TRUE(rows && !rows->empty());
            // A query of aggregates without GROUP BY gives one row even when nothing matches, so a
            // count of 0 would be read here as a number and reported as a wrong count.
            EXPECT_EQ(std::get<std::int64_t>((*rows)[0][0]), c.shared_defaults);
            auto model = find_builtin_profile(*kit.engine, kDefaultModel);
            ASSERT_TRUE(model);
            // The profile need not exist, as in the cases that never insert it; if it does, it
            // must be off and not the default.
            if (*model) {
                EXPECT_EQ((*model)->data["enabled"], false);
                EXPECT_EQ((*model)->data["default"], false);
            }
        }
        // The second open found the profiles as the first left them and wrote none.
        auto last = db_query_rows(*kit.engine->db, "SELECT MAX(updated_at) || ' ' || COUNT(*) FROM docs WHERE kind = 'llm_profiles'", {});
        ASSERT_TRUE(last && !last->empty());
        // The newest change time and the number of profiles joined in one text: a later stamp
        // shows up in the first part, an added or removed row in the second. The text cannot be
        // null here, because the loop above has found the helper.
        const std::string before = std::get<std::string>((*last)[0][0]);
        // A third open, compared with the state the second one left.
        kit.engine.reset();
        auto again = open_kit_engine(config);
        ASSERT_TRUE(again);
        kit.engine = *again;
        last = db_query_rows(*kit.engine->db, "SELECT MAX(updated_at) || ' ' || COUNT(*) FROM docs WHERE kind = 'llm_profiles'", {});
        ASSERT_TRUE(last && !last->empty());
        EXPECT_EQ(std::get<std::string>((*last)[0][0]), before);
    }
}

// The limits hold on both create and update, and both ends of a range belong to it: temperature 2
// is accepted and 2.5 refused, max_tokens 32000 is accepted and 32001 refused. The second half
// covers what even an administrator may not do to built-in profiles.
TEST(ModelProfileCheckTest, RangesOnCreateAndChange) {
    TestKit kit = start_test_kit();
    Context admin = kit_admin_context(kit);
    struct Case {
        Json extra;
        const char* message;  // null: accepted
    };
    // Each row changes one field of an otherwise valid body, so a refusal can come only from that
    // field.
    const Case cases[] = {
        {{{"temperature", 2.5}}, "The temperature must be between 0 and 2."},
        {{{"temperature", -0.1}}, "The temperature must be between 0 and 2."},
        {{{"temperature", 2}}, nullptr},
        {{{"max_tokens", 0}}, "The longest answer must be between 1 and 32000."},
        {{{"max_tokens", 32001}}, "The longest answer must be between 1 and 32000."},
        {{{"max_tokens", 32000}}, nullptr},
        {{{"max_rounds", 0}}, "The number of steps must be between 1 and 100."},
        {{{"max_rounds", 101}}, "The number of steps must be between 1 and 100."},
        {{{"timeout_secs", 4}}, "The waiting time must be between 5 and 300 seconds."},
        {{{"timeout_secs", 301}}, "The waiting time must be between 5 and 300 seconds."},
        {{{"timeout_secs", 5}}, nullptr},
    };
    for (const Case& c : cases) {
        auto made = create_doc(admin, "llm_profiles", profile_body("t", c.extra));
        EXPECT_EQ(made.ok(), c.message == nullptr) << c.extra.dump();
        if (!made) {
            EXPECT_EQ(made.error().kind, ErrorKind::invalid);
            EXPECT_EQ(made.error().message, c.message);
        }
    }
    Document p = must(create_doc(admin, "llm_profiles", profile_body("t")));
    // The same check as on create, now reached through a change of a single field; the rename
    // after it shows that the refused value was not kept in a way that blocks later changes.
    auto changed = update_doc(admin, "llm_profiles", p.id, {{"max_rounds", 500}});
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().message, "The number of steps must be between 1 and 100.");
    EXPECT_TRUE(update_doc(admin, "llm_profiles", p.id, {{"name", "renamed"}}));

    // The mark cannot be given by hand, even by an administrator. That keeps the delete rule below
    // tied to the profiles the program itself seeds.
    auto marked = create_doc(admin, "llm_profiles", profile_body("b", {{"builtin", true}}));
    ASSERT_FALSE(marked);
    EXPECT_EQ(marked.error().message, "model profile: \"builtin\" is read-only");

    Document offline = builtin(kit, kOfflineHelper);
    auto gone = delete_doc(admin, "llm_profiles", offline.id);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().kind, ErrorKind::invalid);
    EXPECT_EQ(gone.error().message, "Built-in profiles cannot be deleted. Turn it off instead.");
    // Turning a built-in profile off is the way left open by the refusal above; an ordinary
    // profile such as p can simply be deleted.
    EXPECT_TRUE(update_doc(admin, "llm_profiles", offline.id, {{"enabled", false}}));
    EXPECT_TRUE(delete_doc(admin, "llm_profiles", p.id));
}

// Turning a default on clears the flag on the other profiles of the same owner and on no others.
// The shared profiles, which have no organisation, count as one more owner, so Alpha, Beta and the
// shared set each keep a default of their own.
TEST(ModelProfileDefaultTest, OneDefaultPerOwner) {
    TestKit kit = start_test_kit();
    Context admin = kit_admin_context(kit);
    Context a = kit_org_context(kit, "Alpha");
    Context b = kit_org_context(kit, "Beta");
    Document offline = builtin(kit, kOfflineHelper);
    ASSERT_EQ(offline.data["default"], true);

    // Made before Alpha's two, so that Alpha's changes have a default of Beta's that they could
    // wrongly clear.
    Document b1 = must(create_doc(b, "llm_profiles", profile_body("b1", {{"default", true}})));
    Document a1 = must(create_doc(a, "llm_profiles", profile_body("a1", {{"default", true}})));
    Document a2 = must(create_doc(a, "llm_profiles", profile_body("a2", {{"default", true}})));
    EXPECT_EQ(a1.org, a.actor.org_id);
    // Creating a2 cleared this flag in the database; the a1 variable still holds the value from
    // its own creation, hence the read through stored().
    EXPECT_EQ(stored(kit, a1.id)["default"], false);
    EXPECT_EQ(stored(kit, a2.id)["default"], true);
    EXPECT_EQ(stored(kit, b1.id)["default"], true);
    EXPECT_EQ(stored(kit, offline.id)["default"], true);
    // Changing another field of the default runs the rule again: nothing else is on.
    EXPECT_TRUE(update_doc(a, "llm_profiles", a2.id, {{"model", "m2"}}));
    EXPECT_EQ(stored(kit, a2.id)["default"], true);
    // An update that turns the default on counts too.
    EXPECT_TRUE(update_doc(a, "llm_profiles", a1.id, {{"default", true}}));
    // The flag has moved back from a2 to a1, which is why a1 is the one expected to hold it
    // further down.
    EXPECT_EQ(stored(kit, a2.id)["default"], false);

    Document shared = must(create_doc(admin, "llm_profiles", profile_body("s", {{"default", true}, {"org", nullptr}})));
    EXPECT_FALSE(shared.org);
    // The new shared default takes the flag from the helper, its only rival without an
    // organisation; those of Alpha and Beta stay on.
    EXPECT_EQ(stored(kit, offline.id)["default"], false);
    EXPECT_EQ(stored(kit, a1.id)["default"], true);
    EXPECT_EQ(stored(kit, b1.id)["default"], true);

    // An owner may not write the shared profiles, nor make one.
    auto changed = update_doc(a, "llm_profiles", offline.id, {{"enabled", false}});
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().message, "this model profile is shared and read-only for your organization");
    auto made = create_doc(a, "llm_profiles", profile_body("x", {{"org", nullptr}}));
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().message, "only a system administrator can choose the organization");
}

// A thousand and one organisations each save a default, and the last must still find its own. A
// pick, or a clearing of the old default, that looked only at the first thousand profiles could
// miss the one made last.
TEST(ModelProfileDefaultTest, ManyOrganizationsKeepTheirOwnDefault) {
    TestKit kit = start_test_kit();
    for (int i = 1; i <= 1001; ++i)
        must(create_doc(in_org(kit, "org-" + std::to_string(i)), "llm_profiles",
                        profile_body("p" + std::to_string(i), {{"default", true}})));
    Context asker = kit_org_context(kit, "Asker");
    Context last = asker;
    // A real user's context with only the organisation swapped, because org-1001 exists just as
    // the owner written on its documents.
    last.actor.org_id = "org-1001";
    Document own = must(pick_llm_profile(last, std::nullopt, nullptr));
    EXPECT_EQ(own.data["name"], "p1001");
    EXPECT_EQ(own.org, std::optional<std::string>("org-1001"));

    Document second = must(create_doc(in_org(kit, "org-1001"), "llm_profiles", profile_body("q", {{"default", true}})));
    // Saving q had to find p1001 among all those defaults and clear it; otherwise the organisation
    // would now have two.
    EXPECT_EQ(stored(kit, own.id)["default"], false);
    EXPECT_EQ(must(pick_llm_profile(last, std::nullopt, nullptr)).id, second.id);
    // The first organisation kept its default.
    Context first = asker;
    first.actor.org_id = "org-1";
    EXPECT_EQ(must(pick_llm_profile(first, std::nullopt, nullptr)).data["name"], "p1");
}

// The order of choice: the profile named in the question, then the one the conversation remembers,
// then the organisation's default, then the shared default, and last the Offline helper even when
// it is off. A named profile that cannot be found is an error, while a conversation's missing one
// is passed over. One that is found but turned off is refused in both places.
TEST(ModelProfileChoiceTest, NamedConversationDefaultAndLastResort) {
    TestKit kit = start_test_kit();
    Context owner = kit_org_context(kit, "Pickers");
    Context other = kit_org_context(kit, "Others");
    const Context sys = kit_system_context(kit);
    Document offline = builtin(kit, kOfflineHelper);
    Document named = must(create_doc(owner, "llm_profiles", profile_body("named")));
    Document off = must(create_doc(owner, "llm_profiles", profile_body("off", {{"enabled", false}})));
    Document foreign = must(create_doc(other, "llm_profiles", profile_body("foreign")));
    Document deleted = must(create_doc(owner, "llm_profiles", profile_body("deleted")));
    // Created and then deleted, so the id is a genuine one that no longer leads to a profile.
    ASSERT_TRUE(delete_doc(owner, "llm_profiles", deleted.id));

    // The conversations exist only in memory: the pick is handed a Document and needs no stored
    // row for it.
    auto conversation = [](const Json& data) {
        Document c;
        c.id = "c1";
        c.kind = "conversations";
        c.data = data;
        return c;
    };
    // Named variables rather than temporaries, because the cases below keep pointers to them.
    const Document talk_deleted = conversation({{"profile", deleted.id}});
    const Document talk_off = conversation({{"profile", off.id}});
    const Document talk_named = conversation({{"profile", named.id}});
    const Document talk_number = conversation({{"profile", 5}});

    struct Case {
        const char* name;
        std::optional<std::string> id;
        const Document* conversation;
        // Left empty to say that a refusal is expected, which is how the loop tells the two kinds
        // of case apart.
        std::string chosen;       // the id, when one is chosen
        std::string message;      // else the refusal
    };
    const std::string turned_off = "This model profile is turned off. Pick another one, or ask an administrator.";
    // Another organisation's profile gets the same words as a deleted one, so the answer does not
    // tell the asker that the id exists elsewhere.
    const Case cases[] = {
        {"named", named.id, nullptr, named.id, ""},
        {"named wins over the conversation", named.id, &talk_off, named.id, ""},
        {"deleted id", deleted.id, nullptr, "", "There is no model profile with that id."},
        {"another organisation's", foreign.id, nullptr, "", "There is no model profile with that id."},
        {"named but off", off.id, nullptr, "", turned_off},
        {"conversation's", std::nullopt, &talk_named, named.id, ""},
        {"conversation's deleted falls through", std::nullopt, &talk_deleted, offline.id, ""},
        {"conversation's off", std::nullopt, &talk_off, "", turned_off},
        {"conversation's not text", std::nullopt, &talk_number, offline.id, ""},
        {"shared default", std::nullopt, nullptr, offline.id, ""},
    };
    for (const Case& c : cases) {
        auto picked = pick_llm_profile(owner, c.id, c.conversation);
        if (c.chosen.empty()) {
            ASSERT_FALSE(picked) << c.name;
            EXPECT_EQ(picked.error().message, c.message) << c.name;
        } else {
            ASSERT_TRUE(picked) << c.name << ": " << picked.error().message;
            EXPECT_EQ(picked->id, c.chosen) << c.name;
        }
    }
    EXPECT_EQ(pick_llm_profile(owner, deleted.id, nullptr).error().kind, ErrorKind::not_found);

    // The organisation's default first; turned off, the shared default; every shared one off, still the helper.
    Document own = must(create_doc(owner, "llm_profiles", profile_body("own", {{"default", true}})));
    EXPECT_EQ(must(pick_llm_profile(owner, std::nullopt, nullptr)).id, own.id);
    Document shared = must(create_doc(kit_admin_context(kit), "llm_profiles",
                                      profile_body("shared", {{"default", true}, {"org", nullptr}})));
    // The profile keeps its default flag but is off, so the pick passes over it to the shared
    // default instead of refusing, unlike a profile that was named.
    ASSERT_TRUE(update_doc(owner, "llm_profiles", own.id, {{"enabled", false}}));
    EXPECT_EQ(must(pick_llm_profile(owner, std::nullopt, nullptr)).id, shared.id);
    // Done as the system, since an owner may not write shared profiles. With both shared ones off
    // no enabled default is left, and the helper is still chosen.
    ASSERT_TRUE(update_doc(sys, "llm_profiles", shared.id, {{"enabled", false}}));
    ASSERT_TRUE(update_doc(sys, "llm_profiles", offline.id, {{"enabled", false}}));
    EXPECT_EQ(must(pick_llm_profile(owner, std::nullopt, nullptr)).id, offline.id);

    // Two defaults of one organisation (written past the hooks): the older one.
    auto older = create_doc(in_org(kit, *other.actor.org_id), "llm_profiles", profile_body("older", {{"default", true}}));
    ASSERT_TRUE(older);
    // Saved without the flag, so that the rule of one default leaves the older profile alone; the
    // flag is then set straight on the row.
    Document newer = must(create_doc(in_org(kit, *other.actor.org_id), "llm_profiles", profile_body("newer")));
    newer.data["default"] = true;
    ASSERT_TRUE(update_doc_row(*kit.engine, newer));
    EXPECT_EQ(must(pick_llm_profile(other, std::nullopt, nullptr)).id, older->id);

    // Without an organisation nothing can be chosen by default.
    auto lone = pick_llm_profile(kit_system_context(kit), std::nullopt, nullptr);
    // The system context has no organisation, so the pick stops with an error and does not fall
    // back to the shared default.
    ASSERT_FALSE(lone);
    EXPECT_EQ(lone.error().message, "this needs an organization");
}

}  // namespace profiles_test
}  // namespace vuo
