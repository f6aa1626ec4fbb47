// The table-model training job on the kit's engine: what a good run writes onto the model and the job, the
// failures that leave the model "failed", the charge and its refund, cancellation, overlapping runs and the
// secrecy the model takes over from its source.
#include <gtest/gtest.h>

#include "kernel/db/database.h"
#include "kernel/engine/access.h"
#include "kernel/engine/engine.h"
#include "kernel/engine/write.h"
#include "kernel/jobs/queue.h"
#include "kernel/testkit/run_now.h"
#include "modules/models/jobs.h"
#include "modules/models/train_job.h"
#include "tests/modules/credits/credits_fixture.h"
#include "tests/modules/models/model_jobs_fixture.h"

namespace vuo {
namespace {

using namespace vuo::testing;

// Five points on y = 2x + 1 and a last row whose x is text. Training leaves that row out, which
// gives the 5 rows and 1 skipped expected below.
std::vector<Json> train_job_line_rows() {
    std::vector<Json> rows;
    for (int x = 1; x <= 5; ++x) rows.push_back({{"x", x}, {"y", 2 * x + 1}});
    rows.push_back({{"x", "abc"}, {"y", 1}});
    return rows;
}

// Points on y = 3x - 2, with x going round from 0 to 96, so any number of rows still makes an
// exact line. Row 100 has x = 3 and y = 7.
std::vector<Json> train_job_many_rows(int n) {
    std::vector<Json> rows;
    rows.reserve(n);
    for (int i = 0; i < n; ++i) rows.push_back({{"x", i % 97}, {"y", 3 * (i % 97) - 2}});
    return rows;
}

// Starts from a model that carries an old error and an unrelated note in `meta`, so the run can be
// seen to clear the one and keep the other.
TEST(TrainJobTest, AGoodRunWritesTheModelAndAnswersItsResult) {
    TestKit kit = model_jobs_kit();
    Context admin = kit_admin_context(kit);
    Document pts = model_jobs_source(admin, "Pts", train_job_line_rows());
    Document line = model_jobs_model(admin, {{"name", "Line"}, {"architecture", "linear"}, {"features", {"x"}},
                                             {"target", "y"}, {"meta", {{"error", "old"}, {"note", "kept"}}}});

    Json job = model_jobs_action(kit, admin, line.id, "train", {{"source", pts.id}, {"validation_split", 0}});
    ASSERT_EQ(job["status"], "succeeded") << job.dump();
    EXPECT_EQ(job["title"], "Train Line");
    const Json& result = job["result"];
    EXPECT_EQ(result["model"], line.id);
    EXPECT_EQ(result["rows"], 5);
    EXPECT_EQ(result["skipped"], 1);
    EXPECT_EQ(result["version"], 1);
    ASSERT_TRUE(result["metrics"].is_object());
    // A result whose text starts with `metrics` has its smallest key first; the other members read
    // here are `model`, `rows`, `skipped` and `version`.
    EXPECT_EQ(result.dump().find(R"({"metrics":)"), 0u) << "members in ascending order";

    Document model = model_jobs_stored(kit, "models", line.id);
    EXPECT_EQ(model.data["status"], "ready");
    EXPECT_EQ(model.data["version"], 1);
    EXPECT_EQ(model.data["trained_on"], pts.id);
    const std::string at = model.data["trained_at"];
    EXPECT_EQ(at.back(), 'Z');
    // 24 characters ending in Z fit a UTC time with milliseconds: 10 for the date, 1 for the T, 12
    // for the time and 1 for the Z.
    EXPECT_EQ(at.size(), 24u);
    EXPECT_EQ(model.data["features"], Json({"x"}));
    EXPECT_EQ(model.data["target"], "y");
    // The model was made without `params`, so this is a filled-in default. The texts are compared
    // because as JSON values 0 and 0.0 would be equal.
    EXPECT_EQ(model.data["params"].dump(), R"({"l2":0.0})");
    EXPECT_EQ(model.data["meta"], (Json{{"note", "kept"}}));
    EXPECT_EQ(model.data["metrics"], result["metrics"]);
    EXPECT_EQ(model.data["sensitivity"], 0);
    Json shown = doc_json(admin, "models", model);
    // A reader is told only that the artifact exists and how large it is; the learnt numbers are
    // not in the answer.
    EXPECT_EQ(shown["artifact"]["kept_on_server"], true);
    EXPECT_GT(shown["artifact"]["bytes"].get<int>(), 0);

    // The next run counts on from the stored version.
    Json again = model_jobs_action(kit, admin, line.id, "train", {{"source", pts.id}});
    ASSERT_EQ(again["status"], "succeeded") << again.dump();
    EXPECT_EQ(again["result"]["version"], 2);
}

// Each failure has to appear twice with the same text, on the job and on the model, without
// harming the rest of `meta`.
TEST(TrainJobTest, FailuresLeaveTheModelFailedWithTheirText) {
    TestKit kit = model_jobs_kit();
    Context admin = kit_admin_context(kit);
    Document pts = model_jobs_source(admin, "Pts", train_job_line_rows());
    Document line = model_jobs_model(admin, {{"name", "Line"}, {"architecture", "linear"}, {"features", {"x"}},
                                             {"target", "y"}, {"meta", {{"note", "kept"}}}});
    // Each of these two lacks one thing a linear model needs: this one its features, the next one
    // its target.
    Document bare = model_jobs_model(admin, {{"name", "Bare"}, {"architecture", "linear"}, {"target", "y"}});
    Document aimless = model_jobs_model(admin, {{"name", "Aimless"}, {"architecture", "linear"}, {"features", {"x"}}});
    struct Case {
        const char* name;
        std::string model;
        Json args;
        std::string error;
    };
    // The two splits lie just outside the allowed 0 to 0.5. Three of the cases use the same model,
    // so each one also has to replace the error left by the one before.
    const Case cases[] = {
        {"split above half", line.id, {{"source", pts.id}, {"validation_split", 0.51}},
         "the share of rows held back for testing must be between 0 and 0.5"},
        {"split below 0", line.id, {{"source", pts.id}, {"validation_split", -0.1}},
         "the share of rows held back for testing must be between 0 and 0.5"},
        {"no features", bare.id, {{"source", pts.id}},
         "choose which properties the model should learn from (its input features)"},
        {"no target", aimless.id, {{"source", pts.id}}, "choose the property this model should predict (its target)"},
        {"bad setting", line.id, {{"source", pts.id}, {"params", {{"l2", -1}}}},
         "the setting `l2` must be between 0 and 1000000"},
    };
    for (const Case& c : cases) {
        Json job = model_jobs_action(kit, admin, c.model, "train", c.args);
        EXPECT_EQ(job["status"], "failed") << c.name;
        EXPECT_EQ(job["error"], c.error) << c.name;
        Document model = model_jobs_stored(kit, "models", c.model);
        EXPECT_EQ(model.data["status"], "failed") << c.name;
        EXPECT_EQ(model.data["meta"]["error"], c.error) << c.name;
    }
    // The note has outlived three failed runs of this model.
    EXPECT_EQ(model_jobs_stored(kit, "models", line.id).data["meta"]["note"], "kept");

    // Bounds themselves are accepted.
    for (double split : {0.0, 0.5}) {
        // Also shows that a failed model can be trained again. Half of the five usable rows still
        // leaves enough to fit and to test on.
        Json ok = model_jobs_action(kit, admin, line.id, "train", {{"source", pts.id}, {"validation_split", split}});
        EXPECT_EQ(ok["status"], "succeeded") << split << " " << ok.dump();
    }
    // The whole of `meta` is compared, so this also proves that the good runs removed the last
    // error.
    EXPECT_EQ(model_jobs_stored(kit, "models", line.id).data["meta"], (Json{{"note", "kept"}}));

    // A kind that learns nothing is refused by the runner itself and the model stays as it was.
    Document rules = model_jobs_model(admin, {{"name", "Rules"}, {"architecture", "rules"}});
    // Started by job name and not through the train action, so the refusal comes from the runner.
    // Unlike the failures above, it leaves the model's status alone.
    Json fixed = model_jobs_run(kit, admin, "model.train", {{"model", rules.id}, {"source", pts.id}});
    EXPECT_EQ(fixed["error"], "this kind of model learns nothing from data");
    EXPECT_EQ(model_jobs_stored(kit, "models", rules.id).data["status"], "ready");
    // The payload is checked when it is queued: nothing runs.
    Json unknown = model_jobs_run(kit, admin, "model.train", {{"model", line.id}, {"source", pts.id}, {"picture", "x"}});
    // The answer is under `refused` and not `error`, because no job came into being that could
    // fail.
    EXPECT_EQ(unknown["refused"], "job model.train: unknown field \"picture\"");
}

// Three runs against one ledger: a good one that is paid for, one past the row limit and one
// cancelled halfway. The last two have to leave the balance where it was.
TEST(TrainJobTest, ThePriceIsTakenFromTheCountAndGivenBackOnFailure) {
    TestKit kit = model_jobs_kit(true);
    model_jobs_prices(kit);
    Context admin = kit_admin_context(kit);
    Document many = model_jobs_source(admin, "Many", train_job_many_rows(2500));
    Document line = model_jobs_model(admin, {{"name", "Line"}, {"architecture", "linear"}, {"features", {"x"}},
                                             {"target", "y"}});
    const double before = kit_balance(kit, kit.org);
    Json job = model_jobs_action(kit, admin, line.id, "train", {{"source", many.id}});
    ASSERT_EQ(job["status"], "succeeded") << job.dump();
    std::vector<Document> ledger = ledger_docs(kit, kit.org);
    ASSERT_FALSE(ledger.empty());
    EXPECT_EQ(ledger.back().data["reason"], "Credits for model.train");
    EXPECT_EQ(ledger.back().data["ref"], line.id);
    // 2,500 features cost 2.5 credits, which is 0.001 for each one.
    EXPECT_DOUBLE_EQ(ledger.back().data["delta"].get<double>(), -2.5);
    EXPECT_DOUBLE_EQ(kit_balance(kit, kit.org), before - 2.5);

    // Past the limit: charged from the count, refused when read, and given back.
    Document big = model_jobs_source(admin, "Big", {});
    // Writes the features straight into the table in one statement. The recursion starts at 0 and
    // adds a row while i + 1 is below 200001, so i ends at 200000 and there are 200,001 rows, one
    // past the limit.
    auto bulk = db_run_statement(
        *kit.engine->db,
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < 200001) "
        "INSERT INTO docs (id, kind, org, data, created_at, updated_at) SELECT ?2 || '-' || i, 'features', ?1, "
        "json_object('source', ?2, 'seq', i, 'properties', json_object('x', i, 'y', i)), '', '' FROM n",
        {kit.org, big.id});
    ASSERT_TRUE(bulk) << bulk.error().message;
    // Taken after the first run was paid for, so both runs below are measured against the same
    // balance.
    const double balance = kit_balance(kit, kit.org);
    Json over = model_jobs_action(kit, admin, line.id, "train", {{"source", big.id}});
    EXPECT_EQ(over["error"], "the source has 200001 features; at most 200000 can be used at once. Use a smaller source");
    ledger = ledger_docs(kit, kit.org);
    // Needed before counting back from the end: with fewer than two entries, `size() - 2` would
    // wrap round to a huge index.
    ASSERT_GE(ledger.size(), 2u);
    EXPECT_EQ(ledger[ledger.size() - 2].data["reason"], "Credits for model.train");
    // The charge covers all 200,001 features, although the run refuses to read them. It comes from
    // the count alone, and the refund has to match it.
    EXPECT_DOUBLE_EQ(ledger[ledger.size() - 2].data["delta"].get<double>(), -200.001);
    EXPECT_EQ(ledger.back().data["reason"], "Refund for model.train");
    EXPECT_EQ(ledger.back().data["ref"], line.id);
    EXPECT_DOUBLE_EQ(kit_balance(kit, kit.org), balance);
    EXPECT_EQ(model_jobs_stored(kit, "models", line.id).data["status"], "failed");

    // Cancelled between reading and preparing: refunded, the model failed.
    const std::size_t entries = ledger.size();
    // `NEW` exists only inside a trigger, so the status changes in the database at the moment the
    // run reports this progress text. The cancellation therefore arrives at a fixed step and does
    // not depend on timing.
    model_jobs_on_progress(kit, "Reading the data",
                           "UPDATE docs SET data = json_set(data, '$.status', 'cancelling') WHERE id = NEW.id");
    Json cancelled = model_jobs_action(kit, admin, line.id, "train", {{"source", many.id}});
    EXPECT_EQ(cancelled["status"], "cancelled") << cancelled.dump();
    ledger = ledger_docs(kit, kit.org);
    // Exactly two new entries, the charge and its refund.
    ASSERT_EQ(ledger.size(), entries + 2);
    EXPECT_EQ(ledger.back().data["reason"], "Refund for model.train");
    EXPECT_DOUBLE_EQ(kit_balance(kit, kit.org), balance);
    Document failed = model_jobs_stored(kit, "models", line.id);
    // The job ends as "cancelled" but the model as "failed", with the reason in `meta.error`.
    EXPECT_EQ(failed.data["status"], "failed");
    EXPECT_EQ(failed.data["meta"]["error"], "the job was cancelled");
}

TEST(TrainJobTest, WithBillingOffNothingIsWrittenToTheLedger) {
    TestKit kit = model_jobs_kit(false);
    Context admin = kit_admin_context(kit);
    Document pts = model_jobs_source(admin, "Pts", train_job_line_rows());
    Document line = model_jobs_model(admin, {{"name", "Line"}, {"architecture", "linear"}, {"features", {"x"}},
                                             {"target", "y"}});
    // Compared with a count taken beforehand, so entries the kit may begin with do not matter.
    const std::size_t entries = ledger_docs(kit, kit.org).size();
    EXPECT_EQ(model_jobs_action(kit, admin, line.id, "train", {{"source", pts.id}})["status"], "succeeded");
    // A split of 0.9 is outside the allowed range. This run covers the refund side: a failure must
    // not write a refund for a charge that was never taken.
    EXPECT_EQ(model_jobs_action(kit, admin, line.id, "train", {{"source", pts.id}, {"validation_split", 0.9}})["status"],
              "failed");
    EXPECT_EQ(ledger_docs(kit, kit.org).size(), entries);
}

// Anything but an integer that fits a signed 64-bit number gives the default 1, and a negative
// integer becomes 0. The form counts, not the value: 1e3 is parsed as a float, so it gives 1
// although it is whole.
TEST(TrainJobTest, TheSeedIsAWholeNumberOrOne) {
    struct Case {
        const char* name;
        Json payload;
        std::uint64_t seed;
    };
    const Case cases[] = {
        {"missing", Json::object(), 1},
        {"negative", {{"seed", -5}}, 0},
        {"whole", {{"seed", 7}}, 7},
        {"fraction", {{"seed", 2.5}}, 1},
        {"exponent", Json::parse(R"({"seed": 1e3})"), 1},
        {"text", {{"seed", "7"}}, 1},
        {"largest", {{"seed", 9223372036854775807LL}}, 9223372036854775807ULL},
        {"beyond", {{"seed", 9223372036854775808ULL}}, 1},
    };
    for (const Case& c : cases) EXPECT_EQ(training_seed(c.payload), c.seed) << c.name;
}

// Replays an overlap in a fixed order without threads: the second run gets its copy of the model
// first, then the first run trains and saves, and only then does the second one train from its old
// copy.
TEST(TrainJobTest, OverlappingRunsEachKeepTheirOwnVersion) {
    TestKit kit = model_jobs_kit();
    Context admin = kit_admin_context(kit);
    Document pts = model_jobs_source(admin, "Pts", train_job_line_rows());
    Document line = model_jobs_model(admin, {{"name", "Line"}, {"architecture", "linear"}, {"features", {"x"}},
                                             {"target", "y"}});
    // The second run's copy of the model is read before the first one saves.
    Document early_copy = model_jobs_stored(kit, "models", line.id);
    auto architecture = load_model_architecture(admin, early_copy);
    ASSERT_TRUE(architecture);
    auto second = enqueue_job(admin, "model.train", "Train Line", Json{{"model", line.id}, {"source", pts.id},
                                                                       {"validation_split", 0}},
                              std::nullopt, false);
    ASSERT_TRUE(second);
    // Marked as running by hand, because this job is carried out by the direct call below and not
    // from the queue.
    ASSERT_TRUE(set_job_fields(*kit.engine, second->id, {{"status", "running"}}));

    // Runs with the default split, whereas the second run holds nothing back. The two therefore
    // fit different rows and their artifacts can be told apart.
    Json first = model_jobs_action(kit, admin, line.id, "train", {{"source", pts.id}});
    ASSERT_EQ(first["result"]["version"], 1) << first.dump();
    const Json first_artifact = model_jobs_stored(kit, "models", line.id).data["artifact"];

    JobContext job{system_for(admin, admin.actor.org_id, admin.actor.user_id), *second};
    // The copy passed in is older than the first run's save. Counting on from it would give
    // version 1 again, so the 2 below shows that the version comes from what is stored at saving
    // time.
    auto later = train_table_model(job, admin, early_copy, pts, *architecture);
    ASSERT_TRUE(later) << later.error().message;
    EXPECT_EQ((*later)["version"], 2);
    Document model = model_jobs_stored(kit, "models", line.id);
    EXPECT_EQ(model.data["version"], 2);
    EXPECT_NE(model.data["artifact"], first_artifact);  // its own fit: no held-back rows
}

// The trained model takes the higher of the two sensitivities: none against the source's 3 gives
// 3, and 5 against 3 stays 5.
TEST(TrainJobTest, TheModelIsAsSecretAsItsSource) {
    TestKit kit = model_jobs_kit();
    Context admin = kit_admin_context(kit);
    Document pts = model_jobs_source(admin, "Pts", train_job_line_rows());
    ASSERT_TRUE(update_doc(admin, "sources", pts.id, Json{{"sensitivity", 3}}));
    Document line = model_jobs_model(admin, {{"name", "Line"}, {"architecture", "linear"}, {"features", {"x"}},
                                             {"target", "y"}});
    Document secret = model_jobs_model(admin, {{"name", "Secret"}, {"architecture", "linear"}, {"features", {"x"}},
                                               {"target", "y"}, {"sensitivity", 5}});
    EXPECT_EQ(model_jobs_action(kit, admin, line.id, "train", {{"source", pts.id}})["status"], "succeeded");
    EXPECT_EQ(model_jobs_action(kit, admin, secret.id, "train", {{"source", pts.id}})["status"], "succeeded");
    EXPECT_EQ(model_jobs_stored(kit, "models", line.id).data["sensitivity"], 3);
    EXPECT_EQ(model_jobs_stored(kit, "models", secret.id).data["sensitivity"], 5);

    Context viewer = kit_user_context(kit, {"viewer"});
    auto hidden = get_doc(viewer, "models", line.id);
    ASSERT_FALSE(hidden);
    // The viewer is answered "not found" and not "forbidden", so the answer does not give away
    // that the model exists.
    EXPECT_EQ(hidden.error().kind, ErrorKind::not_found);
}

}  // namespace
}  // namespace vuo
