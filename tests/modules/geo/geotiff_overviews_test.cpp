// The zoomed-out copy job and its records on the kit's real engine: what it builds, when it builds nothing,
// the methods, the chunked walk of tall strips, cancelling, replacing an older copy and what it never deletes.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <future>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "kernel/engine/access.h"
#include "kernel/engine/create.h"
#include "kernel/engine/engine.h"
#include "kernel/engine/list.h"
#include "kernel/engine/statements.h"
#include "kernel/engine/write.h"
#include "kernel/files/file_store.h"
#include "kernel/jobs/job_context.h"
#include "kernel/jobs/queue.h"
#include "kernel/registry/commands.h"
#include "kernel/testkit/run_now.h"
#include "kernel/testkit/testkit.h"
#include "modules/geo/geotiff.h"
#include "modules/geo/geotiff_overviews.h"
#include "modules/geo/geotiff_read.h"
#include "modules/geo/geotiff_sidecar.h"
#include "tests/support/geotiff_fixture.h"
#include "tests/support/process.h"

using namespace vuo;
using namespace vuo::testing;

namespace {

// The sources kind arrives with its own area; until then a stand-in with the fields read here.
void overviews_register_sources(Registry& reg) {
    if (reg.resource("sources")) return;
    add_resource(reg, resource_fields(new_resource("sources", "source", "Sources"),
                                      {required(text_field("name")), text_field("kind"), text_field("file"),
                                       text_field("format"), json_field("bbox"), text_field("status"),
                                       json_field("meta")}));
}

// One test's surroundings: an engine with an admin caller, plus a scratch folder for the fixtures
// before they are uploaded. Members are built in the order declared, so kit must stay above admin,
// which is made from it.
struct OverviewsKit {
    TestKit kit = start_test_kit(overviews_register_sources, [](Config& c) { c.max_upload_mb = 512; });
    Context admin = kit_admin_context(kit);
    std::filesystem::path dir = make_temp_folder("vuo-overviews-");
    ~OverviewsKit() {
        // The error_code overload keeps a failed removal from throwing out of the destructor,
        // which would end the whole test program.
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    std::string path(const std::string& name) const { return (dir / name).string(); }
};

// EPSG:3857, 10 m pixels, upper-left (0, 10000), tiled 256 × 256, values 1 + (col + row) mod 250.
FixtureSpec overviews_spec(std::uint32_t width, std::uint32_t height) {
    FixtureSpec s;
    s.width = width;
    s.height = height;
    s.pixel_scale = {10, 10, 0};
    s.tiepoints = {0, 0, 0, 0, 10000, 0};
    s.geo_keys = geo_keys_projected(3857);
    // The wrap at 250 keeps values within 1 to 250, so they fit an 8-bit sample and never reach 0.
    // Neighbouring cells differ, so a shifted or wrongly folded copy shows up in the samples.
    s.value = [](std::uint32_t, std::uint32_t c, std::uint32_t r) { return 1.0 + double((c + r) % 250); };
    return s;
}

// Writes the fixture into the scratch folder and stores its bytes as an upload by ctx. The written
// file stays behind, so a test can later compare the stored bytes with it. A refused upload marks
// the test failed and gives an empty id.
std::string overviews_upload(OverviewsKit& k, const Context& ctx, const std::string& name, const FixtureSpec& spec) {
    write_geotiff(k.path(name), spec);
    auto doc = store_file_bytes(ctx, name, "", read_file_bytes(k.path(name)), "upload");
    EXPECT_TRUE(doc) << doc.error().message;
    return doc ? doc->id : "";
}

// Queues the job as ctx, runs the queue in this thread and returns the finished job's data with
// its id added. When queueing is refused there is no job: the returned object then holds just
// "queued" with the error text, so callers look for that key to tell a refusal from a job that ran
// and failed.
Json overviews_run(OverviewsKit& k, const Context& ctx, const Json& payload) {
    auto job = enqueue_job(ctx, "geo.overviews", "", payload, std::nullopt, false);
    if (!job) return Json{{"queued", job.error().message}};
    auto ran = run_jobs_now(k.kit);
    EXPECT_TRUE(ran) << ran.error().message;
    // Read back as the admin, whoever queued the job, so the caller's own rights do not decide
    // whether the test sees the outcome.
    auto doc = get_doc(k.admin, "jobs", job->id);
    EXPECT_TRUE(doc);
    Json data = doc->data;
    data["id"] = job->id;
    return data;
}

// A failed count gives -1, which no real count can be.
std::int64_t overviews_count(OverviewsKit& k, const std::string& kind) {
    auto n = count_docs(*k.kit.engine, kind, std::nullopt);
    return n ? *n : -1;
}

Json overviews_file(OverviewsKit& k, const std::string& id) {
    auto doc = get_doc(k.admin, "files", id);
    EXPECT_TRUE(doc) << id;
    return doc ? doc->data : Json();
}

// Opens the bytes the store holds for the id, not the fixture in the scratch folder. It can return
// a null picture after marking the test failed, so a caller that goes on to use the picture should
// assert it first.
PicturePtr overviews_open(OverviewsKit& k, const std::string& id) {
    auto path = stored_file_path(k.admin, id);
    EXPECT_TRUE(path);
    auto p = open_picture(path->string());
    EXPECT_TRUE(p) << p.error().message;
    return p ? *p : nullptr;
}

// Reads one sample of level 0, the full size of that file. Each call makes its own reader, which
// is fine for a few cells; loops over many cells do better with one shared reader. The -1 for a
// failed read is a value no fixture in these tests holds.
double overviews_sample(const PicturePtr& p, std::uint32_t band, std::uint32_t col, std::uint32_t row) {
    BlockReader r = new_block_reader(p, 0);
    auto v = read_sample(r, band, col, row);
    EXPECT_TRUE(v);
    return v ? *v : -1;
}

// Tells whether an unfinished file is left in the kit's tmp folder. If the folder cannot be
// opened, the iterator starts at its end and the answer is no.
bool overviews_part_files(OverviewsKit& k) {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(k.kit.folder / "tmp", ec))
        if (e.path().extension() == ".part") return true;
    return false;
}

// Follows one build from the upload to the file on disk: 3000 × 1000 at factor 2 gives a copy of
// 1500 × 500. The job result, both file records, the levels, the placement and one averaged cell
// are checked in turn.
TEST(GeotiffOverviewsTest, BuildsRecordsAndNamesTheCopy) {
    OverviewsKit k;
    std::string upload = k.path("huge.tif");
    std::string huge = overviews_upload(k, k.admin, "huge.tif", overviews_spec(3000, 1000));
    // The note is there to show that the job adds its keys to the picture's meta instead of
    // replacing it. The sensitivity is set to a known value, which the copy's record is then
    // expected to have.
    ASSERT_TRUE(update_doc(k.admin, "files", huge, {{"meta", {{"note", "kept"}}}, {"sensitivity", 0}}));
    Json job = overviews_run(k, k.admin, {{"file", huge}});
    ASSERT_EQ(job["status"], "succeeded") << job.dump();
    Json result = job["result"];
    std::string copy = result.value("overview_file", "");
    // The whole object is compared, so an extra or missing key fails too. The copy's id is not
    // known beforehand and is taken from the result itself; a result without it would not match,
    // because the expected object has the key.
    EXPECT_EQ(result, (Json{{"built", true}, {"factor", 2}, {"height", 500}, {"levels", 4}, {"method", "average"},
                            {"overview_file", copy}, {"width", 1500}}));
    Json c = overviews_file(k, copy);
    EXPECT_EQ(c["name"], "huge overview.tif");
    EXPECT_EQ(c["mime"], "image/tiff");
    EXPECT_EQ(c["origin"], "overview");
    EXPECT_EQ(c["meta"], (Json{{"factor", 2}, {"method", "average"}, {"overview_of", huge}}));
    EXPECT_EQ(c["sensitivity"], 0);
    Json p = overviews_file(k, huge);
    EXPECT_EQ(p["meta"], (Json{{"note", "kept"}, {"overview_file", copy}, {"overview_method", "average"}}));

    PicturePtr pic = overviews_open(k, copy);
    ASSERT_TRUE(pic);
    ASSERT_EQ(pic->levels.size(), 4u);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes;
    for (const auto& l : pic->levels) sizes.emplace_back(l.width, l.height);
    // Sizes halve with odd sides rounded up, 375 × 125 becoming 188 × 63, and stop once both sides
    // are 256 or less.
    EXPECT_EQ(sizes, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{1500, 500}, {750, 250}, {375, 125}, {188, 63}}));
    // The copy's pixels are twice as large; its corner is the picture's.
    auto orig = overviews_open(k, huge);
    EXPECT_DOUBLE_EQ(pic->transform[0], 2 * orig->transform[0]);
    EXPECT_DOUBLE_EQ(pic->transform[4], 2 * orig->transform[4]);
    EXPECT_DOUBLE_EQ(pic->transform[2], orig->transform[2]);
    EXPECT_DOUBLE_EQ(pic->transform[5], orig->transform[5]);
    // Cell (r, c) averages the four values 1 + (2c + 2r + {0, 1, 1, 2}) mod 250 (no wrap at (10, 7)).
    EXPECT_EQ(overviews_sample(pic, 0, 10, 7), 1 + (20 + 14 + 1));
    // The picture's bytes are untouched.
    auto blob = stored_file_path(k.admin, huge);
    EXPECT_EQ(read_file_bytes(blob->string()), read_file_bytes(upload));
    // gdal reads the copy with the same sizes.
    auto info = run_shell("gdalinfo " + shell_quote(stored_file_path(k.admin, copy)->string()) + " 2>&1");
    // gdalinfo names the first image as the size and the smaller ones as overviews, so these two
    // lines show that another reader takes the file as one picture with three reduced levels.
    EXPECT_NE(info.out.find("Size is 1500, 500"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("Overviews: 750x250, 375x125, 188x63"), std::string::npos) << info.out;
}

// Separates two kinds of outcome. A picture that needs no copy ends in a succeeded job with built
// false and a reason; a file that cannot be shrunk at all ends in a failed job with an error. A
// caller without the right to queue gets no job.
TEST(GeotiffOverviewsTest, ReasonsForBuildingNothingAndRefusals) {
    OverviewsKit k;
    std::string small = overviews_upload(k, k.admin, "small.tif", overviews_spec(2048, 1000));
    FixtureSpec with_levels = overviews_spec(4000, 4000);
    // Adds a second, half-size image to the same file, which is what makes the job see built-in
    // levels. At 4000 pixels the picture is long enough that its size alone would not stop the
    // build.
    with_levels.images = {FixtureImage{2000, 2000}};
    std::string levels = overviews_upload(k, k.admin, "levels.tif", with_levels);
    std::string big = overviews_upload(k, k.admin, "big.tif", overviews_spec(2049, 1000));
    auto dem = store_file_bytes(k.admin, "dem.asc", "", "ncols 2\nnrows 1\nxllcorner 0\nyllcorner 0\ncellsize 1\n1 2\n", "upload");
    // The upper-case extension still counts as a TIFF name, so this file gets past the name check
    // and is turned down for its contents, with a different message from the grid file's.
    auto fake = store_file_bytes(k.admin, "x.TIF", "", "a,b\n1,2\n", "upload");
    ASSERT_TRUE(dem && fake);

    // Counted after the uploads, so any later difference comes from copies the jobs have stored.
    const std::int64_t files = overviews_count(k, "files");
    struct Case {
        const char* name;
        std::string file;
        std::string method;
        const char* reason;
        const char* error;
    } cases[] = {
        {"2048 long", small, "auto", "This picture is 2048 pixels or less on its long side, so the map shows it well "
                                     "without a zoomed-out copy.", nullptr},
        {"levels inside", levels, "average", "This picture already has zoomed-out copies built in.", nullptr},
        {"grid file", dem->id, "auto", nullptr, "A zoomed-out copy can only be made from a GeoTIFF picture (a .tif file)."},
        {"named like a tiff", fake->id, "auto", nullptr,
         "This file is named like a TIFF picture but is not one. Check it and upload it again."},
    };
    for (const auto& c : cases) {
        Json job = overviews_run(k, k.admin, {{"file", c.file}, {"method", c.method}});
        // Exactly one of reason and error is set in each case, and which one it is decides the job
        // state expected.
        if (c.reason) {
            ASSERT_EQ(job["status"], "succeeded") << c.name << job.dump();
            EXPECT_EQ(job["result"], (Json{{"built", false}, {"reason", c.reason}})) << c.name;
        } else {
            ASSERT_EQ(job["status"], "failed") << c.name << job.dump();
            EXPECT_EQ(job["error"], c.error) << c.name;
        }
    }
    // None of the four runs may leave a file record behind, neither the succeeded ones nor the
    // failed ones.
    EXPECT_EQ(overviews_count(k, "files"), files);

    // 2049 pixels builds with factor 2; a second run with the same method, or auto, finds it.
    Json first = overviews_run(k, k.admin, {{"file", big}});
    ASSERT_EQ(first["status"], "succeeded") << first.dump();
    // The odd width is rounded up: 2049 / 2 is 1024.5, so the copy is 1025 wide and the last
    // column is kept.
    EXPECT_EQ(first["result"]["width"], 1025);
    // The first run named no method. Both names find its copy because auto settles on average for
    // this picture, and the settled method is what gets compared.
    for (const char* method : {"auto", "average"}) {
        Json again = overviews_run(k, k.admin, {{"file", big}, {"method", method}});
        EXPECT_EQ(again["result"], (Json{{"built", false}, {"reason", "This picture already has a zoomed-out copy."}}));
    }
    EXPECT_EQ(overviews_count(k, "files"), files + 1);

    // The missing field is caught while queueing, so the message comes back under "queued" and no
    // job runs.
    EXPECT_EQ(overviews_run(k, k.admin, Json::object())["queued"], "job geo.overviews: \"file\" is required");
    Context viewer = kit_user_context(k.kit, {"viewer"});
    // The viewer is turned away at the queue. Whether a copy already exists plays no part, as the
    // job that would look for it never starts.
    Json refused = overviews_run(k, viewer, {{"file", big}});
    EXPECT_TRUE(refused.contains("queued")) << refused.dump();
}

TEST(GeotiffOverviewsTest, AutoPicksNearestOnlyForAClassMap) {
    OverviewsKit k;
    std::string classes = overviews_upload(k, k.admin, "classes.tif", overviews_spec(2100, 600));
    // Nothing in the picture's bytes says that its values are class numbers. The job learns it
    // from a source that refers to this file and has class_map as its meta kind, so this document
    // has to exist before the job runs.
    ASSERT_TRUE(create_doc(k.admin, "sources", {{"name", "Land cover"}, {"kind", "raster"}, {"file", classes},
                                                {"meta", {{"kind", "class_map"}}}}));
    Json job = overviews_run(k, k.admin, {{"file", classes}});
    ASSERT_EQ(job["status"], "succeeded") << job.dump();
    EXPECT_EQ(job["result"]["method"], "nearest");
    PicturePtr copy = overviews_open(k, job["result"]["overview_file"]);
    PicturePtr pic = overviews_open(k, classes);
    const std::uint32_t f = job["result"]["factor"];
    // Nearest takes the upper-left sample of each block of f × f cells, so cell (c, r) equals the
    // picture's (c * f, r * f). At factor 2 an average would be one higher away from the wrap, for
    // example 35, 36, 36, 37 giving 36 instead of 35. The uneven steps spread the checks over the
    // picture.
    for (std::uint32_t r = 0; r < copy->levels[0].height; r += 37)
        for (std::uint32_t c = 0; c < copy->levels[0].width; c += 53)
            ASSERT_EQ(overviews_sample(copy, 0, c, r), overviews_sample(pic, 0, c * f, r * f)) << r << " " << c;

    // Without the source, and for u16 or three bands: average.
    std::string plain = overviews_upload(k, k.admin, "plain.tif", overviews_spec(2100, 600));
    FixtureSpec wide = overviews_spec(2100, 600);
    wide.bits = 16;
    std::string u16 = overviews_upload(k, k.admin, "u16.tif", wide);
    FixtureSpec rgb = overviews_spec(2100, 600);
    rgb.bands = 3;
    rgb.photometric = 2;
    std::string three = overviews_upload(k, k.admin, "rgb.tif", rgb);
    // These share the size and pixel pattern of the class map, so the missing source, the wider
    // samples or the extra bands must account for the other choice.
    for (const auto& id : {plain, u16, three}) {
        Json j = overviews_run(k, k.admin, {{"file", id}});
        ASSERT_EQ(j["status"], "succeeded") << j.dump();
        EXPECT_EQ(j["result"]["method"], "average");
    }
}

// Missing samples, marked by a nodata value in one picture and by NaN in the other, must not pull
// an average down or spread into it. A block with nothing valid stays missing in the copy.
TEST(GeotiffOverviewsTest, AveragesSkipNodataAndNaN) {
    OverviewsKit k;
    // Nodata 0 everywhere left of column 100; the first cells take the nodata value.
    FixtureSpec nod = overviews_spec(2100, 300);
    nod.nodata = "0";
    // Right of column 100 this is a checkerboard of 9 and 0, so each 2 × 2 block there has two
    // nines and two nodata cells. The mean of the valid ones is 9; counting the zeros would give
    // 4.5.
    nod.value = [](std::uint32_t, std::uint32_t c, std::uint32_t r) { return c < 100 ? 0.0 : (c + r) % 2 ? 9.0 : 0.0; };
    std::string a = overviews_upload(k, k.admin, "nodata.tif", nod);
    FixtureSpec flt = overviews_spec(2100, 300);
    flt.bits = 32;
    flt.format = 3;
    // No nodata value is set here, so NaN alone marks the missing cells. Copy column 3 covers
    // picture columns 6 and 7, which are NaN throughout, and column 60 covers 120 and 121, which
    // are 2.5.
    flt.value = [](std::uint32_t, std::uint32_t c, std::uint32_t) {
        return c < 100 ? std::numeric_limits<double>::quiet_NaN() : 2.5;
    };
    std::string b = overviews_upload(k, k.admin, "float.tif", flt);
    Json ja = overviews_run(k, k.admin, {{"file", a}});
    Json jb = overviews_run(k, k.admin, {{"file", b}});
    ASSERT_EQ(ja["status"], "succeeded") << ja.dump();
    ASSERT_EQ(jb["status"], "succeeded") << jb.dump();
    PicturePtr ca = overviews_open(k, ja["result"]["overview_file"]);
    PicturePtr cb = overviews_open(k, jb["result"]["overview_file"]);
    EXPECT_EQ(overviews_sample(ca, 0, 3, 3), 0);  // the nodata value
    EXPECT_EQ(overviews_sample(ca, 0, 60, 3), 9);  // only the valid samples count
    EXPECT_TRUE(std::isnan(overviews_sample(cb, 0, 3, 3)));
    EXPECT_EQ(overviews_sample(cb, 0, 60, 3), 2.5);
}

// The same pixels are stored in three layouts. Tiles and one full-width strip must give the same
// copy, while two blocks side by side, each as tall as the picture, are refused.
TEST(GeotiffOverviewsTest, OneTallStripIsBuiltInChunks) {
    OverviewsKit k;
    // Factor 2: the whole strip would need 1500 rows × 2048 cells × 12 bytes, above 32 MiB.
    FixtureSpec tiled = overviews_spec(4096, 3000);
    // The sum comes to 36,864,000 bytes against a limit of 33,554,432, so this strip cannot be
    // folded in one go and has to take the chunked path.
    FixtureSpec strip = tiled;
    strip.tiled = false;
    strip.rows_per_strip = 3000;
    FixtureSpec columns = tiled;
    columns.tile_width = 2048;  // two blocks across, each as tall as the picture
    // TIFF tile sides must be multiples of 16, so the 3000 rows are rounded up to 3008 and one
    // tile still covers the full height.
    columns.tile_height = 3008;
    std::string t = overviews_upload(k, k.admin, "tiled.tif", tiled);
    std::string s = overviews_upload(k, k.admin, "strip.tif", strip);
    std::string c = overviews_upload(k, k.admin, "columns.tif", columns);
    Json jt = overviews_run(k, k.admin, {{"file", t}});
    Json js = overviews_run(k, k.admin, {{"file", s}});
    ASSERT_EQ(jt["status"], "succeeded") << jt.dump();
    ASSERT_EQ(js["status"], "succeeded") << js.dump();
    // Collects every fifth column of every seventh row of the copy as a string, so two copies can
    // be compared in one check. The cast to char loses nothing because the samples are 8-bit whole
    // numbers.
    auto bytes_of = [&](const Json& j) {
        PicturePtr p = overviews_open(k, j["result"]["overview_file"]);
        std::string out;
        BlockReader r = new_block_reader(p, 0);
        for (std::uint32_t row = 0; row < p->levels[0].height; row += 7)
            for (std::uint32_t col = 0; col < p->levels[0].width; col += 5) out += char(*read_sample(r, 0, col, row));
        return out;
    };
    EXPECT_EQ(jt["result"]["factor"], 2);
    EXPECT_EQ(js["result"]["factor"], 2);
    // Equal samples show that the borders between chunks leave no mark: no row is lost, doubled or
    // averaged with the wrong partner.
    EXPECT_EQ(bytes_of(jt), bytes_of(js));
    Json jc = overviews_run(k, k.admin, {{"file", c}});
    ASSERT_EQ(jc["status"], "failed") << jc.dump();
    EXPECT_EQ(jc["error"],
              "This picture is stored in blocks that are too tall to shrink within the memory limit. Re-save it as a "
              "tiled GeoTIFF.");
}

// Drives the job by hand instead of through the runner, so that a cancel can be placed before the
// build and the progress record can be read between steps.
TEST(GeotiffOverviewsTest, ProgressAndCancel) {
    OverviewsKit k;
    std::string huge = overviews_upload(k, k.admin, "huge.tif", overviews_spec(3000, 1000));
    const std::int64_t files = overviews_count(k, "files");

    // Claimed as a worker would; a cancel asked for before the build is noticed at its first report.
    auto job = enqueue_job(k.admin, "geo.overviews", "", {{"file", huge}}, std::nullopt, false);
    ASSERT_TRUE(job);
    auto claimed = claim_next_job(*k.kit.engine->db, now_text());
    ASSERT_TRUE(claimed && *claimed);
    // The order matters: the job is claimed first, so it is already running when the cancel comes,
    // and the job code itself has to notice the request.
    ASSERT_TRUE(cancel_job_now(*k.kit.engine, job->id));
    // Made from the claimed document, the way a worker would start the job, so run_overviews_job
    // can be called directly and its error inspected.
    JobContext jc{k.admin, **claimed};
    auto r = run_overviews_job(jc);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "the job was cancelled");
    // A cancelled run must leave nothing: no stored file, and no half-written one in the tmp
    // folder.
    EXPECT_EQ(overviews_count(k, "files"), files);
    EXPECT_FALSE(overviews_part_files(k));

    // A run left to finish: its last report, before the job system's end state, is the save.
    auto second = enqueue_job(k.admin, "geo.overviews", "", {{"file", huge}}, std::nullopt, false);
    ASSERT_TRUE(second);
    auto running = claim_next_job(*k.kit.engine->db, now_text());
    ASSERT_TRUE(running && *running);
    JobContext run{k.admin, **running};
    auto picture = overviews_open(k, huge);
    // Calls the build step alone, which leaves the record as it stands before saving. Its progress
    // has to stay below 0.95 so that the later save report of 0.97 never moves backwards.
    auto built = build_overview_copy(run, picture, OverviewMethod::average);
    ASSERT_TRUE(built) << built.error().message;
    auto mid = get_doc(k.admin, "jobs", second->id);
    EXPECT_LT(mid->data["progress"].get<double>(), 0.95);
    EXPECT_EQ(mid->data["message"], "Building the zoomed-out copy");
    // The same claimed job is now run in full and builds the copy again. Since no runner closes
    // the job afterwards, the record still shows the last report the job itself made.
    auto done = run_overviews_job(run);
    ASSERT_TRUE(done) << done.error().message;
    auto last = get_doc(k.admin, "jobs", second->id);
    EXPECT_EQ(last->data["progress"], 0.97);
    EXPECT_EQ(last->data["message"], "Saving the zoomed-out copy");
}

// The job may delete an earlier copy only when that file is recorded as a copy of this very
// picture. The cases move from a proper copy, through one with lost bytes, to records that point
// at unrelated files.
TEST(GeotiffOverviewsTest, ReplacesItsOwnEarlierCopyOnly) {
    OverviewsKit k;
    std::string huge = overviews_upload(k, k.admin, "huge.tif", overviews_spec(3000, 1000));
    Json a = overviews_run(k, k.admin, {{"file", huge}});
    std::string copy_a = a["result"]["overview_file"];
    // The path has to be fetched now, because the next run deletes the record it is looked up
    // from.
    std::string blob_a = stored_file_path(k.admin, copy_a)->string();
    // Asking for another method is what forces a new build here; the same method would find the
    // existing copy and build nothing.
    Json b = overviews_run(k, k.admin, {{"file", huge}, {"method", "nearest"}});
    ASSERT_EQ(b["status"], "succeeded") << b.dump();
    std::string copy_b = b["result"]["overview_file"];
    EXPECT_EQ(overviews_file(k, huge)["meta"], (Json{{"overview_file", copy_b}, {"overview_method", "nearest"}}));
    auto gone = get_doc(k.admin, "files", copy_a);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().kind, ErrorKind::not_found);
    // Deleting the copy takes its bytes away as well as its record, so replaced copies do not pile
    // up on disk.
    EXPECT_FALSE(std::filesystem::exists(blob_a));

    // A recorded copy whose blob was removed by hand counts as none: built, recorded, nothing deleted.
    std::filesystem::remove(stored_file_path(k.admin, copy_b)->string());
    const std::int64_t files = overviews_count(k, "files");
    Json c = overviews_run(k, k.admin, {{"file", huge}, {"method", "nearest"}});
    ASSERT_EQ(c["status"], "succeeded") << c.dump();
    // One file more means the new copy was added while the old record, now without bytes, stayed
    // where it was.
    EXPECT_EQ(overviews_count(k, "files"), files + 1);
    EXPECT_TRUE(get_doc(k.admin, "files", copy_b));

    // The record pointing at another picture, or at the picture itself: neither is deleted.
    std::string other = overviews_upload(k, k.admin, "other.tif", overviews_spec(600, 600));
    std::string other_bytes = read_file_bytes(stored_file_path(k.admin, other)->string());
    // With an empty meta this file has no overview_of naming the picture, which is the mark that
    // the job's own copies carry.
    ASSERT_TRUE(update_doc(k.admin, "files", other, {{"meta", Json::object()}}));
    for (const std::string& target : {other, huge}) {
        // Points the picture's record at a file that is not its copy. When the target is the
        // picture itself, deleting whatever the record names would destroy the upload.
        ASSERT_TRUE(update_doc(k.admin, "files", huge, {{"meta", {{"overview_file", target}}}}));
        Json run = overviews_run(k, k.admin, {{"file", huge}, {"method", "nearest"}});
        ASSERT_EQ(run["status"], "succeeded") << run.dump();
        EXPECT_EQ(run["result"]["built"], true);
        std::string log = run["logs"].dump();
        // Keeping the file is reported in the job's log with its id, so someone can find out why
        // an old file is still there.
        EXPECT_NE(log.find("the earlier zoomed-out copy " + target + " was left in place: it is not a copy of this picture"),
                  std::string::npos)
            << log;
        EXPECT_TRUE(get_doc(k.admin, "files", target));
    }
    // A surviving record is not enough: the other picture's bytes must be unchanged and the
    // picture's own must still be on disk.
    EXPECT_EQ(read_file_bytes(stored_file_path(k.admin, other)->string()), other_bytes);
    EXPECT_TRUE(std::filesystem::exists(stored_file_path(k.admin, huge)->string()));
}

TEST(GeotiffOverviewsTest, QueueingFindsTheJobAndQueuesOnceAtATime) {
    OverviewsKit k;
    std::string big = overviews_upload(k, k.admin, "big.tif", overviews_spec(2049, 1000));
    auto doc = get_doc(k.admin, "files", big);
    ASSERT_TRUE(doc);
    std::vector<std::future<bool>> calls;
    // The eight calls run on their own threads to make them overlap. They share doc by reference,
    // so it has to outlive them; the loop below waits for each one before moving on.
    for (int i = 0; i < 8; ++i)
        calls.push_back(std::async(std::launch::async, [&] { return queue_overviews_job(k.admin, *doc, "average"); }));
    for (auto& c : calls) EXPECT_TRUE(c.get());
    auto jobs = list_docs(k.admin, "jobs", add_eq_filter(ListQuery{}, "kind", "geo.overviews"));
    ASSERT_TRUE(jobs);
    // Each call reports success, yet one job exists: a call that finds the same work already
    // waiting counts as queued.
    ASSERT_EQ(jobs->items.size(), 1u);
    EXPECT_EQ(jobs->items[0].data["title"], "Zoomed-out copy of big.tif");
    EXPECT_EQ(jobs->items[0].data["payload"], (Json{{"file", big}, {"method", "average"}}));

    // Viewers may read the picture but not queue: no.
    Context viewer = kit_user_context(k.kit, {"viewer"});
    // Empties the queue first, so the viewer's call cannot be answered by a job that is still
    // waiting.
    ASSERT_TRUE(run_jobs_now(k.kit));
    EXPECT_FALSE(queue_overviews_job(viewer, *doc, "average"));
    // A file document without a name gives the general title.
    Document unnamed = *doc;
    // Erasing the name from a copy leaves the stored record as it was. The general title below
    // therefore shows that the title is made from the document handed in.
    unnamed.data.erase("name");
    EXPECT_TRUE(queue_overviews_job(k.admin, unnamed, "nearest"));
    // The status filter is needed because the job run earlier is still listed under the same kind.
    auto queued = list_docs(k.admin, "jobs", add_eq_filter(add_eq_filter(ListQuery{}, "kind", "geo.overviews"), "status", "queued"));
    ASSERT_EQ(queued->items.size(), 1u);
    EXPECT_EQ(queued->items[0].data["title"], "Zoomed-out copy of a picture");
}

// Covers the link from a picture to its copy without running a job: which recorded values lead to
// a usable copy, who may see it, and how the link is written when the picture's record has changed
// in between.
TEST(GeotiffSidecarTest, RecordsAndFindsUsableCopies) {
    OverviewsKit k;
    std::string pic = overviews_upload(k, k.admin, "pic.tif", overviews_spec(300, 300));
    std::string copy = overviews_upload(k, k.admin, "copy.tif", overviews_spec(150, 150));
    // An assertion inside a lambda leaves the lambda alone, so a failed update is reported but the
    // test carries on.
    auto set_meta = [&](const std::string& id, const Json& meta) {
        auto r = update_doc(k.admin, "files", id, {{"meta", meta}});
        ASSERT_TRUE(r) << r.error().message;
    };
    // Reads the picture afresh, as the admin, on each call. The ctx passed in therefore affects
    // just the lookup of the copy, and a miss cannot come from the caller being unable to read the
    // picture.
    auto found = [&](const Context& ctx) {
        auto doc = get_doc(k.admin, "files", pic);
        return open_overview_sidecar(ctx, *doc);
    };
    set_meta(copy, {{"method", "nearest"}});
    struct Case {
        const char* name;
        Json meta;
    } none[] = {{"meta null", nullptr}, {"overview_file a number", {{"overview_file", 7}}}};
    for (const auto& c : none) {
        set_meta(pic, c.meta);
        EXPECT_FALSE(found(k.admin)) << c.name;
    }
    set_meta(pic, {{"overview_file", copy}});
    ASSERT_TRUE(found(k.admin));
    EXPECT_FALSE(found(k.admin)->averaged);
    EXPECT_EQ(found(k.admin)->file_id, copy);
    // The method is matched exactly. Another spelling, a missing key or a meta that is plain text
    // all leave the copy usable and count as averaged.
    for (const Json& m : {Json{{"method", "NEAREST"}}, Json::object(), Json("x")}) {
        set_meta(copy, m);
        EXPECT_TRUE(found(k.admin)->averaged) << m.dump();
    }
    // A null meta differs from an empty one: the copy is then not found at all. The empty object
    // is put back afterwards so that the next misses are due to the caller.
    set_meta(copy, nullptr);
    EXPECT_FALSE(found(k.admin));
    set_meta(copy, Json::object());
    // Another organisation's caller, or one below the copy's sensitivity, sees none.
    EXPECT_FALSE(found(kit_org_context(k.kit, "Elsewhere")));
    ASSERT_TRUE(update_doc(k.admin, "files", copy, {{"sensitivity", 3}}));
    Context low = kit_user_context(k.kit, {"viewer"});
    EXPECT_FALSE(found(low));
    // Lowered again so that the misses that follow come from the file's bytes and not from its
    // sensitivity.
    ASSERT_TRUE(update_doc(k.admin, "files", copy, {{"sensitivity", 0}}));
    // Its bytes gone, or not a picture at all: none.
    std::string bytes = read_file_bytes(stored_file_path(k.admin, copy)->string());
    std::filesystem::remove(stored_file_path(k.admin, copy)->string());
    EXPECT_FALSE(found(k.admin));
    write_file_bytes(stored_file_path(k.admin, copy)->string(), "not a tiff");
    EXPECT_FALSE(found(k.admin));

    // Recording over a text meta leaves only the two keys; a second record replaces both and keeps the rest.
    set_meta(pic, "x");
    auto doc = get_doc(k.admin, "files", pic);
    ASSERT_TRUE(record_overview_sidecar(k.admin, *doc, copy, false));
    EXPECT_EQ(overviews_file(k, pic)["meta"], (Json{{"overview_file", copy}, {"overview_method", "nearest"}}));
    // The document read before someone else's change: the change is kept (the build between can take minutes).
    auto stale = get_doc(k.admin, "files", pic);
    // This change comes after stale was read. Writing stale's meta back would lose the note, so
    // recording has to merge its two keys into the meta as it is now.
    set_meta(pic, {{"note", "kept"}});
    // Recording stores the id as given; no file called other-copy exists, and the call still
    // succeeds.
    ASSERT_TRUE(record_overview_sidecar(k.admin, *stale, "other-copy", true));
    EXPECT_EQ(overviews_file(k, pic)["meta"],
              (Json{{"note", "kept"}, {"overview_file", "other-copy"}, {"overview_method", "average"}}));
    // A picture deleted meanwhile: not_found.
    ASSERT_TRUE(delete_doc(k.admin, "files", pic));
    // The document in hand still looks complete, so the loss can be noticed only against the
    // store, and the caller is told instead of a record being made again.
    auto lost = record_overview_sidecar(k.admin, *stale, copy, true);
    ASSERT_FALSE(lost);
    EXPECT_EQ(lost.error().kind, ErrorKind::not_found);
}

}  // namespace
