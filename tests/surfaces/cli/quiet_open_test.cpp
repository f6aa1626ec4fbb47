// Opening a data folder that needs nothing changes nothing: one-shot commands and a server's start and
// stop leave every row as it was, counted by triggers inside the database itself.
#include <gtest/gtest.h>

#include "tests/surfaces/cli/binary_support.h"

using namespace vuo::testing;

namespace {

const char* const kQuietOpenCounters =
    "CREATE TABLE change_count (n INTEGER NOT NULL); INSERT INTO change_count VALUES (0);"
    "CREATE TRIGGER cc_di AFTER INSERT ON docs BEGIN UPDATE change_count SET n = n + 1; END;"
    "CREATE TRIGGER cc_du AFTER UPDATE ON docs BEGIN UPDATE change_count SET n = n + 1; END;"
    "CREATE TRIGGER cc_dd AFTER DELETE ON docs BEGIN UPDATE change_count SET n = n + 1; END;"
    "CREATE TRIGGER cc_ki AFTER INSERT ON kv BEGIN UPDATE change_count SET n = n + 1; END;"
    "CREATE TRIGGER cc_ku AFTER UPDATE ON kv BEGIN UPDATE change_count SET n = n + 1; END;"
    "CREATE TRIGGER cc_kd AFTER DELETE ON kv BEGIN UPDATE change_count SET n = n + 1; END;";

const char* const kQuietOpenState =
    "select count(*), max(updated_at), (select count(*) from docs where kind = 'history') from docs";

TEST(QuietOpenTest, CommandsAndAServerStartChangeNoRow) {
    BinaryFolder f;
    ASSERT_EQ(f.vuo("--data data init").exit, 0);
    f.sql(kQuietOpenCounters);
    const std::string before = f.sql(kQuietOpenState);
    ASSERT_NE(before, "");
    for (int i = 0; i < 3; ++i) {
        auto r = f.vuo("--data data --json list users");
        ASSERT_EQ(r.exit, 0) << r.err;
    }
    ASSERT_EQ(f.vuo("--data data init").exit, 0);
    {
        ServedFolder served(f);
        ASSERT_TRUE(served.up()) << served.log();
    }
    EXPECT_EQ(f.sql(kQuietOpenState), before);
    EXPECT_EQ(f.sql("select n from change_count"), "0\n");
}

// A built-in role changed behind the program's back is put right at the next open, with one change
// and one history record.
TEST(QuietOpenTest, AnEditedBuiltInRoleIsRestoredOnce) {
    BinaryFolder f;
    ASSERT_EQ(f.vuo("--data data init").exit, 0);
    f.sql(kQuietOpenCounters);
    f.sql("UPDATE docs SET data = json_set(data, '$.perms', json('[\"*\"]')) WHERE kind = 'roles' AND "
          "json_extract(data, '$.name') = 'viewer'");
    f.sql("UPDATE change_count SET n = 0");
    ASSERT_EQ(f.vuo("--data data init").exit, 0);
    EXPECT_EQ(f.sql("select n from change_count"), "2\n");
    EXPECT_EQ(f.sql("select json_extract(data, '$.perms[0]') from docs where kind = 'roles' and "
                    "json_extract(data, '$.name') = 'viewer'"),
              "*:read\n");
    EXPECT_EQ(f.sql("select json_extract(data, '$.action') || ' ' || json_extract(data, '$.changed') from docs "
                    "where kind = 'history' order by created_at desc, rowid desc limit 1"),
              "update [\"clearance\",\"description\",\"perms\"]\n");
    f.sql("UPDATE change_count SET n = 0");
    ASSERT_EQ(f.vuo("--data data init").exit, 0);
    EXPECT_EQ(f.sql("select n from change_count"), "0\n");
}

}  // namespace
