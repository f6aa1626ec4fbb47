// Auto model runs over shapes labelled on a picture: the forest settings and the logistic regression tried
// on the same drawn pixels, the shortened leaderboard, the saved picture model, its price and the checks.
#include <gtest/gtest.h>

#include <filesystem>

#include "kernel/engine/create.h"
#include "kernel/engine/engine.h"
#include "kernel/files/file_store.h"
#include "kernel/registry/commands.h"
#include "kernel/testkit/run_now.h"
#include "tests/modules/amd/amd_fixture.h"
#include "tests/modules/credits/credits_fixture.h"
#include "tests/modules/models/model_jobs_fixture.h"
#include "tests/support/geotiff_fixture.h"
#include "tests/support/pixel_scene.h"

namespace vuo {
namespace {

using namespace vuo::testing;

Json amd_shape(const std::string& cls, Json geometry) {
    return Json{{"type", "Feature"}, {"geometry", std::move(geometry)}, {"properties", {{"class", cls}}}};
}

struct AmdPictureKit : ::testing::Test {
    // Declared before `admin`, which is built from it: members are initialised in the order they
    // are declared.
    TestKit kit = model_jobs_kit(true);
    Context admin = kit_admin_context(kit);
    std::filesystem::path dir = make_temp_folder("vuo-amd-picture-");
    std::string scene, labels;

    void SetUp() override {
        model_jobs_prices(kit);
        const std::string path = (dir / "scene.tif").string();
        testing::write_geotiff(path, water_forest_scene(4, 64, 48, false));
        auto stored = store_file_bytes(admin, "scene.tif", "", testing::read_file_bytes(path), "upload");
        ASSERT_TRUE(stored) << stored.error().message;
        scene = stored->id;
        // Two shapes per class, with water starting at 2 and forest at 40, the same columns the
        // points of the pricing test start from.
        labels = shapes_source("Labels", {amd_shape("water", quarter_pixel_rect(2, 2, 10, 20)), amd_shape("forest", quarter_pixel_rect(40, 6, 10, 20)),
                                          amd_shape("water", quarter_pixel_rect(2, 30, 10, 10)), amd_shape("forest", quarter_pixel_rect(40, 30, 10, 10))});
    }
    // The error code overload keeps a failed removal from throwing, which inside a destructor
    // would end the whole test program.
    ~AmdPictureKit() override {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    // Goes through the `sources.add_features` command, not straight to the store. The checks are
    // EXPECT because the function returns a value.
    std::string shapes_source(const std::string& name, const Json& features) {
        auto source = create_doc(admin, "sources", {{"name", name}, {"kind", "vector"}});
        EXPECT_TRUE(source) << source.error().message;
        auto added = execute_command(admin, "sources.add_features",
                                     {{"source", source->id}, {"features", {{"type", "FeatureCollection"}, {"features", features}}}});
        EXPECT_TRUE(added) << added.error().message;
        return source->id;
    }
    // Uses whatever `labels` holds at the time of the call, so a test can point it at another
    // source first. Entries in `extra` replace the defaults of the same name, and the document's
    // id is added to the returned data so callers need only one value.
    Json picture_run(const std::string& name, Json extra = Json::object()) {
        Json body = {{"name", name}, {"kind", "picture"}, {"source", labels}, {"picture", scene}};
        for (const auto& item : extra.items()) body[item.key()] = item.value();
        Document run = amd_run(admin, body);
        run.data["id"] = run.id;
        return run.data;
    }
};

TEST_F(AmdPictureKit, TriesForestsAndTheLogisticAndSavesTheBestPictureModel) {
    // Asks for regression on purpose: the picture run must be stored as classification all the
    // same.
    Json run = picture_run("Cover", {{"budget", 1}, {"task", "regression"}});
    EXPECT_EQ(run["task"], "classification");
    Document done = amd_start_and_run(kit, admin, run["id"]);
    ASSERT_EQ(done.data["status"], "done") << done.data["message"];
    const Json& trials = done.data["trials"];
    ASSERT_EQ(trials.size(), 2u);
    // Trials are stored best first and either algorithm may win, so the parameters are compared as
    // a set. Budget 1 gives one forest and the logistic.
    std::set<std::string> params;
    for (const Json& t : trials) {
        EXPECT_EQ(t["architecture"], "pixel_classifier");
        params.insert(t["params"].dump());
    }
    EXPECT_EQ(params, (std::set<std::string>{R"({"algorithm":"logistic"})",
                                             R"({"algorithm":"random_forest","max_depth":12,"trees":50})"}));
    // Trials below the best keep only these four metrics. The first one also keeps `per_class`,
    // checked next.
    std::vector<std::string> keys;
    for (const auto& item : trials[1]["metrics"].items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"accuracy", "macro_f1", "n_test", "n_train"}));
    EXPECT_TRUE(trials[0]["metrics"].contains("per_class"));
    EXPECT_TRUE(trials[0]["metrics"].contains("macro_f1"));
    EXPECT_EQ(done.data["best"]["metric"], "accuracy");

    Document model = model_jobs_stored(kit, "models", done.data["model"]);
    EXPECT_EQ(model.data["name"], "Cover (best)");
    EXPECT_EQ(model.data["description"], "The best picture model found by the auto run Cover. Its scores come from "
                                         "labelled pixels it did not learn from.");
    EXPECT_EQ(model.data["features"], (Json{"band1", "band2", "band3", "band4"}));
    EXPECT_EQ(model.data["meta"], (Json{{"picture", scene}}));
    // No holdout was given here, and the model then learns from 0.75 of the pixels. The twin run
    // below holds back 0.2 and so gets 0.8.
    EXPECT_EQ(model.data["params"]["train_fraction"], 0.75);
    // The saved model has to come from the top of the leaderboard, whichever algorithm that is.
    EXPECT_EQ(model.data["params"]["algorithm"], trials[0]["params"]["algorithm"]);
    EXPECT_EQ(model.data["trained_on"], labels);
    EXPECT_EQ(model.data["metrics"]["from_auto_run"], run["id"]);
    // `macro_f1` belongs to the leaderboard: the best trial has it, but the model's own metrics do
    // not.
    EXPECT_FALSE(model.data["metrics"].contains("macro_f1"));
    EXPECT_EQ(model.data["status"], "ready");

    // Same picture, shapes and share held back: the same leaderboard.
    Json twin = picture_run("Twin", {{"budget", 1}, {"holdout", 0.2}});
    Document again = amd_start_and_run(kit, admin, twin["id"]);
    ASSERT_EQ(again.data["status"], "done") << again.data["message"];
    EXPECT_EQ(model_jobs_stored(kit, "models", again.data["model"]).data["params"]["train_fraction"], 0.8);
    // Differs from the twin only in its name, so neither the name nor the run's id may influence
    // which pixels are drawn or how the trials score. Time spent is removed before comparing, as
    // it changes from run to run.
    Json third = picture_run("Third", {{"budget", 1}, {"holdout", 0.2}});
    Document same = amd_start_and_run(kit, admin, third["id"]);
    EXPECT_EQ(amd_trials_without_time(same.data["trials"]), amd_trials_without_time(again.data["trials"]));
}

TEST_F(AmdPictureKit, PictureRunsAreCheckedAndPricedByShapesAndCandidates) {
    // Json::array spells out a list of one, because a single value in plain braces can be taken as
    // that value itself.
    const std::string lone = shapes_source("Lone", Json::array({amd_shape("water", quarter_pixel_rect(2, 2, 10, 20))}));
    // The refusals in this test come from creating the run, before any job is queued.
    auto one = create_doc(admin, "amd_runs", {{"name", "r"}, {"kind", "picture"}, {"source", lone}, {"picture", scene}});
    ASSERT_FALSE(one);
    EXPECT_EQ(one.error().message, "this source has 1 shapes. Label at least two kinds of ground, such as water and forest");
    auto raster = create_doc(admin, "sources", {{"name", "Grid"}, {"kind", "raster"}});
    ASSERT_TRUE(raster) << raster.error().message;
    auto not_vector = create_doc(admin, "amd_runs", {{"name", "r"}, {"kind", "picture"}, {"source", raster->id}, {"picture", scene}});
    ASSERT_FALSE(not_vector);
    EXPECT_EQ(not_vector.error().message,
              "the labelled shapes must be a vector source: areas or points that each have a class such as water or forest");
    auto no_picture = create_doc(admin, "amd_runs", {{"name", "r"}, {"kind", "picture"}, {"source", labels}});
    ASSERT_FALSE(no_picture);

    // 2,500 labelled points and the default seven candidates: 17.5 units at one credit each.
    Json points = Json::array();
    // Odd i gives forest in columns 41 to 59 and even i water in columns 2 to 20. Rows run from 2
    // to 41 and start again after 800 points, so later points fall on the same pixels as earlier
    // ones. The price expected below is 2,500 × 7 / 1,000 = 17.5, so repeated points count in
    // full.
    for (int i = 0; i < 2500; ++i) {
        const double column = i % 2 ? 40 + i % 20 : 2 + i % 20;
        const double row = 2 + (i / 20) % 40;
        // Adding 0.5 puts the point in the middle of its pixel, away from the edge where rounding
        // could move it next door. For i = 21 the column is 41 and the row 3, which gives 10.415
        // and 49.965.
        points.push_back(amd_shape(i % 2 ? "forest" : "water",
                                   Json{{"type", "Point"}, {"coordinates", {10 + 0.01 * (column + 0.5), 50 - 0.01 * (row + 0.5)}}}));
    }
    // Must come before `picture_run`, which reads `labels` to choose the source.
    labels = shapes_source("Points", points);
    Json run = picture_run("Many", {{"save_best", false}});
    Document done = amd_start_and_run(kit, admin, run["id"]);
    ASSERT_EQ(done.data["status"], "done") << done.data["message"];
    EXPECT_EQ(done.data["trials"].size(), 7u);
    // The ledger can hold entries without a `ref`, so its presence is tested before it is read.
    // One entry is expected for the whole run, not one for each trial.
    std::vector<Document> debits;
    for (const Document& d : ledger_docs(kit, kit.org))
        if (d.data.contains("ref") && d.data["ref"] == run["id"]) debits.push_back(d);
    ASSERT_EQ(debits.size(), 1u);
    EXPECT_DOUBLE_EQ(debits[0].data["delta"].get<double>(), -17.5);
}

}  // namespace
}  // namespace vuo
