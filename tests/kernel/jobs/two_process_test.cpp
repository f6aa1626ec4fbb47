// Two or more processes on one data folder: only the owner of the folder runs jobs and ticks, a stand-by
// takes over once the owner has gone, and a claim waits for another process's writes instead of failing.
// The processes are this test program itself, started again as the helper below.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "kernel/db/database.h"
#include "kernel/jobs/queue.h"
#include "kernel/jobs/threads.h"
#include "tests/kernel/jobs/job_fixture.h"

extern char** environ;

using namespace vuo;
using namespace vuo::jobtest;
namespace fs = std::filesystem;

namespace {

const char* const kOrg = "org-two-process";

std::string env_or(const char* name, const char* fallback = "") {
    const char* v = std::getenv(name);
    return v ? v : fallback;
}

std::string slurp(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_atomically(const fs::path& p, const std::string& text) {
    fs::path tmp = p.string() + ".tmp";
    {
        std::ofstream out(tmp);
        out << text;
    }
    fs::rename(tmp, p);
}

// With `acks`, every job this process reports ended is written there (one id a line) once it is reported:
// the record of what was acknowledged survives a kill -9 of the process.
Result<EngineHandle> open_on(const fs::path& data, std::uint64_t workers, const fs::path& acks = {}) {
    Config c = test_config(data);
    c.workers = workers;
    return open_kit_engine(c, [acks](Registry& reg) {
        register_job_tests(reg, nullptr, nullptr);
        if (acks.empty()) return;
        on_event(reg, "job.succeeded", [acks](const Context&, const Event& event) -> Result<void> {
            static const int fd = ::open(acks.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
            const std::string line = event.data.value("id", std::string()) + "\n";
            if (fd < 0 || ::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
                return internal_error("cannot write the acknowledgement");
            return {};
        });
    });
}

bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return done();
}

// One helper process: "serve" (N workers, until told to stop), "open" (one-shot, no workers) or "write"
// (no workers, inserts documents in a loop until told to stop).
struct Helper {
    pid_t pid = -1;
    std::string name;
    fs::path ctl;
    int status = -1;

    fs::path file(const char* suffix) const { return ctl / (name + suffix); }
    std::string ready() const { return fs::exists(file(".ready")) ? slurp(file(".ready")) : ""; }
    std::string err() const { return slurp(file(".err")); }

    bool wait_ready() {
        return wait_for([&] { return !ready().empty() || exited(); }, std::chrono::seconds(30)) && !ready().empty();
    }
    bool exited() {
        if (pid < 0) return true;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            pid = -1;
            return true;
        }
        return false;
    }
    // Asks it to stop and waits for it; one that does not end in time is killed.
    void stop() {
        if (pid < 0) return;
        std::ofstream(file(".stop")) << "stop";
        if (!wait_for([&] { return exited(); }, std::chrono::seconds(20))) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            pid = -1;
            ADD_FAILURE() << name << " did not stop";
        }
    }
    ~Helper() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
    }
};

Helper spawn_helper(const fs::path& data, const fs::path& ctl, const std::string& name, const std::string& mode,
                    int workers) {
    Helper h;
    h.name = name;
    h.ctl = ctl;
    std::string exe = fs::read_symlink("/proc/self/exe").string();
    std::vector<std::string> args = {exe, "--gtest_filter=WorkerHelper.DISABLED_Run", "--gtest_also_run_disabled_tests"};
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (std::string(*e).rfind("VUO_JOB_HELPER", 0) != 0) env.emplace_back(*e);
    env.push_back("VUO_JOB_HELPER=" + mode);
    env.push_back("VUO_JOB_HELPER_DATA=" + data.string());
    env.push_back("VUO_JOB_HELPER_CTL=" + ctl.string());
    env.push_back("VUO_JOB_HELPER_NAME=" + name);
    env.push_back("VUO_JOB_HELPER_WORKERS=" + std::to_string(workers));
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    std::string out = h.file(".out").string(), err = h.file(".err").string();
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int rc = posix_spawn(&h.pid, exe.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        h.pid = -1;
        ADD_FAILURE() << "cannot start helper " << name;
    }
    return h;
}

std::int64_t ready_pid(const Helper& h) {
    std::string text = h.ready();
    auto nl = text.find('\n');
    return nl == std::string::npos ? -1 : std::stoll(text.substr(nl + 1));
}

std::string ready_role(const Helper& h) {
    std::string text = h.ready();
    return text.substr(0, text.find('\n'));
}

std::int64_t kv_int(Engine& e, const std::string& key) {
    auto v = kv_get(*e.db, key);
    return v && *v ? std::stoll(**v) : 0;
}

Document stored_job(Engine& e, const std::string& id) {
    auto r = load_doc(e, "jobs", id);
    EXPECT_TRUE(r && *r);
    return r && *r ? **r : Document{};
}

std::string status_of(Engine& e, const std::string& id) { return doc_str(stored_job(e, id), "status").value_or(""); }

Context queue_context(const EngineHandle& e) { return system_for(system_context(e), kOrg, std::nullopt); }

// A folder with its first administrator, roles and so on already written, and no owner holding it.
struct Folder {
    fs::path data = make_temp_folder("vuo-jobs-two-");
    fs::path ctl = make_temp_folder("vuo-jobs-ctl-");
    Folder() {
        auto first = open_on(data, 0);
        EXPECT_TRUE(first) << (first ? "" : first.error().message);
    }
    ~Folder() {
        std::error_code ec;
        fs::remove_all(data, ec);
        fs::remove_all(ctl, ec);
    }
};

// The helper itself; it does nothing unless started by the tests below.
TEST(WorkerHelper, DISABLED_Run) {
    const std::string mode = env_or("VUO_JOB_HELPER");
    if (mode.empty()) GTEST_SKIP() << "only run as a helper process";
    const fs::path data = env_or("VUO_JOB_HELPER_DATA");
    const fs::path ctl = env_or("VUO_JOB_HELPER_CTL");
    const std::string name = env_or("VUO_JOB_HELPER_NAME");
    const std::uint64_t workers = mode == "serve" ? std::stoull(env_or("VUO_JOB_HELPER_WORKERS", "0")) : 0;
    auto engine = open_on(data, workers, mode == "serve" ? ctl / (name + ".acks") : fs::path());
    ASSERT_TRUE(engine) << engine.error().message;
    const fs::path stop = ctl / (name + ".stop");
    write_atomically(ctl / (name + ".ready"),
                     std::string(holds_folder_lock(**engine) ? "holder" : "standby") + "\n" + std::to_string(getpid()));
    if (mode == "open") return;
    std::int64_t writes = 0;
    while (!fs::exists(stop)) {
        if (mode == "write") {
            auto r = insert_doc_row(**engine, "test_writes", kOrg, {{"n", writes}}, std::nullopt);
            if (r) ++writes;
            else std::fprintf(stderr, "write error: %s\n", r.error().message.c_str());
            // A short breath, so that the loop does not starve the other process of the write lock.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    stop_job_threads(**engine);
    write_atomically(ctl / (name + ".count"), std::to_string(writes));
}

// The owner runs a job; a one-shot process and a stand-by with workers leave it alone; once the owner
// ends, the stand-by takes the folder over and runs the ticks and the next job.
TEST(WorkerProcessTest, OnlyTheFolderOwnerRunsJobsAndTicks) {
    Folder folder;
    Helper a = spawn_helper(folder.data, folder.ctl, "a", "serve", 1);
    ASSERT_TRUE(a.wait_ready()) << a.err();
    ASSERT_EQ(ready_role(a), "holder");

    auto opened = open_on(folder.data, 0);
    ASSERT_TRUE(opened);
    EngineHandle p = *opened;
    ASSERT_FALSE(holds_folder_lock(*p));
    ASSERT_TRUE(wait_for([&] { return kv_int(*p, "test.ticks") == 1; }, std::chrono::seconds(10)));

    auto block = queue_job(queue_context(p), "test.block", "", nullptr);
    ASSERT_TRUE(is_ok(block));
    ASSERT_TRUE(wait_for([&] { return doc_str(stored_job(*p, block->id), "message") == "waiting for the release"; },
                         std::chrono::seconds(10)));
    const Document claimed = stored_job(*p, block->id);
    ASSERT_EQ(claimed.data["status"], "running");

    // A one-shot command beside the owner: no recovery, the job keeps running untouched.
    Helper b = spawn_helper(folder.data, folder.ctl, "b", "open", 0);
    ASSERT_TRUE(b.wait_ready()) << b.err();
    EXPECT_EQ(ready_role(b), "standby");
    ASSERT_TRUE(wait_for([&] { return b.exited(); }, std::chrono::seconds(20)));
    Document untouched = stored_job(*p, block->id);
    EXPECT_EQ(untouched.data, claimed.data);
    EXPECT_EQ(untouched.updated_at, claimed.updated_at);

    // A stand-by with workers claims nothing and runs no tick while the owner lives.
    auto noop = queue_job(queue_context(p), "test.noop", "", nullptr);
    ASSERT_TRUE(is_ok(noop));
    Helper c = spawn_helper(folder.data, folder.ctl, "c", "serve", 2);
    ASSERT_TRUE(c.wait_ready()) << c.err();
    ASSERT_EQ(ready_role(c), "standby");
    std::this_thread::sleep_for(std::chrono::seconds(6));
    EXPECT_EQ(status_of(*p, noop->id), "queued");
    EXPECT_EQ(kv_int(*p, "test.ticks"), 1);

    // Released, the owner finishes both jobs, each claimed once.
    ASSERT_TRUE(kv_set(*p->db, "test.block.release", "1", std::nullopt));
    ASSERT_TRUE(wait_for([&] { return status_of(*p, noop->id) == "succeeded"; }, std::chrono::seconds(20)));
    for (const auto& id : {block->id, noop->id}) {
        Document done = stored_job(*p, id);
        EXPECT_EQ(done.data["status"], "succeeded");
        EXPECT_EQ(done.data["attempts"], 1);
    }
    EXPECT_EQ(stored_job(*p, noop->id).data["result"]["pid"], ready_pid(a));

    // The owner ends: the stand-by takes the folder, runs its ticks and then the work queued afterwards.
    a.stop();
    auto gone = std::chrono::steady_clock::now();
    ASSERT_TRUE(wait_for([&] { return kv_int(*p, "test.ticks") == 2; }, std::chrono::seconds(15)));
    EXPECT_LE(std::chrono::steady_clock::now() - gone, std::chrono::seconds(10));
    auto later = queue_job(queue_context(p), "test.noop", "", nullptr);
    ASSERT_TRUE(is_ok(later));
    ASSERT_TRUE(wait_for([&] { return status_of(*p, later->id) == "succeeded"; }, std::chrono::seconds(10)));
    EXPECT_EQ(stored_job(*p, later->id).data["result"]["pid"], ready_pid(c));
    c.stop();
    for (const Helper* h : {&a, &b, &c}) EXPECT_EQ(h->err().find("worker error"), std::string::npos) << h->err();
}

// The owner drains many jobs while another process keeps writing: every job runs exactly once and no claim
// fails on the other process's commits.
TEST(WorkerProcessTest, ClaimsWaitForAnotherProcessesWrites) {
    Folder folder;
    Helper a = spawn_helper(folder.data, folder.ctl, "a", "serve", 2);
    ASSERT_TRUE(a.wait_ready()) << a.err();
    ASSERT_EQ(ready_role(a), "holder");
    Helper w = spawn_helper(folder.data, folder.ctl, "w", "write", 0);
    ASSERT_TRUE(w.wait_ready()) << w.err();
    ASSERT_EQ(ready_role(w), "standby");

    auto opened = open_on(folder.data, 0);
    ASSERT_TRUE(opened);
    EngineHandle p = *opened;
    constexpr int kJobs = 500;
    for (int i = 0; i < kJobs; ++i) ASSERT_TRUE(is_ok(queue_job(queue_context(p), "test.noop", "", nullptr)));
    auto finished = [&] {
        auto rows = db_query_rows(*p->db,
                                  "SELECT COUNT(*) FROM docs WHERE kind = 'jobs' AND json_extract(data, '$.status') IN "
                                  "('succeeded', 'failed', 'cancelled')",
                                  {});
        return rows && !rows->empty() && std::get<std::int64_t>((*rows)[0][0]) == kJobs;
    };
    ASSERT_TRUE(wait_for(finished, std::chrono::seconds(120)));
    w.stop();
    a.stop();

    auto rows = db_query_rows(*p->db,
                              "SELECT COUNT(*), COUNT(DISTINCT json_extract(data, '$.job')) FROM docs WHERE kind = "
                              "'test_runs'",
                              {});
    ASSERT_TRUE(rows && !rows->empty());
    EXPECT_EQ(std::get<std::int64_t>((*rows)[0][0]), kJobs);
    EXPECT_EQ(std::get<std::int64_t>((*rows)[0][1]), kJobs);
    auto good = db_query_rows(*p->db,
                              "SELECT COUNT(*) FROM docs WHERE kind = 'jobs' AND json_extract(data, '$.status') = "
                              "'succeeded' AND json_extract(data, '$.attempts') = 1",
                              {});
    ASSERT_TRUE(good && !good->empty());
    EXPECT_EQ(std::get<std::int64_t>((*good)[0][0]), kJobs);
    EXPECT_GT(std::stoll(slurp(w.file(".count"))), 0);
    for (const Helper* h : {&a, &w}) {
        EXPECT_EQ(h->err().find("worker error"), std::string::npos) << h->err();
        EXPECT_EQ(h->err().find("write error"), std::string::npos) << h->err();
    }
}

std::vector<std::string> lines_of(const fs::path& p) {
    std::vector<std::string> out;
    std::ifstream in(p);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) out.push_back(line);
    return out;
}

std::int64_t count_of(Engine& e, const std::string& sql, const SqlParams& params = {}) {
    auto rows = db_query_rows(*e.db, sql, params);
    return rows && !rows->empty() ? std::get<std::int64_t>((*rows)[0][0]) : -1;
}

// Eight workers drain a long queue while a second process with eight more stands by; the owner is killed
// with SIGKILL half-way and the stand-by takes over. Every job the owner reported ended is still ended, run
// once; every job ends; only the few the kill interrupted ran a second time.
TEST(WorkerProcessTest, AKilledOwnerLosesNoJobReportedEndedAndTheStandByDrainsTheRest) {
    Folder folder;
    constexpr int kJobs = 10000;
    constexpr int kWorkers = 8;
    {
        auto opened = open_on(folder.data, 0);
        ASSERT_TRUE(opened);
        Engine& e = **opened;
        DbLock lock(*e.db);
        Transaction tx(lock, TxMode::immediate);
        ASSERT_TRUE(tx.begin());
        for (int i = 0; i < kJobs; ++i) {
            Json data = {{"kind", "test.noop"}, {"title", "Nothing much"}, {"status", "queued"}, {"progress", 0.0},
                         {"payload", nullptr},   {"attempts", 0},          {"run_after", nullptr}, {"token", nullptr}};
            ASSERT_TRUE(insert_doc_row_locked(lock, "jobs", std::string(kOrg), data, std::nullopt));
        }
        ASSERT_TRUE(tx.commit());
    }
    Helper a = spawn_helper(folder.data, folder.ctl, "a", "serve", kWorkers);
    ASSERT_TRUE(a.wait_ready()) << a.err();
    ASSERT_EQ(ready_role(a), "holder");
    Helper b = spawn_helper(folder.data, folder.ctl, "b", "serve", kWorkers);
    ASSERT_TRUE(b.wait_ready()) << b.err();
    ASSERT_EQ(ready_role(b), "standby");

    // Opened while the owner lives, and without workers, so this process never takes the folder.
    auto opened = open_on(folder.data, 0);
    ASSERT_TRUE(opened);
    Engine& p = **opened;
    ASSERT_FALSE(holds_folder_lock(p));
    ASSERT_TRUE(wait_for([&] { return lines_of(a.file(".acks")).size() >= kJobs / 4; }, std::chrono::seconds(120)));
    kill(a.pid, SIGKILL);
    waitpid(a.pid, &a.status, 0);
    a.pid = -1;
    const std::vector<std::string> acked = lines_of(a.file(".acks"));
    ASSERT_LT(acked.size(), static_cast<std::size_t>(kJobs)) << "the owner drained the queue before the kill";

    const std::string ended =
        "SELECT COUNT(*) FROM docs WHERE kind = 'jobs' AND json_extract(data, '$.status') = 'succeeded'";
    ASSERT_TRUE(wait_for([&] { return count_of(p, ended) == kJobs; }, std::chrono::seconds(120)))
        << count_of(p, ended) << " ended\n" << b.err();
    b.stop();

    // Acknowledged by the killed owner: ended there, on its first attempt, run exactly once.
    std::set<std::string> unique(acked.begin(), acked.end());
    EXPECT_EQ(unique.size(), acked.size()) << "a job was reported ended twice";
    const std::string pid_a = std::to_string(ready_pid(a));
    for (const auto& id : acked) {
        Document job = stored_job(p, id);
        ASSERT_EQ(job.data["status"], "succeeded") << id;
        EXPECT_EQ(job.data["attempts"], 1) << id;
        EXPECT_EQ(job.data["result"]["pid"].dump(), pid_a) << id;
    }
    EXPECT_EQ(count_of(p,
                       "SELECT COUNT(*) FROM docs r WHERE r.kind = 'test_runs' AND json_extract(r.data, '$.job') IN "
                       "(SELECT value FROM json_each(?1))",
                       {Json(acked).dump()}),
              static_cast<std::int64_t>(acked.size()));

    // None lost; each ran once, but for those the kill cut off mid-run (at most one a worker), which ran
    // again after the take-over.
    EXPECT_EQ(count_of(p, "SELECT COUNT(DISTINCT json_extract(data, '$.job')) FROM docs WHERE kind = 'test_runs'"), kJobs);
    const std::int64_t again = count_of(
        p, "SELECT COUNT(*) FROM docs WHERE kind = 'jobs' AND json_extract(data, '$.attempts') <> 1");
    EXPECT_LE(again, kWorkers);
    EXPECT_LE(count_of(p, "SELECT COUNT(*) FROM docs WHERE kind = 'test_runs'"), kJobs + again);
    EXPECT_LE(count_of(p, "SELECT COUNT(*) FROM (SELECT json_extract(data, '$.job') j FROM docs WHERE kind = "
                          "'test_runs' GROUP BY j HAVING COUNT(*) > 1)"),
              count_of(p, "SELECT COUNT(*) FROM docs WHERE kind = 'jobs' AND json_extract(data, '$.attempts') = 2"));
    EXPECT_EQ(b.err().find("worker error"), std::string::npos) << b.err();
}

}  // namespace
