#pragma once
// The resources, commands, job kinds and actors that the document-writing tests share.
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kernel/actor.h"
#include "kernel/context.h"
#include "kernel/engine/engine.h"
#include "kernel/registry/registry.h"
#include "kernel/testkit/testkit.h"

namespace vuo::testing {

// Every event the engine emitted, as listeners see them.
struct EventLog {
    std::mutex mutex;
    std::vector<Event> events;
    std::vector<Event> named(const std::string& name);
    void clear();
};

struct NotesOptions {
    std::function<void(Resource&)> edit_notes;  // applied to "notes" before it is added
    std::function<void(Registry&)> more;        // runs after the fixture's own registrations
};

// notes (org), snotes (shared), gnotes (global), locked, vault, quiet; the t.* commands and job kinds;
// a listener on every event into `log`.
void register_notes(Registry& reg, const std::shared_ptr<EventLog>& log, const NotesOptions& options = {});

struct NotesKit {
    TestKit kit;
    std::shared_ptr<EventLog> log;
    Context as(const Actor& actor) const { return Context{actor, kit.engine}; }
    Context system() const { return kit_system_context(kit); }
    Engine& engine() const { return *kit.engine; }
    // One column of the first row of a query, as text ("" for NULL).
    std::string scalar(const std::string& sql) const;
    std::int64_t count(const std::string& kind) const;
};

NotesKit start_notes_kit(const NotesOptions& options = {}, const ConfigEdit& edit = {});

Actor root_actor();  // superadmin without an organisation
Actor ann_actor();   // org A, ["*"], clearance 10, user u-ann
Actor bob_actor();   // org B, ["*"]
Actor vic_actor();   // org A, ["notes:read"]
Actor wes_actor();   // org A, ["notes:write", "jobs:write"]
Actor anon_actor();  // no user, no patterns

const char* kind_text(ErrorKind kind);

// Success, or the Error's kind and message, for gtest messages.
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
    return ::testing::AssertionFailure() << "failed: " << kind_text(r.error().kind) << " \"" << r.error().message << "\"";
}

// Points descriptor 2 at a file until `text` is called.
class StderrCapture {
public:
    StderrCapture();
    ~StderrCapture();
    std::string text();  // stops capturing and answers what was written

private:
    int saved_ = -1;
    std::filesystem::path path_;
    bool done_ = false;
};

}  // namespace vuo::testing
