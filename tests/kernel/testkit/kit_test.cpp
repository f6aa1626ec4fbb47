// The test kit itself: its instances, its people and organisations.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "kernel/accounts/password.h"
#include "kernel/engine/list.h"
#include "kernel/testkit/testkit.h"

using namespace vuo;

namespace {

std::string stored_hash(const TestKit& kit, const std::string& email) {
    auto user = find_one_by_field(*kit.engine, "users", "email", Json(email));
    if (!user || !*user) return {};
    return doc_str(**user, "password_hash").value_or("");
}

TEST(KitTest, TwoKitsAreSeparateAndCleanUp) {
    std::filesystem::path first_folder, second_folder;
    {
        TestKit a = start_test_kit();
        TestKit b = start_test_kit();
        first_folder = a.folder;
        second_folder = b.folder;
        EXPECT_NE(a.folder, b.folder);
        EXPECT_NE(a.engine.get(), b.engine.get());
        EXPECT_NE(a.org, b.org);
        for (const TestKit* kit : {&a, &b}) {
            EXPECT_TRUE(std::filesystem::exists(kit->folder / "vuo.db"));
            std::string hash = stored_hash(*kit, kKitAdminEmail);
            EXPECT_EQ(hash.rfind("pbkdf2-sha256$1000$", 0), 0u) << hash;
            EXPECT_TRUE(verify_password("demo-chief-lockcode", hash));
            Context admin = kit_admin_context(*kit);
            EXPECT_EQ(admin.actor.name, kKitAdminEmail);
            EXPECT_EQ(admin.actor.org_id, kit->org);
            EXPECT_TRUE(admin.actor.superadmin);
            EXPECT_FALSE(admin.actor.system);
        }
    }
    EXPECT_FALSE(std::filesystem::exists(first_folder));
    EXPECT_FALSE(std::filesystem::exists(second_folder));
}

TEST(KitTest, PeopleAndOrganisations) {
    TestKit kit = start_test_kit();
    Context blue1 = kit_org_context(kit, "Blue Team");
    Context blue2 = kit_org_context(kit, "Blue Team");
    std::string slugs[2];
    int i = 0;
    for (const Context* c : {&blue1, &blue2}) {
        ASSERT_TRUE(c->actor.org_id.has_value());
        EXPECT_NE(*c->actor.org_id, kit.org);
        auto org = load_doc(*kit.engine, "organizations", *c->actor.org_id);
        ASSERT_TRUE(org && *org);
        EXPECT_EQ(doc_str(**org, "name"), "Blue Team");
        slugs[i] = doc_str(**org, "slug").value_or("");
        EXPECT_TRUE(std::regex_match(slugs[i], std::regex("^blue-team-\\d+$"))) << slugs[i];
        EXPECT_EQ(c->actor.permissions, std::vector<std::string>{"*"});
        EXPECT_EQ(c->actor.clearance, 100);
        ++i;
    }
    EXPECT_NE(slugs[0], slugs[1]);
    EXPECT_NE(blue1.actor.user_id, blue2.actor.user_id);
    EXPECT_NE(blue1.actor.name, blue2.actor.name);
    EXPECT_TRUE(std::regex_match(blue1.actor.name, std::regex("^user\\d+@kit\\.test$"))) << blue1.actor.name;

    Context viewer = kit_user_context(kit, {"viewer"});
    EXPECT_EQ(viewer.actor.org_id, kit.org);
    auto user = load_doc(*kit.engine, "users", *viewer.actor.user_id);
    ASSERT_TRUE(user && *user);
    EXPECT_EQ((*user)->org, kit.org);
    EXPECT_EQ((*user)->data["roles"], Json::array({"viewer"}));
    EXPECT_EQ(doc_str(**user, "name"), "User " + viewer.actor.name.substr(4, viewer.actor.name.find('@') - 4));
    EXPECT_TRUE(verify_password("an-extra-mock-secret", doc_str(**user, "password_hash").value_or("")));
    EXPECT_FALSE(viewer.actor.superadmin);
    EXPECT_EQ(viewer.actor.clearance, 0);
}

TEST(KitTest, FailingStepsNameTheStep) {
    try {
        start_test_kit({}, [](Config& c) { c.admin_password = "short"; });
        FAIL() << "the kit started";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("test kit: the app starts: ", 0), 0u) << e.what();
    }
}

}  // namespace
