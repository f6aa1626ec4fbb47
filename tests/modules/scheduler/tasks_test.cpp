// The scheduled_tasks resource: what a task may run, how its next run and runner identity are kept,
// its actions and the upcoming list.
#include <gtest/gtest.h>

#include <map>

#include "kernel/clock.h"
#include "kernel/db/database.h"
#include "kernel/engine/access.h"
#include "kernel/engine/create.h"
#include "kernel/engine/engine.h"
#include "kernel/engine/write.h"
#include "kernel/registry/actions.h"
#include "kernel/registry/commands.h"
#include "modules/scheduler/timetable.h"
#include "tests/modules/scheduler/scheduler_fixture.h"

namespace vuo {
namespace {

using testing::command_task;
using testing::create_task;
using testing::expect_error;
using testing::job_task;
using testing::set_task_member;
using testing::stored_task;

// A negative number gives a time in the past. The result has the same text form as a stored
// next_run, so the two can be compared as strings.
std::string minutes_from_now(std::int64_t minutes) { return time_text_of_millis(wall_millis() + minutes * 60000); }

TEST(SchedulerTasksTest, RefusesWhatATaskMayNotRun) {
    auto kit = testing::start_scheduler_kit();
    auto admin = kit_admin_context(kit);
    const std::string refused = " cannot be scheduled: a task may not sign people in, change access or start workflows.";
    struct Case {
        const char* name;
        Json data;
        ErrorKind kind;
        std::string message;
    };
    // The first case also shows that spaces around a target are trimmed before the check, as the
    // message quotes the bare name. The two "merely starts with" cases guard the other side:
    // authority.check and jobs.enqueued are not caught by the ban and fail only because no such
    // command exists. The too-big note is 19,990 characters plus 11 for the JSON around it, 20,001
    // in all.
    const std::vector<Case> cases = {
        {"enqueue with spaces", command_task("n", {{"target", " jobs.enqueue "}}), ErrorKind::invalid,
         "\"jobs.enqueue\"" + refused},
        {"sign-in", command_task("n", {{"target", "auth.login"}}), ErrorKind::invalid, "\"auth.login\"" + refused},
        {"workflows", command_task("n", {{"target", "workflows.run"}}), ErrorKind::invalid,
         "\"workflows.run\"" + refused},
        {"workflow", command_task("n", {{"target", "workflow.start"}}), ErrorKind::invalid,
         "\"workflow.start\"" + refused},
        {"access", command_task("n", {{"target", "access.forgot_password"}}), ErrorKind::invalid,
         "\"access.forgot_password\"" + refused},
        {"merely starts with auth", command_task("n", {{"target", "authority.check"}}), ErrorKind::invalid,
         "there is no command called \"authority.check\""},
        {"merely starts with jobs.enqueue", command_task("n", {{"target", "jobs.enqueued"}}), ErrorKind::invalid,
         "there is no command called \"jobs.enqueued\""},
        {"unknown command", command_task("n", {{"target", "nope"}}), ErrorKind::invalid,
         "there is no command called \"nope\""},
        {"unknown job", job_task("n", "nope"), ErrorKind::invalid, "there is no job called \"nope\""},
        {"button-only job", job_task("n", "scheduler.command"), ErrorKind::invalid,
         "the job \"scheduler.command\" starts only from its own button, so it cannot be scheduled"},
        {"args a list", command_task("n", {{"args", Json::array({1})}}), ErrorKind::invalid,
         "\"args\" must be an object like {\"area\": \"north\"}"},
        {"args a number", command_task("n", {{"args", 5}}), ErrorKind::invalid,
         "\"args\" must be an object like {\"area\": \"north\"}"},
        {"args a text", command_task("n", {{"args", "area"}}), ErrorKind::invalid,
         "\"args\" must be an object like {\"area\": \"north\"}"},
        {"args one byte too big", command_task("n", {{"target", "schedtest.note"}, {"args", {{"note", std::string(19990, 'x')}}}}),
         ErrorKind::invalid, "\"args\" is too big (the limit is 20,000 characters)"},
        {"args the command refuses", command_task("n", {{"target", "schedtest.note"}, {"args", {{"nope", 1}}}}),
         ErrorKind::invalid, "command schedtest.note: unknown field \"nope\""},
        {"bad time of day", command_task("n", {{"at", "9:30"}}), ErrorKind::invalid,
         "\"at\" must be a time of day in UTC like 09:30"},
        {"weekday checked as a field first", command_task("n", {{"repeat", "weekly"}, {"weekday", "Mon"}}),
         ErrorKind::invalid, "scheduled task: \"weekday\": must be one of: mon, tue, wed, thu, fri, sat, sun"},
    };
    // The trace adds the case's name to any failure, since the check itself sits in a shared
    // helper.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_error(create_doc(admin, "scheduled_tasks", c.data), c.kind, c.message);
    }
    // None of the refused tasks may have been stored, not even in part.
    EXPECT_TRUE(testing::docs_of_kind(kit, "scheduled_tasks").empty());

    // {"note":"…"} of exactly 20,000 bytes; multi-byte text counts in bytes, null args count as none.
    create_task(admin, command_task("n", {{"target", "schedtest.note"}, {"args", {{"note", std::string(19989, 'x')}}}}));
    std::string wide;
    for (int i = 0; i < 6663; ++i) wide += "\xc3\xa9";  // 13,326 bytes of "é"
    // 13,326 + 6,664 + 11 = 20,001 bytes but only 13,338 characters, so a limit that counted
    // characters would let this through.
    expect_error(create_doc(admin, "scheduled_tasks",
                            command_task("n", {{"target", "schedtest.note"}, {"args", {{"note", wide + std::string(6664, 'x')}}}})),
                 ErrorKind::invalid, "\"args\" is too big (the limit is 20,000 characters)");
    create_task(admin, command_task("n", {{"args", nullptr}}));
}

TEST(SchedulerTasksTest, TheTargetIsCheckedWithTheEditorsOwnRights) {
    auto kit = testing::start_scheduler_kit();
    auto admin = kit_admin_context(kit);
    // The planner may do everything with scheduled tasks but only read jobs. Whatever is refused
    // below is therefore refused for the sake of the target, not of the task.
    ASSERT_TRUE(create_doc(admin, "roles", {{"name", "planner"}, {"perms", {"scheduled_tasks:*", "jobs:read"}}}).ok());
    auto planner = kit_user_context(kit, {"planner"});
    expect_error(create_doc(planner, "scheduled_tasks", job_task("n", "schedtest.ok")), ErrorKind::forbidden,
                 "you are not allowed to do this (jobs:write)");
    // Both targets here are commands about jobs. jobs.bulk needs jobs:write and is refused, while
    // jobs.counts, the default target used just below, is accepted with jobs:read.
    expect_error(create_doc(planner, "scheduled_tasks", command_task("n", {{"target", "jobs.bulk"}})),
                 ErrorKind::forbidden, "you are not allowed to do this (jobs:write)");
    Document task = create_task(planner, command_task("n"));
    // Someone who may write jobs can change it; a planner who may not cannot point it at a job.
    expect_error(update_doc(planner, "scheduled_tasks", task.id, {{"run", "job"}, {"target", "schedtest.ok"}}),
                 ErrorKind::forbidden, "you are not allowed to do this (jobs:write)");
}

TEST(SchedulerTasksTest, NextRunAndRunAsFollowChangesOfWhatOrWhen) {
    auto kit = testing::start_scheduler_kit();
    auto admin = kit_admin_context(kit);
    const std::string before = now_text();
    // The number is given as text on purpose; it must be stored as an integer.
    Document task = create_task(admin, command_task("nightly", {{"repeat", "every_minutes"}, {"every_minutes", "5"}}));
    EXPECT_EQ(task.data["every_minutes"], 5);
    EXPECT_TRUE(task.data["every_minutes"].is_number_integer());
    EXPECT_EQ(task.data["run_as"], *admin.actor.user_id);
    const std::string next = task.data["next_run"];
    ASSERT_TRUE(parse_time_text(next).has_value());
    // Reading the time and writing it again must give the same text. Only one spelling per moment
    // makes it valid to compare times as strings, as the next check and the tests of the tick do.
    EXPECT_EQ(format_time_text(*parse_time_text(next)), next);
    EXPECT_GT(next, before);
    EXPECT_EQ(task.data["enabled"], true);
    EXPECT_EQ(task.data["run_count"], 0);
    EXPECT_EQ(task.data["failures_in_a_row"], 0);
    // The runner is set by the resource from the person who makes the change. Nobody may name
    // another person, as the task would then run with that person's rights.
    expect_error(create_doc(admin, "scheduled_tasks", command_task("n", {{"run_as", "someone"}})), ErrorKind::invalid,
                 "scheduled task: \"run_as\" is read-only");

    // Another person of the organisation renames it: nothing else moves.
    auto editor = kit_user_context(kit, {"editor"});
    // A marker far in the future. The task repeats every 5 minutes, so a plan made again would
    // land minutes from now and could not be mistaken for it.
    set_task_member(kit, task.id, "next_run", "2030-01-01T00:00:00.000Z");
    auto renamed = update_doc(editor, "scheduled_tasks", task.id, {{"name", "renamed"}, {"description", "why"}});
    ASSERT_TRUE(renamed.ok()) << renamed.error().message;
    // The runner stays the administrator although the editor made the change, because name and
    // description affect neither what runs nor when.
    EXPECT_EQ(renamed->data["next_run"], "2030-01-01T00:00:00.000Z");
    EXPECT_EQ(renamed->data["run_as"], *admin.actor.user_id);

    // Changing when it runs plans it again from now and makes the editor its runner.
    auto moved = update_doc(editor, "scheduled_tasks", task.id, {{"repeat", "daily"}, {"at", "07:15"}});
    ASSERT_TRUE(moved.ok()) << moved.error().message;
    // Whoever changes the timetable answers for the runs from now on, so run_as moves from the
    // administrator to the editor.
    EXPECT_EQ(moved->data["run_as"], *editor.actor.user_id);
    // The marker from 2030 is gone: the new plan is the next 07:15 after now, today or tomorrow.
    const std::string planned = moved->data["next_run"];
    EXPECT_EQ(planned.substr(10), "T07:15:00.000Z");
    EXPECT_GT(planned, now_text());
    expect_error(update_doc(editor, "scheduled_tasks", task.id, {{"at", "7:15"}}), ErrorKind::invalid,
                 "\"at\" must be a time of day in UTC like 09:30");
    expect_error(update_doc(editor, "scheduled_tasks", task.id, {{"target", "auth.login"}}), ErrorKind::invalid,
                 "\"auth.login\" cannot be scheduled: a task may not sign people in, change access or start workflows.");
    // The refused updates must leave the stored task as the last good one made it.
    EXPECT_EQ(stored_task(kit, task.id).data["at"], "07:15");
}

TEST(SchedulerTasksTest, AnOrganizationHoldsAtMost200Tasks) {
    auto kit = testing::start_scheduler_kit();
    auto admin = kit_admin_context(kit);
    Json data = command_task("filler");
    for (int i = 0; i < 200; ++i) {
        // Inserting the rows directly fills the organisation without going through the create
        // checks 200 times. The tasks lack a next_run, so the limit counts stored tasks whether or
        // not they are planned.
        auto r = db_run_statement(*kit.engine->db,
                                  "INSERT INTO docs (id, kind, org, data, created_at, updated_at) VALUES (?1, "
                                  "'scheduled_tasks', ?2, ?3, ?4, ?4)",
                                  {new_id(), kit.org, data.dump(), now_text()});
        ASSERT_TRUE(r.ok());
    }
    expect_error(create_doc(admin, "scheduled_tasks", command_task("one too many")), ErrorKind::quota,
                 "An organization can have at most 200 scheduled tasks. Delete the ones you no longer need.");
    // The limit holds for each organisation on its own, so a full one does not stop another.
    auto other = kit_org_context(kit, "Elsewhere");
    create_task(other, command_task("theirs"));
}

TEST(SchedulerTasksTest, PauseKeepsThePlanAndResumePlansFromNow) {
    auto kit = testing::start_scheduler_kit();
    auto admin = kit_admin_context(kit);
    Document task = create_task(admin, command_task("n"));
    // A past time tells the two actions apart: pause must keep it and resume must replace it. The
    // failures of 3 serve the same purpose for the counter.
    set_task_member(kit, task.id, "next_run", "2020-01-01T09:30:00.000Z");
    set_task_member(kit, task.id, "failures_in_a_row", 3);

    auto paused = run_action(admin, "scheduled_tasks", task.id, "pause", Json::object());
    ASSERT_TRUE(paused.ok()) << paused.error().message;
    EXPECT_EQ((*paused)["enabled"], false);
    // Pausing changes the switch alone, so the old plan and the count of failures can still be
    // seen while the task is off.
    EXPECT_EQ((*paused)["next_run"], "2020-01-01T09:30:00.000Z");
    EXPECT_EQ((*paused)["failures_in_a_row"], 3);

    auto resumed = run_action(admin, "scheduled_tasks", task.id, "resume", Json::object());
    ASSERT_TRUE(resumed.ok()) << resumed.error().message;
    const Json& data = *resumed;
    EXPECT_EQ(data["enabled"], true);
    EXPECT_EQ(data["failures_in_a_row"], 0);
    // The missed time from 2020 is not made up for. The new one is the first 09:30 after now.
    EXPECT_GT(data["next_run"].get<std::string>(), now_text());
    EXPECT_EQ(data["next_run"].get<std::string>().substr(10), "T09:30:00.000Z");

    // A stored timetable that no longer holds is reported rather than switched.
    set_task_member(kit, task.id, "at", "9:30");
    // Even pause, which needs no new plan, goes through the check of the timetable and so reports
    // the bad time.
    expect_error(run_action(admin, "scheduled_tasks", task.id, "pause", Json::object()), ErrorKind::invalid,
                 "\"at\" must be a time of day in UTC like 09:30");
    auto viewer = kit_user_context(kit, {"viewer"});
    // The stored time is still "9:30" here, yet the viewer hears about the missing right, so
    // rights are checked before the timetable.
    expect_error(run_action(viewer, "scheduled_tasks", task.id, "resume", Json::object()), ErrorKind::forbidden,
                 "you are not allowed to do this (scheduled_tasks:write)");
}

TEST(SchedulerTasksTest, RunNowRunsAsTheCallerAndLeavesTheTimetable) {
    auto kit = testing::start_scheduler_kit();
    auto admin = kit_admin_context(kit);
    Document task = create_task(admin, command_task("counts"));
    // Neither zero nor close to the limit, so both a reset and an increase by a run by hand would
    // be seen.
    set_task_member(kit, task.id, "failures_in_a_row", 2);
    const std::string next = stored_task(kit, task.id).data["next_run"];

    auto ran = run_action(admin, "scheduled_tasks", task.id, "run_now", Json::object());
    ASSERT_TRUE(ran.ok()) << ran.error().message;
    const Json& data = *ran;
    EXPECT_EQ(data["last_status"], "ok");
    // The command runs within the action and queues no job, so last_job stays null or absent.
    EXPECT_EQ(data.value("last_job", Json()), Json());
    EXPECT_EQ(data["last_error"], "");
    EXPECT_EQ(data["run_count"], 1);
    EXPECT_EQ(data["next_run"], next);
    // A successful run by hand does not clear the failures either; the counter belongs to the
    // planned runs alone.
    EXPECT_EQ(data["failures_in_a_row"], 2);
    EXPECT_TRUE(data["last_run"].is_string());

    // Five failed runs by hand never pause it.
    Document failing = create_task(admin, command_task("fails", {{"target", "schedtest.fail"}}));
    // The action itself succeeds although the command fails: the failure is recorded on the task
    // and is not returned as the action's error.
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(run_action(admin, "scheduled_tasks", failing.id, "run_now", Json::object()).ok());
    Document after = stored_task(kit, failing.id);
    EXPECT_EQ(after.data["last_status"], "failed");
    EXPECT_EQ(after.data["last_error"], testing::kTestCommandFailure);
    EXPECT_EQ(after.data["run_count"], 5);
    // Five failures from ticks would have paused the task. Run by hand they raise run_count but
    // not failures_in_a_row, which is what a pause depends on.
    EXPECT_EQ(after.data["failures_in_a_row"], 0);
    EXPECT_EQ(after.data["enabled"], true);

    // A job task queues its job as the caller.
    auto editor = kit_user_context(kit, {"editor"});
    // Created by the administrator but started by the editor, so the job's creator shows whose
    // identity the run used.
    Document job = create_task(admin, job_task("job", "schedtest.ok"));
    auto queued = run_action(editor, "scheduled_tasks", job.id, "run_now", Json::object());
    ASSERT_TRUE(queued.ok()) << queued.error().message;
    auto jobs = testing::docs_of_kind(kit, "jobs");
    // This list holds every job of the kit, so a single entry also proves that the six command
    // runs above queued none.
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ((*queued)["last_job"], jobs[0].id);
    EXPECT_EQ(jobs[0].created_by, editor.actor.user_id);
    EXPECT_EQ(jobs[0].data["title"], "Scheduled: job");
}

TEST(SchedulerTasksTest, UpcomingListsEnabledTasksSoonestFirst) {
    auto kit = testing::start_scheduler_kit();
    auto admin = kit_admin_context(kit);
    struct Planned {
        const char* name;
        std::int64_t minutes;  // next_run from now
    };
    std::map<std::string, std::string> ids;
    // The times are spread around the edges of the window: one overdue, one beyond the largest
    // window, and others between. "unplanned" and "switch absent" get a time here as well and lose
    // a member further down.
    for (Planned p : {Planned{"in 2 h", 120}, Planned{"in 30 min", 30}, Planned{"in 100 h", 6000},
                      Planned{"in 200 h", 12000}, Planned{"overdue", -90}, Planned{"paused", 10},
                      Planned{"unplanned", 0}, Planned{"switch absent", 20}}) {
        Document t = create_task(admin, command_task(p.name));
        ids[p.name] = t.id;
        set_task_member(kit, t.id, "next_run", minutes_from_now(p.minutes));
    }
    set_task_member(kit, ids["paused"], "enabled", false);
    ASSERT_TRUE(db_run_statement(*kit.engine->db, "UPDATE docs SET data = json_remove(data, '$.next_run') WHERE id = ?1",
                                 {ids["unplanned"]}).ok());
    // With the enabled member gone the task must still be listed: an absent switch counts as on.
    ASSERT_TRUE(db_run_statement(*kit.engine->db, "UPDATE docs SET data = json_remove(data, '$.enabled') WHERE id = ?1",
                                 {ids["switch absent"]}).ok());

    // Returns the names in the order of the answer, which the checks below rely on. Each item must
    // have exactly three members. The early return on failure keeps the loop from reading a result
    // that is not there.
    auto names = [&](const Json& args) {
        auto r = execute_command(admin, "scheduler.upcoming", args);
        EXPECT_TRUE(r.ok()) << (r ? "" : r.error().message);
        std::vector<std::string> out;
        if (!r) return out;
        for (const auto& item : *r) {
            EXPECT_EQ(item.size(), 3u);
            EXPECT_EQ(item["id"], ids[item["name"].get<std::string>()]);
            EXPECT_TRUE(item["next_run"].is_string());
            out.push_back(item["name"]);
        }
        return out;
    };
    using Names = std::vector<std::string>;
    // Zero hours still lists the task 30 minutes ahead but not the one 2 hours ahead, so the
    // window has a lower bound instead of shrinking to nothing. The overdue task comes first, and
    // the paused and unplanned ones are left out.
    EXPECT_EQ(names({{"hours", 0}}), (Names{"overdue", "switch absent", "in 30 min"}));
    EXPECT_EQ(names(Json::object()), (Names{"overdue", "switch absent", "in 30 min", "in 2 h"}));
    // Asking for 1000 hours brings in the task 100 hours ahead but not the one at 200, so the
    // window has an upper bound too. A larger number is cut down and not refused.
    EXPECT_EQ(names({{"hours", 1000}}), (Names{"overdue", "switch absent", "in 30 min", "in 2 h", "in 100 h"}));
    // A negative number is raised to the same lower bound as zero and gives the same list.
    EXPECT_EQ(names({{"hours", -3}}), (Names{"overdue", "switch absent", "in 30 min"}));

    auto outsider = kit_org_context(kit, "Elsewhere");
    auto theirs = execute_command(outsider, "scheduler.upcoming", Json::object());
    ASSERT_TRUE(theirs.ok());
    // The other organisation has no tasks of its own, so anything in this list would have come
    // across from the first.
    EXPECT_TRUE(theirs->empty());
}

}  // namespace
}  // namespace vuo
