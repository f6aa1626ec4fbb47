// The spectral index job on the kit's real engine: the written picture and source, refusals before any
// charge, names, credits and refunds, levels, cancel, progress, and values that must not turn into nodata.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <cmath>
#include <filesystem>
#include <string>

#include "kernel/engine/access.h"
#include "kernel/engine/engine.h"
#include "kernel/engine/list.h"
#include "kernel/engine/statements.h"
#include "kernel/files/file_store.h"
#include "kernel/jobs/queue.h"
#include "kernel/testkit/run_now.h"
#include "kernel/testkit/testkit.h"
#include "kernel/text.h"
#include "modules/geo/geotiff.h"
#include "modules/geo/geotiff_sample.h"
#include "modules/geo/raster_index.h"
#include "tests/modules/credits/credits_fixture.h"
#include "tests/support/geotiff_fixture.h"

using namespace vuo;
using namespace vuo::testing;

namespace {

// The upload limit starts out generous; tests that need storing to fail set it to 0 later, once
// their scene is uploaded.
TestKit index_kit(bool billing = false) {
    return start_test_kit({}, [billing](Config& c) {
        c.billing = billing;
        c.max_upload_mb = 2048;
    });
}

// Band b of the scene at (c, r); zero (nodata) now and then in bands 3 and 4, both zero at some cells.
double index_scene_value(std::uint32_t band, std::uint32_t c, std::uint32_t r) {
    // Zero in every band at once, for example at (0, 0) and (11, 0). The band argument counts from
    // zero, while formulas such as nd(4,3) count from one, so band 2 below is the 3 of the
    // formula.
    if ((c + r) % 11 == 0) return 0;
    if (band == 2 && (c * 3 + r) % 7 == 0) return 0;
    if (band == 3 && (c + r * 5) % 13 == 0) return 0;
    // At (1, 0) band 4 is 404 + 17 = 421 and band 3 is 303 + 17 = 320, so nd(4,3) is 101 / 741,
    // about 0.136. Values are positive wherever they are not nodata, so the sum in the formula
    // cannot be zero there.
    return double((band + 1) * 101 + c * 17 + r * 29) ;
}

// A geographic picture uploaded as a stored file; answers its id.
std::string index_upload(const TestKit& kit, const std::string& name, FixtureSpec spec) {
    const std::string path = (kit.folder / ("fixture-" + name)).string();
    write_geotiff(path, spec);
    // The fixture goes through the real file store, so the job finds it by id like any upload. A
    // failure is recorded and an empty id returned, because a helper with a result cannot use the
    // ASSERT macros.
    auto doc = store_file_bytes(kit_admin_context(kit), name, "", read_file_bytes(path), "upload");
    EXPECT_TRUE(doc) << doc.error().message;
    return doc ? doc->id : "";
}

// Format 1 is unsigned integer samples, and the nodata text "0" matches the zeros of the scene
// function. The tiepoint puts the picture's top left corner at 10° east, 50° north.
FixtureSpec index_scene_spec(std::uint32_t width = 64, std::uint32_t height = 48) {
    FixtureSpec spec;
    spec.width = width;
    spec.height = height;
    spec.bands = 4;
    spec.bits = 16;
    spec.format = 1;
    spec.tiled = false;
    spec.geo_keys = geo_keys_geographic(4326);
    spec.pixel_scale = {0.1, 0.1, 0};
    spec.tiepoints = {0, 0, 0, 10, 50, 0};
    spec.nodata = "0";
    spec.value = index_scene_value;
    return spec;
}

// Queues the job, runs the queue in place and answers the finished job's data with its id added,
// which ledger checks compare with the row's ref.
Json index_job(const TestKit& kit, const Context& ctx, const Json& payload) {
    auto job = enqueue_job(ctx, "raster.index", "", payload, std::nullopt, false);
    // A refusal while queueing has no job document; the message comes back under "queued", so a
    // check of the status fails instead of passing by accident.
    if (!job) return Json{{"queued", job.error().message}};
    auto ran = run_jobs_now(kit);
    EXPECT_TRUE(ran) << ran.error().message;
    auto doc = get_doc(kit_admin_context(kit), "jobs", job->id);
    EXPECT_TRUE(doc);
    Json data = doc->data;
    data["id"] = job->id;
    return data;
}

std::uint64_t index_count(const TestKit& kit, const std::string& resource) {
    ListQuery q;
    q.limit = 10000;
    auto docs = list_docs(kit_admin_context(kit), resource, q);
    EXPECT_TRUE(docs) << docs.error().message;
    // Uses the total of the listing, not the length of the returned page.
    return docs ? static_cast<std::uint64_t>(docs->total) : 0;
}

// Opens the stored file again, so checks see what was really written. Answers null when it cannot
// be opened, which callers must test first.
PicturePtr index_output(const TestKit& kit, const Json& result) {
    auto path = stored_file_path(kit_admin_context(kit), result["file"].get<std::string>());
    EXPECT_TRUE(path);
    auto pic = open_picture(path->string());
    EXPECT_TRUE(pic) << pic.error().message;
    return pic ? *pic : nullptr;
}

}  // namespace

TEST(RasterIndexJobTest, NormalisedDifferenceOfTwoBandsIsWrittenStoredAndRegistered) {
    TestKit kit = index_kit();
    Context admin = kit_admin_context(kit);
    const std::string scene = index_upload(kit, "scene.tif", index_scene_spec());
    Json job = index_job(kit, admin, {{"picture", scene}, {"index", "nd(4,3)"}});
    ASSERT_EQ(job["status"], "succeeded") << job.dump();
    const Json& r = job["result"];
    std::vector<std::string> keys;
    // Json objects iterate in key order, so the expected list is alphabetical. Comparing it whole
    // also catches an extra or missing key.
    for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"cells", "file", "max", "mean", "min", "nodata_cells", "source",
                                              "valid_cells"}));
    // The expected figures are worked out from the scene function, not from the job's output. A
    // zero in either band makes the cell nodata and keeps it out of the sums.
    std::uint64_t nodata = 0, valid = 0;
    double lo = INFINITY, hi = -INFINITY, sum = 0;
    for (std::uint32_t row = 0; row < 48; ++row)
        for (std::uint32_t c = 0; c < 64; ++c) {
            double b4 = index_scene_value(3, c, row), b3 = index_scene_value(2, c, row);
            if (b4 == 0 || b3 == 0) {
                ++nodata;
                continue;
            }
            double v = (b4 - b3) / (b4 + b3);
            ++valid, sum += v, lo = std::min(lo, v), hi = std::max(hi, v);
        }
    // Makes sure the scene has nodata cells, otherwise the nodata checks below would prove
    // nothing.
    ASSERT_GT(nodata, 0u);
    EXPECT_EQ(r["cells"], 3072);
    EXPECT_EQ(r["nodata_cells"], nodata);
    EXPECT_EQ(r["valid_cells"], valid);
    // The tolerance is finer than a 32-bit float can hold for values around 0.1, so the figures
    // must be gathered from the doubles, before they are narrowed for storing.
    EXPECT_NEAR(r["min"].get<double>(), lo, 1e-12);
    EXPECT_NEAR(r["max"].get<double>(), hi, 1e-12);
    EXPECT_NEAR(r["mean"].get<double>(), sum / valid, 1e-12);

    auto file = get_doc(admin, "files", r["file"].get<std::string>());
    ASSERT_TRUE(file);
    EXPECT_EQ(file->data["name"], "ND(4,3) of scene.tif");
    EXPECT_EQ(file->data["mime"], "image/tiff");
    EXPECT_EQ(file->data["origin"], "raster_index");
    PicturePtr out = index_output(kit, r);
    ASSERT_TRUE(out);
    auto in = open_picture(stored_file_path(admin, scene)->string());
    ASSERT_TRUE(in);
    EXPECT_EQ(out->bands, 1u);
    EXPECT_EQ(out->sample_type, SampleType::f32);
    EXPECT_EQ(out->nodata, -9999.0);
    EXPECT_EQ(out->levels.size(), 1u);
    // The index has the same grid as its input, so scale and tiepoints must carry over exactly.
    EXPECT_EQ(out->pixel_scale, (*in)->pixel_scale);
    EXPECT_EQ(out->tiepoints, (*in)->tiepoints);
    const std::string bytes = read_file_bytes(stored_file_path(admin, r["file"].get<std::string>())->string());
    // The header of a classic little-endian TIFF: "II", then 42 as two bytes. The explicit length
    // is needed because the last byte is zero and would end a plain string early.
    EXPECT_EQ(bytes.substr(0, 4), std::string("II*\0", 4));
    auto rows = sample_window(out, 0, 0, 48);
    ASSERT_TRUE(rows);
    for (std::uint32_t row = 0; row < 48; ++row)
        for (std::uint32_t c = 0; c < 64; ++c) {
            double b4 = index_scene_value(3, c, row), b3 = index_scene_value(2, c, row);
            // Samples come back as doubles with nodata turned into NaN. The file holds floats, so
            // the expected value is narrowed to float before the exact comparison.
            double got = (*rows)[row * 64 + c];
            if (b4 == 0 || b3 == 0) EXPECT_TRUE(std::isnan(got)) << c << "," << row;
            else EXPECT_EQ(got, static_cast<float>((b4 - b3) / (b4 + b3))) << c << "," << row;
        }

    auto source = get_doc(admin, "sources", r["source"].get<std::string>());
    ASSERT_TRUE(source);
    EXPECT_EQ(source->data["kind"], "raster");
    EXPECT_EQ(source->data["format"], "geotiff");
    EXPECT_EQ(source->data["status"], "ready");
    EXPECT_EQ(source->data["file"], r["file"]);
    const Json& meta = source->data["meta"];
    EXPECT_EQ(meta["index"], "nd(4,3)");
    EXPECT_EQ(meta["picture"], scene);
    EXPECT_EQ(meta["data_type"], "f32");
    EXPECT_EQ(meta["nodata"], -9999.0);
    EXPECT_EQ(meta["bands"], 1);
    EXPECT_EQ(meta["width"], 64);
    EXPECT_EQ(meta["height"], 48);

    // Given as the raster source, the source is the picture the metadata names.
    Json again = index_job(kit, admin, {{"picture", r["source"]}, {"index", "nd(1,1)"}, {"register_source", true}});
    ASSERT_EQ(again["status"], "succeeded") << again.dump();
    EXPECT_EQ(get_doc(admin, "sources", again["result"]["source"].get<std::string>())->data["meta"]["picture"],
              r["source"]);
    // The default name is built on the name of the given source, so names nest when an index is
    // made from an index, and the .tif ending still appears once.
    EXPECT_EQ(get_doc(admin, "files", again["result"]["file"].get<std::string>())->data["name"],
              "ND(1,1) of ND(4,3) of scene.tif");
}

TEST(RasterIndexJobTest, RefusalsComeBeforeAnyChargeOrFile) {
    TestKit kit = index_kit(true);
    Context admin = kit_admin_context(kit);
    // With enough credits in place, no refusal below can come from an empty balance.
    give_credits(kit, kit.org, 10);
    const std::string scene = index_upload(kit, "scene.tif", index_scene_spec());
    // Both counts are taken after the grant and the upload, which add a ledger row and a file of
    // their own.
    const std::size_t ledger = ledger_docs(kit, kit.org).size();
    const std::uint64_t files = index_count(kit, "files");
    struct Case {
        Json payload;
        const char* error;
    };
    // With no index given the job uses ndvi, and this scene has no band called "nir". The last
    // case has a good picture and index, so it shows that the name is also checked before the
    // charge.
    const Case cases[] = {
        {{{"picture", scene}},
         "the index ndvi needs a band called \"nir\". Say which band it is, for example band_names {\"nir\": 3}"},
        {{{"picture", "nosuch"}}, "no picture, file or raster source has this id"},
        {{{"picture", scene}, {"index", "savi"}},
         "the index \"savi\" is not known. Use ndvi, ndwi, or nd(first,second) such as nd(nir,red) for "
         "(first - second) / (first + second)"},
        {{{"picture", scene}, {"index", "ndvi"}, {"band_names", {{"red", 3}, {"nir", 9}}}},
         "the index ndvi uses band 9, but the picture has 4 bands"},
        {{{"picture", scene}, {"index", "nd(4,3)"}, {"output_name", std::string(101, 'x')}},
         "the output name must be 1 to 100 characters"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload.dump());
        // These jobs are accepted into the queue and fail when they run, so the message is read
        // from the job document.
        Json job = index_job(kit, admin, c.payload);
        EXPECT_EQ(job["status"], "failed");
        EXPECT_EQ(job.value("error", ""), c.error);
    }
    // Compared once after all cases, so a row or file left by one of them shows up here. A debit
    // with its refund would count too, although the balance would look right.
    EXPECT_EQ(ledger_docs(kit, kit.org).size(), ledger);
    EXPECT_EQ(index_count(kit, "files"), files);
}

TEST(RasterIndexJobTest, NamesAndRegistering) {
    TestKit kit = index_kit();
    Context admin = kit_admin_context(kit);
    const std::string scene = index_upload(kit, "scene.tif", index_scene_spec());
    struct Case {
        Json extra;
        const char* file_name;
        bool registered;
    };
    // Slashes become dashes and .tif is added. A blank name falls back to the default, and an
    // existing .TIFF ending is replaced, not doubled. A null register_source counts as on.
    const Case cases[] = {
        {{{"output_name", "a/b\\c"}}, "a-b-c.tif", true},
        {{{"output_name", "   "}}, "ND(4,3) of scene.tif", true},
        {{{"output_name", "x.TIFF"}, {"register_source", false}}, "x.tif", false},
        {{{"register_source", nullptr}}, "ND(4,3) of scene.tif", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.extra.dump());
        Json payload = c.extra;
        payload["picture"] = scene;
        payload["index"] = "nd(4,3)";
        Json job = index_job(kit, admin, payload);
        ASSERT_EQ(job["status"], "succeeded") << job.dump();
        EXPECT_EQ(get_doc(admin, "files", job["result"]["file"].get<std::string>())->data["name"], c.file_name);
        // With registering off the key stays in the result as null, so readers of the result find
        // the same keys either way.
        EXPECT_EQ(job["result"]["source"].is_string(), c.registered);
        if (!c.registered) {
            EXPECT_TRUE(job["result"]["source"].is_null());
        }
    }
}

TEST(RasterIndexJobTest, CreditsAreTakenAndGivenBackWhenStoringFails) {
    TestKit kit = index_kit(true);
    Context admin = kit_admin_context(kit);
    give_credits(kit, kit.org, 10);
    const std::string scene = index_upload(kit, "scene.tif", index_scene_spec());
    const std::size_t before = ledger_docs(kit, kit.org).size();
    Json ok = index_job(kit, admin, {{"picture", scene}, {"index", "nd(4,3)"}});
    ASSERT_EQ(ok["status"], "succeeded") << ok.dump();
    auto rows = ledger_docs(kit, kit.org);
    ASSERT_EQ(rows.size(), before + 1);
    EXPECT_EQ(rows.back().data["kind"], "debit");
    // One calculation costs half a credit: 10 - 0.5 = 9.5. Both are exact in binary, so plain
    // equality is enough. The ref ties the row to its job.
    EXPECT_EQ(rows.back().data["delta"], -0.5);
    EXPECT_EQ(rows.back().data["reason"], "Raster calculation");
    EXPECT_EQ(rows.back().data["ref"], ok["id"]);
    const double balance = kit_balance(kit, kit.org);
    EXPECT_EQ(balance, 9.5);

    // A limit of 0 MB lets the calculation run and makes storing the result fail, which happens
    // after the charge. The scene has to be uploaded before this line.
    kit.engine->config.max_upload_mb = 0;
    Json failed = index_job(kit, admin, {{"picture", scene}, {"index", "nd(4,3)"}});
    EXPECT_EQ(failed["status"], "failed");
    EXPECT_EQ(failed.value("error", ""), "the file is larger than the limit of 0 MB");
    rows = ledger_docs(kit, kit.org);
    // One debit from the first job, then a debit and a refund from the second. The charge is not
    // erased but answered by an opposite row with the same job id.
    ASSERT_EQ(rows.size(), before + 3);
    EXPECT_EQ(rows[before + 1].data["kind"], "debit");
    EXPECT_EQ(rows[before + 2].data["kind"], "refund");
    EXPECT_EQ(rows[before + 2].data["delta"], 0.5);
    EXPECT_EQ(rows[before + 2].data["reason"], "Raster calculation did not finish");
    EXPECT_EQ(rows[before + 2].data["ref"], failed["id"]);
    EXPECT_EQ(kit_balance(kit, kit.org), balance);
}

TEST(RasterIndexJobTest, NoLedgerRowsWithBillingOff) {
    TestKit kit = index_kit(false);
    Context admin = kit_admin_context(kit);
    const std::string scene = index_upload(kit, "scene.tif", index_scene_spec());
    const std::size_t before = ledger_docs(kit, kit.org).size();
    EXPECT_EQ(index_job(kit, admin, {{"picture", scene}, {"index", "nd(4,3)"}})["status"], "succeeded");
    // Failing once more with billing off also goes through the refund path, which must not write a
    // row when nothing was charged.
    kit.engine->config.max_upload_mb = 0;
    EXPECT_EQ(index_job(kit, admin, {{"picture", scene}, {"index", "nd(4,3)"}})["status"], "failed");
    EXPECT_EQ(ledger_docs(kit, kit.org).size(), before);
}

TEST(RasterIndexJobTest, LevelsFollowTheLongerSide) {
    TestKit kit = index_kit();
    Context admin = kit_admin_context(kit);
    // The two widths sit on either side of the limit: a longer side of 2048 keeps a single level
    // and one more cell adds at least one smaller copy. With 3 rows, the height plays no part.
    for (std::uint32_t width : {2048u, 2049u}) {
        SCOPED_TRACE(width);
        FixtureSpec spec = index_scene_spec(width, 3);
        // At the usual 0.1° a width of 2049 would span 204.9° and run past 180° east; at 0.001° it
        // is about 2°.
        spec.pixel_scale = {0.001, 0.001, 0};
        const std::string id = index_upload(kit, "w" + std::to_string(width) + ".tif", spec);
        Json job = index_job(kit, admin, {{"picture", id}, {"index", "nd(2,1)"}, {"register_source", false}});
        ASSERT_EQ(job["status"], "succeeded") << job.dump();
        auto path = stored_file_path(admin, job["result"]["file"].get<std::string>());
        ASSERT_TRUE(path);
        // Each level is a directory of its own in the TIFF, so they are counted with libtiff
        // directly and not through the reader used elsewhere.
        TIFF* tif = TIFFOpen(path->c_str(), "r");
        ASSERT_TRUE(tif);
        const tdir_t directories = TIFFNumberOfDirectories(tif);
        TIFFClose(tif);
        if (width == 2048) EXPECT_EQ(directories, 1);
        else EXPECT_GE(directories, 2);
    }
}

TEST(RasterIndexJobTest, CancelBeforeTheFirstStripRefundsAndProgressNamesTheIndex) {
    TestKit kit = index_kit(true);
    Context admin = kit_admin_context(kit);
    give_credits(kit, kit.org, 10);
    const std::string scene = index_upload(kit, "scene.tif", index_scene_spec());
    auto job = enqueue_job(admin, "raster.index", "", {{"picture", scene}, {"index", "nd(4,3)"}}, std::nullopt, false);
    ASSERT_TRUE(job);
    // Taken after queueing, so the rows counted below come from the run itself.
    const std::size_t before = ledger_docs(kit, kit.org).size();
    const std::uint64_t files = index_count(kit, "files");
    // Claims the job by hand, because running the whole queue would leave no moment between claim
    // and run in which to cancel.
    auto claimed = claim_next_job(*kit.engine->db, now_text());
    ASSERT_TRUE(claimed && *claimed);
    ASSERT_TRUE(cancel_job_now(*kit.engine, job->id));
    // The claimed copy dates from before the cancel, so the run has to learn of the cancel from
    // elsewhere than the job it was handed.
    JobContext run{admin, **claimed};
    auto answer = run_raster_index(run);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message, "the job was cancelled");
    auto rows = ledger_docs(kit, kit.org);
    // The charge comes before the first look at the cancel, so a cancelled run leaves a debit and
    // a refund, not an untouched ledger.
    ASSERT_EQ(rows.size(), before + 2);
    EXPECT_EQ(rows[before].data["kind"], "debit");
    EXPECT_EQ(rows[before + 1].data["kind"], "refund");
    EXPECT_EQ(kit_balance(kit, kit.org), 10);
    EXPECT_EQ(index_count(kit, "files"), files);

    // Progress is reported per strip with the strip's first row over the height; none after the last.
    auto second = enqueue_job(admin, "raster.index", "", {{"picture", scene}, {"index", "nd(4,3)"}}, std::nullopt, false);
    ASSERT_TRUE(second);
    auto running = claim_next_job(*kit.engine->db, now_text());
    ASSERT_TRUE(running && *running);
    JobContext ran{admin, **running};
    auto done = run_raster_index(ran);
    ASSERT_TRUE(done) << done.error().message;
    auto doc = get_doc(admin, "jobs", second->id);
    ASSERT_TRUE(doc);
    EXPECT_EQ(doc->data["message"], "Calculating the index");
    // The 48 rows fit in one strip, so the only report is 0 / 48. The run is called directly and
    // nothing marks the job finished, so its document still shows that report.
    EXPECT_EQ(doc->data["progress"], 0.0);
}

TEST(RasterIndexJobTest, AllNodataHasNoFiguresAndMinusNineNineNineNineStaysAValue) {
    TestKit kit = index_kit();
    Context admin = kit_admin_context(kit);
    FixtureSpec empty = index_scene_spec(8, 8);
    // Zero is the declared nodata value, so all 8 * 8 = 64 cells are nodata. The job still
    // succeeds, with null figures instead of infinities or a division by zero.
    empty.value = [](std::uint32_t, std::uint32_t, std::uint32_t) { return 0.0; };
    Json none = index_job(kit, admin, {{"picture", index_upload(kit, "empty.tif", empty)}, {"index", "nd(1,2)"}});
    ASSERT_EQ(none["status"], "succeeded") << none.dump();
    EXPECT_EQ(none["result"]["valid_cells"], 0);
    EXPECT_EQ(none["result"]["nodata_cells"], 64);
    EXPECT_TRUE(none["result"]["min"].is_null() && none["result"]["max"].is_null() && none["result"]["mean"].is_null());

    // Float bands whose sum is tiny give an index of exactly −9999 at (0, 0): a value, never nodata.
    FixtureSpec signed16 = index_scene_spec(4, 2);
    // Format 2 is signed integer samples, needed to hold -4999. Removing the nodata value makes
    // each of the 8 cells valid.
    signed16.bands = 2;
    signed16.format = 2;
    signed16.nodata.reset();
    signed16.value = [](std::uint32_t band, std::uint32_t c, std::uint32_t r) {
        // (-4999 - 5000) / (-4999 + 5000) = -9999 / 1, exactly the marker used for nodata in the
        // output. The other cells give (1 - 2) / 3.
        if (c == 0 && r == 0) return band == 0 ? -4999.0 : 5000.0;
        return double(band + 1);
    };
    Json job = index_job(kit, admin, {{"picture", index_upload(kit, "signed.tif", signed16)}, {"index", "nd(1,2)"}});
    ASSERT_EQ(job["status"], "succeeded") << job.dump();
    EXPECT_EQ(job["result"]["valid_cells"], 8);
    EXPECT_EQ(job["result"]["nodata_cells"], 0);
    // The summary keeps the true -9999, while the file holds the next float towards zero. Result
    // and picture differ by about 0.001 here on purpose, since the exact value would be read back
    // as nodata.
    EXPECT_EQ(job["result"]["min"], -9999.0);
    PicturePtr out = index_output(kit, job["result"]);
    ASSERT_TRUE(out);
    auto row = sample_window(out, 0, 0, 1);
    ASSERT_TRUE(row);
    EXPECT_EQ((*row)[0], static_cast<double>(std::nextafter(-9999.0f, 0.0f)));
}

TEST(RasterIndexJobTest, KindsAreDeclaredWithTheirFields) {
    TestKit kit = index_kit();
    const Registry& reg = kit.engine->registry;
    struct Case {
        const char* kind;
        std::vector<std::string> fields;
    };
    for (const Case& c : {Case{"raster.index", {"picture", "index", "band_names", "output_name", "register_source"}},
                          Case{"raster.change", {"before", "after", "band", "index", "band_names", "threshold",
                                                 "min_area_km2", "output_name", "register_source"}}}) {
        SCOPED_TRACE(c.kind);
        const JobKind* kind = reg.job_kind(c.kind);
        ASSERT_TRUE(kind);
        EXPECT_EQ(kind->permission, "geo:write");
        std::vector<std::string> names;
        for (const Field& f : kind->args) names.push_back(f.name);
        // The order is part of the check, and the lookups by position below rely on it.
        EXPECT_EQ(names, c.fields);
    }
    const JobKind* index = reg.job_kind("raster.index");
    EXPECT_TRUE(index->args[0].required);
    // A missing default turns into a Json null here, so the comparison fails cleanly instead of
    // reading an empty optional.
    EXPECT_EQ(index->args[1].default_value.value_or(nullptr), "ndvi");
    EXPECT_EQ(index->args[4].default_value.value_or(nullptr), true);

    // Someone who may queue jobs but not change geo data.
    Context viewer = kit_user_context(kit, {"viewer"});
    // Queueing needs the permission of the job kind as well as jobs:write. The refusal comes from
    // the queue call itself, so it does not matter that "x" is no picture.
    viewer.actor.permissions = {"jobs:write", "*:read"};
    auto refused = enqueue_job(viewer, "raster.index", "", {{"picture", "x"}}, std::nullopt, false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "you are not allowed to do this (geo:write)");
}

TEST(RasterIndexJobTest, ChangeChoicesPickABandOrAnIndexAndReadTheirRows) {
    const auto folder = make_temp_folder("vuo-choice-");
    const std::string path = (folder / "four.tif").string();
    write_geotiff(path, index_scene_spec(16, 4));
    auto picture = open_picture(path);
    ASSERT_TRUE(picture) << picture.error().message;
    struct Case {
        const char* payload;
        int band;           // −1: an index
        const char* error;  // empty: accepted
    };
    // Bands are given as text, by number from one or by name, and kept from zero: "3" becomes 2. A
    // plain number is not text, so {"band": 3} falls back to the first band. An index wins over a
    // band, unless it is blank.
    const Case cases[] = {
        {"{}", 0, ""},
        {R"j({"band": "3"})j", 2, ""},
        {R"j({"band": " +3 "})j", 2, ""},
        {R"j({"band": "Band 3"})j", 2, ""},
        {R"j({"band": "   "})j", 0, ""},
        {R"j({"band": 3})j", 0, ""},
        {R"j({"index": "nd(4,3)", "band": "2"})j", -1, ""},
        {R"j({"index": "   ", "band": "2"})j", 1, ""},
        {R"j({"index": "ndvi", "band_names": {"nir": 4, "red": 3}})j", -1, ""},
        {R"j({"index": "ndvi"})j", -1,
         "the index ndvi needs a band called \"nir\". Say which band it is, for example band_names {\"nir\": 3}"},
        {R"j({"band": "9"})j", 0, "the picture has no band \"9\" (it has 4 bands: 1, 2, 3, 4)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload);
        auto choice = read_change_choice(**picture, Json::parse(c.payload));
        if (*c.error) {
            ASSERT_FALSE(choice);
            EXPECT_EQ(choice.error().message, c.error);
            continue;
        }
        ASSERT_TRUE(choice) << choice.error().message;
        if (c.band < 0) {
            ASSERT_TRUE(choice->index);
            // Both accepted index cases name bands 4 and 3, which are 3 and 2 counted from zero;
            // for ndvi, nir comes first and red second.
            EXPECT_EQ(choice->index->first, 3u);
            EXPECT_EQ(choice->index->second, 2u);
        } else {
            EXPECT_FALSE(choice->index);
            EXPECT_EQ(choice->band, static_cast<std::uint32_t>(c.band));
        }
    }
    ChangeChoice band{2, std::nullopt};
    ChangeChoice index{0, IndexFormula{"nd(4,3)", 3, 2}};
    // Reads rows 1 and 2, as the end row is not included: 2 * 16 = 32 values. Starting at row 1
    // would expose a reader that ignores the first row.
    auto values = read_choice_rows(band, *picture, 1, 3);
    auto nd = read_choice_rows(index, *picture, 1, 3);
    ASSERT_TRUE(values && nd);
    ASSERT_EQ(values->size(), 32u);
    ASSERT_EQ(nd->size(), 32u);
    for (std::uint32_t i = 0; i < 32; ++i) {
        // Turns the position back into a cell: i = 17 is column 1 of the second row read, so row 2
        // of the picture.
        const std::uint32_t c = i % 16, r = 1 + i / 16;
        const double b3 = index_scene_value(2, c, r), b4 = index_scene_value(3, c, r);
        if (b3 == 0) EXPECT_TRUE(std::isnan((*values)[i]));
        else EXPECT_EQ((*values)[i], b3);
        // One missing band is enough to make the index NaN. Values stay doubles here, so unlike
        // the stored picture they are compared without narrowing to float.
        if (b3 == 0 || b4 == 0) EXPECT_TRUE(std::isnan((*nd)[i]));
        else EXPECT_EQ((*nd)[i], (b4 - b3) / (b4 + b3));
    }
    std::filesystem::remove_all(folder);
}
