// Workflows that start by themselves, on a kit engine: the schedule tick and the event listener.
#include <gtest/gtest.h>

#include "kernel/clock.h"
#include "kernel/db/database.h"
#include "kernel/engine/create.h"
#include "kernel/engine/write.h"
#include "kernel/registry/actions.h"
#include "modules/workflows/runner.h"
#include "modules/workflows/triggers.h"
#include "tests/modules/workflows/run_kit.h"

namespace vuo {
namespace {

using namespace vuo::testing;

// Checks when stored workflows turn into queued run jobs, either from one pass of the schedule or
// from an emitted event. A test stores a workflow, changes its row where needed, causes a start
// with tick or emit_event, and then counts and reads the workflow.run jobs left in the docs table.
// Where the run itself matters, drain carries out the queued jobs and runs_of reads what they
// recorded. Tests that move the clock put it back with reset_clock before they go on. The step
// list here hands the event's report to wftest.echo, so a run's step result shows which event
// started it.
const Json kEcho = Json::array({command_step("s1", "wftest.echo", {{"report", "{{ event.report }}"}})});

// Runs one pass under the system context, so no signed-in person lends it rights. The Result goes
// back to the caller, which has to check ok(), since an error here fails no test by itself.
Result<void> tick(const TestKit& kit) { return start_scheduled_workflows(kit_system_context(kit)); }

// Ended jobs count as well as waiting ones: after drain has finished the only run, the schedule
// test still finds 1 here.
std::size_t jobs_of(const TestKit& kit, const Document& w) { return run_jobs_of(kit, w.id).size(); }

// A copy of a stored workflow row under each of the names, written straight into the table.
void copy_workflow_rows(const TestKit& kit, const Document& w, const std::vector<std::string>& names) {
    // Whatever the source row holds apart from its name is carried over, so copies of a workflow
    // that is turned off are turned off too.
    for (const std::string& name : names) {
        // The fresh id keeps the copies apart, and json_set replaces the name inside the data
        // while kind, org, times and creator come from the source row.
        auto r = db_run_statement(*kit.engine->db,
                                  "INSERT INTO docs (id, kind, org, data, created_at, updated_at, created_by) "
                                  "SELECT ?1, kind, org, json_set(data, '$.name', ?2), created_at, updated_at, created_by "
                                  "FROM docs WHERE id = ?3",
                                  {new_id(), name, w.id});
        // An unknown source id would insert no row and still be ok(), hence the check for exactly
        // one row. A failed ASSERT leaves this helper but not the test that called it.
        ASSERT_TRUE(r.ok() && *r == 1);
    }
}

// Follows one schedule through its whole cycle: not yet due, due, held back by an unfinished job,
// run, and due again.
TEST(WorkflowScheduleTest, ADueWorkflowIsQueuedOnceUntilItsRunEnds) {
    TestKit kit = start_run_kit();
    Context admin = kit_admin_context(kit);
    Document w = make_workflow(admin, {{"name", "Every five"},
                                       {"trigger", {{"kind", "schedule"}, {"every_minutes", 5}}},
                                       {"steps", {command_step("s1", "wftest.echo")}}});
    // With no run so far, the interval is measured from created_at. The workflow is a moment old
    // and needs 5 minutes, so nothing is queued.
    ASSERT_TRUE(tick(kit).ok());
    EXPECT_EQ(jobs_of(kit, w), 0u);

    // Ten minutes of age against an interval of 5 makes it due. The time is a column of the row
    // and not a member of its data, hence set_row_field.
    set_row_field(kit, w.id, "created_at", time_text_of_millis(wall_millis() - 10 * 60000));
    ASSERT_TRUE(tick(kit).ok());
    auto jobs = run_jobs_of(kit, w.id);
    ASSERT_EQ(jobs.size(), 1u);
    // The whole payload is compared, so a scheduled job must carry no event and no depth, unlike a
    // job started by an event.
    EXPECT_EQ(jobs[0].data["payload"], (Json{{"workflow", w.id}, {"trigger", "schedule"}}));
    EXPECT_EQ(jobs[0].data["title"], "Workflow: Every five");
    EXPECT_EQ(jobs[0].created_by, admin.actor.user_id);

    // Queued, running or cancelling: no second run.
    for (const char* status : {"queued", "running", "cancelling"}) {
        // No run has taken place yet, so the workflow stays due by age throughout this loop. The
        // state of its job is what holds a second one back.
        set_member(kit, jobs[0].id, "status", status);
        ASSERT_TRUE(tick(kit).ok());
        EXPECT_EQ(jobs_of(kit, w), 1u) << status;
    }
    // The loop leaves the job as cancelling. It has to be queued again for drain to run it.
    set_member(kit, jobs[0].id, "status", "queued");
    drain(kit);
    auto runs = runs_of(kit, w.id);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].data["trigger"], "schedule");
    // Counted again from the end of the run.
    ASSERT_TRUE(tick(kit).ok());
    // created_at still lies ten minutes back, so the run that just ended is what makes the
    // workflow not due. The 1 is the finished job.
    EXPECT_EQ(jobs_of(kit, w), 1u);
    // Five minutes on top of the time since the run ended reaches the interval, so the next tick
    // adds a second job.
    advance_clock(std::chrono::minutes(5));
    ASSERT_TRUE(tick(kit).ok());
    reset_clock();
    EXPECT_EQ(jobs_of(kit, w), 2u);
}

// Tries one departure at a time from a workflow that would otherwise start, and also expects the
// tick to print nothing on stderr for malformed values.
TEST(WorkflowScheduleTest, WhatNeverStartsOnASchedule) {
    TestKit kit = start_run_kit();
    Context admin = kit_admin_context(kit);
    Context other = kit_user_context(kit, {"editor"});
    struct Case {
        const char* name;
        // Applied to the workflow after make_workflow has stored it, so values can be tried that
        // validate_trigger refuses, such as minutes given as the text "15".
        std::function<void(const Document&)> edit;
        bool starts;
    };
    const std::string ten_minutes_ago = time_text_of_millis(wall_millis() - 10 * 60000);
    // Held in a local string because the run_as case captures it by reference and the last part of
    // the test uses it again.
    const std::string other_id = *other.actor.user_id;
    // The workflow is 20 minutes old with an interval of 15, so "due" starts without an edit and a
    // false row is stopped by its edit alone. A last run one minute ago outweighs the 20 minutes
    // of age. The text "no" in enabled does not turn a workflow off, and a null run_as falls back
    // to the creator, while an unknown run_as starts nothing.
    const std::vector<Case> cases = {
        {"due", [](const Document&) {}, true},
        {"turned off", [&](const Document& w) { set_member(kit, w.id, "enabled", false); }, false},
        {"enabled not a boolean", [&](const Document& w) { set_member(kit, w.id, "enabled", "no"); }, true},
        {"15.5 minutes", [&](const Document& w) { set_member(kit, w.id, "trigger.every_minutes", 15.5); }, false},
        {"minutes as text", [&](const Document& w) { set_member(kit, w.id, "trigger.every_minutes", "15"); }, false},
        {"last run not a time", [&](const Document& w) { set_member(kit, w.id, "last_run", "yesterday"); }, false},
        {"last run a minute ago",
         [&](const Document& w) { set_member(kit, w.id, "last_run", time_text_of_millis(wall_millis() - 60000)); }, false},
        {"created in the future",
         [&](const Document& w) { set_row_field(kit, w.id, "created_at", time_text_of_millis(wall_millis() + 3600000)); },
         false},
        {"manual", [&](const Document& w) { set_member(kit, w.id, "trigger", Json{{"kind", "manual"}}); }, false},
        {"no run_as: its creator", [&](const Document& w) { set_member(kit, w.id, "run_as", nullptr); }, true},
        {"run_as someone else", [&](const Document& w) { set_member(kit, w.id, "run_as", other_id); }, true},
        {"run_as nobody", [&](const Document& w) { set_member(kit, w.id, "run_as", "no-such-user"); }, false},
    };
    for (const auto& c : cases) {
        Document w = make_workflow(admin, {{"name", c.name},
                                           {"trigger", {{"kind", "schedule"}, {"every_minutes", 15}}},
                                           {"steps", {command_step("s1", "wftest.echo")}}});
        set_row_field(kit, w.id, "created_at", time_text_of_millis(wall_millis() - 20 * 60000));
        // The edit comes after the row is dated back, otherwise "created in the future" would have
        // its created_at overwritten.
        c.edit(w);
        ::testing::internal::CaptureStderr();
        ASSERT_TRUE(tick(kit).ok()) << c.name;
        const std::string printed = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(printed, "") << c.name;
        auto jobs = run_jobs_of(kit, w.id);
        // The count is for this workflow alone, although the tick looks at the workflows of
        // earlier cases as well.
        EXPECT_EQ(jobs.size(), c.starts ? 1u : 0u) << c.name;
        // The count above is an EXPECT, which does not stop the test, so jobs[0] is read only when
        // there is a job.
        if (std::string(c.name) == "run_as someone else" && !jobs.empty()) {
            EXPECT_EQ(jobs[0].created_by, other.actor.user_id);
        }
        if (std::string(c.name) == "no run_as: its creator" && !jobs.empty()) {
            EXPECT_EQ(jobs[0].created_by, admin.actor.user_id);
        }
        // Turned off for the cases that follow.
        set_member(kit, w.id, "enabled", false);
    }

    // A disabled run-as person starts nothing and nothing is printed.
    Document w = make_workflow(other, {{"name", "theirs"},
                                       {"trigger", {{"kind", "schedule"}, {"every_minutes", 15}}},
                                       {"steps", {command_step("s1", "wftest.echo")}}});
    // Old enough to be due, 20 minutes against 15, so the disabled person is the one thing that
    // can hold it back.
    set_row_field(kit, w.id, "created_at", time_text_of_millis(wall_millis() - 20 * 60000));
    set_member(kit, other_id, "status", "disabled");
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(tick(kit).ok());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(jobs_of(kit, w), 0u);
}

// Puts 501 workflows that are turned off ahead of two live ones by name, so that a search that
// stopped early would miss the live ones.
TEST(WorkflowScheduleTest, EveryWorkflowIsLookedAtPastTheFirstPage) {
    TestKit kit = start_run_kit();
    Context admin = kit_admin_context(kit);
    // Turned off before it is copied, so neither it nor its 500 copies can add a job to the final
    // count.
    Document first = make_workflow(admin, {{"name", "a000"}, {"enabled", false},
                                           {"trigger", {{"kind", "schedule"}, {"every_minutes", 5}}},
                                           {"steps", {command_step("s1", "wftest.echo")}}});
    std::vector<std::string> names;
    for (int i = 1; i <= 500; ++i) {
        char name[8];
        // Three digits make the names sort in number order, a001 to a500, and "a500" with its
        // closing zero takes 5 of the 8 bytes.
        std::snprintf(name, sizeof name, "a%03d", i);
        names.push_back(name);
    }
    copy_workflow_rows(kit, first, names);
    Document zz = make_workflow(admin, {{"name", "zz"},
                                        {"trigger", {{"kind", "schedule"}, {"every_minutes", 5}}},
                                        {"steps", {command_step("s1", "wftest.echo")}}});
    Document zz_event = make_workflow(admin, {{"name", "zz"},
                                              {"trigger", {{"kind", "event"}, {"event", "test.ping"}}},
                                              {"steps", {command_step("s1", "wftest.echo")}}});
    // Six minutes pass the interval of 5, so the schedule is due without changing created_at.
    advance_clock(std::chrono::minutes(6));
    ASSERT_TRUE(tick(kit).ok());
    reset_clock();
    // Sent within the organisation of the workflows, since an event without one starts nothing.
    emit_event(system_for(admin, kit.org, std::nullopt), "test.ping", Json::object());
    // Reads the run jobs of all workflows, so a job for one of the copies would show up too.
    // Ordering by rowid puts the schedule's job, queued first, before the event's.
    auto all = db_query_rows(*kit.engine->db,
                             "SELECT json_extract(data, '$.payload.workflow') FROM docs WHERE kind = 'jobs' "
                             "AND json_extract(data, '$.kind') = 'workflow.run' ORDER BY rowid",
                             {});
    ASSERT_TRUE(all.ok());
    ASSERT_EQ(all->size(), 2u);
    EXPECT_EQ(std::get<std::string>((*all)[0][0]), zz.id);
    EXPECT_EQ(std::get<std::string>((*all)[1][0]), zz_event.id);
}

// Tries event patterns against event names on a single workflow, then follows two events through
// to their step results.
TEST(WorkflowEventTest, WhichEventsStartAWorkflow) {
    TestKit kit = start_run_kit();
    Context admin = kit_admin_context(kit);
    // The event named here is only a placeholder, replaced by the pattern of each case.
    Document w = make_workflow(admin, {{"name", "On events"},
                                       {"trigger", {{"kind", "event"}, {"event", "test.nothing"}}},
                                       {"steps", kEcho}});
    // A system context that belongs to the kit's organisation. The plain kit_system_context
    // further down has none.
    const Context in_org = system_for(admin, kit.org, std::nullopt);
    struct Case {
        const char* pattern;
        const char* event;
        Json data;
        bool starts;
    };
    // A star after a dot needs that dot, so "rfi.*" takes rfi.answered but not rfis.created, and a
    // pattern without a star must equal the name. Spaces around the pattern are dropped, but case
    // counts. Even "*" passes over workflow.finished, workflow_runs.created and job events of kind
    // workflow.run, while a job event of another kind does start the workflow.
    const std::vector<Case> cases = {
        {"rfi.*", "rfi.answered", Json{{"rfi", "r1"}}, true},
        {"rfi.*", "rfi.assigned", Json::object(), true},
        {"rfi.*", "rfis.created", Json::object(), false},
        {"rfi", "rfis.created", Json::object(), false},
        {"rfi", "rfi", Json::object(), true},
        {"  rfi.answered ", "rfi.answered", Json::object(), true},
        {"RFI.answered", "rfi.answered", Json::object(), false},
        {"*", "workflow.finished", Json{{"workflow", "x"}}, false},
        {"*", "workflow_runs.created", Json{{"id", "x"}}, false},
        {"*", "job.succeeded", Json{{"id", "x"}, {"kind", "workflow.run"}}, false},
        {"*", "job.succeeded", Json{{"id", "x"}, {"kind", "wftest.ok"}}, true},
        {"*", "workflows.updated", Json{{"id", "x"}}, true},
        {"reports.published", "reports.published", Json{{"report", "rep-1"}}, true},
        {"acquisition.delivered", "acquisition.delivered", Json{{"order", "o1"}}, true},
        {"annotation.task_done", "annotation.task_done", Json{{"task", "t1"}}, true},
    };
    for (const auto& c : cases) {
        set_member(kit, w.id, "trigger.event", c.pattern);
        // Jobs pile up over the cases because nothing drains them, so each case is judged by the
        // difference. A waiting job does not hold back an event start as it does a scheduled one.
        const std::size_t before = jobs_of(kit, w);
        emit_event(in_org, c.event, c.data);
        auto jobs = run_jobs_of(kit, w.id);
        ASSERT_EQ(jobs.size(), before + (c.starts ? 1 : 0)) << c.pattern << " / " << c.event;
        if (c.starts) {
            // The event's data is passed on whole, and a start from an event outside any run has
            // depth 1.
            EXPECT_EQ(jobs.back().data["payload"], (Json{{"workflow", w.id},
                                                         {"trigger", std::string("event:") + c.event},
                                                         {"event", c.data},
                                                         {"depth", 1}}))
                << c.event;
        }
    }
    // Without an organisation, nothing starts.
    set_member(kit, w.id, "trigger.event", "*");
    const std::size_t before = jobs_of(kit, w);
    emit_event(kit_system_context(kit), "rfi.answered", Json::object());
    EXPECT_EQ(jobs_of(kit, w), before);

    // The step receives the event's data; two matching events make two runs.
    ASSERT_TRUE(db_run_statement(*kit.engine->db, "DELETE FROM docs WHERE kind = 'jobs'", {}).ok());
    set_member(kit, w.id, "trigger.event", "reports.published");
    emit_event(in_org, "reports.published", Json{{"report", "rep-1"}});
    emit_event(in_org, "reports.published", Json{{"report", "rep-2"}});
    drain(kit);
    auto runs = runs_of(kit, w.id);
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].data["trigger"], "event:reports.published");
    // The placeholder in kEcho was filled from the event of this very run: rep-1 here and rep-2 in
    // the second run.
    EXPECT_EQ(runs[0].data["steps"][0]["result"], (Json{{"report", "rep-1"}}));
    EXPECT_EQ(runs[1].data["steps"][0]["result"], (Json{{"report", "rep-2"}}));
}

TEST(WorkflowEventTest, ConditionsTurnedOffAndDisabledPeople) {
    TestKit kit = start_run_kit();
    Context admin = kit_admin_context(kit);
    Context other = kit_user_context(kit, {"editor"});
    // The pattern takes creations and deletions alike. The condition then compares the event's own
    // name, so just aois.deleted gets through.
    Document on_delete = make_workflow(
        admin, {{"name", "On delete"},
                {"trigger", {{"kind", "event"}, {"event", "aois.*"},
                             {"conditions", {{{"path", "name"}, {"op", "eq"}, {"value", "aois.deleted"}}}}}},
                {"steps", kEcho}});
    Document off = make_workflow(admin, {{"name", "Off"}, {"enabled", false},
                                         {"trigger", {{"kind", "event"}, {"event", "aois.*"}}}, {"steps", kEcho}});
    Document theirs = make_workflow(other, {{"name", "Theirs"},
                                            {"trigger", {{"kind", "event"}, {"event", "aois.*"}}}, {"steps", kEcho}});
    // Done after the workflow exists, so it was created by a person who was still active.
    set_member(kit, *other.actor.user_id, "status", "disabled");

    // The ring is closed: its last point repeats the first.
    Json square{{"type", "Polygon"}, {"coordinates", {{{0, 0}, {1, 0}, {1, 1}, {0, 1}, {0, 0}}}}};
    ::testing::internal::CaptureStderr();
    auto area = create_doc(admin, "aois", Json{{"name", "A"}, {"geometry", square}});
    ASSERT_TRUE(area.ok()) << area.error().message;
    // The creation matches "aois.*" but fails the condition on the name.
    EXPECT_EQ(jobs_of(kit, on_delete), 0u);
    ASSERT_TRUE(delete_doc(admin, "aois", area->id).ok());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    auto jobs = run_jobs_of(kit, on_delete.id);
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].data["payload"]["trigger"], "event:aois.deleted");
    // A deletion hands on the id and nothing else of the area.
    EXPECT_EQ(jobs[0].data["payload"]["event"], (Json{{"id", area->id}}));
    EXPECT_EQ(jobs_of(kit, off), 0u);
    EXPECT_EQ(jobs_of(kit, theirs), 0u);
}

// Guards the speed of the count of unfinished runs by asking SQLite for its plan instead of timing
// it.
TEST(WorkflowEventTest, TheUnfinishedRunsCountReadsTheJobIndex) {
    TestKit kit = start_run_kit();
    // The statement is the constant the module exports, so the plan belongs to that exact text.
    // The values bound are a job kind and a workflow id.
    auto plan = db_query_rows(*kit.engine->db, std::string("EXPLAIN QUERY PLAN ") + kCountRunningWorkflowJobsStatement,
                              {std::string("workflow.run"), std::string("w")});
    ASSERT_TRUE(plan.ok());
    std::string details;
    // The last column of each plan row holds the readable description, such as which index is
    // used.
    for (const auto& row : *plan) details += std::get<std::string>(row.back()) + "\n";
    // Just the start of the index name is fixed, so its ending may change. A plan that reads
    // "USING COVERING INDEX" would not match this text.
    EXPECT_NE(details.find("USING INDEX idx_docs_job_"), std::string::npos) << details;
}

}  // namespace
}  // namespace vuo
