// The real program end to end: a big picture uploaded, its zoomed-out copy built by a worker, and its tiles
// served to a client without a sign-in, checked with gdalinfo, sha256sum and sqlite3.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "kernel/accounts/secrets.h"
#include "kernel/validate/json_depth.h"
#include "tests/support/geotiff_fixture.h"
#include "tests/support/process.h"
#include "tests/surfaces/http/http_client.h"
#include "tests/surfaces/http/served_program.h"
#include "tests/surfaces/http/server_fixture.h"

namespace vuo {
namespace {

using testing::HttpCall;
using testing::HttpResult;

// Runs the built program as a child process with one background worker and follows a single
// picture through it: upload, copy job, ticket, tile. Each step feeds the next, since the file id
// goes into the job, the job's result names the copy, and the tiles command must then pick that
// copy. Results are checked outside the program's own code, by reading the blobs, the database and
// the PNG with command-line tools. The last part asks the command line to describe the job kind.
Json tiles_served_json(const HttpResult& r) {
    auto j = read_outside_json(r.body, "not json");
    return j ? *j : Json();
}

TEST(TilesServedTest, CopyJobAndTilesOnTheRealProgram) {
    testing::ServedProgram p(testing::ChildProcess::Vars{{"VUO_WORKERS", "1"}});
    ASSERT_TRUE(p.started());
    std::string token = testing::sign_in(p.port, testing::kServedAdminEmail, testing::kServedAdminPassword);
    ASSERT_FALSE(token.empty());

    testing::FixtureSpec spec;
    spec.width = 3000;
    spec.height = 1000;
    spec.pixel_scale = {10, 10, 0};
    spec.tiepoints = {0, 0, 0, 0, 10000, 0};
    spec.geo_keys = testing::geo_keys_projected(3857);
    // Values stay between 1 and 250, repeating along the diagonals.
    spec.value = [](std::uint32_t, std::uint32_t c, std::uint32_t r) { return 1.0 + double((c + r) % 250); };
    const std::string upload = (p.work / "huge.tif").string();
    testing::write_geotiff(upload, spec);
    HttpResult stored = testing::http_call(p.port, HttpCall{"PUT", "/api/v1/files/upload?name=huge.tif",
                                                            testing::with_token(token), testing::read_file_bytes(upload)});
    ASSERT_EQ(stored.status, 201) << stored.body;
    const std::string huge = tiles_served_json(stored)["id"];

    // No method is given, so the job runs on its default; the result below shows that it settled
    // on "average".
    Json body = {{"kind", "geo.overviews"}, {"payload", {{"file", huge}}}};
    HttpResult queued = testing::http_call(p.port, HttpCall{"POST", "/api/v1/commands/jobs.enqueue",
                                                            testing::with_token(token), body.dump()});
    ASSERT_LT(queued.status, 300) << queued.body;
    const std::string job_id = tiles_served_json(queued)["id"];
    Json job;
    // A separate worker runs the job, so the test asks every 100 ms, pausing about 30 seconds in
    // total at most. A failed job ends the wait as well, and the assertion then prints it.
    for (int i = 0; i < 300; ++i) {
        job = tiles_served_json(testing::http_get(p.port, "/api/v1/jobs/" + job_id, testing::with_token(token)));
        if (job.value("status", "") == "succeeded" || job.value("status", "") == "failed") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_EQ(job.value("status", ""), "succeeded") << job.dump();
    const std::string copy = job["result"]["overview_file"];
    // Half of 3000 × 1000 is 1500 × 500. The four levels are the copy itself and the three smaller
    // ones gdalinfo lists below.
    EXPECT_EQ(job["result"], (Json{{"built", true}, {"factor", 2}, {"height", 500}, {"levels", 4}, {"method", "average"},
                                   {"overview_file", copy}, {"width", 1500}}));

    // A stored file lies under the first two characters of its id, then the full id.
    auto blob = [&](const std::string& id) {
        return (p.data / "blobs" / id.substr(0, 2) / id).string();
    };
    auto info = testing::run_shell("gdalinfo " + testing::shell_quote(blob(copy)) + " 2>&1");
    EXPECT_NE(info.out.find("Size is 1500, 500"), std::string::npos) << info.out;
    // Each level halves the one before and rounds up: 375 / 2 gives 188, and 125 / 2 gives 63.
    EXPECT_NE(info.out.find("Overviews: 750x250, 375x125, 188x63"), std::string::npos) << info.out;
    // Half the pixels over the same ground makes each one 20 m instead of 10 m; the second number
    // is negative because rows run south.
    EXPECT_NE(info.out.find("Pixel Size = (20.000000000000000,-20.000000000000000)"), std::string::npos) << info.out;
    // Only the digests are kept and equal neighbours merged, so one line means the stored picture
    // still matches the upload byte for byte after the job.
    auto sums = testing::run_shell("sha256sum " + testing::shell_quote(blob(huge)) + " " + testing::shell_quote(upload) +
                                   " | cut -d' ' -f1 | uniq | wc -l");
    EXPECT_EQ(sums.out, "1\n");

    // The map tiles: the ticket kept by digest only, tiles for anyone who holds it.
    HttpResult tiles = testing::http_call(p.port, HttpCall{"POST", "/api/v1/commands/geo.raster_tiles",
                                                           testing::with_token(token), Json{{"file", huge}}.dump()});
    ASSERT_EQ(tiles.status, 200) << tiles.body;
    Json answer = tiles_served_json(tiles);
    EXPECT_EQ(answer["overview_file"], copy);
    std::string pattern = answer["url_template"];
    // 14 is the length of "/tiles/raster/"; the ticket runs from there to the next slash.
    std::string ticket = pattern.substr(14, pattern.find('/', 14) - 14);
    // The exact match also shows that this is the only ticket in the table.
    EXPECT_EQ(p.sqlite("select key from kv where key like 'tile:%'"), "tile:" + sha256_hex(ticket) + "\n");
    const int z = answer["max_zoom"];
    // The web-mercator extent is written out here, so the address does not depend on the program's
    // own constants.
    const double size = 40075016.68557849 / std::ldexp(1.0, z);
    // Easting 15000, northing 5000 is the centre of the 30 × 10 km picture. Both quotients are
    // positive, so the cast rounds down as a tile number needs: at zoom 14 this is column 8198,
    // row 8189.
    const auto x = static_cast<long long>((15000 + 20037508.342789244) / size);
    const auto y = static_cast<long long>((20037508.342789244 - 5000) / size);
    const std::string path = "/tiles/raster/" + ticket + "/" + std::to_string(z) + "/" + std::to_string(x) + "/" +
                             std::to_string(y) + ".png";
    // No token is sent; the ticket in the path is all the client has.
    HttpResult tile = testing::http_get(p.port, path);
    ASSERT_EQ(tile.status, 200) << tile.body;
    EXPECT_EQ(tile.header("cache-control"), "private, max-age=3600");
    const std::string png = (p.work / "tile.png").string();
    testing::write_file_bytes(png, tile.body);
    // `rfind` at position 0 asks whether the text starts this way, so anything `file` adds
    // afterwards does not matter.
    EXPECT_EQ(testing::run_shell("file -b " + testing::shell_quote(png)).out.rfind("PNG image data, 256 x 256, 8-bit/color RGBA", 0), 0u);

    // The catalogue as the command line shows it.
    auto described = testing::run_shell(testing::shell_quote(testing::vuo_binary()) + " --data " +
                                        testing::shell_quote(p.data.string()) + " --json describe geo.overviews");
    // Output that is not JSON becomes null, and the next check then prints what the command wrote.
    Json d = read_outside_json(described.out, "not json") ? *read_outside_json(described.out, "not json") : Json();
    EXPECT_EQ(d["title"], "Zoomed-out copy of a picture") << described.out << described.err;
    // A job kind is described without its permission: the catalogue lists only kinds the caller may start.
    EXPECT_FALSE(d.contains("permission"));
    ASSERT_EQ(d["args"].size(), 2u);
    EXPECT_EQ(d["args"][0]["name"], "file");
    EXPECT_EQ(d["args"][0]["required"], true);
    EXPECT_EQ(d["args"][1]["values"], Json::array({"auto", "average", "nearest"}));
    EXPECT_EQ(d["args"][1]["default"], "auto");
}

}  // namespace
}  // namespace vuo
