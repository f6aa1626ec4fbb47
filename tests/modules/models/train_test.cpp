// Training tables from feature properties: which rows are kept, how cells and answers read, and the texts
// that explain a table that cannot be learnt from.
#include "modules/models/train.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vuo {
namespace {

// Cases are written as JSON text so that the parser decides the types. The difference between 1
// and 1.0, or between null and a missing member, reaches the table as it would from real data.
std::vector<Json> train_test_objects(const char* list) {
    std::vector<Json> out;
    for (const auto& item : Json::parse(list)) out.push_back(item);
    return out;
}

// Rows with an unusable cell or answer are left out as long as two good ones remain; otherwise the
// error names the first bad row, counted from 1. Four bad cells before two good rows give
// `skipped` 4, while one good row followed by "abc" gives the error for row 2.
TEST(TrainingTableTest, EdgeCasesOfRowsAndAnswers) {
    struct Case {
        const char* name;
        const char* objects;
        TargetKind kind;
        const char* want;  // the table as {rows, labels|values, skipped}, or the error
    } cases[] = {
        {"no objects", "[]", TargetKind::none, "there are not enough rows to learn from"},
        {"text in row 2", R"([{"x":1},{"x":"abc"}])", TargetKind::none,
         "column `x` has text in row 2. Fix the data or choose other columns"},
        {"empty in row 1", R"([{"x":null},{"x":2}])", TargetKind::none,
         "column `x` is empty in row 1. Fix the data or choose other columns"},
        {"one label written three ways", R"([{"x":1,"y":1},{"x":2,"y":"1"},{"x":3,"y":" 1 "}])", TargetKind::label,
         "the answer column `y` has only one value, so there is nothing to learn. Choose a column with different "
         "values"},
        {"1 and 1.0 are two labels", R"([{"x":1,"y":1},{"x":2,"y":1.0},{"x":" 12.5 ","y":true}])", TargetKind::label,
         R"({"labels":["1","1.0","true"],"rows":[[1.0],[2.0],[12.5]],"skipped":0})"},
        {"number answers read true and false", R"([{"x":1,"y":true},{"x":2,"y":false},{"x":3,"y":"7"}])",
         TargetKind::number, R"({"rows":[[1.0],[2.0],[3.0]],"skipped":0,"values":[1.0,0.0,7.0]})"},
        {"one number answer", R"([{"x":1,"y":2},{"x":2,"y":2.0}])", TargetKind::number,
         "the answer column `y` has only one value, so there is nothing to learn. Choose a column with different "
         "values"},
        {"an empty label in row 3 is left out", R"([{"x":1,"y":"a"},{"x":2,"y":"b"},{"x":3,"y":"  "},{"x":4,"y":[]}])",
         TargetKind::label, R"({"labels":["a","b"],"rows":[[1.0],[2.0]],"skipped":2})"},
        {"too few rows after an unusable answer", R"([{"x":1,"y":"a"},{"x":2},{"x":3,"y":null}])", TargetKind::label,
         "the answer column `y` is empty or unusable in row 2. Fix the data or choose other columns"},
        {"no target is read", R"([{"x":1},{"x":2,"y":null}])", TargetKind::none,
         R"({"rows":[[1.0],[2.0]],"skipped":0})"},
        {"cells that are not numbers", R"([{"x":"12,5"},{"x":"NaN"},{"x":"-inf"},{"x":"1e999"},{"x":1},{"x":2}])",
         TargetKind::none, R"({"rows":[[1.0],[2.0]],"skipped":4})"},
    };
    for (const auto& c : cases) {
        auto objects = train_test_objects(c.objects);
        // The target name is passed for each kind. With `TargetKind::none` it must not be read, so
        // a row whose `y` is null is kept.
        auto table = build_training_table(objects, {"x"}, "y", c.kind);
        std::string got;
        if (!table) {
            EXPECT_EQ(table.error().kind, ErrorKind::invalid) << c.name;
            got = table.error().message;
        } else {
            // The dump lists keys in ascending order, so the expected texts have to be written as
            // labels, rows, skipped, values.
            Json j = {{"rows", table->rows}, {"skipped", table->skipped}};
            if (c.kind == TargetKind::label) j["labels"] = table->labels;
            if (c.kind == TargetKind::number) j["values"] = table->values;
            EXPECT_EQ(table->columns, std::vector<std::string>{"x"}) << c.name;
            got = j.dump();
        }
        EXPECT_EQ(got, c.want) << c.name;
    }
}

TEST(TrainingTableTest, AtMostOneThousandInputColumns) {
    std::vector<std::string> columns;
    // One column more than the limit of 1,000; the last name is dropped further down to stand
    // exactly on it.
    for (int i = 0; i < 1001; ++i) columns.push_back("c" + std::to_string(i));
    // Every row would fail on its cells; the width is refused before any of them is read.
    std::vector<Json> objects(3, Json::object());
    auto wide = build_training_table(objects, columns, "", TargetKind::none);
    ASSERT_FALSE(wide);
    EXPECT_EQ(wide.error().message,
              "a table model reads at most 1000 input properties, but 1001 were chosen. Choose fewer");
    columns.pop_back();
    Json row = Json::object();
    for (const auto& c : columns) row[c] = 1;
    // Two rows are the fewest that can be learnt from, so the width is the only limit tested here.
    std::vector<Json> full(2, row);
    auto ok = build_training_table(full, columns, "", TargetKind::none);
    ASSERT_TRUE(ok) << ok.error().message;
    EXPECT_EQ(ok->rows.size(), 2u);
    EXPECT_EQ(ok->rows[0].size(), 1000u);
}

TEST(TrainingTableTest, TakeRowsCopiesInPositionOrder) {
    std::vector<std::string> labels = {"a", "b", "c"};
    // Positions may go backwards and repeat, so row 2 is copied twice and row 1 not at all.
    std::vector<std::size_t> positions = {2, 0, 2};
    EXPECT_EQ(take_rows(labels, positions), (std::vector<std::string>{"c", "a", "c"}));
    std::vector<double> values = {1.5, 2.5, 3.5};
    std::vector<double> into = {9};
    // The form with a third argument appends to the vector it is given, so the 9 already there
    // stays in front.
    take_rows(values, positions, into);
    EXPECT_EQ(into, (std::vector<double>{9, 3.5, 1.5, 3.5}));
    // Rows are copied whole, whatever their length.
    std::vector<std::vector<double>> rows = {{1}, {2, 2}, {3}};
    EXPECT_EQ(take_rows(rows, positions), (std::vector<std::vector<double>>{{3}, {1}, {3}}));
}

TEST(TrainingTableTest, PredictionsAsNumbersAndLabels) {
    // Weight 2 and intercept 1 with a scaler that changes nothing: 1 gives 2*1 + 1 = 3, and 2
    // gives 5.
    FittedModel line = Linear{{"x"}, Scaler{{0}, {1}}, {2}, 1};
    EXPECT_EQ(predict_numbers(line, {{1}, {2}}), (std::vector<double>{3, 5}));
    // A prediction that is not finite is written as null and counts as 0.
    EXPECT_EQ(predict_numbers(line, {{1e308}}), (std::vector<double>{0}));
    // A model without stored rows has no neighbour to ask, and its label comes out as an empty
    // text.
    FittedModel nothing = Nearest{{"x"}, Scaler{{0}, {1}}, 1, {}, {}};
    EXPECT_EQ(predict_labels(nothing, {{1}}), (std::vector<std::string>{""}));
    FittedModel near = Nearest{{"x"}, Scaler{{0}, {1}}, 1, {{0}, {5}}, {"low", "high"}};
    // With one neighbour the closer row decides: 4 is 1 away from 5 and 4 away from 0, so it reads
    // "high"; 1 is closer to 0 and reads "low".
    EXPECT_EQ(predict_labels(near, {{4}, {1}}), (std::vector<std::string>{"high", "low"}));
}

}  // namespace
}  // namespace vuo
