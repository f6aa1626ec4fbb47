#pragma once
// A kit with a few test commands and job kinds to schedule, and direct access to the stored tasks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernel/context.h"
#include "kernel/document.h"
#include "kernel/error.h"
#include "kernel/json.h"
#include "kernel/testkit/testkit.h"
#include "tests/modules/credits/credits_fixture.h"  // expect_error

namespace vuo::testing {

// Test commands: "schedtest.fail" fails with kTestCommandFailure; "schedtest.note" takes any `note`.
// Test job kinds: "schedtest.ok" and "schedtest.fail" (the latter fails with kTestJobFailure).
inline const char* kTestCommandFailure = "the test command failed";
inline const char* kTestJobFailure = "the test job failed";

TestKit start_scheduler_kit();

// The data of every "scheduler.ran" event since the kit started, with the event's organisation.
struct RanEvent {
    std::string task;
    std::string status;
    std::optional<std::string> org;
};
std::vector<RanEvent> ran_events();

// A daily 09:30 command task running "jobs.counts", with `extra` members over it.
Json command_task(const std::string& name, const Json& extra = Json::object());
// A daily 09:30 job task of `kind`.
Json job_task(const std::string& name, const std::string& kind);
Document create_task(const Context& ctx, const Json& data);

Document stored_task(const TestKit& kit, const std::string& id);
// Sets one member of the stored data directly, as an operator with the sqlite3 shell would.
void set_task_member(const TestKit& kit, const std::string& id, const std::string& name, const Json& value);
// next_run one minute in the past.
void make_due(const TestKit& kit, const std::string& id);
std::vector<Document> docs_of_kind(const TestKit& kit, const std::string& kind);
std::vector<Document> paused_notices(const TestKit& kit, const std::string& user_id);

}  // namespace vuo::testing
