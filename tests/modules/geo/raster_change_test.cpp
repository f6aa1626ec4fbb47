// The change between two pictures on the kit's real engine: alignment checks, choices, the written difference,
// thresholds and outlines, limits, charging and the stored polygon source.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>

#include "kernel/engine/access.h"
#include "kernel/engine/engine.h"
#include "kernel/features/feature_store.h"
#include "kernel/files/file_store.h"
#include "kernel/jobs/queue.h"
#include "kernel/testkit/run_now.h"
#include "kernel/testkit/testkit.h"
#include "kernel/text.h"
#include "modules/geo/geotiff.h"
#include "modules/geo/geotiff_sample.h"
#include "modules/geo/geotiff_window.h"
#include "modules/geo/raster_change.h"
#include "modules/geo/raster_geometry.h"
#include "tests/modules/credits/credits_fixture.h"
#include "tests/support/geotiff_fixture.h"

using namespace vuo;
using namespace vuo::testing;

namespace {

// Each test starts its own kit. Billing stays off unless asked for, so only the tests about
// charges have to hand out credits first.
TestKit change_kit(bool billing = false) {
    return start_test_kit({}, [billing](Config& c) { c.billing = billing; });
}

// A one-band 16-bit geographic picture with transform (0.001, 0, west, 0, −0.001, north).
FixtureSpec change_spec(std::uint32_t width, std::uint32_t height,
                        std::function<double(std::uint32_t, std::uint32_t)> value, double west = 10,
                        double north = 50) {
    FixtureSpec spec;
    spec.width = width;
    spec.height = height;
    spec.bits = 16;
    spec.tiled = false;
    spec.geo_keys = geo_keys_geographic(4326);
    spec.pixel_scale = {0.001, 0.001, 0};
    spec.tiepoints = {0, 0, 0, west, north, 0};
    // Drops the first of the three numbers, so a picture with several bands holds the same values
    // in each of them.
    spec.value = [value](std::uint32_t, std::uint32_t c, std::uint32_t r) { return value(c, r); };
    return spec;
}

// Writes the picture beside the kit's data under a prefixed name, then stores its bytes under the
// plain `name`, which later appears in the default title of a result. A failed store is recorded
// and gives an empty id.
std::string change_upload(const TestKit& kit, const std::string& name, const FixtureSpec& spec) {
    const std::string path = (kit.folder / ("fixture-" + name)).string();
    write_geotiff(path, spec);
    auto doc = store_file_bytes(kit_admin_context(kit), name, "", read_file_bytes(path), "upload");
    EXPECT_TRUE(doc) << doc.error().message;
    return doc ? doc->id : "";
}

// `stored` replaces members of the payload as queued, for values the queue's own check would change.
Json change_job(const TestKit& kit, const Context& ctx, const Json& payload, const Json& stored = Json::object()) {
    auto job = enqueue_job(ctx, "raster.change", "", payload, std::nullopt, false);
    // A refusal by the queue comes back as an object without `status`, so the caller's status
    // check fails and its dump shows the message.
    if (!job) return Json{{"queued", job.error().message}};
    // Runs between queueing and running, which is the only time the stored payload can be altered
    // unseen by the queue's check. Binding the dumped value through `json(?)` keeps its type: the
    // text "2" stays a text and does not become a number.
    for (auto it = stored.begin(); it != stored.end(); ++it)
        EXPECT_TRUE(db_run_statement(*kit.engine->db,
                                     "UPDATE docs SET data=json_set(data,'$.payload.' || ?, json(?)) WHERE id=?",
                                     {it.key(), it->dump(), job->id})
                        .ok());
    // Runs the queued work before returning, so the document read next already holds the final
    // status and result.
    auto ran = run_jobs_now(kit);
    EXPECT_TRUE(ran) << ran.error().message;
    auto doc = get_doc(kit_admin_context(kit), "jobs", job->id);
    EXPECT_TRUE(doc);
    Json data = doc->data;
    // The id is added to the data so that tests can match it with the `ref` of ledger entries.
    data["id"] = job->id;
    return data;
}

// Opens the difference file that a job result names. Gives null when it is no readable picture, so
// callers assert on it before sampling.
PicturePtr change_output(const TestKit& kit, const Json& result) {
    auto path = stored_file_path(kit_admin_context(kit), result["file"].get<std::string>());
    EXPECT_TRUE(path);
    auto pic = open_picture(path->string());
    EXPECT_TRUE(pic) << pic.error().message;
    return pic ? *pic : nullptr;
}

// A Picture value for the pure checks: one level, north up unless the transform says otherwise.
Picture change_picture(std::uint32_t width, std::uint32_t height, std::array<double, 6> transform,
                       CrsKind crs = CrsKind::lonlat, std::uint8_t zone = 0) {
    Picture p;
    PictureLevel level;
    level.width = width, level.height = height, level.block_width = width, level.block_height = 1;
    p.levels = {level};
    // A cell corner lies at x = t[0]·col + t[1]·row + t[2] and y = t[3]·col + t[4]·row + t[5]. A
    // picture with north up therefore has zero in t[1] and t[3] and a negative t[4].
    p.transform = transform;
    p.crs = crs;
    p.zone = zone;
    return p;
}

// B of the outline scene: all 100; C: a 4 × 4 block of 150, a 3 × 3 block of 50 and one cell of 150.
double change_scene_after(std::uint32_t c, std::uint32_t r) {
    // Against a flat 100 this gives 16 + 1 = 17 cells that rise by 50 and 9 that fall by 50. The
    // three patches do not touch, so each is an area of its own.
    if (c >= 2 && c <= 5 && r >= 2 && r <= 5) return 150;
    if (c >= 20 && c <= 22 && r >= 10 && r <= 12) return 50;
    if (c == 30 && r == 20) return 150;
    return 100;
}

}  // namespace

// Runs `compare_window` on pictures without a file behind them. The table covers each refusal,
// both sides of the tolerances, and pairs with two faults at once that fix which one is reported.
TEST(RasterChangeTest, AlignmentChecksAnswerTheFirstFaultAndTheWindow) {
    const std::array<double, 6> geo{0.001, 0, 10, 0, -0.001, 50};
    // Moves the origin by whole or partial cells. A positive `dy_cells` means south, hence the
    // subtraction from the northern edge.
    auto shifted = [&](double dx_cells, double dy_cells) {
        std::array<double, 6> t = geo;
        t[2] += dx_cells * 0.001;
        t[5] -= dy_cells * 0.001;
        return t;
    };
    // Stretches only the pixel width, which is enough to make the sizes differ.
    auto scaled = [&](double factor) {
        std::array<double, 6> t = geo;
        t[0] *= factor;
        return t;
    };
    const char* crs = "the two pictures use different coordinate systems (EPSG:32633 and EPSG:32733). Re-save one of "
                      "them so both match.";
    const char* rotated = "a rotated picture cannot be compared. Re-save it with north at the top.";
    const char* sizes = "the two pictures have different pixel sizes. Re-save one with the pixel size of the other, "
                        "then compare.";
    const char* grid = "the pixel grids of the two pictures do not line up: one is shifted by part of a pixel. Re-save "
                       "one so its pixels sit on the other's.";
    const char* overlap = "the two pictures do not overlap, so there is nothing to compare.";
    std::array<double, 6> turned = geo;
    turned[1] = 0.01;
    // NaN fails every greater-than test, so a rotation check that only asks whether the term is
    // too large would let this picture through.
    std::array<double, 6> nan_turn = geo;
    nan_turn[3] = NAN;
    struct Case {
        const char* name;
        Picture before, after;
        const char* error;  // empty: the window below
        // Read only when `error` is empty. The offsets say where the shared area starts in each
        // picture; at least one offset per axis is zero in these cases, because the area starts at
        // the edge of the picture lying further in.
        CompareWindow window;
    };
    const std::array<double, 6> utm{10, 0, 500000, 0, -10, 5000000};
    // Accepted windows follow from the shift: 10 east and 5 south leaves 40 − 10 = 30 columns and
    // 30 − 5 = 25 rows, starting at cell (10, 5) of the earlier picture. Moving west and north
    // puts the offset in the later one, whose 20 columns leave 10. A shift of 7.004 cells counts
    // as 7, while 0.3 is refused. A shift of 40 on 40 columns leaves nothing to share, and 1e22
    // cells would overflow a 64-bit integer if converted before the range is checked.
    const Case cases[] = {
        {"same", change_picture(40, 30, geo), change_picture(40, 30, geo), "", {0, 0, 0, 0, 40, 30}},
        {"utm north and south", change_picture(40, 30, utm, CrsKind::utm_north, 33),
         change_picture(40, 30, utm, CrsKind::utm_south, 33), crs, {}},
        {"utm zones", change_picture(40, 30, utm, CrsKind::utm_north, 33),
         change_picture(40, 30, utm, CrsKind::utm_north, 34),
         "the two pictures use different coordinate systems (EPSG:32633 and EPSG:32634). Re-save one of them so both "
         "match.",
         {}},
        {"geographic and mercator", change_picture(40, 30, geo), change_picture(40, 30, geo, CrsKind::web_mercator),
         "the two pictures use different coordinate systems (EPSG:4326 and EPSG:3857). Re-save one of them so both "
         "match.",
         {}},
        {"rotated", change_picture(40, 30, geo), change_picture(40, 30, turned), rotated, {}},
        {"rotation NaN", change_picture(40, 30, nan_turn), change_picture(40, 30, geo), rotated, {}},
        {"sizes 0.02 %", change_picture(40, 30, geo), change_picture(40, 30, scaled(1.0002)), sizes, {}},
        {"sizes 0.005 %", change_picture(40, 30, geo), change_picture(40, 30, scaled(1.00005)), "",
         {0, 0, 0, 0, 40, 30}},
        {"shift 0.3", change_picture(40, 30, geo), change_picture(40, 30, shifted(0.3, 0)), grid, {}},
        {"shift 7.004", change_picture(40, 30, geo), change_picture(40, 30, shifted(7.004, 0)), "",
         {7, 0, 0, 0, 33, 30}},
        {"10 east 5 south", change_picture(40, 30, geo), change_picture(40, 30, shifted(10, 5)), "",
         {10, 5, 0, 0, 30, 25}},
        {"10 west 5 north", change_picture(40, 30, geo), change_picture(20, 30, shifted(-10, -5)), "",
         {0, 0, 10, 5, 10, 25}},
        {"touching edge", change_picture(40, 30, geo), change_picture(40, 30, shifted(40, 0)), overlap, {}},
        {"30 east of 20 wide", change_picture(20, 30, geo), change_picture(40, 30, shifted(30, 0)), overlap, {}},
        {"far past the 64-bit range", change_picture(20, 30, geo), change_picture(40, 30, shifted(1e22, 0)), overlap,
         {}},
        {"crs before rotation", change_picture(40, 30, utm, CrsKind::utm_north, 33),
         change_picture(40, 30, turned, CrsKind::utm_south, 33), crs, {}},
        {"rotation before size", change_picture(40, 30, geo), [&] {
             // Has doubled pixel width and a rotation term, so both checks would object; the
             // rotation must be the one reported.
             Picture p = change_picture(40, 30, scaled(2));
             p.transform[3] = 0.5;
             return p;
         }(),
         rotated, {}},
        {"size before grid", change_picture(40, 30, geo), [&] {
             // Here the doubled width comes with an origin moved by 0.0003, which is 0.3 of an
             // earlier cell. The size has to be judged first, since a grid offset means little
             // between cells of different size.
             Picture p = change_picture(40, 30, scaled(2));
             p.transform[2] += 0.0003;
             return p;
         }(),
         sizes, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto w = compare_window(c.before, c.after);
        // Tests the first character: an empty text marks a case that must succeed.
        if (*c.error) {
            ASSERT_FALSE(w);
            EXPECT_EQ(w.error().kind, ErrorKind::invalid);
            EXPECT_EQ(w.error().message, c.error);
            continue;
        }
        ASSERT_TRUE(w) << w.error().message;
        EXPECT_EQ(w->before_col, c.window.before_col);
        EXPECT_EQ(w->before_row, c.window.before_row);
        EXPECT_EQ(w->after_col, c.window.after_col);
        EXPECT_EQ(w->after_row, c.window.after_row);
        EXPECT_EQ(w->width, c.window.width);
        EXPECT_EQ(w->height, c.window.height);
    }
}

// Sends each unsuitable pair through the queue with billing on. The jobs are accepted and fail
// while running, and the ledger must look the same afterwards.
TEST(RasterChangeTest, StoredPicturesAreRefusedBeforeAnyCharge) {
    TestKit kit = change_kit(true);
    Context admin = kit_admin_context(kit);
    give_credits(kit, kit.org, 10);
    auto flat = [](std::uint32_t, std::uint32_t) { return 5.0; };
    const std::string a = change_upload(kit, "a.tif", change_spec(20, 10, flat));
    FixtureSpec turned = change_spec(20, 10, flat);
    // Scale and tiepoint can only describe a picture with north up, so they make way for the full
    // matrix.
    turned.pixel_scale.clear();
    turned.tiepoints.clear();
    // A 4 × 4 matrix, row by row: x = 0.001·col + 0.01·row + 10 and y = −0.001·row + 50. The 0.01
    // is the term that makes the picture count as rotated.
    turned.transformation = {0.001, 0.01, 0, 10, 0, -0.001, 0, 50, 0, 0, 0, 0, 0, 0, 0, 1};
    const std::string r = change_upload(kit, "turned.tif", turned);
    FixtureSpec north = change_spec(20, 10, flat);
    north.geo_keys = geo_keys_projected(32633);
    north.pixel_scale = {10, 10, 0};
    north.tiepoints = {0, 0, 0, 500000, 5000000, 0};
    // Copies everything but the coordinate system, so origin and pixel size agree and only the
    // hemisphere can cause the refusal.
    FixtureSpec south = north;
    south.geo_keys = geo_keys_projected(32733);
    const std::string n = change_upload(kit, "n.tif", north), s = change_upload(kit, "s.tif", south);
    FixtureSpec three = change_spec(20, 10, flat);
    three.bands = 3;
    const std::string t = change_upload(kit, "three.tif", three);
    // The first picture ends at 10 + 20 × 0.001 = 10.020 and this one begins at 10.030, which
    // leaves a gap of ten cells.
    const std::string far = change_upload(kit, "far.tif", change_spec(20, 10, flat, 10.030));
    // Taken after the credits and all uploads, so that any later growth can only come from the
    // jobs below.
    const std::size_t ledger = ledger_docs(kit, kit.org).size();
    struct Case {
        Json payload;
        const char* error;
    };
    // Each payload has one fault, so its message is unambiguous. The output name of 101 characters
    // is one past the longest allowed.
    const Case cases[] = {
        {{{"before", a}, {"after", r}}, "a rotated picture cannot be compared. Re-save it with north at the top."},
        {{{"before", n}, {"after", s}},
         "the two pictures use different coordinate systems (EPSG:32633 and EPSG:32733). Re-save one of them so both "
         "match."},
        {{{"before", a}, {"after", far}}, "the two pictures do not overlap, so there is nothing to compare."},
        {{{"before", t}, {"after", t}, {"band", "4"}}, "the picture has no band \"4\" (it has 3 bands: 1, 2, 3)"},
        // The same index is held against each picture's own bands: the later one has a single band.
        {{{"before", t}, {"after", a}, {"index", "nd(1,3)"}}, "the index nd(1,3) uses band 3, but the picture has 1 band"},
        {{{"before", "nosuch"}, {"after", a}}, "no picture, file or raster source has this id"},
        {{{"before", a}, {"after", a}, {"output_name", std::string(101, 'x')}},
         "the output name must be 1 to 100 characters"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.payload.dump());
        Json job = change_job(kit, admin, c.payload);
        EXPECT_EQ(job["status"], "failed");
        EXPECT_EQ(job.value("error", ""), c.error);
    }
    // One check after the loop covers every case: a charge that was later refunded would also have
    // added entries.
    EXPECT_EQ(ledger_docs(kit, kit.org).size(), ledger);

    // Index beats band, a blank index falls back to the band, and the band texts all name band 3.
    for (const Json& extra : {Json{{"index", "nd(1,2)"}, {"band", "7"}}, Json{{"index", "   "}, {"band", "band3"}},
                              Json{{"band", "Band 3"}}, Json{{"band", "+3"}}}) {
        SCOPED_TRACE(extra.dump());
        // Band 7 does not exist in a picture of three bands, so the first payload can only succeed
        // if the index is used and the band is never looked up.
        Json payload = extra;
        payload["before"] = t;
        payload["after"] = t;
        payload["register_source"] = false;
        Json job = change_job(kit, admin, payload);
        EXPECT_EQ(job["status"], "succeeded") << job.dump();
    }
}

// The picture varies from cell to cell, so differences of zero show that matching cells were
// paired, which a flat picture would not.
TEST(RasterChangeTest, IdenticalPicturesGiveZeroDifferencesAndTheNamedFile) {
    TestKit kit = change_kit();
    Context admin = kit_admin_context(kit);
    const std::string a = change_upload(kit, "a.tif", change_spec(40, 30, [](std::uint32_t c, std::uint32_t r) {
                                            return double(c * 3 + r);
                                        }));
    Json job = change_job(kit, admin, {{"before", a}, {"after", a}});
    ASSERT_EQ(job["status"], "succeeded") << job.dump();
    const Json& r = job["result"];
    // Pins the exact set of result members, in the sorted order the JSON object keeps. Without a
    // threshold the members about increase, decrease and skipped polygons are absent, while
    // `polygon_source` is present as null.
    std::vector<std::string> keys;
    for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"compared_cells", "file", "max", "mean", "min", "nodata_cells",
                                              "polygon_source", "source", "valid_cells"}));
    EXPECT_EQ(r["min"], 0.0);
    EXPECT_EQ(r["max"], 0.0);
    // All 40 × 30 cells take part, because a picture overlaps itself completely.
    EXPECT_EQ(r["compared_cells"], 1200);
    EXPECT_TRUE(r["polygon_source"].is_null());
    auto file = get_doc(admin, "files", r["file"].get<std::string>());
    ASSERT_TRUE(file);
    EXPECT_EQ(file->data["name"], "Change from a.tif to a.tif");
    EXPECT_EQ(file->data["origin"], "raster_change");
    auto source = get_doc(admin, "sources", r["source"].get<std::string>());
    ASSERT_TRUE(source);
    EXPECT_EQ(source->data["meta"]["kind"], "change");
    EXPECT_EQ(source->data["meta"]["data_type"], "f32");
    // The nodata value belongs to the difference itself; the input picture declares none.
    EXPECT_EQ(source->data["meta"]["nodata"], -9999.0);
    EXPECT_EQ(source->data["name"], "Change from a.tif to a.tif");
}

// Follows one scene from the counted cells to the stored outlines, then repeats it with other
// minimum areas.
TEST(RasterChangeTest, ThresholdOutlinesTheChangedBlocksLargestFirst) {
    TestKit kit = change_kit();
    Context admin = kit_admin_context(kit);
    const std::string b = change_upload(kit, "b.tif", change_spec(40, 30, [](std::uint32_t, std::uint32_t) {
                                            return 100.0;
                                        }));
    const std::string c = change_upload(kit, "c.tif", change_spec(40, 30, change_scene_after));
    Json job = change_job(kit, admin, {{"before", b}, {"after", c}, {"threshold", 10}, {"output_name", "Sites"}});
    ASSERT_EQ(job["status"], "succeeded") << job.dump();
    const Json& r = job["result"];
    auto path = stored_file_path(admin, c);
    auto pic = open_picture(path->string());
    ASSERT_TRUE(pic);
    // One cell's area stands for all rows. On a geographic grid the cells get narrower towards the
    // pole, so the areas below are compared with a tolerance of one percent.
    const double cell = pixel_area_km2(**pic, 0);
    // The figures count cells, not outlines: the lone risen cell is part of the 17 although it
    // gets no polygon.
    EXPECT_EQ(r["increase"]["pixels"], 17);
    EXPECT_NEAR(r["increase"]["area_km2"].get<double>(), 17 * cell, 0.01 * 17 * cell);
    EXPECT_EQ(r["decrease"]["pixels"], 9);
    EXPECT_NEAR(r["decrease"]["area_km2"].get<double>(), 9 * cell, 0.01 * 9 * cell);
    EXPECT_TRUE(r["polygons_skipped"].is_null());
    EXPECT_EQ(r["min"], -50.0);
    EXPECT_EQ(r["max"], 50.0);
    ASSERT_TRUE(r["polygon_source"].is_string());
    auto areas = get_doc(admin, "sources", r["polygon_source"].get<std::string>());
    ASSERT_TRUE(areas);
    EXPECT_EQ(areas->data["name"], "Sites (areas)");
    EXPECT_EQ(areas->data["description"], "Areas that changed by more than the threshold");
    EXPECT_EQ(areas->data.value("sensitivity", 0), 0);
    EXPECT_EQ(areas->org, kit.org);
    auto features = list_features(*kit.engine, kit.org, areas->id, std::nullopt, 10, 0);
    ASSERT_TRUE(features);
    // Three areas changed, but the single cell is too small to be outlined. The 16-cell rise comes
    // before the 9-cell fall because larger areas are stored first.
    ASSERT_EQ(features->size(), 2u);
    FeatureRecord up = read_feature_record((*features)[0]), down = read_feature_record((*features)[1]);
    EXPECT_EQ(up.label, "increase");
    EXPECT_FALSE(up.fid);
    EXPECT_EQ(up.properties["class"], "increase");
    EXPECT_GT(up.properties["area_km2"].get<double>(), 0);
    EXPECT_EQ(down.label, "decrease");
    EXPECT_EQ(down.properties["class"], "decrease");
    // Columns 2 to 5 span the edges 10.002 to 10.006, and rows 2 to 5 the edges 50 − 0.006 =
    // 49.994 to 49.998. The ring starts at the lower left, runs counter-clockwise and closes on
    // its first point; the comparison fixes that starting corner as well.
    const double ring[5][2] = {{10.002, 49.994}, {10.006, 49.994}, {10.006, 49.998}, {10.002, 49.998}, {10.002, 49.994}};
    const Json& got = up.geometry["coordinates"];
    // A solid block has an outer ring and no holes.
    ASSERT_EQ(got.size(), 1u);
    ASSERT_EQ(got[0].size(), 5u);
    for (int i = 0; i < 5; ++i) {
        EXPECT_NEAR(got[0][i][0].get<double>(), ring[i][0], 1e-9) << i;
        EXPECT_NEAR(got[0][i][1].get<double>(), ring[i][1], 1e-9) << i;
    }

    // An area of twelve cells leaves only the sixteen-cell block.
    Json larger = change_job(kit, admin, {{"before", b}, {"after", c}, {"threshold", 10}, {"min_area_km2", 12 * cell}});
    ASSERT_EQ(larger["status"], "succeeded") << larger.dump();
    auto kept = list_features(*kit.engine, kit.org, larger["result"]["polygon_source"].get<std::string>(), std::nullopt,
                              10, 0);
    ASSERT_TRUE(kept);
    // Sixteen cells pass the minimum of twelve; the nine-cell fall does not.
    ASSERT_EQ(kept->size(), 1u);
    EXPECT_EQ(read_feature_record((*kept)[0]).label, "increase");

    // A minimum below four cells still drops the three-cell and smaller areas: one 2 × 1 rise stays out.
    const std::string d = change_upload(kit, "d.tif", change_spec(40, 30, [](std::uint32_t col, std::uint32_t row) {
                                            return (row == 1 && col < 2) || (row == 8 && col < 3) ? 120.0 : 100.0;
                                        }));
    Json small = change_job(kit, admin, {{"before", b}, {"after", d}, {"threshold", 10}, {"min_area_km2", 0.0000001}});
    ASSERT_EQ(small["status"], "succeeded") << small.dump();
    // Both strips count, 2 + 3 = 5 cells. The minimum asked for is far smaller than a single cell
    // here, so it is the fixed lower bound that removes them, and with no outline left no polygon
    // source is made.
    EXPECT_EQ(small["result"]["increase"]["pixels"], 5);
    EXPECT_TRUE(small["result"]["polygon_source"].is_null());
}

TEST(RasterChangeTest, ThresholdsNodataAndRegistering) {
    TestKit kit = change_kit();
    Context admin = kit_admin_context(kit);
    // Each picture lacks a different cell: this one (0, 0), the later one (1, 0). A cell missing
    // from either side must drop out of the comparison.
    FixtureSpec before_spec = change_spec(40, 30, [](std::uint32_t c, std::uint32_t r) {
        return c == 0 && r == 0 ? 0.0 : 100.0;
    });
    before_spec.nodata = "0";
    const std::string b = change_upload(kit, "b.tif", before_spec);
    FixtureSpec after_spec = change_spec(40, 30, [](std::uint32_t c, std::uint32_t r) {
        if (c == 1 && r == 0) return 0.0;
        return change_scene_after(c, r);
    });
    after_spec.nodata = "0";
    const std::string c = change_upload(kit, "c.tif", after_spec);
    // `extra` goes through the queue's check, while `stored` is written into the payload
    // afterwards, so the job meets a value the queue would have changed.
    struct Case {
        const char* name;
        Json extra, stored;
    };
    // All four must behave as if no threshold had been given: zero, a negative number, a text in
    // place of a number, and none at all.
    const Case cases[] = {
        {"zero", {{"threshold", 0}}, Json::object()},
        {"negative", {{"threshold", -1}}, Json::object()},
        {"text", Json::object(), {{"threshold", "2"}}},
        {"none", Json::object(), Json::object()},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Json payload = k.extra;
        payload["before"] = b;
        payload["after"] = c;
        Json job = change_job(kit, admin, payload, k.stored);
        ASSERT_EQ(job["status"], "succeeded") << job.dump();
        const Json& r = job["result"];
        // The members must be missing altogether; a null would not pass.
        EXPECT_FALSE(r.contains("increase") || r.contains("decrease") || r.contains("polygons_skipped")) << r.dump();
        EXPECT_TRUE(r["polygon_source"].is_null());
        EXPECT_TRUE(r["file"].is_string());
        // One missing cell from each picture makes 2, leaving 1200 − 2 = 1198 valid ones.
        EXPECT_EQ(r["nodata_cells"], 2);
        EXPECT_EQ(r["valid_cells"], 1198);
    }

    // Without registering: figures but neither source; nodata cells are never part of an area.
    Json job = change_job(kit, admin, {{"before", b}, {"after", c}, {"threshold", 10}, {"register_source", false}});
    ASSERT_EQ(job["status"], "succeeded") << job.dump();
    const Json& r = job["result"];
    // Missing cells would disturb these figures if their stored 0 were used: cell (0, 0) would
    // rise by 100 and make 18, and cell (1, 0) would fall by 100 and make 10.
    EXPECT_EQ(r["increase"]["pixels"], 17);
    EXPECT_EQ(r["decrease"]["pixels"], 9);
    EXPECT_TRUE(r["source"].is_null());
    EXPECT_TRUE(r["polygon_source"].is_null());
    EXPECT_TRUE(r["polygons_skipped"].is_null());
    PicturePtr out = change_output(kit, r);
    ASSERT_TRUE(out);
    auto row = sample_window(out, 0, 0, 1);
    ASSERT_TRUE(row);
    // Sampling turns the file's nodata value into NaN, so the first two cells show that the gaps
    // of both pictures reached the written file. The third is a real 100 − 100.
    EXPECT_TRUE(std::isnan((*row)[0]) && std::isnan((*row)[1]));
    EXPECT_EQ((*row)[2], 0.0);
}

TEST(RasterChangeTest, TallyCountsAtTheThresholdAndCutsRuns) {
    ChangeTally tally;
    // A cell counts when it reaches the threshold exactly: 0.1 and −0.1 are in, 0.0999 and −0.0999
    // are out, and so is NaN. That leaves three cells each way, at 2.0 per cell an area of 6.0.
    tally_change_row(tally, 3, {0.1, -0.1, 0.0999, NAN, 0.2, 0.2, -0.0999, -5, -5}, 0.1, 2.0);
    EXPECT_EQ(tally.increase_cells, 3u);
    EXPECT_EQ(tally.decrease_cells, 3u);
    EXPECT_EQ(tally.increase_area_km2, 6.0);
    EXPECT_EQ(tally.decrease_area_km2, 6.0);
    ASSERT_EQ(tally.runs.size(), 4u);
    // Each entry is row, first column, column after the last, and class, with 1 for a rise and 2
    // for a fall. A run ends at a cell that does not count and also where the sign flips, which is
    // why columns 0 and 1 are two runs.
    const std::uint32_t expected[4][4] = {{3, 0, 1, 1}, {3, 1, 2, 2}, {3, 4, 6, 1}, {3, 7, 9, 2}};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(tally.runs[i].row, expected[i][0]);
        EXPECT_EQ(tally.runs[i].start, expected[i][1]);
        EXPECT_EQ(tally.runs[i].end, expected[i][2]);
        EXPECT_EQ(tally.runs[i].cls, expected[i][3]);
    }
    ChangeTally none;
    // Without a threshold no cell can count, however large its difference.
    tally_change_row(none, 0, {5, -5}, std::nullopt, 1.0);
    EXPECT_EQ(none.increase_cells + none.decrease_cells, 0u);
    EXPECT_TRUE(none.runs.empty());

    // The limit: the run that would pass it sets the flag; counts keep growing after it.
    ChangeTally full;
    // Leaves room for a single run. The next row needs three: the first fills the list, the second
    // finds it full and sets the flag.
    full.runs.resize(kMaxChangeRuns - 1);
    tally_change_row(full, 0, {1, -1, 1}, 0.5, 1.0);
    EXPECT_TRUE(full.overflow);
    EXPECT_EQ(full.runs.size(), kMaxChangeRuns);
    tally_change_row(full, 1, {1, 1}, 0.5, 1.0);
    EXPECT_EQ(full.runs.size(), kMaxChangeRuns);
    // Three rises and falls came from the first row as 2 and 1, and the second row adds 2 more
    // rises, although none of its runs could be kept.
    EXPECT_EQ(full.increase_cells, 4u);
    EXPECT_EQ(full.decrease_cells, 1u);

    EXPECT_TRUE(polygons_skipped_message(false, false).is_null());
    EXPECT_EQ(polygons_skipped_message(true, false), "there are too many small changed areas to outline them");
    // When both limits were hit, the message about too many areas wins, since nothing was outlined
    // in that case.
    EXPECT_EQ(polygons_skipped_message(true, true), "there are too many small changed areas to outline them");
    EXPECT_EQ(polygons_skipped_message(false, true),
              "there are more than 100000 changed areas; only the 100000 largest were outlined");
}

TEST(RasterChangeTest, FeaturesAreBoundedAndUnplaceableOutlinesLeftOut) {
    const Picture geo = change_picture(40, 30, {0.001, 0, 10, 0, -0.001, 50});
    // Builds a closed ring around one cell in cell coordinates, where y grows downwards. It starts
    // at the lower left, so the point at index 3 is the upper-left corner (x, y).
    auto square = [](double x, double y, std::uint8_t cls, std::uint64_t cells) {
        ClassPolygon p;
        p.rings = {{{x, y + 1}, {x + 1, y + 1}, {x + 1, y}, {x, y}, {x, y + 1}}};
        p.cells = cells;
        p.cls = cls;
        return p;
    };
    std::vector<ClassPolygon> many(kMaxChangePolygons + 1, square(0, 0, 1, 4));
    // Giving the last square the other class reveals which one the limit cuts off: if the final
    // label is still "increase", the surplus was dropped from the end.
    many.back() = square(5, 5, 2, 4);
    ChangeFeatures capped = collect_change_features(many, geo, CompareWindow{0, 0, 0, 0, 40, 30});
    EXPECT_EQ(capped.features.size(), kMaxChangePolygons);
    EXPECT_TRUE(capped.truncated);
    EXPECT_EQ(capped.features.back().label, "increase");
    // Now exactly at the limit, where everything fits and nothing may be reported as cut.
    many.pop_back();
    ChangeFeatures exact = collect_change_features(many, geo, CompareWindow{0, 0, 0, 0, 40, 30});
    EXPECT_EQ(exact.features.size(), kMaxChangePolygons);
    EXPECT_FALSE(exact.truncated);

    // Columns past 1e5 put eastings near 1e9 m, far beyond what the inverse projection can place.
    const Picture utm = change_picture(200000, 30, {10000, 0, 500000, 0, -10, 5000000}, CrsKind::utm_north, 33);
    // The middle square starts at 500000 + 100000 × 10000 m, about 1e9 m east, and cannot be
    // placed. The window begins at row 3 of the earlier picture, which must be added to every
    // corner.
    ChangeFeatures placed = collect_change_features(
        {square(0, 0, 1, 4), square(100000, 0, 1, 4), square(2, 2, 2, 4)}, utm, CompareWindow{0, 3, 0, 0, 200000, 30});
    // Only the middle square is gone; its neighbours keep their order. Leaving it out is not the
    // same as reaching the limit, so `truncated` has to stay false.
    ASSERT_EQ(placed.features.size(), 2u);
    EXPECT_EQ(placed.features[0].label, "increase");
    EXPECT_EQ(placed.features[1].label, "decrease");
    EXPECT_FALSE(placed.truncated);
    // The window origin is added: the first square starts at row 3 of the picture.
    const Json& first = (*placed.features[0].geometry)["coordinates"][0][3];
    // The square's corner (0, 0) plus the window origin gives cell (0, 3), so converting that
    // point with no offset must produce the very same position.
    EXPECT_EQ(first, ring_to_lonlat(std::vector<std::array<double, 2>>{{0.0, 3.0}}, 0, 0, utm)[0]);
}

// Two matters of the written file: a real difference that happens to equal the nodata value, and
// the position of a result that covers only part of the earlier picture.
TEST(RasterChangeTest, NearNodataDifferenceStaysAValueAndAWindowKeepsItsPlace) {
    TestKit kit = change_kit();
    Context admin = kit_admin_context(kit);
    const std::string b = change_upload(kit, "b.tif", change_spec(8, 6, [](std::uint32_t c, std::uint32_t r) {
                                            return c == 0 && r == 0 ? 10000.0 : 7.0;
                                        }));
    const std::string a = change_upload(kit, "a.tif", change_spec(8, 6, [](std::uint32_t c, std::uint32_t r) {
                                            return c == 0 && r == 0 ? 1.0 : 7.0;
                                        }));
    Json job = change_job(kit, admin, {{"before", b}, {"after", a}});
    ASSERT_EQ(job["status"], "succeeded") << job.dump();
    // The corner gives 1 − 10000 = −9999. The statistics keep that true value, and the cell still
    // counts as valid.
    EXPECT_EQ(job["result"]["min"], -9999.0);
    EXPECT_EQ(job["result"]["nodata_cells"], 0);
    PicturePtr out = change_output(kit, job["result"]);
    ASSERT_TRUE(out);
    auto row = sample_window(out, 0, 0, 1);
    ASSERT_TRUE(row);
    // In the file the value moves to the next float towards zero, the smallest step that keeps the
    // cell from being read as missing.
    EXPECT_EQ((*row)[0], static_cast<double>(std::nextafter(-9999.0f, 0.0f)));

    // A later picture 3 cells east and 2 south: the difference starts at the earlier picture's cell (3, 2).
    const std::string shifted = change_upload(kit, "s.tif", change_spec(8, 6, [](std::uint32_t, std::uint32_t) {
                                                  return 9.0;
                                              }, 10.003, 49.998));
    Json win = change_job(kit, admin, {{"before", b}, {"after", shifted}});
    ASSERT_EQ(win["status"], "succeeded") << win.dump();
    // The overlap is 8 − 3 = 5 columns by 6 − 2 = 4 rows, 20 cells in all.
    EXPECT_EQ(win["result"]["compared_cells"], 20);
    PicturePtr part = change_output(kit, win["result"]);
    ASSERT_TRUE(part);
    EXPECT_EQ(part->levels[0].width, 5u);
    EXPECT_EQ(part->levels[0].height, 4u);
    // One tiepoint is six numbers: a raster position, then the place on the ground. Entries 3 and
    // 4 are the longitude and latitude of the overlap's upper-left corner, not those of the
    // earlier picture.
    ASSERT_EQ(part->tiepoints.size(), 6u);
    EXPECT_NEAR(part->tiepoints[3], 10.003, 1e-12);
    EXPECT_NEAR(part->tiepoints[4], 49.998, 1e-12);
    // Every shared cell is 9 − 7 = 2. The earlier picture's corner of 10000 lies outside the
    // window; reading from the wrong offset would bring in 9 − 10000.
    EXPECT_EQ(win["result"]["min"], 2.0);
    EXPECT_EQ(win["result"]["max"], 2.0);
    auto meta = get_doc(admin, "sources", win["result"]["source"].get<std::string>())->data["meta"];
    EXPECT_EQ(meta["width"], 5);
    EXPECT_EQ(meta["height"], 4);
}

TEST(RasterChangeTest, TooManyStretchesAreCountedButNotOutlined) {
    TestKit kit = change_kit();
    Context admin = kit_admin_context(kit);
    const std::string b = change_upload(kit, "b.tif", change_spec(2001, 1000, [](std::uint32_t, std::uint32_t) {
                                            return 10.0;
                                        }));
    const std::string a = change_upload(kit, "a.tif", change_spec(2001, 1000, [](std::uint32_t c, std::uint32_t) {
                                            // Neighbouring columns change in opposite directions,
                                            // so no two cells join into one run. That makes 2001 ×
                                            // 1000 = 2,001,000 runs, more than the tally keeps.
                                            return c % 2 == 0 ? 11.0 : 9.0;
                                        }));
    Json job = change_job(kit, admin, {{"before", b}, {"after", a}, {"threshold", 0.5}});
    ASSERT_EQ(job["status"], "succeeded") << job.dump();
    const Json& r = job["result"];
    EXPECT_EQ(r["polygons_skipped"], "there are too many small changed areas to outline them");
    // Columns 0 to 2000 hold 1001 even and 1000 odd numbers. The counts stay complete even though
    // the list of runs was cut short.
    EXPECT_EQ(r["increase"]["pixels"], 1001 * 1000);
    EXPECT_EQ(r["decrease"]["pixels"], 1000 * 1000);
    EXPECT_TRUE(r["polygon_source"].is_null());
    // Giving up the outlines does not give up the difference itself, which is still registered as
    // a source.
    EXPECT_TRUE(r["source"].is_string());
}

TEST(RasterChangeTest, WorkIsChargedAndGivenBackWhenCancelled) {
    TestKit kit = change_kit(true);
    Context admin = kit_admin_context(kit);
    give_credits(kit, kit.org, 10);
    const std::string b = change_upload(kit, "b.tif", change_spec(2000, 1000, [](std::uint32_t, std::uint32_t) {
                                            return 100.0;
                                        }));
    // Balance and ledger size are taken after the credits and the upload, so the checks below see
    // only what the jobs add.
    const double start = kit_balance(kit, kit.org);
    const std::size_t before = ledger_docs(kit, kit.org).size();
    Json ok = change_job(kit, admin, {{"before", b}, {"after", b}, {"register_source", false}});
    ASSERT_EQ(ok["status"], "succeeded") << ok.dump();
    auto rows = ledger_docs(kit, kit.org);
    // A finished job leaves a single entry. The price follows the compared area once, two
    // megapixels, and not the sum of both inputs.
    ASSERT_EQ(rows.size(), before + 1);
    EXPECT_EQ(rows.back().data["reason"], "Raster calculation");
    EXPECT_EQ(rows.back().data["delta"], -1.0);  // two megapixels at 0.5
    EXPECT_EQ(rows.back().data["ref"], ok["id"]);

    // Cancelled once the first strip was written: the second strip's progress call notices it.
    ASSERT_TRUE(db_run_statement(*kit.engine->db,
                                 "CREATE TRIGGER change_cancel AFTER UPDATE ON docs WHEN new.kind='jobs' AND "
                                 "json_extract(new.data,'$.message')='Comparing the pictures' BEGIN UPDATE docs SET "
                                 "data=json_set(data,'$.status','cancelling') WHERE id=new.id; END",
                                 {})
                    .ok());
    // The job runs to its end inside this call, so the test has no moment to cancel it from
    // outside; the trigger does so from within the job's own progress update.
    Json cancelled = change_job(kit, admin, {{"before", b}, {"after", b}, {"register_source", false}});
    // Removed at once, so that no later write to a job document can be turned into a cancellation.
    ASSERT_TRUE(db_run_statement(*kit.engine->db, "DROP TRIGGER change_cancel", {}).ok());
    EXPECT_EQ(cancelled["status"], "cancelled") << cancelled.dump();
    rows = ledger_docs(kit, kit.org);
    // Three entries since the start: the first job's charge, the second job's charge and its
    // refund. A charge is never erased, it is balanced by an entry of its own.
    ASSERT_EQ(rows.size(), before + 3);
    EXPECT_EQ(rows.back().data["kind"], "refund");
    EXPECT_EQ(rows.back().data["reason"], "Raster calculation did not finish");
    EXPECT_EQ(rows.back().data["ref"], cancelled["id"]);
    // The cancelled job cancels out to zero, so only the credit for the finished one is gone.
    EXPECT_EQ(kit_balance(kit, kit.org), start - 1.0);
}
