#pragma once
// The test job kinds and ticks the job tests share, and small helpers.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kernel/context.h"
#include "kernel/engine/engine.h"
#include "kernel/registry/registry.h"
#include "kernel/testkit/testkit.h"

namespace vuo::jobtest {

// Every event the listeners saw.
struct EventLog {
    std::mutex mutex;
    std::vector<Event> events;
    std::vector<Event> named(const std::string& name);
};

using Probe = std::function<Result<Json>(JobContext&)>;

struct JobKitOptions {
    std::uint64_t tick_interval = 3600;          // of the tick "test.count"
    std::function<void(Registry&)> more;         // after the fixture's own registrations
};

// Test kinds:
//   test.noop     inserts one "test_runs" row {job, pid} and answers {"pid"}
//   test.fail     answers invalid "the test job failed on purpose"
//   test.throw    throws
//   test.block    reports progress, then waits until kv "test.block.release" is set (ignores cancels)
//   test.probe    runs the test's own probe
//   test.internal internal, answers {}
//   test.reader   reads payload.file from "files" as the job's owner, answers {"name"}
// Tick test.count adds 1 to kv "test.ticks". Stand-ins for the jobs and files resources and for the
// job commands are declared only while the registry has none of its own.
void register_job_tests(Registry& reg, const std::shared_ptr<EventLog>& log, const std::shared_ptr<Probe>& probe,
                        const JobKitOptions& options = {});

struct JobKit {
    TestKit kit;
    std::shared_ptr<EventLog> log;
    std::shared_ptr<Probe> probe;
    Engine& engine() const { return *kit.engine; }
    Context system() const { return kit_system_context(kit); }
    Context system_in_org() const;  // the system acting for the kit's organisation, no user
    Document job(const std::string& id) const;
    std::int64_t kv_int(const std::string& key) const;
};

JobKit start_job_kit(const JobKitOptions& options = {}, const ConfigEdit& edit = {});

// A job row written directly (no checks, no hooks), with the given organisation and owner.
Document put_job(Engine& engine, const Json& data, std::optional<std::string> org = std::nullopt,
                 std::optional<std::string> created_by = std::nullopt);

const char* kind_text(ErrorKind kind);

template <class T>
::testing::AssertionResult is_error(const Result<T>& r, ErrorKind kind, const std::string& message) {
    if (r) return ::testing::AssertionFailure() << "succeeded, wanted " << kind_text(kind) << " \"" << message << "\"";
    if (r.error().kind == kind && r.error().message == message) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "got " << kind_text(r.error().kind) << " \"" << r.error().message
                                         << "\", wanted " << kind_text(kind) << " \"" << message << "\"";
}
template <class T>
::testing::AssertionResult is_ok(const Result<T>& r) {
    if (r) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "failed: " << kind_text(r.error().kind) << " \"" << r.error().message
                                         << "\"";
}

// Points descriptor 2 at a file until `text` is called.
class StderrCapture {
public:
    StderrCapture();
    ~StderrCapture();
    std::string text();

private:
    int saved_ = -1;
    std::filesystem::path path_;
    bool done_ = false;
};

// Joins the engine's threads when the test ends, so no thread outlives the kit's folder.
struct ThreadsGuard {
    Engine& engine;
    ~ThreadsGuard();
};

}  // namespace vuo::jobtest
