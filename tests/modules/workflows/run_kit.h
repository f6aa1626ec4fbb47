#pragma once
// A kit engine with test steps for workflow runs: commands that answer, fail, create an area, look at
// the running run's job or cancel it; job kinds that succeed, fail or never finish by themselves.
#include <functional>
#include <string>
#include <vector>

#include "kernel/context.h"
#include "kernel/document.h"
#include "kernel/json.h"
#include "kernel/testkit/testkit.h"

namespace vuo::testing {

inline constexpr const char* kStepFailure = "The test step failed.";
inline constexpr const char* kJobFailure = "The test job failed.";

// Set by a test, cleared by start_run_kit: what the never-ending kind does once it runs, and what a
// listener does when a job of that kind is queued (on the queueing thread).
extern std::function<void(JobContext&)> on_never_started;
extern std::function<void(const Event&)> on_never_queued;

TestKit start_run_kit();

// A step of the form {"id", "run", "name", "args"} with any extra members.
Json command_step(const std::string& id, const std::string& name, Json args = Json::object(), Json extra = Json::object());
Json job_step(const std::string& id, const std::string& name, Json args = Json::object(), Json extra = Json::object());

Document make_workflow(const Context& ctx, Json data);
// Queues a run by the run action; the job document.
Document run_now(const Context& ctx, const std::string& workflow_id, const Json& inputs = nullptr);
// run_one_job until nothing is due or `limit` jobs ran; how many ran.
int drain(const TestKit& kit, int limit = 200);

Document stored(const TestKit& kit, const std::string& kind, const std::string& id);
// The run documents of a workflow, in the order they were written.
std::vector<Document> runs_of(const TestKit& kit, const std::string& workflow_id);
// The workflow.run jobs of a workflow, in the order they were queued.
std::vector<Document> run_jobs_of(const TestKit& kit, const std::string& workflow_id);
// Writes one data member straight into the row: no hook, no event.
void set_member(const TestKit& kit, const std::string& id, const std::string& path, const Json& value);
void set_row_field(const TestKit& kit, const std::string& id, const std::string& column, const std::string& value);
std::int64_t queued_jobs(const TestKit& kit);

}  // namespace vuo::testing
