// The map tiles command and the tile route on the real server: tickets kept by digest, the zoomed-out copy
// asked for once and used once built, PNG and empty answers, and the addresses and tickets refused.
#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <regex>
#include <string>
#include <vector>

#include "kernel/accounts/secrets.h"
#include "kernel/db/database.h"
#include "kernel/engine/access.h"
#include "kernel/engine/list.h"
#include "kernel/engine/write.h"
#include "kernel/files/file_link.h"
#include "kernel/files/file_store.h"
#include "kernel/testkit/run_now.h"
#include "kernel/validate/json_depth.h"
#include "modules/geo/geotiff_tiles.h"
#include "surfaces/http/tiles.h"
#include "tests/support/geotiff_fixture.h"
#include "tests/surfaces/http/http_client.h"
#include "tests/surfaces/http/server_fixture.h"

namespace vuo {
namespace {

using testing::FixtureSpec;
using testing::HttpCall;
using testing::HttpResult;

// Starts an in-process server with the tile routes added and drives it two ways: over HTTP with a
// signed-in admin's token, and directly through engine calls with an admin Context on the same
// database. Each test writes a synthetic GeoTIFF, stores it, asks the tiles command for a ticket,
// cuts that ticket out of the URL template and fetches tiles with it. Queued work waits until a
// test runs the jobs itself, so the state before and after a copy exists can both be checked. The
// kv table and the jobs documents are read to confirm what the answers claim.
struct TileServer {
    std::unique_ptr<testing::TestServer> s;
    std::string token;
    Context admin;
    std::filesystem::path dir = make_temp_folder("vuo-tiles-route-");
    TileServer() {
        s = std::make_unique<testing::TestServer>();
        s->kit = start_test_kit();
        HttpServerOptions o = testing::quick_options();
        // The tile routes must be in the options before the server starts, because the options are
        // moved into it on the next line.
        o.extra_routes = tile_routes();
        auto h = start_http_thread(s->kit.engine, "127.0.0.1:0", std::move(o));
        // A constructor cannot use gtest's fatal assertions, so a failed start is thrown and ends
        // the test there.
        if (!h) throw std::runtime_error(h.error().message);
        s->handle = std::make_unique<HttpServerHandle>(std::move(*h));
        // The bind address asks for port 0, so the system picks a free port and the real number is
        // known only from the handle. Signing in needs it, which fixes the order of these steps.
        s->port = s->handle->port();
        token = testing::sign_in(s->port, kKitAdminEmail, kKitAdminPassword);
        admin = kit_admin_context(s->kit);
    }
    TileServer(const TileServer&) = delete;
    ~TileServer() {
        // The error_code form keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    std::uint16_t port() const { return s->port; }

    // Writes the picture to the temp folder, then stores its bytes directly as the admin, without
    // HTTP. Returns the new file's id, or an empty string after recording a failure; a fatal
    // assertion is not possible in a function that returns a value.
    std::string upload(const std::string& name, const FixtureSpec& spec) {
        std::string path = (dir / name).string();
        testing::write_geotiff(path, spec);
        auto doc = store_file_bytes(admin, name, "", testing::read_file_bytes(path), "upload");
        EXPECT_TRUE(doc) << doc.error().message;
        return doc ? doc->id : "";
    }
    // Sends the command and returns the raw answer, so refusals can be checked too. An empty `as`
    // means the admin's token.
    HttpResult tiles(const Json& args, const std::string& as = "") {
        return testing::http_call(port(), HttpCall{"POST", "/api/v1/commands/geo.raster_tiles",
                                                   testing::with_token(as.empty() ? token : as), args.dump()});
    }
    // For calls that should succeed: another status is recorded as a failure but the test goes on,
    // and a body that is not JSON comes back as null.
    Json tiles_json(const Json& args, const std::string& as = "") {
        HttpResult r = tiles(args, as);
        EXPECT_EQ(r.status, 200) << r.body;
        auto j = read_outside_json(r.body, "not json");
        return j ? *j : Json();
    }
    // Counts the copy jobs for one file whatever their status, so a finished job still counts. A
    // failed query gives -1, which matches no expected count.
    std::int64_t overview_jobs(const std::string& file) {
        auto rows = db_query_rows(*s->kit.engine->db,
                                  "select count(*) from docs where kind='jobs' and json_extract(data,'$.kind')='geo.overviews' "
                                  "and json_extract(data,'$.payload.file')=?",
                                  {file});
        return rows ? std::get<std::int64_t>((*rows)[0][0]) : -1;
    }
};

// A web-mercator picture with 10 m pixels whose top left corner lies at easting 0, northing 10000.
// With 1000 rows it reaches down to northing 0, and 2048 columns reach easting 20480.
FixtureSpec tiles_route_spec(std::uint32_t width, std::uint32_t height) {
    FixtureSpec s;
    s.width = width;
    s.height = height;
    s.pixel_scale = {10, 10, 0};
    s.tiepoints = {0, 0, 0, 0, 10000, 0};
    s.geo_keys = testing::geo_keys_projected(3857);
    // Values run from 1 to 250 along the diagonals and are never 0: c + r = 249 gives 250, and c +
    // r = 250 starts again at 1.
    s.value = [](std::uint32_t, std::uint32_t c, std::uint32_t r) { return 1.0 + double((c + r) % 250); };
    return s;
}

// Cuts out the part between "/tiles/raster/" and the next slash. A template that starts
// differently gives an empty string, which callers can test for.
std::string tiles_route_token(const Json& answer) {
    std::string t = answer.value("url_template", "");
    const std::string head = "/tiles/raster/";
    if (t.rfind(head, 0) != 0) return "";
    return t.substr(head.size(), t.find('/', head.size()) - head.size());
}

// The tile of zoom z that holds a point given in web-mercator metres.
std::string tiles_route_path(const std::string& token, int z, double easting, double northing, const std::string& tail = ".png") {
    // The world is 2^z tiles wide. At zoom 14 a web-mercator tile is about 2446 m across, so
    // easting 30000 falls in column 8192 + 12 = 8204.
    double size = kTileFullExtent / std::ldexp(1.0, z);
    auto x = static_cast<long long>(std::floor((easting + kTileHalfExtent) / size));
    // Rows count from the north edge downwards, so the northing is subtracted: at zoom 14,
    // northing 5000 lies about 2.04 tiles above the equator, which is row 8189.
    auto y = static_cast<long long>(std::floor((kTileHalfExtent - northing) / size));
    return "/tiles/raster/" + token + "/" + std::to_string(z) + "/" + std::to_string(x) + "/" + std::to_string(y) + tail;
}

TEST(TilesRouteTest, CommandAnswersAndKeepsTicketsByDigest) {
    TileServer t;
    // At 2048 pixels wide this picture gets no copy, while the next test's 2049 does; together
    // they pin the limit.
    std::string small = t.upload("small.tif", tiles_route_spec(2048, 1000));
    Json a = t.tiles_json({{"file", small}, {"bands", {1}}});
    EXPECT_TRUE(std::regex_match(a.value("url_template", ""), std::regex(R"(^/tiles/raster/[^/]+/\{z\}/\{x\}/\{y\}\.png$)")))
        << a.dump();
    EXPECT_EQ(a["tile_size"], 256);
    EXPECT_EQ(a["expires_in"], 3600);
    EXPECT_EQ(a["palette"], "gray");
    EXPECT_EQ(a["classes"], Json::array());
    EXPECT_EQ(a["bands"], Json::array({1}));
    // At zoom 14 one of the 256 pixels across a tile covers about 9.55 m, close to the picture's
    // own 10 m.
    EXPECT_EQ(a["max_zoom"], 14);
    ASSERT_EQ(a["stats"].size(), 1u);
    EXPECT_EQ(a["stats"][0]["band"], 1);
    EXPECT_FALSE(a.contains("overview_file"));
    EXPECT_FALSE(a.contains("preparing_overviews"));
    // The expected box comes from opening the stored file with the picture reader, not from
    // numbers written here.
    auto picture = open_picture(stored_file_path(t.admin, small)->string());
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(a["bbox"][i].get<double>(), (*picture)->bounds[i], 1e-9);

    // The same picture again, this time without naming bands: each request gets a ticket of its
    // own.
    Json b = t.tiles_json({{"file", small}});
    std::string ta = tiles_route_token(a), tb = tiles_route_token(b);
    // An empty token would be found in every string, and the search below would then fail for the
    // wrong reason.
    ASSERT_FALSE(ta.empty());
    EXPECT_NE(ta, tb);
    // The whole table is read, not just the tile keys, so a plain ticket kept under another key or
    // inside a value would show.
    auto rows = db_query_rows(*t.s->kit.engine->db, "select key, value from kv", {});
    ASSERT_TRUE(rows);
    std::vector<std::string> tile_keys;
    for (const auto& row : *rows) {
        const auto& key = std::get<std::string>(row[0]);
        const auto& value = std::get<std::string>(row[1]);
        if (key.rfind("tile:", 0) == 0) tile_keys.push_back(key);
        for (const auto& tok : {ta, tb}) {
            EXPECT_EQ(key.find(tok), std::string::npos);
            EXPECT_EQ(value.find(tok), std::string::npos);
        }
    }
    // The query sets no order and digests sort unpredictably, so both lists are sorted before
    // comparing. Equality also shows that two requests left exactly two tickets.
    std::sort(tile_keys.begin(), tile_keys.end());
    std::vector<std::string> want = {"tile:" + sha256_hex(ta), "tile:" + sha256_hex(tb)};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(tile_keys, want);

    // Three bands with photometric 2, which is RGB in TIFF. The bands are asked for backwards to
    // show that the caller's order is kept.
    FixtureSpec rgb = tiles_route_spec(300, 300);
    rgb.bands = 3;
    rgb.photometric = 2;
    std::string three = t.upload("rgb.tif", rgb);
    EXPECT_EQ(t.tiles_json({{"file", three}, {"bands", {3, 2, 1}}})["bands"], Json::array({3, 2, 1}));

    // A valid one-cell text grid: it can be stored, but it is not a GeoTIFF, so the refusal has to
    // come from the command.
    auto dem = store_file_bytes(t.admin, "dem.asc", "", "ncols 1\nnrows 1\nxllcorner 0\nyllcorner 0\ncellsize 1\n5\n", "upload");
    ASSERT_TRUE(dem);
    struct Refusal {
        const char* name;
        Json args;
        std::string message;
    } refusals[] = {
        {"grid file", {{"file", dem->id}}, "Map tiles can only be made from GeoTIFF pictures (.tif files)."},
        {"grey", {{"file", small}, {"palette", "grey"}},
         "command geo.raster_tiles: \"palette\": must be one of: gray, viridis"},
        {"empty file", {{"file", ""}}, "command geo.raster_tiles: \"file\": must be an id"},
    };
    // Messages that begin with the command's name come from the check of the arguments; the grid
    // file passes that check and is refused later, in other words.
    for (const auto& r : refusals) {
        HttpResult answer = t.tiles(r.args);
        EXPECT_EQ(answer.status, 400) << r.name;
        EXPECT_EQ(testing::message_of(answer), r.message) << r.name;
    }
    // Direct callers get the handler's own word for a missing file.
    auto direct = raster_tiles(t.admin, {{"file", ""}});
    ASSERT_FALSE(direct);
    EXPECT_EQ(direct.error().message, "choose a grid file");
}

// Follows two pictures from the first request through the queued job to the finished copy. For the
// first the copy changes no zoom; for the second it opens zooms the picture alone cannot serve.
TEST(TilesRouteTest, BigPictureQueuesOneCopyAndUsesItOnceBuilt) {
    TileServer t;
    std::string big = t.upload("big.tif", tiles_route_spec(2049, 1000));
    Json first = t.tiles_json({{"file", big}});
    EXPECT_EQ(first["preparing_overviews"], true);
    auto picture = open_picture(stored_file_path(t.admin, big)->string());
    // The picture's own zoom range, worked out without any copy, is the reference for the answers
    // below.
    const auto own = tile_zoom_range(**picture, 1);
    EXPECT_EQ(first["min_zoom"], own.first);
    EXPECT_EQ(t.overview_jobs(big), 1);
    t.tiles_json({{"file", big}});
    std::vector<std::future<HttpResult>> calls;
    // Eight requests at once, to catch two of them both finding no job and each queuing one. After
    // ten requests in all the count must still be 1.
    for (int i = 0; i < 8; ++i) calls.push_back(std::async(std::launch::async, [&] { return t.tiles({{"file", big}}); }));
    for (auto& c : calls) EXPECT_EQ(c.get().status, 200);
    EXPECT_EQ(t.overview_jobs(big), 1);
    auto jobs = list_docs(t.admin, "jobs", add_eq_filter(ListQuery{}, "kind", "geo.overviews"));
    ASSERT_EQ(jobs->items.size(), 1u);
    EXPECT_EQ(jobs->items[0].data["title"], "Zoomed-out copy of big.tif");
    // The request named no method, so "average" was filled in when the job was queued.
    EXPECT_EQ(jobs->items[0].data["payload"], (Json{{"file", big}, {"method", "average"}}));

    ASSERT_TRUE(run_jobs_now(t.s->kit));
    auto job = get_doc(t.admin, "jobs", jobs->items[0].id);
    ASSERT_EQ(job->data["status"], "succeeded") << job->data.dump();
    std::string copy = job->data["result"]["overview_file"];
    // Halving rounds up: 2049 / 2 gives 1025, and 1000 / 2 gives 500. The copy's id is taken from
    // this same result, so it is the lookup of the file document below that proves it.
    EXPECT_EQ(job->data["result"], (Json{{"built", true}, {"factor", 2}, {"height", 500}, {"levels", 4},
                                         {"method", "average"}, {"overview_file", copy}, {"width", 1025}}));
    auto copy_doc = get_doc(t.admin, "files", copy);
    EXPECT_EQ(copy_doc->data["name"], "big overview.tif");
    EXPECT_EQ(copy_doc->data["origin"], "overview");

    Json after = t.tiles_json({{"file", big}});
    EXPECT_EQ(after["overview_file"], copy);
    // Its lowest zoom is the smaller of the two: here the whole picture already fits one tile at its own.
    EXPECT_EQ(after["min_zoom"], own.first);
    EXPECT_FALSE(after.contains("preparing_overviews"));
    // Classes: an averaged copy is not used and nothing is queued.
    Json classes = t.tiles_json({{"file", big}, {"classes", {{{"value", 1}, {"name", "a"}, {"color", "#2b83ba"}}}}});
    EXPECT_FALSE(classes.contains("overview_file"));
    EXPECT_FALSE(classes.contains("preparing_overviews"));
    EXPECT_EQ(classes["min_zoom"], own.first);
    // Still the one finished job: neither the request that used the copy nor the one with classes
    // added another.
    EXPECT_EQ(t.overview_jobs(big), 1);

    // A viewer may read pictures but not queue jobs.
    std::string other = t.upload("other.tif", tiles_route_spec(2049, 1000));
    Context viewer = kit_user_context(t.s->kit, {"viewer"});
    auto seen = raster_tiles(viewer, {{"file", other}});
    ASSERT_TRUE(seen) << seen.error().message;
    EXPECT_FALSE(seen->contains("preparing_overviews"));
    EXPECT_EQ(t.overview_jobs(other), 0);

    // Three u16 bands read too much at low zooms: the copy lowers the lowest zoom, and the route draws
    // the tiles below the picture's own zooms from it.
    FixtureSpec wide_spec = tiles_route_spec(6000, 1000);
    wide_spec.bands = 3;
    wide_spec.bits = 16;
    wide_spec.photometric = 2;
    std::string wide = t.upload("wide.tif", wide_spec);
    Json before = t.tiles_json({{"file", wide}});
    EXPECT_EQ(before["preparing_overviews"], true);
    ASSERT_TRUE(run_jobs_now(t.s->kit));
    Json ready = t.tiles_json({{"file", wide}});
    ASSERT_TRUE(ready.contains("overview_file")) << ready.dump();
    // Taken from the answer given before the copy existed, so it is the picture's own lowest zoom.
    const int own_low = before["min_zoom"];
    EXPECT_LT(ready["min_zoom"].get<int>(), own_low);

    const std::string token = tiles_route_token(ready);
    const int high = ready["max_zoom"];
    const double e = 30000, n = 5000;  // the picture's centre
    HttpResult tile = testing::http_get(t.port(), tiles_route_path(token, high, e, n));
    ASSERT_EQ(tile.status, 200) << tile.body;
    EXPECT_EQ(tile.header("content-type"), "image/png");
    EXPECT_EQ(tile.header("cache-control"), "private, max-age=3600");
    // The signature takes 8 bytes and the complete IHDR chunk 25 (length 4, type 4, data 13,
    // checksum 4), so the slices below stay within the body.
    ASSERT_GT(tile.body.size(), 33u);
    EXPECT_EQ(tile.body.substr(0, 8), "\x89PNG\r\n\x1a\n");
    // Width and height start at byte 16, after the signature, chunk length and type. The explicit
    // length of 10 is needed because the text holds zero bytes, which would otherwise end it at
    // once.
    EXPECT_EQ(tile.body.substr(16, 10), std::string("\0\0\1\0\0\0\1\0\x08\x06", 10));  // 256 × 256, 8-bit RGBA
    // The ".png" ending is optional: the bare address gives the same bytes.
    EXPECT_EQ(testing::http_get(t.port(), tiles_route_path(token, high, e, n, "")).body, tile.body);
    // A point far to the north-west of the picture. An empty tile carries the same cache time as a
    // drawn one.
    HttpResult beside = testing::http_get(t.port(), tiles_route_path(token, high, -5e6, 5e6));
    EXPECT_EQ(beside.status, 204);
    EXPECT_EQ(beside.header("cache-control"), "private, max-age=3600");
    EXPECT_TRUE(beside.body.empty());
    EXPECT_EQ(testing::http_get(t.port(), "/tiles/raster/" + token + "/23/0/0.png").status, 204);

    // One zoom under the picture's own range. The check that the new lowest zoom is smaller means
    // this one is within reach of the copy.
    const int below = own_low - 1;
    HttpResult from_copy = testing::http_get(t.port(), tiles_route_path(token, below, e, n));
    EXPECT_EQ(from_copy.status, 200) << from_copy.body;
    // Bands count from 0 inside a ticket's style, while the command's arguments and answers count
    // from 1.
    Json style = {{"bands", {0, 1, 2}}, {"ranges", {{1, 250}, {1, 250}, {1, 250}}}, {"palette", "gray"}};
    // A ticket made by hand for the same picture, with no copy in it. Its empty answer at this
    // zoom shows that the tile above was drawn from the copy.
    auto plain = make_file_link(t.admin, wide, "tile", 3600, {{"style", style}});
    ASSERT_TRUE(plain);
    EXPECT_EQ(testing::http_get(t.port(), tiles_route_path(*plain, below, e, n)).status, 204);

    // The copy deleted: below the picture's zooms the tile fails as the picture reader says, above it works.
    ASSERT_TRUE(delete_doc(t.admin, "files", ready["overview_file"].get<std::string>()));
    HttpResult lost = testing::http_get(t.port(), tiles_route_path(token, below, e, n));
    EXPECT_GE(lost.status, 400);
    EXPECT_FALSE(testing::message_of(lost).empty());
    EXPECT_EQ(testing::http_get(t.port(), tiles_route_path(token, high, e, n)).status, 200);
}

TEST(TilesRouteTest, RefusesAddressesAndTicketsThatDoNotServe) {
    TileServer t;
    std::string small = t.upload("small.tif", tiles_route_spec(600, 600));
    std::string token = tiles_route_token(t.tiles_json({{"file", small}}));
    struct Address {
        const char* name;
        // Each path is added to a working ticket, so the address alone causes the refusal.
        // 4294967296 is 2^32, one more than an unsigned 32-bit number can hold.
        std::string path;
    } addresses[] = {
        {"z 256", "/256/0/0"},        {"z minus", "/-1/0/0"},  {"x lone sign", "/3/+/0"},
        {"y in capitals", "/3/0/2.PNG"}, {"x overflow", "/3/4294967296/0"}, {"y only the suffix", "/3/0/.png"},
    };
    for (const auto& a : addresses) {
        HttpResult r = testing::http_get(t.port(), "/tiles/raster/" + token + a.path);
        EXPECT_EQ(r.status, 404) << a.name;
        EXPECT_EQ(r.body, R"({"error":{"code":"not_found","message":"this is not a tile address"}})") << a.name;
    }
    // A "+" before a number is accepted.
    EXPECT_EQ(testing::http_get(t.port(), "/tiles/raster/" + token + "/+3/0/0.png").status, 204);

    const std::string expired = "this map link has expired. Ask for the tiles again";
    // An unknown ticket gets the same words as an expired one, so the answer does not tell them
    // apart.
    EXPECT_EQ(testing::message_of(testing::http_get(t.port(), "/tiles/raster/never-issued/3/0/0.png")), expired);
    // A second ticket is the one made to expire, so `token` stays valid for the deletion check
    // below.
    std::string old = tiles_route_token(t.tiles_json({{"file", small}}));
    // Moves the expiry into the past in the database instead of waiting out the hour. The row is
    // found by the ticket's digest, since the plain ticket is not stored.
    ASSERT_TRUE(db_run_statement(*t.s->kit.engine->db, "update kv set expires_at = 1 where key = ?",
                                 {"tile:" + sha256_hex(old)}));
    EXPECT_EQ(testing::message_of(testing::http_get(t.port(), "/tiles/raster/" + old + "/3/0/0.png")), expired);
    // Deleting the file comes last because the earlier checks need it. The ticket has time left,
    // yet it answers as expired once its file is gone.
    ASSERT_TRUE(delete_doc(t.admin, "files", small));
    HttpResult gone = testing::http_get(t.port(), "/tiles/raster/" + token + "/3/0/0.png");
    EXPECT_EQ(gone.status, 404);
    EXPECT_EQ(testing::message_of(gone), expired);
}

}  // namespace
}  // namespace vuo
