// The reader of a picture model's stored settings and the thresholds one run may change.
#include <gtest/gtest.h>

#include "modules/models/image_params.h"

namespace vuo {
namespace {

// One case for the reader: `error` is the whole message expected back, not a fragment. The fields
// are bare pointers, so the text behind them has to outlive the table.
struct PictureSettingsRow {
    const char* name;
    const char* params;
    const char* error;  // empty: the settings read
};

// Rows without their own `bands` run with three, which is why the messages about `mean` and `std`
// count against 3 bands unless the row picks one band itself.
TEST(PictureSettingsTest, ReaderFaultsNameTheirSetting) {
    // These two strings must stay alive and unchanged while the rows are in use, because the rows
    // keep the pointers that c_str() returns.
    const std::string bands = "`bands` must be a list of 1 to 16 band numbers, counting from 1, such as [1, 2, 3]";
    const std::string scale = "`scale` must be a number above zero or \"auto\"";
    // The rows also fix the order of checks: `std` of [0] with three bands breaks both the length
    // rule and the zero rule, and the length is reported. Band positions in messages count from 1,
    // so [1,0,1] names band 2. A `mean` or `std` that is not a list at all reads without an error,
    // while a list holding text or null is refused.
    const PictureSettingsRow rows[] = {
        {"only the file", R"({"file":"f"})", ""},
        {"null params", "null", bands.c_str()},
        {"no bands list", R"({"bands":3})", bands.c_str()},
        {"empty bands", R"({"bands":[]})", bands.c_str()},
        {"17 bands", R"({"bands":[1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1]})", bands.c_str()},
        {"16 bands", R"({"bands":[1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1]})", ""},
        {"band 0", R"({"bands":[0]})", bands.c_str()},
        {"band -2", R"({"bands":[-2]})", bands.c_str()},
        {"band 1.5", R"({"bands":[1.5]})", bands.c_str()},
        {"band 1.0 as a decimal", R"({"bands":[1.0]})", bands.c_str()},
        {"band as text", R"({"bands":["1"]})", bands.c_str()},
        {"repeated bands", R"({"bands":[3,3,1]})", ""},
        {"scale 0", R"({"scale":0})", scale.c_str()},
        {"scale -1", R"({"scale":-1})", scale.c_str()},
        {"scale as text", R"({"scale":"255"})", scale.c_str()},
        {"scale list", R"({"scale":[255]})", scale.c_str()},
        {"scale true", R"({"scale":true})", scale.c_str()},
        {"scale AUTO", R"({"scale":"AUTO"})", ""},
        {"scale 0.5", R"({"scale":0.5})", ""},
        {"mean of 2 for 3 bands", R"({"mean":[0.5,0.5]})",
         "`mean` has 2 numbers but you chose 3 bands. Give one number per band"},
        {"empty mean for 1 band", R"({"bands":[1],"mean":[]})",
         "`mean` has 0 numbers but you chose 1 band. Give one number per band"},
        {"mean not numbers", R"({"mean":[1,"a",2]})", "`mean` must be a list of numbers"},
        {"std not numbers", R"({"std":[null,1,1]})", "`std` must be a list of numbers"},
        {"std with a 0", R"({"std":[1,0,1]})",
         "`std` holds 0 for band 2. Each band is divided by its number, so use numbers other than 0"},
        {"std of 0.0 first", R"({"std":[0.0,1,1]})",
         "`std` holds 0 for band 1. Each band is divided by its number, so use numbers other than 0"},
        {"std too short wins over its 0", R"({"std":[0]})",
         "`std` has 1 numbers but you chose 3 bands. Give one number per band"},
        {"mean not a list", R"({"mean":"x","std":{}})", ""},
    };
    for (const auto& row : rows) {
        Json params = Json::parse(row.params);
        // A row's own `bands` is kept, even a wrong one such as 3, and a missing one becomes
        // [1,2,3]. The null row is left out so that the reader gets null itself, not an object
        // with bands filled in.
        if (row.params != std::string("null")) params["bands"] = params.value("bands", Json::array({1, 2, 3}));
        auto read = read_picture_model_settings(params);
        if (*row.error) {
            // ASSERT ends the whole test, not just this row: the next lines call error(), which
            // needs a failed result.
            ASSERT_FALSE(read) << row.name;
            EXPECT_EQ(read.error().kind, ErrorKind::invalid) << row.name;
            EXPECT_EQ(read.error().message, row.error) << row.name;
        } else {
            EXPECT_TRUE(read) << row.name << ": " << (read ? "" : read.error().message);
        }
    }
}

TEST(PictureSettingsTest, DefaultsAndTheFormsEachFieldTakes) {
    // Only the file named: the settings check fills in the rest before anything reads it.
    auto completed = check_model_params(image_model_param_schema().param_schema, Json::parse(R"({"file":"f"})"));
    ASSERT_TRUE(completed) << completed.error().message;
    auto plain = read_picture_model_settings(*completed);
    ASSERT_TRUE(plain) << plain.error().message;
    EXPECT_EQ(plain->task, PictureTask::detect);
    EXPECT_EQ(plain->bands, (std::vector<std::uint64_t>{1, 2, 3}));
    EXPECT_TRUE(plain->classes.empty());
    EXPECT_EQ(plain->input_size, 640u);
    EXPECT_FALSE(plain->scale.automatic);
    EXPECT_EQ(plain->scale.divisor, 255.0);
    EXPECT_FALSE(plain->mean);
    EXPECT_FALSE(plain->std);
    EXPECT_EQ(plain->score_threshold, 0.25f);
    // The comparison is exact, so the literal's type matters: 0.45f and 0.45 are different values,
    // while `overlap` is checked against a double.
    EXPECT_EQ(plain->iou_threshold, 0.45f);
    EXPECT_EQ(plain->overlap, 0.2);
    EXPECT_EQ(plain->channel_order, ChannelOrder::nchw);
    EXPECT_EQ(plain->box_format, BoxFormat::unset);
    EXPECT_EQ(plain->min_cells, 16u);
    EXPECT_EQ(plain->simplify, 1.0);
    EXPECT_EQ(plain->background_class, 0);

    struct SizeRow {
        const char* params;
        PictureTask task;
        std::uint64_t size;
    };
    // Sizes outside what the schema allows never reach the chips: the task's default stands.
    const SizeRow sizes[] = {
        {R"({"task":"segment"})", PictureTask::segment, 256},
        {R"({"task":"classify"})", PictureTask::classify, 256},
        {R"({"task":"Segment"})", PictureTask::detect, 640},
        {R"({"task":7})", PictureTask::detect, 640},
        {R"({"input_size":-1})", PictureTask::detect, 640},
        {R"({"input_size":0})", PictureTask::detect, 640},
        {R"({"input_size":15})", PictureTask::detect, 640},
        {R"({"input_size":100000})", PictureTask::detect, 640},
        {R"({"input_size":512.0})", PictureTask::detect, 640},
        {R"({"input_size":16})", PictureTask::detect, 16},
        {R"({"input_size":2048,"task":"segment"})", PictureTask::segment, 2048},
        {R"({"input_size":-1,"task":"classify"})", PictureTask::classify, 256},
    };
    for (const auto& row : sizes) {
        Json params = Json::parse(row.params);
        params["bands"] = {1};
        auto read = read_picture_model_settings(params);
        ASSERT_TRUE(read) << row.params;
        EXPECT_EQ(read->task, row.task) << row.params;
        // The fallback follows the task that was read: -1 with classify gives 256, and without a
        // task 640. Sizes 16 and 2048 are accepted, 15 is not, and 512.0 falls back because it is
        // written as a decimal.
        EXPECT_EQ(read->input_size, row.size) << row.params;
    }

    // Two bands are chosen, so `mean` and `std` carry two numbers each. Several values could be
    // mistaken for unset by a careless test and must be kept: `min_cells` 0, `simplify` 0 and
    // `background_class` -1.
    auto full = read_picture_model_settings(Json::parse(
        R"({"bands":[4,3],"classes":["car",7,null],"scale":"Auto","mean":[0.5,1],"std":[2,0.25],)"
        R"("score_threshold":0.5,"iou_threshold":1,"overlap":0.5,"channel_order":"nhwc","box_format":"xyxy",)"
        R"("min_cells":0,"simplify":0,"background_class":-1})"));
    ASSERT_TRUE(full) << full.error().message;
    // Entries that are not text become their JSON text and keep their place, since the position in
    // the list is the class number.
    EXPECT_EQ(full->classes, (std::vector<std::string>{"car", "7", "null"}));
    EXPECT_TRUE(full->scale.automatic);
    EXPECT_EQ(*full->mean, (std::vector<float>{0.5f, 1.0f}));
    EXPECT_EQ(*full->std, (std::vector<float>{2.0f, 0.25f}));
    EXPECT_EQ(full->score_threshold, 0.5f);
    EXPECT_EQ(full->iou_threshold, 1.0f);
    EXPECT_EQ(full->overlap, 0.5);
    EXPECT_EQ(full->channel_order, ChannelOrder::nhwc);
    EXPECT_EQ(full->box_format, BoxFormat::xyxy);
    EXPECT_EQ(full->min_cells, 0u);
    EXPECT_EQ(full->simplify, 0.0);
    EXPECT_EQ(full->background_class, -1);

    // Only exact texts count; a negative min_cells falls back.
    auto loose = read_picture_model_settings(
        Json::parse(R"({"bands":[1],"channel_order":"NHWC","box_format":"XYWH","min_cells":-3,"classes":"car"})"));
    ASSERT_TRUE(loose);
    EXPECT_EQ(loose->channel_order, ChannelOrder::nchw);
    EXPECT_EQ(loose->box_format, BoxFormat::unset);
    EXPECT_EQ(loose->min_cells, 16u);
    EXPECT_TRUE(loose->classes.empty());

    // The number indexes the three names of `full`. Index 2 was a JSON null and gives its text,
    // while 5 lies past the end and gets a name built from the number.
    EXPECT_EQ(class_name(*full, 0), "car");
    EXPECT_EQ(class_name(*full, 2), "null");
    EXPECT_EQ(class_name(*full, 5), "class_5");
    EXPECT_EQ(class_name(*plain, 0), "class_0");
}

// Two steps are covered: check_run_overrides decides whether a run may change thresholds and
// whether they are in range, and apply_run_overrides merges them into a settings value without
// reporting errors.
TEST(PictureSettingsTest, RunOverridesOnlyOnManualModels) {
    const std::string automatic =
        "This model is set to automatic configuration, so every run uses its saved settings. Switch it to manual to "
        "change the thresholds for one run.";
    const std::string iou = "`iou_threshold` must be a number from 0 to 1";
    // The rows below hold addresses of these documents, so they must outlive the table. Settings
    // without `config_mode`, or no settings at all, are refused like an automatic model.
    Document auto_model;
    auto_model.data = Json::parse(R"({"params":{"config_mode":"automatic"}})");
    Document bare_model;
    bare_model.data = Json::parse(R"({"name":"no settings"})");
    Document no_mode;
    no_mode.data = Json::parse(R"({"params":{}})");
    Document manual;
    manual.data = Json::parse(R"({"params":{"config_mode":"manual"}})");
    struct OverrideRow {
        const char* name;
        const Document* model;
        const char* args;
        std::string error;
    };
    // A null threshold counts as not given, so an automatic model accepts it. Both ends of 0 to 1
    // are allowed. With both thresholds at 2 the score is reported, though the arguments list the
    // other first.
    const OverrideRow rows[] = {
        {"automatic with a threshold", &auto_model, R"({"score_threshold":0.5})", automatic},
        {"automatic with a null threshold", &auto_model, R"({"score_threshold":null,"picture":"p"})", ""},
        {"no params", &bare_model, R"({"score_threshold":0.5})", automatic},
        {"no config_mode", &no_mode, R"({"iou_threshold":0.5})", automatic},
        {"automatic without thresholds", &auto_model, R"({})", ""},
        {"manual iou 1", &manual, R"({"iou_threshold":1})", ""},
        {"manual iou 0", &manual, R"({"iou_threshold":0})", ""},
        {"manual iou 1.5", &manual, R"({"iou_threshold":1.5})", iou},
        {"manual iou -0.1", &manual, R"({"iou_threshold":-0.1})", iou},
        {"manual iou as text", &manual, R"({"iou_threshold":"0.5"})", iou},
        {"manual score first", &manual, R"({"iou_threshold":2,"score_threshold":2})",
         "`score_threshold` must be a number from 0 to 1"},
    };
    for (const auto& row : rows) {
        auto checked = check_run_overrides(*row.model, Json::parse(row.args));
        if (row.error.empty()) {
            EXPECT_TRUE(checked) << row.name << ": " << (checked ? "" : checked.error().message);
        } else {
            ASSERT_FALSE(checked) << row.name;
            EXPECT_EQ(checked.error().kind, ErrorKind::invalid) << row.name;
            EXPECT_EQ(checked.error().message, row.error) << row.name;
        }
    }

    auto settings = read_picture_model_settings(Json::parse(R"({"bands":[1,2,3],"overlap":0.3})"));
    ASSERT_TRUE(settings);
    PictureModelSettings changed = apply_run_overrides(*settings, Json::parse(R"({"score_threshold":1})"));
    EXPECT_EQ(changed.score_threshold, 1.0f);
    EXPECT_EQ(changed.iou_threshold, 0.45f);
    EXPECT_EQ(changed.overlap, 0.3);
    PictureModelSettings both = apply_run_overrides(*settings, Json::parse(R"({"score_threshold":"x","iou_threshold":0.7})"));
    // Text is skipped here and the saved value stands. Seeing 0.25 rather than 1 also shows that
    // the earlier call returned a changed copy and left `settings` as it was.
    EXPECT_EQ(both.score_threshold, 0.25f);
    EXPECT_EQ(both.iou_threshold, 0.7f);

    // The result follows the order of the names asked for, not of the object. A null value counts
    // as absent, but false counts as present, and names the object lacks are dropped.
    EXPECT_EQ(present_keys(Json::parse(R"({"a":1,"b":null})"), {"b", "a"}), (std::vector<std::string>{"a"}));
    EXPECT_EQ(present_keys(Json::parse(R"({"a":1,"c":false})"), {"c", "x", "a"}),
              (std::vector<std::string>{"c", "a"}));
    EXPECT_TRUE(present_keys(Json(), {"a"}).empty());
}

}  // namespace
}  // namespace vuo
