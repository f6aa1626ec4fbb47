// The pixel models through their probe program: input definitions, stored models, forests and samples.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "kernel/json.h"
#include "kernel/testkit/testkit.h"
#include "tests/support/geotiff_fixture.h"
#include "tests/support/process.h"

namespace vuo {
namespace {

using testing::shell_quote;

// The probe is expected beside the vuo binary. The path comes back already quoted, ready to be put
// into a shell command.
std::string pixel_probe_path() {
    return shell_quote((std::filesystem::path(testing::vuo_binary()).parent_path() / "vuo_pixel_probe").string());
}

// The compiler names this file relative to the build folder, where the test binary lives.
std::filesystem::path pixel_probe_source_root() {
    std::filesystem::path file(__FILE__);
    if (file.is_relative()) file = std::filesystem::path(testing::vuo_binary()).parent_path() / file;
    // Four steps up: from the file to tests/modules/models, then tests/modules, then tests, then
    // the root. Moving this file to another depth means changing the count.
    return file.parent_path().parent_path().parent_path().parent_path();
}

// A temporary folder that lives as long as the object. Pass it by reference: a copy would delete
// the same folder when it is destroyed.
struct PixelProbeFolder {
    std::filesystem::path dir = make_temp_folder("vuo-pixel-probe-");
    ~PixelProbeFolder() {
        // The error_code form reports a failed removal without throwing, which a destructor must
        // not do.
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    std::string file(const std::string& name) const { return (dir / name).string(); }
    std::string write(const std::string& name, const std::string& text) const {
        // The unnamed stream is closed at the end of this statement, so the text is on disk before
        // the path is handed to another process. Writing to a name again replaces the earlier
        // file.
        std::ofstream(file(name), std::ios::binary) << text;
        return file(name);
    }
};

// The arguments go to the shell as they are, so callers quote paths and JSON themselves.
testing::ProcessResult pixel_probe(const std::string& args) { return testing::run_shell(pixel_probe_path() + " " + args); }

// One command line and its outcome. An empty `refusal` means the command must succeed, so a row
// fills either `answer` or `refusal`.
struct PixelProbeCase {
    const char* name;
    std::string args;
    std::string answer;   // the JSON answer, or empty for a refusal
    std::string refusal;  // the message of a refusal
};

// Runs one case. ASSERT_EQ leaves just this function, so the caller's loop goes on to the next
// case after a failure.
void pixel_probe_check(const PixelProbeCase& c) {
    SCOPED_TRACE(c.name);
    auto r = pixel_probe(c.args);
    if (c.refusal.empty()) {
        ASSERT_EQ(r.exit, 0) << r.err;
        // Comparing parsed JSON ignores key order and spacing, and lets 0 equal 0.0.
        EXPECT_EQ(Json::parse(r.out), Json::parse(c.answer));
    } else {
        // A refusal has three signs: exit code 2, the exact message on the error stream, and
        // nothing on standard output.
        EXPECT_EQ(r.exit, 2);
        EXPECT_EQ(r.err, "Error: " + c.refusal + "\n");
        EXPECT_EQ(r.out, "");
    }
}

// The single quotes are part of the text and protect the JSON from the shell. The spaces and
// capitals in " NDVI " test that the name is trimmed and lowered to "ndvi".
const char* const kPixelProbeNdvi = R"('{"bands":[4],"indices":[" NDVI "],"band_names":{"nir":4,"red":3}}')";

TEST(PixelProbe, InputDefinitions) {
    const std::string bands_msg = "`bands` must be a list of band numbers such as [1, 2, 3, 4]";
    // Builds the list with a comma before all entries but the first, then closes the shell quote
    // and adds the band count, 4.
    std::string seventeen = R"('{"band_names":{"nir":4,"red":3},"indices":[)";
    for (int i = 0; i < 17; ++i) seventeen += std::string(i ? "," : "") + "\"ndvi\"";
    seventeen += "]}' 4";
    // The values given to `inputs` follow `needed`. For ndvi that is bands 3 and 4, so 0.1,0.5
    // gives band 4 = 0.5 and (0.5 - 0.1) / (0.5 + 0.1) = 0.666…. The limit of 16 bands also holds
    // when no `bands` are named, as with twenty bands. The x in R"x( is needed where the JSON
    // holds )" itself, which would end a plain raw string.
    const PixelProbeCase cases[] = {
        {"all bands", "spec '{}' 4", R"({"band_count":4,"bands":[1,2,3,4],"indices":[],"needed":[0,1,2,3]})", ""},
        {"twenty bands", "spec '{}' 20", "",
         "a picture model reads at most 16 bands, but 20 were chosen. Choose which ones with the `bands` setting"},
        {"empty list", R"(spec '{"bands":[]}' 3)", R"({"band_count":3,"bands":[1,2,3],"indices":[],"needed":[0,1,2]})",
         ""},
        {"float band", R"(spec '{"bands":[1,2.0]}' 4)", "", bands_msg},
        {"negative band", R"(spec '{"bands":[1,-2]}' 4)", "", bands_msg},
        {"text band", R"(spec '{"bands":["1"]}' 4)", "", bands_msg},
        {"band 0", R"(spec '{"bands":[0]}' 4)", "", "band 0 does not exist: the picture has 4 bands"},
        {"one band", R"(spec '{"bands":[5]}' 1)", "", "band 5 does not exist: the picture has 1 band"},
        {"twice", R"(spec '{"bands":[3,1,3]}' 4)", "", "`bands` lists the same band twice"},
        {"ndvi", std::string("spec ") + kPixelProbeNdvi + " 4",
         R"({"band_count":4,"bands":[4],"indices":[{"a":4,"b":3,"name":"ndvi"}],"needed":[2,3]})", ""},
        {"unknown index", R"(spec '{"indices":["evi"]}' 4)", "",
         "the index \"evi\" is not known. Use ndvi, ndwi, or nd(first,second) such as nd(nir,red) for (first - "
         "second) / (first + second)"},
        {"seventeen indices", "spec " + seventeen, "",
         "a picture model reads at most 16 indices, but 17 were chosen. Choose fewer in the `indices` setting"},
        {"inputs ndvi", std::string("inputs ") + kPixelProbeNdvi + " 4 0.1,0.5", R"({"inputs":[0.5,0.6666666666666667]})",
         ""},
        {"opposite values", R"x(inputs '{"bands":[1],"indices":["nd(1,2)"]}' 2 0.2,-0.2)x", R"({"inputs":[0.2,0]})", ""},
        {"zeros", R"x(inputs '{"bands":[1],"indices":["nd(1,2)"]}' 2 0,0)x", R"({"inputs":[0,0]})", ""},
    };
    for (const auto& c : cases) pixel_probe_check(c);
}

// A tree is four lists of equal length, one place per node. A feature of -1 marks a leaf, whose
// `left` is then the class it votes for. Inputs are the bands, then the indices: node 0 tests ndvi
// against 0.25 and goes to node 1, a leaf for class 0, or to node 2, which tests band 4 against
// 1200.5 and leads to leaves for classes 1 and 0.
const char* const kPixelProbeForestModel = R"({
  "algorithm": "random_forest", "classes": ["forest", "water"],
  "forest": {"classes": 2, "inputs": 2, "trees": [
    {"feature": [1, -1, 0, -1, -1], "left": [1, 0, 3, 1, 0], "right": [2, 0, 4, 0, 0],
     "threshold": [0.25, 0.0, 1200.5, 0.0, 0.0]}]},
  "logistic": null,
  "spec": {"band_count": 4, "bands": [4], "indices": [{"a": 4, "b": 3, "name": "ndvi"}]}})";

// The columns have the same order as the inputs of the spec above, and the labels the same order
// as its classes. Each weight row is one longer than the columns because the intercept comes last.
const char* const kPixelProbeLogistic = R"({"columns": ["band4", "ndvi"], "labels": ["forest", "water"],
  "scaler": {"means": [1000.0, 0.1], "stds": [200.0, 0.25]}, "weights": [[0.5, -1.5, 0.25], [-0.5, 1.5, -0.25]]})";

// Starts from two valid models, one of each algorithm, and shows that they are read back
// unchanged. Copies with a single thing altered must then be refused, so a reader that accepts one
// of them has lost a check.
TEST(PixelProbe, StoredModelsAreCheckedWhole) {
    PixelProbeFolder folder;
    const Json forest = Json::parse(kPixelProbeForestModel);
    // The logistic model shares classes and spec with the forest model; the part that does not
    // belong to the algorithm is null.
    Json logistic = forest;
    logistic["algorithm"] = "logistic";
    logistic["forest"] = nullptr;
    logistic["logistic"] = Json::parse(kPixelProbeLogistic);

    auto read_back = [&](const std::string& name, const Json& model) {
        return pixel_probe("model " + shell_quote(folder.write(name, model.dump())));
    };
    for (const Json& good : {forest, logistic}) {
        auto r = read_back("good.json", good);
        ASSERT_EQ(r.exit, 0) << r.err;
        EXPECT_EQ(Json::parse(r.out), good);
    }

    // `base` is taken by value, so an edit changes a copy and the shared models stay valid for
    // later cases.
    auto edited = [](Json base, const std::function<void(Json&)>& edit) {
        edit(base);
        return base;
    };
    // Changes the class names and the forest's own class count together, so the two agree and the
    // size of the list is what is tested. Accepted sizes run from 2 to 50; 1 and 51 are among the
    // damaged models.
    auto with_classes = [&](std::size_t n) {
        return edited(forest, [n](Json& m) {
            m["classes"] = Json::array();
            for (std::size_t i = 0; i < n; ++i) m["classes"].push_back("c" + std::to_string(i));
            m["forest"]["classes"] = n;
        });
    };
    EXPECT_EQ(read_back("two.json", with_classes(2)).exit, 0);
    EXPECT_EQ(read_back("fifty.json", with_classes(50)).exit, 0);
    struct Damaged {
        const char* name;
        Json model;
    };
    // Some of these would harm a later prediction: node 2 as its own left child is a walk without
    // end, and a leaf voting for class 2 lies outside two classes. Others break agreement between
    // parts, such as 3 forest inputs against a spec with one band and one index. A feature of 1.0
    // is refused although it equals 1, because it is not an integer in the JSON.
    const Damaged damaged[] = {
        {"algorithm forest", edited(forest, [](Json& m) { m["algorithm"] = "forest"; })},
        {"forest null", edited(forest, [](Json& m) { m["forest"] = nullptr; })},
        {"one class", with_classes(1)},
        {"51 classes", with_classes(51)},
        {"left is itself", edited(forest, [](Json& m) { m["forest"]["trees"][0]["left"][2] = 2; })},
        {"leaf votes class 2", edited(forest, [](Json& m) { m["forest"]["trees"][0]["left"][1] = 2; })},
        {"feature -2", edited(forest, [](Json& m) { m["forest"]["trees"][0]["feature"][0] = -2; })},
        {"feature 1.0", edited(forest, [](Json& m) { m["forest"]["trees"][0]["feature"][0] = 1.0; })},
        {"inputs 3", edited(forest, [](Json& m) { m["forest"]["inputs"] = 3; })},
        {"no trees", edited(forest, [](Json& m) { m["forest"]["trees"] = Json::array(); })},
        {"lists of two lengths", edited(forest, [](Json& m) { m["forest"]["trees"][0]["right"].push_back(0); })},
        {"threshold null", edited(forest, [](Json& m) { m["forest"]["trees"][0]["threshold"][0] = nullptr; })},
        {"band above band_count", edited(forest, [](Json& m) { m["spec"]["bands"][0] = 5; })},
        {"index band 0", edited(forest, [](Json& m) { m["spec"]["indices"][0]["b"] = 0; })},
        {"no inputs", edited(forest, [](Json& m) {
             // Both lists and the forest's count go to zero together, so the counts agree and what
             // is refused is a model that reads nothing.
             m["spec"]["bands"] = Json::array();
             m["spec"]["indices"] = Json::array();
             m["forest"]["inputs"] = 0;
         })},
        {"labels in another order", edited(logistic, [](Json& m) { m["logistic"]["labels"] = {"water", "forest"}; })},
        {"three weight rows", edited(logistic, [](Json& m) { m["logistic"]["weights"].push_back({1, 2, 3}); })},
        {"three means", edited(logistic, [](Json& m) { m["logistic"]["scaler"]["means"].push_back(1); })},
        {"logistic missing", edited(logistic, [](Json& m) { m.erase("logistic"); })},
        {"spec missing", edited(forest, [](Json& m) { m.erase("spec"); })},
        {"not an object", Json::array({1, 2})},
    };
    for (const auto& d : damaged) {
        SCOPED_TRACE(d.name);
        auto r = read_back("bad.json", d.model);
        EXPECT_EQ(r.exit, 2);
        // One message covers all kinds of damage, so the trace name is what tells a failing case
        // apart.
        EXPECT_EQ(r.err, "Error: the saved picture model is damaged or incomplete\n");
    }
    // Text that does not parse must give the same message, not an error from the JSON parser.
    auto not_json = pixel_probe("model " + shell_quote(folder.write("text.json", "not JSON at all")));
    EXPECT_EQ(not_json.exit, 2);
    EXPECT_EQ(not_json.err, "Error: the saved picture model is damaged or incomplete\n");

    // Unknown keys are ignored; a missing `logistic` reads as absent; a logistic record drops its forest.
    auto extra = read_back("extra.json", edited(forest, [](Json& m) {
                               // One unknown key at the top and one inside `spec`. The output must
                               // equal the plain forest model, so neither is carried along and
                               // `logistic` is written as null again.
                               m["note"] = "kept elsewhere";
                               m["spec"]["origin"] = 1;
                               m.erase("logistic");
                           }));
    ASSERT_EQ(extra.exit, 0) << extra.err;
    EXPECT_EQ(Json::parse(extra.out), forest);
    auto both = read_back("both.json", edited(logistic, [&](Json& m) { m["forest"] = forest["forest"]; }));
    ASSERT_EQ(both.exit, 0) << both.err;
    EXPECT_EQ(Json::parse(both.out), logistic);
}

// class;x1,x2,x3 rows of the forest table.
std::string pixel_probe_table(const std::string& rows) {
    std::string csv = "class,x1,x2,x3\n";
    std::istringstream in(rows);
    std::string row;
    while (std::getline(in, row, '|')) {
        auto start = row.find_first_not_of(' ');
        auto end = row.find_last_not_of(' ');
        // Trims the spaces around the bar. Each piece must hold something other than spaces; for a
        // blank one find_first_not_of gives npos and substr throws.
        row = row.substr(start, end - start + 1);
        auto semi = row.find(';');
        csv += row.substr(0, semi) + "," + row.substr(semi + 1) + "\n";
    }
    return csv;
}

// Twenty rows in three classes, with repeated values, a negative zero, and two x1 values that are
// neighbouring 32-bit floats.
const char* const kPixelProbeTwenty =
    "0;1,5,0.5 | 0;1,5,0.25 | 0;1.5,4,0.5 | 0;2,6,-0 | 0;1.0000001192092896,5,0 | 1;1.000000238418579,1,0.5 | "
    "1;3,1,0.75 | 1;3.5,2,0.75 | 1;4,1,1.25 | 1;3,2,1 | 1;2.5,1,0.5 | 2;6,9,2 | 2;7,8,2.5 | 2;6.5,9,2 | 2;8,9,3 | "
    "2;6,7,2.25 | 2;1,9,2 | 0;2,5,0.25 | 1;3,3,1 | 2;7.5,8,2";

// Grows a forest and returns the parsed answer. EXPECT is used because ASSERT cannot leave a
// function that returns a value; after a failure the result is a null Json instead of a parse of
// empty output.
Json pixel_probe_forest(const std::string& csv, const std::string& flags) {
    auto r = pixel_probe("forest " + shell_quote(csv) + " " + flags);
    EXPECT_EQ(r.exit, 0) << r.err;
    return r.exit == 0 ? Json::parse(r.out) : Json();
}

TEST(PixelProbe, ForestsAreGrownNodeForNode) {
    PixelProbeFolder folder;
    std::string twenty = folder.write("twenty.csv", pixel_probe_table(kPixelProbeTwenty));
    // Thresholds lie midway between neighbouring values: the root of the first tree cuts x3
    // between 1.25 and 2, at 1.625. Nodes are numbered with the left branch first, so the root's
    // right child is node 4, after the whole left side.
    Json grown = pixel_probe_forest(twenty, "--classes 3 --trees 2 --max-depth 3 --seed 7");
    // The arrays of the plain model of the rules (tests/tools/pixel_forest_model.py).
    EXPECT_EQ(grown["forest"], Json::parse(R"({"classes":3,"inputs":3,"trees":[
        {"feature":[2,1,-1,-1,-1],"left":[1,2,1,0,2],"right":[4,3,0,0,0],"threshold":[1.625,3.5,0.0,0.0,0.0]},
        {"feature":[1,-1,2,-1,-1],"left":[1,1,3,0,2],"right":[2,0,4,0,0],"threshold":[3.5,0.0,1.25,0.0,0.0]}]})"));
    // Neither tree tests x1, so its share is 0, and the other two add up to 1.
    EXPECT_EQ(grown["importances"], Json::parse("[0.0, 0.46875, 0.53125]"));
    auto first = pixel_probe("forest " + shell_quote(twenty) + " --classes 3 --trees 2 --max-depth 3 --seed 7");
    auto second = pixel_probe("forest " + shell_quote(twenty) + " --classes 3 --trees 2 --max-depth 3 --seed 7");
    Json a = Json::parse(first.out), b = Json::parse(second.out);
    // `seconds` is left out of the comparison; all the rest must be the same text for the same
    // seed.
    a.erase("seconds");
    b.erase("seconds");
    EXPECT_EQ(a.dump(), b.dump());

    // Growing no trees is allowed and gives zero importances, one per column, although a stored
    // model without trees is refused.
    Json none = pixel_probe_forest(twenty, "--classes 3 --trees 0 --max-depth 3 --seed 7");
    EXPECT_EQ(none["forest"]["trees"], Json::array());
    EXPECT_EQ(none["importances"], Json::parse("[0.0, 0.0, 0.0]"));

    // At depth 0 the root itself is a leaf, so each tree is the single entry -1.
    Json stumps = pixel_probe_forest(twenty, "--classes 3 --trees 4 --max-depth 0 --seed 7");
    for (const Json& t : stumps["forest"]["trees"]) EXPECT_EQ(t["feature"], Json::parse("[-1]"));

    // The classes are apart in each column and depth 5 would allow a split, yet with three rows
    // the trees are expected to stay a single leaf.
    std::string three = folder.write("three.csv", pixel_probe_table("0;1,1,1 | 1;2,2,2 | 1;3,3,3"));
    Json few = pixel_probe_forest(three, "--classes 2 --trees 3 --max-depth 5 --seed 1");
    for (const Json& t : few["forest"]["trees"]) EXPECT_EQ(t["feature"].size(), 1u);

    std::string close = "class,x\n";
    // Four copies of two values that are neighbours as 32-bit floats, one value per class, with no
    // such float between them.
    for (int i = 0; i < 4; ++i) close += "0,1.0000001192092896\n1,1.000000238418579\n";
    Json neighbours = pixel_probe_forest(folder.write("close.csv", close), "--classes 2 --trees 5 --max-depth 5 --seed 1");
    ASSERT_EQ(neighbours["forest"]["trees"].size(), 5u);
    for (const Json& t : neighbours["forest"]["trees"]) {
        EXPECT_EQ(t["feature"].size(), 3u);
        // The threshold is the lower value itself, not a midpoint. A value equal to the threshold
        // goes left, so class 0 goes left and class 1 right, giving one test and two leaves.
        EXPECT_EQ(t["threshold"][0], 1.0000001192092896);
    }
    EXPECT_EQ(neighbours["importances"], Json::parse("[1.0]"));

    // The classes are mixed, but no column has two different values to cut between, so the root
    // stays a leaf and the importances are 0.
    std::string flat = folder.write("flat.csv", pixel_probe_table("0;1,2,3 | 1;1,2,3 | 0;1,2,3 | 1;1,2,3 | 2;1,2,3"));
    Json constant = pixel_probe_forest(flat, "--classes 3 --trees 3 --max-depth 5 --seed 1");
    for (const Json& t : constant["forest"]["trees"]) EXPECT_EQ(t["feature"].size(), 1u);
    EXPECT_EQ(constant["importances"], Json::parse("[0.0, 0.0, 0.0]"));

    // A tested NaN goes right; infinities are numbers like any other.
    std::string model = folder.file("m.json");
    // Grows the same forest as above, this time for the file that --out writes; the returned
    // answer is not needed.
    pixel_probe_forest(twenty, "--classes 3 --trees 2 --max-depth 3 --seed 7 --out " + shell_quote(model));
    // The class 9 is not one of the model's three, and predict must answer all the same. In the
    // last row x2 and x3 are infinite and so above all the thresholds, which leads to class 2 in
    // both trees.
    std::string rows = folder.write("rows.csv", "class,x1,x2,x3\n9,1,5,nan\n9,1,nan,0.5\n9,-inf,inf,inf\n");
    auto predicted = pixel_probe("predict " + shell_quote(model) + " " + shell_quote(rows));
    ASSERT_EQ(predicted.exit, 0) << predicted.err;
    // Row 1: nan at x3 goes right in both trees (leaves of class 2); row 2: nan at x2 goes right to class 0 in
    // the first tree, and to the x3 test of the second, whose left leaf is class 0.
    EXPECT_EQ(Json::parse(predicted.out)["classes"], Json::parse("[2, 0, 2]"));
}

// Grows forests on generated tables here and in a separate Python program, then compares them node
// by node. A change to the growing rules has to be made in both.
TEST(PixelProbe, ForestsMatchThePlainModelOfTheRules) {
    PixelProbeFolder folder;
    std::string script = (pixel_probe_source_root() / "tests" / "tools" / "pixel_forest_model.py").string();
    ASSERT_TRUE(std::filesystem::exists(script)) << script;
    std::uint64_t state = 12345;
    auto next = [&] {
        // Unsigned arithmetic wraps, so the sequence is the same on all platforms, which the
        // standard library's distributions do not promise.
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        // The top 24 bits divided by 2^24 give an exact number from 0 up to but not including 1.
        return static_cast<double>(state >> 40) / double(1 << 24);
    };
    for (int table = 0; table < 4; ++table) {
        std::string csv = "class,a,b,c,d,e\n";
        for (int i = 0; i < 120; ++i) {
            // The factor stays below 1, so k is 0 to 3 and fits the 4 classes passed below.
            int k = static_cast<int>(next() * 4);
            csv += std::to_string(k);
            for (int f = 0; f < 5; ++f) {
                // Columns a and d are pure noise, b and e move by 1 per class, and c by 2. For
                // class 3 column c lies from 6 up to 9.
                double v = k * (f % 3) + next() * 3;
                // Rounds to halves, so 2.3 becomes 2.5 and many rows share a value.
                if (table == 1) v = std::round(v * 2) / 2;  // many ties
                // Json prints enough digits to read back the same double, so both programs start
                // from equal numbers.
                csv += "," + Json(v).dump();
            }
            csv += "\n";
        }
        std::string path = folder.write("t" + std::to_string(table) + ".csv", csv);
        Json ours = pixel_probe_forest(path, "--classes 4 --trees 3 --max-depth 6 --seed " + std::to_string(table));
        // The script takes classes, trees, depth and seed by position, in the same order as the
        // flags above.
        auto plain = testing::run_shell("python3 " + shell_quote(script) + " " + shell_quote(path) + " 4 3 6 " +
                                        std::to_string(table));
        ASSERT_EQ(plain.exit, 0) << plain.err;
        Json expected = Json::parse(plain.out);
        // Must hold before the loop, which uses the same index in both lists.
        ASSERT_EQ(ours["forest"]["trees"].size(), expected["trees"].size());
        for (std::size_t t = 0; t < expected["trees"].size(); ++t)
            for (const char* key : {"feature", "left", "right", "threshold"})
                EXPECT_EQ(ours["forest"]["trees"][t][key], expected["trees"][t][key]) << table << " " << t << " " << key;
        // Importances are computed fractions, so a difference in the last bits is allowed here,
        // while the nodes must match exactly.
        for (std::size_t f = 0; f < 5; ++f)
            EXPECT_DOUBLE_EQ(ours["importances"][f].get<double>(), expected["importances"][f].get<double>());
    }
}

// Returns the share of rows whose predicted class equals the first CSV column, such as 0.75 for 3
// of 4. Predictions are matched to rows by position, so the file must be the one given to predict.
double pixel_probe_accuracy(const std::string& predicted, const std::string& holdout_csv) {
    Json classes = Json::parse(predicted)["classes"];
    std::ifstream in(holdout_csv);
    std::string line;
    std::getline(in, line);
    std::size_t n = 0, right = 0;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        // The comparison adds 1 or 0. `at` throws if there are more rows than predictions; the
        // check after the loop catches the opposite.
        right += classes.at(n).get<int>() == std::stoi(line.substr(0, line.find(',')));
        ++n;
    }
    EXPECT_EQ(n, classes.size());
    return n ? static_cast<double>(right) / n : 0;
}

TEST(PixelProbe, HoldoutAccuracyBesideScikitLearn) {
    PixelProbeFolder folder;
    std::filesystem::path root = pixel_probe_source_root();
    std::string pythonpath = (root / "build" / "pyref" / "usr" / "lib" / "python3" / "dist-packages").string();
    std::string python = "PYTHONPATH=" + shell_quote(pythonpath) + " /usr/bin/python3";
    // Tries the import first, so a machine without the library skips this test instead of failing
    // it.
    if (testing::run_shell(python + " -c 'import sklearn.ensemble, numpy'").exit != 0)
        GTEST_SKIP() << "scikit-learn is not installed (bash scripts/setup)";
    // The script writes learn.csv and holdout.csv into the folder and prints its own accuracy, so
    // it has to run before the forest is grown.
    auto reference = testing::run_shell(python + " " +
                                        shell_quote((root / "tests" / "tools" / "pixel_sklearn_accuracy.py").string()) +
                                        " " + shell_quote(folder.dir.string()));
    ASSERT_EQ(reference.exit, 0) << reference.err;
    double sklearn = Json::parse(reference.out)["sklearn_mean"].get<double>();
    std::string model = folder.file("m.json");
    pixel_probe_forest(folder.file("learn.csv"), "--classes 8 --trees 50 --max-depth 12 --seed 1 --out " + shell_quote(model));
    auto predicted = pixel_probe("predict " + shell_quote(model) + " " + shell_quote(folder.file("holdout.csv")));
    ASSERT_EQ(predicted.exit, 0) << predicted.err;
    double ours = pixel_probe_accuracy(predicted.out, folder.file("holdout.csv"));
    // The two forests make different random choices, so their accuracy is compared, not their
    // trees. If scikit-learn reaches 0.90, a result from 0.88 to 0.92 passes. A result that is too
    // good fails as well.
    EXPECT_NEAR(ours, sklearn, 0.02) << "ours " << ours << ", scikit-learn " << sklearn;
}

// The four-band picture of the samples tests, in 32-bit floats: five water pixels hold -infinity in band 1.
std::string pixel_probe_float_picture(const PixelProbeFolder& folder) {
    testing::FixtureSpec spec;
    spec.width = 64;
    spec.height = 48;
    spec.bands = 4;
    spec.bits = 32;
    spec.format = 3;
    spec.tile_width = spec.tile_height = 16;
    spec.pixel_scale = {0.01, 0.01, 0};
    // Ties the corner of column 0, row 0 to longitude 10, latitude 50. With pixels of 0.01 degrees
    // this is the grid that pixel_probe_rect assumes; change both together.
    spec.tiepoints = {0, 0, 0, 10, 50, 0};
    spec.geo_keys = testing::geo_keys_geographic(4326);
    // The formula below starts at 100, so no pixel holds the no-data value and the infinite ones
    // are the sole reason for a loss.
    spec.nodata = "0";
    spec.value = [](std::uint32_t band, std::uint32_t column, std::uint32_t row) -> double {
        // Bands, columns and rows count from 0 here. Columns 2 to 6 of row 2 lie inside the first
        // water rectangle.
        if (band == 0 && row == 2 && column >= 2 && column < 7) return -INFINITY;
        // The value tells where it came from: band 3, column 20, row 5 gives 100 + 3000 + 200 + 5
        // = 3305.
        return 100 + 1000.0 * band + 10.0 * column + row;
    };
    std::string path = folder.file("float.tif");
    testing::write_geotiff(path, spec);
    return path;
}

Json pixel_probe_rect(const char* cls, double column, double row, double width, double height) {
    // The quarter pixel keeps the edges away from pixel borders and centres. Column 2 with width
    // 10 runs from 2.25 to 12.25 and holds the centres 2.5 to 11.5, exactly ten columns, so
    // rounding cannot move a pixel in or out.
    auto lon = [](double c) { return 10 + 0.01 * (c + 0.25); };
    // Latitude falls as the row number grows.
    auto lat = [](double r) { return 50 - 0.01 * (r + 0.25); };
    double c1 = column + width, r1 = row + height;
    return Json{{"type", "Feature"},
                {"properties", {{"class", cls}}},
                {"geometry",
                 {{"type", "Polygon"},
                  {"coordinates",
                   {{{lon(column), lat(row)}, {lon(c1), lat(row)}, {lon(c1), lat(r1)}, {lon(column), lat(r1)},
                     {lon(column), lat(row)}}}}}}};
}

TEST(PixelProbe, InfiniteInputsAreNoDataAndTheForestStaysReadable) {
    PixelProbeFolder folder;
    std::string picture = pixel_probe_float_picture(folder);
    // Two shapes per class, of 10 by 20 and 10 by 10 pixels, so each class covers 300 pixels.
    Json shapes{{"type", "FeatureCollection"},
                {"features",
                 {pixel_probe_rect("water", 2, 2, 10, 20), pixel_probe_rect("forest", 20, 2, 10, 20),
                  pixel_probe_rect("water", 2, 30, 10, 10), pixel_probe_rect("forest", 20, 30, 10, 10)}}};
    std::string shapes_file = folder.write("shapes.json", shapes.dump());
    std::string settings = shell_quote(R"({"indices":["ndvi"],"band_names":{"nir":4,"red":3}})");
    // Ends before the seed, so that the runs below can add their own seed and options.
    std::string args = "samples " + shell_quote(picture) + " " + shell_quote(shapes_file) + " " + settings;
    auto drawn = pixel_probe(args + " 3 --rows " + shell_quote(folder.file("rows.csv")));
    ASSERT_EQ(drawn.exit, 0) << drawn.err;
    Json s = Json::parse(drawn.out);
    // Water comes first in the shapes but forest in the answer, so the pairs of counts below are
    // for forest, then water.
    EXPECT_EQ(s["class_names"], Json::parse(R"(["forest","water"])"));
    EXPECT_EQ(s["no_data"], Json::parse("[0, 5]"));
    // Water loses its five infinite pixels: 300 - 5 = 295, and 300 + 295 = 595 rows.
    EXPECT_EQ(s["used"], Json::parse("[300, 295]"));
    EXPECT_EQ(s["labels"], s["used"]);
    EXPECT_EQ(s["rows"], 595);
    EXPECT_EQ(s["split"], "shapes");
    EXPECT_EQ(s["ignored_features"], 0);
    // The same draw writes the same rows; another seed samples the same 595 rows.
    auto again = pixel_probe(args + " 3 --rows " + shell_quote(folder.file("again.csv")));
    ASSERT_EQ(again.exit, 0);
    EXPECT_EQ(testing::read_file_bytes(folder.file("rows.csv")), testing::read_file_bytes(folder.file("again.csv")));
    auto seed4 = pixel_probe(args + " 4");
    ASSERT_EQ(seed4.exit, 0) << seed4.err;
    EXPECT_EQ(Json::parse(seed4.out)["rows"], 595);

    // Without the test column the rows are the forest's table; the grown model is stored and read back.
    auto table = testing::run_shell("cut -d, -f1-6 " + shell_quote(folder.file("rows.csv")) + " > " +
                                    shell_quote(folder.file("learn.csv")));
    // Six columns are kept: the class, four bands and ndvi. The settings name no `bands`, so all
    // four are read.
    ASSERT_EQ(table.exit, 0);
    std::string model = folder.file("m.json");
    pixel_probe_forest(folder.file("learn.csv"), "--classes 2 --trees 10 --max-depth 12 --seed 1 --out " + shell_quote(model));
    auto read = pixel_probe("model " + shell_quote(model));
    EXPECT_EQ(read.exit, 0) << read.err;
    ASSERT_EQ(read.exit, 0);
    // JSON has no infinity and the writer would put null in its place, which the reader refuses,
    // as the "threshold null" case shows. An infinite value that reached the table could become
    // such a threshold, so all of them must be plain numbers.
    const Json stored = Json::parse(read.out);
    for (const Json& tree : stored["forest"]["trees"])
        for (const Json& t : tree["threshold"]) EXPECT_TRUE(t.is_number_float()) << t;
}

}  // namespace
}  // namespace vuo
