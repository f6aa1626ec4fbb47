// Every fixed statement of the figures and of the maintenance finds its rows through an index.
#include <gtest/gtest.h>

#include <algorithm>

#include "kernel/engine/engine.h"
#include "kernel/testkit/testkit.h"
#include "modules/system/system.h"

using namespace vuo;

namespace {

// Asks SQLite to explain each statement listed by system_fixed_statements() and fails on a plan
// step that scans docs or kv without naming an index. EXPLAIN QUERY PLAN does not execute the
// statement, so one that deletes rows changes nothing here.
TEST(SystemQueryPlanTest, NoStatementScansTheTables) {
    TestKit kit = start_test_kit();
    // An empty or shortened list would let the loop pass without checking much.
    ASSERT_GE(system_fixed_statements().size(), 18u);
    for (const NamedStatement& s : system_fixed_statements()) {
        SCOPED_TRACE(s.name);
        // Plans do not depend on the values: every parameter is bound as null.
        int params = 0;
        // Takes the highest number, not the count of marks: ?2, ?1, ?2 needs two values.
        for (const char* p = s.sql; *p; ++p)
            if (*p == '?' && p[1] >= '1' && p[1] <= '9') params = std::max(params, p[1] - '0');
        DbLock lock(*kit.engine->db);
        auto rows = query_rows_locked(lock, std::string("EXPLAIN QUERY PLAN ") + s.sql,
                                      SqlParams(static_cast<std::size_t>(params), std::monostate{}));
        ASSERT_TRUE(rows.ok()) << s.sql;
        std::string plan;
        for (const SqlRow& row : *rows)
            if (auto* detail = std::get_if<std::string>(&row.back())) plan += *detail + "\n";
        for (const char* table : {"SCAN docs", "SCAN kv"}) {
            std::size_t at = plan.find(table);
            while (at != std::string::npos) {
                // A full walk in index order, such as SCAN docs USING INDEX, is accepted.
                std::string line = plan.substr(at, plan.find('\n', at) - at);
                EXPECT_TRUE(line.find("USING INDEX") != std::string::npos ||
                            line.find("USING COVERING INDEX") != std::string::npos)
                    << s.sql << "\n" << plan;
                at = plan.find(table, at + 1);
            }
        }
    }
}

}  // namespace
