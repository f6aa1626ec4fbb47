// Collection tasks on a kit engine: their checks, the rounds the tick sends, failed rounds and the pause
// after three, the three actions, and rounds of a creator who may no longer act.
#include <gtest/gtest.h>

#include <chrono>

#include "kernel/clock.h"
#include "kernel/db/database.h"
#include "kernel/engine/create.h"
#include "kernel/engine/engine.h"
#include "kernel/engine/list.h"
#include "kernel/engine/write.h"
#include "kernel/registry/actions.h"
#include "modules/acquisition/collection.h"
#include "modules/acquisition/common.h"
#include "modules/acquisition/mod.h"
#include "tests/modules/acquisition/order_fixture.h"

using namespace vuo;
using namespace vuo::ordertest;

namespace {

// Throws instead of using ASSERT_TRUE, which works only in functions that return nothing.
// GoogleTest reports the exception as a failure of the running test, so callers can use the
// returned document without checking it.
Document make_task(const Context& ctx, const Json& data) {
    auto made = create_doc(ctx, "collection_tasks", data);
    if (!made) throw std::runtime_error("task: " + made.error().message);
    return *made;
}

// Runs one pass as the system, not as the admin, so a round sent here must take its creator from
// the task. A failed ASSERT_TRUE leaves only this helper, and the calling test goes on.
void collect(const OrderKit& k) {
    auto ran = run_due_collections(as_system(k.admin));
    ASSERT_TRUE(ran) << ran.error().message;
}

// Due at the next pass, as sqlite3 would pull it back.
void make_due(const OrderKit& k, const std::string& task_id) {
    // Writes next_run inside the stored JSON directly, past the checks and side effects of
    // update_doc, and leaves the other fields as they were. Any time in the past would do.
    ASSERT_TRUE(db_run_statement(*k.engine().db,
                                 "UPDATE docs SET data = json_set(data, '$.next_run', '2001-01-01T00:00:00.000Z') "
                                 "WHERE id = ?1",
                                 {task_id}));
}

double seconds_between(const Json& a, const Json& b) {
    auto ta = parse_time(a.get<std::string>());
    auto tb = parse_time(b.get<std::string>());
    // A time that cannot be read gives a value far outside every expected range. Callers that test
    // for "close to now" must take the absolute value first, or this large negative number would
    // pass as less than 5.
    if (!ta || !tb) return -1e18;
    return std::chrono::duration<double>(*tb - *ta).count();
}

// Positive for a time still to come, negative for one that has passed.
double seconds_from_now(const Json& t) { return seconds_between(Json(now_text()), t); }

std::vector<Document> taskings_named_like(const OrderKit& k, const std::string& name) {
    // The lookup goes by product, so it sees only optical requests, at most 1000 of them. That
    // fits the tasks in these tests, which name no product and get optical by default.
    auto all = find_docs_by_field(k.engine(), "taskings", "product", Json("optical"), 1000);
    std::vector<Document> out;
    if (!all) return out;
    for (auto& d : *all)
        if (d.data.value("name", "").rfind(name, 0) == 0) out.push_back(d);
    return out;
}

}  // namespace

TEST(CollectionTaskTest, NumbersAreCheckedOnCreateAndChange) {
    struct Case {
        Json change;
        const char* error;  // "" when it passes
    };
    const char* days = "A new round every this many days must be between 1 and 90.";
    const char* cloud = "The most cloud you accept must be between 0 and 100 percent.";
    // Both ranges include their ends: 1 and 90 days pass, 0 and 91 do not, and likewise 0 and 100
    // percent against -1 and 101.
    const std::vector<Case> cases = {
        {{{"every_days", 0}}, days},   {{{"every_days", 91}}, days}, {{{"every_days", -5}}, days},
        {{{"every_days", 1}}, ""},     {{{"every_days", 90}}, ""},   {{{"max_cloud", -1}}, cloud},
        {{{"max_cloud", 101}}, cloud}, {{{"max_cloud", 0}}, ""},     {{{"max_cloud", 100}}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.change.dump());
        // Each case carries only one of the two fields, and the other is passed as not given. The
        // key is looked for first because a constant Json must not be indexed with a key it lacks.
        auto checked = check_collection_numbers(c.change.contains("every_days") ? std::optional<Json>(c.change["every_days"])
                                                                                : std::nullopt,
                                                c.change.contains("max_cloud") ? std::optional<Json>(c.change["max_cloud"])
                                                                               : std::nullopt);
        EXPECT_EQ(checked.ok(), !*c.error);
        if (!checked) {
            EXPECT_EQ(checked.error().message, c.error);
        }
    }

    OrderKit k = start_order_kit();
    // One task takes all the changes in turn. Accepted values stay on it, but each case sets a
    // single field to a value judged on its own, so earlier cases do not affect later ones.
    Document base = make_task(k.admin, {{"name", "Base"}, {"geometry", area_p()}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.change.dump());
        Json data{{"name", "Numbers"}, {"geometry", area_p()}};
        data.update(c.change);
        auto made = create_doc(k.admin, "collection_tasks", data);
        auto changed = update_doc(k.admin, "collection_tasks", base.id, c.change);
        // Creating and changing must give the same verdict, so one loop holds both results to the
        // same expectation.
        for (const Result<Document>* r : {&made, &changed}) {
            EXPECT_EQ(r->ok(), !*c.error);
            if (!r->ok()) {
                EXPECT_EQ(r->error().kind, ErrorKind::invalid);
                EXPECT_EQ(r->error().message, c.error);
            }
        }
    }
}

TEST(CollectionTaskTest, RoundRequestAndPeriod) {
    const TimePoint at = std::chrono::system_clock::time_point(std::chrono::seconds(1792584000));  // 2026-10-21 12:00
    struct Case {
        Json every_days;
        std::int64_t seconds;
    };
    // Whole numbers are pulled into 1 to 90 days: 3 gives 3 * 86400 = 259200, 0 and -2 give one
    // day, 500 gives 90 days or 7776000. Anything that is not a whole number, including 2.5 and
    // the text "3", falls back to seven days, 604800.
    for (const Case& c : {Case{3, 259200}, Case{0, 86400}, Case{500, 7776000}, Case{-2, 86400}, Case{nullptr, 604800},
                          Case{2.5, 604800}, Case{"3", 604800}}) {
        SCOPED_TRACE(c.every_days.dump());
        EXPECT_EQ(collection_period_seconds({{"every_days", c.every_days}}), c.seconds);
    }
    // The window opens at the given time and closes one period later, here 259200 seconds or three
    // days. The name gets a middle dot, written as its two UTF-8 bytes, and the day of the round.
    // Comparing the whole object also catches a field too many.
    Json full = collection_round_request({{"name", "Harbour"},
                                          {"provider", "p1"},
                                          {"geometry", area_p()},
                                          {"product", "sar"},
                                          {"priority", "rush"},
                                          {"max_cloud", 5}},
                                         at, 259200);
    EXPECT_EQ(full, (Json{{"name", "Harbour \xC2\xB7 2026-10-21"},
                          {"provider", "p1"},
                          {"geometry", area_p()},
                          {"product", "sar"},
                          {"window_start", "2026-10-21T12:00:00.000Z"},
                          {"window_end", "2026-10-24T12:00:00.000Z"},
                          {"priority", "rush"},
                          {"max_cloud", 5}}));
    // Values of the wrong type are replaced, not passed on: the name 7 becomes "Collection" and a
    // cloud limit of 2.5 becomes 20. A missing provider or geometry is sent as null.
    Json bare = collection_round_request({{"name", 7}, {"max_cloud", 2.5}}, at, 86400);
    EXPECT_EQ(bare["name"], "Collection \xC2\xB7 2026-10-21");
    EXPECT_EQ(bare["provider"], nullptr);
    EXPECT_EQ(bare["geometry"], nullptr);
    EXPECT_EQ(bare["product"], "optical");
    EXPECT_EQ(bare["priority"], "standard");
    EXPECT_EQ(bare["max_cloud"], 20);
}

TEST(CollectionTaskTest, CreationRoundsAndTheirSchedule) {
    OrderKit k = start_order_kit();
    grant(k.admin, 1000);
    // The provider picked when none is named. The task below names none either and must end up
    // with this one.
    auto demo = choose_provider(k.admin, std::nullopt);
    ASSERT_TRUE(demo);
    auto stac = find_docs_by_field(k.engine(), "imagery_providers", "kind", Json("stac"), 1);
    ASSERT_TRUE(stac && !stac->empty());
    // Creation refuses a provider that only has archive imagery. A later update_doc does let it
    // through, and RoundsThatCannotStartOrMayNotAct builds on that.
    auto refused = create_doc(k.admin, "collection_tasks",
                              {{"name", "Archive"}, {"geometry", area_p()}, {"provider", stac->front().id}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message,
              "This provider only has archive imagery. Search and order from it instead of asking for new pictures.");

    Document task = make_task(k.admin, {{"name", "Harbour watch"}, {"geometry", area_p()}, {"every_days", 3}});
    EXPECT_EQ(task.data["status"], "active");
    EXPECT_EQ(task.data["runs"], 0);
    EXPECT_EQ(task.data["failures"], 0);
    EXPECT_EQ(task.data["provider"], demo->id);
    // A new task is due at once, so the first pass already sends a round. The five seconds allow
    // for a slow run.
    EXPECT_LT(std::abs(seconds_from_now(task.data["next_run"])), 5);

    collect(k);
    Document after = stored(k, "collection_tasks", task.id);
    EXPECT_EQ(after.data["runs"], 1);
    EXPECT_EQ(after.data["failures"], 0);
    EXPECT_EQ(after.data["message"], "Round 1 sent: Accepted by the demo provider.");
    // The next round is counted from the last one, 3 * 86400 seconds on. The difference is exact
    // because no clock reading of the test is involved.
    EXPECT_DOUBLE_EQ(seconds_between(after.data["last_run"], after.data["next_run"]), 259200);
    Document request = stored(k, "taskings", after.data["last_tasking"].get<std::string>());
    EXPECT_EQ(request.data["name"], "Harbour watch \xC2\xB7 " + now_text().substr(0, 10));
    EXPECT_EQ(request.data["status"], "accepted");
    EXPECT_DOUBLE_EQ(seconds_between(request.data["window_start"], request.data["window_end"]), 259200);
    // The pass runs as the system, yet the request belongs to the person who created the task.
    EXPECT_EQ(request.created_by, k.admin.actor.user_id);

    // Not due again until its next round; then the second round counts on.
    collect(k);
    EXPECT_EQ(stored(k, "collection_tasks", task.id).data["runs"], 1);
    make_due(k, task.id);
    collect(k);
    EXPECT_EQ(stored(k, "collection_tasks", task.id).data["runs"], 2);

    // A changed area of interest does not move the rounds: they keep the shape resolved at creation.
    auto aoi = create_doc(k.admin, "aois", {{"name", "Elsewhere"}, {"geometry", box(20, 40, 20.1, 40.1)}});
    ASSERT_TRUE(aoi) << aoi.error().message;
    ASSERT_TRUE(update_doc(k.admin, "collection_tasks", task.id, {{"aoi", aoi->id}}));
    make_due(k, task.id);
    collect(k);
    Document third = stored(k, "collection_tasks", task.id);
    EXPECT_EQ(third.data["runs"], 3);
    EXPECT_EQ(stored(k, "taskings", third.data["last_tasking"].get<std::string>()).data["geometry"], area_p());
}

TEST(CollectionTaskTest, FailedRoundsPauseAndTheActions) {
    OrderKit k = start_order_kit();
    grant(k.admin, 100);
    // Two degrees each way is tens of thousands of square kilometres, far more than the 100
    // credits can pay for, so every round of this task fails.
    Document big = make_task(k.admin, {{"name", "Big square"}, {"geometry", box(10, 47, 12, 49)}});
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE(round);
        // In round one the new task is already due. Later rounds first run a pass that must leave
        // the count alone, then pull next_run back so that the second pass fails again.
        if (round > 1) {
            collect(k);  // not due yet: six hours later
            EXPECT_EQ(stored(k, "collection_tasks", big.id).data["failures"], round - 1);
            make_due(k, big.id);
        }
        collect(k);
        Document t = stored(k, "collection_tasks", big.id);
        EXPECT_EQ(t.data["failures"], round);
        // The third failure in a row pauses the task, and the message then puts the reason for the
        // pause before the last problem.
        EXPECT_EQ(t.data["status"], round < 3 ? "active" : "paused");
        EXPECT_EQ(t.data["message"], round < 3 ? std::string("not enough credits")
                                               : "Paused after 3 failed rounds. Last problem: not enough credits");
        // A failed round is tried again after six hours, 6 * 3600 = 21600 seconds, instead of
        // after the task's usual period. The time is set on the third failure too, although the
        // task is paused by then.
        EXPECT_NEAR(seconds_from_now(t.data["next_run"]), 21600, 10);
        // A round that could not be paid for leaves no request behind, and the balance checked
        // after the loop shows that no credits were taken.
        EXPECT_TRUE(taskings_named_like(k, "Big square").empty());
    }
    EXPECT_NEAR(balance(k.admin), 100, 1e-9);

    // Resuming clears the failures as well as the pause. The task gets three new attempts, and
    // next_run moves from six hours ahead to now.
    auto resumed = run_action(k.admin, "collection_tasks", big.id, "resume", Json::object());
    ASSERT_TRUE(resumed) << resumed.error().message;
    EXPECT_EQ((*resumed)["status"], "active");
    EXPECT_EQ((*resumed)["message"], "Resumed.");
    EXPECT_EQ((*resumed)["failures"], 0);
    EXPECT_LT(std::abs(seconds_from_now((*resumed)["next_run"])), 5);
    auto paused = run_action(k.admin, "collection_tasks", big.id, "pause", Json::object());
    ASSERT_TRUE(paused);
    EXPECT_EQ((*paused)["status"], "paused");
    EXPECT_EQ((*paused)["message"], "Paused.");
    // A paused task is not started by the tick.
    make_due(k, big.id);
    collect(k);
    // The credits are still too few, so a round started by that pass would have raised this to 1.
    EXPECT_EQ(stored(k, "collection_tasks", big.id).data["failures"], 0);

    // run_now on a task paused by hand: a failure makes it active with one failure; a success leaves it paused.
    auto failed = run_action(k.admin, "collection_tasks", big.id, "run_now", Json::object());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "not enough credits");
    // The action returns an error, but what it recorded on the task stays: the failure is counted
    // and saved even though the caller sees a refusal.
    Document after = stored(k, "collection_tasks", big.id);
    EXPECT_EQ(after.data["status"], "active");
    EXPECT_EQ(after.data["failures"], 1);

    Document small = make_task(k.admin, {{"name", "Harbour watch"}, {"geometry", area_p()}});
    collect(k);
    ASSERT_TRUE(run_action(k.admin, "collection_tasks", small.id, "pause", Json::object()));
    auto now = run_action(k.admin, "collection_tasks", small.id, "run_now", Json::object());
    ASSERT_TRUE(now) << now.error().message;
    // One round from the pass before the pause and one from run_now.
    EXPECT_EQ((*now)["runs"], 2);
    EXPECT_EQ((*now)["status"], "paused");
}

TEST(CollectionTaskTest, RoundsThatCannotStartOrMayNotAct) {
    OrderKit k = start_order_kit();
    grant(k.admin, 1000);

    // A round whose request cannot be created changes nothing, at every pass.
    auto stac = find_docs_by_field(k.engine(), "imagery_providers", "kind", Json("stac"), 1);
    ASSERT_TRUE(stac && !stac->empty());
    Document moved = make_task(k.admin, {{"name", "Moved"}, {"geometry", area_p()}});
    // The result is kept for its updated_at, which the loop compares to show that later passes do
    // not write to this task.
    Document changed = *update_doc(k.admin, "collection_tasks", moved.id, {{"provider", stac->front().id}});
    // An unreadable next round holds back only its own task.
    Document broken = make_task(k.admin, {{"name", "Broken"}, {"geometry", area_p()}});
    // "soon" is not a time that can be read, so the pass cannot tell whether this task is due.
    ASSERT_TRUE(db_run_statement(*k.engine().db,
                                 "UPDATE docs SET data = json_set(data, '$.next_run', 'soon') WHERE id = ?1",
                                 {broken.id}));
    // The rounds of a creator who was disabled are not sent, and count as failures.
    Context member = kit_user_context(k.kit, {"owner"});
    Document left = make_task(member, {{"name", "Left"}, {"geometry", area_p()}});
    ASSERT_TRUE(db_run_statement(*k.engine().db,
                                 "UPDATE docs SET data = json_set(data, '$.status', 'disabled') WHERE id = ?1",
                                 {*member.actor.user_id}));
    // A sound task beside the three troubled ones. Its count must rise with every pass, which
    // shows that the others do not stop the pass.
    Document fine = make_task(k.admin, {{"name", "Fine"}, {"geometry", area_p()}});

    const char* gone = "The person who set up this collection task can no longer use it. Set up a new collection task.";
    for (int i = 1; i <= 3; ++i) {
        SCOPED_TRACE(i);
        // Only these two are pulled back. Left waits six hours after a failure and Fine a whole
        // period after a success, while Moved stays due because nothing about it changes, and
        // Broken must keep its unreadable time.
        make_due(k, left.id);
        make_due(k, fine.id);
        ::testing::internal::CaptureStderr();
        collect(k);
        // Ends the capture started before the pass. It has to happen in every turn of the loop,
        // since GoogleTest allows only one capture of stderr at a time.
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("acquire.collect: " + broken.id + ": "), std::string::npos) << err;
        EXPECT_NE(err.find("acquire.collect: " + left.id + ": " + gone), std::string::npos) << err;
        Document m = stored(k, "collection_tasks", moved.id);
        // An unchanged updated_at means the row was not written at all. Unlike a failed round, one
        // whose request cannot be created is not counted, so this task is never paused for it.
        EXPECT_EQ(m.updated_at, changed.updated_at);
        EXPECT_EQ(m.data["runs"], 0);
        EXPECT_EQ(m.data["failures"], 0);
        EXPECT_EQ(stored(k, "collection_tasks", fine.id).data["runs"], i);
        Document l = stored(k, "collection_tasks", left.id);
        // Here a round that may not be sent does count as a failure, so the task pauses on the
        // third pass like one that lacks credits.
        EXPECT_EQ(l.data["failures"], i);
        EXPECT_EQ(l.data["status"], i < 3 ? "active" : "paused");
    }
    EXPECT_EQ(stored(k, "collection_tasks", left.id).data["message"],
              std::string("Paused after 3 failed rounds. Last problem: ") + gone);
    EXPECT_TRUE(taskings_named_like(k, "Left").empty());
    EXPECT_TRUE(taskings_named_like(k, "Moved").empty());
}

TEST(CollectionTaskTest, ActionsAndTicksAsDeclared) {
    OrderKit k = start_order_kit();
    const Registry& reg = k.engine().registry;
    struct Want {
        const char* resource;
        const char* action;
        const char* title;
        const char* help;
    };
    const std::vector<Want> wants = {
        {"taskings", "submit", "Send request", "Sends the request. The credits are taken now."},
        {"taskings", "cancel", "Cancel request", "Stops the request and gives the credits back."},
        {"collection_tasks", "pause", "Pause", "Stops new rounds until you resume."},
        {"collection_tasks", "resume", "Resume", "Starts rounds again, the next one right away."},
        {"collection_tasks", "run_now", "Run a round now", "Sends this round's request now instead of waiting."},
    };
    for (const char* resource : {"taskings", "collection_tasks"}) {
        const Resource* r = reg.resource(resource);
        ASSERT_NE(r, nullptr);
        // Each action becomes one "name|title|help" text. The lists are compared whole and in
        // order, so a missing, additional or moved action fails as well as a changed wording. Rows
        // in the table must follow the order in which the actions are declared.
        std::vector<std::string> got, want;
        for (const Action& a : r->actions) got.push_back(a.name + "|" + a.title + "|" + a.help);
        for (const Want& w : wants)
            if (std::string(w.resource) == resource) want.push_back(std::string(w.action) + "|" + w.title + "|" + w.help);
        EXPECT_EQ(got, want) << resource;
        // None of these actions names a permission of its own.
        for (const Action& a : r->actions) EXPECT_FALSE(a.permission) << a.name;
    }
    // The two ticks must not be found among the job kinds: looking up either name gives a null
    // pointer.
    for (const char* tick : {"acquire.advance", "acquire.collect"}) EXPECT_EQ(reg.job_kind(tick), nullptr) << tick;
}
