/*
 * Checks how settings become training parameters and model inputs, and how a model survives being
 * saved. Settings JSON turns into parameters or a FeatureSpec, the spec turns into a plan, and the
 * plan turns the band values of a pixel into the row a model reads. Forest and logistic models
 * then go through JSON text and back. The hand-made logistic model serves both the round trip and
 * the importances test, so changing its weights means changing the expected importances.
 */
#include "modules/models/pixel_model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "modules/models/pixel_forest.h"

namespace vuo {
namespace {

// One row: the settings text and the complete result. Stating all the fields shows that a bad
// value in one key leaves the others at their defaults. The rows are filled by position, so the
// field order matters.
struct PixelParamsCase {
    const char* name;
    const char* settings;
    std::string class_field;
    std::uint64_t samples_per_class;
    double train_fraction;
    std::uint64_t trees;
    std::uint64_t max_depth;
    PixelAlgorithm algorithm;
};

TEST(PixelTrainParams, MissingOrWrongKindsTakeTheirDefaults) {
    const auto rf = PixelAlgorithm::random_forest;
    // A value of the wrong kind is not converted: 100.0 and "100" both leave trees at 50. A valid
    // but unusual value is kept: max_depth 0, an empty class_field, and the integer 1 as the
    // fraction 1.0.
    const PixelParamsCase cases[] = {
        {"null", "null", "class", 5000, 0.75, 50, 12, rf},
        {"empty", "{}", "class", 5000, 0.75, 50, 12, rf},
        {"not an object", "[1,2]", "class", 5000, 0.75, 50, 12, rf},
        {"capital Logistic", R"({"algorithm":"Logistic"})", "class", 5000, 0.75, 50, 12, rf},
        {"logistic", R"({"algorithm":"logistic"})", "class", 5000, 0.75, 50, 12, PixelAlgorithm::logistic},
        {"float trees", R"({"trees":100.0})", "class", 5000, 0.75, 50, 12, rf},
        {"negative trees", R"({"trees":-5})", "class", 5000, 0.75, 50, 12, rf},
        {"text trees", R"({"trees":"100"})", "class", 5000, 0.75, 50, 12, rf},
        {"whole numbers", R"({"trees":7,"max_depth":0,"samples_per_class":10})", "class", 10, 0.75, 7, 0, rf},
        {"integer fraction", R"({"train_fraction":1})", "class", 5000, 1.0, 50, 12, rf},
        {"empty class field", R"({"class_field":""})", "", 5000, 0.75, 50, 12, rf},
        {"class field not text", R"({"class_field":3})", "class", 5000, 0.75, 50, 12, rf},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = read_pixel_train_params(Json::parse(c.settings));
        EXPECT_EQ(s.class_field, c.class_field);
        EXPECT_EQ(s.samples_per_class, c.samples_per_class);
        EXPECT_EQ(s.train_fraction, c.train_fraction);
        EXPECT_EQ(s.trees, c.trees);
        EXPECT_EQ(s.max_depth, c.max_depth);
        EXPECT_EQ(s.algorithm, c.algorithm);
    }
}

TEST(PixelInputs, PlanReadsEachBandOnceAndIndicesMayShareIt) {
    FeatureSpec spec{5, {4, 2}, {{"ndvi", 4, 3}, {"nd(1,4)", 1, 4}}};
    auto plan = pixel_input_plan(spec);
    // The spec counts bands from 1, the plan from 0. Bands 4 and 2 plus the pairs (4,3) and (1,4)
    // make the sorted set 0, 1, 2, 3; band 5 is used by nothing and is left out.
    EXPECT_EQ(plan.needed, (std::vector<std::size_t>{0, 1, 2, 3}));
    // These are positions within `needed`, not band numbers. They look alike here because `needed`
    // starts at 0 without gaps.
    EXPECT_EQ(plan.band_positions, (std::vector<std::size_t>{3, 1}));
    ASSERT_EQ(plan.index_positions.size(), 2u);
    EXPECT_EQ(plan.index_positions[0], (std::pair<std::size_t, std::size_t>{3, 2}));
    EXPECT_EQ(plan.index_positions[1], (std::pair<std::size_t, std::size_t>{0, 3}));
    // Six stale values, though the plan yields four: the call must replace the old content and its
    // length.
    std::vector<double> out{9, 9, 9, 9, 9, 9};
    // Values follow the order of `needed`, so band 3 is -3 and band 4 is 3.
    const double v[] = {1, 2, -3, 3};
    pixel_inputs(plan, v, out);
    // -3 + 3 is exactly 0: the index is 0, not a division by zero.
    EXPECT_EQ(out, (std::vector<double>{3, 2, 0, (1.0 - 3) / (1.0 + 3)}));
    // With band 3 NaN the sum is NaN, not 0, so the zero rule must not hide it.
    const double nan_values[] = {1, 2, std::nan(""), 3};
    pixel_inputs(plan, nan_values, out);
    EXPECT_TRUE(std::isnan(out[2]));
}

TEST(PixelInputs, SixteenIndicesAreTheMost) {
    Json settings{{"band_names", {{"nir", 4}, {"red", 3}}}, {"indices", Json::array()}};
    // Repeats are allowed and each entry counts, so one name is enough to reach the limit.
    for (int i = 0; i < 16; ++i) settings["indices"].push_back("ndvi");
    ASSERT_TRUE(feature_spec_from_settings(settings, 4));
    settings["indices"].push_back("ndvi");
    auto refused = feature_spec_from_settings(settings, 4);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::invalid);
    EXPECT_EQ(refused.error().message,
              "a picture model reads at most 16 indices, but 17 were chosen. Choose fewer in the `indices` setting");
    // An entry that is not text is the empty text, which the formula does not know.
    auto not_text = feature_spec_from_settings(Json{{"indices", {3}}}, 4);
    ASSERT_FALSE(not_text);
    EXPECT_NE(not_text.error().message.find("the index \"\" is not known"), std::string::npos);
}

PixelModel pixel_test_logistic_model() {
    PixelModel m;
    m.algorithm = "logistic";
    m.classes = {"forest", "water"};
    m.spec = FeatureSpec{4, {1, 3}, {{"ndvi", 4, 3}}};
    Logistic l;
    l.columns = {"band1", "band3", "ndvi"};
    l.labels = m.classes;
    l.scaler = Scaler{{10, 20, 0.1}, {2, 4, 0.5}};
    // One row per class, one weight per column, and the intercept last.
    l.weights = {{0.5, -1.25, 3, 0.1}, {-0.5, 1.25, -3, -0.1}};
    m.logistic = l;
    return m;
}

TEST(PixelModelRecord, WrittenModelsReadBackEqual) {
    std::vector<std::vector<double>> rows;
    std::vector<std::uint8_t> labels;
    for (int i = 0; i < 300; ++i) {
        // Sines and cosines give thresholds with many digits, which a rounded number in the saved
        // text would change.
        rows.push_back({std::sin(i * 0.7) * 1000, std::cos(i * 1.3), i * 0.1});
        labels.push_back(static_cast<std::uint8_t>((i * 7) % 3));
    }
    std::vector<std::span<const double>> samples(rows.begin(), rows.end());
    auto grown = grow_forest(samples, labels, 3, ForestSettings{5, 6, 42}, nullptr);
    ASSERT_TRUE(grown);
    PixelModel forest_model;
    forest_model.algorithm = "random_forest";
    forest_model.classes = {"a", "b", "c"};
    // Three bands and no indices match the three values in each row.
    forest_model.spec = FeatureSpec{3, {1, 2, 3}, {}};
    forest_model.forest = grown->forest;
    for (const PixelModel& m : {forest_model, pixel_test_logistic_model()}) {
        SCOPED_TRACE(m.algorithm);
        Json written = write_pixel_model(m);
        // Going through text, not just the Json value, also tests how numbers are printed and
        // parsed.
        auto back = read_pixel_model(Json::parse(written.dump()));
        ASSERT_TRUE(back) << back.error().message;
        EXPECT_EQ(*back, m);
        EXPECT_EQ(write_pixel_model(*back).dump(), written.dump());
    }
}

TEST(PixelModelRecord, LogisticImportancesSumAbsoluteWeightsWithoutTheIntercept) {
    auto imp = logistic_importances(pixel_test_logistic_model());
    // For the first column |0.5| + |-0.5| = 1.0; the closing 0.1 and -0.1 are intercepts and add
    // nothing.
    EXPECT_EQ(imp, (std::vector<double>{1.0, 2.5, 6.0}));
    PixelModel no_logistic = pixel_test_logistic_model();
    no_logistic.logistic.reset();
    // Without a logistic part the answer is still one zero per input, not an empty list.
    EXPECT_EQ(logistic_importances(no_logistic), (std::vector<double>{0, 0, 0}));
}

}  // namespace
}  // namespace vuo
