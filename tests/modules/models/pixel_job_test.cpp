/*
 * Runs picture training and classification as jobs and checks what they leave behind: the job's
 * result or error, the model, the stored files and sources, and the credit ledger. The fixture
 * prepares credits, a scene, labelled shapes, a category and a draft model; a test then queues a
 * job, runs the queue and reloads the documents. A model has to be trained before it can classify.
 * Cancellation is provoked by changing the stored job, either before its function is called
 * directly or through a database trigger while it runs. The outline tests skip the jobs and pass
 * hand-made class runs straight to the polygon step.
 */
#include "modules/models/pixel_job.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "kernel/db/database.h"
#include "kernel/engine/access.h"
#include "kernel/engine/create.h"
#include "kernel/engine/write.h"
#include "kernel/files/file_store.h"
#include "kernel/jobs/queue.h"
#include "kernel/registry/actions.h"
#include "kernel/registry/catalog.h"
#include "kernel/registry/commands.h"
#include "kernel/testkit/run_now.h"
#include "kernel/testkit/testkit.h"
#include "modules/geo/geotiff_read.h"
#include "modules/models/pixel_vector.h"
#include "modules/models/source_features.h"
#include "modules/geo/geotiff_sample.h"
#include "tests/modules/credits/credits_fixture.h"
#include "tests/support/geotiff_fixture.h"
#include "tests/support/pixel_scene.h"

namespace vuo {
namespace {

// `class` is written last, so it wins over a `class` inside `extra`. `extra` is taken by value and
// moved into the feature, which leaves the caller's object alone.
Json pixel_job_feature(const std::string& cls, Json geometry, Json extra = Json::object()) {
    extra["class"] = cls;
    return Json{{"type", "Feature"}, {"geometry", std::move(geometry)}, {"properties", std::move(extra)}};
}

// Two water and two forest polygons of 300 pixels per class, a water test area and a forest line.
Json pixel_job_shapes() {
    // Each class gets one polygon of 10 x 20 and one of 10 x 10 pixels, 300 in all. The polygon
    // with the role `area` and the line teach nothing: they are the two ignored features that the
    // training test expects.
    return Json{{"type", "FeatureCollection"},
                {"features",
                 {pixel_job_feature("water", testing::quarter_pixel_rect(2, 2, 10, 20)),
                  pixel_job_feature("forest", testing::quarter_pixel_rect(40, 6, 10, 20)),
                  pixel_job_feature("water", testing::quarter_pixel_rect(15, 2, 10, 10), Json{{"role", "area"}}),
                  pixel_job_feature("water", testing::quarter_pixel_rect(2, 30, 10, 10)),
                  pixel_job_feature("forest", Json{{"type", "LineString"}, {"coordinates", {{10.4, 49.9}, {10.5, 49.7}}}}),
                  pixel_job_feature("forest", testing::quarter_pixel_rect(40, 30, 10, 10))}}};
}

// What the listener of the kit saw of "models.trained".
std::vector<Json>& pixel_job_trained_events() {
    // The list is static because the listener is a plain function without a test object to write
    // to. It therefore outlives each kit and gathers events from every test in the process, so a
    // test has to clear it before counting.
    static std::vector<Json> events;
    return events;
}

// Handed to the kit as it starts, so the listener is in place before a job can publish the event.
// It keeps only the event's data and reports success.
void pixel_job_listen(Registry& reg) {
    on_event(reg, "models.trained", [](const Context&, const Event& e) -> Result<void> {
        pixel_job_trained_events().push_back(e.data);
        return {};
    });
}

// Gives each test its own kit, temporary folder and documents, so versions, ledger rows and file
// counts start from the same state. Members are initialised in the order they are declared, and
// `admin` is built from `kit`, so `kit` has to come first.
struct PixelJobKit : ::testing::Test {
    // Billing is switched on here; the ledger checks for debits and refunds depend on it.
    TestKit kit = start_test_kit(pixel_job_listen, [](Config& c) { c.billing = true; });
    Context admin = kit_admin_context(kit);
    std::filesystem::path dir = make_temp_folder("vuo-pixel-job-");
    // Document ids, filled in by SetUp: the scene's file, the vector source with the shapes, the
    // Water category and the draft model.
    std::string scene, labels, water, model;

    // The order matters: credits come before any paid job, and the category before the model,
    // whose label map stores the category's id. A failed ASSERT in SetUp makes GoogleTest skip the
    // test body, so tests can rely on the ids being set by the checked steps.
    void SetUp() override {
        testing::give_credits(kit, kit.org, 100);
        scene = store_picture("scene.tif", testing::water_forest_scene());
        auto source = create_doc(admin, "sources", {{"name", "Labels"}, {"kind", "vector"}});
        ASSERT_TRUE(source) << source.error().message;
        labels = source->id;
        auto added = execute_command(admin, "sources.add_features", {{"source", labels}, {"features", pixel_job_shapes()}});
        ASSERT_TRUE(added) << added.error().message;
        auto category = create_doc(admin, "categories", {{"name", "Water"}, {"color", "#1f78b4"}});
        ASSERT_TRUE(category) << category.error().message;
        water = category->id;
        model = make_model("Forest cover", Json::object());
    }
    ~PixelJobKit() override {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    // The fixture writer needs a path, so the picture goes to the temporary folder first and its
    // bytes are then stored as an upload. The answer is the id of the stored file, or an empty
    // string after a recorded failure.
    std::string store_picture(const std::string& name, const testing::FixtureSpec& spec) {
        const std::string path = (dir / name).string();
        testing::write_geotiff(path, spec);
        auto stored = store_file_bytes(admin, name, "", testing::read_file_bytes(path), "upload");
        EXPECT_TRUE(stored) << stored.error().message;
        return stored ? stored->id : "";
    }

    std::string make_model(const std::string& name, const Json& extra_params) {
        // Only water is mapped to a category. Forest stays unmapped, so both ways of choosing a
        // colour and filling feature properties can be checked on one picture.
        Json params = {{"trees", 30},
                       {"max_depth", 6},
                       {"indices", {"ndvi"}},
                       {"band_names", {{"nir", 4}, {"red", 3}}},
                       {"label_map", {{"water", water}}}};
        // Extra settings replace whole top-level keys and are not merged into them: passing
        // `band_names` would drop both the nir and red entries above.
        for (const auto& item : extra_params.items()) params[item.key()] = item.value();
        auto made = create_doc(admin, "models", {{"name", name}, {"architecture", "pixel_classifier"}, {"params", params}});
        EXPECT_TRUE(made) << made.error().message;
        return made ? made->id : "";
    }

    // Reads the document afresh from the database, since copies held by a test do not follow what
    // a job writes. The result is checked twice because a load can fail or succeed without finding
    // anything; either way an empty document comes back and the test goes on.
    Document stored(const std::string& kind, const std::string& id) {
        auto doc = load_doc(*kit.engine, kind, id);
        EXPECT_TRUE(doc && *doc) << kind << " " << id;
        return doc && *doc ? **doc : Document{};
    }

    // Queues through the job queue, as "jobs.enqueue" does, runs it and answers the finished job.
    Document run_job(const std::string& kind, const Json& payload) {
        auto job = enqueue_job(admin, kind, "test", payload, std::nullopt, false);
        EXPECT_TRUE(job) << job.error().message;
        // This checks only that the queue ran. A job that fails is still returned normally, so the
        // caller has to look at its status or error. The document is reloaded because the one from
        // enqueueing predates the run.
        EXPECT_TRUE(run_jobs_now(kit));
        return job ? stored("jobs", job->id) : Document{};
    }

    // The same run for a job that was queued by an action on the model, which answers with JSON
    // instead of a document. Taking the whole result lets a refused action be reported here with
    // its message.
    Document run_queued(const Result<Json>& queued) {
        EXPECT_TRUE(queued) << queued.error().message;
        EXPECT_TRUE(run_jobs_now(kit));
        return queued ? stored("jobs", (*queued)["id"].get<std::string>()) : Document{};
    }

    // Trains the fixture's model on the fixture's scene and shapes through the `train` action.
    // Keys in `extra` are added to the arguments or replace them, so a seed or another picture can
    // be chosen.
    Document train(const Json& extra = Json::object()) {
        Json args = {{"source", labels}, {"picture", scene}};
        for (const auto& item : extra.items()) args[item.key()] = item.value();
        return run_queued(run_action(admin, "models", model, "train", args));
    }

    // Rows come back with the newest last; tests read `back()` as the latest entry and the row
    // before it as the debit that a refund answers.
    std::vector<Document> ledger() { return testing::ledger_docs(kit, kit.org); }
};

// Gives an empty string when the job has no error, so it can be streamed into the failure message
// of any job, including one that succeeded.
std::string job_error(const Document& job) { return job.data.value("error", std::string()); }

TEST_F(PixelJobKit, TrainsFromLabelledShapesAndClassifiesThePicture) {
    // Only the five declared names reach the payload.
    auto queued = run_action(admin, "models", model, "train",
                             {{"source", labels}, {"picture", scene}, {"seed", 3}, {"validation_split", 0.3}});
    ASSERT_TRUE(queued) << queued.error().message;
    EXPECT_EQ((*queued)["title"], "Train Forest cover");
    EXPECT_EQ((*queued)["kind"], "pixel.train");
    // `validation_split` was sent with the action but is missing here, so an undeclared argument
    // is dropped and not refused.
    EXPECT_EQ((*queued)["payload"], (Json{{"model", model}, {"picture", scene}, {"seed", 3}, {"source", labels}}));
    auto no_picture = run_action(admin, "models", model, "train", {{"source", labels}});
    ASSERT_FALSE(no_picture);
    EXPECT_EQ(no_picture.error().message,
              "choose the picture to learn from: `picture` is the id of a GeoTIFF file or a raster source");

    // Trainings in other tests fill the same static list, so it is emptied just before the run
    // whose single event is counted.
    pixel_job_trained_events().clear();
    Document job = run_queued(queued);
    ASSERT_EQ(job.data["status"], "succeeded") << job_error(job);
    const Json& result = job.data["result"];
    ASSERT_EQ(pixel_job_trained_events().size(), 1u);
    EXPECT_EQ(pixel_job_trained_events()[0],
              (Json{{"job", job.id}, {"metrics", result["metrics"]}, {"model", model}}));
    // A perfect score can be demanded because the two halves of the scene are easy to tell apart.
    // A lower value would point at the labels or band values being read wrongly.
    EXPECT_EQ(result["accuracy"], 1.0);
    EXPECT_EQ(result["model"], model);
    EXPECT_EQ(result["picture"], "scene.tif");
    EXPECT_EQ(result["version"], 1);
    const Json& m = result["metrics"];
    EXPECT_EQ(m["algorithm"], "random_forest");
    EXPECT_EQ(m["classes"], (Json{"forest", "water"}));
    EXPECT_EQ(m["split"], "shapes");
    EXPECT_FALSE(m.contains("split_note"));
    EXPECT_EQ(m["ignored_features"], 2);
    // Both classes give 300 labelled pixels, and each pixel is used either for learning or for
    // testing, so the two counts add up to 600 whatever the split between them.
    EXPECT_EQ(m["n_train"].get<int>() + m["n_test"].get<int>(), 600);
    EXPECT_EQ(m["samples_per_class"]["forest"],
              (Json{{"labelled_pixels", 300}, {"no_data", 0}, {"shapes", 2}, {"shapes_outside", 0}, {"used", 300}}));
    double shares = 0;
    for (const auto& item : m["importances"].items()) shares += item.value().get<double>();
    EXPECT_NEAR(shares, 1.0, 1e-9);

    Document trained = stored("models", model);
    EXPECT_EQ(trained.data["status"], "ready");
    EXPECT_EQ(trained.data["version"], 1);
    // The model names no bands, so all four of the picture are used, followed by the index. This
    // order is the order of the model's inputs.
    EXPECT_EQ(trained.data["features"], (Json{"band1", "band2", "band3", "band4", "ndvi"}));
    EXPECT_EQ(trained.data["trained_on"], labels);
    EXPECT_EQ(trained.data["meta"]["picture"], scene);
    EXPECT_EQ(trained.data["metrics"], m);
    // The stored document carries the full artifact, but the form shown to callers has only a
    // marker and a size in its place.
    const Json shown = doc_json(admin, "models", trained);
    EXPECT_EQ(shown["artifact"]["kept_on_server"], true);
    EXPECT_GT(shown["artifact"]["bytes"].get<int>(), 0);
    // Kept as text before the second training overwrites the model, so the two artifacts can be
    // compared exactly.
    const std::string artifact = trained.data["artifact"].dump();

    // The same seed again: the same artifact, the next version.
    Document again = train({{"seed", 3}});
    ASSERT_EQ(again.data["status"], "succeeded") << job_error(again);
    Document retrained = stored("models", model);
    EXPECT_EQ(retrained.data["version"], 2);
    EXPECT_EQ(retrained.data["artifact"].dump(), artifact);

    // Classify the whole scene.
    auto infer = run_action(admin, "models", model, "infer", {{"source", scene}});
    ASSERT_TRUE(infer) << infer.error().message;
    EXPECT_EQ((*infer)["title"], "Classify with Forest cover");
    // The action takes the picture as `source` but the job calls it `picture`. `vectorize` was not
    // sent; its default of true is filled in.
    EXPECT_EQ((*infer)["payload"], (Json{{"model", model}, {"picture", scene}, {"vectorize", true}}));
    Document classify = run_queued(infer);
    ASSERT_EQ(classify.data["status"], "succeeded") << job_error(classify);
    const Json& r = classify.data["result"];
    EXPECT_EQ(r["classes"], (Json{"forest", "water"}));
    // The counts account for every pixel: 1520 + 1536 + 16 = 3072 = 64 x 48. Water is 32 columns
    // of 48 rows, and the 16 pixels without data are missing from the forest half.
    EXPECT_EQ(r["class_pixels"], (Json{{"forest", 1520}, {"water", 1536}}));
    EXPECT_EQ(r["nodata_pixels"], 16);
    EXPECT_EQ(r["width"], 64);
    EXPECT_EQ(r["height"], 48);
    EXPECT_EQ(r["windows"], 1);
    EXPECT_EQ(r["window_rows"], 48);
    EXPECT_TRUE(r["polygons_note"].is_null());
    EXPECT_GT(r["class_area_km2"]["forest"].get<double>(), 0);
    EXPECT_NEAR(r["total_area_km2"].get<double>(),
                r["class_area_km2"]["forest"].get<double>() + r["class_area_km2"]["water"].get<double>(), 1e-9);
    // A pixel is 0.01 degrees wide and high, so 64 columns reach from 10 to 10.64 and 48 rows from
    // 50 down to 49.52.
    EXPECT_NEAR(r["bbox"][0].get<double>(), 10, 1e-9);
    EXPECT_NEAR(r["bbox"][1].get<double>(), 49.52, 1e-9);
    EXPECT_NEAR(r["bbox"][2].get<double>(), 10.64, 1e-9);
    EXPECT_NEAR(r["bbox"][3].get<double>(), 50, 1e-9);

    Document file = stored("files", r["file"].get<std::string>());
    EXPECT_EQ(file.data["name"], "Forest cover on scene.tif");
    EXPECT_EQ(file.data["origin"], "pixel_classify");
    auto path = stored_file_path(admin, file.id);
    ASSERT_TRUE(path) << path.error().message;
    auto picture = parse_picture(path->string());
    ASSERT_TRUE(picture);
    EXPECT_EQ((*picture)->bands, 1u);
    EXPECT_EQ((*picture)->levels.size(), 1u);
    auto values = sample_window(*picture, 0, 0, 48);
    ASSERT_TRUE(values);
    // Values lie row by row, so the index is row x 64 + column. Class names are in alphabetical
    // order, which makes forest 1 and water 2.
    EXPECT_EQ((*values)[5 * 64 + 5], 2);   // water, the second class
    EXPECT_EQ((*values)[5 * 64 + 40], 1);  // forest
    // The file stores 0 here, but 0 is declared as its no-data value, so the sampler answers NaN.
    EXPECT_TRUE(std::isnan((*values)[1 * 64 + 62]));  // nodata

    Document raster = stored("sources", r["source"].get<std::string>());
    EXPECT_EQ(raster.data["name"], "Forest cover on scene");
    EXPECT_EQ(raster.data["kind"], "raster");
    const Json& meta = raster.data["meta"];
    EXPECT_EQ(meta["kind"], "class_map");
    EXPECT_EQ(meta["class_pixels"], r["class_pixels"]);
    EXPECT_EQ(meta["model"], model);
    EXPECT_EQ(meta["picture"], scene);
    // Water has a category, so its entry names that category and takes its colour; forest has none
    // and gets a colour from the palette itself. `value` is the number stored in the class
    // picture.
    EXPECT_EQ(meta["palette"], (Json{{{"color", "#2ca25f"}, {"name", "forest"}, {"value", 1}},
                                     {{"category", water}, {"color", "#1f78b4"}, {"name", "water"}, {"value", 2}}}));

    Document areas = stored("sources", r["polygon_source"].get<std::string>());
    EXPECT_EQ(areas.data["name"], "Forest cover on scene (areas)");
    EXPECT_EQ(areas.data["description"], "Connected areas of each class");
    // Two classes with different colours were outlined, so the source has no style of its own and
    // each feature carries its colour. The outline test with one mapped class shows the other
    // case.
    EXPECT_FALSE(areas.data.contains("style"));
    auto features = execute_command(admin, "sources.features", {{"source", areas.id}});
    ASSERT_TRUE(features) << features.error().message;
    // Each half of the scene is one connected area, which gives two features. The loop tells them
    // apart by class because it does not rely on their order.
    ASSERT_EQ((*features)["returned"], 2);
    for (const Json& f : (*features)["features"]) {
        const Json& p = f["properties"];
        EXPECT_GT(p["area_km2"].get<double>(), 0);
        if (p["class"] == "water") {
            EXPECT_EQ(p["category"], water);
            EXPECT_EQ(p["category_name"], "Water");
            EXPECT_EQ(p["color"], "#1f78b4");
        } else {
            EXPECT_EQ(p["class"], "forest");
            EXPECT_EQ(p["color"], "#2b83ba");
            EXPECT_FALSE(p.contains("category"));
        }
    }

    // The ledger also holds the credits given in SetUp, so only debits are collected. Two
    // trainings and one classification make three, each pointing at the model, even though the
    // last is priced as `geo.raster_calc`.
    std::vector<std::string> reasons;
    for (const Document& row : ledger())
        if (row.data["kind"] == "debit") {
            reasons.push_back(row.data["reason"]);
            EXPECT_EQ(row.data["ref"], model);
        }
    EXPECT_EQ(reasons, (std::vector<std::string>{"Credits for model.train", "Credits for model.train",
                                                 "Credits for geo.raster_calc"}));
}

TEST_F(PixelJobKit, RefusedSettingsFailTheJobAndLeaveTheModel) {
    std::vector<int> seventeen;
    for (int i = 1; i <= 17; ++i) seventeen.push_back(i);
    // One name repeated 17 times is enough to pass the limit, so it counts the entries and not the
    // different names.
    Json many_indices = Json::array();
    for (int i = 0; i < 17; ++i) many_indices.push_back("ndvi");
    struct Case {
        const char* name;
        Json params;
        std::string message;
    };
    const Case cases[] = {
        {"too few trees", {{"trees", 10}}, "the setting `trees` must be between 30 and 100"},
        {"17 bands", {{"bands", seventeen}}, "a picture model reads at most 16 bands, but 17 were chosen"},
        {"band 0", {{"bands", {0}}}, "`bands` must be band numbers such as [1, 2, 3, 4]"},
        {"band 256", {{"bands", {256}}}, "`bands` must be band numbers such as [1, 2, 3, 4]"},
        {"band name as text", {{"band_names", {{"nir", "4"}}}}, "band_names: \"nir\" must be a band number such as 3"},
        {"17 indices", {{"indices", many_indices}},
         "a picture model reads at most 16 indices, but 17 were chosen. Choose fewer in the `indices` setting"},
    };
    // The timestamp is the proof that refused settings leave the model untouched: it is not even
    // marked as failed, unlike a training that breaks down later.
    const Document before = stored("models", model);
    for (const Case& c : cases) {
        // The settings travel in the job's payload, so the model's own check on saving never sees
        // them and the job has to refuse them itself.
        Document job = run_job("pixel.train", {{"model", model}, {"source", labels}, {"picture", scene}, {"params", c.params}});
        EXPECT_EQ(job.data["status"], "failed") << c.name;
        EXPECT_EQ(job_error(job), c.message) << c.name;
        EXPECT_EQ(stored("models", model).updated_at, before.updated_at) << c.name;
    }
    // The queue refuses a blank picture itself; the runner holds to it too for a payload changed after queueing.
    auto queued = enqueue_job(admin, "pixel.train", "test", {{"model", model}, {"source", labels}, {"picture", scene}},
                              std::nullopt, false);
    ASSERT_TRUE(queued) << queued.error().message;
    // The payload is overwritten between queueing and running, the only way for a blank picture to
    // get past the queue's check and reach the runner.
    ASSERT_TRUE(set_job_fields(*kit.engine, queued->id,
                               {{"payload", Json{{"model", model}, {"source", labels}, {"picture", "   "}}}}));
    ASSERT_TRUE(run_jobs_now(kit));
    EXPECT_EQ(job_error(stored("jobs", queued->id)), "the job needs a `picture`");
    EXPECT_EQ(stored("models", model).data["status"], "draft");

    // The model exists and the payload is complete, so the refusal can only come from the
    // architecture.
    auto linear = create_doc(admin, "models", {{"name", "Lin"}, {"architecture", "linear"}});
    ASSERT_TRUE(linear);
    Document other = run_job("pixel.train", {{"model", linear->id}, {"source", labels}, {"picture", scene}});
    EXPECT_EQ(job_error(other), "this job works with picture pixel classifiers. Make a model of that kind first");

    // The settings check of the model itself refuses the same band choice.
    auto patched = update_doc(admin, "models", model, {{"params", {{"bands", {0}}}}});
    // Here the bands are saved on the model instead of sent with a job, and the same message comes
    // back before anything is queued.
    ASSERT_FALSE(patched);
    EXPECT_EQ(patched.error().message, "`bands` must be band numbers such as [1, 2, 3, 4]");

    // No debit for any of them.
    for (const Document& row : ledger()) EXPECT_NE(row.data["kind"], "debit");
}

TEST_F(PixelJobKit, PayloadSettingsSeedAndVersionRules) {
    const std::string shallow = make_model("Shallow", {{"trees", 60}, {"max_depth", 5}});
    // The old error and the note are planted to see that a successful training removes the first
    // and keeps the second.
    ASSERT_TRUE(update_doc(as_system(admin), "models", shallow, {{"meta", {{"error", "old"}, {"note", "kept"}}}}));
    // A version written as text (by hand, outside the API) counts as none.
    ASSERT_TRUE(db_run_statement(*kit.engine->db, "UPDATE docs SET data = json_set(data, '$.version', '3') WHERE id = ?1",
                                 {shallow}));
    // The payload's settings are laid over the model's: 30 trees replace 60, while the depth of 5
    // stays. The merged settings are saved back on the model, as the checks on `params` below
    // show.
    Document job = run_job("pixel.train", {{"model", shallow}, {"source", labels}, {"picture", scene}, {"params", {{"trees", 30}}}, {"seed", -7}});
    ASSERT_EQ(job.data["status"], "succeeded") << job_error(job);
    Document m = stored("models", shallow);
    // The text "3" is not read as a number, so counting starts over at 1 and not at 4.
    EXPECT_EQ(m.data["version"], 1);
    EXPECT_EQ(m.data["params"]["trees"], 30);
    EXPECT_EQ(m.data["params"]["max_depth"], 5);
    EXPECT_EQ(m.data["meta"], (Json{{"note", "kept"}, {"picture", scene}}));
    // Decoding the stored artifact shows that 30 trees were really grown, and not just noted in
    // the settings.
    auto decoded = read_pixel_model(m.data["artifact"]);
    ASSERT_TRUE(decoded && decoded->forest);
    EXPECT_EQ(decoded->forest->trees.size(), 30u);

    // Seed -7 draws as seed 0, and no seed as seed 1.
    Document zero = run_job("pixel.train", {{"model", shallow}, {"source", labels}, {"picture", scene}, {"params", {{"trees", 30}}}, {"seed", 0}});
    ASSERT_EQ(zero.data["status"], "succeeded");
    // `m` was copied before this run, so it still holds the artifact grown with seed -7. Equal
    // artifacts mean that the negative seed was raised to 0.
    EXPECT_EQ(stored("models", shallow).data["artifact"], m.data["artifact"]);
    Document one = run_job("pixel.train", {{"model", shallow}, {"source", labels}, {"picture", scene}, {"params", {{"trees", 30}}}});
    ASSERT_EQ(one.data["status"], "succeeded");
    EXPECT_NE(stored("models", shallow).data["artifact"], m.data["artifact"]);

    // Logistic regression, tested on its own learning pixels.
    Document logistic = run_job("pixel.train", {{"model", shallow}, {"source", labels}, {"picture", scene},
                                                {"params", {{"algorithm", "logistic"}, {"train_fraction", 1.0}}}});
    ASSERT_EQ(logistic.data["status"], "succeeded") << job_error(logistic);
    Document lm = stored("models", shallow);
    // The artifact now has a logistic part with the class labels in the same alphabetical order as
    // the forest's classes.
    EXPECT_EQ(lm.data["artifact"]["logistic"]["labels"], (Json{"forest", "water"}));
    // A training fraction of 1.0 leaves no pixels for testing, so the model is measured on the
    // ones it learned from. The metrics say so, and both counts are equal.
    EXPECT_EQ(lm.data["metrics"]["evaluated_on"], "training");
    EXPECT_EQ(lm.data["metrics"]["n_test"], lm.data["metrics"]["n_train"]);
}

TEST_F(PixelJobKit, TrainingSavesOnTheModelAsItIsNowNotAsItWasRead) {
    ASSERT_TRUE(update_doc(as_system(admin), "models", model, {{"version", 3}}));
    // This copy is taken at version 3, before the next update raises the version and adds the
    // note. It plays the part of a model read at the start of a long training.
    const Document stale = stored("models", model);
    ASSERT_TRUE(update_doc(as_system(admin), "models", model, {{"version", 4}, {"meta", {{"note", "kept"}}}}));
    Document job = run_job("pixel.train", {{"model", model}, {"source", labels}, {"picture", scene}});
    ASSERT_EQ(job.data["status"], "succeeded") << job_error(job);
    // The job just run raised the version to 5, so it is set back to 4. The direct call below then
    // starts from a known state that differs from the stale copy.
    ASSERT_TRUE(update_doc(as_system(admin), "models", model, {{"version", 4}, {"meta", {{"note", "kept"}}}}));

    auto picture = resolve_job_picture(admin, scene);
    ASSERT_TRUE(picture);
    auto source = get_doc(admin, "sources", labels);
    ASSERT_TRUE(source);
    auto features = load_source_features(admin, *source);
    ASSERT_TRUE(features);
    // The finished job's document is reused, so the training function can be called directly with
    // inputs that a normal run would have read afresh.
    JobContext ctx{admin, job};
    PixelTrainInputs inputs{*picture, *features, stale.data["params"], 1, stale, *source};
    auto saved = train_and_save_pixel_model(ctx, admin, "model.train", 0.006, model, inputs);
    ASSERT_TRUE(saved) << saved.error().message;
    // One more than the stored 4. Counting from the stale copy would have given 4 again.
    EXPECT_EQ((*saved)["version"], 5);
    Document now = stored("models", model);
    EXPECT_EQ(now.data["version"], 5);
    EXPECT_EQ(now.data["meta"], (Json{{"note", "kept"}, {"picture", scene}}));

    // A failure marks the model from its fresh copy too.
    mark_pixel_model_failed(admin, stale, "it broke");
    Document failed = stored("models", model);
    EXPECT_EQ(failed.data["status"], "failed");
    // The stale copy has no note, so the note can only come from the stored model. The error is
    // added beside it and the picture of the last training stays.
    EXPECT_EQ(failed.data["meta"], (Json{{"error", "it broke"}, {"note", "kept"}, {"picture", scene}}));
}

TEST_F(PixelJobKit, WhatIsMadeFromSecretInputsStaysSecret) {
    // Only the picture's file is raised to 2; the model and the labels keep the level they were
    // created with.
    ASSERT_TRUE(update_doc(admin, "files", scene, {{"sensitivity", 2}}));
    ASSERT_EQ(train().data["status"], "succeeded");
    EXPECT_EQ(stored("models", model).data["sensitivity"], 2);
    // An identical picture stored without a raised level. When it is classified, the 2 expected on
    // the outputs can only come from the model.
    const std::string open = store_picture("open.tif", testing::water_forest_scene());
    for (const std::string& picture : {scene, open}) {
        Document job = run_job("pixel.classify", {{"model", model}, {"picture", picture}});
        ASSERT_EQ(job.data["status"], "succeeded") << job_error(job);
        const Json& r = job.data["result"];
        EXPECT_EQ(stored("files", r["file"]).data["sensitivity"], 2);
        EXPECT_EQ(stored("sources", r["source"]).data["sensitivity"], 2);
        EXPECT_EQ(stored("sources", r["polygon_source"]).data["sensitivity"], 2);
        // The polygons are documents of their own, so the level has to be written on each of them
        // and not just on their source.
        auto features = list_features(*kit.engine, kit.org, r["polygon_source"], std::nullopt, 10, 0);
        ASSERT_TRUE(features && !features->empty());
        for (const Document& f : *features) EXPECT_EQ(f.data["sensitivity"], 2);
    }
}

TEST_F(PixelJobKit, ClassificationVariantsAndRefusals) {
    ASSERT_EQ(train().data["status"], "succeeded");
    // Fills in the model and, unless the case names another picture, the scene. The payload is a
    // copy, so the caller's object is not changed.
    auto job = [&](Json payload) {
        payload["model"] = model;
        if (!payload.contains("picture")) payload["picture"] = scene;
        return run_job("pixel.classify", payload);
    };
    // The box ends at 10.305, halfway through column 30, and that column is still included: 31
    // columns, or 31 x 48 = 1488 pixels. The west and south edges lie just outside the picture and
    // are cut to it.
    Document area = job({{"bbox", {9.995, 49.515, 10.305, 50.0}}});
    ASSERT_EQ(area.data["status"], "succeeded") << job_error(area);
    EXPECT_EQ(area.data["result"]["width"], 31);
    EXPECT_EQ(area.data["result"]["height"], 48);
    // A class that does not occur in the window is still listed, with a count of zero.
    EXPECT_EQ(area.data["result"]["class_pixels"], (Json{{"forest", 0}, {"water", 1488}}));
    EXPECT_EQ(stored("files", area.data["result"]["file"]).data["name"], "Forest cover on scene (test area).tif");

    Document named = job({{"output_name", "  a/b  "}});
    ASSERT_EQ(named.data["status"], "succeeded") << job_error(named);
    // Spaces around the name are trimmed and the slash becomes a dash. The file gets the ending
    // .tif; the source of the areas gets its suffix instead.
    EXPECT_EQ(stored("files", named.data["result"]["file"]).data["name"], "a-b.tif");
    EXPECT_EQ(stored("sources", named.data["result"]["polygon_source"]).data["name"], "a-b (areas)");

    Document flat = job({{"vectorize", false}, {"window_pixels", 100}});
    ASSERT_EQ(flat.data["status"], "succeeded");
    EXPECT_TRUE(flat.data["result"]["polygon_source"].is_null());
    // Leaving out polygons by request is not worth a note, so both fields are null. A note is for
    // areas that were wanted but could not be made.
    EXPECT_TRUE(flat.data["result"]["polygons_note"].is_null());
    // 100 is raised to 4096 pixels: 64 rows of this picture, cut to its 48.
    EXPECT_EQ(flat.data["result"]["window_rows"], 48);

    // Float pictures: an infinite band value is no usable input either, so the pixel counts as no data.
    for (int infinities : {0, 7}) {
        testing::FixtureSpec spec = testing::water_forest_scene();
        spec.bits = 32;
        spec.format = 3;
        // The original function is copied first because `spec.value` is about to be replaced by a
        // lambda that calls it.
        auto base = spec.value;
        spec.value = [base, infinities](std::uint32_t band, std::uint32_t column, std::uint32_t row) -> double {
            // With 7, columns 0 to 6 of row 20 become minus infinity and add seven pixels to the
            // 16 without data. With 0 the condition is never true and the count stays at 16.
            if (band == 1 && row == 20 && column < std::uint32_t(infinities)) return -INFINITY;
            return base(band, column, row);
        };
        Document f32 = job({{"picture", store_picture("float" + std::to_string(infinities) + ".tif", spec)},
                            {"vectorize", false}});
        ASSERT_EQ(f32.data["status"], "succeeded") << job_error(f32);
        EXPECT_EQ(f32.data["result"]["nodata_pixels"], 16 + infinities);
    }

    // The whole ledger is counted, not just debits, so even a charge followed by its refund would
    // be noticed. These refusals have to come before the price is taken.
    const std::size_t debits_before = ledger().size();
    const std::string three = store_picture("three.tif", testing::water_forest_scene(3));
    EXPECT_EQ(job_error(job({{"picture", three}})),
              "this model was trained on a picture with 4 bands, but \"three.tif\" has 3. Use a picture with the same "
              "bands, in the same order");
    EXPECT_EQ(job_error(job({{"picture", "no-such-picture"}})), "no picture, file or raster source has this id");
    const std::string draft = make_model("Draft", Json::object());
    EXPECT_EQ(job_error(run_job("pixel.classify", {{"model", draft}, {"picture", scene}})),
              "this model is not ready yet. Train it first, then try again");
    EXPECT_EQ(ledger().size(), debits_before);

    // An unknown picture is queued all the same; the job reports it.
    auto queued = run_action(admin, "models", model, "infer", {{"source", "no-such-picture"}});
    ASSERT_TRUE(queued) << queued.error().message;
    EXPECT_EQ(job_error(run_queued(queued)), "no picture, file or raster source has this id");
}

TEST(PixelVectorTest, PaletteTakesKeywordColoursOnceThenTheFirstFreeOne) {
    // Water takes its keyword colour. Deep water matches the same keyword, finds the colour used
    // and takes the first free one, #2ca25f. That is the colour forest gets in the scene test, so
    // Forest has to move on to the next free one, and Other follows.
    Json palette = class_palette({"Water", "Deep water", "Forest", "Other"});
    std::vector<std::string> colours;
    for (const Json& entry : palette) colours.push_back(entry["color"]);
    EXPECT_EQ(colours, (std::vector<std::string>{"#2b83ba", "#2ca25f", "#fdae61", "#d7191c"}));
    EXPECT_EQ(palette[1], (Json{{"color", "#2ca25f"}, {"name", "Deep water"}, {"value", 2}}));
}

}  // namespace
}  // namespace vuo

namespace vuo {
namespace {

TEST_F(PixelJobKit, FailuresAfterTheDebitRefundAndMarkTheModel) {
    // The note is there to show that marking the model as failed adds an error to `meta` without
    // replacing the rest.
    ASSERT_TRUE(update_doc(as_system(admin), "models", model, {{"meta", {{"note", "kept"}}}}));
    auto elsewhere = create_doc(admin, "sources", {{"name", "Elsewhere"}, {"kind", "vector"}});
    ASSERT_TRUE(elsewhere);
    // Both classes are present, so the labels look complete, but the points lie far outside the
    // scene, which covers longitudes 10 to 10.64. The fault only shows once the work has begun,
    // after the debit.
    Json far = {{"type", "FeatureCollection"},
                {"features",
                 {pixel_job_feature("water", Json{{"type", "Point"}, {"coordinates", {40.0, 10.0}}}),
                  pixel_job_feature("forest", Json{{"type", "Point"}, {"coordinates", {41.0, 10.0}}})}}};
    ASSERT_TRUE(execute_command(admin, "sources.add_features", {{"source", elsewhere->id}, {"features", far}}));
    Document job = run_job("pixel.train", {{"model", model}, {"source", elsewhere->id}, {"picture", scene}});
    ASSERT_EQ(job.data["status"], "failed");
    const std::string message = job_error(job);
    EXPECT_FALSE(message.empty());
    Document failed = stored("models", model);
    EXPECT_EQ(failed.data["status"], "failed");
    EXPECT_EQ(failed.data["meta"], (Json{{"error", message}, {"note", "kept"}}));
    const std::vector<Document> rows = ledger();
    ASSERT_GE(rows.size(), 2u);
    // The refund is the newest row and carries the same action name and model as the charge it
    // gives back.
    EXPECT_EQ(rows.back().data["kind"], "refund");
    EXPECT_EQ(rows.back().data["reason"], "Refund for model.train");
    EXPECT_EQ(rows.back().data["ref"], model);

    // A later success drops the error and keeps the rest.
    ASSERT_EQ(train().data["status"], "succeeded");
    EXPECT_EQ(stored("models", model).data["meta"], (Json{{"note", "kept"}, {"picture", scene}}));

    // A cancel seen at the first progress report, before the price is taken, costs nothing and still marks the
    // model.
    const std::size_t entries = ledger().size();
    auto cancelled = enqueue_job(admin, "pixel.train", "test", {{"model", model}, {"source", labels}, {"picture", scene}},
                                 std::nullopt, false);
    ASSERT_TRUE(cancelled);
    ASSERT_TRUE(set_job_fields(*kit.engine, cancelled->id, {{"status", "cancelling"}}));
    // The job function is called directly with a freshly loaded document whose status is already
    // `cancelling`. Nothing of the queue runs, so the error comes straight back to the test.
    auto stop = pixel_train_job(JobContext{kit_system_context(kit), stored("jobs", cancelled->id)});
    ASSERT_FALSE(stop);
    EXPECT_EQ(stop.error().message, "the job was cancelled");
    EXPECT_EQ(stored("models", model).data["meta"]["error"], "the job was cancelled");
    EXPECT_EQ(stored("models", model).data["status"], "failed");
    EXPECT_EQ(ledger().size(), entries);
}

TEST_F(PixelJobKit, ClassificationStoppedBetweenStripsRefunds) {
    ASSERT_EQ(train().data["status"], "succeeded");
    auto queued = enqueue_job(admin, "pixel.classify", "test", {{"model", model}, {"picture", scene}}, std::nullopt, false);
    ASSERT_TRUE(queued);
    // Set before the job starts, so the first check for a cancel finds it. Unlike the cancelled
    // training above, this one is charged first and ends with a refund.
    ASSERT_TRUE(set_job_fields(*kit.engine, queued->id, {{"status", "cancelling"}}));
    // Counts the stored file documents directly in the database. The scene is among them, so the
    // number is compared with an earlier count and not with zero.
    auto count_files = [&]() -> std::size_t {
        auto docs = db_query_docs(*kit.engine->db, std::string("SELECT ") + kDocColumns + " FROM docs WHERE kind = 'files'", {});
        return docs ? docs->size() : 0;
    };
    const std::size_t files = count_files();
    auto stop = pixel_classify_job(JobContext{kit_system_context(kit), stored("jobs", queued->id)});
    ASSERT_FALSE(stop);
    EXPECT_EQ(stop.error().message, "the job was cancelled");
    const Document last = ledger().back();
    EXPECT_EQ(last.data["reason"], "Refund for geo.raster_calc");
    EXPECT_EQ(last.data["ref"], model);
    // The cancel arrived before the class picture was stored, so no file was added.
    EXPECT_EQ(count_files(), files);
}

TEST_F(PixelJobKit, FailuresInsideThePaidWorkRefundIt) {
    // A cancel seen while the forest grows, after the price was taken.
    ASSERT_TRUE(db_run_statement(*kit.engine->db,
                                 "CREATE TRIGGER cancel_fit AFTER UPDATE ON docs WHEN new.kind = 'jobs' AND "
                                 "json_extract(new.data, '$.message') = 'Training the model' AND "
                                 "json_extract(new.data, '$.progress') > 0.5 BEGIN UPDATE docs SET data = "
                                 "json_set(data, '$.status', 'cancelling') WHERE id = new.id; END",
                                 {})
                    .ok());
    // The trigger above turns the job's status to `cancelling` as soon as a progress above 0.5 is
    // saved with the training message. The cancel so falls inside the paid work on every run,
    // without depending on timing.
    Document cancelled = train();
    EXPECT_EQ(cancelled.data["status"], "cancelled") << cancelled.data.dump();
    Document marked = stored("models", model);
    EXPECT_EQ(marked.data["status"], "failed");
    EXPECT_EQ(marked.data["meta"]["error"], "the job was cancelled");
    std::vector<Document> rows = ledger();
    ASSERT_GE(rows.size(), 3u);  // the grant, the debit and its refund
    EXPECT_EQ(rows[rows.size() - 2].data["kind"], "debit");
    EXPECT_EQ(rows.back().data["kind"], "refund");
    EXPECT_EQ(rows.back().data["reason"], "Refund for model.train");
    EXPECT_EQ(rows.back().data["ref"], model);
    // Without this the next training would be cancelled as well. That training also shows that a
    // model marked as failed can be trained again.
    ASSERT_TRUE(db_run_statement(*kit.engine->db, "DROP TRIGGER cancel_fit", {}).ok());

    // A class raster source that cannot be saved, after the class picture was stored: the price comes back and
    // the stored picture stays.
    ASSERT_EQ(train().data["status"], "succeeded");
    // The trigger aborts only the insert of a source marked as a class map. Files and other
    // sources are still saved, so the job gets as far as storing the picture and fails at the step
    // after it.
    ASSERT_TRUE(db_run_statement(*kit.engine->db,
                                 "CREATE TRIGGER refuse_class_map BEFORE INSERT ON docs WHEN new.kind = 'sources' AND "
                                 "json_extract(new.data, '$.meta.kind') = 'class_map' BEGIN "
                                 "SELECT RAISE(ABORT, 'no class maps here'); END",
                                 {})
                    .ok());
    // Answers the number in the first column of the first row, or -1 after a recorded failure, so
    // it only suits queries that return a single count.
    auto count = [&](const char* sql) {
        auto found = db_query_rows(*kit.engine->db, sql, {});
        EXPECT_TRUE(found) << found.error().message;
        return found ? std::get<std::int64_t>(found->at(0).at(0)) : -1;
    };
    // Taken after training, so the difference below belongs to the classification alone.
    const std::int64_t files = count("SELECT count(*) FROM docs WHERE kind = 'files'");
    Document refused = run_job("pixel.classify", {{"model", model}, {"picture", scene}});
    EXPECT_EQ(refused.data["status"], "failed");
    rows = ledger();
    EXPECT_EQ(rows[rows.size() - 2].data["reason"], "Credits for geo.raster_calc");
    EXPECT_EQ(rows.back().data["reason"], "Refund for geo.raster_calc");
    EXPECT_EQ(rows.back().data["ref"], model);
    // One file more than before, although the job failed and its price was returned. The next
    // check finds that it is the class picture, by its origin.
    EXPECT_EQ(count("SELECT count(*) FROM docs WHERE kind = 'files'"), files + 1);
    EXPECT_EQ(count("SELECT count(*) FROM docs WHERE kind = 'files' AND json_extract(data, '$.origin') = "
                    "'pixel_classify'"),
              1);
}

// Supplies what the outline step needs without running a classification: a context, a picture
// known only by its size and position, and a window over all of it. The class runs come from the
// test.
struct PixelOutlineKit {
    TestKit kit = start_test_kit();
    Context admin = kit_admin_context(kit);
    JobContext job{admin, Document{}};
    Picture picture;
    PixelOutlineKit() {
        job.job.id = "no-such-job";
        picture.levels.push_back(PictureLevel{0, 1200, 1200, 256, 256, 5, 5});
        // Pixels of 0.0001 degrees with the top-left corner at longitude 10 and latitude 50; the
        // negative step makes latitude fall from row to row. The inverse is computed from this, so
        // it has to be set afterwards.
        picture.transform = {0.0001, 0, 10, 0, -0.0001, 50};
        picture.inverse = inverse_transform(picture.transform);
        picture.crs = CrsKind::lonlat;
    }
    Result<ClassAreasOutcome> outline(const WindowClassification& classified, const LabelCategoryTable& table = {}) {
        ClassAreasRequest request{job, admin, picture, PixelWindow{0, 0, 1200, 1200}, classified, "Out", table, true, 0, 0};
        return outline_class_areas(request);
    }
};

TEST(PixelOutlineTest, AreasLeftOutOrMissingAreSaidSo) {
    PixelOutlineKit k;
    WindowClassification classified;
    classified.class_names = {"forest", "water"};

    // The run list is empty as well, so this also shows that the overflow is reported ahead of the
    // note about areas that are too small. It is not an error: the call succeeds with a note and
    // no source.
    classified.too_many_pieces = true;
    auto overflow = k.outline(classified);
    ASSERT_TRUE(overflow);
    EXPECT_FALSE(overflow->source);
    EXPECT_EQ(overflow->note, "there are too many small areas to outline. The class picture is saved; classify a "
                              "smaller picture to get polygons");
    classified.too_many_pieces = false;

    // Nothing but no data, or areas below four pixels.
    classified.outline_pieces = {ClassRun{0, 0, 3, 1}};
    // The single run covers columns 0 to 2 of one row: three pixels, one short of the smallest
    // area that is outlined.
    auto none = k.outline(classified);
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->source);
    EXPECT_EQ(none->note, "no connected area was large enough to outline");

    // 160,000 separate 2 x 2 areas on a 3-pixel pitch: the 100,000 kept are said to be fewer than there are.
    classified.outline_pieces.clear();
    for (std::uint32_t row = 0; row < 1200; ++row) {
        // Each third row and each third column stays empty, so no two areas touch. Two rows of
        // every three with 400 runs each give 800 x 400 = 320,000 runs, which join in pairs to
        // 160,000 areas of four pixels.
        if (row % 3 == 2) continue;
        for (std::uint32_t col = 0; col < 1200; col += 3)
            classified.outline_pieces.push_back(ClassRun{row, col, col + 2, std::uint8_t(1 + (col / 3) % 2)});
    }
    auto many = k.outline(classified);
    ASSERT_TRUE(many) << many.error().message;
    ASSERT_TRUE(many->source);
    EXPECT_EQ(many->note, "there are more than 100000 class areas; only the 100000 largest were outlined");
    // The features are counted in the database, so the limit named in the note is checked against
    // what was really saved.
    auto count = count_features(*k.kit.engine, k.kit.org, *many->source, std::nullopt);
    ASSERT_TRUE(count);
    EXPECT_EQ(*count, 100000);
}

TEST(PixelOutlineTest, OneMappedClassGivesTheSourceItsColour) {
    PixelOutlineKit k;
    auto vehicles = create_doc(k.admin, "categories", {{"name", "Vehicles"}, {"color", "#ff0000"}});
    ASSERT_TRUE(vehicles) << vehicles.error().message;
    // Only `car` is in the label map, so the table has one entry and `road` has no category.
    const LabelCategoryTable table = label_category_table(k.admin, Json{{"label_map", {{"car", vehicles->id}}}});
    ASSERT_EQ(table.size(), 1u);
    WindowClassification classified;
    classified.class_names = {"car", "road"};
    // Rows 0 and 1 form one area and rows 5 and 6 another, each of 2 x 3 = 6 pixels. `road` is a
    // known class but has no runs, so every polygon belongs to `car`.
    classified.outline_pieces = {ClassRun{0, 0, 3, 1}, ClassRun{1, 0, 3, 1}, ClassRun{5, 0, 3, 1}, ClassRun{6, 0, 3, 1}};
    auto cars = k.outline(classified, table);
    ASSERT_TRUE(cars && cars->source) << (cars ? "" : cars.error().message);
    EXPECT_FALSE(cars->note);
    Document source = *get_doc(k.admin, "sources", *cars->source);
    // With one class outlined, its category colour becomes the style of the whole source, while
    // each feature still carries the colour too.
    EXPECT_EQ(source.data["style"], (Json{{"color", "#ff0000"}}));
    auto features = list_features(*k.kit.engine, k.kit.org, *cars->source, std::nullopt, 10, 0);
    ASSERT_TRUE(features);
    ASSERT_EQ(features->size(), 2u);
    for (const Document& f : *features) {
        EXPECT_EQ(f.data["properties"]["category"], vehicles->id);
        EXPECT_EQ(f.data["properties"]["category_name"], "Vehicles");
        EXPECT_EQ(f.data["properties"]["color"], "#ff0000");
        EXPECT_EQ(f.data["label"], "car");
    }
}

}  // namespace
}  // namespace vuo

namespace vuo {
namespace {

TEST(PixelJobKindsTest, BothKindsDescribeTheirPayloads) {
    TestKit kit = start_test_kit();
    struct Case {
        const char* kind;
        const char* title;
        const char* help;
        std::vector<std::string> fields, required;
    };
    // Titles, help and field names are written out in full, so a change to what callers see of a
    // job kind fails here. The fields are listed in the order they are declared, because the
    // comparison below respects order.
    const Case cases[] = {
        {"pixel.train", "Train a picture model", "Learns a picture pixel classifier from labelled shapes laid on a picture.",
         {"model", "source", "picture", "params", "seed"}, {"model", "source", "picture"}},
        {"pixel.classify", "Classify a picture",
         "Paints every pixel of a picture with a class and saves a class picture, a raster source and polygons of the "
         "areas.",
         {"model", "picture", "output_name", "min_area_km2", "vectorize", "window_pixels", "bbox"}, {"model", "picture"}},
    };
    for (const Case& c : cases) {
        const JobKind* kind = kit.engine->registry.job_kind(c.kind);
        // The lookup answers a pointer that is null for an unknown kind, so this has to stop the
        // test before the pointer is used.
        ASSERT_TRUE(kind) << c.kind;
        EXPECT_EQ(kind->title, c.title);
        EXPECT_EQ(kind->help, c.help);
        EXPECT_EQ(kind->permission, std::optional<std::string>("models:write"));
        std::vector<std::string> names, required;
        for (const Field& f : kind->args) {
            // Checks the field through its JSON description, the form in which names, defaults and
            // help are given out, and not through its members.
            Json d = describe_field(f);
            names.push_back(d["name"]);
            if (d["required"] == true) required.push_back(d["name"]);
            // This default is what puts `vectorize` into the payload of the `infer` action when
            // the caller leaves it out.
            if (d["name"] == "vectorize") EXPECT_EQ(d["default"], true);
            if (d["name"] == "source") EXPECT_EQ(d["help"], "The labelled shapes: a vector source whose features have a class");
        }
        EXPECT_EQ(names, c.fields) << c.kind;
        EXPECT_EQ(required, c.required) << c.kind;
    }
}

}  // namespace
}  // namespace vuo
