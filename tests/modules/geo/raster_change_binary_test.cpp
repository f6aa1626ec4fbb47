// The change job and vector processing through the real program: pictures uploaded and compared with
// `vuo --local`, the difference read back by GDAL, and a source processed after adding its features.
#include <gtest/gtest.h>

#include "kernel/json.h"
#include "tests/support/geotiff_fixture.h"
#include "tests/surfaces/cli/binary_support.h"

namespace vuo {
namespace {

using testing::BinaryFolder;
using testing::shell_quote;

// Holds one data folder that every command of a test shares, so order matters: the constructor
// sets the data up, `upload` puts pictures in and gives back their ids, and `job` queues work on
// those ids through `run` and waits for it.
struct ChangeBinary {
    BinaryFolder f;
    // A constructor cannot use the fatal ASSERT macros, so a failed init is only recorded here and
    // the test body still runs.
    ChangeBinary() { EXPECT_EQ(f.vuo("--data data init").exit, 0); }

    // Gives an empty id when the output is not a JSON object, so a failed upload also shows up
    // later in the job that names it.
    std::string upload(const std::string& name, std::function<double(std::uint32_t, std::uint32_t)> value) {
        testing::FixtureSpec spec;
        spec.width = 40, spec.height = 30, spec.bits = 16, spec.tiled = false;
        spec.geo_keys = testing::geo_keys_geographic(4326);
        spec.pixel_scale = {0.001, 0.001, 0};
        // Ties raster corner (0, 0) to longitude 10, latitude 50. With cells of 0.001 degrees the
        // 40 × 30 picture reaches to 10.04 and 49.97.
        spec.tiepoints = {0, 0, 0, 10, 50, 0};
        spec.value = [value](std::uint32_t, std::uint32_t c, std::uint32_t r) { return value(c, r); };
        testing::write_geotiff((f.dir / name).string(), spec);
        auto r = f.local("--json upload " + shell_quote((f.dir / name).string()));
        EXPECT_EQ(r.exit, 0) << r.err;
        Json doc = Json::parse(r.out, nullptr, false);
        return doc.is_object() ? doc.value("id", "") : "";
    }
    // Parses without exceptions: output that is not JSON becomes a discarded value, which the
    // caller's own checks then meet.
    Json run(const std::string& command, const Json& args) {
        auto r = f.local("--json run " + command + " --json-args " + shell_quote(args.dump()), "VUO_NOMINATIM_URL=");
        EXPECT_EQ(r.exit, 0) << command << " " << r.err;
        return Json::parse(r.out, nullptr, false);
    }
    // Queues the job, waits for it by id and returns its final document. A failed job is an
    // accepted outcome here, so callers must check `status` themselves.
    Json job(const std::string& kind, const Json& payload) {
        Json queued = run("jobs.enqueue", {{"kind", kind}, {"payload", payload}});
        auto waited = f.local("--json job " + queued.value("id", "") + " --wait");
        Json job = Json::parse(waited.out, nullptr, false);
        // Ties the exit code to the outcome: 0 only for a succeeded job, 1 for every other status.
        EXPECT_EQ(waited.exit, job.value("status", "") == "succeeded" ? 0 : 1) << waited.err;
        return job;
    }
};

// The two pictures differ only in the corner cell, where the later minus the earlier is 1 − 10000
// = −9999, exactly the value the result declares as nodata.
TEST(RasterChangeBinaryTest, DifferenceReadBackByGdal) {
    ChangeBinary t;
    const std::string a = t.upload("a.tif", [](std::uint32_t c, std::uint32_t r) {
        return c == 0 && r == 0 ? 10000.0 : 7.0;
    });
    const std::string b = t.upload("b.tif", [](std::uint32_t c, std::uint32_t r) {
        return c == 0 && r == 0 ? 1.0 : 7.0;
    });
    Json same = t.job("raster.change", {{"before", a}, {"after", a}});
    ASSERT_EQ(same["status"], "succeeded") << same.dump();
    EXPECT_EQ(same["result"]["min"], 0.0);
    EXPECT_EQ(same["result"]["max"], 0.0);
    const std::string file = same["result"]["file"];
    EXPECT_EQ(t.f.sql("select json_extract(data,'$.name') || '|' || json_extract(data,'$.origin') from docs where id='" +
                      file + "'"),
              "Change from a.tif to a.tif|raster_change\n");

    Json fell = t.job("raster.change", {{"before", a}, {"after", b}, {"register_source", false}});
    ASSERT_EQ(fell["status"], "succeeded") << fell.dump();
    // The reported minimum is the true difference, although the cell in the file is stored
    // slightly off it.
    EXPECT_EQ(fell["result"]["min"], -9999.0);
    ASSERT_EQ(t.f.local("download " + fell["result"]["file"].get<std::string>() + " diff.tif").exit, 0);
    auto value = testing::run_shell("gdallocationinfo -valonly " + shell_quote((t.f.dir / "diff.tif").string()) + " 0 0");
    ASSERT_EQ(value.exit, 0) << value.err;
    // Floats near 9999 are 1/1024 apart, so the neighbour of −9999 towards zero is −9998.99902.
    // Stored as −9999 itself, the cell would read as missing in GDAL.
    EXPECT_EQ(value.out.substr(0, 10), "-9998.9990") << value.out;
    auto info = testing::run_shell("gdalinfo -json " + shell_quote((t.f.dir / "diff.tif").string()));
    Json described = Json::parse(info.out, nullptr, false);
    EXPECT_EQ(described["bands"][0]["noDataValue"], -9999.0);
    EXPECT_EQ(described["bands"][0]["type"], "Float32");
}

TEST(RasterChangeBinaryTest, ProcessingASourceWithAddedFeatures) {
    ChangeBinary t;
    auto created = t.f.local("--json create sources --json " + shell_quote(R"({"name":"Sites"})"), "VUO_NOMINATIM_URL=");
    ASSERT_EQ(created.exit, 0) << created.err;
    const std::string sid = Json::parse(created.out)["id"];
    // One feature each with a text id, a numeric id and no id; the last also has a null geometry,
    // so it can be added but has no centroid.
    const Json features = Json::parse(R"({"type":"FeatureCollection","features":[
        {"type":"Feature","id":"a","geometry":{"type":"Point","coordinates":[10,50]},"properties":{"n":1}},
        {"type":"Feature","id":17,"geometry":{"type":"Polygon","coordinates":[[[11,51],[12,51],[12,52],[11,52],[11,51]]]},"properties":{}},
        {"type":"Feature","geometry":null,"properties":{}}]})");
    Json added = t.run("sources.add_features", {{"source", sid}, {"features", features}});
    ASSERT_EQ(added["added"], 3) << added.dump();
    Json job = t.job("geo.process", {{"operation", "centroids"}, {"source", sid}});
    ASSERT_EQ(job["status"], "succeeded") << job.dump();
    // The three added features split into two with a geometry and one without, which is counted as
    // skipped and does not fail the job.
    EXPECT_EQ(job["result"]["processed"], 2);
    EXPECT_EQ(job["result"]["skipped"], 1);
    const std::string made = job["result"]["source"];
    // Adding features keeps a numeric GeoJSON id as the text "17", so the copy keeps it as well.
    EXPECT_EQ(t.f.sql("select json_extract(data,'$.name') || '|' || json_extract(data,'$.description') from docs "
                      "where id='" + made + "'"),
              "Sites - centroids|Made from \"Sites\".\n");
    // Ordering by `seq` makes the two rows comparable as one text. The square from (11, 51) to
    // (12, 52) has its centre at (11.5, 51.5), and a missing `fid` would print as a dash.
    EXPECT_EQ(t.f.sql("select coalesce(json_extract(data,'$.fid'),'-') || '|' || json_extract(data,'$.geometry') from "
                      "docs where kind='features' and json_extract(data,'$.source')='" + made +
                      "' order by json_extract(data,'$.seq')"),
              "a|{\"coordinates\":[10.0,50.0],\"type\":\"Point\"}\n17|{\"coordinates\":[11.5,51.5],\"type\":\"Point\"}\n");

    // Counted before the failing job, so that the same count afterwards proves the refused
    // operation left no new source behind.
    const std::string sources = t.f.sql("select count(*) from docs where kind='sources'");
    // The payload names no radius, which the buffer operation refuses; `job` then expects exit
    // code 1.
    Json failed = t.job("geo.process", {{"operation", "buffer"}, {"source", sid}});
    EXPECT_EQ(failed["error"], "the radius must be between 0.001 and 2,000 km");
    EXPECT_EQ(t.f.sql("select count(*) from docs where kind='sources'"), sources);
}

}  // namespace
}  // namespace vuo
