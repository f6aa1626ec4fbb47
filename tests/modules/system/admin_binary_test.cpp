// The administration commands, the daily tick, the backup and the update check through the real vuo
// program and a real `vuo serve`, with a loopback stand-in for the download list.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <thread>

#include "kernel/json.h"
#include "tests/surfaces/cli/binary_support.h"
#include "tests/surfaces/http/http_client.h"
#include "tests/surfaces/http/server_fixture.h"

namespace vuo {
namespace {

namespace fs = std::filesystem;
using testing::BinaryFolder;
using testing::read_file;
using testing::run_shell;
using testing::ServedFolder;
using testing::shell_quote;

// Parses with exceptions off, so bad text is recorded as a failure together with its content, and
// the caller gets a discarded value.
Json admin_binary_json(const std::string& text) {
    Json j = Json::parse(text, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << text;
    return j;
}

// The checkout the test program was built from, read from the build folder's cache.
fs::path admin_source_dir() {
    fs::path build = fs::path(testing::vuo_binary()).parent_path();
    std::ifstream cache(build / "CMakeCache.txt");
    std::string line;
    // rfind at position 0 tests for a prefix. From "CMAKE_HOME_DIRECTORY:INTERNAL=/src/vuo" the
    // part after the first equals sign, "/src/vuo", is returned.
    while (std::getline(cache, line))
        if (line.rfind("CMAKE_HOME_DIRECTORY:INTERNAL=", 0) == 0) return line.substr(line.find('=') + 1);
    return fs::current_path();
}

// The download list's stand-in: a python3 http.server on a free loopback port, stopped with the object.
class UpdateListStandin {
public:
    // The folder and a first scenario exist before the program starts. The shell puts it in the
    // background and prints its process id, which is the only output because the program's own is
    // thrown away. The port is then awaited in a file for up to 1200 pauses of 25 ms, about 30
    // seconds; if none appears, port_ stays empty and up() is false.
    explicit UpdateListStandin(const fs::path& folder) : folder_(folder) {
        fs::create_directories(folder_);
        set(200, "{}");
        auto started = run_shell("python3 " + shell_quote((admin_source_dir() / "tests/modules/system/update_standin.py").string()) +
                                 " " + shell_quote(folder_.string()) + " >/dev/null 2>&1 & echo $!");
        pid_ = started.out.substr(0, started.out.find('\n'));
        for (int i = 0; i < 1200 && port_.empty(); ++i) {
            port_ = read_file(folder_ / "port");
            if (port_.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
    }
    ~UpdateListStandin() { stop(); }
    void stop() {
        if (!pid_.empty()) run_shell("kill " + pid_ + "; while kill -0 " + pid_ + " 2>/dev/null; do sleep 0.05; done");
        // The cleared id makes a second stop, such as the destructor's, do nothing.
        pid_.clear();
    }
    void set(int status, const std::string& body, double delay = 0) {
        // The temporary stream closes at the end of the statement, so the whole scenario is on
        // disk when set returns.
        std::ofstream(folder_ / "scenario.json") << Json{{"status", status}, {"body", body}, {"delay", delay}}.dump();
    }
    // Tells whether a port was found at the start. It stays true after stop, and url() keeps its
    // address, which the offline check needs.
    bool up() const { return !port_.empty(); }
    std::string url() const { return "http://127.0.0.1:" + port_ + "/list.json"; }
    std::size_t requests() const {
        std::string log = read_file(folder_ / "requests.log");
        return static_cast<std::size_t>(std::count(log.begin(), log.end(), '\n'));
    }

private:
    fs::path folder_;
    std::string pid_;
    std::string port_;
};

// perms_json is pasted into the arguments as it is and has to be a JSON array, such as
// ["system:read"]. An answer without a token gives an empty string.
std::string admin_binary_token(const BinaryFolder& f, const std::string& perms_json) {
    auto made = f.local("--json run auth.create_token --json-args " + shell_quote(R"({"name":"t","perms":)" + perms_json + "}"));
    EXPECT_EQ(made.exit, 0) << made.err;
    return admin_binary_json(made.out).value("token", std::string());
}

TEST(SystemAdminBinaryTest, StatsAndIntegrityOfTheDataFolder) {
    BinaryFolder f;
    ASSERT_EQ(f.vuo("--data data init").exit, 0);
    ASSERT_EQ(f.local("--json run system.stats").exit, 0);  // settles the file after the first open
    auto stats = f.local("--json run system.stats");
    ASSERT_EQ(stats.exit, 0) << stats.err;
    Json st = admin_binary_json(stats.out);
    std::vector<std::string> keys;
    for (auto it = st.begin(); it != st.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"database_mb", "documents", "files_mb", "jobs", "organizations", "users"}));
    struct stat db {};
    // The reported figure must be the size of the file on disk in units of 1048576 bytes; a file
    // of 2097152 bytes would give 2.0.
    ASSERT_EQ(::stat((f.data / "vuo.db").c_str(), &db), 0);
    EXPECT_DOUBLE_EQ(st["database_mb"].get<double>(), static_cast<double>(db.st_size) / 1048576.0);
    EXPECT_EQ(std::to_string(st["documents"]["users"].get<std::int64_t>()) + "\n",
              f.sql("select count(*) from docs where kind='users'"));

    // A missing blobs folder must count as 0 MB and not as an error.
    fs::remove_all(f.data / "blobs");
    auto without = f.local("--json run system.stats");
    ASSERT_EQ(without.exit, 0) << without.err;
    EXPECT_EQ(admin_binary_json(without.out)["files_mb"], 0.0);

    auto integrity = f.local("--json run system.integrity");
    ASSERT_EQ(integrity.exit, 0) << integrity.err;
    EXPECT_EQ(admin_binary_json(integrity.out), admin_binary_json(R"({"messages":["ok"],"ok":true})"));

    auto help = f.local("--json run system.help");
    ASSERT_EQ(help.exit, 0) << help.err;
    for (const char* name : {"system.stats", "system.integrity", "system.maintenance", "system.overview", "system.usage",
                             "system.update_check"})
        EXPECT_NE(help.out.find(std::string("\"") + name + "\""), std::string::npos) << name;
    // The help lists commands; the job kind is in the catalogue.
    auto kind = f.local("--json describe system.backup");
    ASSERT_EQ(kind.exit, 0) << kind.err;
    EXPECT_EQ(admin_binary_json(kind.out)["type"], "job_kind");

    // A token narrowed to a list carries no administrator's rights, served or not.
    const std::string narrowed = admin_binary_token(f, R"(["system:read"])");
    ASSERT_FALSE(narrowed.empty());
    ServedFolder served(f, "VUO_WORKERS=0");
    ASSERT_TRUE(served.up()) << served.log();
    // The command runs on the server with the token's rights. Exit 3 goes with a refusal for lack
    // of rights, while the bad arguments in the next test end with 2.
    auto refused = f.vuo("--url " + served.url() + " --token " + narrowed + " --json run system.stats");
    EXPECT_EQ(refused.exit, 3);
    EXPECT_EQ(refused.err, "Error: only a system administrator can do this\n");
}

TEST(SystemAdminBinaryTest, MaintenanceOnAFixtureMadeWithSqlite) {
    BinaryFolder f;
    ASSERT_EQ(f.vuo("--data data init").exit, 0);
    // Two tokens, and the order counts: the update further down expires the older one.
    const std::string expired_token = admin_binary_token(f, "[]");
    const std::string live_token = admin_binary_token(f, "[]");
    ASSERT_FALSE(expired_token.empty());
    // Rows relative to now, written by sqlite3 itself.
    const std::string t = "strftime('%Y-%m-%dT%H:%M:%fZ','now',";
    f.sql("delete from kv");
    // t is an open call that each use closes with its modifier, as in t + "'-31 days')". The
    // default limit falls between 29 and 31 days for jobs: j31 goes, j29 stays, and j40, which has
    // no finished_at, goes too. jq stays after 3 years because it is still queued. Of the 100-day
    // rows the read notification and the outbox message go, and the unread one stays.
    f.sql("insert into docs (id, kind, org, data, created_at, updated_at) values "
          "('j31','jobs',null,json_object('kind','x','status','succeeded','finished_at'," + t + "'-31 days')), " + t + "'-31 days'), " + t + "'-31 days')),"
          "('j29','jobs',null,json_object('kind','x','status','failed','finished_at'," + t + "'-29 days')), " + t + "'-29 days'), " + t + "'-29 days')),"
          "('j40','jobs',null,json_object('kind','x','status','succeeded'), " + t + "'-40 days'), " + t + "'-40 days')),"
          "('jq','jobs',null,json_object('kind','x','status','queued'), " + t + "'-3 years'), " + t + "'-3 years')),"
          "('nr','notifications',null,json_object('read',json('true')), " + t + "'-100 days'), " + t + "'-100 days')),"
          "('nu','notifications',null,json_object('read',json('false')), " + t + "'-100 days'), " + t + "'-100 days')),"
          "('ob','outbox',null,json_object('at'," + t + "'-100 days')), " + t + "'-100 days'), " + t + "'-100 days'))");
    // A null expiry means the row is kept without limit.
    f.sql("insert into kv values ('due','v',strftime('%s','now')), ('kept','v',null)");
    // rowid settles the order when both tokens were made at the same instant.
    f.sql("update docs set data = json_set(data,'$.expires_at'," + t + "'-1 minute')) where kind='api_tokens' and "
          "id = (select id from docs where kind='api_tokens' order by created_at, rowid limit 1)");

    // One value just outside each end of the range from 1 to 3650; the count afterwards shows that
    // a refused call removes none of the seven rows.
    for (const char* bad : {R"({"keep_days":0})", R"({"keep_days":3651})"}) {
        auto r = f.local(std::string("--json run system.maintenance --json-args '") + bad + "'");
        EXPECT_EQ(r.exit, 2) << bad;
        EXPECT_EQ(r.err, "Error: keep_days must be between 1 and 3650\n");
    }
    EXPECT_EQ(f.sql("select count(*) from docs where kind in ('jobs','notifications','outbox')"), "7\n");

    // Of what is counted below, the two jobs are j31 and j40, and the session is the expired
    // token.
    auto done = f.local("--json run system.maintenance");
    ASSERT_EQ(done.exit, 0) << done.err;
    // Every open of the engine drops expired kv rows first, so the row due now is gone before the command
    // counts it; the rule itself is counted in the kit's test at a fixed instant.
    EXPECT_EQ(admin_binary_json(done.out),
              admin_binary_json(R"({"jobs":2,"notifications":1,"outbox_messages":1,"sessions":1,"temporary_data":0})"));
    EXPECT_EQ(f.sql("select id from docs where kind in ('jobs','notifications','outbox') order by id"), "j29\njq\nnu\n");
    EXPECT_EQ(f.sql("select key from kv where key in ('due','kept')"), "kept\n");
    EXPECT_EQ(f.sql("select count(*) from docs where kind='api_tokens'"), "1\n");

    ServedFolder served(f, "VUO_WORKERS=0");
    ASSERT_TRUE(served.up()) << served.log();
    auto me = [&](const std::string& token) {
        return testing::http_call(served.port(), testing::HttpCall{"POST", "/api/v1/commands/auth.whoami",
                                                                   testing::with_token(token), "{}"});
    };
    // The expired token's row is gone by now, and the live one must still be accepted.
    EXPECT_EQ(me(expired_token).status, 401);
    EXPECT_EQ(me(live_token).status, 200);
}

TEST(SystemAdminBinaryTest, TheServerRunsTheMaintenanceAtItsFirstPass) {
    BinaryFolder f;
    ASSERT_EQ(f.vuo("--data data init").exit, 0);
    const std::string token = admin_binary_token(f, "[]");
    // A time in the past makes the token due for removal; its row is one of two signs the loop
    // waits for.
    f.sql("update docs set data = json_set(data,'$.expires_at','2020-01-01T00:00:00.000Z') where kind='api_tokens'");
    const fs::path upload = f.data / "tmp" / "upload-00000000000000000000000000000abc";
    fs::create_directories(upload);
    ASSERT_EQ(run_shell("touch -d '8 days ago' " + shell_quote(upload.string())).exit, 0);

    ServedFolder served(f);
    ASSERT_TRUE(served.up()) << served.log();
    bool tidy = false;
    // Waits up to 600 rounds of 100 ms, one minute. The database is asked only once the upload
    // folder is gone.
    for (int i = 0; i < 600 && !tidy; ++i) {
        tidy = !fs::exists(upload) && f.sql("select count(*) from docs where kind='api_tokens'") == "0\n";
        if (!tidy) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(tidy) << served.log();
    EXPECT_EQ(served.log().find("tick system.maintenance failed"), std::string::npos) << served.log();
}

TEST(SystemAdminBinaryTest, BackupThroughTheServer) {
    BinaryFolder f;
    ASSERT_EQ(f.vuo("--data data init").exit, 0);
    // This token may queue jobs and write files, so the refusal below comes from the backup's own
    // demand for an administrator.
    const std::string narrowed = admin_binary_token(f, R"(["jobs:write","files:write"])");
    ServedFolder served(f);
    ASSERT_TRUE(served.up()) << served.log();
    const std::string token = testing::sign_in(served.port(), testing::kBinaryAdminEmail, testing::kBinaryAdminPassword);
    ASSERT_FALSE(token.empty());
    const std::string jobs_count = "select count(*) from docs where kind='jobs'";
    const std::string before_jobs = f.sql(jobs_count);

    auto refused = f.vuo("--url " + served.url() + " --token " + narrowed +
                         " --json run jobs.enqueue --json-args '{\"kind\":\"system.backup\"}'");
    EXPECT_EQ(refused.exit, 3);
    EXPECT_EQ(refused.err, "Error: only a system administrator can back up the database\n");
    // The refusal comes when the job is queued, so no job is stored.
    EXPECT_EQ(f.sql(jobs_count), before_jobs);

    const std::string docs_before = f.sql("select count(*) from docs");
    auto queued = f.vuo("--url " + served.url() + " --token " + token +
                        " --json run jobs.enqueue --json-args '{\"kind\":\"system.backup\"}'");
    ASSERT_EQ(queued.exit, 0) << queued.err;
    const std::string job_id = admin_binary_json(queued.out)["id"];
    Json job;
    // Polls for up to 30 seconds and stops at a failure too, so the check below can print the job
    // at once.
    for (int i = 0; i < 300; ++i) {
        auto got = testing::http_get(served.port(), "/api/v1/jobs/" + job_id, testing::with_token(token));
        job = admin_binary_json(got.body);
        if (job.value("status", "") == "succeeded" || job.value("status", "") == "failed") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_EQ(job.value("status", ""), "succeeded") << job.dump();
    const Json result = job["result"];
    ASSERT_EQ(result.size(), 2u) << result.dump();
    const std::string file_id = result["file"];
    auto file = admin_binary_json(testing::http_get(served.port(), "/api/v1/files/" + file_id, testing::with_token(token)).body);
    EXPECT_TRUE(std::regex_match(file.value("name", ""), std::regex("^vuo-backup-[0-9]{8}T[0-9]{6}Z\\.db$"))) << file.dump();
    EXPECT_EQ(file["mime"], "application/vnd.sqlite3");
    EXPECT_EQ(file["origin"], "backup");
    EXPECT_EQ(file["sensitivity"], 1000);
    EXPECT_EQ(file["size"], result["size"]);

    auto download = testing::http_get(served.port(), "/api/v1/files/" + file_id + "/download", testing::with_token(token));
    ASSERT_EQ(download.status, 200);
    const fs::path copy = f.dir / "x.db";
    std::ofstream(copy, std::ios::binary) << download.body;
    // The first line of output is the verdict ok and the rest is the count. At least docs_before
    // is asked for and not equality, as the job itself is stored after that count.
    auto checked = run_shell("sqlite3 " + shell_quote(copy.string()) + " 'PRAGMA integrity_check; select count(*) from docs'");
    ASSERT_EQ(checked.exit, 0) << checked.err;
    EXPECT_EQ(checked.out.substr(0, 3), "ok\n");
    EXPECT_GE(std::stoll(checked.out.substr(3)), std::stoll(docs_before));
    // grep finds nothing and fails when the folder is tidy, so the empty output is compared and
    // not the exit code.
    EXPECT_EQ(run_shell("ls " + shell_quote((f.data / "tmp").string()) + " | grep '^backup-'").out, "");
}

TEST(SystemAdminBinaryTest, BackupAboveTheUploadLimitFails) {
    BinaryFolder f;
    ASSERT_EQ(f.vuo("--data data init").exit, 0);
    // 800 rows with 2000 hex characters each make about 1.6 million characters, more than the
    // limit of 1 MB.
    f.sql("with recursive n(i) as (select 1 union all select i + 1 from n where i < 800) "
          "insert into docs (id, kind, data, created_at, updated_at) "
          "select 'pad-' || i, 'pad', json_object('p', hex(randomblob(1000))), '2026', '2026' from n");
    ServedFolder served(f, "VUO_MAX_UPLOAD_MB=1");
    ASSERT_TRUE(served.up()) << served.log();
    const std::string token = testing::sign_in(served.port(), testing::kBinaryAdminEmail, testing::kBinaryAdminPassword);
    auto queued = f.vuo("--url " + served.url() + " --token " + token +
                        " --json run jobs.enqueue --json-args '{\"kind\":\"system.backup\"}'");
    ASSERT_EQ(queued.exit, 0) << queued.err;
    const std::string job_id = admin_binary_json(queued.out)["id"];
    std::string status;
    for (int i = 0; i < 300 && status != "failed" && status != "succeeded"; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        status = f.sql("select json_extract(data,'$.status') from docs where id='" + job_id + "'");
        // Drops the line break so that the loop can compare the bare status.
        if (!status.empty()) status.pop_back();
    }
    EXPECT_EQ(status, "failed");
    EXPECT_EQ(f.sql("select json_extract(data,'$.error') from docs where id='" + job_id + "'"),
              "the file is larger than the limit of 1 MB\n");
    EXPECT_EQ(f.sql("select count(*) from docs where kind='files'"), "0\n");
    EXPECT_EQ(run_shell("ls " + shell_quote((f.data / "tmp").string()) + " | grep '^backup-'").out, "");
}

TEST(SystemAdminBinaryTest, UpdateCheckReadsTheDownloadListOnceAndCachesIt) {
    BinaryFolder f;
    ASSERT_EQ(f.vuo("--data data init").exit, 0);
    UpdateListStandin list(f.dir / "standin");
    ASSERT_TRUE(list.up());
    auto check = [&](const std::string& url) { return f.local("--json run system.update_check", "VUO_UPDATE_URL=" + shell_quote(url)); };

    // Off is recognised with blanks around it and in capitals, and an empty value also counts as
    // off.
    for (const char* off : {" OFF ", ""}) {
        auto r = check(off);
        ASSERT_EQ(r.exit, 0) << r.err;
        EXPECT_EQ(admin_binary_json(r.out), Json::array());
    }
    // An empty answer could also come from a failed request, so the count has to show that none
    // was made.
    EXPECT_EQ(list.requests(), 0u);

    const std::string title400(400, 't');
    // One version and two extras should give three notices. The first extra loses its plain http
    // link, and the second has a title of 400 characters that is cut to 300.
    list.set(200, R"({"version":"v1.4.0","extras":[{"id":"skills","title":"AI skills pack","links":[)"
                  R"({"label":"Get","href":"https://example.org/a"},{"label":"Plain","href":"http://example.org/b"}]},)"
                  R"({"id":"long","title":")" + title400 + R"("}]})");
    auto first = check(list.url());
    ASSERT_EQ(first.exit, 0) << first.err;
    Json notices = admin_binary_json(first.out);
    ASSERT_EQ(notices.size(), 3u) << notices.dump();
    EXPECT_EQ(notices[0], admin_binary_json(R"({"body":"","id":"update-v1.4.0","level":"info","links":[],"title":"Vuo Zurur v1.4.0 is ready"})"));
    EXPECT_EQ(notices[1]["id"], "extra-skills");
    EXPECT_EQ(notices[1]["links"], admin_binary_json(R"([{"href":"https://example.org/a","label":"Get"}])"));
    EXPECT_EQ(notices[2]["title"], std::string(300, 't'));
    EXPECT_EQ(list.requests(), 1u);
    EXPECT_NE(read_file(f.dir / "standin" / "requests.log").find("GET /list.json vuo-zuzor/0.2.0"), std::string::npos);
    auto lifetime = f.sql("select expires_at - strftime('%s','now') from kv where key='system:update-check'");
    // 21600 seconds are six hours; the tolerance covers the time between storing and reading.
    EXPECT_NEAR(std::stoll(lifetime), 21600, 5);

    // A new run of the program keeps nothing in memory, so the equal answer with no further
    // request comes from the stored row.
    auto again = check(list.url());
    ASSERT_EQ(again.exit, 0);
    EXPECT_EQ(admin_binary_json(again.out), notices);
    EXPECT_EQ(list.requests(), 1u);

    // A list that cannot be had: empty, and null kept for an hour, so the next call asks nobody.
    f.sql("delete from kv where key='system:update-check'");
    // The stored row had to go first, or the failing list would not be asked.
    list.set(500, "{}");
    auto failed = check(list.url());
    ASSERT_EQ(failed.exit, 0);
    EXPECT_EQ(admin_binary_json(failed.out), Json::array());
    EXPECT_EQ(list.requests(), 2u);
    list.set(200, R"({"version":"9.0.0"})");
    // A good list is on offer now, but the stored null is used until it runs out.
    EXPECT_EQ(admin_binary_json(check(list.url()).out), Json::array());
    EXPECT_EQ(list.requests(), 2u);

    // Stopped: a fresh folder answers at once with nothing and caches null for about an hour.
    list.stop();
    // The first folder still holds null and would give an empty answer without trying the address.
    BinaryFolder fresh;
    ASSERT_EQ(fresh.vuo("--data data init").exit, 0);
    auto offline = fresh.local("--json run system.update_check", "VUO_UPDATE_URL=" + shell_quote(list.url()));
    ASSERT_EQ(offline.exit, 0) << offline.err;
    EXPECT_EQ(admin_binary_json(offline.out), Json::array());
    auto cached = fresh.sql("select value, expires_at - strftime('%s','now') from kv where key='system:update-check'");
    // sqlite3 puts "|" between columns, so the first five characters hold the value with its
    // separator and the number starts at position 5.
    ASSERT_EQ(cached.substr(0, 5), "null|") << cached;
    EXPECT_NEAR(std::stoll(cached.substr(5)), 3600, 5);
}

}  // namespace
}  // namespace vuo
