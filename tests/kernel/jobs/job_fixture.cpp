/*
 * Supplies the job kinds, the tick and the helpers that the job tests build on. start_job_kit
 * creates the event log and the probe first, registers everything against them, and hands the same
 * objects to the test in a JobKit. Runners leave their traces in rows and key-value entries, which
 * tests read back through the kit. The remaining helpers capture standard error and stop the
 * engine's threads.
 */
#include "tests/kernel/jobs/job_fixture.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "kernel/db/database.h"
#include "kernel/engine/access.h"
#include "kernel/engine/statements.h"
#include "kernel/jobs/job_context.h"
#include "kernel/jobs/threads.h"
#include "kernel/jobs_view/jobs_view.h"

namespace vuo::jobtest {

// Copies the matches under the lock, so the caller can go through them while listeners go on
// appending.
std::vector<Event> EventLog::named(const std::string& name) {
    std::lock_guard<std::mutex> g(mutex);
    std::vector<Event> out;
    for (const auto& e : events)
        if (e.name == name) out.push_back(e);
    return out;
}

namespace {

JobKind kind(std::string name, std::string title, JobRunner runner) {
    return new_job_kind(std::move(name), std::move(title), std::move(runner));
}

Result<Json> noop_runner(JobContext& job) {
    // The row counts the runs and its pid tells which process did the work, which a test can check
    // without the job's result.
    auto row = insert_doc_row(*job.ctx.engine, "test_runs", job.job.org,
                              Json{{"job", job.job.id}, {"pid", static_cast<std::int64_t>(getpid())}}, std::nullopt);
    if (!row) return row.error();
    return Json{{"pid", static_cast<std::int64_t>(getpid())}};
}

Result<Json> block_runner(JobContext& job) {
    if (auto r = set_job_progress(job, 0.1, "waiting for the release"); !r) return r.error();
    // The time limit turns a forgotten release into a failed job after 120 seconds instead of a
    // hung test.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < until) {
        // A failed read counts as not released yet and is tried again 20 ms later.
        auto v = kv_get(*job.ctx.engine->db, "test.block.release");
        if (v && *v) return Json{{"released", true}};
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return unavailable("test.block was never released");
}

Result<Json> reader_runner(JobContext& job) {
    auto owner = job_owner_context(job);
    if (!owner) return owner.error();
    std::string file;
    if (auto p = doc_value(job.job, "payload"); p && p->is_object() && p->contains("file") && (*p)["file"].is_string())
        file = (*p)["file"];
    // Loads through the owner's context and not job.ctx; with the latter the file would be read
    // with the job's own rights.
    auto doc = get_doc(*owner, "files", file);
    if (!doc) return doc.error();
    return Json{{"name", doc_str(*doc, "name").value_or("")}};
}

Result<void> count_tick(const Context& ctx) {
    auto v = kv_get(*ctx.engine->db, "test.ticks");
    if (!v) return v.error();
    // An absent entry counts as 0, so the first tick stores "1".
    std::int64_t n = *v ? std::stoll(**v) : 0;
    return kv_set(*ctx.engine->db, "test.ticks", std::to_string(n + 1), std::nullopt);
}

}  // namespace

void register_job_tests(Registry& reg, const std::shared_ptr<EventLog>& log, const std::shared_ptr<Probe>& probe,
                        const JobKitOptions& options) {
    add_job_kind(reg, kind("test.noop", "Nothing much", noop_runner));
    add_job_kind(reg, kind("test.fail", "Always fails", [](JobContext&) -> Result<Json> {
                     return invalid("the test job failed on purpose");
                 }));
    add_job_kind(reg, kind("test.throw", "Always throws", [](JobContext&) -> Result<Json> {
                     throw std::runtime_error("boom");
                 }));
    add_job_kind(reg, kind("test.block", "Waits for a release", block_runner));
    // The shared pointer is captured and looked up at each run, so a test can set or replace its
    // probe after the kit has started. Without a probe the job answers {}.
    add_job_kind(reg, kind("test.probe", "Runs the test's probe", [probe](JobContext& job) -> Result<Json> {
                     if (!probe || !*probe) return Json::object();
                     return (*probe)(job);
                 }));
    JobKind internal = kind("test.internal", "Own button only", [](JobContext&) -> Result<Json> { return Json::object(); });
    internal.internal = true;
    add_job_kind(reg, std::move(internal));
    JobKind reader = kind("test.reader", "Reads a file as the owner", reader_runner);
    reader.args.push_back(text_field("file"));
    add_job_kind(reg, std::move(reader));

    every(reg, "test.count", options.tick_interval, count_tick);
    if (log)
        on_event(reg, "", [log](const Context&, const Event& e) -> Result<void> {
            // The same mutex guards the reading side, since events may arrive on another thread
            // than the test's.
            std::lock_guard<std::mutex> g(log->mutex);
            log->events.push_back(e);
            return {};
        });
    if (options.more) options.more(reg);
}

Context JobKit::system_in_org() const { return system_for(system(), kit.org, std::nullopt); }

Document JobKit::job(const std::string& id) const {
    auto r = load_doc(*kit.engine, "jobs", id);
    EXPECT_TRUE(r && *r) << "job " << id;
    // A missing job has already been recorded as a failure, and the empty document lets the test
    // go on to its other checks instead of dereferencing nothing.
    return r && *r ? **r : Document{};
}

std::int64_t JobKit::kv_int(const std::string& key) const {
    auto v = kv_get(*kit.engine->db, key);
    // A failed read and an absent key both give 0, so a zero does not prove that the entry was
    // written.
    if (!v || !*v) return 0;
    return std::stoll(**v);
}

JobKit start_job_kit(const JobKitOptions& options, const ConfigEdit& edit) {
    auto log = std::make_shared<EventLog>();
    auto probe = std::make_shared<Probe>();
    TestKit kit = start_test_kit([&](Registry& reg) { register_job_tests(reg, log, probe, options); }, edit);
    return JobKit{std::move(kit), log, probe};
}

Document put_job(Engine& engine, const Json& data, std::optional<std::string> org, std::optional<std::string> created_by) {
    auto doc = insert_doc_row(engine, "jobs", org, data, created_by);
    EXPECT_TRUE(doc);
    return doc ? *doc : Document{};
}

const char* kind_text(ErrorKind kind) { return error_code(kind); }

StderrCapture::StderrCapture() {
    path_ = make_temp_folder("vuo-stderr-") / "err";
    // Text already buffered belongs to the old standard error, so it is flushed before the
    // descriptor is switched.
    std::fflush(stderr);
    saved_ = dup(2);
    int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // Descriptor 2 now refers to the file itself, so the extra descriptor can be closed. The saved
    // copy is the way back.
    dup2(fd, 2);
    close(fd);
}

StderrCapture::~StderrCapture() {
    // Restores standard error even if the test did not ask for the text, and does so before the
    // folder is removed.
    text();
    std::error_code ec;
    std::filesystem::remove_all(path_.parent_path(), ec);
}

std::string StderrCapture::text() {
    // The restore happens once: a second close could hit a descriptor that has since been reused.
    // Later calls just read the file again.
    if (!done_) {
        std::fflush(stderr);
        dup2(saved_, 2);
        close(saved_);
        done_ = true;
    }
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Holds the engine by reference, so declare it after the kit: locals are destroyed in reverse
// order, and the threads then stop while the engine still exists.
ThreadsGuard::~ThreadsGuard() { stop_job_threads(engine); }

}  // namespace vuo::jobtest
