// Manual tasks: the queue's transitions, the result forms, the finish with its event and notification, and
// writes that lose to a change saved after the action read the task.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "kernel/db/database.h"
#include "kernel/engine/access.h"
#include "kernel/engine/create.h"
#include "kernel/engine/engine.h"
#include "kernel/engine/list.h"
#include "kernel/registry/actions.h"
#include "kernel/testkit/testkit.h"
#include "modules/annotation/tasks.h"

namespace vuo {
namespace task_tests {

// Drives manual tasks from open through in_progress and submitted to done or cancelled, and looks
// at the stored task, its history, the events and the requester's notifications along the way. The
// helper act names a task by id and runs the registered action. The last two tests instead pass an
// already loaded Document to claim_task or approve_task, to imitate a caller whose reading is out
// of date. Result forms are tried without any transition, by handing a task and a result to
// check_task_result. Event receivers are opened just before the step they observe.
Json classes() { return Json::array({{{"name", "Road"}, {"shape", "line"}}, {{"name", "Busy"}, {"shape", "tag"}}}); }

Document make_project(const Context& ctx, const std::string& name) {
    auto made = create_doc(ctx, "annotation_projects", {{"name", name}, {"classes", classes()}});
    EXPECT_TRUE(made) << made.error().message;
    return *made;
}

Document make_task(const Context& ctx, Json body) {
    auto made = create_doc(ctx, "manual_tasks", std::move(body));
    EXPECT_TRUE(made) << made.error().message;
    // ASSERT cannot be used in a function that returns a value. After a failed create the failure
    // is recorded and the test goes on with an empty document.
    return made ? *made : Document{};
}

Document reload(const TestKit& kit, const std::string& id) {
    auto doc = load_doc(*kit.engine, "manual_tasks", id);
    EXPECT_TRUE(doc && *doc) << id;
    return doc && *doc ? **doc : Document{};
}

Result<Json> act(const Context& ctx, const std::string& id, const std::string& action, Json args = Json::object()) {
    return run_action(ctx, "manual_tasks", id, action, std::move(args));
}

void expect_refused(const Result<Json>& r, ErrorKind kind, const std::string& message) {
    // ASSERT in a helper leaves only the helper, so the calling test runs on after a failure here.
    ASSERT_FALSE(r) << r->dump();
    EXPECT_EQ(r.error().kind, kind);
    EXPECT_EQ(r.error().message, message);
}

std::vector<Document> notifications_of(const TestKit& kit, const std::string& user) {
    auto found = find_docs_by_field(*kit.engine, "notifications", "user", Json(user), 100);
    EXPECT_TRUE(found);
    return found ? *found : std::vector<Document>{};
}

// History records lie in the docs table beside other documents and name their subject in the doc
// field of their JSON, so this tells how many changes were recorded for one task. A failed query
// gives -1.
std::int64_t history_count(const TestKit& kit, const std::string& id) {
    auto rows = db_query_rows(*kit.engine->db,
                              "SELECT COUNT(*) FROM docs WHERE kind = 'history' AND json_extract(data, '$.doc') = ?1",
                              {id});
    EXPECT_TRUE(rows);
    return rows ? std::get<std::int64_t>((*rows)[0][0]) : -1;
}

// Reads until the receiver reports a timeout and drops events of other names, so what has been
// read once cannot be asked for again under another name.
std::vector<Event> events_named(EventReceiver& receiver, const std::string& name) {
    std::vector<Event> found;
    for (EventRead read = receiver.try_read(); read.kind != EventRead::Kind::timeout; read = receiver.try_read())
        if (read.kind == EventRead::Kind::event && read.event.name == name) found.push_back(read.event);
    return found;
}

// One task goes from open to in_progress and submitted, back to open by a rejection, and through
// claim and submit once more to done. e1 does the work and e2 judges it.
TEST(ManualTaskTest, ClaimSubmitRejectApproveWalk) {
    TestKit kit = start_test_kit();
    Context admin = kit_admin_context(kit);
    Context e1 = kit_user_context(kit, {"editor"});
    Context e2 = kit_user_context(kit, {"editor"});
    Document project = make_project(admin, "Roads");
    Document task = make_task(admin, {{"title", "Check road"}, {"project", project.id}});
    EXPECT_EQ(task.data["status"], "open");
    EXPECT_EQ(task.data["kind"], "quick");
    EXPECT_EQ(task.data["priority"], "normal");
    EXPECT_EQ(task.data["auto_accept"], false);
    EXPECT_EQ(task.data["requested_by"], *admin.actor.user_id);
    // A person cannot name the requester.
    EXPECT_FALSE(create_doc(e1, "manual_tasks", {{"title", "x"}, {"requested_by", *e1.actor.user_id}}));

    auto claimed = act(e1, task.id, "claim");
    ASSERT_TRUE(claimed) << claimed.error().message;
    EXPECT_EQ((*claimed)["status"], "in_progress");
    EXPECT_EQ((*claimed)["assignee"], *e1.actor.user_id);
    expect_refused(act(e2, task.id, "claim"), ErrorKind::conflict, "Someone else already has this task.");
    // Taken before the repeated claim: claiming a task one already holds succeeds without a write,
    // so neither the history nor updated_at may move.
    const std::int64_t records = history_count(kit, task.id);
    auto again = act(e1, task.id, "claim");
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)["updated_at"], (*claimed)["updated_at"]);
    EXPECT_EQ(history_count(kit, task.id), records);

    expect_refused(act(e2, task.id, "submit", {{"result", {{"answer", "yes"}}}}), ErrorKind::forbidden,
                   "Only the person doing this task can hand in its result.");
    auto submitted = act(e1, task.id, "submit", {{"result", {{"answer", "yes"}, {"note", nullptr}}}});
    ASSERT_TRUE(submitted) << submitted.error().message;
    EXPECT_EQ((*submitted)["status"], "submitted");

    auto rejected = act(e2, task.id, "reject", {{"note", "look again"}});
    ASSERT_TRUE(rejected) << rejected.error().message;
    EXPECT_EQ((*rejected)["status"], "open");
    // Rejection keeps the assignee and the old result although the status is open again. An open
    // task is therefore not always free: e2 is refused just below, while e1 may claim it once
    // more.
    EXPECT_EQ((*rejected)["assignee"], *e1.actor.user_id);
    EXPECT_EQ((*rejected)["review_note"], "look again");
    EXPECT_EQ((*rejected)["result"]["answer"], "yes");
    expect_refused(act(e2, task.id, "claim"), ErrorKind::conflict, "Someone else already has this task.");
    ASSERT_TRUE(act(e1, task.id, "claim"));
    ASSERT_TRUE(act(e1, task.id, "submit", {{"result", {{"answer", "no"}}}}));

    EventReceiver events = kit.engine->events.subscribe();
    auto done = act(e2, task.id, "approve");
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_EQ((*done)["status"], "done");
    // The note from the earlier rejection survives an approval that brings no note of its own.
    EXPECT_EQ((*done)["review_note"], "look again");
    const std::string completed = (*done)["completed_at"].get<std::string>();
    EXPECT_EQ(completed.size(), 24u);
    EXPECT_EQ(completed.back(), 'Z');
    auto finished = events_named(events, "annotation.task_done");
    ASSERT_EQ(finished.size(), 1u);
    EXPECT_EQ(finished[0].data, (Json{{"project", project.id}, {"task", task.id}}));
    auto told = notifications_of(kit, *admin.actor.user_id);
    // A single notification over the whole walk: the claims, the submissions and the rejection
    // told the requester nothing.
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].data["level"], "info");
    EXPECT_EQ(told[0].data["title"], "A task is done");
    EXPECT_EQ(told[0].data["body"], "\"Check road\" has been completed.");
    EXPECT_EQ(told[0].data["link"], "#/manual_tasks/" + task.id);

    // Final states refuse every action.
    expect_refused(act(admin, task.id, "cancel"), ErrorKind::conflict, "This task is done and cannot be cancelled.");
    expect_refused(act(e1, task.id, "claim"), ErrorKind::conflict, "This task is done and cannot be claimed.");
    // The holder is checked before the status: e1, who is still the assignee, hears that the task
    // is done, while e2 hears that someone else has it.
    expect_refused(act(e2, task.id, "claim"), ErrorKind::conflict, "Someone else already has this task.");
}

TEST(ManualTaskTest, ReleaseCancelAndStatusRefusals) {
    TestKit kit = start_test_kit();
    Context admin = kit_admin_context(kit);
    Context e1 = kit_user_context(kit, {"editor"});
    Context e2 = kit_user_context(kit, {"editor"});
    Document open = make_task(admin, {{"title", "Open one"}});
    expect_refused(act(admin, open.id, "approve"), ErrorKind::conflict,
                   "This task is open. Only a submitted task can be approved or rejected.");
    expect_refused(act(admin, open.id, "release"), ErrorKind::conflict, "Nobody has taken this task.");
    // Nobody holds the task, and that is judged before the status, so the refusal speaks of the
    // person and not of the open task.
    expect_refused(act(e1, open.id, "submit", {{"result", {{"answer", "yes"}}}}), ErrorKind::forbidden,
                   "Only the person doing this task can hand in its result.");

    ASSERT_TRUE(act(e1, open.id, "claim"));
    expect_refused(act(e2, open.id, "release"), ErrorKind::forbidden,
                   "Only the person doing this task, or an owner, can release it.");
    // The admin does not hold the task, so this passes by the owner's right. Clearing the assignee
    // is what lets e2 claim it next.
    auto released = act(admin, open.id, "release");
    ASSERT_TRUE(released) << released.error().message;
    EXPECT_EQ((*released)["status"], "open");
    EXPECT_TRUE((*released)["assignee"].is_null());
    auto taken = act(e2, open.id, "claim");
    ASSERT_TRUE(taken);
    EXPECT_EQ((*taken)["assignee"], *e2.actor.user_id);
    ASSERT_TRUE(act(e2, open.id, "release"));  // the assignee may give it back

    // e1 neither asked for the task nor holds it now, so cancelling is not reserved to those two.
    auto cancelled = act(e1, open.id, "cancel");
    ASSERT_TRUE(cancelled);
    EXPECT_EQ((*cancelled)["status"], "cancelled");
    expect_refused(act(e1, open.id, "cancel"), ErrorKind::conflict, "This task is cancelled and cannot be cancelled.");
    expect_refused(act(e1, open.id, "submit", {{"result", {{"answer", "yes"}}}}), ErrorKind::forbidden,
                   "Only the person doing this task can hand in its result.");

    // Auto-accepted: done at once, with one event and the requester told; without a title the body says "A task".
    Document quick = make_task(admin, {{"title", "Quick"}, {"auto_accept", true}});
    ASSERT_TRUE(act(e1, quick.id, "claim"));
    EventReceiver events = kit.engine->events.subscribe();
    auto done = act(e1, quick.id, "submit", {{"result", {{"answer", "unsure"}}}});
    ASSERT_TRUE(done) << done.error().message;
    // With auto_accept the submit does the approval's part as well: the status, the completion
    // time, the event and the notification all come from this one step.
    EXPECT_EQ((*done)["status"], "done");
    EXPECT_TRUE((*done)["completed_at"].is_string());
    auto finished = events_named(events, "annotation.task_done");
    ASSERT_EQ(finished.size(), 1u);
    EXPECT_TRUE(finished[0].data["project"].is_null());
    EXPECT_EQ(notifications_of(kit, *admin.actor.user_id).size(), 1u);

    // Made by the system: nobody to tell.
    Document by_system = make_task(system_for(admin, admin.actor.org_id, std::nullopt), {{"title", "Nobody asked"}});
    EXPECT_FALSE(by_system.data.contains("requested_by"));
    ASSERT_TRUE(act(e1, by_system.id, "claim"));
    ASSERT_TRUE(act(e1, by_system.id, "submit", {{"result", {{"answer", "no"}}}}));
    ASSERT_TRUE(act(e2, by_system.id, "approve"));
    // Finishing the system's task adds nothing: the admin stays at the one notification from
    // Quick, and the person who did the work is not told in the requester's place.
    EXPECT_EQ(notifications_of(kit, *admin.actor.user_id).size(), 1u);
    EXPECT_TRUE(notifications_of(kit, *e1.actor.user_id).empty());
}

// A kind has one refusal text for all faults in the form of its result, so the message shows the
// expected form and not which field was wrong.
TEST(ManualTaskTest, ResultFormsByKind) {
    TestKit kit = start_test_kit();
    Context admin = kit_admin_context(kit);
    const std::string quick_form =
        R"(This is a quick task, so the result must look like {"answer": "yes" or "no" or "unsure", "note": "optional"}.)";
    const std::string review_form =
        R"(This is a review task, so the result must look like {"verdict": "correct" or "incorrect" or "unsure", "corrected_class": "optional", "note": "optional"}.)";
    const std::string label_form =
        R"(This is a label task, so the result must look like {"annotations": [list of annotation ids from the task's project]}.)";
    const std::string change_form =
        R"(This is a change_detection task, so the result must look like {"changed": true or false, "class": "optional", "note": "optional", "annotations": [optional list of annotation ids]}.)";
    // A kind outside the known ones is judged by the quick form, but the message still carries the
    // kind's own name.
    const std::string other_form =
        R"(This is a survey task, so the result must look like {"answer": "yes" or "no" or "unsure", "note": "optional"}.)";
    // One list of 10,001 ids, which is too many. The refusal expected is the one about the form,
    // although no label has the id "x", so the length is judged before labels are looked up.
    Json many_ids = Json::array();
    for (int i = 0; i < 10001; ++i) many_ids.push_back("x");
    struct Case {
        const char* kind;
        Json result;
        std::string refusal;  // empty: accepted
    };
    // A note may have 4000 characters, counted as characters and not bytes: 4000 times é takes
    // 8000 bytes in UTF-8 and passes, while 4001 times a does not. Null is taken as an optional
    // field left out, but a key outside the form is refused.
    const std::vector<Case> cases = {
        {"quick", {{"answer", "maybe"}}, quick_form},
        {"quick", {{"answer", "yes"}, {"extra", 1}}, quick_form},
        {"quick", Json::array({"yes"}), quick_form},
        {"quick", Json(nullptr), quick_form},
        {"quick", {{"answer", "yes"}, {"note", std::string(4001, 'a')}}, quick_form},
        {"quick", {{"answer", "yes"}, {"note", std::string(4000, 'a')}}, ""},
        {"quick", {{"answer", "no"}, {"note", [] { std::string s; for (int i = 0; i < 4000; ++i) s += "é"; return s; }()}}, ""},
        {"quick", {{"answer", "yes"}, {"note", nullptr}}, ""},
        {"", {{"answer", "yes"}}, ""},  // no kind: judged by the quick form
        {"review", {{"verdict", "right"}}, review_form},
        {"review", {{"verdict", "incorrect"}, {"corrected_class", "Road"}, {"note", nullptr}}, ""},
        {"review", {{"verdict", "correct"}, {"corrected_class", 3}}, review_form},
        {"label", {{"annotations", "a"}}, label_form},
        {"label", {{"annotations", Json::array({1})}}, label_form},
        {"label", {{"annotations", many_ids}}, label_form},
        {"change_detection", {{"changed", "yes"}}, change_form},
        {"change_detection", {{"changed", false}, {"class", nullptr}, {"annotations", nullptr}}, ""},
        {"survey", {{"verdict", "correct"}}, other_form},
    };
    for (const Case& c : cases) {
        Json body = {{"title", "t"}};
        // Created as an ordinary quick task, because the kind is changed only in this copy in
        // memory. The check takes the kind from the document it is given, not from the store.
        Document task = make_task(admin, body);
        // A kind outside the list is stored by the system, as an older document might hold it.
        if (std::string(c.kind) == "survey") {
            task.data["kind"] = "survey";
        } else if (*c.kind) {
            task.data["kind"] = c.kind;
        } else {
            task.data.erase("kind");
        }
        // None of these tasks has a project, and the change_detection row with null annotations
        // still passes: as long as no labels are listed there, no project is needed.
        auto checked = check_task_result(admin, task, c.result);
        if (c.refusal.empty()) {
            EXPECT_TRUE(checked) << c.kind << " " << c.result.dump().substr(0, 80) << ": " << checked.error().message;
        } else {
            ASSERT_FALSE(checked) << c.kind << " " << c.result.dump().substr(0, 80);
            EXPECT_EQ(checked.error().kind, ErrorKind::invalid);
            EXPECT_EQ(checked.error().message, c.refusal) << c.result.dump().substr(0, 80);
        }
    }
}

TEST(ManualTaskTest, LabelResultsNameLabelsOfTheTaskProject) {
    TestKit kit = start_test_kit();
    Context admin = kit_admin_context(kit);
    Context e1 = kit_user_context(kit, {"editor"});
    Document roads = make_project(admin, "Roads");
    Document other = make_project(admin, "Other");
    auto label_of = [&](const Document& project) {
        auto made = create_doc(admin, "annotations", {{"project", project.id}, {"class", "Busy"}});
        EXPECT_TRUE(made) << made.error().message;
        return made->id;
    };
    const std::string own = label_of(roads);
    const std::string own2 = label_of(roads);
    const std::string foreign = label_of(other);

    Document unlinked = make_task(admin, {{"title", "No project"}, {"kind", "label"}});
    ASSERT_TRUE(act(e1, unlinked.id, "claim"));
    // Even an empty list is refused: a label task without a project has nothing that its
    // annotations could be checked against.
    expect_refused(act(e1, unlinked.id, "submit", {{"result", {{"annotations", Json::array()}}}}), ErrorKind::invalid,
                   "This task is not linked to a labeling project, so it cannot list annotations.");

    Document linked = make_task(admin, {{"title", "Label roads"}, {"kind", "label"}, {"project", roads.id}});
    ASSERT_TRUE(act(e1, linked.id, "claim"));
    // The valid label comes first in the list, so one good id does not carry the rest, and the
    // message names the bad one. A label of another project and an id that does not exist get the
    // same answer.
    for (const std::string& bad : {foreign, std::string("no-such-label")})
        expect_refused(act(e1, linked.id, "submit", {{"result", {{"annotations", Json::array({own, bad})}}}}),
                       ErrorKind::invalid, "The annotation " + bad + " was not found in this task's project.");
    // A refused result leaves the task in hand, so e1 can submit again without a new claim.
    EXPECT_EQ(reload(kit, linked.id).data["status"], "in_progress");
    auto handed = act(e1, linked.id, "submit", {{"result", {{"annotations", Json::array({own, own2})}}}});
    ASSERT_TRUE(handed) << handed.error().message;
    EXPECT_EQ((*handed)["status"], "submitted");

    // Change detection may name labels too, against the same project.
    Document change = make_task(admin, {{"title", "Changed?"}, {"kind", "change_detection"}, {"project", roads.id}});
    ASSERT_TRUE(act(e1, change.id, "claim"));
    expect_refused(act(e1, change.id, "submit", {{"result", {{"changed", true}, {"annotations", Json::array({foreign})}}}}),
                   ErrorKind::invalid, "The annotation " + foreign + " was not found in this task's project.");

    // A project of another organisation cannot be named.
    Context stranger = kit_org_context(kit, "Elsewhere");
    Document theirs = make_project(stranger, "Theirs");
    auto refused = create_doc(e1, "manual_tasks", {{"title", "x"}, {"project", theirs.id}});
    ASSERT_FALSE(refused);
    // Another organisation's project is answered as not found rather than forbidden, so the answer
    // does not tell that it exists.
    EXPECT_EQ(refused.error().kind, ErrorKind::not_found);
}

TEST(ManualTaskTest, ActionsWritingOnAStaleReadLose) {
    TestKit kit = start_test_kit();
    Context admin = kit_admin_context(kit);
    Context e1 = kit_user_context(kit, {"editor"});
    Context e2 = kit_user_context(kit, {"editor"});

    Document task = make_task(admin, {{"title", "Contested"}});
    // Read while the task is open and not refreshed afterwards; all three claims below start from
    // this copy.
    const Document seen_by_e2 = reload(kit, task.id);
    ASSERT_TRUE(claim_task(e1, seen_by_e2));
    // The copy says that the task is open, yet the claim loses, so the decision has to rest on the
    // stored task at the time of writing. A write based on the copy alone would take the task away
    // from e1.
    auto late = claim_task(e2, seen_by_e2);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().kind, ErrorKind::conflict);
    EXPECT_EQ(late.error().message, "Someone else already has this task.");
    EXPECT_EQ(reload(kit, task.id).data["assignee"], *e1.actor.user_id);
    // The same person's second claim on the stale read answers the task as it is.
    auto own = claim_task(e1, seen_by_e2);
    ASSERT_TRUE(own);
    EXPECT_EQ(own->data["assignee"], *e1.actor.user_id);

    ASSERT_TRUE(act(e1, task.id, "submit", {{"result", {{"answer", "yes"}}}}));
    const Document submitted = reload(kit, task.id);
    // The cancel falls between e2's reading and the approval, so the copy now shows a status that
    // the store no longer has.
    ASSERT_TRUE(act(e2, task.id, "cancel"));
    EventReceiver events = kit.engine->events.subscribe();
    auto approved = approve_task(e2, submitted, Json::object());
    ASSERT_FALSE(approved);
    EXPECT_EQ(approved.error().kind, ErrorKind::conflict);
    EXPECT_EQ(approved.error().message, "This task is cancelled. Only a submitted task can be approved or rejected.");
    EXPECT_EQ(reload(kit, task.id).data["status"], "cancelled");
    // The event and the notification may only follow a write that succeeded. Sent before it, they
    // would report a task as done that stays cancelled.
    EXPECT_TRUE(events_named(events, "annotation.task_done").empty());
    EXPECT_TRUE(notifications_of(kit, *admin.actor.user_id).empty());
}

TEST(ManualTaskTest, ConcurrentClaimsHaveOneWinner) {
    TestKit kit = start_test_kit();
    Context admin = kit_admin_context(kit);
    std::vector<Context> people;
    for (int i = 0; i < 8; ++i) people.push_back(kit_user_context(kit, {"editor"}));
    Document task = make_task(admin, {{"title", "Everyone wants it"}});
    for (int round = 0; round < 50; ++round) {
        // One reading is shared by all eight threads, so each starts from an open task and only
        // the write can decide between them.
        const Document open = reload(kit, task.id);
        ASSERT_EQ(open.data["status"], "open");
        std::atomic<int> winners{0};
        std::atomic<int> refused{0};
        std::vector<std::thread> threads;
        // Each thread holds its own copy of the person, while the document and the counters are
        // shared by reference, so the threads must end before this round's variables do.
        for (const Context& person : people)
            threads.emplace_back([&, person] {
                auto r = claim_task(person, open);
                if (r) ++winners;
                else if (r.error().message == "Someone else already has this task.") ++refused;
            });
        // Joined before the assertions: a failing ASSERT leaves the test, and destroying a thread
        // that is still joinable ends the whole program.
        for (auto& t : threads) t.join();
        ASSERT_EQ(winners.load(), 1) << "round " << round;
        // Refusals are counted by their text, so a loser that fails for another reason, such as a
        // database error, leaves the sum short of 7.
        ASSERT_EQ(refused.load(), 7) << "round " << round;
        // The winner may differ from round to round, so the admin releases the task as an owner.
        // This puts it back to open, which the next round requires.
        ASSERT_TRUE(act(admin, task.id, "release"));
    }
}

}  // namespace
}  // namespace vuo
