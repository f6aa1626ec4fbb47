/*
 * Runs organisations through the general create, update and delete operations and checks the rules
 * that the hooks add to them: how slugs are cleaned, who may create an organisation or change its
 * plan and status, and when one may be deleted. Each test starts its own kit, then repeats similar
 * writes as an administrator, an owner or the system, so that the difference in outcome comes from
 * the caller. Refusals are matched on both kind and full message, so rewording a message means
 * changing it here.
 */
#include <gtest/gtest.h>

#include "kernel/builtin/organizations.h"
#include "kernel/engine/create.h"
#include "kernel/engine/engine.h"
#include "kernel/engine/write.h"
#include "tests/modules/credits/credits_fixture.h"

using namespace vuo;
using namespace vuo::testing;

namespace {

TEST(OrganizationHooksTest, SlugsAreCleanedOnCreateAndChange) {
    // slug_chars drops the underscore, the space, the punctuation and the accented letter but
    // keeps case. Lower case comes in a separate step, seen below where "Acme_Co 2!" is stored as
    // acmeco2.
    EXPECT_EQ(slug_chars("Acme_Co 2!-é."), "AcmeCo2-");
    TestKit kit = start_test_kit();
    Context admin = kit_admin_context(kit);
    struct Case {
        const char* name;
        const char* slug;
        const char* stored;  // null: refused
    };
    // Letters outside ASCII are dropped, not turned into a plain letter, so "Ünïcødé" keeps only
    // n, c and d. When nothing is left, the save is refused instead of storing an empty slug.
    const Case cases[] = {
        {"mixed", "Acme_Co 2!", "acmeco2"},
        {"dashes", "--", "--"},
        {"punctuation", "!!!", nullptr},
        {"non-ascii", "Ünïcødé", "ncd"},
    };
    // The organisations made here stay in the kit. The last check of this test needs the one with
    // slug acmeco2, because "ACME co2" cleans to the same text and must then conflict.
    for (const Case& c : cases) {
        auto org = create_doc(admin, "organizations", Json{{"name", c.name}, {"slug", c.slug}});
        if (!c.stored) {
            expect_error(org, ErrorKind::invalid, "the slug needs letters or digits");
            continue;
        }
        ASSERT_TRUE(org.ok()) << c.name << ": " << org.error().message;
        EXPECT_EQ(org->data["slug"], c.stored) << c.name;
        // An organisation belongs to itself, whoever created it.
        EXPECT_EQ(org->org, org->id) << c.name;
    }

    auto org = create_doc(admin, "organizations", Json{{"name", "Later"}, {"slug", "later"}});
    ASSERT_TRUE(org.ok());
    // A change of slug passes through the same cleaning as a new one, so the stored value may
    // differ from the one sent.
    auto changed = update_doc(admin, "organizations", org->id, Json{{"slug", "New Slug!"}});
    ASSERT_TRUE(changed.ok()) << changed.error().message;
    EXPECT_EQ(changed->data["slug"], "newslug");
    expect_error(update_doc(admin, "organizations", org->id, Json{{"slug", "!!!"}}), ErrorKind::invalid,
                 "the slug needs letters or digits");
    // Two spellings of one slug no longer slip past the exact uniqueness test.
    expect_error(update_doc(admin, "organizations", org->id, Json{{"slug", "ACME co2"}}), ErrorKind::conflict,
                 "another organization already has this slug");
}

TEST(OrganizationHooksTest, OnlyAdministratorsCreateOrChangePlanAndStatus) {
    TestKit kit = start_test_kit();
    Context owner = kit_user_context(kit, {"owner"});
    expect_error(create_doc(owner, "organizations", Json{{"name", "Mine"}, {"slug", "mine"}}), ErrorKind::forbidden,
                 "only a system administrator can create an organization");
    // The system itself (sign-up, for one) may create organisations.
    EXPECT_TRUE(create_doc(kit_system_context(kit), "organizations", Json{{"name", "Sys"}, {"slug", "sys"}}).ok());

    const std::string forbidden_change = "only a system administrator can change an organization's plan or status";
    expect_error(update_doc(owner, "organizations", kit.org, Json{{"status", "active"}}), ErrorKind::forbidden,
                 forbidden_change);
    expect_error(update_doc(owner, "organizations", kit.org, Json{{"plan", "team"}}), ErrorKind::forbidden,
                 forbidden_change);
    // The owner does have the right to change the organisation, so the two refusals above come
    // from the fields touched and not from a missing permission.
    auto renamed = update_doc(owner, "organizations", kit.org, Json{{"name", "Renamed"}});
    ASSERT_TRUE(renamed.ok()) << renamed.error().message;
    EXPECT_EQ(renamed->data["name"], "Renamed");
    auto suspended = update_doc(kit_admin_context(kit), "organizations", kit.org, Json{{"status", "suspended"}});
    ASSERT_TRUE(suspended.ok()) << suspended.error().message;
    // The owner now sends the very status that is stored and is still refused, so repeating the
    // present value is no way past the rule.
    expect_error(update_doc(owner, "organizations", kit.org, Json{{"status", "suspended"}}), ErrorKind::forbidden,
                 forbidden_change);
}

TEST(OrganizationHooksTest, DeletionNeedsAnotherEmptyOrganization) {
    TestKit kit = start_test_kit();
    Context admin = kit_admin_context(kit);
    // kit.org is the administrator's own organisation, and system rights do not lift this rule.
    expect_error(delete_doc(admin, "organizations", kit.org), ErrorKind::conflict,
                 "you cannot delete your own organization");

    Context other_owner = kit_org_context(kit, "Peopled");
    const std::string peopled = *other_owner.actor.org_id;
    // Disabled and invited people count as people too.
    auto user = load_doc(*kit.engine, "users", *other_owner.actor.user_id);
    // Two things are checked: that the read worked, and that it found a row. A missing row is a
    // successful load with an empty value, which the end of this test relies on.
    ASSERT_TRUE(user.ok() && *user);
    (*user)->data["status"] = "invited";
    // Stores the changed document directly, with no caller involved, so the test can set up an
    // invited user without going through the invitation steps.
    ASSERT_TRUE(update_doc_row(*kit.engine, **user).ok());
    expect_error(delete_doc(admin, "organizations", peopled), ErrorKind::conflict,
                 "delete or move the organization's users first");

    auto empty = create_doc(admin, "organizations", Json{{"name", "Empty"}, {"slug", "empty"}});
    ASSERT_TRUE(empty.ok());
    ASSERT_TRUE(delete_doc(admin, "organizations", empty->id).ok());
    auto gone = load_doc(*kit.engine, "organizations", empty->id);
    ASSERT_TRUE(gone.ok());
    // The load succeeds and holds nothing, so the row itself is gone and not merely marked.
    EXPECT_FALSE(*gone);
}

}  // namespace
