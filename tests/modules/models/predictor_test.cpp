// Scoring rows through a model's predictor: the kinds that have none, rules written by hand, and fitted
// records that do not fit their kind.
#include <gtest/gtest.h>

#include "kernel/engine/create.h"
#include "kernel/testkit/testkit.h"
#include "modules/models/predictor.h"

namespace vuo {
namespace {

// Wraps raw data in a document held only in memory. Callers put `artifact` or `params` into the
// data themselves, since the predictor reads both from the top level of the document's data.
Document predictor_model(const Json& data) {
    Document doc;
    doc.id = "m1";
    doc.kind = "models";
    doc.data = data;
    return doc;
}

// The first comparison takes 5 characters and each repeat 9, so 500 comes out as 5 + 55 * 9 with
// no padding, and 501 as the same text plus one blank. A size below 5 would still give the 5
// characters of the first comparison.
std::string predictor_rule_condition(std::size_t chars) {
    // "a > 1 || " repeated, closed by a comparison: a condition of exactly `chars` characters.
    std::string text = "a > 1";
    while (text.size() + 9 <= chars) text += " || a > 1";
    while (text.size() < chars) text += " ";
    return text;
}

// Each refusal is checked for its kind as well as its whole message: a model file without a
// service is `unavailable`, while an untrained or damaged model is `invalid`. The second half
// completes the refused logistic record and expects a working predictor from it.
TEST(PredictorTest, KindsWithoutAPredictorSayWhatToDoInstead) {
    struct Case {
        const char* name;
        std::string architecture;
        Json data;
        ErrorKind kind;
        std::string message;
    };
    // Two columns need three weights per label, one of them the bias. These rows hold two each, so
    // every field is present and the record still does not fit its kind.
    const Json logistic_short = {{"columns", {"a", "b"}},
                                 {"scaler", {{"means", {0.0, 0.0}}, {"stds", {1.0, 1.0}}}},
                                 {"labels", {"x", "y"}},
                                 {"weights", {{1.0, 2.0}, {3.0, 4.0}}}};
    // An absent artifact and a null one both count as untrained. That is decided before the kind
    // is judged: `boosted` without an artifact is reported as untrained, and with one as damaged.
    // A url made of blanks counts as no url.
    const std::vector<Case> cases = {
        {"picture model", "image_onnx", Json::object(), ErrorKind::invalid,
         "This model reads pictures, not the properties of features. Run it on a picture with the `infer_picture` "
         "action"},
        {"pixel classifier", "pixel_classifier", Json::object(), ErrorKind::invalid,
         "This model classifies pictures, not the properties of features. Run it on a picture with the `infer` "
         "action (a raster source) or the `pixel.classify` job"},
        {"file without service", "model_file", {{"params", {{"file", "f"}, {"url", "   "}}}}, ErrorKind::unavailable,
         "This model is a file made elsewhere. Connect it to a model service to run it"},
        {"file with no url", "model_file", {{"params", {{"file", "f"}}}}, ErrorKind::unavailable,
         "This model is a file made elsewhere. Connect it to a model service to run it"},
        {"untrained", "logistic", Json::object(), ErrorKind::invalid, "this model has not been trained yet"},
        {"null artifact", "linear", {{"artifact", nullptr}}, ErrorKind::invalid, "this model has not been trained yet"},
        {"unknown kind untrained", "boosted", Json::object(), ErrorKind::invalid, "this model has not been trained yet"},
        {"unknown kind trained", "boosted", {{"artifact", {{"columns", {"a"}}}}}, ErrorKind::invalid,
         std::string(kDamagedModel)},
        {"logistic without bias", "logistic", {{"artifact", logistic_short}}, ErrorKind::invalid,
         std::string(kDamagedModel)},
        {"remote without address", "remote", {{"params", {{"batch_size", 3}}}}, ErrorKind::invalid,
         "the model service address is missing"},
    };
    for (const auto& c : cases) {
        auto made = predictor_for_model(c.architecture, predictor_model(c.data));
        ASSERT_FALSE(made) << c.name;
        EXPECT_EQ(made.error().kind, c.kind) << c.name;
        EXPECT_EQ(made.error().message, c.message) << c.name;
    }

    Json logistic = logistic_short;
    // The third number in each row is the only change from the refused record, so a failure here
    // points at the count of weights.
    logistic["weights"] = {{1.0, 2.0, 0.5}, {3.0, 4.0, -0.5}};
    auto fitted = predictor_for_model("logistic", predictor_model({{"artifact", logistic}}));
    ASSERT_TRUE(fitted) << fitted.error().message;
    EXPECT_EQ(predictor_kind(*fitted), PredictorKind::fitted);
    // The second row has text in `a` and no `b`. The call as a whole still succeeds and the
    // failure stays in that row's entry, so callers have to check `ok()` row by row.
    auto scored = score_rows(*fitted, {Json{{"a", 1}, {"b", 2}}, Json{{"a", "x"}}});
    ASSERT_TRUE(scored);
    ASSERT_EQ(scored->size(), 2u);
    EXPECT_TRUE((*scored)[0].ok());
    EXPECT_TRUE((*scored)[0].outputs.contains("prediction"));
    // One row that cannot be scored does not stop the others.
    EXPECT_FALSE((*scored)[1].ok());
    auto none = score_rows(*fitted, {});
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());

    // With a url, a `model_file` is handled by the remote predictor. No row is scored here, so
    // nothing has to answer at the address.
    auto remote = predictor_for_model("model_file", predictor_model({{"params", {{"url", "http://127.0.0.1:9/x"}}}}));
    ASSERT_TRUE(remote) << remote.error().message;
    EXPECT_EQ(predictor_kind(*remote), PredictorKind::remote);
}

TEST(PredictorTest, RulesAreReadWithinTheirLimits) {
    struct Case {
        const char* name;
        Json params;
        std::string error;  // empty: accepted
    };
    Json many = Json::array();
    for (int i = 0; i < 201; ++i) many.push_back({{"if", "a > 1"}, {"label", "x"}});
    // Erasing by index drops the last of the 201 entries, so the two lists lie on either side of
    // the limit and differ in nothing else.
    Json two_hundred = many;
    two_hundred.erase(two_hundred.size() - 1);
    const std::string label200(200, 'l');
    // Characters, not bytes: 200 letters of two bytes each.
    std::string wide_label;
    // Each letter takes two bytes in UTF-8, which makes the label 400 bytes long. A limit counted
    // in bytes would refuse it.
    for (int i = 0; i < 200; ++i) wide_label += "\xc3\xa9";
    // Rule numbers in the messages count from 1, as the 501 case shows by putting its long
    // condition in the second rule. A blank condition or label gets the same answer as a rule that
    // is not an object, while `rules` that is not a list is accepted without an error.
    const std::vector<Case> cases = {
        {"201 rules", {{"rules", many}}, "A rules model can have at most 200 rules. This one has 201."},
        {"200 rules", {{"rules", two_hundred}}, ""},
        {"unfinished", {{"rules", {{{"if", "area >"}, {"label", "x"}}}}},
         "rule 1 cannot be read. Write it like: area > 100 && kind == \"farm\""},
        {"name the language refuses", {{"rules", {{{"if", "road_type == 2"}, {"label", "x"}}}}},
         "rule 1 cannot be read. Write it like: area > 100 && kind == \"farm\""},
        {"condition of 500", {{"rules", {{{"if", predictor_rule_condition(500)}, {"label", "x"}}}}}, ""},
        {"condition of 501", {{"rules", {{{"if", "a > 1"}, {"label", "x"}}, {{"if", predictor_rule_condition(501)}, {"label", "x"}}}}},
         "rule 2 is too long: keep the condition under 500 characters and the label under 200"},
        {"label of 200", {{"rules", {{{"if", "a > 1"}, {"label", label200}}}}}, ""},
        {"wide label of 200", {{"rules", {{{"if", "a > 1"}, {"label", wide_label}}}}}, ""},
        {"label of 201", {{"rules", {{{"if", "a > 1"}, {"label", label200 + "l"}}}}},
         "rule 1 is too long: keep the condition under 500 characters and the label under 200"},
        {"blank condition", {{"rules", {{{"if", "  "}, {"label", "x"}}}}},
         "rule 1 needs an `if` condition and a `label`"},
        {"blank label", {{"rules", {{{"if", "a > 1"}, {"label", "   "}}}}},
         "rule 1 needs an `if` condition and a `label`"},
        {"list label", {{"rules", {{{"if", "a > 1"}, {"label", {1}}}}}}, "rule 1 needs an `if` condition and a `label`"},
        {"not an object", {{"rules", {"a > 1"}}}, "rule 1 needs an `if` condition and a `label`"},
        {"rules not a list", {{"rules", "a > 1"}}, ""},
    };
    for (const auto& c : cases) {
        auto read = parse_rules_model(c.params);
        if (c.error.empty()) {
            // The text after `<<` is built only when the check fails, so `error()` is not asked of
            // a result that succeeded.
            EXPECT_TRUE(read) << c.name << ": " << read.error().message;
            continue;
        }
        ASSERT_FALSE(read) << c.name;
        EXPECT_EQ(read.error().kind, ErrorKind::invalid) << c.name;
        EXPECT_EQ(read.error().message, c.error) << c.name;
    }
}

TEST(PredictorTest, RulesLabelRowsByTheFirstTrueCondition) {
    // The order of the rules is part of the test: the one with `wet` must stand before the plain
    // `n == -5`, which would otherwise take its rows.
    auto model = parse_rules_model({{"rules",
                                     {{{"if", "area > 100 && kind == \"farm\""}, {"label", "big farm"}},
                                      {{"if", "area"}, {"label", "numeric condition"}},
                                      {{"if", "big > 1.0e19"}, {"label", "huge"}},
                                      {{"if", "n == -5 && wet"}, {"label", 3}},
                                      {{"if", "n == -5"}, {"label", 2.5}}}},
                                    {"default", "rest"}});
    ASSERT_TRUE(model) << model.error().message;
    // Numeric labels become text when the rules are read, and a whole number stays whole: 3 gives
    // "3", not "3.0".
    EXPECT_EQ(model->rules[3].label, "3");
    EXPECT_EQ(model->rules[4].label, "2.5");
    struct Case {
        const char* name;
        Json row;
        std::string label;
    };
    // A rule that names a property the row lacks does not hold, and the search goes on. With `n`
    // at -5 and `wet` false, the first three rules name absent properties, the fourth is false and
    // the fifth gives "2.5". An `area` of 50 fails the first rule, and the second yields a number,
    // which is not a truth value. The largest whole number, about 1.8e19, does not fit a signed
    // 64-bit integer, so reading it as one would miss the `big` rule.
    const std::vector<Case> cases = {
        {"both hold", {{"area", 150}, {"kind", "farm"}}, "big farm"},
        {"decimal area", {{"area", 150.5}, {"kind", "farm"}}, "big farm"},
        {"no area: a number is not true", {{"kind", "farm"}}, "rest"},
        {"small area", {{"area", 50}, {"kind", "farm"}}, "rest"},
        {"largest whole number", {{"big", 18446744073709551615ull}}, "huge"},
        {"negative and true", {{"n", -5}, {"wet", true}}, "3"},
        {"negative and false", {{"n", -5}, {"wet", false}}, "2.5"},
        {"null, list and object make no variable", {{"n", nullptr}, {"wet", {1}}, {"area", Json::object()}}, "rest"},
        {"property with a name no variable can have", {{"road_type", 1}, {"n", -5}}, "2.5"},
        {"not an object", Json::array(), "rest"},
    };
    for (const auto& c : cases) EXPECT_EQ(rules_label(*model, c.row), c.label) << c.name;

    // No rules at all is a valid model: each row then falls through to the built-in default label.
    auto bare = parse_rules_model(Json::object());
    ASSERT_TRUE(bare);
    EXPECT_EQ(rules_label(*bare, {{"a", 1}}), "other");
    // A default label of 250 characters is cut to 200 without an error, unlike a rule's label,
    // which is refused at 201.
    auto long_default = parse_rules_model({{"default", std::string(250, 'd')}});
    ASSERT_TRUE(long_default);
    EXPECT_EQ(long_default->default_label, std::string(200, 'd'));

    // The rules are read from `params`, with no `artifact` in the document, so a rules model needs
    // no training before it can score.
    auto predictor = predictor_for_model("rules", predictor_model({{"params", {{"rules", {{{"if", "a > 1"}, {"label", "x"}}}}}}}));
    ASSERT_TRUE(predictor);
    auto scored = score_rows(*predictor, {Json{{"a", 2}}, Json{{"a", 0}}});
    ASSERT_TRUE(scored);
    EXPECT_EQ((*scored)[0].outputs, Json({{"label", "x"}}));
    EXPECT_EQ((*scored)[1].outputs, Json({{"label", "other"}}));
}

TEST(PredictorTest, SavedSettingsOfRulesAndServicesAreChecked) {
    TestKit kit = start_test_kit();
    Context admin = kit_admin_context(kit);
    Json many = Json::array();
    for (int i = 0; i < 201; ++i) many.push_back({{"if", "a > 1"}, {"label", "x"}});
    struct Case {
        const char* name;
        Json body;
        std::string error;
    };
    // The rule messages are word for word those `parse_rules_model` gives, now reached by saving a
    // model, so bad settings are reported before a row is ever scored with them.
    const std::vector<Case> cases = {
        {"too many rules", {{"name", "R1"}, {"architecture", "rules"}, {"params", {{"rules", many}}}},
         "A rules model can have at most 200 rules. This one has 201."},
        {"unreadable rule", {{"name", "R2"}, {"architecture", "rules"}, {"params", {{"rules", {{{"if", "area >"}, {"label", "x"}}}}}}},
         "rule 1 cannot be read. Write it like: area > 100 && kind == \"farm\""},
        {"ftp service", {{"name", "S1"}, {"architecture", "remote"}, {"params", {{"url", "ftp://x"}}}},
         "only http and https addresses are allowed"},
    };
    for (const auto& c : cases) {
        auto made = create_doc(admin, "models", c.body);
        ASSERT_FALSE(made) << c.name;
        EXPECT_EQ(made.error().message, c.error) << c.name;
    }
    auto good = create_doc(admin, "models",
                           {{"name", "R3"}, {"architecture", "rules"},
                            {"params", {{"rules", {{{"if", "area > 100 && kind == \"farm\""}, {"label", "big farm"}}}}}}});
    ASSERT_TRUE(good) << good.error().message;
    // There is nothing to train in a rules model, so it is ready as soon as it is saved.
    EXPECT_EQ(good->data["status"], "ready");
}

}  // namespace
}  // namespace vuo
