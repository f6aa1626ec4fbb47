// The job queue through the real program: actions and commands of one-shot `vuo --local` runs beside a
// server that owns the folder, the job threads of `vuo serve`, and a second server waiting as a stand-by.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>

#include "kernel/json.h"
#include "tests/surfaces/cli/binary_support.h"

namespace vuo {
namespace {

using testing::BinaryFolder;
using testing::run_shell;
using testing::ServedFolder;

std::string chomp(std::string s) {
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
}

// A job row as enqueue_job writes one, owned by the first administrator. `org` is SQL: by default the
// administrator's organisation.
// Made a moment ago: the daily clean-up that runs beside a drained queue removes finished jobs of long ago.
const std::string kRecentJobTime = "strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-1 minute')";

void put_job(const BinaryFolder& f, const std::string& id, const Json& data, const std::string& org = "org") {
    Json row = {{"kind", "cli.nobody"}, {"title", "Nobody"}, {"status", "queued"}, {"progress", 0.0},
                {"payload", Json::object()}, {"attempts", 0}, {"run_after", nullptr}, {"token", nullptr}};
    for (const auto& [k, v] : data.items()) row[k] = v;
    std::string text = row.dump();
    std::string quoted;
    for (char c : text) quoted += c == '\'' ? std::string("''") : std::string(1, c);
    f.sql("INSERT INTO docs (id, kind, org, data, created_at, updated_at, created_by) SELECT '" + id + "', 'jobs', " +
          org + ", json('" + quoted + "'), " + kRecentJobTime + ", " + kRecentJobTime + ", id FROM docs "
          "WHERE kind = 'users' LIMIT 1");
}

Json stored_job(const BinaryFolder& f, const std::string& id) {
    std::string text = chomp(f.sql("SELECT json_object('data', json(data), 'updated_at', updated_at) FROM docs WHERE id = '" +
                                   id + "'"));
    return text.empty() ? Json() : Json::parse(text);
}

std::vector<std::string> thread_names_of(const std::string& pid) {
    std::vector<std::string> names;
    std::string out = run_shell("ps -L -o comm= -p " + pid).out;
    std::size_t at = 0;
    while (at < out.size()) {
        std::size_t end = out.find('\n', at);
        std::string name = out.substr(at, end == std::string::npos ? std::string::npos : end - at);
        while (!name.empty() && name.back() == ' ') name.pop_back();
        if (!name.empty()) names.push_back(name);
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return names;
}

bool has(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// Polls `check` every 200 ms for up to `seconds`.
template <class F>
bool within(int seconds, F check) {
    for (int i = 0; i < seconds * 5; ++i) {
        if (check()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return check();
}

class CliJobsBinaryTest : public ::testing::Test {
protected:
    BinaryFolder f;
    void SetUp() override { ASSERT_EQ(f.vuo("--data data init").exit, 0); }
};

// A server without workers owns the folder, so nothing claims or recovers the rows the test writes.
TEST_F(CliJobsBinaryTest, CancelRetryAndRerunActions) {
    auto owner = std::make_unique<ServedFolder>(f, "VUO_WORKERS=0");
    ASSERT_TRUE(owner->up()) << owner->log();
    put_job(f, "job-queued", Json::object());
    put_job(f, "job-running", {{"status", "running"}, {"attempts", 1}, {"progress", 0.5}});
    put_job(f, "job-done", {{"status", "succeeded"}, {"progress", 1.0}, {"result", {{"n", 1}}}, {"message", "done"}});
    put_job(f, "job-failed", {{"status", "failed"}, {"attempts", 2}, {"progress", 0.4}, {"error", "boom"}, {"message", "failed"}});
    put_job(f, "job-waiting", Json::object());
    put_job(f, "job-foreign", {{"status", "succeeded"}}, "'another-org'");

    struct Case {
        const char* id;
        const char* action;
        int exit;
        const char* answer;  // the --json answer when it succeeds, else the error line
    };
    const Case cases[] = {
        {"job-queued", "cancel", 0, R"({"status":"cancelled"})"},
        {"job-running", "cancel", 0, R"({"status":"cancelling"})"},
        {"job-done", "cancel", 0, R"({"status":"succeeded"})"},
        {"job-failed", "retry", 0, R"({"status":"queued"})"},
        {"job-waiting", "retry", 1, "Error: only a failed or cancelled job can be retried\n"},
        {"job-waiting", "rerun", 1, "Error: only a finished, failed or cancelled job can be run again\n"},
        {"job-foreign", "rerun", 3, "Error: run this job again from inside its own organization\n"},
        // The program registers no job kinds of its own, so a finished job of this kind cannot start again.
        {"job-done", "rerun", 4, "Error: unknown job kind \"cli.nobody\"\n"},
    };
    Json done_before = stored_job(f, "job-done");
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.id) + " " + c.action);
        auto r = f.local(std::string("--json action jobs ") + c.id + " " + c.action);
        EXPECT_EQ(r.exit, c.exit) << r.err;
        if (c.exit == 0) EXPECT_EQ(Json::parse(r.out), Json::parse(c.answer));
        else EXPECT_EQ(r.err, c.answer);
    }
    Json done_after = stored_job(f, "job-done");
    EXPECT_EQ(done_after["data"], done_before["data"]) << "only updated_at changes";
    EXPECT_NE(done_after["updated_at"], done_before["updated_at"]);

    Json retried = stored_job(f, "job-failed")["data"];
    EXPECT_EQ(retried["status"], "queued");
    EXPECT_EQ(retried["progress"], 0);
    EXPECT_EQ(retried["error"], nullptr);
    EXPECT_EQ(retried["message"], "queued again");
    EXPECT_EQ(retried["attempts"], 2);

    // An id that names another kind of document is no job, and that document is left as it was.
    std::string user = chomp(f.sql("SELECT id FROM docs WHERE kind = 'users' LIMIT 1"));
    std::string user_row = f.sql("SELECT data || updated_at FROM docs WHERE id = '" + user + "'");
    for (const std::string& id : {user, std::string("no-such-job")}) {
        auto r = f.local("action jobs " + id + " cancel");
        EXPECT_EQ(r.exit, 4) << id << r.err;
    }
    EXPECT_EQ(f.sql("SELECT data || updated_at FROM docs WHERE id = '" + user + "'"), user_row);

    // Once the owner has gone, following a job runs the queue: the cancelled job is never claimed.
    owner.reset();
    put_job(f, "job-last", Json::object());
    auto waited = f.local("job job-last --wait");
    EXPECT_EQ(waited.exit, 1) << waited.err;
    EXPECT_EQ(stored_job(f, "job-last")["data"]["status"], "failed");
    Json cancelled = stored_job(f, "job-queued")["data"];
    EXPECT_EQ(cancelled["status"], "cancelled");
    EXPECT_EQ(cancelled["attempts"], 0);
}

TEST_F(CliJobsBinaryTest, CountsAndBulkActions) {
    auto zero = Json::parse(f.local("--json run jobs.counts").out);
    Json none = {{"queued", 0}, {"running", 0}, {"succeeded", 0}, {"failed", 0}, {"cancelled", 0}, {"total", 0}};
    EXPECT_EQ(zero["group"], nullptr);
    EXPECT_EQ(zero["counts"], none);
    EXPECT_EQ(zero["all"], none);
    EXPECT_EQ(zero["groups"], (Json{{"ingestion", none}, {"inference", none}, {"analytics", none}, {"training", none}}));

    ServedFolder owner(f, "VUO_WORKERS=0");  // keeps the rows below as they are written
    ASSERT_TRUE(owner.up()) << owner.log();
    for (const char* status : {"succeeded", "failed", "cancelling"})
        put_job(f, std::string("job-train-") + status, {{"kind", "model.train"}, {"status", status}});
    put_job(f, "job-hook", {{"kind", "notify.webhook"}});
    auto counted = Json::parse(f.local("--json run jobs.counts").out);
    EXPECT_EQ(counted["all"], (Json{{"queued", 1}, {"running", 1}, {"succeeded", 1}, {"failed", 1}, {"cancelled", 0},
                                   {"total", 4}}));
    EXPECT_EQ(counted["counts"], counted["all"]);
    EXPECT_EQ(counted["groups"]["training"]["total"], 3);
    auto training = Json::parse(f.local("--json run jobs.counts --set group=training").out);
    EXPECT_EQ(training["group"], "training");
    EXPECT_EQ(training["counts"], counted["groups"]["training"]);
    auto all = f.local("run jobs.counts --set group=all");
    EXPECT_EQ(all.exit, 2) << "the declared groups are the only choices";
    // The administrator is a system administrator: every organisation counts.
    put_job(f, "job-elsewhere", {{"kind", "model.train"}}, "'another-org'");
    EXPECT_EQ(Json::parse(f.local("--json run jobs.counts").out)["all"]["total"], 5);

    auto bulk = f.local(R"(--json run jobs.bulk --json-args '{"ids":["a","a",5,"b"],"action":"cancel"}')");
    ASSERT_EQ(bulk.exit, 0) << bulk.err;
    Json answer = Json::parse(bulk.out);
    ASSERT_EQ(answer["results"].size(), 2u);
    EXPECT_EQ(answer["results"][0]["id"], "a");
    EXPECT_EQ(answer["results"][1]["id"], "b");
    for (const auto& entry : answer["results"]) {
        EXPECT_EQ(entry["ok"], false);
        EXPECT_EQ(entry["code"], "not_found");
    }
    EXPECT_EQ(answer["succeeded"].get<int>() + answer["failed"].get<int>(), 2);

    Json ids = Json::array({"job-hook"});
    for (int i = 0; i < 200; ++i) ids.push_back("id-" + std::to_string(i));
    auto many = f.local("run jobs.bulk --json-args '" + Json{{"ids", ids}, {"action", "cancel"}}.dump() + "'");
    EXPECT_EQ(many.exit, 2);
    EXPECT_EQ(many.err, "Error: choose between 1 and 200 jobs\n");
    EXPECT_EQ(stored_job(f, "job-hook")["data"]["status"], "queued");
}

TEST_F(CliJobsBinaryTest, ServeNamesItsJobThreadsAndOnlyTheOwnerRunsJobsAndTicks) {
    {
        ServedFolder plain(f);
        ASSERT_TRUE(plain.up()) << plain.log();
        auto names = thread_names_of(plain.pid());
        for (const char* name : {"vuo-ticker", "vuo-worker-0", "vuo-worker-1"}) EXPECT_TRUE(has(names, name)) << name;
    }
    // The owner runs nothing (no workers, so no ticker); the second server has workers but waits.
    auto owner = std::make_unique<ServedFolder>(f, "VUO_WORKERS=0 VUO_BILLING=1", "owner.log");
    ASSERT_TRUE(owner->up()) << owner->log();
    auto owner_names = thread_names_of(owner->pid());
    for (const char* name : {"vuo-ticker", "vuo-worker-0", "vuo-worker-1"}) EXPECT_FALSE(has(owner_names, name)) << name;
    ServedFolder standby(f, "VUO_BILLING=1", "standby.log");
    ASSERT_TRUE(standby.up()) << standby.log();
    EXPECT_TRUE(has(thread_names_of(standby.pid()), "vuo-worker-1"));
    auto roles = run_shell("curl -s -o /dev/null -w '%{http_code}' " + standby.url() + "/api/v1/meta");
    EXPECT_EQ(roles.out, "200");

    put_job(f, "job-later", Json::object());
    // Longer than the stand-by's pass over the folder lock (5 s): still nothing ran, and the low-credit tick,
    // which marks the organisation on its first run, has not run either.
    std::this_thread::sleep_for(std::chrono::seconds(7));
    EXPECT_EQ(stored_job(f, "job-later")["data"]["status"], "queued");
    EXPECT_EQ(f.sql("SELECT count(*) FROM kv WHERE key LIKE 'credits.low:%'"), "0\n");

    owner.reset();
    EXPECT_TRUE(within(15, [&] { return stored_job(f, "job-later")["data"]["status"] == "failed"; }))
        << standby.log();
    EXPECT_EQ(stored_job(f, "job-later")["data"]["error"], "no worker knows how to run \"cli.nobody\" jobs");
    EXPECT_TRUE(within(5, [&] { return f.sql("SELECT count(*) FROM kv WHERE key LIKE 'credits.low:%'") == "1\n"; }));
}

}  // namespace
}  // namespace vuo
