// Detection answers: the layouts of one combined output and of separate outputs, the overlap suppression
// with its bound on huge boxes, and the feature of one box.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <random>

#include "modules/models/image_detect.h"

using namespace vuo;

namespace {

// N boxes of A numbers each, laid out as rows or as columns of a [1, R, K] output.
ModelOutput detect_output(std::uint64_t n, std::uint64_t a, bool rows,
                          const std::function<float(std::uint64_t, std::uint64_t)>& number, std::string name = "") {
    ModelOutput out;
    out.name = std::move(name);
    out.shape = rows ? std::vector<std::uint64_t>{1, n, a} : std::vector<std::uint64_t>{1, a, n};
    out.values.assign(n * a, 0.0f);
    // Number k of box i sits at i * a + k in rows and at k * n + i in columns. With n = 8400 and a
    // = 84, number 11 of box 5 is value 431 in rows and 92,405 in columns.
    for (std::uint64_t i = 0; i < n; ++i)
        for (std::uint64_t k = 0; k < a; ++k) out.values[rows ? i * a + k : k * n + i] = number(i, k);
    return out;
}

// Makes the names c0, c1 and so on. Zero names leave `classes` empty, which makes the decoder work
// out the number of classes from the shape alone.
PictureModelSettings detect_settings(std::size_t names) {
    PictureModelSettings s;
    for (std::size_t i = 0; i < names; ++i) s.classes.push_back("c" + std::to_string(i));
    return s;
}

// Box 5 of class 7 at 0.9 and box 8000 of class 79 at 0.8, centre and size; the rest scores 0.
float eighty_classes(std::uint64_t i, std::uint64_t k) {
    // Numbers 0 … 3 are centre x, centre y, width and height, each 10 more than the one before.
    // Box 5 gets 5, 15, 25, 35, and box 8000 gets 0, 10, 20, 30.
    if (k < 4) return float(i % 100) + float(k) * 10;
    if (i == 5 && k == 4 + 7) return 0.9f;
    if (i == 8000 && k == 4 + 79) return 0.8f;
    return 0.0f;
}

TEST(PictureDetectTest, CombinedOutputsAreReadByTheirShape) {
    for (bool rows : {false, true}) {
        // Both layouts carry the same numbers: 84 is 4 + 80 names, so the side of 84 is the one
        // that holds a box's numbers, whether it comes last or in the middle.
        auto got = decode_detections({detect_output(8400, 84, rows, eighty_classes)}, detect_settings(80));
        ASSERT_TRUE(got) << got.error().message;
        ASSERT_EQ(got->size(), 2u) << rows;
        EXPECT_EQ((*got)[0].cls, 7u);
        EXPECT_FLOAT_EQ((*got)[0].score, 0.9f);
        // Centre (5, 15), size 25 x 35.
        EXPECT_FLOAT_EQ((*got)[0].x1, -7.5f);
        EXPECT_FLOAT_EQ((*got)[0].y1, -2.5f);
        EXPECT_FLOAT_EQ((*got)[0].x2, 17.5f);
        EXPECT_FLOAT_EQ((*got)[0].y2, 32.5f);
        EXPECT_EQ((*got)[1].cls, 79u);
    }

    // Number 4 is objectness with 85 numbers for 80 names: 0.3 × 0.5 = 0.15 is below 0.25.
    auto objectness = decode_detections(
        {detect_output(25200, 85, true,
                       [](std::uint64_t i, std::uint64_t k) {
                           if (k == 4) return 0.5f;
                           if (i == 3 && k == 5) return 0.3f;
                           // With objectness at number 4 the classes start at number 5, so number
                           // 6 is class 1. Its score is the product 0.9 × 0.5 = 0.45, which passes
                           // the threshold.
                           if (i == 9 && k == 6) return 0.9f;
                           return 0.0f;
                       })},
        detect_settings(80));
    ASSERT_TRUE(objectness) << objectness.error().message;
    ASSERT_EQ(objectness->size(), 1u);
    EXPECT_EQ((*objectness)[0].cls, 1u);
    EXPECT_FLOAT_EQ((*objectness)[0].score, 0.45f);

    // Without names: 6 numbers per box, two class scores; columns for [1, 6, 8400], rows for [1, 300, 6].
    auto two = [](std::uint64_t i, std::uint64_t k) { return i == 2 && k == 5 ? 0.7f : 0.0f; };
    // With no names to compare against, the shorter side, 6, has to be taken as the numbers per
    // box, and 6 - 4 leaves two classes. Box 2 has zero size and is still returned, because the
    // score alone decides here.
    for (auto [n, rows] : {std::pair<std::uint64_t, bool>{8400, false}, {300, true}}) {
        auto got = decode_detections({detect_output(n, 6, rows, two)}, detect_settings(0));
        ASSERT_TRUE(got) << got.error().message;
        ASSERT_EQ(got->size(), 1u);
        EXPECT_EQ((*got)[0].cls, 1u);
    }

    // Equal best scores: the first wins.
    auto tie = decode_detections({detect_output(10, 84, true,
                                                [](std::uint64_t i, std::uint64_t k) {
                                                    return i == 0 && (k == 4 || k == 7) ? 0.6f : 0.0f;
                                                })},
                                 detect_settings(80));
    // Numbers 4 and 7 are classes 0 and 3, both at 0.6; a later class has to be strictly better to
    // replace an earlier one.
    ASSERT_TRUE(tie);
    ASSERT_EQ(tie->size(), 1u);
    EXPECT_EQ((*tie)[0].cls, 0u);

    // 1,500 equal boxes over the threshold: the first 1,000 in their order.
    auto many = decode_detections({detect_output(1500, 6, true,
                                                 [](std::uint64_t i, std::uint64_t k) {
                                                     return k == 0 ? float(i) : k == 4 ? 0.5f : 0.0f;
                                                 })},
                                  detect_settings(2));
    // The cut to 1,000 must not reorder equal scores, or the boxes returned would depend on the
    // sort. Box i has centre x = i and zero width, so its x1 is i itself and tells which box it
    // was.
    ASSERT_TRUE(many);
    ASSERT_EQ(many->size(), 1000u);
    for (std::size_t i = 0; i < many->size(); ++i) ASSERT_FLOAT_EQ((*many)[i].x1, float(i) - 0.0f) << i;
}

TEST(PictureDetectTest, ShapesThatFitNoLayoutAreRefused) {
    const std::string message =
        "The model's answer has the shape 1 x 84 x 8400, which Vuo Zurur does not know for detection. It reads [1, "
        "boxes, 4 + classes], [1, 4 + classes, boxes] or separate boxes, scores and classes. Check that `classes` "
        "lists every class.";
    // Three names ask for 4 + 3 = 7 numbers per box, or 8 with objectness. Neither side of 84 x
    // 8400 fits, so the answer is refused rather than read with the wrong classes.
    auto three = decode_detections({detect_output(8400, 84, false, eighty_classes)}, detect_settings(3));
    ASSERT_FALSE(three);
    EXPECT_EQ(three.error().kind, ErrorKind::invalid);
    EXPECT_EQ(three.error().message, message);

    ModelOutput two_batches = detect_output(8400, 84, false, eighty_classes);
    two_batches.shape = {2, 84, 8400};
    // The values are doubled so that their count agrees with 2 x 84 x 8400; what remains to be
    // refused is the batch of two.
    two_batches.values.insert(two_batches.values.end(), two_batches.values.begin(), two_batches.values.end());
    auto batches = decode_detections({two_batches}, detect_settings(80));
    ASSERT_FALSE(batches);
    EXPECT_NE(batches.error().message.find("the shape 2 x 84 x 8400,"), std::string::npos);

    // Four numbers per box are used up by the box itself and leave no class score, even when no
    // names are given.
    ModelOutput small{"", {1, 4, 4}, std::vector<float>(16, 1.0f)};
    EXPECT_FALSE(decode_detections({small}, detect_settings(0)));
    // A single dimension does not say how the numbers divide into boxes, although 84 would fit 80
    // names.
    ModelOutput flat{"", {84}, std::vector<float>(84, 1.0f)};
    EXPECT_FALSE(decode_detections({flat}, detect_settings(80)));
}

ModelOutput named_output(std::string name, std::vector<std::uint64_t> shape, std::vector<float> values) {
    return ModelOutput{std::move(name), std::move(shape), std::move(values)};
}

TEST(PictureDetectTest, SeparateOutputsGiveBoxesScoresAndClasses) {
    std::vector<float> boxes(400), scores(100, 0.0f), labels(100, 0.0f);
    // Box i has the corners (i, 1) and (i + 10, 21), so neighbouring boxes overlap by 9 x 20 = 180
    // over a union of 220, about 0.82. Boxes 1 and 2 below both become class 0 and must still both
    // come back: decoding does not drop overlaps, `suppress_overlaps` does.
    for (int i = 0; i < 100; ++i) {
        boxes[4 * i] = float(i), boxes[4 * i + 1] = 1, boxes[4 * i + 2] = float(i) + 10, boxes[4 * i + 3] = 21;
    }
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Labels come as floats and are rounded, halves away from zero: 2.5 gives 3, 1.4 gives 1.
    // Negative numbers and NaN become 0 and 1e30 stops at the largest integer, since casting a
    // float outside the target's range is undefined in C++. Class 7 is kept although there are
    // just three names.
    const std::vector<std::pair<float, std::uint64_t>> label_cases{
        {2.5f, 3}, {-2.5f, 0}, {nan, 0}, {1.4f, 1}, {1e30f, std::numeric_limits<std::uint64_t>::max()}, {7, 7}};
    for (std::size_t i = 0; i < label_cases.size(); ++i) {
        // The scores fall from 0.9 to 0.4, so the six boxes come back in input order and index i
        // can be compared directly. The other 94 boxes score 0 and drop out.
        scores[i] = 0.9f - 0.1f * float(i);
        labels[i] = label_cases[i].first;
    }
    // The capital in "Boxes" must not keep the output from being recognised.
    std::vector<ModelOutput> outputs{named_output("Boxes", {1, 100, 4}, boxes), named_output("scores", {1, 100}, scores),
                                     named_output("labels", {1, 100}, labels)};
    auto got = decode_detections(outputs, detect_settings(3));
    ASSERT_TRUE(got) << got.error().message;
    ASSERT_EQ(got->size(), 6u);
    for (std::size_t i = 0; i < label_cases.size(); ++i) {
        EXPECT_EQ((*got)[i].cls, label_cases[i].second) << i;
        // Corners as they stand when box_format is unset.
        EXPECT_FLOAT_EQ((*got)[i].x1, float(i));
        EXPECT_FLOAT_EQ((*got)[i].y2, 21);
    }
    // Set explicitly, xywh applies to separate outputs too.
    PictureModelSettings xywh = detect_settings(3);
    // Box 0 holds 0, 1, 10, 21. Read as centre and size, its upper left corner is (0 - 10 / 2, 1 -
    // 21 / 2) = (-5, -9.5).
    xywh.box_format = BoxFormat::xywh;
    auto centred = decode_detections(outputs, xywh);
    ASSERT_TRUE(centred);
    EXPECT_FLOAT_EQ((*centred)[0].x1, 0 - 5.0f);
    EXPECT_FLOAT_EQ((*centred)[0].y1, 1 - 10.5f);

    // 80 scores per box: the best of 80, the labels left aside.
    std::vector<float> wide(8000, 0.0f);
    // The score of class c for box b is at b * 80 + c. The labels passed along would give classes
    // 3 and 0 for these two boxes, so 42 and 79 can come from the score table alone.
    wide[0 * 80 + 42] = 0.8f;
    wide[1 * 80 + 79] = 0.7f;
    auto best = decode_detections({named_output("boxes", {100, 4}, boxes), named_output("score_table", {100, 80}, wide),
                                   named_output("labels", {100}, labels)},
                                  detect_settings(80));
    ASSERT_TRUE(best);
    ASSERT_EQ(best->size(), 2u);
    EXPECT_EQ((*best)[0].cls, 42u);
    EXPECT_EQ((*best)[1].cls, 79u);

    const std::string several =
        "The model gives several answers but not as boxes (a list of 4 numbers each) with scores. Vuo Zurur reads "
        "boxes with scores and, optionally, classes.";
    // In order: 150 scores for 100 boxes, no output at all, boxes of three numbers, and boxes and
    // scores with no entries. Each must end in the same message, whatever part of the pairing
    // failed.
    const std::vector<std::vector<ModelOutput>> refused{
        {named_output("boxes", {100, 4}, boxes), named_output("scores", {150}, std::vector<float>(150, 0.9f))},
        {},
        {named_output("a", {100, 3}, std::vector<float>(300)), named_output("b", {100}, scores)},
        {named_output("boxes", {0, 4}, {}), named_output("scores", {0}, {})},
    };
    // One output alone is read as a combined answer.
    auto alone = decode_detections({named_output("boxes", {100, 4}, boxes)}, detect_settings(3));
    // As a combined answer, 100 x 4 has no room for class scores, so the error names the shape
    // instead of asking for boxes with scores.
    ASSERT_FALSE(alone);
    EXPECT_NE(alone.error().message.find("the shape 100 x 4,"), std::string::npos);
    for (std::size_t i = 0; i < refused.size(); ++i) {
        auto r = decode_detections(refused[i], detect_settings(3));
        ASSERT_FALSE(r) << i;
        EXPECT_EQ(r.error().message, several) << i;
    }
}

Detection box_of(std::uint64_t cls, float x1, float y1, float x2, float y2, float score) {
    return Detection{cls, x1, y1, x2, y2, score};
}

TEST(PictureDetectTest, SuppressionKeepsTheBetterOfOverlappingBoxesOfOneClass) {
    // Intersection 100 over union 200: exactly 0.5.
    const Detection big = box_of(0, 0, 0, 20, 10, 0.9f), inner = box_of(0, 0, 0, 10, 10, 0.8f);
    EXPECT_DOUBLE_EQ(box_overlap(big, inner), 0.5);
    // The weaker box is given first, so keeping 0.9 depends on sorting by score before comparing.
    EXPECT_EQ(suppress_overlaps({inner, big}, 0.45f).size(), 1u);
    EXPECT_EQ(suppress_overlaps({inner, big}, 0.45f)[0].score, 0.9f);
    // The comparison is strict: an overlap equal to the threshold keeps both boxes.
    EXPECT_EQ(suppress_overlaps({inner, big}, 0.5f).size(), 2u);
    Detection other = inner;
    // The same overlap of 0.5 is above 0.45, but boxes of different classes never push each other
    // out.
    other.cls = 1;
    EXPECT_EQ(suppress_overlaps({big, other}, 0.45f).size(), 2u);

    // Cells 0 and 1 for the first, cell 1 only for the second: they meet in cell 1.
    auto straddle = suppress_overlaps({box_of(0, 500, 0, 530, 10, 0.9f), box_of(0, 512, 0, 532, 10, 0.8f)}, 0.45f);
    EXPECT_EQ(straddle.size(), 1u);
    // Corners in the wrong order: no cells, always kept.
    auto reversed = suppress_overlaps({big, box_of(0, 20, 10, 0, 0, 0.95f)}, 0.1f);
    EXPECT_EQ(reversed.size(), 2u);
}

// The suppression exactly as laid out, every box listed in all of its cells.
std::vector<Detection> listed_suppression(std::vector<Detection> boxes, float threshold) {
    // A stable sort keeps the input order among equal scores, so which of two equal boxes survives
    // does not depend on the library's sort.
    std::stable_sort(boxes.begin(), boxes.end(), [](const Detection& a, const Detection& b) { return a.score > b.score; });
    // Rounding down keeps negative positions apart from positive ones: -1 falls in cell -1, while
    // a plain cast would put -511 … 511 together in cell 0.
    auto cell = [](float v) { return static_cast<std::int64_t>(std::floor(double(v) / 512)); };
    std::map<std::pair<std::int64_t, std::int64_t>, std::vector<std::size_t>> cells;
    std::vector<Detection> kept;
    for (const Detection& b : boxes) {
        const std::int64_t x0 = cell(b.x1), y0 = cell(b.y1);
        // A box reaches at most 64 cells past its first, so at most 65 x 65 = 4,225 cells. A
        // 50,000 pixel side spans about 98 and is cut short, so overlaps beyond the cut go unseen
        // here, and `suppress_overlaps` has to give the same list.
        const std::int64_t x1 = std::min(x0 + 64, cell(b.x2)), y1 = std::min(y0 + 64, cell(b.y2));
        bool dropped = false;
        for (std::int64_t y = y0; y <= y1 && !dropped; ++y)
            for (std::int64_t x = x0; x <= x1 && !dropped; ++x)
                for (std::size_t k : cells[{x, y}])
                    if (kept[k].cls == b.cls && box_overlap(kept[k], b) > threshold) dropped = true;
        if (dropped) continue;
        // The index is kept.size() before the push below, which is the place the box is about to
        // take; pushing the box first would make the cells point one past it.
        for (std::int64_t y = y0; y <= y1; ++y)
            for (std::int64_t x = x0; x <= x1; ++x) cells[{x, y}].push_back(kept.size());
        kept.push_back(b);
    }
    return kept;
}

TEST(PictureDetectTest, HugeBoxesGiveTheSameKeptListInBoundedMemory) {
    // The fixed seed repeats the same boxes from run to run, so a difference between the two lists
    // can be reproduced.
    std::mt19937_64 rng(41);
    std::uniform_real_distribution<float> pos(0, 60000), size(8, 600), unit(0, 1);
    std::vector<Detection> boxes;
    for (int i = 0; i < 10000; ++i) {
        // One box in a hundred is 50,000 pixels a side, long enough to meet the limit of 64
        // further cells. Since 100 is a multiple of 4, each of these also gets a near copy.
        const bool huge = i % 100 == 0;
        const float x = pos(rng), y = pos(rng);
        const float w = huge ? 50000 : size(rng), h = huge ? 50000 : size(rng);
        boxes.push_back(box_of(rng() % 3, x, y, x + w, y + h, unit(rng)));
        // Near copies, so that plenty of boxes are dropped.
        if (i % 4 == 0) boxes.push_back(box_of(boxes.back().cls, x + 3, y - 2, x + w + 1, y + h, unit(rng)));
    }
    // The low threshold drops many partial overlaps, the higher one mainly the near copies, so
    // both kinds of decision are compared with the listing.
    for (float threshold : {0.1f, 0.45f}) {
        auto ours = suppress_overlaps(boxes, threshold);
        auto listed = listed_suppression(boxes, threshold);
        ASSERT_EQ(ours.size(), listed.size()) << threshold;
        // Without any dropped box the two lists would agree trivially.
        EXPECT_LT(ours.size(), boxes.size());
        for (std::size_t i = 0; i < ours.size(); ++i) {
            // Exact comparison is right because kept boxes are passed through without arithmetic.
            ASSERT_EQ(ours[i].x1, listed[i].x1) << i;
            ASSERT_EQ(ours[i].score, listed[i].score) << i;
        }
    }

    // 400,000 boxes of 30,000 pixels a side: each would be listed in thousands of cells.
    std::vector<Detection> huge;
    // A side of 30,000 pixels touches 59 or 60 cells, so a full listing would need around 3,500
    // entries for a kept box. The list itself is allocated here, ahead of the first memory
    // reading.
    huge.reserve(400000);
    std::uniform_real_distribution<float> far(0, 300000);
    for (int i = 0; i < 400000; ++i) {
        const float x = far(rng), y = far(rng);
        huge.push_back(box_of(rng() % 80, x, y, x + 30000, y + 30000, unit(rng)));
    }
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    // Moving the list in avoids a second copy of 400,000 boxes, which would count towards the
    // memory allowed below.
    auto kept = suppress_overlaps(std::move(huge), 0.45f);
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    // There are 80 classes, so more than 80 kept boxes mean that at least one class kept several:
    // the boxes were not merely thinned to the best of each class.
    EXPECT_GT(kept.size(), 80u);
    EXPECT_LT(kept.size(), 400000u);
    // ru_maxrss is in KiB: the suppression may add at most 256 MB to the process's peak.
    EXPECT_LT(after.ru_maxrss, before.ru_maxrss + 256 * 1000);
}

TEST(PictureDetectTest, BoxFeaturesAreLonLatRingsWithRoundedScores) {
    Picture picture;
    // Pixel (10, 20) lies at 10 + 0.1 = 10.1 and 50 - 0.2 = 49.8, and (30, 40) at 10.3 and 49.6,
    // which gives the ring below.
    picture.transform = {0.01, 0, 10, 0, -0.01, 50};
    picture.crs = CrsKind::lonlat;
    PictureModelSettings settings = detect_settings(3);
    auto feature = detection_feature(picture, box_of(1, 10, 20, 30, 40, 0.87654f), settings, "harbour.tif");
    ASSERT_TRUE(feature);
    const std::vector<std::array<double, 2>> want{{10.1, 49.8}, {10.3, 49.8}, {10.3, 49.6}, {10.1, 49.6}, {10.1, 49.8}};
    const Json& ring = (*feature)["geometry"]["coordinates"][0];
    ASSERT_EQ(ring.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_NEAR(ring[i][0].get<double>(), want[i][0], 1e-12);
        EXPECT_NEAR(ring[i][1].get<double>(), want[i][1], 1e-12);
    }
    EXPECT_EQ((*feature)["geometry"]["type"], "Polygon");
    EXPECT_EQ((*feature)["label"], "c1");
    EXPECT_EQ((*feature)["properties"].dump(), R"({"class":"c1","picture":"harbour.tif","score":0.8765})");

    // The settings name c0 … c2, so class 5 falls back to its number.
    auto fifth = detection_feature(picture, box_of(5, 0, 0, 1, 1, 0.5f), settings, "picture");
    ASSERT_TRUE(fifth);
    EXPECT_EQ((*fifth)["properties"]["class"], "class_5");

    // An infinite corner has no place on the map, so an error is expected instead of a feature
    // with a broken ring.
    EXPECT_FALSE(detection_feature(picture, box_of(0, 0, 0, std::numeric_limits<float>::infinity(), 1, 0.5f),
                                   settings, "picture"));
    Picture utm = picture;
    utm.crs = CrsKind::utm_north;
    utm.zone = 33;
    // The corners are finite floats, but 1e30 × 1e300 is beyond the largest double, about 1.8e308.
    // The position therefore becomes infinite in the transform, and checking the box alone would
    // not catch it.
    utm.transform = {1e300, 0, 0, 0, -1e300, 0};
    EXPECT_FALSE(detection_feature(utm, box_of(0, 1e30f, 0, 3e38f, 1, 0.5f), settings, "picture"));
}

}  // namespace
