/*
 * Trains pixel classifiers on small hand-built sample sets and checks the models and the metrics
 * reported with them. A helper fills the sample structure directly, so no picture is read, and the
 * tests change its split, settings or test rows before training. They cover both algorithms,
 * repeatable results, settings that override those stored with the samples, and scoring in edge
 * cases such as no test rows or a class missing from the test. The last check stops a fit through
 * its progress function.
 */
#include "modules/models/pixel_train.h"

#include <gtest/gtest.h>

#include <cmath>

namespace vuo {
namespace {

// Two classes on two bands and one index: "forest" high in band 1, "water" high in band 2. Rows 0..2n-1 learn,
// the rest test; `twin` makes every row the same, so no split can help.
PixelSamples pixel_train_samples(std::size_t n, bool with_test, bool twin = false) {
    PixelSamples s;
    s.spec.band_count = 4;
    s.spec.bands = {1, 2};
    s.spec.indices = {IndexDef{"ndvi", 2, 1}};
    s.class_names = {"forest", "water"};
    s.inputs = 3;
    s.seed = 3;
    s.split = "shapes";
    s.settings = Json{{"trees", 30}, {"max_depth", 4}};
    // A third of the rows are test rows when asked for. In that case n must be even, as labels
    // alternate and the counts below use total / 2 for each class.
    const std::size_t total = with_test ? 3 * n : 2 * n;
    for (std::size_t i = 0; i < total; ++i) {
        const std::uint8_t label = static_cast<std::uint8_t>(i % 2);
        // The value ranges of the classes do not meet: band 1 is 80-86 for forest and 10-14 for
        // water, band 2 is 20-22 and 87-90. One threshold on any input separates them, which is
        // why a perfect score can be expected.
        const double a = twin ? 5 : (label == 0 ? 80 + double(i % 7) : 10 + double(i % 5));
        const double b = twin ? 5 : (label == 0 ? 20 + double(i % 3) : 90 - double(i % 4));
        // The same index as the spec above, band 2 against band 1. Row 0 gives (20 - 80) / 100 =
        // -0.6 and row 1 gives (89 - 11) / 100 = 0.78.
        s.rows.insert(s.rows.end(), {a, b, (b - a) / (a + b)});
        s.labels.push_back(label);
        (i < 2 * n ? s.train : s.test).push_back(static_cast<std::uint32_t>(i));
    }
    for (const std::string& name : s.class_names) {
        SampleClass c;
        c.name = name;
        c.shapes = 2;
        c.labelled_pixels = total / 2;
        s.classes.push_back(c);
    }
    s.used = {total / 2, total / 2};
    s.no_data = {0, 0};
    return s;
}

double importance_sum(const Json& metrics) {
    double sum = 0;
    for (const auto& item : metrics["importances"].items()) sum += item.value().get<double>();
    return sum;
}

TEST(PixelTrainTest, ForestAndLogisticSeparateTheClassesAndReportHonestMetrics) {
    // With n = 40 there are 120 rows: 80 learn and 40 test, 20 per class, which gives the
    // confusion matrix and the 60 labelled pixels per class below.
    const PixelSamples samples = pixel_train_samples(40, true);
    for (const char* algorithm : {"random_forest", "logistic"}) {
        auto trained = train_pixel_model(samples, Json{{"algorithm", algorithm}}, nullptr);
        ASSERT_TRUE(trained) << algorithm;
        const Json& m = trained->metrics;
        EXPECT_EQ(trained->model.algorithm, algorithm);
        EXPECT_EQ(m["algorithm"], algorithm);
        EXPECT_EQ(m["accuracy"], 1.0) << algorithm;
        EXPECT_EQ(m["features"], (Json{"band1", "band2", "ndvi"}));
        EXPECT_EQ(m["confusion"], (Json{{"labels", {"forest", "water"}}, {"matrix", {{20, 0}, {0, 20}}}}));
        EXPECT_EQ(m["n_train"], 80);
        EXPECT_EQ(m["n_test"], 40);
        EXPECT_EQ(m["split"], "shapes");
        // The note and the training marker appear only in special cases, so a split by whole
        // shapes with test rows must have neither key.
        EXPECT_FALSE(m.contains("split_note"));
        EXPECT_FALSE(m.contains("evaluated_on"));
        EXPECT_EQ(m["per_class"]["water"], (Json{{"f1", 1.0}, {"precision", 1.0}, {"recall", 1.0}, {"support", 20}}));
        EXPECT_EQ(m["samples_per_class"]["forest"],
                  (Json{{"labelled_pixels", 60}, {"no_data", 0}, {"shapes", 2}, {"shapes_outside", 0}, {"used", 60}}));
        // Importances are shares that add up to 1, for the logistic model as well as for the
        // forest.
        EXPECT_NEAR(importance_sum(m), 1.0, 1e-9) << algorithm;
        EXPECT_EQ(m["importances"].size(), 3u);
    }
    auto logistic = train_pixel_model(samples, Json{{"algorithm", "logistic"}}, nullptr);
    ASSERT_TRUE(logistic && logistic->model.logistic);
    EXPECT_EQ(logistic->model.logistic->labels, (std::vector<std::string>{"forest", "water"}));
    EXPECT_FALSE(logistic->model.forest);
    // The comparison is exact: any other spelling trains a forest.
    auto forest = train_pixel_model(samples, Json{{"algorithm", "Logistic"}}, nullptr);
    ASSERT_TRUE(forest);
    EXPECT_EQ(forest->model.algorithm, "random_forest");

    // The same samples, settings and seed give the same model and metrics.
    auto again = train_pixel_model(samples, Json{{"algorithm", "Logistic"}}, nullptr);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->model, forest->model);
    EXPECT_EQ(again->metrics, forest->metrics);
}

TEST(PixelTrainTest, OverridesReplaceTheDrawnSettingsForThisFitOnly) {
    PixelSamples samples = pixel_train_samples(40, true);
    // The depth of 5 is not overridden below, so the fit must take 10 trees from the override and
    // the depth limit from here.
    samples.settings = Json{{"trees", 200}, {"max_depth", 5}};
    auto trained = train_pixel_model(samples, Json{{"trees", 10}}, nullptr);
    ASSERT_TRUE(trained && trained->model.forest);
    EXPECT_EQ(trained->model.forest->trees.size(), 10u);
    for (const Tree& tree : trained->model.forest->trees) {
        // Depth of every node, from the root down.
        std::vector<std::uint32_t> depth(tree.size(), 0);
        // One forward pass is enough because a parent is stored before its children, so its depth
        // is final when they are reached. A negative feature marks a leaf, which has no children
        // to follow.
        for (std::size_t n = 0; n < tree.size(); ++n) {
            if (tree.feature[n] < 0) continue;
            depth[tree.left[n]] = depth[n] + 1;
            depth[tree.right[n]] = depth[n] + 1;
        }
        for (std::uint32_t d : depth) EXPECT_LE(d, 5u);
    }
    EXPECT_EQ(samples.settings, (Json{{"trees", 200}, {"max_depth", 5}}));
}

TEST(PixelTrainTest, EdgeScoresFollowTheirRules) {
    // No test rows: scored on the learning rows, with no split.
    auto self = train_pixel_model(pixel_train_samples(20, false), Json(), nullptr);
    ASSERT_TRUE(self);
    EXPECT_EQ(self->metrics["evaluated_on"], "training");
    EXPECT_EQ(self->metrics["n_test"], self->metrics["n_train"]);
    EXPECT_FALSE(self->metrics.contains("split"));
    EXPECT_FALSE(self->metrics.contains("split_note"));

    for (const char* split : {"pixels", "mixed"}) {
        PixelSamples samples = pixel_train_samples(20, true);
        samples.split = split;
        auto trained = train_pixel_model(samples, Json(), nullptr);
        ASSERT_TRUE(trained);
        EXPECT_EQ(trained->metrics["split"], split);
        EXPECT_EQ(trained->metrics["split_note"],
                  "The test score is optimistic: a class has only one shape, so test pixels sit next to learning "
                  "pixels of the same shape. Label several separate places for every class to get an honest score.");
    }

    // Identical rows: single-leaf trees, every importance 0; the forest votes one class for everything, so the
    // other is never predicted (precision 0, f1 0).
    PixelSamples twins = pixel_train_samples(20, true, true);
    // With 20 test rows, 10 per class, the class that wins the vote reaches precision 0.5 and the
    // other gets 0. The count below does not fix which class wins.
    auto flat = train_pixel_model(twins, Json(), nullptr);
    ASSERT_TRUE(flat);
    for (const auto& item : flat->metrics["importances"].items()) EXPECT_EQ(item.value(), 0.0) << item.key();
    const Json& per_class = flat->metrics["per_class"];
    int never_predicted = 0;
    for (const auto& item : per_class.items())
        if (item.value()["precision"] == 0.0) {
            ++never_predicted;
            EXPECT_EQ(item.value()["f1"], 0.0);
        }
    EXPECT_EQ(never_predicted, 1);

    // A class with no evaluated pixel: recall 0, support 0, f1 0.
    PixelSamples one_sided = pixel_train_samples(20, true);
    std::vector<std::uint32_t> forest_only;
    // Test entries are row numbers that index labels. Of the 20 test rows the 10 forest rows
    // remain, so water has nothing to recall, and it is not predicted either because the classes
    // separate cleanly.
    for (std::uint32_t p : one_sided.test)
        if (one_sided.labels[p] == 0) forest_only.push_back(p);
    one_sided.test = forest_only;
    auto skewed = train_pixel_model(one_sided, Json(), nullptr);
    ASSERT_TRUE(skewed);
    EXPECT_EQ(skewed->metrics["per_class"]["water"],
              (Json{{"f1", 0.0}, {"precision", 0.0}, {"recall", 0.0}, {"support", 0}}));

    // The progress function's error ends the fit and is returned unchanged.
    auto stopped = train_pixel_model(pixel_train_samples(20, true), Json(),
                                     [](double) -> Status { return conflict("the job was cancelled"); });
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().message, "the job was cancelled");
}

}  // namespace
}  // namespace vuo
