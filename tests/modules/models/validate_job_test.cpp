// The validation job on the kit's engine: the run it records, the metrics it adds to the model, the task
// check, how true and predicted answers are read, and training metrics written while it runs.
#include <gtest/gtest.h>

#include "kernel/engine/access.h"
#include "kernel/engine/create.h"
#include "kernel/engine/engine.h"
#include "kernel/engine/list.h"
#include "kernel/engine/write.h"
#include "modules/models/validation.h"
#include "tests/modules/models/model_jobs_fixture.h"

namespace vuo {
namespace {

using namespace vuo::testing;

// Five rows lie exactly on y = 2x + 1 (x = 1 gives 3, x = 5 gives 11). The sixth has a usable
// label but text where the model needs a number, so scoring has a true answer for it and no
// prediction. That is where n 5 and skipped 1 come from below.
std::vector<Json> validate_job_line_rows() {
    std::vector<Json> rows;
    for (int x = 1; x <= 5; ++x) rows.push_back({{"x", x}, {"y", 2 * x + 1}});
    rows.push_back({{"x", "abc"}, {"y", 1}});
    return rows;
}

// Makes a set and one frozen version of it, and returns the version's id. Failures are thrown
// because gtest's ASSERT macros need a function that returns void; the exception fails the running
// test with the engine's message.
std::string validate_job_version(const Context& ctx, const Json& set, const std::string& source) {
    auto s = create_doc(ctx, "validation_sets", set);
    if (!s) throw std::runtime_error("set: " + s.error().message);
    auto v = create_doc(ctx, "validation_versions", Json{{"set", s->id}, {"source", source}});
    if (!v) throw std::runtime_error("version: " + v.error().message);
    return v->id;
}

TEST(ValidateJobTest, ARunIsRecordedAndTheModelGainsItsValidation) {
    TestKit kit = model_jobs_kit();
    Context admin = kit_admin_context(kit);
    Document pts = model_jobs_source(admin, "Pts", validate_job_line_rows());
    Document line = model_jobs_model(admin, {{"name", "Line"}, {"architecture", "linear"}, {"features", {"x"}},
                                             {"target", "y"}});
    ASSERT_EQ(model_jobs_action(kit, admin, line.id, "train", {{"source", pts.id}, {"validation_split", 0}})["status"],
              "succeeded");
    // Taken before the validation starts, so the later comparison can show that a run adds one key
    // to the model's metrics and leaves the trained ones as they were.
    const Json trained = model_jobs_stored(kit, "models", line.id).data["metrics"];
    const std::string v1 = validate_job_version(
        admin, {{"name", "Crop fields"}, {"task", "regression"}, {"label_field", "y"}}, pts.id);

    Json job = model_jobs_action(kit, admin, line.id, "validate", {{"version", v1}});
    ASSERT_EQ(job["status"], "succeeded") << job.dump();
    EXPECT_EQ(job["title"], "Validate Line");
    const Json metrics = job["result"]["metrics"];
    EXPECT_EQ(metrics["n"], 5);
    EXPECT_EQ(metrics["skipped"], 1);
    // The model was trained on the same points it is tested on, and they lie on a line, so the fit
    // is exact apart from floating point rounding.
    EXPECT_NEAR(metrics["r2"].get<double>(), 1.0, 1e-9);
    EXPECT_NEAR(metrics["mae"].get<double>(), 0.0, 1e-9);
    EXPECT_NEAR(metrics["rmse"].get<double>(), 0.0, 1e-9);
    Document run = model_jobs_stored(kit, "validation_runs", job["result"]["run"]);
    EXPECT_EQ(run.data["status"], "done");
    // The message counts the rows that were scored, not the six rows in the frozen copy.
    EXPECT_EQ(run.data["message"], "Checked 5 features");
    EXPECT_EQ(run.data["model"], line.id);
    EXPECT_EQ(run.data["version"], v1);
    EXPECT_EQ(run.data["job"], job["id"]);
    EXPECT_EQ(run.data["metrics"], metrics);
    // Comparing the whole object also catches a training metric that was lost or a key that should
    // not be there.
    Json expected = trained;
    expected["validation"] = metrics;
    EXPECT_EQ(model_jobs_stored(kit, "models", line.id).data["metrics"], expected);

    // Metrics that a training wrote while the run scored are kept.
    model_jobs_on_progress(kit, "Reading the test data",
                           "UPDATE docs SET data = json_set(data, '$.metrics', json('{\"r2\":0.5}')) WHERE id = '" +
                               line.id + "'");
    // The statement set up above swaps the model's metrics for {"r2": 0.5} while this job is at
    // its reading step, which also removes the validation of the first run.
    Json again = model_jobs_action(kit, admin, line.id, "validate", {{"version", v1}});
    ASSERT_EQ(again["status"], "succeeded") << again.dump();
    // The r2 of 0.5 survives beside the new validation, so the job must merge into the metrics
    // stored at the end. Writing back a copy loaded at the start would bring the trained numbers
    // back.
    EXPECT_EQ(model_jobs_stored(kit, "models", line.id).data["metrics"],
              (Json{{"r2", 0.5}, {"validation", again["result"]["metrics"]}}));
}

TEST(ValidateJobTest, TheModelMustGiveTheAnswersTheSetHolds) {
    TestKit kit = model_jobs_kit();
    Context admin = kit_admin_context(kit);
    Document pts = model_jobs_source(admin, "Pts", validate_job_line_rows());
    Document line = model_jobs_model(admin, {{"name", "Line"}, {"architecture", "linear"}, {"features", {"x"}},
                                             {"target", "y"}});
    // Clustering has no target. It groups on y, which is a number in all six rows.
    Document groups = model_jobs_model(admin, {{"name", "Groups"}, {"architecture", "kmeans"}, {"features", {"y"}},
                                               {"params", {{"k", 2}}}});
    // Both models are trained first, so the refusals below come from the task check and not from a
    // model that is not ready.
    for (const Document* m : {&line, &groups})
        ASSERT_EQ(model_jobs_action(kit, admin, m->id, "train", {{"source", pts.id}})["status"], "succeeded");
    // No task is given here, and the error below shows that such a set holds classification
    // answers.
    const std::string labels = validate_job_version(admin, {{"name", "Labels"}, {"label_field", "y"}}, pts.id);
    const std::string numbers =
        validate_job_version(admin, {{"name", "Numbers"}, {"task", "regression"}, {"label_field", "y"}}, pts.id);
    const std::string mismatch =
        "this model gives regression answers, but the validation set holds classification answers. Pick a matching set";
    Json job = model_jobs_action(kit, admin, line.id, "validate", {{"version", labels}});
    EXPECT_EQ(job["error"], mismatch);
    // The run is looked up by its job, since a failed job is checked here through its error and
    // not through a result. The limit of 1 means this proves that a run exists, not that there is
    // a single one.
    auto runs = find_docs_by_field(*kit.engine, "validation_runs", "job", job["id"], 1);
    ASSERT_TRUE(runs && runs->size() == 1);
    EXPECT_EQ(runs->front().data["status"], "failed");
    EXPECT_EQ(runs->front().data["message"], mismatch);
    // A refused run must leave the model's metrics alone.
    EXPECT_FALSE(model_jobs_stored(kit, "models", line.id).data["metrics"].contains("validation"));

    Json clusters = model_jobs_action(kit, admin, groups.id, "validate", {{"version", numbers}});
    EXPECT_EQ(clusters["error"],
              "this model gives clustering answers, but the validation set holds regression answers. Pick a matching set");

    // A label property that no row has leaves nothing to compare.
    const std::string nowhere =
        validate_job_version(admin, {{"name", "Nowhere"}, {"task", "regression"}, {"label_field", "z"}}, pts.id);
    // The model can predict five of these rows, but none has a property z, so no pair is left. The
    // job fails with advice and does not report metrics over zero rows.
    EXPECT_EQ(model_jobs_action(kit, admin, line.id, "validate", {{"version", nowhere}})["error"],
              "none of the test rows had both a true answer and a prediction. Check the label property of the "
              "validation set");
    // The set's regression task suits a linear model, so what stops this one is that it was never
    // trained.
    Document draft = model_jobs_model(admin, {{"name", "Draft"}, {"architecture", "linear"}, {"features", {"x"}}});
    EXPECT_EQ(model_jobs_action(kit, admin, draft.id, "validate", {{"version", numbers}})["error"],
              "this model is not ready yet. Train it first, then try again");
}

TEST(ValidateJobTest, AnswersAreReadAsLabelsOrNumbers) {
    TestKit kit = model_jobs_kit();
    Context admin = kit_admin_context(kit);
    // Every row gets the label 3 from the rules model's default.
    Document three = model_jobs_model(admin, {{"name", "Three"}, {"architecture", "rules"},
                                              {"params", {{"rules", Json::array()}, {"default", "3"}}}});
    // The first four values all read as the label "3": a whole number, the same number as a
    // double, text, and text with spaces round it. The empty text, the list and the row without c
    // give no label and are skipped, hence 4 and 3.
    Document labelled = model_jobs_source(admin, "Labelled", {{{"c", 3}}, {{"c", 3.0}}, {{"c", "3"}}, {{"c", " 3 "}},
                                                              {{"c", ""}}, {{"c", Json::array({1})}}, {{"d", 3}}});
    const std::string set = validate_job_version(admin, {{"name", "Threes"}, {"label_field", "c"}}, labelled.id);
    // There is no training step before this: a rules model answers from its params.
    Json job = model_jobs_action(kit, admin, three.id, "validate", {{"version", set}});
    ASSERT_EQ(job["status"], "succeeded") << job.dump();
    EXPECT_EQ(job["result"]["metrics"]["n"], 4);
    EXPECT_EQ(job["result"]["metrics"]["skipped"], 3);
    // Accuracy is taken over the scored rows, 4 of 4. Counting the skipped ones as wrong would
    // give 4 of 7.
    EXPECT_EQ(job["result"]["metrics"]["accuracy"], 1.0);

    Document pts = model_jobs_source(admin, "Pts", validate_job_line_rows());
    Document line = model_jobs_model(admin, {{"name", "Line"}, {"architecture", "linear"}, {"features", {"x"}},
                                             {"target", "y"}});
    ASSERT_EQ(model_jobs_action(kit, admin, line.id, "train", {{"source", pts.id}, {"validation_split", 0}})["status"],
              "succeeded");
    // The line gives 25 for x = 12 and 3 for x = 1. "1e400" is too large for a double and "twelve"
    // is not a number, so those two rows have no true answer and are skipped.
    Document texts = model_jobs_source(admin, "Texts", {{{"x", 12}, {"t", " 12.5 "}}, {{"x", 1}, {"t", "1e400"}},
                                                        {{"x", 1}, {"t", "twelve"}}, {{"x", 1}, {"t", true}}});
    const std::string numbers =
        validate_job_version(admin, {{"name", "Texts"}, {"task", "regression"}, {"label_field", "t"}}, texts.id);
    Json scored = model_jobs_action(kit, admin, line.id, "validate", {{"version", numbers}});
    ASSERT_EQ(scored["status"], "succeeded") << scored.dump();
    EXPECT_EQ(scored["result"]["metrics"]["n"], 2);  // " 12.5 " against 25, and true as 1 against 3
    // The errors are |25 - 12.5| = 12.5 and |3 - 1| = 2, so the mean is 7.25.
    EXPECT_NEAR(scored["result"]["metrics"]["mae"].get<double>(), (12.5 + 2.0) / 2, 1e-6);
}

TEST(ValidateJobTest, LabelAndNumberReadings) {
    struct Case {
        Json value;
        // No value means the input has no label at all, which is different from an empty label.
        std::optional<std::string> label;
        // No value means the input cannot be used as a finite number.
        std::optional<double> number;
    };
    // The two readings differ on purpose in places. "1e3" stays as written for a label but is 1000
    // as a number, and "inf" is a fine label yet no number, since an infinite answer would spoil
    // the averages. A blank text gives neither, while 3 and 3.0 must share one label or equal
    // classes would be counted apart.
    const Case cases[] = {
        {3, "3", 3.0},
        {3.0, "3", 3.0},
        {2.5, "2.5", 2.5},
        {" 12.5 ", "12.5", 12.5},
        {"  ", std::nullopt, std::nullopt},
        {"1e3", "1e3", 1000.0},
        {"abc", "abc", std::nullopt},
        {true, "true", 1.0},
        {false, "false", 0.0},
        {nullptr, std::nullopt, std::nullopt},
        {Json::array({1}), std::nullopt, std::nullopt},
        {Json::object(), std::nullopt, std::nullopt},
        {"inf", "inf", std::nullopt},
    };
    for (const Case& c : cases) {
        // EXPECT lets the rest of the table run after a mismatch, and the dumped value tells which
        // case failed.
        EXPECT_EQ(validation_label(c.value), c.label) << c.value.dump();
        EXPECT_EQ(validation_number(c.value), c.number) << c.value.dump();
    }
}

}  // namespace
}  // namespace vuo
