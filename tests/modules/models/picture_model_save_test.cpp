// Saving an `image_onnx` model reads its settings and loads its stored file, so a model that cannot run is
// refused with one sentence when it is saved.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "kernel/db/database.h"
#include "kernel/engine/create.h"
#include "kernel/engine/write.h"
#include "kernel/files/file_store.h"
#include "kernel/testkit/testkit.h"
#include "tests/support/onnx_fixture.h"

namespace vuo {
namespace {

using namespace vuo::testing;

// Saves models in process through `create_doc` and `update_doc`, then checks the stored params or
// the refusal. Small helpers store ONNX bytes as a file, build the request body around that file's
// id and count the saved models; a file has to be stored before a body can name it. Variants of a
// small convolution model let one table pair a file or a setting with the message it should give.
// Later tests cover a file owned by another organisation and weights kept outside the model file.
std::int64_t picture_save_model_count(const EngineHandle& engine) {
    auto rows = db_query_rows(*engine->db, "SELECT count(*) FROM docs WHERE kind = 'models'", {});
    if (!rows) throw std::runtime_error(rows.error().message);
    return std::get<std::int64_t>(rows->at(0).at(0));
}

std::string picture_save_store(const Context& ctx, const std::string& name, const std::string& bytes) {
    auto doc = store_file_bytes(ctx, name, "", bytes, "upload");
    // Throws when the store refuses, so a broken setup is not mistaken for the refusal under test.
    if (!doc) throw std::runtime_error("store: " + doc.error().message);
    return doc->id;
}

Json picture_save_body(const std::string& file, const Json& extra = Json::object(), const std::string& name = "seg") {
    Json params = extra;
    // `file` is set after `extra` is copied, so it wins over a `file` given there.
    params["file"] = file;
    return {{"name", name}, {"architecture", "image_onnx"}, {"params", params}};
}

TEST(PictureModelSaveTest, ARunnableModelIsSavedWithItsDefaults) {
    TestKit kit = start_test_kit();
    Context admin = kit_admin_context(kit);
    const std::string conv = picture_save_store(admin, "conv.onnx", onnx_conv_model());
    // Just `file` and `task` are given; the other values checked below were filled in on save.
    auto made = create_doc(admin, "models", picture_save_body(conv, {{"task", "segment"}}));
    ASSERT_TRUE(made) << made.error().message;
    const Json& params = made->data["params"];
    EXPECT_EQ(params["task"], "segment");
    EXPECT_EQ(params["bands"], Json::array({1, 2, 3}));
    EXPECT_EQ(params["scale"], 255);
    EXPECT_EQ(params["classes"], Json::array());
    EXPECT_EQ(params["score_threshold"], 0.25);
    EXPECT_EQ(params["iou_threshold"], 0.45);
    EXPECT_EQ(params["overlap"], 0.2);
    EXPECT_EQ(params["channel_order"], "nchw");
    EXPECT_EQ(params["min_cells"], 16);
    EXPECT_EQ(params["simplify"], 1.0);
    EXPECT_EQ(params["background_class"], 0);
    EXPECT_EQ(params["config_mode"], "automatic");
    EXPECT_EQ(params["model_type"], "optical");
    EXPECT_EQ(params["label_map"], Json::object());
    // These have no default, so they are missing from the saved params. `input_size` still counts
    // as 640 when a detector's file is checked, as the "height 512" row of the next test shows.
    for (const char* absent : {"input_size", "mean", "std", "box_format"}) EXPECT_FALSE(params.contains(absent)) << absent;

    // A change is checked the same way.
    auto changed = update_doc(admin, "models", made->id, {{"params", {{"file", conv}, {"bands", {1, 2}}}}});
    // The file takes 3 channels and the update lists 2 bands, so the new params are checked
    // against the stored file again.
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().message,
              "The model wants 3 input channels but you chose 2 bands. Change `bands` so it lists 3 bands.");
}

TEST(PictureModelSaveTest, ModelsThatCannotRunAreRefusedWithOneSentence) {
    TestKit kit = start_test_kit();
    Context admin = kit_admin_context(kit);
    const std::string conv = picture_save_store(admin, "conv.onnx", onnx_conv_model());
    OnnxConvSpec two;
    two.second_input = true;
    OnnxConvSpec ir3;
    // In ONNX IR version 3 weights must also be listed as graph inputs. The model still takes one
    // picture, so those names must not count as further inputs.
    ir3.ir_version = 3;
    ir3.weights_listed_as_inputs = true;
    OnnxConvSpec f64;
    // ONNX numbers the 64-bit float type 11. No shape is declared either, and the message about
    // the type is still the one expected.
    f64.element_type = 11;
    f64.input_has_shape = false;
    OnnxConvSpec flat;
    flat.input = onnx_dims({1, 3, 640});
    OnnxConvSpec four;
    four.input = onnx_dims({1, 4, 640, 640});
    // The weights match the 4 channels, so the model is consistent in itself and the refusal comes
    // from the 3 default bands.
    four.weight_in = 4;
    OnnxConvSpec tall;
    tall.input = onnx_dims({1, 3, 512, 640});
    OnnxConvSpec wide;
    wide.input = onnx_dims({1, 3, 640, 512});
    OnnxConvSpec free_height;
    // A size of 0 is not treated as fixed: this file is saved, while a height of 512 is refused
    // against 640.
    free_height.input = onnx_dims({1, 3, 0, 640});
    OnnxConvSpec mismatched;
    // The declared input keeps 3 channels while the weights want 4. The band check passes, and the
    // failure shows up when the model is loaded.
    mismatched.weight_in = 4;
    OnnxConvSpec one_band;
    one_band.input = onnx_symbolic_nchw(1);
    // One channel in both input and weights, so `bands` of [1] fits and the empty `mean` is what
    // gets refused.
    one_band.weight_in = 1;

    const std::string not_onnx =
        "This file is not an ONNX model. Export your model to ONNX (a .onnx file) and upload that.";
    const std::string not_found = "the model file was not found in this organization. Upload it first, then choose it";
    const std::string bands = "`bands` must be a list of 1 to 16 band numbers, counting from 1, such as [1, 2, 3]";
    const std::string scale = "`scale` must be a number above zero or \"auto\"";
    // A marker, not a message: for these rows the loop checks the fixed wording around the cause
    // and leaves the cause itself open.
    const std::string cannot = "cannot run";
    struct SaveRow {
        const char* name;
        std::string file;
        Json params;
        std::string error;  // empty: saved; "cannot run": the cannot-run form
    };
    // The PNG bytes carry an explicit length of 16 because they hold zero bytes, where a plain C
    // string would end. In the nhwc row the dimensions 1, 4, 640, 640 are read with channels last,
    // so 640 becomes the channel count. An empty band list, 17 entries, band 0 and a fraction are
    // refused, yet a repeated band is allowed. The `std` message counts bands from 1, so the 0 at
    // index 1 is reported as band 2.
    const std::vector<SaveRow> rows = {
        {"a picture", picture_save_store(admin, "p.png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16)),
         Json::object(), not_onnx},
        {"a text file", picture_save_store(admin, "notes.txt", "not a model\n"), Json::object(), not_onnx},
        {"two inputs", picture_save_store(admin, "two.onnx", onnx_conv_model(two)), Json::object(),
         "This model takes 2 inputs. Vuo Zurur runs models that take one picture as input."},
        {"weights among the inputs", picture_save_store(admin, "ir3.onnx", onnx_conv_model(ir3)), Json::object(), ""},
        {"f64 input", picture_save_store(admin, "f64.onnx", onnx_conv_model(f64)), Json::object(),
         "This model wants its picture as something other than 32-bit decimals (f32). Export the model with an f32 "
         "input."},
        {"3-D input", picture_save_store(admin, "flat.onnx", onnx_conv_model(flat)), Json::object(),
         "This model does not take a picture: its input must have 4 dimensions (batch, channels, height, width)."},
        {"4 channels", picture_save_store(admin, "four.onnx", onnx_conv_model(four)), Json::object(),
         "The model wants 4 input channels but you chose 3 bands. Change `bands` so it lists 4 bands."},
        {"4 channels as nhwc", picture_save_store(admin, "four2.onnx", onnx_conv_model(four)),
         {{"channel_order", "nhwc"}},
         "The model wants 640 input channels but you chose 3 bands. Change `bands` so it lists 640 bands."},
        {"height 512", picture_save_store(admin, "tall.onnx", onnx_conv_model(tall)), Json::object(),
         "The model works on pictures 512 pixels across, but `input_size` is 640. Set `input_size` to 512."},
        {"width 512", picture_save_store(admin, "wide.onnx", onnx_conv_model(wide)), Json::object(),
         "The model works on pictures 512 pixels across, but `input_size` is 640. Set `input_size` to 512."},
        {"height 0", picture_save_store(admin, "free.onnx", onnx_conv_model(free_height)), Json::object(), ""},
        {"a custom operation", picture_save_store(admin, "custom.onnx", onnx_custom_op_model()), Json::object(),
         cannot},
        {"weights for 4 channels", picture_save_store(admin, "mismatch.onnx", onnx_conv_model(mismatched)),
         Json::object(), cannot},
        {"no such file", "no-such-file-id", Json::object(), not_found},
        {"scale 0", conv, {{"scale", 0}}, scale},
        {"scale -1", conv, {{"scale", -1}}, scale},
        {"scale as text", conv, {{"scale", "255"}}, scale},
        {"scale AUTO", conv, {{"scale", "AUTO"}}, ""},
        {"no bands", conv, {{"bands", Json::array()}}, bands},
        {"17 bands", conv, {{"bands", std::vector<int>(17, 1)}}, bands},
        {"band 0", conv, {{"bands", {0}}}, bands},
        {"band 1.5", conv, {{"bands", {1.5}}}, bands},
        {"repeated bands", conv, {{"bands", {3, 3, 1}}}, ""},
        {"mean of 2", conv, {{"mean", {0.5, 0.5}}}, "`mean` has 2 numbers but you chose 3 bands. Give one number per band"},
        {"empty mean on one band", picture_save_store(admin, "one.onnx", onnx_conv_model(one_band)),
         {{"bands", {1}}, {"mean", Json::array()}},
         "`mean` has 0 numbers but you chose 1 band. Give one number per band"},
        {"task in capitals", conv, {{"task", "Segment"}}, "the setting `task` must be one of the listed choices"},
        {"input_size 8", conv, {{"input_size", 8}}, "the setting `input_size` must be between 16 and 2048"},
        {"an unknown setting", conv, {{"frames", 2}}, "`frames` is not a setting of this kind of model. Its settings are: "},
        {"std with a 0", conv, {{"std", {1, 0, 1}}},
         "`std` holds 0 for band 2. Each band is divided by its number, so use numbers other than 0"},
        {"std without a 0", conv, {{"std", {1, 0.5, 1}}}, ""},
    };
    for (const auto& row : rows) {
        // Taken afresh for each row, since the rows that are saved raise the count.
        const std::int64_t before = picture_save_model_count(kit.engine);
        auto made = create_doc(admin, "models", picture_save_body(row.file, row.params, row.name));
        if (row.error.empty()) {
            EXPECT_TRUE(made) << row.name << ": " << (made ? "" : made.error().message);
            continue;
        }
        ASSERT_FALSE(made) << row.name;
        // An unchanged count shows that the refusal left no model behind.
        EXPECT_EQ(picture_save_model_count(kit.engine), before) << row.name;
        EXPECT_EQ(made.error().kind, ErrorKind::invalid) << row.name;
        const std::string& m = made.error().message;
        if (row.error == cannot) {
            // `rfind` with position 0 tests whether the message starts with this text.
            EXPECT_EQ(m.rfind("Vuo Zurur cannot run this ONNX model: ", 0), 0u) << row.name << ": " << m;
            EXPECT_NE(m.find(". It may use an operation that is not supported yet."), std::string::npos) << m;
            // The cause in the middle must not bring line breaks into the message.
            EXPECT_EQ(m.find('\n'), std::string::npos) << m;
        } else if (row.name == std::string("an unknown setting")) {
            // The list of settings that follows this text is not pinned here.
            EXPECT_EQ(m.rfind(row.error, 0), 0u) << m;
        } else {
            EXPECT_EQ(m, row.error) << row.name;
        }
    }
}

// The message is the same as for an id that does not exist, so the reply does not reveal that
// another organisation holds the file. Saving with a file of its own then succeeds, which shows
// that ownership, not the model, decided the refusal.
TEST(PictureModelSaveTest, AnotherOrganisationsFileIsNotFound) {
    TestKit kit = start_test_kit();
    const std::string conv = picture_save_store(kit_admin_context(kit), "conv.onnx", onnx_conv_model());
    Context other = kit_org_context(kit, "Elsewhere");
    auto made = create_doc(other, "models", picture_save_body(conv));
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().message,
              "the model file was not found in this organization. Upload it first, then choose it");
    const std::string theirs = picture_save_store(other, "theirs.onnx", onnx_conv_model());
    auto own = create_doc(other, "models", picture_save_body(theirs));
    EXPECT_TRUE(own) << (own ? "" : own.error().message);
}

TEST(PictureModelSaveTest, WeightsNamedInAnOutsideFileAreNeverOpened) {
    TestKit kit = start_test_kit();
    Context admin = kit_admin_context(kit);
    OnnxConvSpec outside;
    // ONNX lets a tensor keep its data in an outside file named by a relative path. This one ends
    // in `vuo.db`, the name of the kit's own database file.
    outside.external_location = "../vuo.db";
    const std::string id = picture_save_store(admin, "outside.onnx", onnx_conv_model(outside));
    const auto db = kit.folder / "vuo.db";
    struct stat before {};
    // Read after the upload, because storing the file writes to the database itself. The refused
    // save is then the one step between the two readings.
    ASSERT_EQ(::stat(db.c_str(), &before), 0);
    auto made = create_doc(admin, "models", picture_save_body(id));
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().message,
              "Vuo Zurur cannot run this ONNX model: its weights are kept in a separate file, which a stored model "
              "cannot carry. It may use an operation that is not supported yet.");
    struct stat after {};
    ASSERT_EQ(::stat(db.c_str(), &after), 0);
    EXPECT_EQ(after.st_size, before.st_size);
    // Seconds and nanoseconds are both compared, so a change within the same second would show as
    // well.
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

}  // namespace
}  // namespace vuo
