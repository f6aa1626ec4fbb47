// Fitted table models: one row's answers at the edges of each record, and the strict reading of stored forms
// from anywhere (damaged, doubled, huge).
#include "modules/models/fitted.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <string>
#include <vector>

#include "modules/models/seeded_random.h"
#include "modules/models/train.h"

namespace vuo {
namespace {

// Zero means and unit deviations make the scaling step, value less mean over deviation, leave a
// row as it is, so a test can work out distances and sums from the raw numbers. p must be the
// model's number of columns.
Scaler fitted_test_unit_scaler(std::size_t p) {
    return Scaler{std::vector<double>(p, 0.0), std::vector<double>(p, 1.0)};
}

// Answers are compared as dumped text, so member names, the way numbers are written and the
// absence of a member all count: a logistic model without labels gives a null prediction and no
// confidence.
TEST(FittedModelTest, PredictionsAtTheEdgesOfEachRecord) {
    // One weight for the column and one bias make two numbers for each label. With all of them
    // zero the three scores are equal, each label gets 1/3, and the last label wins, while the
    // nearest and k-means ties below go to the earlier entry.
    Logistic zero{{"a"}, fitted_test_unit_scaler(1), {"a", "b", "c"}, {{0, 0}, {0, 0}, {0, 0}}};
    // The confidence is a share of the votes cast, not of k: three points vote, "a" has two of
    // them, and the answer is 2/3 although k is 5.
    Nearest three{{"x"}, fitted_test_unit_scaler(1), 5, {{0}, {1}, {2}}, {"a", "b", "a"}};
    // Nearest is "b" at 0; then a, b, a at 1, 2, 3: two votes each, and b's first vote came first.
    Nearest tie_vote{{"x"}, fitted_test_unit_scaler(1), 4, {{1}, {0}, {3}, {2}}, {"a", "b", "a", "b"}};
    // Both points are at distance 1 from the row {0} and k 1 lets one of them vote, so the answer
    // shows which one the selection puts first.
    Nearest same_distance{{"x"}, fitted_test_unit_scaler(1), 1, {{1}, {-1}}, {"first", "second"}};
    Kmeans twin{{"x"}, fitted_test_unit_scaler(1), {{-1}, {1}}};
    // Without centroids the answer is cluster 0 with the largest finite double as its distance.
    // Reading a stored record refuses this state, so the model is built directly.
    Kmeans none{{"x"}, fitted_test_unit_scaler(1), {}};
    // The row {3, 1} scales to (3 - 1) / 2 = 1 and (1 - 0) / 1 = 1, which gives 3 * 1 + 5 * 1 + 7
    // = 15. The row {3} has no second value, so that term drops out: 3 * 1 + 7 = 10.
    Linear line{{"a", "b"}, Scaler{{1, 0}, {2, 1}}, {3, 5}, 7};
    Logistic empty{{"a"}, fitted_test_unit_scaler(1), {}, {}};
    struct Case {
        const char* name;
        FittedModel model;
        std::vector<double> row;
        const char* want;
    } cases[] = {
        {"all-zero logistic answers the last label",
         zero,
         {4},
         R"({"confidence":0.3333333333333333,"prediction":"c"})"},
        {"k 5 over 3 points lets all vote", three, {0}, R"({"confidence":0.6666666666666666,"prediction":"a"})"},
        {"equal votes go to the nearest first vote", tie_vote, {0}, R"({"confidence":0.5,"prediction":"b"})"},
        {"equal distances keep stored order", same_distance, {0}, R"({"confidence":1.0,"prediction":"first"})"},
        {"equally near centroids give the lower", twin, {0}, R"({"cluster":0,"distance":1.0})"},
        {"no centroid", none, {0}, R"({"cluster":0,"distance":1.7976931348623157e+308})"},
        {"linear", line, {3, 1}, R"({"prediction":15.0})"},
        {"a short row is scored on its first values", line, {3}, R"({"prediction":10.0})"},
        {"values past the columns are ignored", line, {3, 1, 99}, R"({"prediction":15.0})"},
        {"logistic without labels", empty, {1}, R"({"prediction":null})"},
    };
    for (const auto& c : cases) EXPECT_EQ(predict_fitted(c.model, c.row).dump(), c.want) << c.name;
}

// Rows answered together share the points' layout; every answer is the one the row gets alone, ties between
// equally near points, neighbours past the small selection and rows shorter than the points included.
TEST(FittedModelTest, RowsAnsweredTogetherGetTheirOwnAnswers) {
    SeededRandom rng(3);
    Nearest m;
    m.columns = {"a", "b", "c"};
    m.scaler = Scaler{{0.5, -1.0, 0.0}, {2.0, 1.0, 3.0}};
    // The formulas below allow 5 * 4 * 3 = 60 different places, so many of the 203 points share
    // one.
    for (std::size_t j = 0; j < 203; ++j) {
        // Coarse values, so that many points lie at one distance from a row.
        m.points.push_back({static_cast<double>(rng.below(5)), static_cast<double>(rng.below(4)) * 0.5,
                            static_cast<double>(rng.below(3)) - 1.0});
        // Labels are drawn apart from the places, so points at one distance can carry different
        // labels and a changed order among them can change the vote.
        m.labels.push_back(std::string(1, static_cast<char>('a' + rng.below(4))));
    }
    std::vector<std::vector<double>> rows;
    for (int r = 0; r < 60; ++r) rows.push_back({rng.unit() * 8 - 2, rng.unit() * 4 - 2, rng.unit() * 6 - 3});
    // This row has two values for three columns and the next has none. The batch must treat the
    // missing columns just as the single answer does.
    rows.push_back({1.0, 0.0});
    rows.push_back({});
    // k 203 takes in every point and 500 asks for more than there are, so both let all the points
    // vote.
    for (std::uint64_t k : {1u, 5u, 32u, 33u, 150u, 203u, 500u}) {
        m.k = k;
        // FittedModel holds its own copy of the record, so it has to be made after k is set; a
        // later change to m.k would not reach it.
        const FittedModel model = m;
        auto together = predict_labels(model, rows);
        ASSERT_EQ(together.size(), rows.size());
        for (std::size_t r = 0; r < rows.size(); ++r)
            EXPECT_EQ(together[r], read_label_cell(&predict_fitted(model, rows[r]).at("prediction")).value_or(""))
                << "k " << k << ", row " << r;
    }
    // m still has k 500 from the last turn of the loop, so all 203 points vote, the shortened one
    // included. Taking a value from point 7 means the points no longer share one length.
    Nearest uneven = m;
    uneven.points[7].pop_back();
    auto answers = predict_labels(FittedModel(uneven), rows);
    for (std::size_t r = 0; r < rows.size(); ++r)
        EXPECT_EQ(answers[r], read_label_cell(&predict_fitted(FittedModel(uneven), rows[r]).at("prediction")).value_or(""))
            << r;
}

// The nearest points are selected, not sorted: the vote must still be that of the head of a stable sort by
// distance, on points of coarse values where many lie at one distance from a row.
TEST(FittedModelTest, NearestVotesAreThoseOfAStableSort) {
    // The expected votes are worked out below by a full sort, apart from the model code, and both
    // the single answer and the batch are held against them.
    SeededRandom rng(5);
    Nearest m;
    m.columns = {"a", "b"};
    m.scaler = Scaler{{0, 0}, {1, 1}};
    // There are 4 * 3 = 12 places for 300 points, so at least one holds 25 or more. Ties can then
    // reach across the cut at k, where the order among equals decides who votes.
    for (std::size_t j = 0; j < 300; ++j) {
        m.points.push_back({static_cast<double>(rng.below(4)), static_cast<double>(rng.below(3))});
        m.labels.push_back(std::string(1, static_cast<char>('a' + rng.below(3))));
    }
    std::vector<std::vector<double>> rows;
    // First values end in .5, half way between neighbouring points: a row at 0.5 is as far from a
    // point at 0 as from one at 1, which adds ties between different places.
    for (int r = 0; r < 30; ++r) rows.push_back({static_cast<double>(rng.below(5)) - 0.5, static_cast<double>(rng.below(3))});
    // k stays below the 300 points. The reference loop reads by_distance up to k - 1 without a
    // bound check and divides by k, which is the number of votes only while there are at least k
    // points.
    for (std::uint64_t k : {1u, 2u, 3u, 7u, 32u, 33u, 64u}) {
        m.k = k;
        const FittedModel model = m;
        const auto labels = predict_labels(model, rows);
        for (std::size_t r = 0; r < rows.size(); ++r) {
            std::vector<std::pair<double, std::size_t>> by_distance;
            for (std::size_t j = 0; j < m.points.size(); ++j) {
                double sum = 0;
                for (std::size_t i = 0; i < 2; ++i) sum += (rows[r][i] - m.points[j][i]) * (rows[r][i] - m.points[j][i]);
                by_distance.push_back({std::sqrt(sum), j});
            }
            // The comparison looks at the distance alone, so points at equal distances stay in the
            // order they were pushed, which is their stored order.
            std::stable_sort(by_distance.begin(), by_distance.end(),
                             [](const auto& x, const auto& y) { return x.first < y.first; });
            std::vector<std::string> order;  // labels in first-seen order among the k nearest
            // Grows together with order, so one index names both a label and its count.
            std::vector<std::size_t> votes;
            for (std::size_t i = 0; i < k; ++i) {
                const std::string& label = m.labels[by_distance[i].second];
                const auto at = std::find(order.begin(), order.end(), label);
                if (at == order.end()) {
                    order.push_back(label);
                    votes.push_back(1);
                } else {
                    ++votes[static_cast<std::size_t>(at - order.begin())];
                }
            }
            // max_element gives the first of several equal maxima, so votes of {2, 3, 3} pick
            // index 1: the label whose first vote was nearer wins the tie.
            const std::size_t best = static_cast<std::size_t>(std::max_element(votes.begin(), votes.end()) - votes.begin());
            const Json want = {{"confidence", static_cast<double>(votes[best]) / static_cast<double>(k)},
                               {"prediction", order[best]}};
            EXPECT_EQ(predict_fitted(model, rows[r]).dump(), want.dump()) << "k " << k << ", row " << r;
            EXPECT_EQ(labels[r], order[best]) << "k " << k << ", row " << r;
        }
    }
}

// The batch reads answer, row by row, what each predict_fitted answer reads back as: its prediction as a
// number (0 for none) or a label (trimmed, a number as its JSON text, "" for none), and a k-means answer's
// cluster and distance.
TEST(FittedModelTest, BatchPredictionsReadAsTheAnswersDo) {
    const Scaler scaler{{0.5, -1.0}, {2.0, 1.0}};
    // The first and fourth points lie in one place with the labels x and z, so stored order
    // settles which of them votes first.
    Nearest nearest{{"a", "b"}, scaler, 3, {{0, 0}, {1, 1}, {2, 0.5}, {0, 0}, {-1, 2}}, {"x", " y ", "x", "z", "  "}};
    Nearest uneven = nearest;
    uneven.points[2].pop_back();
    Nearest no_point{{"a", "b"}, scaler, 3, {}, {}};
    // Each weight row has one number for each of the two columns and then the bias. The padded
    // labels must come back trimmed.
    Logistic logistic{{"a", "b"}, scaler, {"hi", " lo", "mid "}, {{1.5, -2, 0.25}, {-1, 0.5, 0}, {0.125, 1, -0.5}}};
    Logistic five{{"a", "b"}, scaler, {"a", "b", "c", "d", "e"},
                  {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 0}, {-1, 0.5, 2}}};
    Logistic no_label{{"a", "b"}, scaler, {}, {}};
    // The first and third centroids are equal, so a row nearest to both must get cluster 0, the
    // lower number.
    Kmeans kmeans{{"a", "b"}, scaler, {{0, 0}, {1, 1}, {0, 0}, {3, -2}}};
    const struct {
        const char* name;
        FittedModel model;
    } cases[] = {
        {"linear", Linear{{"a", "b"}, scaler, {3.0, -0.5}, 0.25}},
        {"linear past the largest float", Linear{{"a", "b"}, scaler, {1e308, 1e308}, 1e308}},
        {"logistic", logistic},
        {"logistic of five labels", five},
        {"logistic without labels", no_label},
        {"kmeans", kmeans},
        {"nearest", nearest},
        {"nearest of uneven points", uneven},
        {"nearest without points", no_point},
    };
    SeededRandom rng(11);
    std::vector<std::vector<double>> rows;
    for (int r = 0; r < 40; ++r) rows.push_back({rng.unit() * 8 - 2, rng.unit() * 4 - 2});
    // Scaled by 2 the first value is still about 5e299, and its square is past the largest double.
    // The batch and the single answer must agree on such overflowing distances too.
    rows.push_back({1e300, -1e300});
    rows.push_back({2.0});
    rows.push_back({});
    // The first two values equal the scaler's means and scale to 0; the third has no column and
    // must not count.
    rows.push_back({0.5, -1.0, 7.0});
    for (const auto& c : cases) {
        const auto numbers = predict_numbers(c.model, rows);
        const auto labels = predict_labels(c.model, rows);
        ASSERT_EQ(numbers.size(), rows.size()) << c.name;
        ASSERT_EQ(labels.size(), rows.size()) << c.name;
        for (std::size_t r = 0; r < rows.size(); ++r) {
            const Json answer = predict_fitted(c.model, rows[r]);
            // A k-means answer has a cluster and no prediction, so the pointer stays null and the
            // expected values become 0 and "".
            const Json* prediction = answer.contains("prediction") ? &answer["prediction"] : nullptr;
            const double number = prediction && prediction->is_number() ? prediction->get<double>() : 0.0;
            // Bits are compared because == would take -0.0 for 0.0 and would fail on a NaN that
            // both sides share.
            EXPECT_EQ(std::bit_cast<std::uint64_t>(numbers[r]), std::bit_cast<std::uint64_t>(number))
                << c.name << ", row " << r;
            EXPECT_EQ(labels[r], read_label_cell(prediction).value_or("")) << c.name << ", row " << r;
        }
        // With a null second member the selection stands for all the rows, in their order.
        const auto selection = predict_labels(c.model, RowSelection{&rows, nullptr});
        EXPECT_EQ(selection, labels) << c.name;
    }
    // Number and label reads say nothing of a k-means answer, so its cluster and distance are
    // checked through their own batch call.
    const auto clusters = predict_clusters(kmeans, rows);
    ASSERT_EQ(clusters.size(), rows.size());
    for (std::size_t r = 0; r < rows.size(); ++r) {
        const Json answer = predict_fitted(FittedModel(kmeans), rows[r]);
        EXPECT_EQ(clusters[r].cluster, answer["cluster"].get<std::uint64_t>()) << r;
        EXPECT_EQ(json_number(clusters[r].distance), answer["distance"]) << r;
    }
}

TEST(FittedModelTest, RowsOfPropertiesReadCellsStrictly) {
    // The weights 1 and 10 keep the columns apart in the sum: 2.5 and true give 2.5 + 10 * 1 =
    // 12.5.
    FittedModel model = Linear{{"a", "b"}, fitted_test_unit_scaler(2), {1, 10}, 0};
    // A null or missing cell is reported as empty, but an empty string counts as text. Columns are
    // checked in the model's order and the first bad one gives the error.
    struct Case {
        const char* name;
        const char* properties;
        const char* want;  // the answer, or the error text
    } cases[] = {
        {"trimmed text and true", R"({"a":" 2.5 ","b":true})", R"({"prediction":12.5})"},
        {"false and an exponent", R"({"a":"-1e1","b":false})", R"({"prediction":-10.0})"},
        {"null", R"({"a":null,"b":1})", "column `a` is empty"},
        {"missing", R"({"b":1})", "column `a` is empty"},
        {"words", R"({"a":"abc","b":1})", "column `a` has text"},
        {"decimal comma", R"({"a":"2,5","b":1})", "column `a` has text"},
        {"NaN", R"({"a":"NaN","b":1})", "column `a` has text"},
        {"inf", R"({"a":"inf","b":1})", "column `a` has text"},
        {"too large to be finite", R"({"a":"1e400","b":1})", "column `a` has text"},
        {"a list", R"({"a":[1],"b":1})", "column `a` has text"},
        {"the first bad column is named", R"({"a":{},"b":null})", "column `a` has text"},
        {"then the second", R"({"a":1,"b":""})", "column `b` has text"},
        {"not an object", "[1,2]", "column `a` is empty"},
    };
    for (const auto& c : cases) {
        RowAnswer answer = predict_rows(model, Json::parse(c.properties));
        EXPECT_EQ(answer.ok() ? answer.outputs.dump() : answer.error, c.want) << c.name;
    }
    // The same wording with a row number, for tables of several rows; the single object above gets
    // no row in its message.
    EXPECT_EQ(table_value_error(CellFault::text, "a", 7), "column `a` has text in row 7");
}

// The written form does not name its own kind, so the kind is kept beside the model and handed to
// the reader.
struct FittedStoredCase {
    const char* name;
    const char* kind;
    FittedModel model;
};

// The logistic entry must stay second: a later check takes it by index with std::get, which throws
// for another record type. Its labels "1" and "1.0" must stay two different texts after reading.
std::vector<FittedStoredCase> fitted_test_models() {
    return {
        {"linear", "linear", Linear{{"x", "y"}, Scaler{{1.5, -2}, {0.25, 3}}, {0.1, -7e-12}, 2.0}},
        {"logistic", "logistic", Logistic{{"x"}, Scaler{{0}, {1}}, {"1", "1.0", "a"}, {{1, 2}, {-3, 4}, {0.5, 0}}}},
        {"kmeans", "kmeans", Kmeans{{"a", "b"}, Scaler{{0, 0}, {1, 1}}, {{0.1, 0.2}, {3, 4}}}},
        {"nearest", "nearest", Nearest{{"a"}, Scaler{{5}, {2}}, 3, {{1}, {2}, {3}}, {"p", "q", "p"}}},
        {"nearest without points", "nearest", Nearest{{"a"}, Scaler{{5}, {2}}, 1, {}, {}}},
    };
}

TEST(FittedModelTest, WrittenFormsReadBackToTheSameRecord) {
    for (const auto& c : fitted_test_models()) {
        Json stored = write_fitted_model(c.model);
        auto back = read_fitted_model(c.kind, stored);
        ASSERT_TRUE(back) << c.name << ": " << back.error().message;
        EXPECT_TRUE(*back == c.model) << c.name;
        // Through text, and with the members in reverse order and the scaler as a list.
        auto text = read_fitted_model_text(c.kind, stored.dump());
        ASSERT_TRUE(text) << c.name;
        EXPECT_TRUE(*text == c.model) << c.name;
        // The text is put together by hand because a Json object sorts its members by name and
        // could not hold them in reverse.
        std::string reversed = "{";
        for (auto it = stored.rbegin(); it != stored.rend(); ++it) {
            Json value = it.key() == "scaler" ? Json::array({it.value()["means"], it.value()["stds"]}) : it.value();
            reversed += (reversed.size() > 1 ? "," : "") + Json(it.key()).dump() + ":" + value.dump();
        }
        // A member the record does not know is passed over, not refused.
        reversed += ",\"extra\":1}";
        auto other = read_fitted_model_text(c.kind, reversed);
        ASSERT_TRUE(other) << c.name << " " << reversed;
        EXPECT_TRUE(*other == c.model) << c.name;
    }
    // The array form of a whole record, members in declared order.
    auto listed = read_fitted_model("linear", Json::parse(R"([["x"],[[0],[1]],[2],3])"));
    ASSERT_TRUE(listed);
    EXPECT_TRUE(*listed == FittedModel(Linear{{"x"}, Scaler{{0}, {1}}, {2}, 3}));
    // Keys sorted, whole numbers kept whole, floats kept floats.
    EXPECT_EQ(write_fitted_model(Nearest{{"a"}, Scaler{{0}, {1}}, 2, {{1}}, {"z"}}).dump(),
              R"({"columns":["a"],"k":2,"labels":["z"],"points":[[1.0]],"scaler":{"means":[0.0],"stds":[1.0]}})");
    // A NaN weight is written as null, and reading refuses a null weight, so such a model does not
    // survive being stored.
    EXPECT_EQ(write_fitted_model(Linear{{"a"}, Scaler{{0}, {1}}, {std::nan("")}, 1}).dump(),
              R"({"columns":["a"],"intercept":1.0,"scaler":{"means":[0.0],"stds":[1.0]},"weights":[null]})");
    auto logistic = read_logistic_record(write_logistic_record(std::get<Logistic>(fitted_test_models()[1].model)));
    ASSERT_TRUE(logistic);
    EXPECT_TRUE(FittedModel(*logistic) == fitted_test_models()[1].model);
}

// Gives a JSON list of n zeros without appending piece by piece: for n 2, five characters '0'
// become "[0,0]". n must be at least 1, since for 0 the one character ends up as "]".
std::string fitted_test_numbers(std::size_t n) {
    std::string text(2 * n + 1, '0');
    for (std::size_t i = 2; i < 2 * n; i += 2) text[i] = ',';
    text.front() = '[';
    text.back() = ']';
    return text;
}

TEST(FittedModelTest, DamagedOrHugeRecordsAreRefusedWithOneMessage) {
    const std::string scaler1 = R"("scaler":{"means":[0],"stds":[1]})";
    // Stops just before the value of k; each case adds that value and the closing brace.
    const std::string nearest_head = R"({"columns":["a"],)" + scaler1 + R"(,"points":[[1]],"labels":["x"],"k":)";
    std::string many_columns = "[";
    // Runs to 1000 inclusive, which makes 1,001 names. The means, deviations and weights get the
    // same length, so the count is the only thing wrong with that record.
    for (int i = 0; i <= 1000; ++i) many_columns += (i ? ",\"c" : "\"c") + std::to_string(i) + "\"";
    many_columns += "]";
    const std::string zeros1001 = fitted_test_numbers(1001);
    std::string points5001 = "[";
    std::string labels5001 = "[";
    // Points and labels both get 5,001 entries, so the record is not refused for lists of
    // different lengths.
    for (int i = 0; i <= 5000; ++i) {
        points5001 += i ? ",[0]" : "[0]";
        labels5001 += i ? ",\"x\"" : "\"x\"";
    }
    points5001 += "]";
    labels5001 += "]";
    struct Case {
        const char* name;
        const char* kind;
        std::string text;
    } cases[] = {
        {"k 0", "nearest", nearest_head + "0}"},
        {"k 2.5", "nearest", nearest_head + "2.5}"},
        {"k 2.0 is not a whole JSON number", "nearest", nearest_head + "2.0}"},
        {"k -1", "nearest", nearest_head + "-1}"},
        {"k as text", "nearest", nearest_head + "\"1\"}"},
        {"points and labels differ", "nearest",
         R"({"columns":["a"],)" + scaler1 + R"(,"points":[[1],[2]],"labels":["x"],"k":1})"},
        {"a logistic row without its bias", "logistic",
         R"({"columns":["a"],)" + scaler1 + R"(,"labels":["x","y"],"weights":[[1,2],[3]]})"},
        {"a logistic without labels", "logistic", R"({"columns":["a"],)" + scaler1 + R"(,"labels":[],"weights":[]})"},
        {"a linear read as kmeans", "kmeans", R"({"columns":["a"],)" + scaler1 + R"(,"weights":[1],"intercept":0})"},
        {"an unknown kind", "forest", R"({"columns":["a"],)" + scaler1 + R"(,"weights":[1],"intercept":0})"},
        {"a null weight", "linear", R"({"columns":["a"],)" + scaler1 + R"(,"weights":[null],"intercept":0})"},
        {"a missing member", "linear", R"({"columns":["a"],)" + scaler1 + R"(,"weights":[1]})"},
        {"1e400 in the means", "linear",
         R"({"columns":["a"],"scaler":{"means":[1e400],"stds":[1]},"weights":[1],"intercept":0})"},
        {"means given twice", "linear",
         R"({"columns":["a"],"scaler":{"means":[0],"means":[1],"stds":[1]},"weights":[1],"intercept":0})"},
        {"a record given twice", "linear",
         R"({"columns":["a"],)" + scaler1 + R"(,"weights":[1],"intercept":0,"intercept":1})"},
        {"a scaler list of three", "linear", R"({"columns":["a"],"scaler":[[0],[1],[2]],"weights":[1],"intercept":0})"},
        {"a kmeans without centroids", "kmeans", R"({"columns":["a"],)" + scaler1 + R"(,"centroids":[]})"},
        {"a short centroid", "kmeans", R"({"columns":["a","b"],"scaler":[[0,0],[1,1]],"centroids":[[1]]})"},
        {"1,001 columns", "linear",
         R"({"columns":)" + many_columns + R"(,"scaler":{"means":)" + zeros1001 + R"(,"stds":)" + zeros1001 +
             R"(},"weights":)" + zeros1001 + R"(,"intercept":0})"},
        {"5,001 points", "nearest",
         R"({"columns":["a"],)" + scaler1 + R"(,"points":)" + points5001 + R"(,"labels":)" + labels5001 + R"(,"k":1})"},
        {"not JSON", "linear", "{"},
    };
    for (const auto& c : cases) {
        // The cases go in as text because a parsed JSON object holds one value for each name: a
        // member given twice could no longer be seen there.
        auto r = read_fitted_model_text(c.kind, c.text);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().kind, ErrorKind::invalid) << c.name;
        EXPECT_EQ(r.error().message, "the saved model data is damaged or belongs to a different kind of model")
            << c.name;
    }
    // The same bound on a value that did not come through text.
    auto k0 = read_fitted_model("nearest", Json::parse(nearest_head + "0}"));
    EXPECT_FALSE(k0);
    // With k 1 the same head is accepted, which shows that the k cases above fail because of k and
    // nothing else in the record.
    auto k1 = read_fitted_model("nearest", Json::parse(nearest_head + "1}"));
    EXPECT_TRUE(k1);
}

TEST(FittedModelTest, TextOfMoreValuesThanAnyModelIsStoppedWhileParsing) {
    // One list of 6,000,001 numbers: the list itself and 6,000,000 of them may be met, the next one stops it.
    std::string text = fitted_test_numbers(kMaxModelTextValues + 1);
    JsonFault fault = JsonFault::none;
    std::size_t seen = 0;
    // The text is 12,000,003 characters long. The fault must still be the number of values, so a
    // limit on length must not strike first.
    auto parsed = parse_json_limited(text, fitted_model_read_limits(), fault, &seen);
    EXPECT_FALSE(parsed);
    EXPECT_EQ(fault, JsonFault::too_many_values);
    EXPECT_EQ(seen, kMaxModelTextValues + 1);
    // The model reader does not pass the parser's fault on: the caller gets the same message as
    // for other damaged data.
    auto model = read_fitted_model_text("nearest", text);
    ASSERT_FALSE(model);
    EXPECT_EQ(model.error().message, kDamagedModel);
}

}  // namespace
}  // namespace vuo
