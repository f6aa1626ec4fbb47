// The search plan, scores and ranking of auto model runs, and the column profile that picks their inputs.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "modules/amd/picture.h"
#include "modules/amd/plan.h"
#include "modules/amd/profile.h"

namespace vuo {
namespace {

TEST(AmdPlanTest, BudgetsCountTriesPerFamily) {
    struct Case {
        const char* name;
        Json budget;  // null: missing
        std::size_t classification, regression;
    };
    // A budget is the number of tries for each family, cut off at the size of its grid: 8
    // logistic, 4 nearest and 8 for regression. Budget 5 thus gives 5 + 4 = 9 for classification
    // and 5 for regression. Whole numbers below 1 count as 1. A missing budget, a decimal, a text
    // or a number past int64 falls back to 6, which gives 6 + 4 = 10.
    const Case cases[] = {
        {"one", 1, 2, 1},        {"two", 2, 4, 2},   {"five", 5, 9, 5},     {"missing", nullptr, 10, 6},
        {"eight", 8, 12, 8},     {"500", 500, 12, 8}, {"zero", 0, 2, 1},    {"negative", -3, 2, 1},
        {"decimal", 10.0, 10, 6}, {"text", "4", 10, 6}, {"past int64", Json(std::uint64_t(1) << 63), 10, 6},
    };
    const Json regression = "regression", classification = "classification";
    for (const Case& c : cases) {
        // Null in the table stands for a setting that is absent, which the planner is told by a
        // null pointer.
        const Json* budget = c.budget.is_null() ? nullptr : &c.budget;
        EXPECT_EQ(plan_candidates(&classification, budget).size(), c.classification) << c.name;
        // Without a task the plan is the one for classification.
        EXPECT_EQ(plan_candidates(nullptr, budget).size(), c.classification) << c.name;
        EXPECT_EQ(plan_candidates(&regression, budget).size(), c.regression) << c.name;
    }
    const Json one = 1, capital = "Regression";
    auto plan = plan_candidates(&classification, &one);
    ASSERT_EQ(plan.size(), 2u);
    EXPECT_EQ(plan[0].algorithm, "logistic");
    EXPECT_EQ(plan[0].params.dump(), R"({"epochs":300,"l2":0.0,"learning_rate":0.1})");
    EXPECT_EQ(plan[1].algorithm, "nearest");
    EXPECT_EQ(plan[1].params.dump(), R"({"k":3})");
    // The task name must match exactly. `Regression` with a capital is planned as classification,
    // which is why there is a second candidate at all: regression with budget 1 has just one.
    EXPECT_EQ(plan_candidates(&capital, &one)[1].algorithm, "nearest");
    const Json eight = 8;
    auto linear = plan_candidates(&regression, &eight);
    EXPECT_EQ(linear[0].params.dump(), R"({"l2":0.0})");
    EXPECT_EQ(linear[3].params.dump(), R"({"l2":1.0})");
    EXPECT_EQ(linear[7].params.dump(), R"({"l2":10000.0})");
    auto full = plan_candidates(&classification, &eight);
    // All logistic tries come before the nearest ones, so with budget 8 the last logistic is at 7
    // and the last nearest at 11.
    EXPECT_EQ(full[7].params.dump(), R"({"epochs":600,"l2":0.0,"learning_rate":0.2})");
    EXPECT_EQ(full[11].params.dump(), R"({"k":15})");
}

TEST(AmdPlanTest, PicturePlansTryForestRowsThenTheLogistic) {
    struct Case {
        Json budget;
        std::size_t candidates;
    };
    // The budget counts forest settings, at most 12, and the logistic is added on top: 20 gives 12
    // + 1 = 13. Missing or decimal budgets mean 6 forests, so 7 in all, and zero or less means 1
    // forest, so 2.
    const Case cases[] = {{1, 2}, {12, 13}, {20, 13}, {nullptr, 7}, {2.5, 7}, {0, 2}, {-4, 2}};
    for (const Case& c : cases) {
        const Json* budget = c.budget.is_null() ? nullptr : &c.budget;
        auto plan = plan_picture_candidates(budget);
        ASSERT_EQ(plan.size(), c.candidates) << c.budget;
        EXPECT_EQ(plan.back().params.dump(), R"({"algorithm":"logistic"})");
        for (const AmdCandidate& k : plan) EXPECT_EQ(k.algorithm, "pixel_classifier");
    }
    const Json one = 1;
    EXPECT_EQ(plan_picture_candidates(&one)[0].params.dump(), R"({"algorithm":"random_forest","max_depth":12,"trees":50})");
    const Json twelve = 12;
    // Index 11 is the last forest setting, as the logistic takes index 12.
    EXPECT_EQ(plan_picture_candidates(&twelve)[11].params.dump(),
              R"({"algorithm":"random_forest","max_depth":20,"trees":70})");
}

TEST(AmdPlanTest, ScoresAndRanking) {
    const Json regression = "regression";
    EXPECT_EQ(trial_score(nullptr, Json{{"accuracy", 1}}), 1.0);
    // A metric that is missing or not a number scores minus infinity, so the trial sorts behind
    // those with a real score.
    EXPECT_EQ(trial_score(&regression, Json{{"r2", "0.5"}}), -std::numeric_limits<double>::infinity());
    EXPECT_EQ(trial_score(&regression, Json{{"accuracy", 0.9}}), -std::numeric_limits<double>::infinity());
    EXPECT_EQ(trial_score(&regression, Json{{"r2", -0.25}}), -0.25);
    // JSON has no infinity, so such a score is stored as null.
    EXPECT_TRUE(score_json(trial_score(&regression, Json{{"r2", "0.5"}})).is_null());

    std::vector<Json> trials;
    for (int i = 0; i < 4; ++i) trials.push_back(Json{{"n", i}});
    trials[0]["score"] = nullptr;
    trials[1]["score"] = 0.5;
    trials[2]["score"] = 0.9;
    trials[3]["score"] = 0.5;
    trials.push_back(Json{{"n", 4}});  // no score at all
    trials.push_back(Json{{"n", 5}, {"score", "1"}});
    rank_trials(trials);
    std::vector<int> order;
    for (const Json& t : trials) order.push_back(t["n"]);
    // Trial 2 leads with 0.9. Trials 1 and 3 tie at 0.5 and keep their order, and so do 0, 4 and
    // 5, whose scores are null, absent and text.
    EXPECT_EQ(order, (std::vector<int>{2, 1, 3, 0, 4, 5}));
}

TEST(AmdPlanTest, PictureTrialsKeepFullMetricsOnlyOnTheBest) {
    std::vector<Json> ranked = {
        Json{{"metrics", {{"accuracy", 0.9}, {"n_train", 10}, {"n_test", 4}, {"split", "shapes"},
                          {"per_class", {{"forest", {{"f1", 1}}}, {"water", {{"f1", 0.5}}}}}}}},
        Json{{"metrics", {{"accuracy", 0.8}, {"n_train", 10}, {"split", "pixels"},
                          {"per_class", {{"forest", {{"f1", 0.4}}}, {"water", {{"f1", "x"}}}}}}}},
        Json{{"metrics", {{"accuracy", 0.1}}}},
    };
    shorten_picture_trials(ranked);
    // The mean of the f1 values per class: (1 + 0.5) / 2 = 0.75. It is added to the best trial,
    // which keeps its other metrics too.
    EXPECT_EQ(ranked[0]["metrics"]["macro_f1"], 0.75);
    EXPECT_EQ(ranked[0]["metrics"]["split"], "shapes");
    // The f1 of water is text and is left out of the mean, which stays 0.4 and does not drop to
    // 0.2. A missing `n_test` is written as null, so shortened trials share the same keys.
    EXPECT_EQ(ranked[1]["metrics"].dump(), R"({"accuracy":0.8,"macro_f1":0.4,"n_test":null,"n_train":10})");
    // Without `per_class` there is nothing to average, and the result is 0.
    EXPECT_EQ(ranked[2]["metrics"]["macro_f1"], 0.0);
}

TEST(AmdProfileTest, ColumnsInFirstSeenOrderWithTheirKinds) {
    auto names = [](const std::vector<ColumnProfile>& p) {
        std::vector<std::string> out;
        for (const ColumnProfile& c : p) out.push_back(c.name);
        return out;
    };
    // `a` comes before `b` because the keys within a row are already sorted. `c` first appears in
    // the second row. The bare 3 and the empty object add no column.
    EXPECT_EQ(names(profile_columns({Json{{"b", 1}, {"a", "x"}}, Json{{"c", 2}, {"a", "y"}}, Json(3), Json::object()})),
              (std::vector<std::string>{"a", "b", "c"}));

    // Ten rows on either side of the numeric limit: nine numbers in ten make a numeric column,
    // eight do not.
    std::vector<Json> nine_and_one, eight_and_two, blanks;
    for (int i = 0; i < 10; ++i) {
        nine_and_one.push_back(Json{{"v", i < 9 ? Json(i * 1.5) : Json("word")}});
        eight_and_two.push_back(Json{{"v", i < 8 ? Json(i) : Json("word")}});
        blanks.push_back(Json{{"v", i % 2 ? Json(nullptr) : Json("  ")}});
    }
    ColumnProfile a = profile_columns(nine_and_one)[0];
    EXPECT_TRUE(a.numeric);
    EXPECT_EQ(a.kind, "numeric");
    ColumnProfile b = profile_columns(eight_and_two)[0];
    EXPECT_FALSE(b.numeric);
    EXPECT_EQ(b.kind, "label");
    // The eight numbers and the one repeated word make nine distinct values.
    EXPECT_EQ(b.distinct, 9u);
    ColumnProfile c = profile_columns(blanks)[0];
    // Null and text made only of spaces both count as blank, so no value is left. The column
    // becomes `text` and gets no task suggested.
    EXPECT_EQ(c.distinct, 0u);
    EXPECT_EQ(c.kind, "text");
    EXPECT_EQ(column_suggestions({a, b, c}).dump(),
              R"([{"distinct":10,"kind":"numeric","name":"v","numeric":true,"task":"regression"},)"
              R"({"distinct":9,"kind":"label","name":"v","numeric":false,"task":"classification"},)"
              R"({"distinct":0,"kind":"text","name":"v","numeric":false,"task":null}])");

    std::vector<Json> rows;
    for (int i = 0; i < 30; ++i)
        rows.push_back(Json{{"class", i % 4}, {"width", 0.5 + i * 0.25}, {"name", "n" + std::to_string(i)}});
    auto profiles = profile_columns(rows);
    // With no columns chosen, the inputs are the numeric ones without the target. `name` has 30
    // different texts and is skipped, while `class` holds the numbers 0 to 3 and serves as an
    // input once it is not the target.
    EXPECT_EQ(input_columns({}, "class", profiles), (std::vector<std::string>{"width"}));
    EXPECT_EQ(input_columns({}, "name", profiles), (std::vector<std::string>{"class", "width"}));
    // A chosen list comes back unchanged and in its own order, here even with a text column and
    // the target in it.
    EXPECT_EQ(input_columns({"name", "class"}, "class", profiles), (std::vector<std::string>{"name", "class"}));
}

}  // namespace
}  // namespace vuo
