// Built-in roles and the rules on saving roles.
#include <gtest/gtest.h>

#include "kernel/accounts/user_account.h"
#include "kernel/engine/create.h"
#include "kernel/engine/list.h"
#include "kernel/engine/write.h"
#include "kernel/engine/engine.h"
#include "tests/kernel/accounts/account_fixture.h"

using namespace vuo;
using namespace vuo::accounttest;

namespace {

// Reads the table directly, because a built-in role belongs to no organisation and is found by org
// IS NULL. Exactly one row is expected, so a role installed twice fails here. With no row, the
// failure is recorded and an empty Document is returned.
Document global_role(const TestKit& kit, const std::string& name) {
    auto rows = db_query_docs(*kit.engine->db,
                              std::string("SELECT ") + kDocColumns +
                                  " FROM docs WHERE kind = 'roles' AND org IS NULL AND json_extract(data, '$.name') = ?1",
                              {name});
    EXPECT_TRUE(rows && rows->size() == 1) << name;
    return rows && !rows->empty() ? rows->front() : Document{};
}

// Refusals added through the registry. They are written without "!" here and turn up with it at
// the end of the editor's permissions.
void add_denials(Registry& reg) { add_role_denials(reg, {"llm_profiles:*", "agent_skills:write"}); }

TEST(BuiltinRolesTest, InstalledOnceAndKeptAsTheyAre) {
    TestKit kit = start_test_kit(add_denials);
    struct Want {
        const char* name;
        std::int64_t clearance;
        bool superadmin;
    };
    for (const Want& w : {Want{"superadmin", 1000, true}, Want{"owner", 100, false}, Want{"editor", 10, false},
                          Want{"viewer", 0, false}}) {
        Document r = global_role(kit, w.name);
        EXPECT_EQ(r.data["clearance"], w.clearance) << w.name;
        EXPECT_EQ(r.data["superadmin"], w.superadmin) << w.name;
        EXPECT_EQ(r.data["builtin"], true) << w.name;
    }
    // Counts role rows in every organisation, so it also shows that the kit's organisation gets no
    // copies of its own. It has to run before a test creates further roles.
    EXPECT_EQ(count_rows(kit, "SELECT COUNT(*) FROM docs WHERE kind = 'roles'"), 4);
    // The fixed refusals come first and the registered ones after them, in the order they were
    // added. Only the end of the list is compared, so the grants before it may change freely.
    const std::vector<std::string> tail = {"!users:*",      "!roles:*",         "!organizations:*",
                                           "!api_tokens:*", "!settings:*",      "!identity_providers:*",
                                           "!history:*",    "!credit_ledger:*", "!outbox:*",
                                           "!llm_profiles:*", "!agent_skills:write"};
    auto perms = global_role(kit, "editor").data["perms"].get<std::vector<std::string>>();
    ASSERT_GE(perms.size(), tail.size());
    // The tail has 11 entries, and the size check above keeps end() - 11 inside the list.
    EXPECT_EQ(std::vector<std::string>(perms.end() - static_cast<std::ptrdiff_t>(tail.size()), perms.end()), tail);

    Context editor = context_of(kit, add_person(kit, kit.org, "ed@example.com", {"editor"}));
    Context viewer = context_of(kit, add_person(kit, kit.org, "vi@example.com", {"viewer"}));
    struct Case {
        const Context* who;
        const char* wanted;
        bool allowed;
    };
    // The agent_skills pair shows that a refusal covers just what it names: write is refused while
    // read stays allowed. For llm_profiles the refusal is for every action, so even read is
    // denied.
    for (const Case& c : {Case{&editor, "sources:write", true}, Case{&editor, "files:delete", true},
                          Case{&editor, "agent_skills:read", true}, Case{&editor, "users:read", false},
                          Case{&editor, "settings:write", false}, Case{&editor, "llm_profiles:read", false},
                          Case{&editor, "agent_skills:write", false}, Case{&viewer, "assistant:write", true},
                          Case{&viewer, "sources:read", true}, Case{&viewer, "sources:write", false}})
        EXPECT_EQ(actor_allows(c.who->actor, c.wanted), c.allowed) << c.wanted;

    // A second open of the same folder leaves every field as it was.
    std::vector<Json> before;
    for (const char* n : {"superadmin", "owner", "editor", "viewer"}) before.push_back(global_role(kit, n).data);
    // The settings are copied out first, because the next line gives up the kit's hold on the
    // engine that owns them. The old engine is released before the same folder is opened again.
    Config config = kit.engine->config;
    kit.engine.reset();
    // The same refusals are registered again, so the second start has the same declarations as the
    // first and any difference in the roles would come from installing them anew.
    auto again = open_kit_engine(config, add_denials);
    ASSERT_TRUE(again) << again.error().message;
    kit.engine = *again;
    int i = 0;
    // The names must stand in the same order here as in the loop that filled before, since the two
    // are matched by position.
    for (const char* n : {"superadmin", "owner", "editor", "viewer"}) EXPECT_EQ(global_role(kit, n).data, before[i++]) << n;
}

TEST(RoleRulesTest, SavingRoles) {
    TestKit kit = start_test_kit();
    Context admin = kit_admin_context(kit);
    Context owner = kit_org_context(kit, "Shop");
    Document editor_role = global_role(kit, "editor");
    const char* const kBuiltin = "built-in roles cannot be changed; create your own role instead";
    // Even an administrator is refused, and for a field as harmless as the description: the rule
    // looks at the role, not at which field changes.
    EXPECT_TRUE(fails_with(update_doc(admin, "roles", editor_role.id, {{"description", "x"}}), ErrorKind::forbidden, kBuiltin));
    EXPECT_TRUE(fails_with(delete_doc(admin, "roles", editor_role.id), ErrorKind::forbidden, kBuiltin));

    // One entry that is not a pattern refuses the whole save, although sources:read beside it is
    // good. The message names the entry at fault.
    EXPECT_TRUE(fails_with(create_doc(owner, "roles", {{"name", "ops"}, {"perms", {"sources:read", "system:update-check"}}}),
                           ErrorKind::invalid,
                           "\"system:update-check\" is not a permission pattern; use resource:verb, *:read or *"));
    // The accepted forms are a resource with any action, a lone star, one action on every
    // resource, a refusal with "!", a bare resource name, and names with digits or underscores.
    // The pattern is part of the role name to keep the names apart.
    for (const char* ok : {"system:*", "*", "*:read", "!users:*", "sources", "a_1:read"})
        EXPECT_TRUE(succeeds(create_doc(owner, "roles", {{"name", std::string("r-") + ok}, {"perms", {ok}}}))) << ok;

    Document low = add_person(kit, *owner.actor.org_id, "low@shop.test", {"editor"});
    Context ten = context_of(kit, low);
    ASSERT_EQ(ten.actor.clearance, 10);
    // Only the clearance rule is looked at here: the editor cannot write roles at all.
    Context ten_writer = ten;
    // Only the copy's permissions are replaced; its clearance stays 10, the value that came from
    // the editor role.
    ten_writer.actor.permissions = {"roles:*"};
    // The limit includes the caller's own level: a role with clearance 10 is accepted from someone
    // at 10, and 11 is refused.
    EXPECT_TRUE(succeeds(create_doc(ten_writer, "roles", {{"name", "ten"}, {"perms", {"*:read"}}, {"clearance", 10}})));
    EXPECT_TRUE(fails_with(create_doc(ten_writer, "roles", {{"name", "eleven"}, {"perms", {"*:read"}}, {"clearance", 11}}),
                           ErrorKind::forbidden, "you cannot give someone more clearance than your own (10)"));

    // A role name held by a person of another organisation.
    auto shared = create_doc(kit_system_context(kit), "roles", {{"name", "auditor"}, {"perms", {"*:read"}}, {"org", nullptr}});
    ASSERT_TRUE(succeeds(shared));
    // The role belongs to no organisation, its holder is in Shop, and the administrator deleting
    // it is in another one. The delete must therefore look for holders across all organisations,
    // or this user would be left with a role that is gone.
    add_person(kit, *owner.actor.org_id, "aud@shop.test", {"auditor"});
    EXPECT_TRUE(fails_with(delete_doc(admin, "roles", shared->id), ErrorKind::conflict, "some users still have this role"));
}

TEST(RoleRulesTest, BuiltinNamesAreReserved) {
    TestKit kit = start_test_kit();
    Context owner = kit_admin_context(kit);
    // The reserved names are tried with every permission but without system rights, so a missing
    // permission cannot be what refuses them.
    owner.actor.superadmin = false;  // the owner role of the first administrator's organisation
    owner.actor.permissions = {"*"};
    const char* const kReserved = "superadmin, owner, editor and viewer are built-in role names; choose another name";
    EXPECT_TRUE(fails_with(create_doc(owner, "roles", {{"name", "superadmin"}, {"perms", {"sources:read"}}}),
                           ErrorKind::invalid, kReserved));
    auto mine = create_doc(owner, "roles", {{"name", "mine"}, {"perms", {"sources:read"}}});
    ASSERT_TRUE(succeeds(mine));
    // Renaming is checked as well as creating; otherwise an ordinary role could be saved first and
    // given a built-in name afterwards.
    EXPECT_TRUE(fails_with(update_doc(owner, "roles", mine->id, {{"name", "owner"}}), ErrorKind::invalid, kReserved));
    EXPECT_TRUE(kit_admin_context(kit).actor.superadmin) << "the first administrator keeps the system rights";
}

}  // namespace
