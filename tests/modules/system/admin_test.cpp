// Installation-wide figures, the integrity check, the daily clean-up with its tick, and the database backup
// on the kit's engine.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <utime.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "kernel/accounts/session.h"
#include "kernel/accounts/token_auth.h"
#include "kernel/clock.h"
#include "kernel/engine/create.h"
#include "kernel/engine/list.h"
#include "kernel/testkit/run_now.h"
#include "modules/system/system.h"
#include "tests/modules/system/system_fixture.h"

using namespace vuo;
using namespace vuo::testing;

namespace {

namespace fs = std::filesystem;

// Writes the row with plain SQL instead of going through create_doc, so a test can choose
// created_at freely and store data as odd as a job without a status. Parameter ?5 fills both
// created_at and updated_at, and a missing org is bound as NULL.
void admin_insert_doc(const TestKit& kit, const std::string& kind, const Json& data, const std::string& created_at,
                      const std::optional<std::string>& org = std::nullopt) {
    auto r = db_run_statement(*kit.engine->db,
                              "INSERT INTO docs (id, kind, org, data, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?5)",
                              {new_id(), kind, org ? SqlValue(*org) : SqlValue(std::monostate{}), data.dump(), created_at});
    // ASSERT_TRUE returns only from this helper, which is why it must be void. The calling test
    // goes on after a failed insert, and its later counts will be off too.
    ASSERT_TRUE(r.ok()) << r.error().message;
}

// The query must yield at least one row whose first column is an integer, as count(*) does even on
// an empty table. A failed query is reported and gives -1, which no real count can equal.
std::int64_t admin_count(const TestKit& kit, const std::string& sql) {
    auto rows = db_query_rows(*kit.engine->db, sql, {});
    EXPECT_TRUE(rows.ok());
    return rows.ok() ? std::get<std::int64_t>(rows->front().front()) : -1;
}

// Copies the backup leaves in tmp/: under its own names of before, or as the file writer's part files.
std::vector<fs::path> admin_backup_copies(const TestKit& kit) {
    std::vector<fs::path> out;
    std::error_code ec;
    // With the error code passed in, a tmp folder that cannot be opened yields an empty list
    // instead of an exception.
    for (const auto& e : fs::directory_iterator(kit.engine->config.tmp_dir(), ec))
        if (e.path().filename().string().rfind("backup-", 0) == 0 || e.path().extension() == ".part") out.push_back(e.path());
    return out;
}

// The context a bearer of a new session or token of the user would get.
Context admin_token_context(const TestKit& kit, const Context& user, const std::vector<std::string>& perms,
                            std::optional<std::int64_t> hours = 24) {
    // The token takes the same path as a caller's would: create_session issues it, then
    // authenticate_token turns it back into an actor. The resulting context therefore carries the
    // narrowing by perms, which copying the user's context would not show. The tests pass an empty
    // perms list for a session that keeps everything.
    auto session = create_session(user, "test", "api", hours, perms);
    EXPECT_TRUE(session.ok());
    auto actor = authenticate_token(*kit.engine, session->token);
    EXPECT_TRUE(actor.ok()) << (actor.ok() ? "" : actor.error().message);
    return Context{*actor, kit.engine};
}

// Opens a stored copy as a database in its own right, apart from the kit's engine. Columns are
// joined by a bar and each row ends in a newline, so a healthy integrity check reads "ok\n". If
// the file cannot be opened the result is empty, which fails a text comparison and makes
// std::stoll throw.
std::string admin_sqlite_text(const fs::path& db, const std::string& sql) {
    sqlite3* conn = nullptr;
    std::string out;
    if (sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_exec(
            conn, sql.c_str(),
            [](void* p, int n, char** values, char**) {
                // SQLite hands the address of out back as the untyped first argument. NULL columns
                // arrive as null pointers and must be replaced by empty text before a std::string
                // is built from them.
                auto* s = static_cast<std::string*>(p);
                for (int i = 0; i < n; ++i) *s += (i ? "|" : "") + std::string(values[i] ? values[i] : "");
                *s += "\n";
                // Any value other than zero would make sqlite3_exec stop after this row.
                return 0;
            },
            &out, nullptr);
    }
    // Stands outside the if because SQLite usually hands out a handle even when opening fails, and
    // that handle has to be released too. Closing a null handle does nothing.
    sqlite3_close(conn);
    return out;
}

TEST(SystemAdminTest, OnlySystemAdministratorsReachTheThreeCommands) {
    TestKit kit = start_test_kit();
    Context owner = kit_org_context(kit, "Other");
    Context admin = kit_admin_context(kit);
    // This is the administrator's own account behind a token limited to system:read. Its refusal
    // below shows that being the right person is not enough when the token has been narrowed.
    Context narrowed = admin_token_context(kit, admin, {"system:read"});
    for (const char* command : {"system.stats", "system.integrity", "system.maintenance"}) {
        SCOPED_TRACE(command);
        expect_system_error(execute_command(owner, command, Json::object()), ErrorKind::forbidden,
                            "only a system administrator can do this");
        expect_system_error(execute_command(narrowed, command, Json::object()), ErrorKind::forbidden,
                            "only a system administrator can do this");
        EXPECT_TRUE(execute_command(admin, command, Json::object()).ok());
        EXPECT_TRUE(execute_command(kit_system_context(kit), command, Json::object()).ok());
    }
}

TEST(SystemAdminTest, StatsCountTheWholeInstallation) {
    TestKit kit = start_test_kit();
    Context admin = kit_admin_context(kit);
    // A second organization makes the totals span more than the one the kit's own rows belong to.
    kit_org_context(kit, "Second");
    admin_insert_doc(kit, "jobs", Json{{"kind", "x"}, {"status", "queued"}}, now_text(), kit.org);
    // A job without a status must still be counted, and turns up under "unknown" in the jobs
    // figure below.
    admin_insert_doc(kit, "jobs", Json{{"kind", "x"}}, now_text(), kit.org);
    // Removing the blob folder altogether checks that a missing store is reported as 0.0 and does
    // not make the command fail.
    fs::remove_all(kit.engine->config.blobs_dir());
    Json st = run_system_ok(admin, "system.stats");
    std::vector<std::string> keys;
    for (auto it = st.begin(); it != st.end(); ++it) keys.push_back(it.key());
    // Comparing the whole key list also catches a figure that was added or dropped, which checks
    // on single values would let through.
    EXPECT_EQ(keys, (std::vector<std::string>{"database_mb", "documents", "files_mb", "jobs", "organizations", "users"}));
    EXPECT_EQ(st["files_mb"], 0.0);
    EXPECT_EQ(st["documents"]["users"], admin_count(kit, "select count(*) from docs where kind='users'"));
    EXPECT_EQ(st["organizations"], admin_count(kit, "select count(*) from docs where kind='organizations'"));
    EXPECT_EQ(st["users"], st["documents"]["users"]);
    EXPECT_EQ(st["jobs"], (Json{{"queued", 1}, {"unknown", 1}}));
    struct stat db {};
    ASSERT_EQ(::stat(kit.engine->config.db_path().c_str(), &db), 0);
    // The figure is the length of the main database file in units of 1048576 bytes, so a file of
    // 524288 bytes would give 0.5.
    EXPECT_DOUBLE_EQ(st["database_mb"].get<double>(), static_cast<double>(db.st_size) / 1048576.0);

    // Blobs in sub-folders count; a link counts as itself and is not followed.
    fs::create_directories(kit.engine->config.blobs_dir() / "ab");
    { std::ofstream(kit.engine->config.blobs_dir() / "ab" / "one", std::ios::binary) << std::string(1048576, 'x'); }
    fs::create_directory_symlink(kit.engine->config.blobs_dir() / "ab", kit.engine->config.blobs_dir() / "link");
    Json again = run_system_ok(admin, "system.stats");
    // The one real file is exactly 1.0. The link's own few bytes lift the sum just above that,
    // while following the link would count the file twice and give about 2.0. The upper bound of
    // 1.01 leaves roughly 10 kB for the link.
    EXPECT_GT(again["files_mb"].get<double>(), 1.0);
    EXPECT_LT(again["files_mb"].get<double>(), 1.01);

    EXPECT_EQ(run_system_ok(admin, "system.integrity"), (Json{{"messages", {"ok"}}, {"ok", true}}));
}

// The clean-up is called with a fixed instant instead of the running clock, so rows can sit
// exactly on a limit or one millisecond past it. Each rule gets rows on both sides, and the totals
// at the end tell whether the right number went.
TEST(SystemAdminTest, MaintenanceRulesAtOneInstant) {
    TestKit kit = start_test_kit();
    // Cut to a whole second because kv stores its expiry in seconds while documents hold times in
    // milliseconds. 1700000000789 becomes 1700000000000, so now_ms / 1000 below names exactly the
    // same instant.
    const std::int64_t now_ms = (wall_millis() / 1000) * 1000;
    auto at = [&](std::int64_t ms_ago) { return time_text_of_millis(now_ms - ms_ago); };
    const std::int64_t day = 86400000;
    const std::string cut = at(30 * day);
    // Leaving finished out omits the finished_at field entirely, which is what makes the clean-up
    // fall back to created_at.
    auto job = [&](const char* status, std::optional<std::string> finished, const std::string& created) {
        Json data{{"kind", "x"}, {"status", status}};
        if (finished) data["finished_at"] = *finished;
        admin_insert_doc(kit, "jobs", data, created, kit.org);
    };
    job("succeeded", cut, at(40 * day));                    // exactly at the cut-off: kept
    job("failed", at(30 * day + 1), at(40 * day));          // a millisecond older: removed
    job("cancelled", std::nullopt, at(40 * day));           // judged by created_at: removed
    // Created 40 days ago but finished 29 days ago: the row would go if created_at were used
    // although finished_at is present.
    job("succeeded", at(29 * day), at(40 * day));           // kept
    // Jobs that have not ended are kept whatever their age, here 1000 days against a keep of 30.
    for (const char* s : {"queued", "running", "cancelling"}) job(s, std::nullopt, at(1000 * day));
    admin_insert_doc(kit, "notifications", Json{{"read", true}}, at(91 * day), kit.org);   // removed
    admin_insert_doc(kit, "notifications", Json{{"read", false}}, at(100 * day), kit.org); // kept
    admin_insert_doc(kit, "notifications", Json{{"read", true}}, at(89 * day), kit.org);   // kept
    // The three outbox rows separate the two dates. This one is a millisecond old by created_at
    // but 100 days old by its "at" field, and goes. The next has no "at" and is judged by
    // created_at. The last is old by created_at but has an "at" of 10 days ago, and stays.
    admin_insert_doc(kit, "outbox", Json{{"at", at(100 * day)}, {"sent", true}}, at(1), kit.org);  // removed
    admin_insert_doc(kit, "outbox", Json::object(), at(100 * day), kit.org);                       // removed
    admin_insert_doc(kit, "outbox", Json{{"at", at(10 * day)}}, at(100 * day), kit.org);           // kept
    // Empties the table first so that the final count of 2 covers only the three rows inserted
    // next.
    ASSERT_TRUE(db_run_statement(*kit.engine->db, "DELETE FROM kv", {}).ok());
    // An expiry equal to the current second already counts as expired, one second later does not,
    // and a NULL expiry is never reached.
    for (auto [key, expires] : std::vector<std::pair<const char*, SqlValue>>{
             {"due", now_ms / 1000}, {"later", now_ms / 1000 + 1}, {"kept", std::monostate{}}})
        ASSERT_TRUE(db_run_statement(*kit.engine->db, "INSERT INTO kv VALUES (?1, 'v', ?2)", {std::string(key), expires}).ok());
    // The kit may hold tokens of its own, so the check further down compares against this number
    // instead of a fixed total.
    const std::int64_t tokens_before = admin_count(kit, "select count(*) from docs where kind='api_tokens'");
    admin_insert_doc(kit, "api_tokens", Json{{"expires_at", at(1)}}, at(day), kit.org);       // removed
    // Tokens differ from kv rows at the limit: one that expires at this very instant is kept, and
    // only an earlier expiry is removed. A missing expiry, or one that is a number instead of a
    // time text, also leaves the token in place.
    admin_insert_doc(kit, "api_tokens", Json{{"expires_at", at(0)}}, at(day), kit.org);       // kept
    admin_insert_doc(kit, "api_tokens", Json::object(), at(1000 * day), kit.org);             // kept
    admin_insert_doc(kit, "api_tokens", Json{{"expires_at", 5}}, at(day), kit.org);           // kept

    Context sys = kit_system_context(kit);
    // 0 and 3651 lie just outside the accepted range. The refused calls must delete nothing,
    // otherwise the figures of the valid run after them would come out too low.
    for (std::int64_t bad : {0, 3651, -5})
        expect_system_error(run_maintenance_at(sys, bad, now_ms), ErrorKind::invalid, "keep_days must be between 1 and 3650");
    auto done = run_maintenance_at(sys, 30, now_ms);
    ASSERT_TRUE(done.ok()) << done.error().message;
    // Of seven jobs two go and five stay, of three notifications one goes, of three outbox rows
    // two, of three kv rows one, and of four added tokens one. The counts that follow confirm that
    // the reported numbers match what left the tables.
    EXPECT_EQ(*done, (Json{{"jobs", 2}, {"notifications", 1}, {"outbox_messages", 2}, {"sessions", 1}, {"temporary_data", 1}}));
    EXPECT_EQ(admin_count(kit, "select count(*) from docs where kind='jobs'"), 5);
    EXPECT_EQ(admin_count(kit, "select count(*) from docs where kind='notifications'"), 2);
    EXPECT_EQ(admin_count(kit, "select count(*) from docs where kind='outbox'"), 1);
    EXPECT_EQ(admin_count(kit, "select count(*) from docs where kind='api_tokens'"), tokens_before + 3);
    EXPECT_EQ(admin_count(kit, "select count(*) from kv"), 2);

    // With the longest keep, read notifications still go after 90 days; the jobs of 29 days stay.
    admin_insert_doc(kit, "notifications", Json{{"read", true}}, at(91 * day), kit.org);
    auto longest = run_maintenance_at(sys, 3650, now_ms);
    ASSERT_TRUE(longest.ok());
    // Only the notification just added goes. The unread one of 100 days is still there and is
    // passed over again.
    EXPECT_EQ((*longest)["notifications"], 1);
    EXPECT_EQ((*longest)["jobs"], 0);
}

TEST(SystemAdminTest, MaintenanceCommandReadsKeepDays) {
    TestKit kit = start_test_kit();
    Context admin = kit_admin_context(kit);
    // Finished 31 days ago but created now, so the row can only be removed on the strength of
    // finished_at.
    admin_insert_doc(kit, "jobs", Json{{"status", "failed"}, {"finished_at", time_text_of_millis(wall_millis() - 31LL * 86400000)}},
                     now_text(), kit.org);
    expect_system_error(execute_command(admin, "system.maintenance", Json{{"keep_days", 0}}), ErrorKind::invalid,
                        "keep_days must be between 1 and 3650");
    EXPECT_EQ(admin_count(kit, "select count(*) from docs where kind='jobs'"), 1);
    // The order matters: a keep of 40 days must leave the job for the next call to remove. That
    // call passes null, which is accepted like a missing value and uses a default short enough to
    // catch a job of 31 days.
    EXPECT_EQ(run_system_ok(admin, "system.maintenance", Json{{"keep_days", 40}})["jobs"], 0);
    EXPECT_EQ(run_system_ok(admin, "system.maintenance", Json{{"keep_days", nullptr}})["jobs"], 1);
}

TEST(SystemAdminTest, TheDailyTickCleansUpAndSweepsTheFileStore) {
    TestKit kit = start_test_kit();
    Context admin = kit_admin_context(kit);
    const fs::path upload = kit.engine->config.tmp_dir() / "upload-0123456789abcdef0123456789abcdef";
    fs::create_directories(upload);
    const std::time_t eight_days_ago = std::time(nullptr) - 8 * 86400;
    utimbuf times{eight_days_ago, eight_days_ago};
    // Creating the folder stamps it with the current time, so it is backdated afterwards. Putting
    // anything into it after this line would make it look recent again.
    ASSERT_EQ(::utime(upload.c_str(), &times), 0);
    // A lifetime of -1 hours gives a session that had already expired when it was created, so the
    // test need not wait.
    auto expired = create_session(admin, "old", "session", -1, {});
    ASSERT_TRUE(expired.ok());
    auto live = create_session(admin, "new", "session", 24, {});
    ASSERT_TRUE(live.ok());

    bool found = false;
    for (const auto& t : kit.engine->registry.ticks)
        if (t.name == "system.maintenance") {
            found = true;
            // The interval is in seconds, 24 * 60 * 60.
            EXPECT_EQ(t.interval, 86400u);
        }
    EXPECT_TRUE(found);
    run_ticks_now(kit);
    EXPECT_FALSE(fs::exists(upload));
    auto gone = load_doc(*kit.engine, "api_tokens", expired->doc.id);
    ASSERT_TRUE(gone.ok());
    // load_doc reports a missing document as success with an empty optional, so the call and the
    // presence of the document are checked separately.
    EXPECT_FALSE(gone->has_value());
    auto kept = load_doc(*kit.engine, "api_tokens", live->doc.id);
    ASSERT_TRUE(kept.ok());
    EXPECT_TRUE(kept->has_value());
}

TEST(SystemAdminTest, BackupIsRefusedToAnyoneWhoseJobWouldFail) {
    TestKit kit = start_test_kit();
    Context admin = kit_admin_context(kit);
    const std::int64_t jobs_before = admin_count(kit, "select count(*) from docs where kind='jobs'");
    const Json ask{{"kind", "system.backup"}};
    const Context refused[] = {
        kit_org_context(kit, "Owners"),
        kit_user_context(kit, {"editor"}),
        admin_token_context(kit, admin, {"jobs:write", "files:write"}),
    };
    // The refusal comes when the job is queued, not when it runs. The administrator's own token
    // fails as well, since jobs:write and files:write do not amount to everything the account may
    // do.
    for (const Context& ctx : refused)
        expect_system_error(execute_command(ctx, "jobs.enqueue", ask), ErrorKind::forbidden,
                            "only a system administrator can back up the database");
    // The built-in system has no user.
    auto by_system = create_doc(system_for(kit_system_context(kit), kit.org, std::nullopt), "jobs", Json{{"kind", "system.backup"}, {"status", "queued"}});
    expect_system_error(by_system, ErrorKind::forbidden, "only a system administrator can back up the database");
    // No refused attempt may leave a job document behind, including the one that went through
    // create_doc instead of the command.
    EXPECT_EQ(admin_count(kit, "select count(*) from docs where kind='jobs'"), jobs_before);

    // The same person's full session, and a token that keeps everything, may.
    for (const Context& ctx : {admin_token_context(kit, admin, {}), admin}) {
        auto job = execute_command(ctx, "jobs.enqueue", ask);
        ASSERT_TRUE(job.ok()) << job.error().message;
    }
    // Both jobs were only queued so far; this call runs them, and the query after it counts the
    // two successes.
    ASSERT_TRUE(run_jobs_now(kit).ok());
    EXPECT_EQ(admin_count(kit, "select count(*) from docs where kind='jobs' and json_extract(data,'$.status')='succeeded'"), 2);
}

TEST(SystemAdminTest, BackupStoresAConsistentCopyOnlyAdministratorsSee) {
    TestKit kit = start_test_kit();
    Context admin = kit_admin_context(kit);
    Context owner = kit_user_context(kit, {"owner"});
    // Taken before the job is queued. The job's own document may be in the copy as well, hence the
    // "at least" in the comparison below.
    const std::int64_t docs_before = admin_count(kit, "select count(*) from docs");
    auto queued = execute_command(admin, "jobs.enqueue", Json{{"kind", "system.backup"}});
    ASSERT_TRUE(queued.ok());
    const std::string job_id = (*queued)["id"];
    ASSERT_TRUE(run_jobs_now(kit).ok());
    auto job = load_doc(*kit.engine, "jobs", job_id);
    // Both parts must hold before **job is used: the load succeeded, and it found a document.
    ASSERT_TRUE(job.ok() && job->has_value());
    ASSERT_EQ(doc_str(**job, "status"), "succeeded") << (**job).data.dump();
    Json result = (**job).data["result"];
    ASSERT_TRUE(result["file"].is_string());
    auto file = load_doc(*kit.engine, "files", result["file"].get<std::string>());
    ASSERT_TRUE(file.ok() && file->has_value());
    const Json& data = (**file).data;
    // The name carries a UTC time down to the second, for example vuo-backup-20260102T030405Z.db.
    EXPECT_TRUE(std::regex_match(data["name"].get<std::string>(), std::regex("^vuo-backup-[0-9]{8}T[0-9]{6}Z\\.db$")));
    EXPECT_EQ(data["mime"], "application/vnd.sqlite3");
    EXPECT_EQ(data["origin"], "backup");
    EXPECT_EQ(data["sensitivity"], 1000);
    EXPECT_EQ(data["size"], result["size"]);
    // Checked after the job has ended, when the content should exist only in the blob store.
    EXPECT_TRUE(admin_backup_copies(kit).empty());

    // A blob lies in a sub-folder named after the first two characters of its id, so a file with
    // id "ab12" would be at ab/ab12.
    const fs::path blob = kit.engine->config.blobs_dir() / result["file"].get<std::string>().substr(0, 2) /
                          result["file"].get<std::string>();
    EXPECT_EQ(admin_sqlite_text(blob, "PRAGMA integrity_check"), "ok\n");
    EXPECT_GE(std::stoll(admin_sqlite_text(blob, "select count(*) from docs")), docs_before);

    auto seen = list_docs(owner, "files", ListQuery{});
    ASSERT_TRUE(seen.ok());
    // The owner's listing succeeds and is simply empty: the backup is hidden from the list, it
    // does not cause a refusal.
    EXPECT_EQ(seen->total, 0);
    auto seen_by_admin = list_docs(admin, "files", ListQuery{});
    ASSERT_TRUE(seen_by_admin.ok());
    EXPECT_EQ(seen_by_admin->total, 1);
}

TEST(SystemAdminTest, BackupLargerThanTheUploadLimitLeavesNothing) {
    TestKit kit = start_test_kit({}, [](Config& c) { c.max_upload_mb = 1; });
    Context admin = kit_admin_context(kit);
    // Fills the database past the limit of 1 MB. Each row holds 1000 random bytes written as 2000
    // hex digits, so 600 rows carry 1200000 bytes of padding against 1048576.
    ASSERT_TRUE(db_run_statement(*kit.engine->db,
                                 "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 600) "
                                 "INSERT INTO docs (id, kind, data, created_at, updated_at) "
                                 "SELECT 'bulk-' || i, 'bulk', json_object('pad', hex(randomblob(1000))), '2026', '2026' FROM n",
                                 {})
                    .ok());
    auto queued = execute_command(admin, "jobs.enqueue", Json{{"kind", "system.backup"}});
    ASSERT_TRUE(queued.ok());
    // A job that fails does not make run_jobs_now fail. The outcome has to be read from the job's
    // document.
    ASSERT_TRUE(run_jobs_now(kit).ok());
    auto job = load_doc(*kit.engine, "jobs", (*queued)["id"].get<std::string>());
    ASSERT_TRUE(job.ok() && job->has_value());
    EXPECT_EQ(doc_str(**job, "status"), "failed");
    EXPECT_EQ(doc_str(**job, "error"), "the file is larger than the limit of 1 MB");
    // A copy that is too large must leave neither a file document nor a part file in tmp.
    EXPECT_EQ(admin_count(kit, "select count(*) from docs where kind='files'"), 0);
    EXPECT_TRUE(admin_backup_copies(kit).empty());
}

// The copy reads on a connection of its own: work issued while it runs gets through before it ends, and
// the copy still holds everything written before it started.
TEST(SystemAdminTest, BackupLetsOtherWorkThroughWhileItCopies) {
    TestKit kit = start_test_kit({}, [](Config& c) { c.max_upload_mb = 2048; });
    Context admin = kit_admin_context(kit);
    // The 200000 rows, with 200 hex digits of padding each, come to at least 40 MB. That keeps the
    // copy busy long enough to be caught in the act, and the raised limit above lets it be stored.
    ASSERT_TRUE(db_run_statement(*kit.engine->db,
                                 "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200000) "
                                 "INSERT INTO docs (id, kind, data, created_at, updated_at) "
                                 "SELECT 'seed-' || i, 'seed', json_object('n', i, 'pad', hex(randomblob(100))), "
                                 "'2026-01-01T00:00:00.000Z', '2026-01-01T00:00:00.000Z' FROM n",
                                 {})
                    .ok());
    const std::int64_t before = admin_count(kit, "select count(*) from docs");
    auto queued = execute_command(admin, "jobs.enqueue", Json{{"kind", "system.backup"}});
    ASSERT_TRUE(queued.ok());
    const std::string job_id = (*queued)["id"];

    // Set by the runner thread and read by this one and the writer, so it has to be atomic.
    std::atomic<bool> job_done{false};
    std::thread runner([&] {
        (void)run_jobs_now(kit);
        job_done = true;
    });
    // Wait for the copy to begin (bounded), then write and read while it runs.
    fs::path copy;
    // Looks every 100 microseconds, so the sleeps add up to some 20 seconds at most, and gives up
    // early once the job has ended.
    for (int i = 0; i < 200000 && copy.empty() && !job_done; ++i) {
        auto found = admin_backup_copies(kit);
        std::error_code ec;
        // An empty file does not count yet, as the copy has only begun once bytes are there. The
        // error code covers a file that disappears between the listing and the size check.
        if (!found.empty() && fs::file_size(found.front(), ec) > 0 && !ec) copy = found.front();
        else std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    ASSERT_FALSE(copy.empty()) << "the copy was never seen";
    auto read = load_doc(*kit.engine, "seed", "seed-1");
    ASSERT_TRUE(read.ok() && read->has_value());
    ASSERT_TRUE(insert_doc_row(*kit.engine, "seed", std::nullopt, Json{{"during", true}}, std::nullopt).ok());
    // Both returned while the job was still copying: its copy was not yet complete.
    auto during = load_doc(*kit.engine, "jobs", job_id);
    std::error_code ec;
    // The size has to be taken here, right after the read and the write returned. It is compared
    // with the stored size at the end, and a smaller value shows that the copy was still growing
    // at this point.
    const std::uintmax_t size_then = fs::file_size(copy, ec);
    ASSERT_TRUE(during.ok() && during->has_value());
    const std::string message_then = doc_str(**during, "message").value_or("");
    std::atomic<int> inserted{1};
    std::thread writer([&] {
        // Keeps writing while the copy runs and stops when the job ends, or after 1999 rows at the
        // latest.
        for (int i = 1; i < 2000 && !job_done; ++i)
            if (insert_doc_row(*kit.engine, "seed", std::nullopt, Json{{"during", i}}, std::nullopt)) ++inserted;
    });
    writer.join();
    // Once the runner has been joined the job is over, so its document can be read for the final
    // result.
    runner.join();

    EXPECT_EQ(message_then, "Copying the database");
    auto job = load_doc(*kit.engine, "jobs", job_id);
    ASSERT_TRUE(job.ok() && job->has_value());
    ASSERT_EQ(doc_str(**job, "status"), "succeeded") << (**job).data.dump();
    const std::string file_id = (**job).data["result"]["file"];
    const std::int64_t stored_size = (**job).data["result"]["size"];
    // Needed beside the size comparison: a failed file_size returns the largest unsigned value,
    // which becomes -1 in the cast and would pass as smaller than the stored size.
    EXPECT_FALSE(ec);
    EXPECT_LT(static_cast<std::int64_t>(size_then), stored_size);
    const fs::path blob = kit.engine->config.blobs_dir() / file_id.substr(0, 2) / file_id;
    EXPECT_EQ(admin_sqlite_text(blob, "PRAGMA integrity_check"), "ok\n");
    // Rows written during the copy may or may not be in it, so only the count from before the job
    // is a firm lower bound.
    EXPECT_GE(std::stoll(admin_sqlite_text(blob, "select count(*) from docs")), before);
    EXPECT_GT(inserted.load(), 0);
}

}  // namespace
