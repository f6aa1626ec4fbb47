// Auto model runs on the kit's engine: the settings check, start and its claim, the search job and its
// leaderboard, the saved model, the actions, the reset of stale results, credits and secrecy.
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

#include "kernel/db/database.h"
#include "kernel/engine/access.h"
#include "kernel/engine/create.h"
#include "kernel/engine/engine.h"
#include "kernel/engine/list.h"
#include "kernel/engine/statements.h"
#include "kernel/engine/write.h"
#include "kernel/jobs/queue.h"
#include "kernel/jobs/runner.h"
#include "kernel/registry/commands.h"
#include "kernel/testkit/run_now.h"
#include "modules/amd/actions.h"
#include "tests/modules/amd/amd_fixture.h"
#include "tests/modules/credits/credits_fixture.h"
#include "tests/modules/models/model_jobs_fixture.h"

namespace vuo {
namespace {

using namespace vuo::testing;

// Takes auto model runs from their settings check to the leaderboard and the saved model. A run is
// created as a draft, `start` claims it and queues a job, and draining the queue fits the
// candidates, ranks them by score and writes the outcome back to the run document. The tests
// therefore read the stored run again after the job, since the answer of `start` is given before
// the results are known. Later tests build their own kit to switch billing or to hook the queue,
// and some write SQL directly to reach a state at a chosen moment.
constexpr int kConflict = static_cast<int>(ErrorKind::conflict);
// `amd_action` hands a refusal back as JSON, with the text under `refused` and the error kind as a
// number under `kind`, so the enum values are cast to int once for these comparisons.
constexpr int kInvalid = static_cast<int>(ErrorKind::invalid);

// Members are built in the order they are declared and each needs the one before: the kit gives
// the admin context, which creates the source. GoogleTest makes a new fixture object for each
// test, so a changed source or a started run never reaches the next test.
struct AmdRunKit : ::testing::Test {
    TestKit kit = model_jobs_kit();
    Context admin = kit_admin_context(kit);
    Document trees = model_jobs_source(admin, "Trees", amd_tree_rows(100));

    // Reads the document afresh on each call. A `Document` fetched before a job ran is a copy and
    // does not follow what the job writes later.
    Document stored(const std::string& kind, const std::string& id) { return model_jobs_stored(kit, kind, id); }
    std::int64_t count(const std::string& sql) {
        auto rows = db_query_rows(*kit.engine->db, sql, {});
        EXPECT_TRUE(rows) << sql;
        return rows && !rows->empty() ? std::get<std::int64_t>((*rows)[0][0]) : -1;
    }
};

// Settings are checked when the run is created, so a bad one is refused by `create_doc` before any
// job exists. The table covers both sides of each limit, and the sources built after it cover
// messages that depend on the columns.
TEST_F(AmdRunKit, SettingsAreCheckedAgainstTheSource) {
    Document small = model_jobs_source(admin, "Small", amd_tree_rows(19));
    // An empty `error` means the body must be accepted; otherwise the message must match in full,
    // as the wording is part of what is checked.
    struct Case {
        const char* name;
        Json body;
        std::string error;  // empty: passes
    };
    const Json base = {{"name", "r"}, {"source", trees.id}, {"target", "kind"}};
    // Copies the valid base and replaces or adds only the given keys, so each row of the table
    // differs from a passing body in what it names. It cannot remove a key, which is why the rows
    // without a target or a source spell out their whole body.
    auto with = [&base](Json extra) {
        Json b = base;
        for (const auto& item : extra.items()) b[item.key()] = item.value();
        return b;
    };
    // The limits are inclusive: budgets 1 and 20 and holdouts 0.1 and 0.5 pass, while 0, 21, 0.09
    // and 0.51 fail. With features `zz` and `kind` both entries are wrong, and the first one
    // decides the message. Features may also be one text split at commas, and `girth, ,height,`
    // passes although it has a blank part and a trailing comma.
    const Case cases[] = {
        {"19 rows", with({{"source", small.id}}), "this source has 19 rows. At least 20 are needed to learn something reliable"},
        {"budget 0", with({{"budget", 0}}), "the budget must be a whole number from 1 to 20"},
        {"budget 21", with({{"budget", 21}}), "the budget must be a whole number from 1 to 20"},
        {"budget 1", with({{"budget", 1}}), ""},
        {"budget 20", with({{"budget", 20}}), ""},
        {"holdout 0.09", with({{"holdout", 0.09}}), "the share of rows kept back for scoring must be between 0.1 and 0.5"},
        {"holdout 0.51", with({{"holdout", 0.51}}), "the share of rows kept back for scoring must be between 0.1 and 0.5"},
        {"holdout 0.1", with({{"holdout", 0.1}}), ""},
        {"holdout 0.5", with({{"holdout", 0.5}}), ""},
        {"no target", Json{{"name", "r"}, {"source", trees.id}}, "choose the column to predict"},
        {"blank target", with({{"target", "  "}}), "choose the column to predict"},
        {"unknown target", with({{"target", "zz"}}), "`zz` is not a column of this source. Its columns are: girth, height, kind, name"},
        {"regression on text", with({{"task", "regression"}}),
         "`kind` holds text, so it cannot be estimated as a number. Choose the classification task instead"},
        {"classification on numbers", with({{"target", "height"}}), ""},
        {"target among features", with({{"target", "height"}, {"features", {"height"}}}),
         "the column to predict cannot also be one of the columns to learn from"},
        {"text feature", with({{"target", "height"}, {"features", {"name"}}}),
         "`name` does not hold numbers, so it cannot be learned from. Remove it or choose another column"},
        {"unknown feature first", with({{"features", {"zz", "kind"}}}),
         "`zz` is not a column of this source. Its columns are: girth, height, kind, name"},
        {"features as text", with({{"features", "girth, ,height,"}}), ""},
        {"no source", Json{{"name", "r"}, {"target", "kind"}}, "auto model run: \"source\" is required"},
        {"unknown source", with({{"source", "nope"}}), "source not found"},
    };
    for (const Case& c : cases) {
        auto made = create_doc(admin, "amd_runs", c.body);
        if (c.error.empty()) {
            // GoogleTest evaluates the streamed text only when the check fails, so `made.error()`
            // is not touched on a successful result.
            EXPECT_TRUE(made) << c.name << ": " << made.error().message;
        } else {
            // Stops here if the body was accepted, because the next line reads an error that a
            // successful result does not have.
            ASSERT_FALSE(made) << c.name;
            EXPECT_EQ(made.error().message, c.error) << c.name;
        }
    }

    // Only numbers besides the target: nothing left to learn from.
    Document one = model_jobs_source(admin, "One", [] {
        // `k` alternates between two letters and `w` is a different word in each row, so both
        // columns hold text. There are exactly 20 rows, so the minimum row count is met and the
        // refusal has to come from the lack of number columns.
        std::vector<Json> rows;
        for (int i = 0; i < 20; ++i) rows.push_back(Json{{"k", i % 2 ? "a" : "b"}, {"w", "word" + std::to_string(i)}});
        return rows;
    }());
    auto bare = create_doc(admin, "amd_runs", Json{{"name", "r"}, {"source", one.id}, {"target", "k"}});
    ASSERT_FALSE(bare);
    EXPECT_EQ(bare.error().message, "this source has no number columns to learn from besides the one to predict");

    // The not-a-column message names at most 15 columns.
    std::vector<Json> wide;
    for (int i = 0; i < 20; ++i) {
        Json row = {{"kind", i % 2 ? "a" : "b"}};
        // Starting the names at 10 keeps them all at two digits, so sorting them as text gives the
        // same order as counting. The source has 19 columns, c10 to c27 and `kind`, and a list cut
        // at 15 ends with c24.
        for (int c = 0; c < 18; ++c) row["c" + std::to_string(10 + c)] = i * c;
        wide.push_back(row);
    }
    Document many = model_jobs_source(admin, "Wide", wide);
    auto unknown = create_doc(admin, "amd_runs", Json{{"name", "r"}, {"source", many.id}, {"target", "zz"}});
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message,
              "`zz` is not a column of this source. Its columns are: c10, c11, c12, c13, c14, c15, c16, c17, c18, c19, "
              "c20, c21, c22, c23, c24");

    // The spaces around the target are accepted when the column is looked up, yet the stored
    // setting keeps them as typed. The other fields checked below were not given, apart from the
    // budget, and show the defaults.
    Document oaks = amd_run(admin, {{"name", "Oaks"}, {"source", trees.id}, {"target", " kind "}, {"budget", 1}});
    EXPECT_EQ(oaks.data["status"], "draft");
    EXPECT_EQ(oaks.data["kind"], "table");
    EXPECT_EQ(oaks.data["task"], "classification");
    EXPECT_EQ(oaks.data["holdout"], 0.25);
    EXPECT_EQ(oaks.data["save_best"], true);
    EXPECT_EQ(oaks.data["sensitivity"], 0);
    EXPECT_EQ(oaks.data["target"], " kind ");
}

// Follows one run through its whole life: claimed and queued, protected while it waits, executed,
// ranked, saved as a model and announced. Running it again at the end shows that the outcome is
// repeatable.
TEST_F(AmdRunKit, ARunTriesItsPlanRanksTheTriesAndSavesTheBest) {
    Document run = amd_run(admin, {{"name", "Oaks"}, {"source", trees.id}, {"target", " kind "}, {"budget", 1}});
    Json job = amd_action(admin, run.id, "start");
    ASSERT_FALSE(job.contains("refused")) << job.dump();
    EXPECT_EQ(job["kind"], "amd.run");
    EXPECT_EQ(job["status"], "queued");
    EXPECT_EQ(job["title"], "Auto models: Oaks");
    // The claim already puts the run in its waiting state before any job has run: an empty list of
    // trials, no finish time and a link to the job that will fill them in.
    Document queued = stored("amd_runs", run.id);
    EXPECT_EQ(queued.data["status"], "queued");
    EXPECT_EQ(queued.data["trials"], Json::array());
    EXPECT_EQ(queued.data["message"], "Waiting to start");
    EXPECT_TRUE(queued.data["finished_at"].is_null());
    EXPECT_EQ(queued.data["job"], job["id"]);

    // The second start is refused on the run's status, with the conflict kind, so a double press
    // cannot queue two jobs.
    Json again = amd_action(admin, run.id, "start");
    EXPECT_EQ(again["refused"], "this run is already queued or running");
    EXPECT_EQ(again["kind"], kConflict);
    // Settings are locked while a job is pending, because the job would otherwise work from values
    // other than those the start was given.
    auto changed = update_doc(admin, "amd_runs", run.id, Json{{"budget", 2}});
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().kind, ErrorKind::conflict);
    EXPECT_EQ(changed.error().message, "this run is queued or running and cannot be changed now. Cancel it first");
    // Even the admin cannot queue this kind of job directly. A job made that way would skip the
    // claim that `start` makes on the run.
    auto by_hand = enqueue_job(admin, "amd.run", "x", Json{{"run", run.id}}, std::nullopt, false);
    ASSERT_FALSE(by_hand);
    EXPECT_EQ(by_hand.error().message, "this job starts only from its own button or command, not by hand");

    ASSERT_TRUE(run_jobs_now(kit));
    Document ran = stored("jobs", job["id"]);
    // Must hold before the run is read: a failed job leaves no model id, and turning a JSON null
    // into a `std::string` throws.
    ASSERT_EQ(ran.data["status"], "succeeded") << ran.data.dump();
    Document done = stored("amd_runs", run.id);
    const std::string model_id = done.data["model"];
    // The job's result carries the number of trials, while the run document holds the full list of
    // them.
    EXPECT_EQ(ran.data["result"], (Json{{"model", model_id}, {"run", run.id}, {"trials", 2}}));
    EXPECT_EQ(done.data["status"], "done");
    const Json& trials = done.data["trials"];
    ASSERT_EQ(trials.size(), 2u);
    std::set<std::string> kinds;
    for (const Json& t : trials) {
        // The JSON text is compared by position to pin the key order: architecture, metrics,
        // params, score, seconds. That is alphabetical, so the stored text does not depend on the
        // order in which the fields were set.
        EXPECT_EQ(t.dump().find(R"({"architecture":)"), 0u);
        EXPECT_LT(t.dump().find(R"("metrics":)"), t.dump().find(R"("params":)"));
        EXPECT_LT(t.dump().find(R"("score":)"), t.dump().find(R"("seconds":)"));
        // The default holdout of 0.25 keeps back 25 of the 100 rows for scoring and leaves 75 to
        // learn from.
        EXPECT_EQ(t["metrics"]["n_train"], 75);
        EXPECT_EQ(t["metrics"]["n_test"], 25);
        EXPECT_GE(t["seconds"].get<double>(), 0.0);
        // Which candidate wins depends on the scores, so the plan is compared as a set and not in
        // leaderboard order. A budget of 1 gives one logistic and one nearest candidate.
        kinds.insert(t["architecture"].get<std::string>() + " " + t["params"].dump());
    }
    EXPECT_EQ(kinds, (std::set<std::string>{R"(logistic {"epochs":300,"l2":0.0,"learning_rate":0.1})", R"(nearest {"k":3})"}));
    // The first trial is the winner, and the checks on `best`, the message and the saved model all
    // lean on this order.
    EXPECT_GE(trials[0]["score"].get<double>(), trials[1]["score"].get<double>());
    EXPECT_EQ(done.data["best"], (Json{{"architecture", trials[0]["architecture"]}, {"metric", "accuracy"},
                                       {"params", trials[0]["params"]}, {"score", trials[0]["score"]}}));
    const std::string message = done.data["message"];
    EXPECT_TRUE(std::regex_match(message, std::regex(R"(Tried 2 choices\. Best: (logistic|nearest) with accuracy [0-9]\.[0-9]{3})")))
        << message;
    EXPECT_TRUE(done.data["started_at"].is_string());
    EXPECT_TRUE(done.data["finished_at"].is_string());

    Document model = stored("models", model_id);
    EXPECT_EQ(model.data["name"], "Oaks (best)");
    EXPECT_EQ(model.data["description"],
              "The best model found by the auto run Oaks. Its scores are from rows it did not learn from.");
    // A trial names its architecture while a model stores the architecture's id, so the name has
    // to be looked up before the two can be compared.
    auto arch = find_docs_by_field(*kit.engine, "architectures", "name", trials[0]["architecture"], 1);
    ASSERT_TRUE(arch && arch->size() == 1);
    EXPECT_EQ(model.data["architecture"], arch->front().id);
    EXPECT_EQ(model.data["params"], trials[0]["params"]);
    // No features were chosen, so the model uses the number columns other than the target; `name`
    // is text and is left out. The target is saved here without the spaces that the run's own
    // setting keeps.
    EXPECT_EQ(model.data["features"], (Json{"girth", "height"}));
    EXPECT_EQ(model.data["target"], "kind");
    EXPECT_EQ(model.data["trained_on"], trees.id);
    EXPECT_EQ(model.data["status"], "ready");
    EXPECT_EQ(model.data["version"], 1);
    // The saved model takes the winner's held-out scores unchanged and adds the id of the run they
    // came from.
    Json metrics = trials[0]["metrics"];
    metrics["from_auto_run"] = run.id;
    EXPECT_EQ(model.data["metrics"], metrics);
    // Notifications are filtered by title, so others sent to the same user do not disturb the
    // count of exactly one.
    std::vector<Json> finished;
    for (const Document& note : notifications_for(kit, *admin.actor.user_id))
        if (note.data["title"] == "Your auto model run finished") finished.push_back(note.data);
    ASSERT_EQ(finished.size(), 1u);
    EXPECT_EQ(finished[0]["link"], "#/amd/" + run.id);
    EXPECT_EQ(finished[0]["body"], message);
    EXPECT_EQ(finished[0]["level"], "success");

    // The same data gives the same leaderboard.
    Document second = amd_start_and_run(kit, admin, run.id);
    // Seconds are stripped first because fitting time differs from run to run; the scores,
    // parameters and order must not.
    EXPECT_EQ(amd_trials_without_time(second.data["trials"]), amd_trials_without_time(trials));
    EXPECT_EQ(second.data["best"], done.data["best"]);
    // The first model is still stored under the plain name, so the second run adds a number to its
    // own and does not overwrite it.
    EXPECT_EQ(stored("models", second.data["model"]).data["name"], "Oaks (best) (2)");
}

// The budget is not simply the number of trials. Classification with budget 8 tries 8 logistic and
// 4 nearest candidates, 12 in all, while regression with budget 2 tries 2 linear ones.
TEST_F(AmdRunKit, BudgetsAndTasksChooseTheCandidates) {
    Document wide = amd_run(admin, {{"name", "Wide"}, {"source", trees.id}, {"target", "kind"}, {"budget", 8}});
    Document done = amd_start_and_run(kit, admin, wide.id);
    ASSERT_EQ(done.data["status"], "done") << done.data["message"];
    int logistic = 0, nearest = 0;
    // The conditional picks one of the two counters itself, not its value, and the increment then
    // applies to that counter.
    for (const Json& t : done.data["trials"]) (t["architecture"] == "logistic" ? logistic : nearest)++;
    EXPECT_EQ(logistic, 8);
    EXPECT_EQ(nearest, 4);

    Document tall = amd_run(admin, {{"name", "Tall"}, {"source", trees.id}, {"target", "height"}, {"task", "regression"},
                                    {"budget", 2}, {"save_best", false}});
    Document measured = amd_start_and_run(kit, admin, tall.id);
    ASSERT_EQ(measured.data["status"], "done") << measured.data["message"];
    std::set<std::string> params;
    for (const Json& t : measured.data["trials"]) {
        EXPECT_EQ(t["architecture"], "linear");
        params.insert(t["params"].dump());
    }
    // The two regression candidates differ only in `l2`. The failed-fit test builds on this same
    // pair.
    EXPECT_EQ(params, (std::set<std::string>{R"({"l2":0.0})", R"({"l2":0.01})"}));
    EXPECT_EQ(measured.data["best"]["metric"], "r2");
    EXPECT_NE(measured.data["message"].get<std::string>().find(" with r2 "), std::string::npos);
    // With `save_best` off the run still ranks its trials and names a best one, but no model is
    // made.
    EXPECT_TRUE(measured.data["model"].is_null());
}

// Each action depends on the run's status: saving needs a finished run without a model, cancelling
// needs a queued or running one. The last part checks which rights a start asks for.
TEST_F(AmdRunKit, ActionsRefuseWhatTheRunCannotDo) {
    Document run = amd_run(admin, {{"name", "Oaks"}, {"source", trees.id}, {"target", "kind"}, {"budget", 1}});
    Json draft_save = amd_action(admin, run.id, "save_model");
    EXPECT_EQ(draft_save["refused"], "only a finished run can save its best model");
    // A draft is the wrong kind of run for saving and gives `invalid`; a best model that is
    // already saved gives `conflict`. Callers can tell the two apart without reading the text.
    EXPECT_EQ(draft_save["kind"], kInvalid);
    EXPECT_EQ(amd_action(admin, run.id, "cancel")["refused"], "only a queued or running run can be cancelled");
    ASSERT_EQ(amd_start_and_run(kit, admin, run.id).data["status"], "done");
    Json saved_twice = amd_action(admin, run.id, "save_model");
    EXPECT_EQ(saved_twice["refused"], "the best model of this run is already saved");
    EXPECT_EQ(saved_twice["kind"], kConflict);
    EXPECT_EQ(amd_action(admin, run.id, "cancel")["refused"], "only a queued or running run can be cancelled");

    Document waiting = amd_run(admin, {{"name", "Waiting"}, {"source", trees.id}, {"target", "kind"}, {"budget", 1}});
    Json job = amd_action(admin, waiting.id, "start");
    // The job has not begun, so the cancel settles the job and the run at once and no worker is
    // needed to finish it.
    EXPECT_EQ(amd_action(admin, waiting.id, "cancel"), (Json{{"cancelling", true}, {"run", waiting.id}}));
    EXPECT_EQ(stored("jobs", job["id"]).data["status"], "cancelled");
    Document cancelled = stored("amd_runs", waiting.id);
    EXPECT_EQ(cancelled.data["status"], "cancelled");
    EXPECT_EQ(cancelled.data["message"], "Cancelled before it started");

    // Without saving at the end the model comes from the button, refitted on every row.
    Document later = amd_run(admin, {{"name", "Later"}, {"source", trees.id}, {"target", "kind"}, {"budget", 1},
                                     {"save_best", false}});
    Document done = amd_start_and_run(kit, admin, later.id);
    ASSERT_EQ(done.data["status"], "done");
    EXPECT_TRUE(done.data["model"].is_null());
    Json saved = amd_action(admin, later.id, "save_model");
    ASSERT_TRUE(saved.contains("model")) << saved.dump();
    Document model = stored("models", saved["model"]);
    EXPECT_EQ(model.data["name"], "Later (best)");
    // The fit behind the button uses every row, so it leaves none to score on. The model therefore
    // reports the scores of the winning trial, from rows that trial had not seen.
    Json metrics = done.data["trials"][0]["metrics"];
    metrics["from_auto_run"] = later.id;
    EXPECT_EQ(model.data["metrics"], metrics);
    EXPECT_EQ(stored("amd_runs", later.id).data["model"], saved["model"]);

    // Starting with saving off needs no right to write models; with it on, it does.
    ASSERT_TRUE(create_doc(admin, "roles", {{"name", "searchers"}, {"perms", {"amd:*", "amd_runs:*", "sources:read", "jobs:*"}}}));
    // This role has no models right at all, so finishing the run with saving off shows that the
    // right is not asked for needlessly.
    Context searcher = kit_user_context(kit, {"searchers"});
    Document theirs = amd_run(searcher, {{"name", "Theirs"}, {"source", trees.id}, {"target", "kind"}, {"budget", 1},
                                         {"save_best", false}});
    EXPECT_EQ(amd_start_and_run(kit, searcher, theirs.id).data["status"], "done");
    ASSERT_TRUE(update_doc(searcher, "amd_runs", theirs.id, Json{{"save_best", true}}));
    // The missing right is found at the start, not after the fits are done and only the save is
    // left.
    EXPECT_EQ(amd_action(searcher, theirs.id, "start")["refused"], "you are not allowed to do this (models:write)");
}

// Results belong to the settings that produced them. A person's edit clears them only when it
// changes one of those settings.
TEST_F(AmdRunKit, ChangesByPeopleResetStaleResults) {
    Document run = amd_run(admin, {{"name", "Oaks"}, {"source", trees.id}, {"target", "kind"}, {"budget", 1}});
    Document done = amd_start_and_run(kit, admin, run.id);
    ASSERT_EQ(done.data["status"], "done");
    // The first change touches only the label of the run, and the second writes the budget it
    // already has. Neither makes the trials out of date, so the status, leaderboard and model link
    // must all stay.
    for (const Json& change : {Json{{"name", "Oaks 2"}}, Json{{"budget", 1}}}) {
        ASSERT_TRUE(update_doc(admin, "amd_runs", run.id, change)) << change.dump();
        Document now = stored("amd_runs", run.id);
        EXPECT_EQ(now.data["status"], "done") << change.dump();
        EXPECT_EQ(now.data["trials"], done.data["trials"]);
        EXPECT_EQ(now.data["best"], done.data["best"]);
        EXPECT_EQ(now.data["model"], done.data["model"]);
    }
    // Going from 1 to 2 changes which candidates would be tried, so the run falls back to a draft
    // and loses its trials, best entry and model link.
    ASSERT_TRUE(update_doc(admin, "amd_runs", run.id, Json{{"budget", 2}}));
    Document reset = stored("amd_runs", run.id);
    EXPECT_EQ(reset.data["status"], "draft");
    EXPECT_EQ(reset.data["trials"], Json::array());
    EXPECT_TRUE(reset.data["best"].is_null());
    EXPECT_TRUE(reset.data["model"].is_null());
    EXPECT_EQ(reset.data["message"], "The settings changed. Start the run again.");
    // The link to the earlier job survives the reset, so its record can still be found from the
    // run.
    EXPECT_EQ(reset.data["job"], done.data["job"]);
    auto bad = update_doc(admin, "amd_runs", run.id, Json{{"target", "zz"}});
    ASSERT_FALSE(bad);
    // A refused update must leave the stored document as it was, not half changed.
    EXPECT_EQ(stored("amd_runs", run.id).data["target"], "kind");
}

// A candidate whose fit fails is left out of the leaderboard, and the run goes on with the rest.
// Only when no candidate survives does the run fail, with the fit's own message.
TEST_F(AmdRunKit, FailedFitsLeaveNoTrialAndAllFailedFailTheRun) {
    // Two columns that always agree: the plain least-squares fit cannot tell them apart, a ridge fit can.
    std::vector<Json> rows;
    // `b` is always exactly twice `a`, so countless pairs of weights fit equally well. With `l2`
    // 0.0 the equations have no single solution, while 0.01 makes them solvable. The `i % 3` term
    // keeps `y` from being an exact line.
    for (int i = 0; i < 40; ++i) rows.push_back(Json{{"a", i % 7}, {"b", 2 * (i % 7)}, {"y", 3.0 * (i % 7) + (i % 3)}});
    Document twins = model_jobs_source(admin, "Twins", rows);
    // Budget 2 tries `l2` 0.0 and 0.01, and only the second one can be fitted. The run below with
    // budget 1 has just the 0.0 candidate, so nothing is left to rank.
    Document one = amd_run(admin, {{"name", "One"}, {"source", twins.id}, {"target", "y"}, {"task", "regression"}, {"budget", 2}});
    Document survived = amd_start_and_run(kit, admin, one.id);
    ASSERT_EQ(survived.data["status"], "done") << survived.data["message"];
    ASSERT_EQ(survived.data["trials"].size(), 1u);
    EXPECT_EQ(survived.data["trials"][0]["params"].dump(), R"({"l2":0.01})");

    Document none = amd_run(admin, {{"name", "None"}, {"source", twins.id}, {"target", "y"}, {"task", "regression"}, {"budget", 1}});
    Document failed = amd_start_and_run(kit, admin, none.id);
    EXPECT_EQ(failed.data["status"], "failed");
    EXPECT_EQ(failed.data["message"],
              "two of the columns carry the same information, or one column never changes. Remove the repeated column "
              "and try again.");
    EXPECT_TRUE(failed.data["finished_at"].is_string());
}

// Covers the ways a charge can end: kept after success, given back after a failure or a cancel,
// and never made when the job refuses early.
TEST(AmdCreditsTest, RunsArePaidAndRefundedLikeEveryPaidJob) {
    TestKit kit = model_jobs_kit(true);
    model_jobs_prices(kit);
    Context admin = kit_admin_context(kit);
    Document trees = model_jobs_source(admin, "Trees", amd_tree_rows(100));
    // Finds the ledger entries that carry a run's id in `ref`. The `contains` check has to come
    // first, because `[]` on a constant JSON object must not be used with a key that is absent.
    auto ledger_for = [&kit](const std::string& ref) {
        std::vector<Document> out;
        for (const Document& d : ledger_docs(kit, kit.org))
            if (d.data.contains("ref") && d.data["ref"] == ref) out.push_back(d);
        return out;
    };

    Document paid = amd_run(admin, {{"name", "Paid"}, {"source", trees.id}, {"target", "kind"}, {"budget", 1}});
    ASSERT_EQ(amd_start_and_run(kit, admin, paid.id).data["status"], "done");
    auto debit = ledger_for(paid.id);
    ASSERT_EQ(debit.size(), 1u);
    EXPECT_EQ(debit[0].data["reason"], "Credits for model.train");
    // The charges here grow with rows times candidates, at 0.001 each: 100 rows and 2 candidates
    // give 0.2, 40 rows and 2 give 0.08, and 100 rows and 10 give 1.0.
    EXPECT_DOUBLE_EQ(debit[0].data["delta"].get<double>(), -0.2);

    // One value in the answer column: the table refuses after the charge, which comes back.
    std::vector<Json> same = amd_tree_rows(40);
    // Two rows or a hundred, a column with one answer offers nothing to tell apart, but this is
    // found only once the job has read the table.
    for (Json& row : same) row["kind"] = "oak";
    Document flat = model_jobs_source(admin, "Flat", same);
    Document single = amd_run(admin, {{"name", "Single"}, {"source", flat.id}, {"target", "kind"}, {"budget", 1}});
    Document failed = amd_start_and_run(kit, admin, single.id);
    EXPECT_EQ(failed.data["status"], "failed");
    auto entries = ledger_for(single.id);
    // One debit and one refund, in that order. The refund is checked as the exact opposite of the
    // debit, so the run costs nothing in the end.
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1].data["reason"], "Refund for model.train");
    EXPECT_DOUBLE_EQ(entries[1].data["delta"].get<double>(), -entries[0].data["delta"].get<double>());
    EXPECT_DOUBLE_EQ(entries[0].data["delta"].get<double>(), -0.08);

    // Cut below 20 rows after the start: the job refuses before any charge.
    Document shrinking = model_jobs_source(admin, "Shrinking", amd_tree_rows(25));
    // With 25 rows the run passes the check at creation and at the start, so the refusal can only
    // come from the job counting the rows again.
    Document cut = amd_run(admin, {{"name", "Cut"}, {"source", shrinking.id}, {"target", "kind"}, {"budget", 1}});
    ASSERT_FALSE(amd_action(admin, cut.id, "start").contains("refused"));
    auto removed = delete_features_by_fid(*kit.engine->db, kit.org, shrinking.id, R"(["f1","f2","f3","f4","f5","f6"])");
    ASSERT_TRUE(removed);
    // Confirms that 25 less 6 leaves 19 rows, one under the minimum; otherwise the refusal below
    // would prove nothing.
    ASSERT_EQ(*removed, 6);
    ASSERT_TRUE(run_jobs_now(kit));
    Document refused = model_jobs_stored(kit, "amd_runs", cut.id);
    EXPECT_EQ(refused.data["status"], "failed");
    EXPECT_EQ(refused.data["message"], "this source has 19 rows. At least 20 are needed to learn something reliable");
    EXPECT_TRUE(ledger_for(cut.id).empty());

    // A cancel asked while the third of ten candidates fits is seen before the fourth.
    Document slow = amd_run(admin, {{"name", "Slow"}, {"source", trees.id}, {"target", "kind"}});
    // `NEW.id` has a meaning only inside a trigger, so the status flips as part of the write that
    // records this progress text. That places the cancel at one exact candidate without a second
    // thread or a timer.
    model_jobs_on_progress(kit, "Trying 3 of 10",
                           "UPDATE docs SET data = json_set(data, '$.status', 'cancelling') WHERE id = NEW.id");
    Json job = amd_action(admin, slow.id, "start");
    ASSERT_TRUE(run_jobs_now(kit));
    EXPECT_EQ(model_jobs_stored(kit, "jobs", job["id"]).data["status"], "cancelled");
    Document stopped = model_jobs_stored(kit, "amd_runs", slow.id);
    EXPECT_EQ(stopped.data["status"], "cancelled");
    EXPECT_EQ(stopped.data["message"], "Cancelled");
    // Candidates tried before the cancel are not kept: the leaderboard is stored only when the
    // whole plan has been worked through.
    EXPECT_EQ(stopped.data["trials"], Json::array());
    auto back = ledger_for(slow.id);
    ASSERT_EQ(back.size(), 2u);
    // No budget was given, so the default plan of ten candidates on 100 rows is charged 1.0. The
    // refund is full, not in proportion to the candidates already tried.
    EXPECT_DOUBLE_EQ(back[0].data["delta"].get<double>(), -1.0);
    EXPECT_DOUBLE_EQ(back[1].data["delta"].get<double>(), 1.0);
}

TEST(AmdCreditsTest, WithBillingOffNothingIsWritten) {
    TestKit kit = model_jobs_kit(false);
    Context admin = kit_admin_context(kit);
    Document trees = model_jobs_source(admin, "Trees", amd_tree_rows(30));
    const std::size_t before = ledger_docs(kit, kit.org).size();
    Document run = amd_run(admin, {{"name", "Free"}, {"source", trees.id}, {"target", "kind"}, {"budget", 1}});
    ASSERT_EQ(amd_start_and_run(kit, admin, run.id).data["status"], "done");
    // Compared with the count taken before the run, so entries that were there already do not
    // matter.
    EXPECT_EQ(ledger_docs(kit, kit.org).size(), before);
}

// Runs every queued job the moment it is queued, before the start that queued it goes on.
std::atomic<bool>& amd_run_when_queued() {
    // Shared by the event handler and the test body, which have no other link. It starts off, so
    // jobs queued before the test switches it on wait as usual.
    static std::atomic<bool> on{false};
    return on;
}

// Hooks the event sent when a job is queued. With the switch on, the job has run to its end before
// `start` gets control back, which is the tightest case of a worker being faster than the caller.
void amd_eager_worker(Registry& reg) {
    on_event(reg, "job.queued", [](const Context& ctx, const Event&) -> Result<void> {
        if (amd_run_when_queued()) {
            auto ran = drain_jobs(ctx.engine);
            if (!ran) return ran.error();
        }
        return {};
    });
}

// If `start` wrote its waiting state after queueing the job, it would put "queued" over results
// that are already there. The claim has to be complete before the job is handed over.
TEST(AmdStartTest, AJobThatEndsAtOnceKeepsItsResults) {
    TestKit kit = start_test_kit(amd_eager_worker, [](Config& c) { c.billing = false; });
    Context admin = kit_admin_context(kit);
    Document trees = model_jobs_source(admin, "Trees", amd_tree_rows(100));
    Document run = amd_run(admin, {{"name", "Quick"}, {"source", trees.id}, {"target", "kind"}, {"budget", 1}});
    amd_run_when_queued() = true;
    Json job = amd_action(admin, run.id, "start");
    // Switched off before the first assertion, since a failing `ASSERT` leaves the test at once
    // and the static switch would stay on for later tests.
    amd_run_when_queued() = false;
    ASSERT_FALSE(job.contains("refused")) << job.dump();
    Document done = model_jobs_stored(kit, "amd_runs", run.id);
    EXPECT_EQ(done.data["status"], "done") << done.data["message"];
    EXPECT_EQ(done.data["trials"].size(), 2u);
    EXPECT_TRUE(done.data["message"].get<std::string>().rfind("Tried 2 choices. Best: ", 0) == 0) << done.data["message"];
    EXPECT_TRUE(done.data["finished_at"].is_string());
    EXPECT_EQ(done.data["job"], job["id"]);

    // A start the queue refuses puts everything back.
    ASSERT_TRUE(create_doc(admin, "roles", {{"name", "nojobs"}, {"perms", {"amd:*", "amd_runs:*", "sources:read", "models:*"}}}));
    // This role may write models, so the check for saving passes and the refusal comes from the
    // queue, after the run was already claimed.
    Context limited = kit_user_context(kit, {"nojobs"});
    Json refused = amd_action(limited, run.id, "start");
    EXPECT_EQ(refused["refused"], "you are not allowed to do this (jobs:write)");
    // The claim had cleared the trials and the finish time, so undoing it must restore those along
    // with the status and message.
    Document kept = model_jobs_stored(kit, "amd_runs", run.id);
    EXPECT_EQ(kept.data["status"], "done");
    EXPECT_EQ(kept.data["trials"], done.data["trials"]);
    EXPECT_EQ(kept.data["message"], done.data["message"]);
    EXPECT_EQ(kept.data["finished_at"], done.data["finished_at"]);
}

// Both threads pass the same copy of the run, which still says draft, so that copy cannot decide
// who wins. The statement checked first does: it changes the status only while the stored one is
// among those allowed, so the second caller finds nothing to change.
TEST(AmdStartTest, TwoStartsAtOnceQueueOneJob) {
    // Each allowed status adds one plain `?`. SQLite numbers those after the highest number used
    // so far, so the three here become parameters 5, 6 and 7.
    EXPECT_EQ(set_status_if_statement(3),
              "UPDATE docs SET data = json_set(data, '$.status', ?1), updated_at = ?2 WHERE id = ?3 AND kind = ?4 AND "
              "json_extract(data, '$.status') IN (?, ?, ?)");
    TestKit kit = model_jobs_kit();
    Context admin = kit_admin_context(kit);
    Document trees = model_jobs_source(admin, "Trees", amd_tree_rows(30));
    for (int round = 0; round < 3; ++round) {
        Document run = amd_run(admin, {{"name", "Race"}, {"source", trees.id}, {"target", "kind"}, {"budget", 1}});
        // Each thread counts itself in and spins until the other has too, so the two starts
        // overlap as closely as possible. The three rounds give the race more chances to show.
        std::atomic<int> go{0};
        // Both answers begin as errors, so a thread that stored nothing could not pass for a
        // successful start.
        Result<Json> answers[2] = {invalid("not run"), invalid("not run")};
        std::thread a([&] { ++go; while (go < 2) {} answers[0] = start_run(admin, run); });
        std::thread b([&] { ++go; while (go < 2) {} answers[1] = start_run(admin, run); });
        a.join();
        b.join();
        // Exactly one start may succeed: two successes and two refusals both fail this check.
        EXPECT_NE(answers[0].ok(), answers[1].ok());
        for (const auto& answer : answers) {
            if (!answer) {
                EXPECT_EQ(answer.error().message, "this run is already queued or running");
            }
        }
        // Counts the stored jobs as well as the answers, because a refused start could still have
        // left a job behind.
        auto jobs = db_query_rows(*kit.engine->db,
                                  "SELECT count(*) FROM docs WHERE kind = 'jobs' AND json_extract(data, '$.payload.run') = ?1",
                                  {run.id});
        ASSERT_TRUE(jobs);
        EXPECT_EQ(std::get<std::int64_t>((*jobs)[0][0]), 1);
    }
    // No matching document is a normal outcome, reported as false, and not an error.
    auto unchanged = set_status_if(*kit.engine->db, "amd_runs", "no-such-id", "queued", {"draft"});
    ASSERT_TRUE(unchanged);
    EXPECT_FALSE(*unchanged);
}

// Sets up a run left behind by its job: the run still says running while the job has already
// failed. No worker will ever finish such a run, so cancel has to be the way out.
TEST_F(AmdRunKit, ARunWhoseJobEndedSilentlyCanBeCancelledAndStartedAgain) {
    Document run = amd_run(admin, {{"name", "Stuck"}, {"source", trees.id}, {"target", "kind"}, {"budget", 1}});
    Json job = amd_action(admin, run.id, "start");
    const std::string job_id = job["id"];
    ASSERT_TRUE(db_run_statement(*kit.engine->db,
                                 "UPDATE docs SET data = json_set(data, '$.status', 'running') WHERE id = ?1", {run.id}));
    ASSERT_TRUE(db_run_statement(*kit.engine->db,
                                 "UPDATE docs SET data = json_set(data, '$.status', 'failed', '$.error', "
                                 "'interrupted by a restart') WHERE id = ?1",
                                 {job_id}));
    // Start looks at the run's own status and stays refused, even though the job behind it is
    // over.
    EXPECT_EQ(amd_action(admin, run.id, "start")["refused"], "this run is already queued or running");
    EXPECT_EQ(amd_action(admin, run.id, "cancel"), (Json{{"cancelling", true}, {"run", run.id}}));
    Document cancelled = stored("amd_runs", run.id);
    EXPECT_EQ(cancelled.data["status"], "cancelled");
    // The run counted as running, so the message differs from the "Cancelled before it started"
    // given to one that was still waiting.
    EXPECT_EQ(cancelled.data["message"], "Cancelled");
    EXPECT_TRUE(cancelled.data["finished_at"].is_string());
    EXPECT_EQ(amd_start_and_run(kit, admin, run.id).data["status"], "done");
}

// Trials and metrics reveal something about the rows, so a run must not be easier to read than its
// source. The source is raised to 3 after the run was created at 0, so the level has to be taken
// again when the run is carried out.
TEST_F(AmdRunKit, ARunIsAsSecretAsTheSourceItsTrialsDescribe) {
    Document run = amd_run(admin, {{"name", "Secret"}, {"source", trees.id}, {"target", "kind"}, {"budget", 1}});
    EXPECT_EQ(run.data["sensitivity"], 0);
    Context viewer = kit_user_context(kit, {"viewer"});
    ASSERT_TRUE(get_doc(viewer, "amd_runs", run.id));
    ASSERT_TRUE(update_doc(admin, "sources", trees.id, Json{{"sensitivity", 3}}));
    Document done = amd_start_and_run(kit, admin, run.id);
    ASSERT_EQ(done.data["status"], "done") << done.data["message"];
    EXPECT_EQ(done.data["sensitivity"], 3);
    auto hidden = get_doc(viewer, "amd_runs", run.id);
    ASSERT_FALSE(hidden);
    // The viewer could read the run before. Now the answer is not found and not forbidden, so it
    // does not give away that the run exists.
    EXPECT_EQ(hidden.error().kind, ErrorKind::not_found);
    EXPECT_EQ(stored("models", done.data["model"]).data["sensitivity"], 3);
}

// Suggestions give a task for each column: regression for numbers, classification for labels, and
// null for text such as `name`, whose 100 rows hold 100 different values.
TEST_F(AmdRunKit, SuggestionsDescribeTheColumns) {
    auto answer = execute_command(admin, "amd.suggest", Json{{"source", trees.id}});
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(answer->dump(),
              R"({"columns":[{"distinct":5,"kind":"numeric","name":"girth","numeric":true,"task":"regression"},)"
              R"({"distinct":14,"kind":"numeric","name":"height","numeric":true,"task":"regression"},)"
              R"({"distinct":2,"kind":"label","name":"kind","numeric":false,"task":"classification"},)"
              R"({"distinct":100,"kind":"text","name":"name","numeric":false,"task":null}],"rows_looked_at":100,)"
              R"("source":")" + trees.id + R"("})");
    std::vector<Json> rows;
    // The first 5000 rows all hold 1 and every later row holds a new number. Seeing a single
    // distinct value therefore proves that the look stops at row 5000; one row more would make it
    // two.
    for (int i = 0; i < 12000; ++i) rows.push_back(Json{{"v", i < 5000 ? 1 : i}});
    Document big = model_jobs_source(admin, "Big", rows);
    auto looked = execute_command(admin, "amd.suggest", Json{{"source", big.id}});
    ASSERT_TRUE(looked) << looked.error().message;
    EXPECT_EQ((*looked)["rows_looked_at"], 5000);
    EXPECT_EQ((*looked)["columns"][0]["distinct"], 1);
    auto missing = execute_command(admin, "amd.suggest", Json{{"source", "nope"}});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "source not found");
}

}  // namespace
}  // namespace vuo
