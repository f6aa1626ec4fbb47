// The real binary on a real folder, checked from outside with the sqlite3 shell and flock(1).
#include <gtest/gtest.h>

#include <regex>

#include "kernel/testkit/testkit.h"
#include "tests/support/process.h"

using namespace vuo;
using vuo::testing::run_shell;
using vuo::testing::shell_quote;

namespace {

std::string vuo_cmd(const std::filesystem::path& data) {
    return ::vuo::testing::vuo_binary() + " --data " + shell_quote(data.string()) + " init";
}

// Runs the statement in a sqlite3 process of its own, so it sees only what is committed in vuo.db.
// A failing statement marks the test as failed, but the test goes on with whatever was printed.
// The answer keeps the newline after each row, which is why expected values end in "\n".
std::string sql(const std::filesystem::path& data, const std::string& statement) {
    auto r = run_shell("sqlite3 " + shell_quote((data / "vuo.db").string()) + " " + shell_quote(statement));
    EXPECT_EQ(r.exit, 0) << r.err;
    return r.out;
}

// Makes its folder on construction and removes it with its contents at the end of the test, also
// when an ASSERT returns early. A copy would remove the same folder when it is destroyed.
struct Folder {
    std::filesystem::path path = make_temp_folder("vuo-open-");
    ~Folder() { std::filesystem::remove_all(path); }
};

TEST(OpenFolderTest, CreatesTheSchemaAndReportsWhatItOpened) {
    Folder f;
    // Neither "a" nor "b" exists yet, so the program has to create the parent as well.
    auto data = f.path / "a" / "b";
    auto r = run_shell(vuo_cmd(data));
    ASSERT_EQ(r.exit, 0) << r.err;
    // rfind with position 0 giving 0 means "starts with"; what follows these two lines is left
    // open. canonical() needs an existing folder, so the exit code is asserted first.
    EXPECT_EQ(r.out.rfind("Vuo Zurur is ready.\nData folder:    " + std::filesystem::canonical(data).string() + "\n", 0), 0u)
        << r.out;
    EXPECT_EQ(sql(data, "PRAGMA journal_mode;"), "wal\n");
    // The column order counts: the INSERT statements in the tests below give their values by
    // position.
    EXPECT_EQ(sql(data, "select group_concat(name, ',') from pragma_table_info('docs')"),
              "id,kind,org,data,created_at,updated_at,created_by\n");
    EXPECT_EQ(sql(data, "select group_concat(name, ',') from pragma_table_info('kv')"), "key,value,expires_at\n");
    EXPECT_EQ(sql(data, "select name from sqlite_master where type='index' and name like 'idx_%' order by name"),
              "idx_docs_collection_status\nidx_docs_email\nidx_docs_feature_source\nidx_docs_job_claim\nidx_docs_job_status\nidx_docs_kind_org\n"
              "idx_docs_label_project\nidx_docs_notification_read\nidx_docs_order_status\nidx_docs_page_report\n"
              "idx_docs_passage_doc\n"
              "idx_docs_passage_org\n"
              "idx_docs_role_name\n"
              "idx_docs_task_project\nidx_docs_tasking_status\nidx_docs_token\nidx_docs_zuzor_post\nidx_kv_expires\n");
    // sqlite_master keeps the text of the statement, so even a reworded definition with the same
    // effect shows here. A new index with this prefix has to be added to both lists, in name
    // order.
    EXPECT_EQ(sql(data, "select sql from sqlite_master where type='index' and name like 'idx_%' order by name"),
              "CREATE INDEX idx_docs_collection_status ON docs(json_extract(data, '$.status'), created_at) WHERE "
              "kind = 'collection_tasks'\n"
              "CREATE INDEX idx_docs_email ON docs(json_extract(data, '$.email')) WHERE kind = 'users'\n"
              "CREATE INDEX idx_docs_feature_source ON docs(json_extract(data, '$.source'), json_extract(data, "
              "'$.seq')) WHERE kind = 'features'\n"
              "CREATE INDEX idx_docs_job_claim ON docs(json_extract(data, '$.status'), "
              "COALESCE(json_extract(data, '$.priority'), 0) DESC, created_at) WHERE kind = 'jobs'\n"
              "CREATE INDEX idx_docs_job_status ON docs(json_extract(data, '$.status'), created_at) WHERE kind = "
              "'jobs'\n"
              "CREATE INDEX idx_docs_kind_org ON docs(kind, org, updated_at)\n"
              "CREATE INDEX idx_docs_label_project ON docs(json_extract(data, '$.project')) WHERE kind = "
              "'annotations'\n"
              "CREATE INDEX idx_docs_notification_read ON docs(json_extract(data, '$.read'), created_at) WHERE kind = "
              "'notifications'\n"
              "CREATE INDEX idx_docs_order_status ON docs(json_extract(data, '$.status'), created_at) WHERE kind = "
              "'orders'\n"
              "CREATE INDEX idx_docs_page_report ON docs(json_extract(data, '$.report')) WHERE kind = 'report_pages'\n"
              "CREATE INDEX idx_docs_passage_doc ON docs(json_extract(data, '$.doc')) WHERE kind = "
              "'knowledge_chunks'\n"
              "CREATE INDEX idx_docs_passage_org ON docs(org) WHERE kind = 'knowledge_chunks'\n"
              "CREATE INDEX idx_docs_role_name ON docs(json_extract(data, '$.name')) WHERE kind = 'roles'\n"
              "CREATE INDEX idx_docs_task_project ON docs(json_extract(data, '$.project')) WHERE kind = "
              "'manual_tasks'\n"
              "CREATE INDEX idx_docs_tasking_status ON docs(json_extract(data, '$.status'), created_at) WHERE kind = "
              "'taskings'\n"
              "CREATE INDEX idx_docs_token ON docs(json_extract(data, '$.token_hash')) WHERE kind = 'api_tokens'\n"
              "CREATE INDEX idx_docs_zuzor_post ON docs(json_extract(data, '$.zuzor'), created_at) WHERE kind = "
              "'zuzor_posts'\n"
              "CREATE INDEX idx_kv_expires ON kv(expires_at)\n");
    // SQLite takes a partial index only when the query's own WHERE implies the index condition,
    // and an expression index only when the same expression appears. The query therefore repeats
    // both the kind and the json_extract call.
    EXPECT_NE(sql(data, "EXPLAIN QUERY PLAN SELECT id FROM docs WHERE kind = 'api_tokens' AND json_extract(data, "
                        "'$.token_hash') = 'x'")
                  .find("idx_docs_token"),
              std::string::npos);
}

TEST(OpenFolderTest, RowsSurviveAndExpiredValuesGo) {
    Folder f;
    ASSERT_EQ(run_shell(vuo_cmd(f.path)).exit, 0);
    // The value "a" expires at 1, long past by the second run, while the NULL of "b" means no
    // expiry, so only "b" is left.
    sql(f.path,
        "INSERT INTO docs VALUES ('r1','notes',NULL,'{\"a\":1}','2024-01-01T00:00:00.000Z','2024-01-01T00:00:00.000Z',NULL);"
        "INSERT INTO kv VALUES ('a','1',1); INSERT INTO kv VALUES ('b','2',NULL);");
    auto r = run_shell(vuo_cmd(f.path));
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(sql(f.path, "select id from docs where kind = 'notes'"), "r1\n");
    EXPECT_EQ(sql(f.path, "select key from kv"), "b\n");
}

TEST(OpenFolderTest, RecoveryOnlyInTheOwnerOfTheFolder) {
    Folder f;
    ASSERT_EQ(run_shell(vuo_cmd(f.path)).exit, 0);
    // The quotes are part of the text, since it is pasted into SQL. The same old time fills
    // created_at and updated_at, so a later comparison shows which rows recovery touched.
    const char* t = "'2024-01-01T00:00:00.000Z'";
    sql(f.path, std::string("INSERT INTO docs VALUES ('j1','jobs',NULL,'{\"status\":\"running\",\"attempts\":2,\"message\":\"m\"}',") + t + "," + t + ",NULL);" +
                    "INSERT INTO docs VALUES ('j2','jobs',NULL,'{\"status\":\"running\",\"attempts\":3}'," + t + "," + t + ",NULL);" +
                    "INSERT INTO docs VALUES ('j3','jobs',NULL,'{\"status\":\"cancelling\"}'," + t + "," + t + ",NULL);" +
                    "INSERT INTO docs VALUES ('j4','jobs',NULL,'{\"status\":\"queued\"}'," + t + "," + t + ",NULL);");
    std::string lock = shell_quote((f.path / "vuo.lock").string());
    // With -o, flock closes the lock descriptor in the sleep it starts, so the lock belongs to
    // flock alone and ends when that is killed. The pause gives it time to take the lock. The
    // program's exit code is saved in rc because kill and wait would overwrite it, and the wait
    // lets flock end before the owner run below.
    auto held = run_shell("flock -o " + lock + " sleep 600 & H=$!; sleep 0.3; " + vuo_cmd(f.path) + "; rc=$?; kill $H; wait $H 2>/dev/null; exit $rc");
    ASSERT_EQ(held.exit, 0) << held.err;
    EXPECT_EQ(sql(f.path, "select json_extract(data,'$.status') from docs where id='j1'"), "running\n");

    auto owner = run_shell(vuo_cmd(f.path));
    ASSERT_EQ(owner.exit, 0) << owner.err;
    // j1 had 2 attempts and is queued again; j2 had 3 and fails with an error; j3 was being
    // cancelled and ends as cancelled. j4 was only queued and keeps its updated_at, hence the 1 in
    // the last column.
    EXPECT_EQ(sql(f.path, "select id, json_extract(data,'$.status'), ifnull(json_extract(data,'$.message'),'-'), "
                          "ifnull(json_extract(data,'$.error'),'-'), updated_at = '2024-01-01T00:00:00.000Z' from docs "
                          "where kind = 'jobs' order by id"),
              "j1|queued|restarted|-|0\n"
              "j2|failed|restarted|interrupted by a restart|0\n"
              "j3|cancelled|restarted|-|0\n"
              "j4|queued|-|-|1\n");
}

// A change whose history record cannot be written is not made at all.
TEST(OpenFolderTest, ACreateWithoutItsHistoryRecordFailsAndStoresNothing) {
    Folder f;
    ASSERT_EQ(run_shell(vuo_cmd(f.path)).exit, 0);
    // The trigger lets the role's own row through and stops just the history row. RAISE(FAIL)
    // neither undoes earlier changes nor ends the transaction, so a role row already written goes
    // away only if the program rolls back.
    sql(f.path, "CREATE TRIGGER h BEFORE INSERT ON docs WHEN new.kind='history' BEGIN SELECT RAISE(FAIL,'no'); END");
    auto r = run_shell(::vuo::testing::vuo_binary() + " --data " + shell_quote(f.path.string()) +
                       " create roles --json '{\"name\":\"x\",\"perms\":[\"a:read\"]}'");
    EXPECT_EQ(r.exit, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("internal error"), std::string::npos) << r.err;
    EXPECT_EQ(sql(f.path, "select count(*) from docs where kind='roles' and json_extract(data,'$.name')='x'"), "0\n");
}

TEST(OpenFolderTest, UnknownArgumentsAndUnopenableFolders) {
    auto bogus = run_shell(::vuo::testing::vuo_binary() + " --bogus");
    EXPECT_EQ(bogus.exit, 2);
    EXPECT_NE(bogus.err.find("Usage"), std::string::npos);
    Folder f;
    // A regular file as the parent makes creating the folder fail for root too, which missing
    // permissions would not.
    auto blocked = f.path / "file";
    run_shell("touch " + shell_quote(blocked.string()));
    auto r = run_shell(vuo_cmd(blocked / "sub"));
    EXPECT_EQ(r.exit, 1);
    EXPECT_NE(r.err.find("internal error: "), std::string::npos);
    EXPECT_NE(r.err.find("Error: internal error"), std::string::npos);
}

}  // namespace
