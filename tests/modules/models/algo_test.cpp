// Table-model fitting: exact small fits, the seeded split and its fallbacks, determinism, the scores, and the
// tables no stored model could hold.
#include "modules/models/algo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "modules/models/seeded_random.h"

namespace vuo {
namespace {

// Fits small tables with k-means, linear, logistic and nearest-neighbour models and checks the
// models, their scores and the refusals. Most tests go through fit_model, which splits a table by
// share and seed, trains on one part and scores on the other; FitBatch does the same for several
// candidates on one split, and train_logistic is also called directly. Several tests rebuild the
// split themselves by shuffling the row positions with SeededRandom and taking the first ones as
// test rows, so they depend on that order staying as it is. The helper here is a progress callback
// that lets training run on.
Status algo_test_no_progress(double) { return {}; }

// Labels serve the classifiers and values the linear fit. Either may be left empty when the
// algorithm under test does not read it.
TrainingTable algo_test_table(std::vector<std::string> columns, std::vector<std::vector<double>> rows,
                              std::vector<std::string> labels = {}, std::vector<double> values = {}) {
    return TrainingTable{std::move(columns), std::move(rows), std::move(labels), std::move(values), 0};
}

// The sizes are asserted first because the loop indexes both lists. That assertion leaves just
// this helper, and the calling test goes on.
void algo_test_near(const std::vector<double>& got, const std::vector<double>& want, const char* what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-12) << what << " " << i;
}

// The expected numbers can be worked out by hand. The first group's centre is (1/3, 1/3), its
// squared distances are 2/9, 5/9 and 5/9, which add up to 4/3, and the second group has the same
// shape, so the inertia is 8/3.
TEST(TableModelFitTest, KmeansOfTwoGroupsIsExact) {
    auto table = algo_test_table({"a", "b"}, {{0, 0}, {0, 1}, {1, 0}, {10, 10}, {10, 11}, {11, 10}});
    auto raw = fit_model("kmeans", {{"k", 2}, {"max_iter", 100}, {"standardize", false}}, table, 0.2, 1,
                         algo_test_no_progress);
    ASSERT_TRUE(raw) << raw.error().message;
    EXPECT_EQ(raw->metrics["iterations"], 2);
    // The sizes add up to all six rows although a share of 0.2 was asked for: k-means holds no
    // rows back.
    EXPECT_EQ(raw->metrics["sizes"].dump(), "[3,3]");
    EXPECT_NEAR(raw->metrics["inertia"].get<double>(), 2.666666666666667, 1e-12);
    const auto& km = std::get<Kmeans>(raw->model);
    ASSERT_EQ(km.centroids.size(), 2u);
    algo_test_near(km.centroids[0], {0.3333333333333333, 0.3333333333333333}, "first centroid");
    algo_test_near(km.centroids[1], {10.333333333333334, 10.333333333333334}, "second centroid");
    // With standardize off the model still carries a scaler, one with mean 0 and deviation 1 that
    // changes nothing.
    EXPECT_EQ(write_fitted_model(raw->model)["scaler"].dump(), R"({"means":[0.0,0.0],"stds":[1.0,1.0]})");

    // Leaving standardize out turns it on: the scaler now holds the real column means, 32 / 6 for
    // both columns.
    auto scaled = fit_model("kmeans", {{"k", 2}, {"max_iter", 100}}, table, 0, 1, algo_test_no_progress);
    ASSERT_TRUE(scaled);
    EXPECT_EQ(scaled->metrics["sizes"].dump(), "[3,3]");
    EXPECT_EQ(scaled->metrics["iterations"], 2);
    algo_test_near(std::get<Kmeans>(scaled->model).scaler.means, {5.333333333333333, 5.333333333333333}, "means");
}

TEST(TableModelFitTest, LinearOnAStraightLineIsExact) {
    std::vector<std::vector<double>> rows = {{1}, {2}, {3}, {4}, {5}};
    // The line is y = 2x + 1. The model works on standardised x, with mean 3 and deviation sqrt(10
    // / 5), so the weight is 2 * sqrt(2) and the intercept is the mean answer, 7.
    auto table = algo_test_table({"x"}, rows, {}, {3, 5, 7, 9, 11});
    auto fit = fit_model("linear", Json::object(), table, 0, 1, algo_test_no_progress);
    ASSERT_TRUE(fit) << fit.error().message;
    EXPECT_EQ(fit->metrics.dump(),
              R"({"evaluated_on":"training","mae":0.0,"n_test":5,"n_train":5,"r2":1.0,"rmse":0.0})");
    const auto& lin = std::get<Linear>(fit->model);
    EXPECT_NEAR(lin.intercept, 7.0, 1e-12);
    algo_test_near(lin.weights, {2.8284271247461903}, "weights");
    algo_test_near(lin.scaler.means, {3.0}, "means");
    algo_test_near(lin.scaler.stds, {1.4142135623730951}, "stds");

    // A column that never changes carries no information, so without a ridge term its weight has
    // no single answer and the fit is refused.
    for (auto& r : rows) r.push_back(4);
    auto constant = algo_test_table({"x", "c"}, rows, {}, {3, 5, 7, 9, 11});
    auto refused = fit_model("linear", {{"l2", 0.0}}, constant, 0, 1, algo_test_no_progress);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message,
              "two of the columns carry the same information, or one column never changes. Remove the repeated column "
              "and try again.");
    auto ridge = fit_model("linear", {{"l2", 1.0}}, constant, 0, 1, algo_test_no_progress);
    ASSERT_TRUE(ridge) << ridge.error().message;
    // The ridge term settles that weight at exactly 0, so the constant column has no effect on a
    // prediction.
    EXPECT_EQ(std::get<Linear>(ridge->model).weights[1], 0.0);
    // Two equal columns are the same fault.
    auto twice = algo_test_table({"x", "x2"}, {{1, 1}, {2, 2}, {3, 3}}, {}, {1, 2, 4});
    EXPECT_FALSE(fit_model("linear", Json::object(), twice, 0, 1, algo_test_no_progress));
}

TEST(TableModelFitTest, SplitIsSeededAndFallsBackToAllRows) {
    // Ten rows with a share of 0.2 hold back two. Seed 1 picks rows 3 and 7, and the other eight
    // train in shuffled order.
    std::vector<std::vector<double>> rows;
    std::vector<std::string> labels;
    for (int i = 0; i < 10; ++i) {
        rows.push_back({static_cast<double>(i)});
        labels.push_back(i % 2 ? "odd" : "even");
    }
    // Nearest keeps its training rows in training order, so the points show the split.
    auto fit = fit_model("nearest", {{"k", 1}}, algo_test_table({"x"}, rows, labels), 0.2, 1, algo_test_no_progress);
    ASSERT_TRUE(fit);
    const auto& near = std::get<Nearest>(fit->model);
    std::vector<double> kept;
    // The stored points are standardised, so they are scaled back by deviation and mean; rounding
    // removes the small error this leaves and gives the row numbers again.
    for (const auto& p : near.points) kept.push_back(std::round(p[0] * near.scaler.stds[0] + near.scaler.means[0]));
    EXPECT_EQ(kept, (std::vector<double>{2, 6, 1, 8, 4, 9, 5, 0}));
    EXPECT_EQ(fit->metrics["n_test"], 2);
    EXPECT_EQ(fit->metrics["n_train"], 8);
    EXPECT_FALSE(fit->metrics.contains("evaluated_on"));
    // Test rows 3 and 7 are odd; their nearest training rows (2 or 4, 6 or 8) are even.
    EXPECT_EQ(fit->metrics["confusion"].dump(), "[[0,0],[2,0]]");

    // Three ways a split is given up, after which the model learns from all the rows and is scored
    // on them. For the first, 10 * 0.05 is 0.5 and rounds down to no test row.
    struct Case {
        const char* name;
        std::size_t rows;
        double share;
        bool one_label;
    } fallbacks[] = {
        {"share times rows below 1", 10, 0.05, false},
        {"one row", 1, 0.5, false},
        {"a training part of one label", 10, 0.2, true},
    };
    for (const auto& c : fallbacks) {
        std::vector<std::vector<double>> r(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(c.rows));
        std::vector<std::string> l(labels.begin(), labels.begin() + static_cast<std::ptrdiff_t>(c.rows));
        if (c.one_label) {
            // Only the two rows held back by seed 1 (3 and 7) differ.
            for (auto& x : l) x = "same";
            // With rows 3 and 7 held back, the training part would know just "same", so the split
            // is dropped even though the whole table has two labels.
            l[3] = l[7] = "other";
        }
        auto f = fit_model("nearest", {{"k", 1}}, algo_test_table({"x"}, r, l), c.share, 1, algo_test_no_progress);
        ASSERT_TRUE(f) << c.name;
        // The metrics say that the scores come from the training rows, and both counts then equal
        // the full number of rows.
        EXPECT_EQ(f->metrics["evaluated_on"], "training") << c.name;
        EXPECT_EQ(f->metrics["n_train"], c.rows) << c.name;
        EXPECT_EQ(f->metrics["n_test"], c.rows) << c.name;
        EXPECT_EQ(std::get<Nearest>(f->model).points.size(), c.rows) << c.name;
    }
}

// Two fits with the same seed must agree to the last digit, so the models and metrics are compared
// as text. One table carries both labels and values, so it serves all four algorithms.
TEST(TableModelFitTest, OneSeedGivesTheSameModelAndMetrics) {
    std::vector<std::vector<double>> rows;
    std::vector<std::string> labels;
    std::vector<double> values;
    SeededRandom draw(42);
    for (int i = 0; i < 300; ++i) {
        double a = draw.unit() * 10, b = draw.unit() * 4 - 2;
        rows.push_back({a, b, a * b});
        labels.push_back(a + b > 5 ? "high" : (a > 2 ? "mid" : "low"));
        values.push_back(3 * a - b + draw.unit());
    }
    auto table = algo_test_table({"a", "b", "ab"}, rows, labels, values);
    struct Case {
        const char* algorithm;
        Json params;
    } cases[] = {
        {"kmeans", {{"k", 4}, {"max_iter", 50}}},
        {"linear", {{"l2", 0.5}}},
        {"logistic", {{"learning_rate", 0.1}, {"epochs", 40}, {"l2", 0.01}}},
        {"nearest", {{"k", 5}}},
    };
    for (const auto& c : cases) {
        auto one = fit_model(c.algorithm, c.params, table, 0.25, 7, algo_test_no_progress);
        auto two = fit_model(c.algorithm, c.params, table, 0.25, 7, algo_test_no_progress);
        ASSERT_TRUE(one && two) << c.algorithm;
        EXPECT_EQ(write_fitted_model(one->model).dump(), write_fitted_model(two->model).dump()) << c.algorithm;
        EXPECT_EQ(one->metrics.dump(), two->metrics.dump()) << c.algorithm;
        // The stored form must lose nothing: a model written and read back has to equal the one
        // that was fitted.
        auto again = read_fitted_model(c.algorithm, write_fitted_model(one->model));
        ASSERT_TRUE(again) << c.algorithm;
        EXPECT_TRUE(*again == one->model) << c.algorithm;
    }
    // The seed must really matter: another one picks other training rows, which a
    // nearest-neighbour model shows directly because it stores them.
    auto other_seed = fit_model("nearest", {{"k", 5}}, table, 0.25, 8, algo_test_no_progress);
    auto seed7 = fit_model("nearest", {{"k", 5}}, table, 0.25, 7, algo_test_no_progress);
    EXPECT_NE(write_fitted_model(other_seed->model).dump(), write_fitted_model(seed7->model).dump());
}

// One batch fits candidate after candidate on the same split; each answers what a fit of its own gives, whatever
// came before it (a linear fit after a fallback of the single-label rule, a refused ridge strength, k-means).
TEST(TableModelFitTest, ABatchOfCandidatesAnswersAsSeparateFits) {
    SeededRandom draw(9);
    std::vector<std::vector<double>> rows, constant;
    std::vector<std::string> labels, one_label;
    std::vector<double> values;
    for (int i = 0; i < 400; ++i) {
        const double a = draw.unit() * 8 - 4, b = draw.unit() * 100;
        // The third column is made from the first two, so apart from rounding the three are
        // dependent. Whether a plain linear fit accepts them is left open here; the batch and the
        // separate fit just have to agree.
        rows.push_back({a, b, a - b / 50});
        constant.push_back({a, 4.0});
        labels.push_back(a > 1 ? "x" : (b > 50 ? "y" : "z"));
        one_label.push_back("same");
        values.push_back(2 * a - 0.03 * b + draw.unit());
    }
    // The one row the split of seed 1 holds back has a label of its own, so what is left to learn has one.
    std::vector<std::size_t> order(rows.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    SeededRandom split(1);
    split.shuffle(order);
    // 400 * 0.0025 is 1, so the first position in the shuffled order is the whole test part.
    // Giving that row the only other label triggers the single-label fallback.
    one_label[order[0]] = "other";
    // Each table puts the shared split in another state: a normal one, one dropped for its labels,
    // one with a column that makes a plain linear fit fail, and one where 2 * 0.25 leaves no test
    // row.
    struct Table {
        const char* name;
        TrainingTable table;
        double share;
    } tables[] = {
        {"three labels", algo_test_table({"a", "b", "c"}, rows, labels, values), 0.25},
        {"one label left to learn", algo_test_table({"a", "b", "c"}, rows, one_label, values), 0.0025},
        {"a constant column", algo_test_table({"a", "k"}, constant, labels, values), 0.3},
        {"too few rows to hold back", algo_test_table({"a", "b", "c"}, {rows[0], rows[1]}, {"x", "y"}, {1, 2}), 0.25},
    };
    // The order is part of the test. Linear fits with different ridge strengths are mixed with
    // other algorithms, so anything one candidate leaves behind in the batch would show in a later
    // one.
    struct Candidate {
        const char* algorithm;
        Json params;
    } candidates[] = {
        {"nearest", {{"k", 3}}},
        {"linear", {{"l2", 0.0}}},
        {"logistic", {{"learning_rate", 0.3}, {"epochs", 30}, {"l2", 0.0}}},
        {"linear", {{"l2", 10.0}}},
        {"kmeans", {{"k", 2}, {"max_iter", 20}}},
        {"linear", {{"l2", 0.01}}},
        {"nearest", {{"k", 1}}},
        {"linear", Json::object()},
    };
    for (const auto& t : tables) {
        // One batch lives through all the candidates of its table, while the fit next to it starts
        // afresh for each.
        FitBatch batch(t.table, t.share, 1);
        for (const auto& c : candidates) {
            const std::string what = std::string(t.name) + ": " + c.algorithm + " " + c.params.dump();
            auto shared = batch.fit(c.algorithm, c.params, algo_test_no_progress);
            auto alone = fit_model(c.algorithm, c.params, t.table, t.share, 1, algo_test_no_progress);
            ASSERT_EQ(bool(shared), bool(alone)) << what;
            if (!alone) {
                EXPECT_EQ(shared.error().message, alone.error().message) << what;
                // Both refused with the same message, so there is no model to compare.
                continue;
            }
            EXPECT_EQ(write_fitted_model(shared->model).dump(), write_fitted_model(alone->model).dump()) << what;
            EXPECT_EQ(shared->metrics.dump(), alone->metrics.dump()) << what;
        }
    }
    // The constant column is refused without a ridge term and learnt with one, in the same batch.
    FitBatch batch(tables[2].table, 0.3, 1);
    EXPECT_FALSE(batch.fit("linear", {{"l2", 0.0}}, algo_test_no_progress));
    EXPECT_TRUE(batch.fit("linear", {{"l2", 1.0}}, algo_test_no_progress));
}

// A linear fit scores its held-back rows as the model answers them one by one.
TEST(TableModelFitTest, LinearScoresAreThoseOfTheModelsOwnAnswers) {
    SeededRandom draw(3);
    std::vector<std::vector<double>> rows;
    std::vector<double> values;
    for (int i = 0; i < 300; ++i) {
        // The two columns differ widely in size, so a score worked out from standardised rows
        // could differ from the model's own answers in the last digits.
        const double a = draw.unit() * 1000, b = draw.unit() - 0.5;
        rows.push_back({a, b});
        values.push_back(0.01 * a + 7 * b + draw.unit());
    }
    const TrainingTable table = algo_test_table({"a", "b"}, rows, {}, values);
    FitBatch batch(table, 0.2, 5);
    // The batch goes on from one ridge strength to the next, so the scores are checked after a
    // reuse as well as on the first fit.
    for (double l2 : {0.0, 3.0, 300.0}) {
        auto fit = batch.fit("linear", {{"l2", l2}}, algo_test_no_progress);
        ASSERT_TRUE(fit) << l2;
        // The held-back rows are those the split of seed 5 puts first.
        std::vector<std::size_t> order(rows.size());
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
        SeededRandom split(5);
        split.shuffle(order);
        std::vector<double> actual, predicted;
        // 60 is 300 * 0.2, which leaves the 240 training rows set below.
        for (std::size_t i = 0; i < 60; ++i) {
            actual.push_back(values[order[i]]);
            predicted.push_back(predict_fitted(fit->model, rows[order[i]])["prediction"].get<double>());
        }
        Json want = regression_scores(actual, predicted);
        want["n_test"] = 60;
        want["n_train"] = 240;
        // The JSON text keeps enough digits to tell two different doubles apart, so equal text
        // means equal scores and not merely close ones.
        EXPECT_EQ(fit->metrics.dump(), want.dump()) << l2;
    }
}

TEST(TableModelFitTest, NearestKeepsFiveThousandPointsInPositionOrder) {
    std::vector<std::vector<double>> rows;
    std::vector<std::string> labels;
    for (int i = 0; i < 12000; ++i) {
        rows.push_back({static_cast<double>(i)});
        // Twenty rows share a label, which gives 600 labels, below the limit of 1000 that a
        // nearest-neighbour model accepts.
        labels.push_back(std::to_string(i / 20));
    }
    auto fit = fit_model("nearest", {{"k", 3}}, algo_test_table({"x"}, rows, labels), 0, 3, algo_test_no_progress);
    ASSERT_TRUE(fit);
    const auto& near = std::get<Nearest>(fit->model);
    ASSERT_EQ(near.points.size(), 5000u);
    ASSERT_EQ(near.labels.size(), 5000u);
    for (std::size_t i = 1; i < near.points.size(); ++i) {
        // Rows go in with rising values and standardising keeps their order, so strictly rising
        // points show that the 5000 kept are distinct and still in table order.
        ASSERT_LT(near.points[i - 1][0], near.points[i][0]) << i;
        // The labels must have been picked along with their points; picked by another rule, they
        // would not have to rise with them.
        ASSERT_LE(std::stoi(near.labels[i - 1]), std::stoi(near.labels[i])) << i;
    }
    // The selection of the nearest points answers as a full stable sort would: ties at equal distance go
    // to the point stored first.
    Nearest ties{{"x"}, Scaler{{0}, {1}}, 3, {{2}, {-1}, {1}, {-2}, {1}}, {"far", "b", "a", "far", "c"}};
    EXPECT_EQ(predict_fitted(ties, std::vector<double>{0}).dump(),
              R"({"confidence":0.3333333333333333,"prediction":"b"})");
}

TEST(TableModelFitTest, KmeansEdgesAndRefusals) {
    // All points are equal, so the three groups tie for each of them. The first group takes all
    // six, and the empty groups stay in the model with size 0 instead of causing an error.
    auto equal = algo_test_table({"x", "y"}, {{1, 1}, {1, 1}, {1, 1}, {1, 1}, {1, 1}, {1, 1}});
    auto fit = fit_model("kmeans", {{"k", 3}, {"max_iter", 100}}, equal, 0, 1, algo_test_no_progress);
    ASSERT_TRUE(fit);
    EXPECT_EQ(fit->metrics.dump(), R"({"inertia":0.0,"iterations":2,"sizes":[6,0,0]})");

    auto three = algo_test_table({"x"}, {{1}, {2}, {3}});
    struct Case {
        const char* name;
        Json params;
        const char* want;
    } cases[] = {
        {"fewer rows than groups",
         {{"k", 5}},
         "there are only 3 usable rows, which is fewer than the 5 groups asked for"},
        {"k missing", {{"max_iter", 5}}, "the setting `k` must be at least 1"},
        {"max_iter 0", {{"k", 2}, {"max_iter", 0}}, "the setting `max_iter` must be at least 1"},
    };
    for (const auto& c : cases) {
        Json params = c.params;
        // Fills in max_iter where a case leaves it out, so the refusal comes from k. The case that
        // sets it to 0 keeps its own value.
        if (!params.contains("max_iter")) params["max_iter"] = 10;
        auto r = fit_model("kmeans", params, three, 0, 1, algo_test_no_progress);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().message, c.want) << c.name;
    }
    // A run that never settles stops at max_iter; progress sees each iteration and can stop the fit.
    std::vector<double> seen;
    // With one iteration allowed there is one report, 1 / 1, so the share is given as the part of
    // max_iter that has been used.
    auto once = fit_model("kmeans", {{"k", 2}, {"max_iter", 1}}, three, 0, 1, [&](double f) {
        seen.push_back(f);
        return Status();
    });
    ASSERT_TRUE(once);
    EXPECT_EQ(once->metrics["iterations"], 1);
    EXPECT_EQ(seen, std::vector<double>{1.0});
    // An error from the callback ends the fit and comes back as its result, with the message
    // unchanged.
    auto stopped = fit_model("kmeans", {{"k", 2}, {"max_iter", 10}}, three, 0, 1,
                             [](double) { return Status(invalid("the job was cancelled")); });
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().message, "the job was cancelled");
}

TEST(TableModelFitTest, LogisticLearnsAndReportsProgress) {
    std::vector<std::vector<double>> rows;
    std::vector<std::string> labels;
    for (int i = 0; i < 40; ++i) {
        // The first column decides the label and the second is noise: below 10 is "low", from 10
        // on is "high".
        rows.push_back({static_cast<double>(i % 20), static_cast<double>(i % 3)});
        labels.push_back(i % 20 < 10 ? "low" : "high");
    }
    std::vector<double> seen;
    auto fit = fit_model("logistic", {{"learning_rate", 0.5}, {"epochs", 20}},
                         algo_test_table({"x", "y"}, rows, labels), 0.25, 1, [&](double f) {
                             seen.push_back(f);
                             return Status();
                         });
    ASSERT_TRUE(fit) << fit.error().message;
    // Two labels with 20 epochs each make 40 steps, and a report comes at every tenth epoch of a
    // label: 0, 10, 20 and 30 out of 40. The end itself is not reported.
    EXPECT_EQ(seen, (std::vector<double>{0, 0.25, 0.5, 0.75}));
    EXPECT_EQ(fit->metrics["accuracy"], 1.0);
    EXPECT_EQ(fit->metrics["n_test"], 10);
    const auto& lg = std::get<Logistic>(fit->model);
    // Labels are stored sorted, not in the order they appear, and the weights follow that order.
    EXPECT_EQ(lg.labels, (std::vector<std::string>{"high", "low"}));
    ASSERT_EQ(lg.weights.size(), 2u);
    // Two columns give three weights; the last is the constant term.
    EXPECT_EQ(lg.weights[0].size(), 3u);
    // A large first column speaks for "high" and against "low", so the two weights have opposite
    // signs.
    EXPECT_GT(lg.weights[0][0], 0);
    EXPECT_LT(lg.weights[1][0], 0);
    // With no epochs every weight stays 0 and the last label answers.
    auto still = fit_model("logistic", {{"learning_rate", 0.5}}, algo_test_table({"x", "y"}, rows, labels), 0, 1,
                           algo_test_no_progress);
    ASSERT_TRUE(still);
    EXPECT_EQ(write_fitted_model(still->model)["weights"].dump(), "[[0.0,0.0,0.0],[0.0,0.0,0.0]]");
    // The row 15, 1 belongs to "high" in the data, but with all weights at 0 the labels tie and
    // "low" is last in sorted order.
    EXPECT_EQ(predict_fitted(still->model, std::vector<double>{15, 1})["prediction"], "low");
}

// The training runs several classes side by side and works out a block of rows' errors before adding them up;
// its weights must still be, bit for bit, the sums taken class by class and row by row as written: every
// row's sum over its columns in order, the gradient over the rows in order.
TEST(TableModelFitTest, LogisticWeightsAreTheRowByRowSums) {
    // The counts are kept apart because labelled may be smaller than rows. The rows beyond the
    // labels still take part in the scaling and in the divisor, but not in the sums.
    struct Case {
        const char* name;
        std::size_t rows, labelled, columns, classes;
    };
    // The sizes sit around the edges of the grouping: 71 rows are two blocks of 32 and a part of
    // 7, and 32 are exactly one. The numbers of classes and columns vary in the same way, so
    // leftovers of different sizes are covered.
    const Case cases[] = {
        {"two blocks and a part", 71, 71, 3, 3},
        {"fewer labels than rows", 21, 19, 3, 3},
        {"less than one block", 5, 5, 1, 3},
        {"exactly one block, many columns", 32, 32, 13, 3},
        {"two classes", 203, 203, 3, 2},
        {"one class", 40, 40, 2, 1},
        {"four classes, labels short", 99, 97, 7, 4},
        {"five classes: a second chunk of one", 160, 160, 10, 5},
        {"nine classes, twelve columns", 77, 77, 12, 9},
        {"more columns than registers", 45, 45, 21, 6},
    };
    for (const Case& c : cases) {
        std::vector<std::vector<double>> rows;
        std::vector<std::string> labels;
        SeededRandom rng(7);
        for (std::size_t r = 0; r < c.rows; ++r) {
            std::vector<double> row;
            // Column i is stretched by i + 1, so the columns have different scales and the scaler
            // has real work to do.
            for (std::size_t i = 0; i < c.columns; ++i) row.push_back(rng.unit() * static_cast<double>(i + 1) - 0.3);
            rows.push_back(std::move(row));
            if (r < c.labelled) labels.push_back(std::string(1, static_cast<char>('a' + r % c.classes)));
        }
        std::vector<std::string> columns(c.columns, "x");
        const double rate = 0.7, l2 = 0.01;
        const std::uint64_t epochs = 15;
        // Called directly because fit_model refuses a table with fewer labels than rows.
        auto fitted = train_logistic(columns, rows, labels, rate, l2, epochs, algo_test_no_progress);
        ASSERT_TRUE(fitted) << c.name;

        // From here on the expected weights are worked out the slow way, on rows scaled with the
        // same functions. The scaler sees all the rows, including those without a label.
        const Scaler scaler = fit_scaler(rows);
        std::vector<std::vector<double>> xs;
        for (const auto& row : rows) xs.push_back(standardise_row(scaler, row));
        const std::size_t p = c.columns;
        std::vector<std::string> classes;
        for (std::size_t k = 0; k < c.classes; ++k) classes.push_back(std::string(1, static_cast<char>('a' + k)));
        ASSERT_EQ(fitted->labels, classes) << c.name;
        for (std::size_t ci = 0; ci < classes.size(); ++ci) {
            // One weight for each column, then the constant term at index p, all starting at 0.
            std::vector<double> w(p + 1, 0.0);
            for (std::uint64_t t = 0; t < epochs; ++t) {
                std::vector<double> g(p + 1, 0.0);
                for (std::size_t r = 0; r < c.labelled; ++r) {
                    double z = 0;
                    for (std::size_t i = 0; i < p; ++i) z += w[i] * xs[r][i];
                    // The constant term is added last. Sums of doubles depend on their order, so
                    // moving it into the loop's start value could change the last bits.
                    z = w[p] + z;
                    // The error is the logistic function of the sum minus the target, 1 for this
                    // class and 0 otherwise: a row of the class with sum 0 gives 0.5 - 1 = -0.5.
                    const double err = 1.0 / (1.0 + std::exp(-z)) - (labels[r] == classes[ci] ? 1.0 : 0.0);
                    for (std::size_t i = 0; i < p; ++i) g[i] += xs[r][i] * err;
                    g[p] += err;
                }
                // The divisor is the full number of rows, even where fewer are labelled. The l2
                // term uses the weight from before the step.
                for (std::size_t i = 0; i < p; ++i)
                    w[i] -= rate * (g[i] / static_cast<double>(c.rows) + l2 * w[i]);
                // The constant term gets no l2 part. The product with the rate is taken before the
                // division, and that order also counts for the bits.
                w[p] -= rate * g[p] / static_cast<double>(c.rows);
            }
            ASSERT_EQ(fitted->weights[ci].size(), w.size()) << c.name;
            // The bits are compared rather than the values, so even 0.0 and -0.0, which are equal
            // as numbers, would count as a difference.
            for (std::size_t i = 0; i <= p; ++i)
                EXPECT_EQ(std::bit_cast<std::uint64_t>(fitted->weights[ci][i]), std::bit_cast<std::uint64_t>(w[i]))
                    << c.name << ", class " << ci << ", weight " << i;
        }
    }
}

// Classes that learn side by side report the shares of classes learnt one after another, in that order, and a
// cancel at any report ends the fit with its error.
TEST(TableModelFitTest, LogisticProgressIsThatOfOneClassAfterAnother) {
    std::vector<std::vector<double>> rows;
    std::vector<std::string> labels;
    for (int i = 0; i < 60; ++i) {
        rows.push_back({static_cast<double>(i % 7), static_cast<double>(i % 5)});
        labels.push_back(std::string(1, static_cast<char>('a' + i % 6)));
    }
    const std::vector<std::string> columns{"x", "y"};
    // The numbers lie around the reporting step of ten epochs: 0 gives no report, 1 and 10 give
    // one for each class, and 25 gives three, at epochs 0, 10 and 20.
    for (std::uint64_t epochs : {0u, 1u, 10u, 25u}) {
        std::vector<double> want;
        // The share is the steps done by classes before this one plus its own, over all steps.
        // With 25 epochs the second class starts at 25 / 150 and the last report is 145 / 150.
        for (std::size_t ci = 0; ci < 6; ++ci)
            for (std::uint64_t t = 0; t < epochs; t += 10)
                want.push_back(static_cast<double>(ci * epochs + t) / std::max(6.0 * static_cast<double>(epochs), 1.0));
        std::vector<double> seen;
        auto fit = train_logistic(columns, rows, labels, 0.5, 0, epochs, [&](double f) {
            seen.push_back(f);
            return Status();
        });
        ASSERT_TRUE(fit) << epochs;
        EXPECT_EQ(seen, want) << epochs;
        // Tries a cancel at each report in turn, so a stop in the middle of classes that learn
        // together is covered too.
        for (std::size_t stop = 0; stop < want.size(); ++stop) {
            std::size_t calls = 0;
            auto cancelled = train_logistic(columns, rows, labels, 0.5, 0, epochs, [&](double) -> Status {
                if (calls++ == stop) return invalid("stopped");
                return {};
            });
            ASSERT_FALSE(cancelled) << epochs << " " << stop;
            EXPECT_EQ(cancelled.error().message, "stopped");
            // The refused report is the last one: after it the callback is not called again.
            EXPECT_EQ(calls, stop + 1);
        }
    }
}

// A split's training and test rows are read through their positions: the model is the one a table of just the
// training rows, in training order, gives, and the scores are those of the test rows.
TEST(TableModelFitTest, SplitRowsReadInPlaceGiveTheModelOfTheirOwnTable) {
    std::vector<std::vector<double>> rows;
    std::vector<std::string> labels;
    std::vector<double> values;
    SeededRandom draw(11);
    for (int i = 0; i < 240; ++i) {
        double a = draw.unit() * 10, b = draw.unit() * 4 - 2;
        rows.push_back({a, b, a - b * b});
        labels.push_back(a + b > 5 ? "high" : (a > 2 ? "mid" : "low"));
        values.push_back(3 * a - b + draw.unit());
    }
    const auto table = algo_test_table({"a", "b", "c"}, rows, labels, values);
    std::vector<std::size_t> order(rows.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    SeededRandom split(5);
    split.shuffle(order);
    const std::size_t n_test = 60;  // floor(240 × 0.25)
    // The test part is cut from the front of the shuffled order and the rest trains. The training
    // positions keep their shuffled order, since a nearest-neighbour model stores its points in
    // it.
    const std::vector<std::size_t> test(order.begin(), order.begin() + n_test), train(order.begin() + n_test, order.end());
    // A real copy of just the training rows, in that same order, to stand against the fit that
    // reads them in place.
    const auto alone = algo_test_table({"a", "b", "c"}, take_rows(rows, train), take_rows(labels, train),
                                       take_rows(values, train));
    struct Case {
        const char* algorithm;
        Json params;
    } cases[] = {
        {"linear", {{"l2", 0.5}}},
        {"logistic", {{"learning_rate", 0.3}, {"epochs", 30}, {"l2", 0.01}}},
        {"nearest", {{"k", 3}}},
    };
    for (const auto& c : cases) {
        auto split_fit = fit_model(c.algorithm, c.params, table, 0.25, 5, algo_test_no_progress);
        // A share of 0 makes the fit use the whole small table as it is, without shuffling it
        // again. Its metrics come from its training rows, so just the model is compared.
        auto alone_fit = fit_model(c.algorithm, c.params, alone, 0, 5, algo_test_no_progress);
        ASSERT_TRUE(split_fit && alone_fit) << c.algorithm;
        EXPECT_EQ(write_fitted_model(split_fit->model).dump(), write_fitted_model(alone_fit->model).dump())
            << c.algorithm;
        // The expected scores come from the model's answers on copies of the test rows: number
        // scores for the linear model, label scores for the other two.
        Json scores = std::string(c.algorithm) == "linear"
                          ? regression_scores(take_rows(values, test), predict_numbers(split_fit->model, take_rows(rows, test)))
                          : classification_scores(take_rows(labels, test),
                                                  predict_labels(split_fit->model, take_rows(rows, test)));
        scores["n_train"] = train.size();
        scores["n_test"] = test.size();
        EXPECT_EQ(split_fit->metrics.dump(), scores.dump()) << c.algorithm;
    }
}

TEST(TableModelFitTest, ScoresOfHeldBackRows) {
    // With no rows there is no error, so r2 is 1, while the label scores at the end of this test
    // give an accuracy of 0 for no rows.
    EXPECT_EQ(regression_scores({}, {}).dump(), R"({"mae":0.0,"r2":1.0,"rmse":0.0})");
    std::vector<double> same = {2, 2, 2};
    EXPECT_EQ(regression_scores(same, same)["r2"], 1.0);
    // When the actual values do not vary, the usual formula would divide by 0. The result is then
    // fixed: 1 for a perfect answer, as above, and 0 for any error.
    EXPECT_EQ(regression_scores(same, std::vector<double>{2, 2, 3})["r2"], 0.0);
    // One answer is off by 2: the mean error is 2 / 4, the root of the mean square is sqrt(4 / 4),
    // and the squares around the mean 2.5 add up to 5, so r2 is 1 - 4 / 5.
    auto r = regression_scores(std::vector<double>{1, 2, 3, 4}, std::vector<double>{1, 2, 3, 6});
    EXPECT_EQ(r["mae"], 0.5);
    EXPECT_EQ(r["rmse"], 1.0);
    EXPECT_DOUBLE_EQ(r["r2"].get<double>(), 1 - 4 / 5.0);

    std::vector<std::string> actual = {"a", "a", "b"}, predicted = {"a", "c", "b"};
    auto c = classification_scores(actual, predicted);
    // The labels are those of both lists, so "c", which is predicted but not among the actual
    // labels, gets its own row and column.
    EXPECT_EQ(c["labels"].dump(), R"(["a","b","c"])");
    EXPECT_EQ(c["confusion"].dump(), "[[1,0,1],[0,1,0],[0,0,0]]");
    EXPECT_EQ(c["accuracy"], 0.6666666666666666);
    // Recall is 1/2 for a, 1 for b and 0 for c, which has no actual row. The zero counts in the
    // mean over three labels: 1.5 / 3.
    EXPECT_DOUBLE_EQ(c["macro_recall"].get<double>(), 0.5);
    EXPECT_DOUBLE_EQ(c["macro_precision"].get<double>(), (1 + 1 + 0) / 3.0);
    // For a, precision 1 and recall 1/2 give 2 * 0.5 / 1.5 = 1 / 1.5; b gives 1 and c gives 0.
    EXPECT_DOUBLE_EQ(c["macro_f1"].get<double>(), (1 / 1.5 + 1) / 3.0);
    EXPECT_EQ(classification_scores({}, {}).dump(),
              R"({"accuracy":0.0,"confusion":[],"labels":[],"macro_f1":0.0,"macro_precision":0.0,"macro_recall":0.0})");
}

TEST(TableModelFitTest, TablesNoStoredModelCouldHoldAreRefused) {
    // 1,001 distinct labels (and one more row) are counted over the whole table before anything is fitted.
    std::vector<std::vector<double>> rows;
    std::vector<std::string> labels;
    for (int i = 0; i < 1002; ++i) {
        rows.push_back({static_cast<double>(i)});
        // The last two rows share the label l1000, so 1002 rows hold 1001 labels. A share of 0.2
        // would leave 802 training rows, too few to exceed the limit, so the refusal shows that
        // the whole table is counted.
        labels.push_back("l" + std::to_string(std::min(i, 1000)));
    }
    bool fitted = false;
    auto many = fit_model("logistic", {{"learning_rate", 0.1}, {"epochs", 1}}, algo_test_table({"x"}, rows, labels),
                          0.2, 1, [&](double) {
                              fitted = true;
                              return Status();
                          });
    ASSERT_FALSE(many);
    // The callback was not reached, so the refusal came before the first report of the training.
    EXPECT_FALSE(fitted);
    EXPECT_EQ(many.error().message,
              "a logistic model tells at most 1000 labels apart, but the answers hold 1001. Choose an answer column "
              "with fewer values");
    // The scores of a nearest-neighbour model hold a table of labels × labels: the same bound.
    auto near = fit_model("nearest", {{"k", 1}}, algo_test_table({"x"}, rows, labels), 0.2, 1, algo_test_no_progress);
    ASSERT_FALSE(near);
    EXPECT_EQ(near.error().message,
              "a nearest-neighbour model tells at most 1000 labels apart, but the answers hold 1001. Choose an answer "
              "column with fewer values");
    // Both rows labelled l1000 go, leaving 1000 rows with 1000 labels, which is exactly the limit
    // and is accepted.
    rows.pop_back();
    rows.pop_back();
    labels.pop_back();
    labels.pop_back();
    EXPECT_TRUE(fit_model("logistic", {{"learning_rate", 0.1}, {"epochs", 1}}, algo_test_table({"x"}, rows, labels),
                          0.2, 1, algo_test_no_progress));

    // Squares of 1e200 overflow: the deviation is infinite and no stored form could hold it.
    std::vector<std::vector<double>> huge;
    std::vector<double> y;
    for (int i = 0; i < 10; ++i) {
        // The second column holds small, ordinary numbers, so it is the first one alone that makes
        // the fit fail.
        huge.push_back({i % 2 ? -1e200 : 1e200, static_cast<double>(i + 1)});
        y.push_back(i + 1);
    }
    const char* too_large = "these numbers are too large to learn from. Scale the input columns down and try again";
    auto km = fit_model("kmeans", {{"k", 2}, {"standardize", true}, {"max_iter", 100}},
                        algo_test_table({"a", "y"}, huge), 0, 1, algo_test_no_progress);
    ASSERT_FALSE(km);
    EXPECT_EQ(km.error().message, too_large);
    // The linear fit gets the huge column by itself, with ordinary answers. Its ridge term keeps
    // the refusal about repeated or constant columns out of the way.
    std::vector<std::vector<double>> column_a;
    for (const auto& r : huge) column_a.push_back({r[0]});
    auto lin = fit_model("linear", {{"l2", 1.0}}, algo_test_table({"a"}, column_a, {}, y), 0, 1, algo_test_no_progress);
    ASSERT_FALSE(lin);
    EXPECT_EQ(lin.error().message, too_large);

    // Damage in the table and a share outside 0 to 1 have to come back as errors with a message,
    // before a short row or a missing label is read out of bounds.
    struct Case {
        const char* name;
        TrainingTable table;
        double share;
        const char* want;
    } damaged[] = {
        {"a row shorter than the columns", algo_test_table({"x", "y"}, {{1, 2}, {3}}, {"a", "b"}), 0,
         "the training table is damaged"},
        {"fewer labels than rows", algo_test_table({"x"}, {{1}, {2}}, {"a"}), 0, "the training table is damaged"},
        {"share above 1", algo_test_table({"x"}, {{1}, {2}}, {"a", "b"}), 1.5,
         "the share of rows held back for testing must be between 0 and 1"},
        {"share below 0", algo_test_table({"x"}, {{1}, {2}}, {"a", "b"}), -0.1,
         "the share of rows held back for testing must be between 0 and 1"},
    };
    for (const auto& c : damaged) {
        auto r = fit_model("nearest", {{"k", 1}}, c.table, c.share, 1, algo_test_no_progress);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().message, c.want) << c.name;
    }
}

}  // namespace
}  // namespace vuo
