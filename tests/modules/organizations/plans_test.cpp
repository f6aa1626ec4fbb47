/*
 * Checks how an organization's plan limits its people and stored files, who may change the plan,
 * and what the usage command answers. Each test starts its own kit. The two quota tests add a
 * small "tiny" plan, move an organization onto it, and fill it to the limit before trying one
 * more. The plan has to exist before it is set, because setting an unknown name fails. People go
 * through real account creation, which applies the user limit, while most file rows are inserted
 * directly and the storage check is called by hand.
 */
#include <gtest/gtest.h>

#include "kernel/accounts/user_account.h"
#include "kernel/engine/create.h"
#include "kernel/engine/engine.h"
#include "kernel/engine/list.h"
#include "kernel/engine/write.h"
#include "kernel/registry/actions.h"
#include "kernel/registry/commands.h"
#include "modules/organizations/organizations.h"
#include "tests/modules/credits/credits_fixture.h"

using namespace vuo;
using namespace vuo::testing;

namespace {

// A failed lookup or a missing plan marks the test as failed but doesn't stop it: the caller gets
// an empty document, so an absent plan is never dereferenced.
Document plan_named(const TestKit& kit, const std::string& name) {
    auto found = find_one_by_field(*kit.engine, "plans", "name", Json(name));
    EXPECT_TRUE(found.ok() && *found) << name;
    return found && *found ? **found : Document{};
}

// Acts as an administrator, since the action refuses an organization's own user. The ASSERT leaves
// only this helper, so the calling test goes on after a failure.
void put_on_plan(const TestKit& kit, const std::string& org, const std::string& plan) {
    auto r = run_action(kit_admin_context(kit), "organizations", org, "set_plan", Json{{"plan", plan}});
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(*r, (Json{{"plan", plan}}));
}

void add_tiny_plan(const TestKit& kit) {
    auto tiny = create_doc(kit_system_context(kit), "plans",
                           Json{{"name", "tiny"}, {"max_users", 2}, {"max_storage_mb", 1}});
    ASSERT_TRUE(tiny.ok()) << tiny.error().message;
}

// The account is created first and a status other than active is written to its row afterwards, so
// the user quota applies at creation whatever the status. A refused creation is returned
// untouched, which lets callers check the error.
Result<Document> new_person(const TestKit& kit, const std::string& org, const std::string& status) {
    auto user = create_user_account(kit.engine, org, "p" + std::to_string(next_test_number()) + "@kit.test", "Person",
                                    {"viewer"}, kKitUserPassword);
    if (!user || status == "active") return user;
    user->data["status"] = status;
    if (auto r = update_doc_row(*kit.engine, *user); !r) return r.error();
    return user;
}

// Writes the row without going through create_doc, so the tests don't depend on the files kind
// being registered. The size is in bytes.
void add_file_row(const TestKit& kit, const std::string& org, std::int64_t size) {
    auto r = insert_doc_row(*kit.engine, "files", org, Json{{"name", "f.bin"}, {"size", size}}, std::nullopt);
    ASSERT_TRUE(r.ok()) << r.error().message;
}

TEST(PlansTest, DefaultPlansAreInstalledOnce) {
    TestKit kit = start_test_kit();
    struct Want {
        const char* name;
        std::int64_t users, storage;
        double monthly;
    };
    for (const Want& w : {Want{"free", 3, 500, 0}, Want{"team", 25, 20480, 100}, Want{"enterprise", 0, 0, 1000}}) {
        Document plan = plan_named(kit, w.name);
        EXPECT_EQ(doc_int(plan, "max_users"), w.users) << w.name;
        EXPECT_EQ(doc_int(plan, "max_storage_mb"), w.storage) << w.name;
        EXPECT_EQ(doc_float(plan, "monthly_credits"), w.monthly) << w.name;
        // Looks at the stored JSON type, so the 0 of "free" must be held as 0.0 and not as an
        // integer.
        EXPECT_TRUE(plan.data["monthly_credits"].is_number_float()) << w.name;
        EXPECT_FALSE(plan.org) << w.name;
    }
    Context system = kit_system_context(kit);
    // With "free" gone, the first run has one plan to put back and the second has none. A total of
    // 3 shows that neither run duplicated "team" or "enterprise".
    ASSERT_TRUE(delete_doc(system, "plans", plan_named(kit, "free").id).ok());
    ASSERT_TRUE(default_plans(system).ok());
    ASSERT_TRUE(default_plans(system).ok());
    EXPECT_EQ(*count_docs(*kit.engine, "plans", std::nullopt), 3);
    EXPECT_EQ(doc_int(plan_named(kit, "free"), "max_users"), 3);
}

TEST(PlansTest, OnlyAdministratorsSetAnExistingPlan) {
    TestKit kit = start_test_kit();
    Context owner = kit_org_context(kit, "Planned");
    const std::string org = *owner.actor.org_id;
    put_on_plan(kit, org, "team");
    auto stored = load_doc(*kit.engine, "organizations", org);
    EXPECT_EQ(doc_str(**stored, "plan"), "team");

    expect_error(run_action(owner, "organizations", org, "set_plan", Json{{"plan", "free"}}), ErrorKind::forbidden,
                 "only a system administrator can change an organization's plan");
    expect_error(run_action(kit_admin_context(kit), "organizations", org, "set_plan", Json{{"plan", "gold"}}),
                 ErrorKind::not_found, "there is no plan named \"gold\"");
    EXPECT_EQ(doc_str(**load_doc(*kit.engine, "organizations", org), "plan"), "team");
}

TEST(PlansTest, UserQuotaCountsEveryone) {
    TestKit kit = start_test_kit();
    add_tiny_plan(kit);
    Context owner = kit_org_context(kit, "Small");  // the first of its two people
    const std::string org = *owner.actor.org_id;
    put_on_plan(kit, org, "tiny");
    // The owner and this disabled person make 2, so the next one is refused: a disabled account
    // still takes a place.
    ASSERT_TRUE(new_person(kit, org, "disabled").ok());
    expect_error(new_person(kit, org, "active"), ErrorKind::quota, "your plan allows 2 users");
    EXPECT_EQ(*count_docs(*kit.engine, "users", org), 2);

    // No plan, a plan that is not there, or limits of 0 mean no limit.
    Context loose = kit_org_context(kit, "Loose");
    const std::string loose_org = *loose.actor.org_id;
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(new_person(kit, loose_org, "invited").ok());
    put_on_plan(kit, loose_org, "enterprise");
    ASSERT_TRUE(new_person(kit, loose_org, "active").ok());
    // Written as a plain update because set_plan refuses a name that no plan has.
    ASSERT_TRUE(update_doc(kit_system_context(kit), "organizations", loose_org, Json{{"plan", "vanished"}}).ok());
    ASSERT_TRUE(new_person(kit, loose_org, "active").ok());
    EXPECT_TRUE(check_user_quota(kit_system_context(kit), std::nullopt).ok());

    // Under "free" the fourth person is refused.
    put_on_plan(kit, loose_org, "free");
    // Six people are in the organization by now: the owner, three invited, and one added under
    // each of "enterprise" and "vanished". Moving to the smaller plan still goes through; the
    // limit applies at the next addition.
    expect_error(new_person(kit, loose_org, "active"), ErrorKind::quota, "your plan allows 3 users");
}

TEST(PlansTest, StorageQuotaAllowsReachingTheLimitExactly) {
    TestKit kit = start_test_kit();
    add_tiny_plan(kit);
    Context owner = kit_org_context(kit, "Stored");
    const std::string org = *owner.actor.org_id;
    put_on_plan(kit, org, "tiny");
    Context system = kit_system_context(kit);
    // 1 MB is 1048576 bytes, and the third argument is the number of bytes about to be added, not
    // a total.
    ASSERT_TRUE(check_storage_quota(system, org, 1048576).ok());
    add_file_row(kit, org, 1000000);
    // 1000000 + 48576 = 1048576, exactly the limit, which is allowed.
    ASSERT_TRUE(check_storage_quota(system, org, 48576).ok());
    add_file_row(kit, org, 48576);
    expect_error(check_storage_quota(system, org, 1), ErrorKind::quota, "your plan allows 1 MB of storage");
    EXPECT_TRUE(check_storage_quota(system, org, 0).ok());
    EXPECT_TRUE(check_storage_quota(system, std::nullopt, 1 << 30).ok());

    // Through the files kind, once it is declared, the same check guards every new file.
    if (kit.engine->registry.resource("files")) {
        // The system context is bound to the organization here, so the one byte is weighed against
        // that organization's full storage.
        auto file = create_doc(system_for(system, org, std::nullopt), "files", Json{{"name", "one.bin"}, {"size", 1}});
        expect_error(file, ErrorKind::quota, "your plan allows 1 MB of storage");
    }
}

TEST(PlansTest, UsageAndLimits) {
    TestKit kit = start_test_kit();
    Context admin = kit_admin_context(kit);
    auto bare = execute_command(admin, "organizations.usage", Json::object());
    ASSERT_TRUE(bare.ok()) << bare.error().message;
    EXPECT_EQ((*bare)["plan"], nullptr);
    EXPECT_EQ((*bare)["limits"], nullptr);
    EXPECT_EQ((*bare)["users"], 1);
    EXPECT_EQ((*bare)["files"], 0);
    EXPECT_EQ((*bare)["storage_mb"], 0.0);
    EXPECT_EQ((*bare)["credits"], 0.0);

    put_on_plan(kit, kit.org, "free");
    add_file_row(kit, kit.org, 1048576);
    add_file_row(kit, kit.org, 524288);
    give_credits(kit, kit.org, 12.5);
    auto usage = execute_command(admin, "organizations.usage", Json::object());
    ASSERT_TRUE(usage.ok());
    EXPECT_EQ((*usage)["plan"], "free");
    EXPECT_EQ((*usage)["limits"], (Json{{"max_storage_mb", 500}, {"max_users", 3}, {"monthly_credits", 0.0}}));
    // JSON comparison treats 0 and 0.0 as equal, so the line above can't tell them apart.
    EXPECT_TRUE((*usage)["limits"]["monthly_credits"].is_number_float());
    EXPECT_EQ((*usage)["files"], 2);
    // 1048576 + 524288 = 1572864 bytes, which is 1.5 MB.
    EXPECT_EQ((*usage)["storage_mb"], 1.5);
    EXPECT_EQ((*usage)["credits"], 12.5);

    expect_error(usage_and_limits(kit_system_context(kit), Json::object()), ErrorKind::invalid,
                 "this needs an organization");
}

}  // namespace
