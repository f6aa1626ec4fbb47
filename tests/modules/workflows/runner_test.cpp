// Runs of workflows on a kit engine without threads: the jobs are moved by hand.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "kernel/clock.h"
#include "kernel/db/database.h"
#include "kernel/engine/access.h"
#include "kernel/engine/create.h"
#include "kernel/jobs/queue.h"
#include "kernel/jobs/runner.h"
#include "kernel/registry/actions.h"
#include "kernel/registry/commands.h"
#include "modules/workflows/runner.h"
#include "tests/modules/workflows/run_kit.h"

namespace vuo {
namespace {

using namespace vuo::testing;

// Keys come out in the object's own order, which is alphabetical, so the expected lists are
// written that way.
std::vector<std::string> keys_of(const Json& object) {
    std::vector<std::string> keys;
    for (const auto& item : object.items()) keys.push_back(item.key());
    return keys;
}

std::vector<std::string> statuses(const Json& records) {
    std::vector<std::string> out;
    for (const Json& r : records) out.push_back(r["status"]);
    return out;
}

// One run covers the main step outcomes: results passed on by template, a tolerated failure, a met
// and an unmet condition, and progress seen from inside.
TEST(WorkflowRunnerTest, StepsRunInOrderAndEveryOutcomeIsRecorded) {
    TestKit kit = start_run_kit();
    Context admin = kit_admin_context(kit);
    // s2 needs the midpoint s1 found, and s3 fails but lets the run go on, which s4 takes as its
    // condition. One degree along the equator is about 111 km, so the test for more than 1000 km
    // in s5 is false and that step is skipped.
    const Json steps = Json::array({
        command_step("s1", "geo.distance", {{"from", {0, 0}}, {"to", "{{ inputs.to }}"}}),
        command_step("s2", "geo.distance", {{"from", {0, 0}}, {"to", "{{ steps.s1.result.midpoint }}"}}),
        command_step("s3", "wftest.fail", Json::object(), {{"on_error", "continue"}}),
        command_step("s4", "wftest.echo",
                     {{"status", "{{ steps.s3.status }}"}, {"result", "{{ steps.s3.result }}"},
                      {"who", "{{ user.email }}"}, {"text", "at {{ inputs.to }}"}},
                     {{"when", {{"path", "steps.s3.status"}, {"op", "eq"}, {"value", "failed"}}}}),
        command_step("s5", "wftest.echo", Json::object(),
                     {{"when", {{"path", "steps.s1.result.km"}, {"op", "gt"}, {"value", 1000}}}}),
        command_step("s6", "wftest.peek"),
    });
    Document w = make_workflow(admin, {{"name", "W1"},
                                       {"inputs", Json::parse(R"([{"name":"to","kind":"json","default":[1,0]}])")},
                                       {"steps", steps}});
    // No inputs are given, so "to" takes its default of [1,0].
    Document job = run_now(admin, w.id);
    // Command steps run inside the run's own job, so six steps still make one job.
    ASSERT_EQ(drain(kit), 1);

    Document done = stored(kit, "jobs", job.id);
    EXPECT_EQ(done.data["status"], "succeeded") << done.data.dump();
    EXPECT_EQ(done.data["progress"], 1.0);
    EXPECT_EQ(done.data["message"], "done");
    auto runs = runs_of(kit, w.id);
    ASSERT_EQ(runs.size(), 1u);
    const Json& run = runs[0].data;
    // The job's result only points to the run and repeats its status; the step details are in the
    // run document.
    EXPECT_EQ(done.data["result"], (Json{{"run", runs[0].id}, {"status", "succeeded"}}));
    EXPECT_EQ(run["status"], "succeeded");
    EXPECT_EQ(run["trigger"], "manual");
    EXPECT_EQ(run["job"], job.id);
    EXPECT_EQ(run["inputs"], (Json{{"to", {1, 0}}}));
    EXPECT_TRUE(run.contains("started_at") && run.contains("finished_at"));
    // The tolerated failure of s3 stays in its step record and does not become an error of the
    // run.
    EXPECT_FALSE(run.contains("error"));
    EXPECT_EQ(runs[0].org, kit.org);

    const Json& records = run["steps"];
    ASSERT_EQ(records.size(), 6u);
    EXPECT_EQ(statuses(records), (std::vector<std::string>{"succeeded", "succeeded", "failed", "succeeded", "skipped", "succeeded"}));
    // The same command called directly supplies the expected values, so the test does not depend
    // on hard-coded distances.
    auto direct = execute_command(admin, "geo.distance", {{"from", {0, 0}}, {"to", {1, 0}}});
    ASSERT_TRUE(direct.ok());
    EXPECT_EQ(records[0]["result"], *direct);
    auto to_midpoint = execute_command(admin, "geo.distance", {{"from", {0, 0}}, {"to", (*direct)["midpoint"]}});
    ASSERT_TRUE(to_midpoint.ok());
    EXPECT_EQ(records[1]["result"]["km"], (*to_midpoint)["km"]);
    EXPECT_EQ(records[2]["error"], kStepFailure);
    // A failed step has an error and no result member, not even a null one.
    EXPECT_EQ(keys_of(records[2]), (std::vector<std::string>{"error", "finished_at", "id", "started_at", "status"}));
    // A failed step reads as failed with a null result, which leaves the argument out.
    EXPECT_EQ(records[3]["result"], (Json{{"status", "failed"},
                                          {"who", kKitAdminEmail}, {"text", "at [1,0]"}}));
    EXPECT_EQ(keys_of(records[3]), (std::vector<std::string>{"finished_at", "id", "result", "started_at", "status"}));
    // A skipped step has a finish time but no start time, because its command was never started.
    EXPECT_EQ(keys_of(records[4]), (std::vector<std::string>{"finished_at", "id", "status"}));
    // The last step saw the progress of the five before it, skipped one included.
    EXPECT_EQ(records[5]["result"], (Json{{"progress", 5.0 / 6.0}, {"message", "Finished step 5 of 6"}}));

    Document after = stored(kit, "workflows", w.id);
    EXPECT_EQ(after.data["run_count"], 1);
    EXPECT_TRUE(after.data["last_run"].is_string());
}

// Without "on_error" a failing step ends the run. The run is then failed while its job is
// succeeded, since the job did its work of carrying out and recording the run.
TEST(WorkflowRunnerTest, AFailedStepStopsTheRunButNotTheJob) {
    TestKit kit = start_run_kit();
    Context admin = kit_admin_context(kit);
    std::vector<std::string> finished;
    Document w = make_workflow(admin, {{"name", "Stops"},
                                       {"steps", {command_step("s1", "wftest.echo"), command_step("s2", "wftest.fail"),
                                                  command_step("s3", "wftest.echo")}}});
    Document job = run_now(admin, w.id);
    drain(kit);
    auto runs = runs_of(kit, w.id);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].data["status"], "failed");
    EXPECT_EQ(runs[0].data["error"], std::string("Step \"s2\" failed: ") + kStepFailure);
    EXPECT_EQ(statuses(runs[0].data["steps"]), (std::vector<std::string>{"succeeded", "failed", "pending"}));
    // A step that was never reached keeps just its id and status, with no times.
    EXPECT_EQ(runs[0].data["steps"][2], (Json{{"id", "s3"}, {"status", "pending"}}));
    Document done = stored(kit, "jobs", job.id);
    EXPECT_EQ(done.data["status"], "succeeded");
    EXPECT_EQ(done.data["result"]["status"], "failed");
    // Failed runs count towards run_count too.
    EXPECT_EQ(stored(kit, "workflows", w.id).data["run_count"], 1);
}

// A job step queues a separate job and takes over its outcome: the job's result becomes the step's
// result, and its error becomes the step's error.
TEST(WorkflowRunnerTest, JobStepsWaitForTheirJob) {
    TestKit kit = start_run_kit();
    Context admin = kit_admin_context(kit);
    Document ok = make_workflow(admin, {{"name", "Jobs"},
                                        {"inputs", Json::parse(R"([{"name":"n","kind":"number","default":7}])")},
                                        {"steps", {job_step("j1", "wftest.ok", {{"n", "{{ inputs.n }}"}}),
                                                   job_step("j2", "wftest.fail", Json::object(), {{"on_error", "continue"}})}}});
    run_now(admin, ok.id);
    // The step jobs run inside the run's wait, on this thread.
    EXPECT_EQ(drain(kit), 1);
    EXPECT_EQ(queued_jobs(kit), 0);
    auto runs = runs_of(kit, ok.id);
    ASSERT_EQ(runs.size(), 1u);
    const Json& records = runs[0].data["steps"];
    EXPECT_EQ(runs[0].data["status"], "succeeded");
    // The pattern picks out the kit's own job kinds and leaves out the workflow.run job that
    // started them. Ordering by rowid puts the job of j1 first.
    auto step_jobs = db_query_docs(*kit.engine->db,
                                   std::string("SELECT ") + kDocColumns +
                                       " FROM docs WHERE kind = 'jobs' AND json_extract(data, '$.kind') LIKE 'wftest.%' ORDER BY rowid",
                                   {});
    ASSERT_TRUE(step_jobs.ok());
    ASSERT_EQ(step_jobs->size(), 2u);
    const Document& j1 = (*step_jobs)[0];
    // The title is made of the workflow's name and the step's id.
    EXPECT_EQ(j1.data["title"], "Jobs: j1");
    // The step's job belongs to the user who started the run.
    EXPECT_EQ(j1.created_by, admin.actor.user_id);
    // An argument that is nothing but a template keeps the type of the input: the number 7, not
    // the text "7".
    EXPECT_EQ(j1.data["payload"], (Json{{"n", 7}}));
    EXPECT_EQ(records[0]["result"], j1.data["result"]);
    EXPECT_EQ(records[1]["status"], "failed");
    EXPECT_EQ(records[1]["error"], kJobFailure);
}

// Separates two kinds of refusal: a run that is too deep is recorded as failed, while a job
// without a usable workflow leaves no run at all.
TEST(WorkflowRunnerTest, RunsTooDeepAndRunsOfNothingAreRefused) {
    TestKit kit = start_run_kit();
    Context admin = kit_admin_context(kit);
    Document w = make_workflow(admin, {{"name", "Deep"}, {"steps", {command_step("s1", "wftest.echo"), command_step("s2", "wftest.echo")}}});
    struct Case {
        const char* name;
        Json depth;
        const char* status;
    };
    // Depths 3 and 4 sit on either side of the limit; 50 shows that values far beyond it are
    // refused in the same way.
    const std::vector<Case> cases = {
        {"depth 3 runs", 3, "succeeded"},
        {"depth 4 is refused", 4, "failed"},
        {"depth 50 is refused", 50, "failed"},
    };
    std::int64_t count = 0;
    for (const auto& c : cases) {
        // Queued directly rather than by the run action, because the depth has to be set in the
        // payload by hand.
        auto job = enqueue_job(admin, "workflow.run", "by hand", Json{{"workflow", w.id}, {"depth", c.depth}}, std::nullopt, false);
        ASSERT_TRUE(job.ok()) << job.error().message;
        drain(kit);
        ++count;
        auto runs = runs_of(kit, w.id);
        // Each case adds exactly one run, refused or not, so the newest run is the one of this
        // case.
        ASSERT_EQ(runs.size(), static_cast<std::size_t>(count)) << c.name;
        const Json& run = runs.back().data;
        EXPECT_EQ(run["status"], c.status) << c.name;
        Document done = stored(kit, "jobs", job->id);
        EXPECT_EQ(done.data["status"], "succeeded") << c.name;
        EXPECT_EQ(done.data["result"]["status"], c.status) << c.name;
        // A run refused for its depth still counts as a run of the workflow.
        EXPECT_EQ(stored(kit, "workflows", w.id).data["run_count"], count) << c.name;
        if (std::string(c.status) == "failed") {
            EXPECT_EQ(run["error"], kDepthMessage) << c.name;
            // The depth is checked before the first step, so both steps stay pending.
            EXPECT_EQ(statuses(run["steps"]), (std::vector<std::string>{"pending", "pending"})) << c.name;
        }
    }

    // No such workflow, or one whose steps no longer pass: the job fails and no run is recorded.
    auto nothing = enqueue_job(admin, "workflow.run", "by hand", Json{{"workflow", "nope"}}, std::nullopt, false);
    ASSERT_TRUE(nothing.ok());
    Document broken = make_workflow(admin, {{"name", "Broken"}, {"steps", {command_step("s1", "wftest.echo")}}});
    // The workflow is created with a valid step and then emptied directly in its row, which gives
    // the runner steps that no longer pass its check.
    set_member(kit, broken.id, "steps", Json::array());
    auto broken_job = enqueue_job(admin, "workflow.run", "by hand", Json{{"workflow", broken.id}}, std::nullopt, false);
    ASSERT_TRUE(broken_job.ok());
    drain(kit);
    // Here the job itself fails, unlike a run that was recorded and then failed.
    EXPECT_EQ(stored(kit, "jobs", nothing->id).data["status"], "failed");
    EXPECT_EQ(stored(kit, "jobs", nothing->id).data["error"], "workflow not found");
    EXPECT_EQ(stored(kit, "jobs", broken_job->id).data["error"], "Add at least one step.");
    EXPECT_TRUE(runs_of(kit, "nope").empty());
    EXPECT_TRUE(runs_of(kit, broken.id).empty());
}

// The workflow listens to every event, its own creation and updates included. Creating it queues
// the first run, and later runs follow from the update events its own runs cause. Each link adds
// one to the depth, and the fourth run is refused and starts no fifth.
TEST(WorkflowRunnerTest, AWorkflowThatStartsItselfStopsAfterFourRuns) {
    TestKit kit = start_run_kit();
    Context admin = kit_admin_context(kit);
    Document w = make_workflow(admin, {{"name", "Loop"},
                                       {"trigger", {{"kind", "event"}, {"event", "*"}}},
                                       {"steps", {command_step("s1", "auth.whoami")}}});
    // Staying under the limit shows that the chain ended by itself and was not cut off by drain.
    EXPECT_LT(drain(kit, 50), 50);
    auto runs = runs_of(kit, w.id);
    auto jobs = run_jobs_of(kit, w.id);
    ASSERT_EQ(runs.size(), 4u);
    ASSERT_EQ(jobs.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        // The first event-triggered run has depth 1, so index 3 is depth 4, the first depth that
        // is refused.
        EXPECT_EQ(jobs[i].data["payload"]["depth"], static_cast<int>(i) + 1);
        EXPECT_EQ(runs[i].data["job"], jobs[i].id);
        EXPECT_EQ(runs[i].data["status"], i < 3 ? "succeeded" : "failed") << i;
    }
    EXPECT_EQ(runs[3].data["error"], kDepthMessage);
    // The first run comes from the workflow's creation and the second from an update of it.
    EXPECT_EQ(runs[0].data["trigger"], "event:workflows.created");
    EXPECT_EQ(runs[1].data["trigger"], "event:workflows.updated");
    EXPECT_EQ(stored(kit, "workflows", w.id).data["run_count"], 4);
    EXPECT_EQ(queued_jobs(kit), 0);
}

// A waiting run uses its thread to work on other jobs, which may be runs that wait in turn. With
// 40 runs queued this could stack up 40 deep on one thread, so the nesting has to be bounded.
TEST(WorkflowRunnerTest, RunsWaitingOnOneThreadNestAtMostThreeDeep) {
    TestKit kit = start_run_kit();
    Context admin = kit_admin_context(kit);
    Document w = make_workflow(admin, {{"name", "Waits"}, {"steps", {job_step("j1", "wftest.ok")}}});
    for (int i = 0; i < 40; ++i) run_now(admin, w.id);
    // The peak is kept outside the kit, so it is reset before the runs that are to be measured.
    reset_workflow_wait_nesting_peak();
    // Runs picked up inside another run's wait do not return to drain's loop, so fewer than 40
    // counted jobs proves that nesting took place.
    EXPECT_LT(drain(kit, 200), 40);
    auto runs = runs_of(kit, w.id);
    ASSERT_EQ(runs.size(), 40u);
    for (const Document& run : runs) EXPECT_EQ(run.data["status"], "succeeded") << run.data.dump();
    // An exact comparison: the limit is reached but not passed.
    EXPECT_EQ(workflow_wait_nesting_peak(), 3);
    EXPECT_EQ(queued_jobs(kit), 0);
}

// A job that is tried again closes the run its earlier attempt left open and records a new one.
// Only runs of that same job may be closed.
TEST(WorkflowRunnerTest, ARunLeftRunningByAnEarlierAttemptIsClosed) {
    TestKit kit = start_run_kit();
    Context admin = kit_admin_context(kit);
    Document w = make_workflow(admin, {{"name", "Again"}, {"steps", {command_step("s1", "wftest.echo")}}});
    Document job = run_now(admin, w.id);
    Document another = run_now(admin, w.id);
    // The second job is marked as finished directly in its row, so drain does not pick it up and
    // its run is left for the comparison.
    ASSERT_TRUE(db_run_statement(*kit.engine->db, "UPDATE docs SET data = json_set(data, '$.status', 'succeeded') WHERE id = ?1",
                                 {another.id}).ok());
    // What a restart leaves: the job queued again after one attempt, its first run still "running".
    auto left = create_doc(system_for(admin, kit.org, admin.actor.user_id), "workflow_runs",
                           Json{{"workflow", w.id}, {"status", "running"}, {"job", job.id}, {"started_at", now_text()}});
    ASSERT_TRUE(left.ok()) << left.error().message;
    // Same workflow and status but another job: this run would be closed as well if the runner
    // matched by workflow alone.
    auto other = create_doc(system_for(admin, kit.org, admin.actor.user_id), "workflow_runs",
                            Json{{"workflow", w.id}, {"status", "running"}, {"job", another.id}, {"started_at", now_text()}});
    ASSERT_TRUE(other.ok());
    // One attempt on record makes the queued job look like a retry.
    set_member(kit, job.id, "attempts", 1);
    drain(kit);
    auto runs = runs_of(kit, w.id);
    // Two runs were written by hand and one by the retry, in that order, which fixes the indexes
    // below.
    ASSERT_EQ(runs.size(), 3u);
    EXPECT_EQ(runs[0].data["status"], "failed");
    EXPECT_EQ(runs[0].data["error"], kInterruptedMessage);
    EXPECT_TRUE(runs[0].data.contains("finished_at"));
    EXPECT_EQ(runs[1].data["status"], "running");
    EXPECT_EQ(runs[2].data["status"], "succeeded");
    EXPECT_EQ(runs[2].data["job"], job.id);
}

// Two threads play two workers. The worker thread runs the workflow and queues the step's job;
// this thread takes that job, cancels the run from inside it and then polls until the cancellation
// reaches the step's job too.
TEST(WorkflowRunnerTest, CancellingWhileAJobStepWaits) {
    TestKit kit = start_run_kit();
    Context admin = kit_admin_context(kit);
    Document w = make_workflow(admin, {{"name", "Cancel"}, {"steps", {job_step("j1", "wftest.never"), command_step("s2", "wftest.echo")}}});
    Document job = run_now(admin, w.id);

    // The step's job is taken by this thread while the run waits on another, as a second worker would.
    std::promise<void> queued;
    // The two promises order the threads: "queued" tells this thread that the step's job exists,
    // and "taken" tells the worker that it has been picked up.
    std::promise<void> taken;
    std::shared_future<void> taken_future = taken.get_future().share();
    // Runs on the worker thread while the job is being queued. Holding it here keeps the run from
    // starting the step's job itself inside its wait. The time limit lets the worker go on if
    // nobody takes the job.
    on_never_queued = [&](const Event&) {
        queued.set_value();
        taken_future.wait_for(std::chrono::seconds(60));
    };
    std::string never_id;
    // Runs on this thread, so never_id needs no lock.
    on_never_started = [&](JobContext& step_job) {
        never_id = step_job.job.id;
        // The worker is released before the cancellation, so the run can get into its wait and
        // notice the request there.
        taken.set_value();
        auto cancelled = run_action(admin, "jobs", job.id, "cancel", Json::object());
        EXPECT_TRUE(cancelled.ok()) << cancelled.error().message;
    };
    std::thread worker([&] { run_one_job(kit.engine); });
    // Taking a job any earlier could pick up the run itself instead of the step's job.
    queued.get_future().wait();
    auto ran = run_one_job(kit.engine);
    // Joined before the fatal assertion below, because leaving the test with a joinable thread
    // would end the whole process.
    worker.join();
    ASSERT_TRUE(ran.ok() && *ran);

    auto runs = runs_of(kit, w.id);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].data["status"], "cancelled");
    EXPECT_EQ(runs[0].data["error"], kCancelledMessage);
    // The interrupted step keeps the status "running"; the cancellation is recorded on the run,
    // not on the step.
    EXPECT_EQ(statuses(runs[0].data["steps"]), (std::vector<std::string>{"running", "pending"}));
    EXPECT_EQ(stored(kit, "jobs", job.id).data["status"], "cancelled");
    // Cancelling the run also cancels the job its step was waiting for.
    EXPECT_EQ(stored(kit, "jobs", never_id).data["status"], "cancelled");
}

// A command step is not interrupted. Here s1 cancels its own run, still finishes and has its
// result recorded, and the request takes effect before s2 starts.
TEST(WorkflowRunnerTest, CancellingDuringACommandStepLetsItFinish) {
    TestKit kit = start_run_kit();
    Context admin = kit_admin_context(kit);
    Document w = make_workflow(admin, {{"name", "Cancel"},
                                       {"steps", {command_step("s1", "wftest.cancel_run"), command_step("s2", "wftest.echo")}}});
    Document job = run_now(admin, w.id);
    drain(kit);
    auto runs = runs_of(kit, w.id);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].data["status"], "cancelled");
    EXPECT_EQ(runs[0].data["steps"][0]["result"], (Json{{"cancelled", job.id}}));
    EXPECT_EQ(statuses(runs[0].data["steps"]), (std::vector<std::string>{"succeeded", "pending"}));
    EXPECT_EQ(stored(kit, "jobs", job.id).data["status"], "cancelled");
    // A cancelled run counts as a run too.
    EXPECT_EQ(stored(kit, "workflows", w.id).data["run_count"], 1);
}

// The time limit on a job step also holds for a job that never got to start, and the job is
// cancelled so that it does not run later.
TEST(WorkflowRunnerTest, AJobStepStillQueuedAfterSixHoursIsStopped) {
    TestKit kit = start_run_kit();
    Context admin = kit_admin_context(kit);
    Document w = make_workflow(admin, {{"name", "Slow"}, {"steps", {job_step("j1", "wftest.never")}}});
    run_now(admin, w.id);
    std::string step_job;
    on_never_queued = [&](const Event& e) {
        step_job = e.data["id"];
        // The clock jumps while the step's job is being queued, before the run can work on it. The
        // extra second takes the wait past the limit rather than exactly onto it.
        advance_clock(std::chrono::hours(6) + std::chrono::seconds(1));
    };
    drain(kit);
    // The clock is put back before the checks, so that a failed fatal assertion cannot leave it
    // shifted for later tests.
    reset_clock();
    auto runs = runs_of(kit, w.id);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].data["status"], "failed");
    EXPECT_EQ(runs[0].data["steps"][0]["error"], "The job took longer than 6 hours, so it was stopped.");
    EXPECT_EQ(stored(kit, "jobs", step_job).data["status"], "cancelled");
}

// The limit applies to the stored record only. It is first tested on the cutting function alone,
// then through a run whose second step measures the uncut value.
TEST(WorkflowRunnerTest, LongResultsAreCutInTheRecordButNotForLaterSteps) {
    struct Case {
        const char* name;
        Json value;
        std::size_t text_bytes;  // 0: stored whole
    };
    // Sizes are those of the JSON text, whose two quotes count: 49,998 letters make exactly 50,000
    // bytes and one more letter makes 50,001. In the last case the opening quote and 24,999
    // two-byte characters fill 49,999 bytes, and the next character would straddle byte 50,000, so
    // the cut falls before it.
    const std::vector<Case> cases = {
        {"exactly 50,000 bytes", Json(std::string(49998, 'x')), 0},
        {"50,001 bytes", Json(std::string(49999, 'x')), 50000},
        {"a two-byte character across the cut", Json([] {
             std::string s;
             for (int i = 0; i < 25000; ++i) s += "\xc3\xa9";
             return s;
         }()),
         49999},
    };
    for (const auto& c : cases) {
        Json stored_value = stored_step_result(c.value);
        if (c.text_bytes == 0) {
            EXPECT_EQ(stored_value, c.value) << c.name;
            continue;
        }
        ASSERT_TRUE(stored_value.is_object()) << c.name;
        EXPECT_EQ(stored_value["truncated"], true) << c.name;
        EXPECT_EQ(stored_value["text"].get<std::string>().size(), c.text_bytes) << c.name;
        // The kept text is the start of the JSON form, opening quote included, not of the bare
        // string.
        EXPECT_EQ(stored_value["text"], c.value.dump().substr(0, c.text_bytes)) << c.name;
    }

    TestKit kit = start_run_kit();
    Context admin = kit_admin_context(kit);
    // The 49,999 letters are one more than fits with the quotes, so the record of the first step
    // is cut.
    Document w = make_workflow(admin, {{"name", "Big"},
                                       {"steps", {command_step("big", "wftest.text", {{"n", 49999}}),
                                                  command_step("len", "wftest.length", {{"value", "{{ steps.big.result }}"}})}}});
    run_now(admin, w.id);
    drain(kit);
    auto runs = runs_of(kit, w.id);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].data["steps"][0]["result"]["truncated"], true);
    // The later step received the whole string, not the object with the shortened text.
    EXPECT_EQ(runs[0].data["steps"][1]["result"], (Json{{"type", "string"}, {"bytes", 49999}}));
}

// The depth passes from a run to the events its steps cause and on to the runs those events queue.
// The run by hand creates an area, which starts the second workflow at depth 1; its own areas
// start it again at depths 2, 3 and 4, and the last is refused before it can create another.
TEST(WorkflowRunnerTest, DepthFollowsEventsAlongOneThread) {
    TestKit kit = start_run_kit();
    Context admin = kit_admin_context(kit);
    Document by_hand = make_workflow(admin, {{"name", "A"}, {"steps", {command_step("s1", "wftest.make_aoi")}}});
    // The pattern matches events of areas only, so creating or updating these workflows does not
    // start it.
    Document on_area = make_workflow(admin, {{"name", "B"},
                                             {"trigger", {{"kind", "event"}, {"event", "aois.*"}}},
                                             {"steps", {command_step("s1", "wftest.make_aoi")}}});
    Document job = run_now(admin, by_hand.id);
    EXPECT_LT(drain(kit, 50), 50);
    // A run started by hand carries no depth in its payload, and the first run it causes gets
    // depth 1.
    EXPECT_FALSE(stored(kit, "jobs", job.id).data["payload"].contains("depth"));
    auto jobs = run_jobs_of(kit, on_area.id);
    ASSERT_EQ(jobs.size(), 4u);
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        EXPECT_EQ(jobs[i].data["payload"]["depth"], static_cast<int>(i) + 1);
        EXPECT_EQ(jobs[i].data["payload"]["trigger"], "event:aois.created");
    }
    auto runs = runs_of(kit, on_area.id);
    ASSERT_EQ(runs.size(), 4u);
    EXPECT_EQ(runs[3].data["error"], kDepthMessage);
}

}  // namespace
}  // namespace vuo
