// The module's own SQL readers: one statement, exact parameters, plain JSON values.
#include <gtest/gtest.h>

#include "kernel/engine/create.h"
#include "modules/system/system.h"
#include "tests/modules/system/system_fixture.h"

using namespace vuo;
using namespace vuo::testing;

namespace {

// Runs sql_rows and sql_number on the same statements, then checks how with_org narrows a list of
// settings. Both readers accept one statement with exactly as many values as it has parameters,
// and answer a failure with a plain internal error. sql_number takes the first column of the first
// row and gives 0 when there is no row or no number there, so [["a",2]] gives 0.
TEST(SystemSqlTest, RowsAndNumbersTable) {
    TestKit kit = start_test_kit();
    Engine& engine = *kit.engine;
    struct Case {
        const char* name;
        std::string sql;
        SqlParams params;
        const char* rows;  // null: an internal error
        double number;
    };
    // JSON cannot hold a blob or an infinity, so both come out as null, while text that is not
    // UTF-8 is an error. Blanks and semicolons after the statement do not count as a second one.
    const Case cases[] = {
        {"second statement", "select 1; select 2", {}, nullptr, 0},
        {"second statement after blanks", "select 1;\n  select 2;", {}, nullptr, 0},
        {"trailing semicolons and blanks", "select 7 ;; \n", {}, "[[7]]", 7},
        {"too many parameters", "select ?1", {std::int64_t{1}, std::int64_t{2}}, nullptr, 0},
        {"too few parameters", "select ?1, ?2", {std::string("a")}, nullptr, 0},
        {"bad sql", "select from", {}, nullptr, 0},
        {"blob", "select x'00'", {}, "[[null]]", 0},
        {"infinite real", "select 1e999", {}, "[[null]]", 0},
        {"numbers from json", R"(select json_extract('{"a":1.5}','$.a'), json_extract('{"a":2}','$.a'))", {},
         "[[1.5,2]]", 1.5},
        {"missing json field", R"(select json_extract('{}','$.a'))", {}, "[[null]]", 0},
        {"no rows", "select 1 where 0", {}, "[]", 0},
        {"count of nothing", "select count(*) from docs where kind = ?1", {std::string("nothing")}, "[[0]]", 0},
        {"integrity check", "PRAGMA integrity_check", {}, R"([["ok"]])", 0},
        {"text first", "select 'a', 2", {}, R"([["a",2]])", 0},
        {"parameters in order", "select ?2, ?1", {std::string("one"), std::int64_t{2}}, R"([[2,"one"]])", 2},
        {"text that is not UTF-8", "select cast(x'ff' as text)", {}, nullptr, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto rows = sql_rows(engine, c.sql, c.params);
        auto number = sql_number(engine, c.sql, c.params);
        if (!c.rows) {
            expect_system_error(rows, ErrorKind::internal, "internal error");
            expect_system_error(number, ErrorKind::internal, "internal error");
            continue;
        }
        ASSERT_TRUE(rows.ok());
        Json got = Json::array();
        for (const SqlJsonRow& row : *rows) got.push_back(Json(row));
        // Compared as text, so 2 and 2.0 differ; comparing JSON numbers would hide that.
        EXPECT_EQ(got.dump(), c.rows);
        ASSERT_TRUE(number.ok());
        EXPECT_EQ(*number, c.number);
    }
    // The refused second statement never ran.
    auto rows = sql_rows(engine, "select 1; delete from docs", {});
    EXPECT_FALSE(rows.ok());
    // The seed has filled docs, so zero here would mean that the delete ran.
    EXPECT_GT(*sql_number(kit_system_context(kit), "select count(*) from docs", {}), 0);
}

// The 15 seeded settings and one override for each organization make the totals: a member counts
// 15 + 1, the administrator 15 + 2.
TEST(SystemSqlTest, WithOrgRestrictsOnlyAdministrators) {
    TestKit kit = start_test_kit();
    Context owner = kit_org_context(kit, "Own");
    Context other = kit_org_context(kit, "Other");
    for (const Context* who : {&owner, &other})
        ASSERT_TRUE(create_doc(*who, "settings", Json{{"key", "app.name"}, {"value", who->actor.name}}).ok());
    const ListQuery everything = set_limit(ListQuery{}, 500);
    // A failed listing yields -1, which is no possible total.
    auto count = [&](const Context& ctx, const ListQuery& q) {
        auto page = list_docs(ctx, "settings", q);
        EXPECT_TRUE(page.ok());
        return page.ok() ? page->total : -1;
    };
    // A member sees their own and the installation-wide settings, whatever organisation is asked for.
    EXPECT_EQ(count(owner, with_org(everything, *other.actor.org_id)), count(owner, everything));
    EXPECT_EQ(count(owner, everything), 16);
    Context admin = kit_admin_context(kit);
    EXPECT_EQ(count(admin, everything), 17);
    // Naming an organization leaves out the installation-wide rows, so its single override
    // remains.
    EXPECT_EQ(count(admin, with_org(everything, *other.actor.org_id)), 1);
    // A later with_org replaces the earlier one; both together would match nothing.
    EXPECT_EQ(count(admin, with_org(with_org(everything, "nobody"), *owner.actor.org_id)), 1);
}

}  // namespace
