// The kernel's own declarations as the catalogue and the generic operations see them.
#include <gtest/gtest.h>

#include "kernel/engine/create.h"
#include "kernel/engine/engine.h"
#include "kernel/registry/catalog.h"
#include "kernel/registry/commands.h"
#include "tests/kernel/accounts/account_fixture.h"

using namespace vuo;
using namespace vuo::accounttest;

namespace {

// The users fields and actions are compared as whole ordered lists, so adding, renaming or moving
// one in the declaration means changing the lists here too. The other resources are looked up by
// name, and two of them also by sort field.
TEST(BuiltinRegistryTest, ResourcesAndCommands) {
    TestKit kit = start_test_kit();
    const Registry& reg = kit.engine->registry;
    for (const char* name : {"organizations", "users", "roles", "api_tokens", "jobs", "history",
                             "notifications", "credit_ledger", "outbox"})
        EXPECT_NE(reg.resource(name), nullptr) << name;

    const Resource* users = reg.resource("users");
    std::vector<std::string> names;
    for (const auto& f : users->fields) names.push_back(f.name);
    EXPECT_EQ(names, (std::vector<std::string>{"email", "name", "roles", "status", "clearance", "password", "password_hash",
                                               "locale", "phone", "title", "avatar", "mfa_enabled", "last_login", "meta"}));
    // The default is an array holding one name, not a bare string, because the field holds a list
    // of role names.
    EXPECT_EQ(users->find_field("roles")->default_value, Json::array({"viewer"}));
    std::vector<std::string> actions;
    for (const auto& a : users->actions) actions.push_back(a.name);
    EXPECT_EQ(actions, (std::vector<std::string>{"disable", "enable", "sign_out_everywhere"}));
    EXPECT_EQ(reg.resource("history")->sort, "at");
    EXPECT_EQ(reg.resource("outbox")->sort, "at");

    Context admin = kit_admin_context(kit);
    EXPECT_TRUE(fails_with(create_doc(admin, "api_tokens", {{"name", "x"}}), ErrorKind::forbidden,
                           "Access tokens cannot be created this way"));
    EXPECT_TRUE(fails_with(create_doc(admin, "files", {{"name", "x"}}), ErrorKind::forbidden,
                           "Files cannot be created this way"));

    // The catalogue lists the kernel's nine groups first, in their order.
    Json groups = catalog_for(admin)["groups"];
    // The size is a lower bound, since further groups may follow the nine. It is an ASSERT because
    // the loop below indexes up to groups[8] and must not run on a shorter list.
    ASSERT_GE(groups.size(), 9u);
    const char* const kGroups[] = {"access", "data", "acquisition", "labeling", "ai", "maps", "reports", "assistant", "system"};
    for (std::size_t i = 0; i < 9; ++i) EXPECT_EQ(groups[i]["id"], kGroups[i]) << i;
    EXPECT_EQ(groups[0]["title"], "People & access");

    const char* const kCommands[] = {"auth.login", "auth.logout", "auth.whoami", "auth.update_profile",
                                     "auth.change_password", "auth.create_token", "auth.list_tokens", "auth.revoke_token",
                                     "auth.admin_reset_password", "jobs.enqueue", "jobs.counts", "jobs.bulk", "job.rerun",
                                     "files.link", "credits.balance", "notifications.mark_all_read"};
    // An empty Actor stands for a caller who has not signed in. The commands run with empty
    // arguments, yet the expected answer is the sign-in refusal even for files.link, which takes
    // an id, so that refusal has to come before any complaint about arguments.
    Context anonymous{Actor{}, kit.engine};
    for (const char* name : kCommands) {
        ASSERT_NE(reg.command(name), nullptr) << name;
        EXPECT_EQ(reg.command(name)->public_, std::string(name) == "auth.login") << name;
        // auth.login is the one public command in the list, so the sign-in refusal cannot be
        // expected of it.
        if (std::string(name) == "auth.login") continue;
        EXPECT_TRUE(fails_with(execute_command(anonymous, name, Json::object()), ErrorKind::unauthorized, "sign in first"))
            << name;
    }
    // The position matters as well as the presence: roles must come first and the administrator
    // second. Hooks added after these two do not disturb the test.
    ASSERT_GE(reg.start_hooks.size(), 2u);
    EXPECT_EQ(reg.start_hooks[0].name, "builtin.roles");
    EXPECT_EQ(reg.start_hooks[1].name, "builtin.admin");
}

TEST(BuiltinRegistryTest, ThinHandlers) {
    // Adds a job kind of the test's own, so that jobs.enqueue has a kind to accept and a kind
    // title to fall back on.
    TestKit kit = start_test_kit([](Registry& reg) {
        add_job_kind(reg, new_job_kind("test.thin", "Thin job", [](JobContext&) -> Result<Json> { return Json::object(); }));
    });
    Context owner = kit_user_context(kit, {"owner"});
    // A title of spaces counts as no title, so the job is expected to carry its kind's title,
    // "Thin job".
    auto job = execute_command(owner, "jobs.enqueue", {{"kind", "test.thin"}, {"title", "   "}});
    ASSERT_TRUE(succeeds(job));
    EXPECT_EQ((*job)["title"], "Thin job");
    EXPECT_EQ((*job)["status"], "queued");
    // No payload was sent. Null and an empty object are both accepted, so callers should not
    // depend on which one comes back.
    EXPECT_TRUE((*job)["payload"].is_null() || (*job)["payload"] == Json::object());
    // The job was only just queued, so running it again is a conflict and not a second run.
    EXPECT_TRUE(fails_with(execute_command(owner, "job.rerun", {{"id", (*job)["id"]}}), ErrorKind::conflict,
                           "only a finished, failed or cancelled job can be run again"));
    auto balance = execute_command(owner, "credits.balance", Json::object());
    ASSERT_TRUE(succeeds(balance));
    EXPECT_EQ((*balance)["balance"], 0.0);
    Context loose = owner;
    // The copy keeps the owner's user and permissions and loses just the organisation, so the
    // refusal can only come from the missing organisation.
    loose.actor.org_id.reset();
    EXPECT_TRUE(fails_with(execute_command(loose, "credits.balance", Json::object()), ErrorKind::invalid,
                           "this needs an organization"));
}

}  // namespace
