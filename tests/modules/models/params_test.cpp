// The settings check against the built-in kinds' schemas, the number forms of the built-in table, and the
// pixel-size warning.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "kernel/numbers.h"
#include "modules/models/params.h"

namespace vuo {
namespace {

// An unknown kind marks the test as failed but still returns, with a null schema. ADD_FAILURE is
// used because gtest's fatal ASSERT macros work only in functions that return void.
Json params_schema_of(const std::string& kind) {
    for (const ArchitectureRecord& record : builtin_architectures())
        if (record.name == kind) return record.param_schema;
    ADD_FAILURE() << "no built-in kind " << kind;
    return Json();
}

// Keeps the schema's own order, so callers can pin positions as well as membership. An entry
// without a `name` makes `at` throw, which fails the calling test.
std::vector<std::string> params_schema_names(const Json& schema) {
    std::vector<std::string> names;
    for (const Json& field : schema) names.push_back(field.at("name").get<std::string>());
    return names;
}

TEST(ModelParamsTest, BuiltinTableInItsOrderWithItsNumberForms) {
    std::vector<std::string> names;
    for (const ArchitectureRecord& record : builtin_architectures()) names.push_back(record.name);
    // Comparing whole vectors pins the order too, so adding, removing or moving a built-in kind
    // means changing this list.
    EXPECT_EQ(names, (std::vector<std::string>{"rules", "kmeans", "linear", "logistic", "nearest", "model_file",
                                               "image_onnx", "pixel_classifier", "remote"}));

    // The form is data: "1" and "1.0" are different stored values.
    EXPECT_EQ(params_schema_of("kmeans").dump(),
              R"j([{"help":"How many groups to find (2 to 50)","kind":"int","max":50,"min":2,"name":"k","required":true},)j"
              R"j({"default":100,"help":"The most rounds of refining the groups","kind":"int","max":1000.0,"min":1.0,)j"
              R"j("name":"max_iter"},{"default":true,"help":"Put every column on the same scale first","kind":"bool",)j"
              R"j("name":"standardize"}])j");
    // Here the float form shows in the text: the bounds are 1000000.0 and 0.0, where the `k` of
    // kmeans has plain 50 and 2.
    EXPECT_EQ(params_schema_of("linear")[0].dump(),
              R"j({"default":0.0,"help":"How strongly to keep the weights small (0 is none)","kind":"float",)j"
              R"j("max":1000000.0,"min":0.0,"name":"l2"})j");

    const Json pixel = params_schema_of("pixel_classifier");
    EXPECT_EQ(params_schema_names(pixel),
              (std::vector<std::string>{"bands", "indices", "band_names", "samples_per_class", "algorithm",
                                        "train_fraction", "trees", "max_depth", "class_field", "family", "model_type",
                                        "min_gsd_m", "max_gsd_m", "default_gsd_m", "label_map"}));
    // Index 3 is `samples_per_class` and index 5 is `train_fraction`, by the name list just
    // checked. The type is tested because an equality check would treat 1 and 1.0 as the same
    // number.
    EXPECT_TRUE(pixel[3]["min"].is_number_integer());
    EXPECT_TRUE(pixel[5]["max"].is_number_float());
    EXPECT_EQ(pixel[2]["help"], "Which band is which, for indices: {\"red\": 3, \"green\": 2, \"blue\": 1, \"nir\": 4}");

    const Json image = params_schema_of("image_onnx");
    // This has to stop the test when the size is wrong, because the lines below index up to
    // position 17 without any check of their own.
    ASSERT_EQ(image.size(), 23u);
    EXPECT_EQ(params_schema_names(image)[0], "file");
    EXPECT_EQ(params_schema_names(image)[1], "task");
    EXPECT_EQ(params_schema_names(image)[2], "input_size");
    EXPECT_EQ(params_schema_names(image)[17], "family");
    EXPECT_EQ(image[2].dump(), R"j({"help":"The side of the square chip in pixels (640 for detect and 256 otherwise )j"
                               R"j(when empty)","kind":"int","max":2048,"min":16,"name":"input_size"})j");
    // Dumped text is compared here because Json equality finds 0.0 and 0 equal and would miss a
    // changed number form.
    EXPECT_EQ(image[8]["min"].dump(), "0.0");   // score_threshold
    EXPECT_EQ(image[14]["default"].dump(), "1.0");  // simplify
    EXPECT_EQ(image[15]["min"].dump(), "-1");   // background_class
    EXPECT_FALSE(image[12].contains("default"));  // box_format
}

// One refused input. `kind` picks the built-in schema, `given` is JSON text to parse, and
// `message` is the complete expected wording, not a fragment. `name` only labels a failure.
struct ParamsRefusal {
    const char* name;
    const char* kind;
    const char* given;
    const char* message;
};

TEST(ModelParamsTest, RefusalsNameTheSettingAndWhatIsWrong) {
    // The cases also fix which fault is reported first. `{"zz":1,"aa":2}` lacks the required `k`
    // as well, yet the message is about `aa`, so unknown names come before missing ones, and the
    // smallest name in byte order wins whatever the order in the text. A null counts as not given,
    // so `{"k":null}` reads as a missing `k`. Choices match by exact case, which is why "ONNX" is
    // refused.
    const ParamsRefusal cases[] = {
        {"missing required", "kmeans", "{}", "the setting `k` is required"},
        {"unknown name", "kmeans", R"({"k":3,"kk":1})",
         "`kk` is not a setting of this kind of model. Its settings are: k, max_iter, standardize"},
        {"first stranger in byte order", "kmeans", R"({"zz":1,"aa":2})",
         "`aa` is not a setting of this kind of model. Its settings are: k, max_iter, standardize"},
        {"above max", "kmeans", R"({"k":51})", "the setting `k` must be between 2 and 50"},
        {"fraction for int", "kmeans", R"({"k":2.5})", "the setting `k` must be a whole number"},
        {"text for int", "kmeans", R"({"k":"3"})", "the setting `k` must be a whole number"},
        {"text for bool", "kmeans", R"({"k":3,"standardize":"yes"})", "the setting `standardize` must be true or false"},
        {"null required", "kmeans", R"({"k":null})", "the setting `k` is required"},
        {"below tiny min", "logistic", R"({"learning_rate":0})",
         "the setting `learning_rate` must be between 0.000001 and 10"},
        {"float bounds", "linear", R"({"l2":1000000.5})", "the setting `l2` must be between 0 and 1000000"},
        {"blank text", "model_file", R"({"file":"   "})", "the setting `file` must be some text"},
        {"enum case", "model_file", R"({"file":"x","format":"ONNX"})", "the setting `format` must be one of the listed choices"},
        {"object for list", "rules", R"({"rules":{}})", "the setting `rules` must be a list"},
        {"list for object", "pixel_classifier", R"({"label_map":[]})",
         "the setting `label_map` must be a set of names and values"},
        {"text for float", "pixel_classifier", R"({"min_gsd_m":"1"})", "the setting `min_gsd_m` must be a number"},
        {"settings a list", "kmeans", "[1]", "the settings must be a set of names and values"},
        {"settings a text", "kmeans", "\"k\"", "the settings must be a set of names and values"},
    };
    for (const ParamsRefusal& c : cases) {
        auto checked = check_model_params(params_schema_of(c.kind), Json::parse(c.given));
        // A wrongly accepted input has no error to read, so the test must end here before the next
        // lines call `error()`.
        ASSERT_FALSE(checked) << c.name;
        EXPECT_EQ(checked.error().kind, ErrorKind::invalid) << c.name;
        EXPECT_EQ(checked.error().message, c.message) << c.name;
    }
}

// The accepted side of the check: what comes back is a full set of settings, with defaults filled
// in and each number turned into the form its kind asks for.
TEST(ModelParamsTest, CheckedSettingsCarryDefaultsInTheirStoredForms) {
    // `stored` is the exact dumped result. A null `stored` means that the input is expected to be
    // refused.
    struct Accepted {
        const char* name;
        const char* kind;
        const char* given;
        const char* stored;
    };
    // The schema's kind decides the number form, not the input: 3.0 for an int is stored as 3, and
    // 1 for a float is stored as 1.0. Both bounds are inclusive, so `k` 50 and `max_iter` 1 pass.
    // Text keeps its outer spaces, as " a " shows, although text of nothing but spaces is refused
    // in the test above. Items inside a list are not checked.
    const Accepted cases[] = {
        {"whole float becomes integer", "kmeans", R"({"k":3.0})", R"({"k":3,"max_iter":100,"standardize":true})"},
        {"bounds pass", "kmeans", R"({"k":50,"max_iter":1})", R"({"k":50,"max_iter":1,"standardize":true})"},
        {"integer becomes float", "linear", R"({"l2":1})", R"({"l2":1.0})"},
        {"null settings take every default", "remote", "null", nullptr},
        {"null value takes the default", "nearest", R"({"k":null})", R"({"k":5})"},
        {"rules defaults", "rules", "{}", R"({"default":"other","rules":[]})"},
        {"text kept with its spaces", "rules", R"({"default":" a "})", R"({"default":" a ","rules":[]})"},
        {"any list passes", "rules", R"({"rules":[1,"x",null]})", R"({"default":"other","rules":[1,"x",null]})"},
    };
    for (const Accepted& c : cases) {
        auto checked = check_model_params(params_schema_of(c.kind), Json::parse(c.given));
        if (!c.stored) {
            EXPECT_FALSE(checked) << c.name;  // remote requires url
            continue;
        }
        // The message after `<<` is evaluated only when the assertion fails, so `error()` is not
        // called on a good result.
        ASSERT_TRUE(checked) << c.name << ": " << checked.error().message;
        EXPECT_EQ(checked->dump(), c.stored) << c.name;
    }

    // With only the required `url` given, the other three settings come from their defaults: 50,
    // an empty list and 30.
    auto remote = check_model_params(params_schema_of("remote"), Json{{"url", "http://127.0.0.1:9/score"}});
    ASSERT_TRUE(remote);
    EXPECT_EQ(remote->dump(), R"({"batch_size":50,"input_columns":[],"timeout_secs":30,"url":"http://127.0.0.1:9/score"})");

    // Values beyond the 64-bit range clamp; only bounds that are numbers count.
    const Json open_int = Json::array({Json{{"name", "n"}, {"kind", "int"}, {"min", "0"}}});
    // 1e300 has no fraction, so it passes as a whole number and is then clamped to
    // 9223372036854775807. A plain cast of such a double to 64 bits would be undefined.
    auto big = check_model_params(open_int, Json{{"n", 1e300}});
    ASSERT_TRUE(big);
    EXPECT_EQ((*big)["n"], std::numeric_limits<std::int64_t>::max());
    // This case shows that the text bound "0" is ignored: a working minimum of 0 would refuse
    // -1e300, but it is accepted and clamped to the lowest value.
    auto small = check_model_params(open_int, Json{{"n", -1e300}});
    ASSERT_TRUE(small);
    EXPECT_EQ((*small)["n"], std::numeric_limits<std::int64_t>::min());
    // 18446744073709551615 is held as an unsigned number. Read straight as signed it would wrap to
    // -1, so it has to be clamped too.
    auto unsigned_big = check_model_params(open_int, Json{{"n", std::numeric_limits<std::uint64_t>::max()}});
    ASSERT_TRUE(unsigned_big);
    EXPECT_EQ((*unsigned_big)["n"], std::numeric_limits<std::int64_t>::max());

    // A schema that is no list has no settings: any name is refused with an empty list.
    auto none = check_model_params(Json(), Json{{"a", 1}});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message, "`a` is not a setting of this kind of model. Its settings are: ");
    // Null settings with nothing to fill in come back as an empty object, not as null, so callers
    // can look names up in the result.
    auto empty = check_model_params(Json::array(), Json());
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, Json::object());

    // Only one bound given: "at least" / "at most"; a missing kind checks as a number.
    const Json one_sided = Json::array({Json{{"name", "lo"}, {"min", 0.5}}, Json{{"name", "hi"}, {"max", 2}}});
    // 0.25 is below 0.5. Neither field has a `kind`, and the bound still applies.
    auto low = check_model_params(one_sided, Json{{"lo", 0.25}});
    ASSERT_FALSE(low);
    EXPECT_EQ(low.error().message, "the setting `lo` must be at least 0.5");
    auto high = check_model_params(one_sided, Json{{"hi", 3}});
    ASSERT_FALSE(high);
    EXPECT_EQ(high.error().message, "the setting `hi` must be at most 2");
}

// These forms appear in the refusal messages, such as "between 0.000001 and 10". Default stream
// output would give 1e-06 and 1e+06 for the smallest and largest values here.
TEST(ModelParamsTest, PlainDecimalTextHasNoExponentAndNoPointZero) {
    EXPECT_EQ(plain_decimal_text(2), "2");
    EXPECT_EQ(plain_decimal_text(0.5), "0.5");
    EXPECT_EQ(plain_decimal_text(0.000001), "0.000001");
    EXPECT_EQ(plain_decimal_text(1000000.0), "1000000");
    EXPECT_EQ(plain_decimal_text(-1), "-1");
}

// The limits are not sharp. With a range of 0.5 to 1, a size 2 percent past either end is let
// through, while 3 percent over the top (1.03) or 4 percent under the bottom (0.48) brings the
// warning.
TEST(ModelParamsTest, PixelSizeWarningOutsideTheToleratedRange) {
    const Json both = {{"min_gsd_m", 0.5}, {"max_gsd_m", 1}};
    const Json only_max = {{"max_gsd_m", 0.3}};
    const Json only_min = {{"min_gsd_m", 2}};
    // `settings` points at one of the Json values above, so those must stay alive while the table
    // is used.
    struct Case {
        const char* name;
        const Json* settings;
        double size;
        const char* warning;  // null: none
    };
    // The wording depends on which limits exist: a range, "or less" or "or more". 1.0 / 3 checks
    // the rounding, shown as 0.333. The last four sizes are not usable widths and must stay
    // silent, although a plain comparison would put 0 and -1 below the range and infinity above
    // it.
    const Case cases[] = {
        {"just inside the top", &both, 1.02, nullptr},
        {"above the top", &both, 1.03,
         "This picture has pixels 1.03 m wide, but the model was made for pixels from 0.5 to 1 m. It ran anyway, but "
         "the answers may be less reliable."},
        {"just inside the bottom", &both, 0.49, nullptr},
        {"below the bottom", &both, 0.48,
         "This picture has pixels 0.48 m wide, but the model was made for pixels from 0.5 to 1 m. It ran anyway, but "
         "the answers may be less reliable."},
        {"only a maximum", &only_max, 10,
         "This picture has pixels 10 m wide, but the model was made for pixels of 0.3 m or less. It ran anyway, but "
         "the answers may be less reliable."},
        {"only a minimum", &only_min, 1.0 / 3,
         "This picture has pixels 0.333 m wide, but the model was made for pixels of 2 m or more. It ran anyway, but "
         "the answers may be less reliable."},
        {"zero", &both, 0, nullptr},
        {"negative", &both, -1, nullptr},
        {"infinite", &both, std::numeric_limits<double>::infinity(), nullptr},
        {"not a number", &both, std::nan(""), nullptr},
    };
    for (const Case& c : cases) {
        auto warning = gsd_mismatch_warning(*c.settings, c.size);
        if (!c.warning) {
            EXPECT_FALSE(warning) << c.name << ": " << warning.value_or("");
            continue;
        }
        // Ends the test when there is no warning, since the next line dereferences it.
        ASSERT_TRUE(warning) << c.name;
        EXPECT_EQ(*warning, c.warning) << c.name;
    }
    // 0.1 is far below 1, so a warning would appear if the text "1" counted as a limit. Only
    // limits that are numbers do.
    EXPECT_FALSE(gsd_mismatch_warning(Json{{"min_gsd_m", "1"}}, 0.1));
    EXPECT_FALSE(gsd_mismatch_warning(Json(), 0.1));
}

}  // namespace
}  // namespace vuo
