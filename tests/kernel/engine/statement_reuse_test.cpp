// Listing and reading one resource again and again compiles no statement again.
#include <gtest/gtest.h>

#include "kernel/db/database.h"
#include "kernel/engine/access.h"
#include "kernel/engine/create.h"
#include "kernel/engine/engine.h"
#include "kernel/engine/list.h"
#include "kernel/engine/write.h"
#include "kernel/testkit/testkit.h"

using namespace vuo;

namespace {

// A statement whose kind were bound would be compiled again on every call (the partial indexes name
// their kind), so the counter of compiled statements must not move once each statement is cached.
TEST(StatementReuseTest, RepeatedListsAndReadsCompileNothingNew) {
    TestKit kit = start_test_kit();
    Context admin = kit_admin_context(kit);
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(create_doc(admin, "roles", {{"name", "r" + std::to_string(i)}, {"perms", {"a:read"}}}));
    auto user = find_one_by_field(*kit.engine, "users", "email", Json(kKitAdminEmail));
    ASSERT_TRUE(user && *user);
    const ListQuery filtered = add_eq_filter(ListQuery{}, "name", "r3");
    auto round = [&] {
        ASSERT_TRUE(list_docs(admin, "roles", ListQuery{}));
        ASSERT_TRUE(list_docs(admin, "roles", filtered));
        ASSERT_TRUE(list_docs(admin, "users", ListQuery{}));
        ASSERT_TRUE(get_doc(admin, "users", (*user)->id));
        ASSERT_TRUE(load_doc(*kit.engine, "users", (*user)->id));
        ASSERT_TRUE(count_docs(*kit.engine, "users", std::nullopt));
        // Look-ups on fields without an index of their own, on two kinds in turn (the start hooks' case).
        ASSERT_TRUE(find_docs_by_field(*kit.engine, "roles", "name", Json("r2"), 5));
        ASSERT_TRUE(find_docs_by_field(*kit.engine, "users", "name", Json("nobody"), 5));
    };
    round();
    const std::uint64_t before = kit.engine->db->prepares();
    for (int i = 0; i < 1000; ++i) round();
    EXPECT_EQ(kit.engine->db->prepares(), before);
}

}  // namespace

// Every open asks each seeded kind which of its rows are missing: one compiled statement per scope serves
// them all, the kinds with a partial index of their own too.
TEST(StatementReuseTest, SeedChecksShareOneStatementAcrossKinds) {
    TestKit kit = start_test_kit();
    const std::vector<Json> emails = {Json(kKitAdminEmail), Json("nobody@example.com")};
    ASSERT_TRUE(missing_field_values(*kit.engine, "roles", "name", emails, FieldScope::any_org));
    ASSERT_TRUE(missing_field_values(*kit.engine, "roles", "name", emails, FieldScope::installation));
    const std::uint64_t before = kit.engine->db->prepares();
    for (int i = 0; i < 100; ++i) {
        for (const char* kind : {"users", "jobs", "api_tokens", "features", "countries", "roles"}) {
            for (FieldScope scope : {FieldScope::any_org, FieldScope::installation}) {
                auto missing = missing_field_values(*kit.engine, kind, "email", emails, scope);
                ASSERT_TRUE(missing) << missing.error().message;
                // The administrator belongs to an organisation, so only the look-up in any organisation finds it.
                const bool found = std::string(kind) == "users" && scope == FieldScope::any_org;
                const std::vector<std::size_t> expected = found ? std::vector<std::size_t>{1} : std::vector<std::size_t>{0, 1};
                EXPECT_EQ(*missing, expected) << kind;
            }
        }
    }
    EXPECT_EQ(kit.engine->db->prepares(), before);
}
