// Classification answers: probabilities or their softmax per chip, refused answers, ranking and the one
// feature over the picture's footprint.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "modules/models/image_classify.h"

using namespace vuo;

namespace {

ModelOutput class_scores_output(std::vector<float> values) {
    // The braces are evaluated left to right, so the size is read before `values` is moved from;
    // the shape is one batch of N scores.
    return ModelOutput{"scores", {1, values.size()}, std::move(values)};
}

TEST(PictureClassifyTest, ChipScoresBecomeProbabilities) {
    struct Case {
        std::vector<float> answer;
        std::vector<double> probabilities;
    };
    // The second answer leaves the range 0 … 1, so it goes through softmax: e² / (e² + e + 1) =
    // 7.389 / 11.107 = 0.665. The first already sums to 1 and stays as it is.
    const Case cases[] = {
        {{0.2f, 0.3f, 0.5f}, {0.2f, 0.3f, 0.5f}},
        {{2, 1, 0}, {0.665241, 0.244728, 0.090031}},
        {{0.5f, 0.6f}, {0.475021, 0.524979}},  // in 0 … 1 but summing to 1.1: softmax
    };
    for (const Case& c : cases) {
        ClassScores scores;
        ASSERT_TRUE(add_chip_scores(scores, {class_scores_output(c.answer)}));
        ASSERT_EQ(scores.sums.size(), c.probabilities.size());
        // The softmax values are written to six decimals, so they can be off by up to half of the
        // last one, 5e-7.
        for (std::size_t i = 0; i < c.probabilities.size(); ++i) EXPECT_NEAR(scores.sums[i], c.probabilities[i], 5e-7);
        EXPECT_EQ(scores.chips, 1u);
    }

    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::string not_scores = "The model's answer is not a list of scores for at least two classes.";
    // One score alone is too few, and so is none; NaN and infinity cannot be ranked or averaged.
    for (const auto& bad : {std::vector<float>{0.7f}, std::vector<float>{1, nan}, std::vector<float>{},
                            std::vector<float>{1, std::numeric_limits<float>::infinity()}}) {
        ClassScores scores;
        auto refused = add_chip_scores(scores, {class_scores_output(bad)});
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind, ErrorKind::invalid);
        EXPECT_EQ(refused.error().message, not_scores);
    }
    ClassScores scores;
    // Either answer would pass on its own, so the refusal comes from there being two of them.
    auto two = add_chip_scores(scores, {class_scores_output({0.5f, 0.5f}), class_scores_output({0.5f, 0.5f})});
    ASSERT_FALSE(two);
    EXPECT_EQ(two.error().message, "A classification model must give one answer: a score for each class.");
    EXPECT_FALSE(add_chip_scores(scores, {}));
    // The same `scores` has been through two refusals and must still take a two-class answer. That
    // answer then sets the count of two which the next one, with three scores, breaks.
    ASSERT_TRUE(add_chip_scores(scores, {class_scores_output({0.5f, 0.5f})}));
    auto three = add_chip_scores(scores, {class_scores_output({0.2f, 0.3f, 0.5f})});
    ASSERT_FALSE(three);
    EXPECT_EQ(three.error().message, "The model gave a different number of scores on different chips.");
}

TEST(PictureClassifyTest, RankingAndTheFeature) {
    Picture picture;
    picture.levels.push_back(PictureLevel{0, 100, 50});
    // Pixel (column, row) lies at longitude 10 + 0.01 × column and latitude 50 - 0.01 × row, so
    // 100 x 50 pixels reach to (11, 49.5).
    picture.transform = {0.01, 0, 10, 0, -0.01, 50};
    PictureModelSettings settings;
    settings.classes = {"field", "forest"};

    // With no chip added there is no mean to take, so an error is expected instead of a division
    // by zero chips.
    ClassScores empty;
    auto nothing = picture_class_feature(picture, settings, empty, "farm");
    ASSERT_FALSE(nothing);
    EXPECT_EQ(nothing.error().message, "The picture was empty, so there is nothing to classify.");

    ClassScores scores;
    ASSERT_TRUE(add_chip_scores(scores, {class_scores_output({0.9f, 0.1f})}));
    ASSERT_TRUE(add_chip_scores(scores, {class_scores_output({0.2f, 0.8f})}));
    // The feature carries the mean over the chips: field (0.9 + 0.2) / 2 = 0.55, forest (0.1 +
    // 0.8) / 2 = 0.45.
    auto feature = picture_class_feature(picture, settings, scores, "farm");
    ASSERT_TRUE(feature) << feature.error().message;
    EXPECT_EQ((*feature)["label"], "field");
    EXPECT_EQ((*feature)["properties"].dump(),
              R"({"class":"field","picture":"farm","score":0.55,"top":[{"class":"field","score":0.55},{"class":"forest","score":0.45}]})");
    // The ring starts at the upper left corner, runs by the upper right and ends on its first
    // point again, as GeoJSON asks of a polygon.
    const std::vector<std::array<double, 2>> ring{{10, 50}, {11, 50}, {11, 49.5}, {10, 49.5}, {10, 50}};
    const Json& got = (*feature)["geometry"]["coordinates"][0];
    ASSERT_EQ(got.size(), 5u);
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_NEAR(got[i][0].get<double>(), ring[i][0], 1e-12);
        EXPECT_NEAR(got[i][1].get<double>(), ring[i][1], 1e-12);
    }

    // Eight classes give five; equal means rank the lower class first; names past `classes` are class_<n>.
    ClassScores eight;
    eight.sums = {0.1, 0.3, 0.05, 0.3, 0.1, 0.15, 0.0, 0.4};
    eight.chips = 1;
    auto ranked = rank_classes(eight);
    ASSERT_EQ(ranked.size(), 5u);
    // Order by score: 0.4 (7), 0.3 (1), 0.3 (3), 0.15 (5), 0.1 (0). Class 4 also has 0.1 but comes
    // sixth and is cut.
    EXPECT_EQ(ranked[0].first, 7u);
    EXPECT_EQ(ranked[1].first, 1u);
    EXPECT_EQ(ranked[2].first, 3u);
    EXPECT_EQ(ranked[3].first, 5u);
    EXPECT_EQ(ranked[4].first, 0u);
    auto named = picture_class_feature(picture, settings, eight, "farm");
    ASSERT_TRUE(named);
    EXPECT_EQ((*named)["properties"]["class"], "class_7");
    EXPECT_EQ((*named)["properties"]["top"].size(), 5u);

    ClassScores rounding;
    // Scores are rounded to four decimals, 0.123456 to 0.1235; field is class 0 but ranks second,
    // hence index 1 in `top`.
    rounding.sums = {0.123456, 0.876544};
    rounding.chips = 1;
    auto rounded = picture_class_feature(picture, settings, rounding, "farm");
    ASSERT_TRUE(rounded);
    EXPECT_EQ((*rounded)["properties"]["top"][1].dump(), R"({"class":"field","score":0.1235})");
}

}  // namespace
