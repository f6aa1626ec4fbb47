// The scheduler's tick and its command job, moved by hand on the kit.
#include <gtest/gtest.h>

#include <set>

#include "kernel/clock.h"
#include "kernel/db/database.h"
#include "kernel/engine/create.h"
#include "kernel/engine/engine.h"
#include "kernel/engine/write.h"
#include "kernel/registry/actions.h"
#include "kernel/registry/commands.h"
#include "kernel/testkit/run_now.h"
#include "tests/modules/scheduler/scheduler_fixture.h"

namespace vuo {
namespace {

using testing::command_task;
using testing::create_task;
using testing::docs_of_kind;
using testing::expect_error;
using testing::job_task;
using testing::make_due;
using testing::paused_notices;
using testing::set_task_member;
using testing::stored_task;

// A tick count of zero fails the test, so a check that nothing changed cannot pass merely because
// no tick ran.
void tick(const TestKit& kit) { EXPECT_GT(run_ticks_now(kit), 0); }

// A job that fails is not an error here: tests below drain failing jobs and then read their
// status. The ASSERT leaves only this helper, so the calling test carries on after a failure.
void drain(const TestKit& kit) {
    auto ran = run_jobs_now(kit);
    ASSERT_TRUE(ran.ok()) << ran.error().message;
}

// Takes the raw last_job member, which may be null when a run queued nothing. A value that is not
// text, a failed load and a missing document all give nullopt; only the failed load also fails the
// test.
std::optional<Document> job_by_id(const TestKit& kit, const Json& id) {
    if (!id.is_string()) return std::nullopt;
    auto job = load_doc(*kit.engine, "jobs", id.get<std::string>());
    EXPECT_TRUE(job.ok());
    return job ? *job : std::nullopt;
}

// The kind compared here is the member inside the job's data, not the document kind, which is
// "jobs" for all of them.
std::vector<Document> jobs_of_kind(const TestKit& kit, const std::string& kind) {
    std::vector<Document> out;
    for (auto& j : docs_of_kind(kit, "jobs"))
        if (doc_str(j, "kind") == kind) out.push_back(j);
    return out;
}

// Stores the role before making a user who holds it, so a test can give someone exactly the listed
// permissions.
Context role_user(const TestKit& kit, const std::string& role, const std::vector<std::string>& perms) {
    auto made = create_doc(kit_admin_context(kit), "roles", {{"name", role}, {"perms", perms}});
    EXPECT_TRUE(made.ok()) << (made ? "" : made.error().message);
    return kit_user_context(kit, {role});
}

TEST(SchedulerRunnerTest, ACommandTaskRunsOnAWorkerAsItsRunner) {
    auto kit = testing::start_scheduler_kit();
    auto editor = kit_user_context(kit, {"editor"});
    Document task = create_task(editor, command_task("counts"));
    make_due(kit, task.id);
    // Taken before the tick so that it bounds both times from below. Time texts have a fixed width
    // and run from year to millisecond, so comparing them as strings compares the times.
    const std::string before = now_text();
    tick(kit);

    // The tick has only queued the command. The run is already counted and the next one planned,
    // since make_due had put next_run a minute before now and it is later than that moment again.
    Document running = stored_task(kit, task.id);
    EXPECT_EQ(running.data["last_status"], "running");
    EXPECT_EQ(running.data["run_count"], 1);
    EXPECT_GT(running.data["next_run"].get<std::string>(), before);
    EXPECT_GE(running.data["last_run"].get<std::string>(), before);
    auto job = job_by_id(kit, running.data["last_job"]);
    ASSERT_TRUE(job);
    EXPECT_EQ(job->data["kind"], "scheduler.command");
    EXPECT_EQ(job->data["title"], "Scheduled: counts");
    // The payload names the task and carries no copy of its target or args.
    EXPECT_EQ(job->data["payload"], (Json{{"task", task.id}}));
    EXPECT_EQ(job->created_by, editor.actor.user_id);
    EXPECT_EQ(job->org, kit.org);

    // Running the job writes its outcome back to the task. run_count stays 1, because the run was
    // counted when the tick started it and is not counted again at the end.
    drain(kit);
    Document done = stored_task(kit, task.id);
    EXPECT_EQ(done.data["last_status"], "ok");
    EXPECT_EQ(done.data["last_error"], "");
    EXPECT_EQ(done.data["failures_in_a_row"], 0);
    EXPECT_EQ(done.data["last_job"], job->id);
    EXPECT_EQ(done.data["run_count"], 1);
    job = job_by_id(kit, job->id);
    EXPECT_EQ(job->data["status"], "succeeded");
    EXPECT_EQ(job->data["result"], (Json{{"ok", true}}));

    // One run gives two events, "running" from the tick and "ok" from the job, in that order.
    auto events = testing::ran_events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].task, task.id);
    EXPECT_EQ(events[0].status, "running");
    EXPECT_EQ(events[1].task, task.id);
    EXPECT_EQ(events[1].status, "ok");
    EXPECT_EQ(events[1].org, kit.org);

    // Nobody queues the command job by hand, not even an administrator.
    expect_error(execute_command(kit_admin_context(kit), "jobs.enqueue",
                                 {{"kind", "scheduler.command"}, {"payload", {{"task", task.id}}}}),
                 ErrorKind::forbidden, "this job starts only from its own button or command, not by hand");
}

// Shows both the limit of one tick and its order. The tasks are due in the reverse of their
// creation order, so a tick that went by creation would pick numbers 0 to 99 and fail.
TEST(SchedulerRunnerTest, OneTickStartsTheHundredEarliest) {
    auto kit = testing::start_scheduler_kit();
    auto admin = kit_admin_context(kit);
    std::vector<std::string> ids;
    for (int i = 0; i < 150; ++i) {
        ids.push_back(create_task(admin, command_task("t" + std::to_string(i))).id);
        // Distinct due times, the latest created the earliest due.
        set_task_member(kit, ids.back(), "next_run", time_text_of_millis(wall_millis() - 1000000 + (150 - i) * 1000));
    }
    // Reads each task afresh from the store. The default covers a task that has not run yet and
    // may have no last_status.
    auto running = [&] {
        std::set<std::string> out;
        for (const auto& id : ids)
            if (stored_task(kit, id).data.value("last_status", "") == "running") out.insert(id);
        return out;
    };
    tick(kit);
    auto first = running();
    // Of 150 due tasks 100 start, and they must be numbers 50 to 149, the ones with the earliest
    // due times.
    EXPECT_EQ(first.size(), 100u);
    for (int i = 50; i < 150; ++i) EXPECT_TRUE(first.count(ids[i])) << i;
    EXPECT_EQ(jobs_of_kind(kit, "scheduler.command").size(), 100u);
    // The second tick takes the 50 left over. The first hundred are not started again, which the
    // total of 150 jobs, rather than 200, confirms.
    tick(kit);
    EXPECT_EQ(running().size(), 150u);
    EXPECT_EQ(jobs_of_kind(kit, "scheduler.command").size(), 150u);
}

TEST(SchedulerRunnerTest, AJobTaskIsOkOnceItsJobIsQueued) {
    auto kit = testing::start_scheduler_kit();
    auto admin = kit_admin_context(kit);
    Document task = create_task(admin, job_task("flaky", "schedtest.fail"));
    // Starts from two earlier failures so that the reset to 0 by a successful queueing can be
    // seen.
    set_task_member(kit, task.id, "failures_in_a_row", 2);
    make_due(kit, task.id);
    tick(kit);
    Document started = stored_task(kit, task.id);
    EXPECT_EQ(started.data["last_status"], "ok");
    EXPECT_EQ(started.data["failures_in_a_row"], 0);
    auto job = job_by_id(kit, started.data["last_job"]);
    ASSERT_TRUE(job);
    EXPECT_EQ(job->data["kind"], "schedtest.fail");
    EXPECT_EQ(job->data["title"], "Scheduled: flaky");
    EXPECT_EQ(job->created_by, admin.actor.user_id);

    // The job fails after it was queued, but that does not reach the task: for a job task the
    // status speaks of the queueing only. A command task differs, since its job reports the
    // outcome back.
    drain(kit);
    EXPECT_EQ(job_by_id(kit, job->id)->data["status"], "failed");
    Document after = stored_task(kit, task.id);
    EXPECT_EQ(after.data["last_status"], "ok");
    EXPECT_EQ(after.data["failures_in_a_row"], 0);
}

TEST(SchedulerRunnerTest, FiveFailuresInARowPauseTheTaskWithOneNotice) {
    auto kit = testing::start_scheduler_kit();
    // jobs:read is enough to create a task for jobs.counts, but starting it also needs jobs:write.
    // Each tick therefore fails before a job exists, which gives a steady failure without a
    // failing command.
    auto planner = role_user(kit, "planner", {"scheduled_tasks:*", "jobs:read"});
    Document task = create_task(planner, command_task("counts"));
    const std::string user = *planner.actor.user_id;
    for (int i = 1; i <= 5; ++i) {
        make_due(kit, task.id);
        tick(kit);
        Document now = stored_task(kit, task.id);
        EXPECT_EQ(now.data["last_status"], "failed") << i;
        EXPECT_EQ(now.data["last_error"], "you are not allowed to do this (jobs:write)") << i;
        EXPECT_EQ(now.data["failures_in_a_row"], i);
        // Failures one to four leave the task enabled and send nothing. The fifth switches it off
        // and sends the single notice, both within the same tick.
        EXPECT_EQ(now.data["enabled"], i < 5) << i;
        EXPECT_EQ(now.data.value("last_job", Json()), Json()) << i;
        EXPECT_EQ(paused_notices(kit, user).size(), i < 5 ? 0u : 1u) << i;
    }
    // The refusal came before anything was queued, so five runs left no command job behind.
    EXPECT_TRUE(jobs_of_kind(kit, "scheduler.command").empty());
    auto notices = paused_notices(kit, user);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].data["level"], "error");
    EXPECT_EQ(notices[0].data["title"], "Scheduled task paused: counts");
    EXPECT_EQ(notices[0].data["body"],
              "It failed 5 times in a row, so it was paused. Last problem: you are not allowed to do this (jobs:write)");
    EXPECT_EQ(notices[0].data["link"], "#/scheduled_tasks/" + task.id);

    // Paused, it is no longer started, even when overdue.
    make_due(kit, task.id);
    tick(kit);
    // Each failed start counted as a run, hence 5. The extra tick leaves the count there although
    // next_run is in the past.
    EXPECT_EQ(stored_task(kit, task.id).data["run_count"], 5);

    // Resuming clears the count of failures; if it stayed at 5, the task would come back with its
    // limit already reached. The overdue next_run is replaced by a future one, so there is no
    // catch-up run.
    auto resumed = run_action(planner, "scheduled_tasks", task.id, "resume", Json::object());
    ASSERT_TRUE(resumed.ok()) << resumed.error().message;
    EXPECT_EQ((*resumed)["failures_in_a_row"], 0);
    EXPECT_EQ((*resumed)["enabled"], true);
    EXPECT_GT((*resumed)["next_run"].get<std::string>(), now_text());
}

TEST(SchedulerRunnerTest, AnInactiveRunnerIsSkippedAndNeverPaused) {
    auto kit = testing::start_scheduler_kit();
    auto editor = kit_user_context(kit, {"editor"});
    Document task = create_task(editor, command_task("counts"));
    // Disables the person in the stored data directly, after the task was created with that person
    // as its runner.
    ASSERT_TRUE(db_run_statement(*kit.engine->db,
                                 "UPDATE docs SET data = json_set(data, '$.status', 'disabled') WHERE id = ?1",
                                 {*editor.actor.user_id}).ok());
    // Six rounds, one more than the five failures that pause a task, so a skip counted as a
    // failure would show up as a pause.
    for (int i = 0; i < 6; ++i) {
        make_due(kit, task.id);
        tick(kit);
    }
    Document after = stored_task(kit, task.id);
    EXPECT_EQ(after.data["last_status"], "skipped");
    EXPECT_EQ(after.data["last_error"], "the person who last changed this task is no longer active");
    EXPECT_EQ(after.data["enabled"], true);
    EXPECT_EQ(after.data["failures_in_a_row"], 0);
    // A skip is not a run: the count stays 0 and last_run is never written. Only the plan moves
    // on, so the task is looked at again at its next time.
    EXPECT_EQ(after.data["run_count"], 0);
    EXPECT_FALSE(after.data.contains("last_run"));
    EXPECT_GT(after.data["next_run"].get<std::string>(), now_text());
    EXPECT_TRUE(jobs_of_kind(kit, "scheduler.command").empty());
    EXPECT_TRUE(paused_notices(kit, *editor.actor.user_id).empty());
}

TEST(SchedulerRunnerTest, WhatIsNotDueOrNotReadableIsLeftAlone) {
    auto kit = testing::start_scheduler_kit();
    auto admin = kit_admin_context(kit);
    Document bad_at = create_task(admin, command_task("bad at"));
    Document future = create_task(admin, command_task("future"));
    Document paused = create_task(admin, command_task("paused"));
    Document garbled = create_task(admin, command_task("garbled"));
    // The order matters little here, but both edits go straight to the store: the resource itself
    // would refuse "9:30" as a time of day. The task is due, yet its next run cannot be worked
    // out.
    make_due(kit, bad_at.id);
    set_task_member(kit, bad_at.id, "at", "9:30");
    make_due(kit, paused.id);
    set_task_member(kit, paused.id, "enabled", false);
    // A date without a time sorts before the present as text, yet it is not a full time text, and
    // the task must not be started because of it.
    set_task_member(kit, garbled.id, "next_run", "2020-01-01");
    std::vector<Document> before;
    // The snapshots are taken after the edits above, so any later difference comes from the ticks.
    // The list holds pointers to avoid copying the documents.
    for (const auto* t : {&bad_at, &future, &paused, &garbled}) before.push_back(stored_task(kit, t->id));

    ::testing::internal::CaptureStderr();
    tick(kit);
    tick(kit);
    std::string err = ::testing::internal::GetCapturedStderr();
    const std::string line =
        "could not run scheduled task " + bad_at.id + ": \"at\" must be a time of day in UTC like 09:30\n";
    // Looking for the line twice in succession shows that each of the two ticks reported the bad
    // task, with nothing printed between the reports.
    EXPECT_NE(err.find(line + line), std::string::npos) << err;
    // Comparing updated_at as well as the data also catches a write that stores the same content
    // again.
    for (const auto& b : before) {
        Document now = stored_task(kit, b.id);
        EXPECT_EQ(now.data, b.data) << doc_str(b, "name").value_or("");
        EXPECT_EQ(now.updated_at, b.updated_at);
    }
    EXPECT_TRUE(docs_of_kind(kit, "jobs").empty());
    EXPECT_TRUE(testing::ran_events().empty());
}

TEST(SchedulerRunnerTest, ADeletedTaskFailsItsWaitingJob) {
    auto kit = testing::start_scheduler_kit();
    auto admin = kit_admin_context(kit);
    Document task = create_task(admin, command_task("short-lived"));
    make_due(kit, task.id);
    tick(kit);
    // Read before the deletion, since afterwards the task can no longer tell which job was its
    // own.
    const Json job_id = stored_task(kit, task.id).data["last_job"];
    ASSERT_TRUE(delete_doc(admin, "scheduled_tasks", task.id).ok());
    drain(kit);
    auto job = job_by_id(kit, job_id);
    ASSERT_TRUE(job);
    EXPECT_EQ(job->data["status"], "failed");
    // The job looks the task up when it runs, so a deletion in between ends as a failed job with a
    // message of its own.
    EXPECT_EQ(job->data["error"], "The scheduled task no longer exists.");
    EXPECT_EQ(testing::ran_events().size(), 1u);  // the tick's "running" only
}

TEST(SchedulerRunnerTest, APauseNoticeOnlyForAPauseThisRunMade) {
    auto kit = testing::start_scheduler_kit();
    auto admin = kit_admin_context(kit);
    const std::string user = *admin.actor.user_id;

    // Paused by hand while its command waits: the command's success says nothing about a pause.
    Document task = create_task(admin, command_task("by hand"));
    // One short of the limit, so a wrongly counted failure would pause the task and send a notice.
    set_task_member(kit, task.id, "failures_in_a_row", 4);
    make_due(kit, task.id);
    tick(kit);
    // The pause falls between the tick that queued the command and the drain that runs it. The
    // waiting command still runs, and its success resets the failures without switching the task
    // on again.
    ASSERT_TRUE(run_action(admin, "scheduled_tasks", task.id, "pause", Json::object()).ok());
    drain(kit);
    Document after = stored_task(kit, task.id);
    EXPECT_EQ(after.data["last_status"], "ok");
    EXPECT_EQ(after.data["enabled"], false);
    EXPECT_EQ(after.data["failures_in_a_row"], 0);
    EXPECT_TRUE(paused_notices(kit, user).empty());

    // The fifth failure, counted by the command job: exactly one notice.
    Document failing = create_task(admin, command_task("failing", {{"target", "schedtest.fail"}}));
    set_task_member(kit, failing.id, "failures_in_a_row", 4);
    make_due(kit, failing.id);
    tick(kit);
    EXPECT_EQ(stored_task(kit, failing.id).data["failures_in_a_row"], 4);
    EXPECT_TRUE(paused_notices(kit, user).empty());
    drain(kit);
    Document stopped = stored_task(kit, failing.id);
    EXPECT_EQ(stopped.data["last_status"], "failed");
    EXPECT_EQ(stopped.data["last_error"], testing::kTestCommandFailure);
    EXPECT_EQ(stopped.data["failures_in_a_row"], 5);
    EXPECT_EQ(stopped.data["enabled"], false);
    auto notices = paused_notices(kit, user);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].data["body"],
              std::string("It failed 5 times in a row, so it was paused. Last problem: ") + testing::kTestCommandFailure);
    // A command's failure is recorded twice with the same text, on the task and on the job that
    // ran it.
    auto job = job_by_id(kit, stopped.data["last_job"]);
    ASSERT_TRUE(job);
    EXPECT_EQ(job->data["status"], "failed");
    EXPECT_EQ(job->data["error"], testing::kTestCommandFailure);
}

TEST(SchedulerRunnerTest, OverlapProtectionLastsUntilTheJobEnds) {
    auto kit = testing::start_scheduler_kit();
    auto admin = kit_admin_context(kit);
    Document task = create_task(admin, job_task("long", "schedtest.ok"));
    make_due(kit, task.id);
    // The queued job is deliberately not drained, so it still counts as going. The task already
    // says "ok" at this point, which means the protection must look at the job and not at
    // last_status.
    tick(kit);
    const Json first_job = stored_task(kit, task.id).data["last_job"];
    ASSERT_TRUE(first_job.is_string());

    // The second round matters because the task is by then "skipped". It keeps last_job through a
    // skip, and so the unfinished job is still found the next time.
    for (int i = 0; i < 2; ++i) {
        make_due(kit, task.id);
        tick(kit);
        Document skipped = stored_task(kit, task.id);
        EXPECT_EQ(skipped.data["last_status"], "skipped") << i;
        EXPECT_EQ(skipped.data["last_error"], "the last run is still going") << i;
        EXPECT_EQ(skipped.data["last_job"], first_job) << i;
        EXPECT_EQ(skipped.data["run_count"], 1) << i;
        EXPECT_EQ(jobs_of_kind(kit, "schedtest.ok").size(), 1u) << i;
    }
    // Once the job has ended, the next due time starts a new one: a second job, a new last_job and
    // a run count of 2, with neither skip counted.
    drain(kit);
    make_due(kit, task.id);
    tick(kit);
    Document again = stored_task(kit, task.id);
    EXPECT_EQ(again.data["last_status"], "ok");
    EXPECT_NE(again.data["last_job"], first_job);
    EXPECT_EQ(again.data["run_count"], 2);
    EXPECT_EQ(jobs_of_kind(kit, "schedtest.ok").size(), 2u);
}

}  // namespace
}  // namespace vuo
