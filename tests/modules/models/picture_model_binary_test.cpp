// Picture models through the real `vuo` program: the catalogue record, a stored model file and the save-time
// checks as a person meets them on the command line.
#include <gtest/gtest.h>

#include <fstream>

#include "kernel/json.h"
#include "tests/support/onnx_fixture.h"
#include "tests/support/process.h"
#include "tests/surfaces/cli/binary_support.h"

namespace vuo {
namespace {

using testing::BinaryFolder;
using testing::shell_quote;

// Drives the program as a separate process in its own data folder and judges it by exit code,
// printed JSON and rows read back with SQL. The folder must be initialised before the other
// commands run. An upload helper writes bytes to disk and hands back the stored file's id, which
// then goes into a model's `file` setting. The test pins the catalogue entry for `image_onnx`,
// then saves one model that works and tries one whose file is plain text.
std::string picture_binary_upload(const BinaryFolder& f, const std::string& name, const std::string& bytes) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the upload command opens the file.
    std::ofstream(f.dir / name, std::ios::binary) << bytes;
    auto up = f.local("--json upload " + shell_quote((f.dir / name).string()));
    // A throw is used because gtest's ASSERT macros need a function that returns void.
    if (up.exit != 0) throw std::runtime_error("upload: " + up.err);
    return Json::parse(up.out).at("id").get<std::string>();
}

TEST(PictureModelBinaryTest, CatalogueRecordAndSaveTimeChecks) {
    BinaryFolder f;
    ASSERT_EQ(f.vuo("--data data init").exit, 0);
    auto listed = f.local("--json list architectures");
    ASSERT_EQ(listed.exit, 0) << listed.err;
    const Json page = Json::parse(listed.out);
    Json image;
    for (const Json& item : page["items"])
        if (item["name"] == "image_onnx") image = item;
    // `image` stays null when no item matches, and this stops the test before the fields are read.
    ASSERT_TRUE(image.is_object());
    EXPECT_EQ(image["title"], "ONNX model that reads pictures");
    EXPECT_EQ(image["task"], "custom");
    EXPECT_EQ(image["needs_target"], false);
    EXPECT_EQ(image["trainable"], false);
    std::vector<std::string> names;
    for (const Json& field : image["param_schema"]) names.push_back(field["name"]);
    // The order is checked too, and the numeric indexes below rely on it: 2 is `input_size`, 8 is
    // `score_threshold`, 12 is `box_format`.
    EXPECT_EQ(names, (std::vector<std::string>{"file", "task", "input_size", "bands", "scale", "mean", "std", "classes",
                                               "score_threshold", "iou_threshold", "overlap", "channel_order",
                                               "box_format", "min_cells", "simplify", "background_class", "config_mode",
                                               "family", "model_type", "min_gsd_m", "max_gsd_m", "default_gsd_m",
                                               "label_map"}));
    const Json& schema = image["param_schema"];
    EXPECT_EQ(schema[0]["kind"], "file");
    EXPECT_EQ(schema[0]["required"], true);
    // Text is compared because the JSON numbers 0 and 0.0 are equal, while their dumps "0" and
    // "0.0" differ.
    EXPECT_EQ(schema[8]["default"].dump(), "0.25");
    EXPECT_EQ(schema[8]["min"].dump(), "0.0");
    EXPECT_EQ(schema[8]["max"].dump(), "1.0");
    EXPECT_EQ(schema[2]["min"], 16);
    EXPECT_EQ(schema[2]["max"], 2048);
    EXPECT_FALSE(schema[2].contains("default"));
    EXPECT_EQ(schema[12]["values"], Json::array({"xywh", "xyxy"}));
    EXPECT_FALSE(schema[12].contains("default"));

    const std::string a = f.sql("select id from docs where kind='architectures' and json_extract(data,'$.name')='image_onnx'");
    // The query prints one value per line, so the id ends at the first newline.
    const std::string arch = a.substr(0, a.find('\n'));
    const std::string conv = picture_binary_upload(f, "conv.onnx", testing::onnx_conv_model());
    auto made = f.local("--json create models --json " +
                        shell_quote(R"({"name":"seg","architecture":")" + arch + R"(","params":{"file":")" + conv +
                                    R"(","task":"segment"}})"));
    ASSERT_EQ(made.exit, 0) << made.err;
    const Json params = Json::parse(made.out)["params"];
    EXPECT_EQ(params["task"], "segment");
    EXPECT_EQ(params["bands"], Json::array({1, 2, 3}));
    // Settings without a default are left out of the saved params, not stored as null.
    EXPECT_FALSE(params.contains("input_size"));
    EXPECT_FALSE(params.contains("box_format"));

    const std::string notes = picture_binary_upload(f, "notes.txt", "not a model\n");
    auto refused = f.local("--json create models --json " +
                           shell_quote(R"({"name":"n","architecture":")" + arch + R"(","params":{"file":")" + notes +
                                       R"("}})"));
    EXPECT_EQ(refused.exit, 2);
    EXPECT_NE(refused.err.find("Error: This file is not an ONNX model. Export your model to ONNX (a .onnx file) and "
                               "upload that."),
              std::string::npos)
        << refused.err;
    // Still the one model `seg`: the refused save stored nothing.
    EXPECT_EQ(f.sql("select count(*) from docs where kind='models'"), "1\n");
}

}  // namespace
}  // namespace vuo
