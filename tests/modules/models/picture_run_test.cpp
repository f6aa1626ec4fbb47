// Picture model runs on the kit's engine: the action that checks and queues them, the job that reads the
// chips and saves boxes, a label or areas with a class picture, and the credits it takes and gives back.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "kernel/db/database.h"
#include "kernel/engine/create.h"
#include "kernel/engine/list.h"
#include "kernel/files/file_store.h"
#include "kernel/registry/actions.h"
#include "kernel/registry/commands.h"
#include "kernel/testkit/run_now.h"
#include "kernel/testkit/testkit.h"
#include "modules/models/image_chips.h"
#include "tests/modules/credits/credits_fixture.h"
#include "tests/support/geotiff_fixture.h"
#include "tests/support/onnx_fixture.h"
#include "tests/support/process.h"

namespace vuo {
namespace {

using namespace vuo::testing;

// Runs picture models end to end on a test kit and reads the outcome from stored documents. A
// shared fixture draws a GeoTIFF with a known white rectangle, stores ONNX models with predictable
// answers, queues the `infer_picture` action, runs the job and returns it. SQL triggers can log
// progress reports or cancel a job at a chosen message; like prices and credits, they must be set
// up before the run they affect. The tests compare chips, map positions, sources and ledger
// entries with numbers worked out from the fixture.
struct PictureRunKit {
    TestKit kit;
    Context admin;
    std::filesystem::path dir = make_temp_folder("vuo-picture-run-");
    std::string scene;

    // `kit` is declared before `admin`, so the context is made from a kit that already exists. The
    // scene is stored in the constructor body, once `admin` and `dir` are both ready.
    explicit PictureRunKit(bool billing = false, std::uint64_t max_upload_mb = 2048)
        : kit(start_test_kit({},
                             [billing, max_upload_mb](Config& c) {
                                 c.billing = billing;
                                 c.max_upload_mb = max_upload_mb;
                             })),
          admin(kit_admin_context(kit)) {
        scene = store_picture("scene.tif", 300, 200, 3);
    }
    ~PictureRunKit() { std::filesystem::remove_all(dir); }

    // Black, with a white rectangle at columns 50 … 149 and rows 40 … 119; square pixels from (10, 50).
    std::string store_picture(const std::string& name, std::uint32_t w, std::uint32_t h, std::uint32_t bands,
                              std::uint16_t compression = 1, double pixel = 0.01) {
        FixtureSpec spec;
        spec.width = w;
        spec.height = h;
        spec.bands = bands;
        spec.compression = compression;
        // TIFF photometric 2 is RGB, and 1 is grey with black as zero.
        spec.photometric = bands == 3 ? 2 : 1;
        spec.geo_keys = geo_keys_geographic(4326);
        spec.pixel_scale = {pixel, pixel, 0};
        // Pixel corner (0, 0) lies at longitude 10, latitude 50. With the default pixel of 0.01
        // degrees, the 300 x 200 scene covers longitudes 10 to 13 and latitudes 48 to 50.
        spec.tiepoints = {0, 0, 0, 10, 50, 0};
        spec.value = [](std::uint32_t, std::uint32_t c, std::uint32_t r) {
            return c >= 50 && c < 150 && r >= 40 && r < 120 ? 255.0 : 0.0;
        };
        const std::string path = (dir / name).string();
        write_geotiff(path, spec);
        return store(name, read_file_bytes(path));
    }
    std::string store(const std::string& name, const std::string& bytes) {
        auto doc = store_file_bytes(admin, name, "", bytes, "upload");
        if (!doc) throw std::runtime_error("store: " + doc.error().message);
        return doc->id;
    }
    std::string model(const std::string& name, const std::string& onnx, Json params) {
        // `params` is taken by value, so the file id goes into a copy and the caller's object
        // stays as it was.
        params["file"] = store(name + ".onnx", onnx);
        auto made = create_doc(admin, "models", {{"name", name}, {"architecture", "image_onnx"}, {"params", params}});
        if (!made) throw std::runtime_error("model: " + made.error().message);
        return made->id;
    }
    // One box centred at (100, 100) of 20 x 20 in every chip, scored ship 0.9 and boat 0.1.
    std::string detector() {
        // The shape {1, 6, 1} holds one candidate with six values: centre x and y, width, height
        // and two class scores. Positions are pixels of the chip, so the box's edges lie at 90 and
        // 110.
        return model("Ships", onnx_constant_answer_model({100, 100, 20, 20, 0.9f, 0.1f}, {1, 6, 1}),
                     {{"classes", {"ship", "boat"}}, {"input_size", 128}});
    }
    // Every pixel is class 1.
    std::string segmenter() {
        return model("Roofs", onnx_conv_model(), {{"task", "segment"}, {"classes", {"building"}}});
    }
    // Class 1 where band 1 is bright: the white rectangle.
    std::string band_segmenter() {
        return model("Roofs", onnx_band_segmenter_model(), {{"task", "segment"}, {"classes", {"building"}}});
    }
    // Every progress report of the jobs from here on, in order, without repeats.
    void record_reports() {
        // Call this once per kit, before the run whose reports are wanted: a second CREATE of the
        // same table fails.
        ASSERT_TRUE(db_run_statement(*kit.engine->db, "CREATE TABLE reports(message TEXT, progress REAL)", {}).ok());
        // `IS NOT` compares null like a value, so the first message is logged although the old one
        // is null. A report that just raises the progress under the same message adds no row, so
        // the progress kept is that of the message's first report.
        ASSERT_TRUE(db_run_statement(*kit.engine->db,
                                     "CREATE TRIGGER record_report AFTER UPDATE ON docs WHEN new.kind = 'jobs' AND "
                                     "json_extract(new.data, '$.message') IS NOT NULL AND "
                                     "json_extract(new.data, '$.message') IS NOT json_extract(old.data, '$.message') BEGIN "
                                     "INSERT INTO reports VALUES (json_extract(new.data, '$.message'), "
                                     "json_extract(new.data, '$.progress')); END",
                                     {})
                        .ok());
    }
    std::vector<std::pair<std::string, double>> reports() {
        auto rows = db_query_rows(*kit.engine->db, "SELECT message, progress FROM reports ORDER BY rowid", {});
        if (!rows) throw std::runtime_error(rows.error().message);
        std::vector<std::pair<std::string, double>> out;
        // The REAL column turns a whole number into a float, so reading a double also works for a
        // progress of 1.
        for (const auto& row : *rows) out.emplace_back(std::get<std::string>(row.at(0)), std::get<double>(row.at(1)));
        return out;
    }
    // Queues through the action and runs the job; answers the stored job.
    Json run(const std::string& model_id, const Json& args) {
        auto queued = run_action(admin, "models", model_id, "infer_picture", args);
        // A refusal by the action throws here, so a job that comes back with status "failed" was
        // accepted first and failed while running.
        if (!queued) throw std::runtime_error("queue: " + queued.error().message);
        if (auto ran = run_jobs_now(kit); !ran) throw std::runtime_error("run: " + ran.error().message);
        return data("jobs", (*queued)["id"].get<std::string>());
    }
    Json data(const std::string& kind, const std::string& id) {
        auto doc = load_doc(*kit.engine, kind, id);
        // Two layers are checked: the load can fail, or it can succeed and find no document.
        if (!doc || !*doc) throw std::runtime_error("no " + kind + " " + id);
        return (**doc).data;
    }
    std::int64_t count(const std::string& sql) {
        auto rows = db_query_rows(*kit.engine->db, sql, {});
        if (!rows) throw std::runtime_error(rows.error().message);
        return std::get<std::int64_t>(rows->at(0).at(0));
    }
    std::vector<Json> features(const std::string& source) {
        // `seq` fixes the order, so index i in a test means the i-th feature the run stored.
        auto rows = db_query_rows(*kit.engine->db,
                                  "SELECT data FROM docs WHERE kind = 'features' AND json_extract(data, '$.source') = ?1 "
                                  "ORDER BY json_extract(data, '$.seq')",
                                  {source});
        if (!rows) throw std::runtime_error(rows.error().message);
        std::vector<Json> out;
        for (const auto& row : *rows) out.push_back(Json::parse(std::get<std::string>(row.at(0))));
        return out;
    }
    // The job becomes "cancelling" as soon as it reports this message (at least this far).
    void cancel_at(const std::string& message, double progress = 0) {
        // The message is placed between single quotes in the SQL, so it must not hold one.
        // `progress` picks out a later report when several share a message, and 0 accepts the
        // first. The trigger changes the status as part of the statement that stores the report,
        // so the moment of the cancel does not depend on thread timing.
        ASSERT_TRUE(db_run_statement(*kit.engine->db,
                                     "CREATE TRIGGER cancel_run AFTER UPDATE ON docs WHEN new.kind = 'jobs' AND "
                                     "json_extract(new.data, '$.message') = '" + message + "' AND json_extract(new.data, '$.progress') >= " +
                                         std::to_string(progress) + " BEGIN UPDATE docs SET data = json_set(data, '$.status', 'cancelling') "
                                         "WHERE id = new.id; END",
                                     {})
                        .ok());
    }
    void price_per_chip() {
        // One credit per chip makes a charge equal the chip count: 6 chips cost 6 of the 100
        // credits. The grant below is the first ledger entry, so the ledger sizes in the tests
        // include it.
        ASSERT_TRUE(db_run_statement(*kit.engine->db,
                                     "UPDATE docs SET data = json_set(data, '$.rate', 1) WHERE kind = 'price_rules' AND "
                                     "json_extract(data, '$.action') = 'model.infer'",
                                     {})
                        .ok());
        give_credits(kit, kit.org, 100);
    }
};

// The feature's outer ring is these positions, in this order, within 1e-9.
void expect_ring(const Json& feature, const std::vector<std::pair<double, double>>& expected) {
    // GeoJSON puts the outer ring first and repeats its first position at the end, so a box has
    // five positions.
    const Json ring = feature["geometry"]["coordinates"][0];
    ASSERT_EQ(ring.size(), expected.size()) << ring.dump();
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_NEAR(ring[i][0].get<double>(), expected[i].first, 1e-9) << i;
        EXPECT_NEAR(ring[i][1].get<double>(), expected[i].second, 1e-9) << i;
    }
}

// The 300 x 200 scene needs three columns and two rows of 128-pixel chips, and the detector
// answers with one box in each, which gives 6 chips and 6 detections.
TEST(PictureRunTest, DetectorBoxesBecomeAReadySource) {
    PictureRunKit k;
    const std::string ships = k.detector();
    Json job = k.run(ships, {{"picture", k.scene}});
    ASSERT_EQ(job["status"], "succeeded") << job.dump();
    const Json& result = job["result"];
    EXPECT_EQ(result["chips"], 6);
    // One chip is 128 x 128 pixels, 3 bands and 4 bytes a value: 196,608 bytes.
    EXPECT_EQ(result["chip_bytes"], 196608);
    EXPECT_EQ(result["detections"], 6);
    // A run without a warning leaves the key out of its result, while the source's meta keeps it
    // as null.
    EXPECT_FALSE(result.contains("warning"));
    Json source = k.data("sources", result["source"]);
    EXPECT_EQ(source["name"], "Ships on scene.tif");
    EXPECT_EQ(source["kind"], "vector");
    EXPECT_EQ(source["status"], "ready");
    EXPECT_EQ(source["feature_count"], 6);
    EXPECT_EQ(source["description"], "Boxes found by the model Ships on the picture scene.tif.");
    EXPECT_EQ(source["meta"], Json({{"model", ships}, {"picture", k.scene}, {"task", "detect"}, {"warning", nullptr}}));
    auto features = k.features(result["source"]);
    ASSERT_EQ(features.size(), 6u);
    for (const Json& f : features)
        EXPECT_EQ(f["properties"], Json({{"class", "ship"}, {"picture", "scene.tif"}, {"score", 0.9}}));
    // The first chip starts at the picture's corner, so its box spans pixels 90 to 110 both ways:
    // longitude 10 + 0.9 = 10.9 to 11.1, and latitude 50 - 0.9 = 49.1 down to 48.9.
    expect_ring(features[0], {{10.9, 49.1}, {11.1, 49.1}, {11.1, 48.9}, {10.9, 48.9}, {10.9, 49.1}});

    // In pixels this area runs to column 150.5 and row 112.5. That is wider than one chip of 128
    // but not taller, so two chips are read and two boxes found.
    Json area = k.run(ships, {{"picture", k.scene}, {"bbox", {10, 48.875, 11.505, 50}}});
    ASSERT_EQ(area["status"], "succeeded") << area.dump();
    EXPECT_EQ(area["result"]["detections"], 2);
    EXPECT_EQ(k.data("sources", area["result"]["source"])["name"], "Ships on scene.tif (test area)");
    Json named = k.run(ships, {{"picture", k.scene}, {"output_name", "  Ships  "}});
    EXPECT_EQ(k.data("sources", named["result"]["source"])["name"], "Ships");

    struct Failure {
        const char* name;
        std::string model;
        Json args;
        std::string error;
    };
    const std::string roofs = k.segmenter();
    // These requests pass the action and fail inside the job, since `run` would throw on a
    // refusal. The area given to the segmenter is the one the detector accepted above, so the
    // model's task is what rules it out.
    const std::vector<Failure> failures = {
        {"area outside", ships, {{"picture", k.scene}, {"bbox", {20, 0, 21, 1}}},
         "that area is outside this picture. Choose a place the picture covers"},
        {"area on a segmenter", roofs, {{"picture", k.scene}, {"bbox", {10, 48.875, 11.505, 50}}},
         "an area can only be chosen for a model that finds objects (boxes). This model reads the whole picture"},
        {"not a GeoTIFF", ships, {{"picture", k.store("p.png", "\x89PNG\r\n\x1a\nrest")}},
         "This picture is not a GeoTIFF. Models read GeoTIFF pictures (.tif) with a map position."},
    };
    for (const auto& f : failures) {
        Json failed = k.run(f.model, f.args);
        EXPECT_EQ(failed["status"], "failed") << f.name;
        EXPECT_EQ(failed["error"], f.error) << f.name;
    }
    // The status is written straight to the database after the model was saved. The action still
    // queues the run, and the error below comes from the job.
    ASSERT_TRUE(db_run_statement(*k.kit.engine->db,
                                 "UPDATE docs SET data = json_set(data, '$.status', 'draft') WHERE id = ?1", {ships})
                    .ok());
    Json draft = k.run(ships, {{"picture", k.scene}});
    EXPECT_EQ(draft["error"], "this model is not ready yet");
    EXPECT_TRUE(ledger_docs(k.kit, k.kit.org).empty());  // billing is off
}

TEST(PictureRunTest, ClassifiersLabelAndSegmentersOutlineThePicture) {
    PictureRunKit k;
    const std::string land = k.model("Land", onnx_constant_answer_model({0.2f, 0.8f}, {1, 2}),
                                     {{"task", "classify"}, {"classes", {"water", "land"}}});
    Json job = k.run(land, {{"picture", k.scene}});
    ASSERT_EQ(job["status"], "succeeded") << job.dump();
    // The model sets no `input_size`. Two chips of 786,432 bytes fit a size of 256: 256 x 256 x 3
    // x 4 bytes, with two chips across the 300 columns and one for the 200 rows.
    EXPECT_EQ(job["result"]["chips"], 2);
    EXPECT_EQ(job["result"]["chip_bytes"], 786432);
    // Scores are rounded before they are stored: 0.8f widened to a double is about 0.800000012,
    // which would not equal 0.8.
    EXPECT_EQ(job["result"]["best"], Json({{"class", "land"}, {"score", 0.8}}));
    auto labelled = k.features(job["result"]["source"]);
    ASSERT_EQ(labelled.size(), 1u);
    EXPECT_EQ(labelled[0]["properties"]["class"], "land");
    EXPECT_EQ(labelled[0]["properties"]["top"],
              Json::parse(R"([{"class":"land","score":0.8},{"class":"water","score":0.2}])"));
    // A label has no box of its own, so its feature outlines the whole picture.
    expect_ring(labelled[0], {{10, 50}, {13, 50}, {13, 48}, {10, 48}, {10, 50}});
    EXPECT_EQ(k.data("sources", job["result"]["source"])["description"],
              "The class of the picture, by the model Land on the picture scene.tif.");

    const std::string roofs = k.band_segmenter();
    Json seg = k.run(roofs, {{"picture", k.scene}});
    ASSERT_EQ(seg["status"], "succeeded") << seg.dump();
    const Json& result = seg["result"];
    EXPECT_EQ(result["areas"], 1);
    EXPECT_EQ(result["chips"], 2);
    EXPECT_EQ(result["chip_bytes"], 786432);
    EXPECT_TRUE(result["note"].is_null());
    auto areas = k.features(result["source"]);
    ASSERT_EQ(areas.size(), 1u);
    EXPECT_EQ(areas[0]["properties"]["class"], "building");
    EXPECT_EQ(areas[0]["properties"]["cells"], 8000);  // exactly the 100 x 80 white rectangle
    const Json ring = areas[0]["geometry"]["coordinates"][0];
    // Four corners and the repeated first one: no extra points are left along the straight edges.
    ASSERT_EQ(ring.size(), 5u);
    EXPECT_EQ(ring[0], ring[4]);
    // Columns 50 and 150 give longitudes 10.5 and 11.5, and rows 40 and 120 give latitudes 49.6
    // and 48.8. The corners are looked up regardless of order, because the start and direction of
    // this ring are not pinned.
    for (const auto& [lon, lat] : std::vector<std::pair<double, double>>{{10.5, 49.6}, {11.5, 49.6}, {11.5, 48.8}, {10.5, 48.8}}) {
        bool found = false;
        for (int i = 0; i < 4; ++i)
            found = found || (std::abs(ring[i][0].get<double>() - lon) < 1e-9 && std::abs(ring[i][1].get<double>() - lat) < 1e-9);
        EXPECT_TRUE(found) << lon << ", " << lat << " in " << ring.dump();
    }
    Json file = k.data("files", result["file"]);
    EXPECT_EQ(file["name"], "scene.tif classes.tif");
    EXPECT_EQ(file["mime"], "image/tiff");
    EXPECT_EQ(file["origin"], "model");
    Json raster = k.data("sources", result["raster_source"]);
    EXPECT_EQ(raster["name"], "Roofs on scene.tif (classes)");
    EXPECT_EQ(raster["format"], "geotiff");
    EXPECT_EQ(raster["status"], "ready");
    EXPECT_EQ(raster["file"], result["file"]);
    // The class picture covers the same ground as the scene: west 10, south 48, east 13, north 50.
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(raster["bbox"][i].get<double>(), Json({10, 48, 13, 50})[i].get<double>(), 1e-9);
    // The keys are compared one by one, so further keys in `meta` do not break the test. The
    // no-data value 255 stays apart from background 0 and building 1.
    for (const char* key : {"bands", "crs", "data_type", "height", "nodata", "width", "classes"})
        EXPECT_EQ(raster["meta"][key], Json({{"bands", 1}, {"crs", "EPSG:4326"}, {"data_type", "u8"}, {"height", 200},
                                             {"nodata", 255}, {"width", 300}, {"classes", {"building"}}})[key])
            << key;
    auto path = stored_file_path(k.admin, result["file"].get<std::string>());
    ASSERT_TRUE(path) << path.error().message;
    // GDAL's own reader checks the stored file, so `gdallocationinfo` must be installed where the
    // tests run. It takes column, then row: (60, 50) lies inside the white rectangle and gives
    // class 1, while (10, 10) lies outside and gives background 0.
    EXPECT_EQ(run_shell("gdallocationinfo -valonly " + path->string() + " 60 50").out, "1\n");
    EXPECT_EQ(run_shell("gdallocationinfo -valonly " + path->string() + " 10 10").out, "0\n");
}

// Many chips are read at once; what they give is gathered in chip order, so the boxes are stored in that order.
TEST(PictureRunTest, ManyChipsAreStoredInChipOrder) {
    PictureRunKit k;
    const std::string ships = k.detector();
    const std::string wide = k.store_picture("wide.tif", 1000, 600, 3);
    Json job = k.run(ships, {{"picture", wide}});
    ASSERT_EQ(job["status"], "succeeded") << job.dump();
    // The expected grid comes from the planner itself, called with the model's size of 128 and the
    // default overlap of 0.2. The test therefore checks order and position, not how the grid is
    // laid out.
    const ChipGrid grid = plan_chips(0, 0, 1000, 600, 128, 0.2);
    const std::size_t chips = grid.columns.size() * grid.rows.size();
    ASSERT_GE(chips, 40u);
    EXPECT_EQ(job["result"]["chips"], chips);
    auto features = k.features(job["result"]["source"]);
    ASSERT_EQ(features.size(), chips);
    // Chips are counted along a row before moving down, so the remainder gives the column and the
    // quotient the row. In a grid of ten columns, chip 12 would be column 2 of row 1, counting
    // from 0. `seq` follows the same count.
    for (std::size_t i = 0; i < chips; ++i) {
        // Chip i's box has its top-left corner 90 pixels into the chip.
        const double x = grid.columns[i % grid.columns.size()] + 90.0, y = grid.rows[i / grid.columns.size()] + 90.0;
        const Json corner = features[i]["geometry"]["coordinates"][0][0];
        EXPECT_NEAR(corner[0].get<double>(), 10 + 0.01 * x, 1e-9) << i;
        EXPECT_NEAR(corner[1].get<double>(), 50 - 0.01 * y, 1e-9) << i;
        EXPECT_EQ(features[i]["seq"], i);
    }
}

// The first chip that cannot be read, in chip order, ends the run, though later ones fail too and are read
// at the same time; no later piece is reported.
TEST(PictureRunTest, TheFirstUnreadableChipEndsTheRun) {
    PictureRunKit k(true);
    k.price_per_chip();
    FixtureSpec spec;
    spec.width = 160;  // 10 x 2 tiles of 16, one a chip
    spec.height = 32;
    spec.bands = 3;
    spec.photometric = 2;
    spec.tile_width = spec.tile_height = 16;
    // 8 is Deflate in TIFF, so overwriting a tile's bytes makes decompression fail instead of just
    // changing pixels.
    spec.compression = 8;
    spec.geo_keys = geo_keys_geographic(4326);
    spec.pixel_scale = {0.01, 0.01, 0};
    spec.tiepoints = {0, 0, 0, 10, 50, 0};
    const std::string path = (k.dir / "torn.tif").string();
    write_geotiff(path, spec);
    const std::string torn = k.store("torn.tif", patch_tiff(read_file_bytes(path), [](std::string& b) {
        // Tile 7's compressed bytes are garbled, tile 15 lies past the end of the file.
        const std::size_t offsets = tiff_get32(b, *tiff_entry(b, 324) + 8);
        // Tiles count from 0, so the offset of tile 7 sits 28 bytes into the list.
        const std::uint32_t seventh = tiff_get32(b, offsets + 4 * 7);
        for (std::size_t i = 0; i < 8; ++i) b[seventh + i] = '\xff';
        tiff_put32(b, offsets + 4 * 15, static_cast<std::uint32_t>(b.size() + 10));
    }));
    // A size of 16 with no overlap lines the chips up with the tiles, so chip 7 needs tile 7 and
    // no other.
    const std::string small = k.model("Small", onnx_constant_box_model(8, 8, 4, 4),
                                      {{"classes", {"ship", "boat"}}, {"input_size", 16}, {"overlap", 0}});
    k.record_reports();
    // Taken before the run, so the comparison below shows that the failed run added no source.
    const std::int64_t sources = k.count("SELECT count(*) FROM docs WHERE kind = 'sources'");
    Json job = k.run(small, {{"picture", torn}});
    EXPECT_EQ(job["status"], "failed") << job.dump();
    EXPECT_EQ(job["error"], "This TIFF picture is damaged or not written correctly, so it cannot be read.");
    std::string last_piece;
    for (const auto& [message, progress] : k.reports())
        if (message.rfind("Reading piece ", 0) == 0) last_piece = message;
    // Chip 7 is the eighth piece. Its report is the last one, even though chips after it may
    // already have been read.
    EXPECT_EQ(last_piece, "Reading piece 8 of 20");
    EXPECT_EQ(k.count("SELECT count(*) FROM docs WHERE kind = 'sources'"), sources);
    auto ledger = ledger_docs(k.kit, k.kit.org);
    ASSERT_EQ(ledger.size(), 3u);  // the grant, the debit of 20 and its refund
    // The debit covers the 20 chips of the whole picture, and it comes back in full although seven
    // chips were read before the failure.
    EXPECT_EQ(ledger[2].data["kind"], "refund");
    EXPECT_EQ(ledger[2].data["delta"], 20.0);
}

TEST(PictureRunTest, TheActionRefusesWhatCannotRunAndQueuesNothing) {
    PictureRunKit k;
    const std::string ships = k.detector();
    auto rules = create_doc(k.admin, "models", {{"name", "R"}, {"architecture", "rules"}});
    ASSERT_TRUE(rules);
    auto vector = create_doc(k.admin, "sources", {{"name", "V"}, {"kind", "vector"}});
    ASSERT_TRUE(vector) << vector.error().message;
    // This copies the saved params of the working detector, so the inactive `state` is what stops
    // it.
    auto off = create_doc(k.admin, "models", {{"name", "Off"}, {"architecture", "image_onnx"}, {"state", "inactive"},
                                               {"params", k.data("models", ships)["params"]}});
    ASSERT_TRUE(off) << off.error().message;
    struct Refusal {
        const char* name;
        std::string model;
        Json args;
        ErrorKind kind;
        std::string message;
    };
    // The threshold row depends on `detector` leaving `config_mode` at its default, automatic.
    const std::vector<Refusal> refusals = {
        {"rules model", rules->id, {{"picture", k.scene}}, ErrorKind::invalid,
         "only a model that reads pictures (image_onnx or pixel_classifier) can be run on a picture. Use `infer` to "
         "score the features of a source"},
        {"unknown id", ships, {{"picture", "nothing-here"}}, ErrorKind::not_found,
         "no stored GeoTIFF file or raster source has that id. Choose the picture again"},
        {"vector source", ships, {{"picture", vector->id}}, ErrorKind::invalid,
         "this source is not a picture. Choose a raster source or a GeoTIFF file"},
        {"threshold on an automatic model", ships, {{"picture", k.scene}, {"score_threshold", 0.5}}, ErrorKind::invalid,
         "This model is set to automatic configuration, so every run uses its saved settings. Switch it to manual to "
         "change the thresholds for one run."},
        {"switched off", off->id, {{"picture", k.scene}}, ErrorKind::invalid,
         "This model is switched off. Switch it on (set its state to active) and try again."},
    };
    // Counted after the setup, so an equal count after the loop shows that no refused request left
    // a job behind.
    const std::int64_t jobs = k.count("SELECT count(*) FROM docs WHERE kind = 'jobs'");
    for (const auto& r : refusals) {
        auto queued = run_action(k.admin, "models", r.model, "infer_picture", r.args);
        ASSERT_FALSE(queued) << r.name;
        EXPECT_EQ(queued.error().kind, r.kind) << r.name;
        EXPECT_EQ(queued.error().message, r.message) << r.name;
    }
    EXPECT_EQ(k.count("SELECT count(*) FROM docs WHERE kind = 'jobs'"), jobs);

    auto pixels = create_doc(k.admin, "models", {{"name", "Fields"}, {"architecture", "pixel_classifier"}});
    ASSERT_TRUE(pixels) << pixels.error().message;
    // The same action accepts a `pixel_classifier` but queues it as another job kind. The null
    // `output_name` is dropped from the payload, as if it had not been given.
    auto handed = run_action(k.admin, "models", pixels->id, "infer_picture", {{"picture", k.scene}, {"output_name", nullptr}});
    ASSERT_TRUE(handed) << handed.error().message;
    EXPECT_EQ((*handed)["kind"], "pixel.classify");
    EXPECT_EQ((*handed)["title"], "Classify a picture with Fields");
    // The real job kind fills in its own defaults.
    EXPECT_EQ((*handed)["payload"], Json({{"model", pixels->id}, {"picture", k.scene}, {"vectorize", true}}));
}

TEST(PictureRunTest, ChipsArePaidAndGivenBackWhenTheRunFails) {
    PictureRunKit k(true);
    k.price_per_chip();
    const std::string ships = k.detector();
    k.record_reports();
    Json paid = k.run(ships, {{"picture", k.scene}});
    ASSERT_EQ(paid["status"], "succeeded") << paid.dump();
    const auto reports = k.reports();
    ASSERT_GE(reports.size(), 2u);
    EXPECT_EQ(reports[0], std::make_pair(std::string("Loading the model"), 0.01));
    EXPECT_EQ(reports[1], std::make_pair(std::string("Reading piece 1 of 6"), 0.02));
    auto ledger = ledger_docs(k.kit, k.kit.org);
    ASSERT_EQ(ledger.size(), 2u);  // the grant, then the debit
    // Six chips at one credit each; the debit's `ref` is the id of the model.
    EXPECT_EQ(ledger[1].data["delta"], -6.0);
    EXPECT_EQ(ledger[1].data["reason"], "Credits for model.infer");
    EXPECT_EQ(ledger[1].data["ref"], ships);

    // The second piece is reported after the debit, so the cancel meets a run that has already
    // paid. The ledger then gains two entries, this run's debit and its refund.
    k.cancel_at("Reading piece 2 of 6");
    Json cancelled = k.run(ships, {{"picture", k.scene}});
    EXPECT_EQ(cancelled["status"], "cancelled") << cancelled.dump();
    ledger = ledger_docs(k.kit, k.kit.org);
    ASSERT_EQ(ledger.size(), 4u);
    EXPECT_EQ(ledger[3].data["kind"], "refund");
    EXPECT_EQ(ledger[3].data["delta"], 6.0);
    EXPECT_EQ(ledger[3].data["reason"], "Refund for model.infer");
    EXPECT_EQ(ledger[3].data["ref"], ships);
    // The next `cancel_at` creates a trigger of the same name, which would fail while this one
    // exists.
    ASSERT_TRUE(db_run_statement(*k.kit.engine->db, "DROP TRIGGER cancel_run", {}).ok());

    // A cancel that comes after the results were saved does not undo a run that is paid for.
    const std::string roofs = k.segmenter();
    const std::int64_t sources = k.count("SELECT count(*) FROM docs WHERE kind = 'sources'");
    // The last report of the outlining of a picture this small, before "Done".
    k.cancel_at("Outlining the areas", 0.93);
    Json late = k.run(roofs, {{"picture", k.scene}});
    // The queue records the cancel; the run's sources and its debit stay, and nothing is refunded.
    EXPECT_EQ(late["status"], "cancelled") << late.dump();
    // The two added sources are the outlined areas and the class picture.
    EXPECT_EQ(k.count("SELECT count(*) FROM docs WHERE kind = 'sources'"), sources + 2);
    ledger = ledger_docs(k.kit, k.kit.org);
    ASSERT_EQ(ledger.size(), 5u);
    EXPECT_EQ(ledger[4].data["kind"], "debit");
    EXPECT_EQ(ledger[4].data["delta"], -2.0);
}

TEST(PictureRunTest, OneRunCutsAtMostAHundredThousandChips) {
    PictureRunKit k(true);
    k.price_per_chip();
    // Chips of 16 with no overlap make the count a plain division: 176 / 16 = 11 columns and
    // 145,456 / 16 = 9,091 rows give 100,001 chips.
    const std::string small = k.model("Small", onnx_constant_box_model(8, 8, 4, 4),
                                      {{"classes", {"ship", "boat"}}, {"input_size", 16}, {"overlap", 0}});
    // 11 x 9,091 chips of 16 pixels, then 10 x 10,000.
    Json over = k.run(small, {{"picture", k.store_picture("over.tif", 176, 145456, 3, 8, 1e-4)}});
    // Both pictures use pixels of 0.0001 degrees, which keeps their height on the map: 160,000
    // rows span 16 degrees, from latitude 50 to 34, where 0.01 would span 1,600.
    EXPECT_EQ(over["error"], "This picture needs 100001 chips, more than the 100000 allowed. Raise `input_size` or lower "
                             "`overlap`.");
    // Exactly the limit passes the count and is stopped only by its price: 100,000 credits.
    Json limit = k.run(small, {{"picture", k.store_picture("limit.tif", 160, 160000, 3, 8, 1e-4)}});
    // The kit holds 100 credits, so being refused for the price shows that the chip count itself
    // was accepted.
    EXPECT_EQ(limit["error"], "not enough credits");
    EXPECT_EQ(ledger_docs(k.kit, k.kit.org).size(), 1u);  // the grant alone
}

TEST(PictureRunTest, AClassPictureThatCannotBeStoredFailsBeforeItIsPaid) {
    PictureRunKit k(true, 1);
    k.price_per_chip();
    // At one byte a pixel the class picture takes 2049 x 1024 = 2,098,176 bytes before
    // compression, about twice the limit of 1 MB set above.
    const std::string big = k.store_picture("big.tif", 2049, 1024, 3, 8);
    const std::string roofs = k.segmenter();
    Json job = k.run(roofs, {{"picture", big}});
    EXPECT_EQ(job["status"], "failed");
    EXPECT_EQ(job["error"], "The class picture of this run would be larger than the file limit of 1 MB. Choose a smaller picture.");
    // There is no debit and refund pair here, unlike the run with an unreadable chip: the size is
    // checked before the charge is made.
    EXPECT_EQ(ledger_docs(k.kit, k.kit.org).size(), 1u);  // the grant alone
}

}  // namespace
}  // namespace vuo
