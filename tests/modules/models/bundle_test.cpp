// Model bundles: the file an export writes, the models an import makes from a bundle, the bundles it
// refuses before anything is made, and the copy of a model.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "kernel/db/database.h"
#include "kernel/engine/create.h"
#include "kernel/engine/list.h"
#include "kernel/files/file_store.h"
#include "kernel/registry/actions.h"
#include "kernel/registry/commands.h"
#include "kernel/testkit/testkit.h"
#include "modules/models/bundle.h"

namespace vuo {
namespace {

// Puts model bundles through export, import and duplication with the same actions and commands
// that the engine registers, on a fresh kit for each test that needs a database. A bundle reaches
// the importer as a stored file: the text goes through bundle_store, which gives back a file id,
// and bundle_import passes that id to the models.import command. Outcomes are read from the
// returned JSON and, where the reply is not enough, from the document loaded back. Set-up helpers
// throw when they fail, while bundle_import hands back its Result, since a refusal is often what a
// test expects.
std::int64_t bundle_model_count(const TestKit& kit) {
    auto rows = db_query_rows(*kit.engine->db, "SELECT count(*) FROM docs WHERE kind = 'models'", {});
    if (!rows) throw std::runtime_error(rows.error().message);
    return std::get<std::int64_t>(rows->at(0).at(0));
}

// The text is stored as it is, without being parsed here, so broken JSON can be stored too and its
// refusal is left to the import.
std::string bundle_store(const Context& ctx, const std::string& text, const std::string& name = "m.vuomodel.json") {
    auto stored = store_file_bytes(ctx, name, "application/json", text, "upload");
    if (!stored) throw std::runtime_error("store: " + stored.error().message);
    return stored->id;
}

Document bundle_model(const Context& ctx, const Json& body) {
    auto made = create_doc(ctx, "models", body);
    if (!made) throw std::runtime_error("create: " + made.error().message);
    return *made;
}

// Returns the command's Result untouched so that callers can compare both the error kind and the
// exact message.
Result<Json> bundle_import(const Context& ctx, const std::string& file) {
    return execute_command(ctx, "models.import", {{"file", file}});
}

// Reads the peak resident memory of this process from Linux's status file. VmHWM is a high-water
// mark, so freeing memory does not lower it. The six characters of the label are cut off, and
// stoul skips the blanks and stops at the unit: a line with 5120 kB gives 5120. Without such a
// line the result is 0.
std::size_t bundle_peak_kb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stoul(line.substr(6));
    return 0;
}

TEST(ModelBundleTest, FileStemsKeepLettersAndDigitsOnly) {
    struct Case {
        Json name;
        std::string stem;
    };
    // One dash stands for one replaced character, and runs are not merged: blank, slash, blank in
    // the first name give three dashes, blank and bracket give two, the closing bracket one.
    // Letters and digits outside ASCII keep their bytes. Dots and both kinds of slash are
    // replaced, so a stem cannot climb out of a folder. A name that is null or a number becomes
    // "model".
    const std::vector<Case> cases = {
        {"Roads / main (final)", "Roads---main--final-"},
        {nullptr, "model"},
        {42, "model"},
        {"caf\xc3\xa9 \xe5\x9c\xb0\xe5\x9b\xbe \xd9\xa3", "caf\xc3\xa9-\xe5\x9c\xb0\xe5\x9b\xbe-\xd9\xa3"},
        {"../vuo.db", "---vuo-db"},
        {"a\\b.c", "a-b-c"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(model_file_stem(c.name), c.stem) << c.name.dump();
}

TEST(ModelBundleTest, ExportWritesSortedBundlesThatImportUnderFreeNames) {
    TestKit kit = start_test_kit();
    Context admin = kit_admin_context(kit);
    // The model carries a remote_auth value so that the exported bytes can be searched for it
    // below.
    Document roads = bundle_model(
        admin, {{"name", "Roads / main (final)"}, {"architecture", "rules"}, {"features", {"area", "kind"}},
                {"remote_auth", "secret-key"},
                {"params", {{"rules", {{{"if", "area > 100"}, {"label", "big"}}}}, {"default", "small"}}}});

    // The action's reply holds both the id of the written file and the bundle itself; the bytes
    // are checked through the first, the format and the lack of an artifact through the second.
    auto exported = run_action(admin, "models", roads.id, "export", Json::object());
    ASSERT_TRUE(exported) << exported.error().message;
    ASSERT_TRUE((*exported)["file"].is_string());
    auto file = read_stored_file(admin, (*exported)["file"].get<std::string>());
    ASSERT_TRUE(file) << file.error().message;
    EXPECT_EQ(doc_str(file->file, "name"), "Roads---main--final-.vuomodel.json");
    EXPECT_EQ(doc_str(file->file, "mime"), "application/json");
    EXPECT_EQ(doc_str(file->file, "origin"), "export");
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test. It pins the two-space indent as well as the first keys.
    EXPECT_EQ(file->bytes.rfind("{\n  \"architecture\": \"rules\",\n  \"features\": [", 0), 0u) << file->bytes;
    EXPECT_EQ(file->bytes.back(), '\n');
    // Value and key are searched for separately: neither the secret nor an empty field hinting at
    // it may be in the file.
    EXPECT_EQ(file->bytes.find("secret-key"), std::string::npos);
    EXPECT_EQ(file->bytes.find("remote_auth"), std::string::npos);
    // Keys are compared by where they first occur in the text, with their quotes, so that a key
    // does not match a part of a longer word.
    const std::vector<std::string> order = {"\"architecture\"", "\"features\"", "\"format\"", "\"name\"", "\"params\"",
                                            "\"version\""};
    for (std::size_t i = 1; i < order.size(); ++i)
        EXPECT_LT(file->bytes.find(order[i - 1]), file->bytes.find(order[i])) << order[i];
    EXPECT_EQ((*exported)["bundle"]["format"], "vuo-model");
    EXPECT_FALSE((*exported)["bundle"].contains("artifact"));

    // The exported model still holds the plain name, so the first import takes (2), and because
    // that one stays, the second import of the same file takes (3).
    for (const char* expected : {"Roads / main (final) (2)", "Roads / main (final) (3)"}) {
        auto imported = bundle_import(admin, (*exported)["file"].get<std::string>());
        ASSERT_TRUE(imported) << imported.error().message;
        EXPECT_EQ((*imported)["name"], expected);
        EXPECT_EQ((*imported)["status"], "ready");
        EXPECT_FALSE((*imported).contains("artifact"));
        // The field may be absent or null; both mean that no secret came along.
        EXPECT_FALSE((*imported).contains("remote_auth") && !(*imported)["remote_auth"].is_null());
        EXPECT_EQ((*imported)["features"], Json({"area", "kind"}));
        EXPECT_EQ((*imported)["params"]["default"], "small");
    }

    Document farms = bundle_model(admin, {{"name", "Farms"}, {"architecture", "rules"}, {"remote_auth", "k2"},
                                          {"description", "fields"}});
    // Copies are numbered against the names already taken: the first is "Farms copy", the next
    // gets (2). Unlike a bundle, a copy keeps remote_auth, which is checked on the stored
    // document.
    for (const char* expected : {"Farms copy", "Farms copy (2)"}) {
        auto copied = run_action(admin, "models", farms.id, "duplicate", Json::object());
        ASSERT_TRUE(copied) << copied.error().message;
        EXPECT_EQ((*copied)["name"], expected);
        EXPECT_EQ((*copied)["description"], "fields");
        auto stored = load_doc(*kit.engine, "models", (*copied)["id"].get<std::string>());
        ASSERT_TRUE(stored && *stored);
        EXPECT_EQ(doc_str(**stored, "remote_auth"), "k2");
    }
    // A name given by the caller is trimmed and used as it stands, without the word "copy".
    auto named = run_action(admin, "models", farms.id, "duplicate", {{"name", "  Fields  "}});
    ASSERT_TRUE(named);
    EXPECT_EQ((*named)["name"], "Fields");
}

TEST(ModelBundleTest, TrainedTableModelsTravelWithWhatTheyLearned) {
    TestKit kit = start_test_kit();
    Context admin = kit_admin_context(kit);
    // The parts agree in size: two columns, two means, two deviations, and two centroids of two
    // coordinates for a k of 2. A later test breaks this agreement to get a refusal.
    const Json kmeans = {{"columns", {"a", "b"}},
                         {"scaler", {{"means", {0.0, 0.0}}, {"stds", {1.0, 1.0}}}},
                         {"centroids", {{0.0, 0.0}, {1.0, 1.0}}}};
    // Besides the learned data the bundle holds members that must not come through as given:
    // label_map is dropped from params, the number in metrics becomes an empty object, and target
    // is left out.
    Json bundle = {{"format", "vuo-model"}, {"version", 1}, {"name", "Groups"}, {"architecture", "kmeans"},
                   {"params", {{"k", 2}, {"label_map", {{"x", "y"}}}}}, {"features", {"a", "b"}},
                   {"artifact", kmeans}, {"metrics", 5}, {"target", 7}};
    auto imported = bundle_import(admin, bundle_store(admin, bundle.dump()));
    ASSERT_TRUE(imported) << imported.error().message;
    auto stored = load_doc(*kit.engine, "models", (*imported)["id"].get<std::string>());
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ((**stored).data["status"], "ready");
    EXPECT_EQ((**stored).data["artifact"], kmeans);
    // This is the model's version, not the bundle's. The bundle below still says 1, yet without an
    // artifact the model gets 0.
    EXPECT_EQ((**stored).data["version"], 1);
    EXPECT_EQ((**stored).data["metrics"], Json::object());
    EXPECT_FALSE((**stored).data["params"].contains("label_map"));
    EXPECT_FALSE((**stored).data.contains("target"));

    // Without learned data a kmeans model is still imported, but as a draft, whereas the rules
    // models above are ready without any. Null features become an empty list.
    bundle.erase("artifact");
    bundle["features"] = nullptr;
    auto draft = bundle_import(admin, bundle_store(admin, bundle.dump()));
    ASSERT_TRUE(draft) << draft.error().message;
    EXPECT_EQ((*draft)["status"], "draft");
    EXPECT_EQ((*draft)["features"], Json::array());
    EXPECT_EQ((*draft)["version"], 0);

    // A copy of a trained model stays trained.
    auto copied = run_action(admin, "models", (**stored).id, "duplicate", Json::object());
    ASSERT_TRUE(copied) << copied.error().message;
    auto copy = load_doc(*kit.engine, "models", (*copied)["id"].get<std::string>());
    ASSERT_TRUE(copy && *copy);
    EXPECT_EQ((**copy).data["artifact"], kmeans);
    EXPECT_EQ((**copy).data["status"], "ready");
}

TEST(ModelBundleTest, RefusedBundlesMakeNothing) {
    TestKit kit = start_test_kit();
    // The importer owns an organisation of its own; the model file lies in the default one.
    Context admin = kit_org_context(kit, "Importer");
    // Stored under the admin's context, not the importer's, so the id is real but belongs to
    // another organisation.
    const std::string onnx_file = bundle_store(kit_admin_context(kit), "not a model", "m.onnx");
    const Json base = {{"format", "vuo-model"}, {"version", 1}, {"name", "R"}, {"architecture", "rules"},
                       {"params", Json::object()}, {"features", Json::array()}};
    // Works on a copy of base and replaces one member, so a case built with it differs from base
    // in that member alone.
    auto with = [&](const char* key, Json value) {
        Json b = base;
        b[key] = std::move(value);
        return b.dump();
    };
    // The brackets balance, so the text is valid JSON and only its depth can be the reason for
    // refusal. The expected message is the one for unreadable JSON, not the one "[1]" gets for not
    // being an object.
    std::string deep(300, '[');
    deep += std::string(300, ']');
    const std::string unsupported = "this file is not a usable Vuo Zurur model: its format or version is not supported";
    const std::string not_json = "this file is not a usable Vuo Zurur model: it cannot be read as JSON";
    // The text is stored exactly as written and the error is compared whole; the name only labels
    // a failure.
    struct Case {
        const char* name;
        std::string text;
        std::string error;
    };
    // The version must be an integer, not merely equal to 1: both "1" and 1.0 are refused. The
    // doubled member has to be raw text, since a Json object holds one value per key. In the
    // damaged kmeans the second centroid has one coordinate for two columns. A file of another
    // organisation and a path get the same message, so the reply does not reveal that the file
    // exists elsewhere.
    const std::vector<Case> cases = {
        {"version 2", with("version", 2), unsupported},
        {"version as text", with("version", "1"), unsupported},
        {"version as decimal", R"({"format":"vuo-model","version":1.0,"architecture":"rules"})", unsupported},
        {"format in capitals", with("format", "Vuo-Model"), unsupported},
        {"not an object", "[1]", unsupported},
        {"features of numbers", with("features", {1}),
         "this file is not a usable Vuo Zurur model: the list of input features must be text"},
        {"features not a list", with("features", "a"),
         "this file is not a usable Vuo Zurur model: the list of input features must be text"},
        {"unknown kind", with("architecture", "nope"), "this app does not know the kind of model `nope`"},
        {"kind not text", with("architecture", 3), "this app does not know the kind of model ``"},
        {"kmeans of the wrong length",
         R"({"format":"vuo-model","version":1,"architecture":"kmeans","params":{"k":2},"artifact":{"columns":["a","b"],)"
         R"("scaler":{"means":[0,0],"stds":[1,1]},"centroids":[[0,0],[1]]}})",
         "the saved model data is damaged or belongs to a different kind of model"},
        {"picture model file of another organisation",
         R"({"format":"vuo-model","version":1,"architecture":"image_onnx","params":{"file":")" + onnx_file + R"("}})",
         "the model file was not found in this organization. Upload it first, then choose it"},
        {"file path in place of a file", R"({"format":"vuo-model","version":1,"architecture":"image_onnx","params":{"file":"../vuo.db"}})",
         "the model file was not found in this organization. Upload it first, then choose it"},
        {"broken text", "{", not_json},
        {"nested 300 deep", deep, not_json},
        {"member given twice", R"({"format":"vuo-model","version":1,"version":2,"architecture":"rules"})", not_json},
    };
    // Counted with plain SQL across organisations and compared once after the loop, so a model
    // left behind by any of the cases shows up.
    const std::int64_t before = bundle_model_count(kit);
    for (const auto& c : cases) {
        auto imported = bundle_import(admin, bundle_store(admin, c.text));
        ASSERT_FALSE(imported) << c.name;
        EXPECT_EQ(imported.error().kind, ErrorKind::invalid) << c.name;
        EXPECT_EQ(imported.error().message, c.error) << c.name;
    }
    EXPECT_EQ(bundle_model_count(kit), before);
    // An unknown file id is told apart from bad content: not_found here, invalid in the cases
    // above.
    auto missing = bundle_import(admin, "no-such-file");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, ErrorKind::not_found);
}

TEST(ModelBundleTest, AHugeFileIsRefusedBeforeItIsRead) {
    TestKit kit = start_test_kit();
    Context admin = kit_admin_context(kit);
    auto stored = store_file_bytes(admin, "big.vuomodel.json", "application/json", "{}", "upload");
    ASSERT_TRUE(stored);
    // A sparse blob one byte past the limit: its size is what the import must look at first.
    std::filesystem::resize_file(blob_path(kit.engine->config, stored->id), kMaxBundleBytes + 1);
    // Taken after the set-up, so that only growth during the import counts.
    const std::size_t peak_before = bundle_peak_kb();
    auto imported = bundle_import(admin, stored->id);
    ASSERT_FALSE(imported);
    EXPECT_EQ(imported.error().message, "this file is not a usable Vuo Zurur model: it is larger than 256 MB");
    // The limit is in kB: 64 * 1024 is 64 MB, a quarter of the 256 MB that loading the blob would
    // need. The peak does not fall, so the unsigned difference cannot wrap.
    EXPECT_LT(bundle_peak_kb() - peak_before, 64u * 1024u);
}

}  // namespace
}  // namespace vuo
