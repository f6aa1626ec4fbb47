// STAC catalogues, played by loopback stand-ins: the item search as sent and read, and the delivery of an
// order by downloading, cropping and storing each scene's picture, with its size limit and a cancel.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "kernel/engine/engine.h"
#include "kernel/engine/statements.h"
#include "kernel/files/file_store.h"
#include "kernel/geom/geometry.h"
#include "kernel/geom/spatial.h"
#include "kernel/registry/commands.h"
#include "kernel/testkit/fake_peer.h"
#include "kernel/testkit/run_now.h"
#include "modules/acquisition/stac.h"
#include "tests/modules/acquisition/order_fixture.h"
#include "tests/support/geotiff_fixture.h"
#include "tests/support/scripted_peer.h"

namespace vuo {
namespace {

using namespace vuo::ordertest;

// A 400 × 400 RGB picture in longitude and latitude over (10.0, 48.0)–(10.4, 48.4).
std::string rgb_picture(const std::filesystem::path& folder) {
    testing::FixtureSpec spec;
    spec.width = 400;
    spec.height = 400;
    spec.bands = 3;
    spec.photometric = 2;
    spec.tiled = false;
    // 400 pixels of 0.001 degree make 0.4 degree each way. The tiepoint fixes pixel (0, 0), the
    // upper left corner, at (10.0, 48.4), so rows run south to 48.0.
    spec.pixel_scale = {0.001, 0.001, 0};
    spec.tiepoints = {0, 0, 0, 10.0, 48.4, 0};
    spec.geo_keys = testing::geo_keys_geographic(4326);
    const std::string path = (folder / "picture.tif").string();
    testing::write_geotiff(path, spec);
    // The peers serve their answers from memory, so the file is read back as bytes. Tests also use
    // the length of this string as the size of the uncut picture.
    return testing::read_file_bytes(path);
}

// Only the visual address varies, because that is the asset a delivery downloads. The thumbnail
// address is derived from the id so that a test can tell whose it is.
Json item(const std::string& id, const Json& geometry, const std::string& visual) {
    return {{"id", id},
            {"geometry", geometry},
            {"properties", {{"datetime", "2024-05-02T10:00:00Z"}, {"eo:cloud_cover", 3}, {"gsd", 10}}},
            {"assets", {{"visual", {{"href", visual}}}, {"thumbnail", {{"href", "https://t.example/" + id}}}}}};
}

// Members are initialised in the order they are declared, and that order matters: the peer needs
// the script, and the provider needs both the running kit and the peer's address. GoogleTest makes
// a new fixture for each test, so scripted answers, recorded requests and credits do not carry
// over.
class Catalogue : public ::testing::Test {
protected:
    std::shared_ptr<PathScript> script = std::make_shared<PathScript>();
    FakePeer peer = serve_script(script);
    OrderKit k = start_order_kit();
    // The products list includes sar, yet the search test expects radar to be refused, so that
    // refusal does not come from this list.
    Document cat = make_provider(k, {{"name", "Cat"}, {"kind", "stac"}, {"base_url", peer.base}, {"price_per_km2", 0.5},
                                     {"products", {"optical", "sar"}}});

    // Placed orders are charged by area in credits, so the account is filled before the test body
    // runs.
    void SetUp() override { grant(k.admin, 100000); }

    // Calling this again replaces the earlier answer. It has to run before the search that should
    // see it.
    void answer_items(const Json& items) { script->set("/search", {"application/json", Json{{"features", items}}.dump(), 200}); }
    // Keys in extra replace the defaults below, so a test names only what it changes. The search
    // goes through the registered command, which means argument checks and error texts are covered
    // too.
    Result<Json> search(const Json& extra = Json::object(), const std::optional<std::string>& provider = std::nullopt) {
        Json args{{"geometry", area_p()}, {"from", "2024-05-01"}, {"to", "2024-05-31"}, {"provider", provider.value_or(cat.id)}};
        // An empty pair of braces passed as extra arrives as null, not as an empty object, and
        // update() throws on null. deliver() calls it that way.
        if (extra.is_object()) args.update(extra);
        return execute_command(k.admin, "acquire.search", args);
    }
    // The same peer also serves pictures, so other paths are filtered out. Requests keep the order
    // in which they were recorded, and the tests take the last one as the latest search.
    std::vector<RecordedRequest> searches() {
        std::vector<RecordedRequest> out;
        for (auto& r : recorded_requests(peer))
            if (r.path == "/search") out.push_back(r);
        return out;
    }
    // Searches, orders every answered scene over the area and runs the delivery; the order afterwards.
    Document deliver(const Json& items, const Json& area, const std::optional<std::string>& provider = std::nullopt) {
        answer_items(items);
        auto found = search({}, provider);
        // GoogleTest's ASSERT macros work only in functions returning void. This one returns a
        // document, so a failed step throws and ends the test that way.
        if (!found) throw std::runtime_error("search: " + found.error().message);
        Document order = draft_order(k.admin, "Cat order", (*found)["scenes"], provider.value_or(cat.id), area);
        auto placed = act(k.admin, order.id, "place");
        if (!placed) throw std::runtime_error("place: " + placed.error().message);
        // Placing the order only queues the work, and this message is what the customer sees until
        // the job has run. The downloads happen in run_jobs_now below.
        EXPECT_EQ((*placed)["message"], "Waiting for the imagery to be downloaded.");
        if (!run_jobs_now(k.kit)) throw std::runtime_error("jobs");
        // The order is read again because the copy from draft_order dates from before it was
        // placed.
        return stored(k, "orders", order.id);
    }
    // Gives one entry for each delivered scene, in the order of the scenes, which is why the tests
    // can match them by index.
    std::vector<Json> delivered_properties(const Document& order) {
        std::vector<Json> out;
        for (auto& f : features_of(k, order.data.value("delivered_source", ""))) out.push_back(f.data);
        return out;
    }
};

TEST_F(Catalogue, SearchSendsOneItemSearchAndReadsItsFeatures) {
    Json items = Json::array();
    items.push_back(item(std::string(201, 'x'), box(10, 48, 10.1, 48.1), "https://a/x.tif"));
    items.push_back(item("point", {{"type", "Point"}, {"coordinates", {10, 48}}}, "https://a/p.tif"));
    // item() writes a null geometry, and erasing the key turns this into an item with no geometry
    // at all.
    Json no_geometry = item("none", nullptr, "https://a/n.tif");
    no_geometry.erase("geometry");
    items.push_back(no_geometry);
    // An address that cannot be fetched does not remove the scene from the results; it only leaves
    // download_url null.
    items.push_back(item("s3", box(10, 48, 10.1, 48.1), "s3://b/k"));
    Json half = item("half", box(10, 48, 10.1, 48.1), "https://a/h.tif");
    half["properties"]["gsd"] = 0.5;
    items.push_back(half);
    Json text_gsd = item("text", box(10, 48, 10.1, 48.1), "https://a/t.tif");
    text_gsd["properties"]["gsd"] = "10";
    items.push_back(text_gsd);
    answer_items(items);
    auto found = search({{"limit", 50}});
    ASSERT_TRUE(found) << found.error().message;
    auto sent = searches();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "POST");
    // No cloud limit was asked for, so 100 is sent, which lets every cover through. The end date
    // has been stretched to the last second of its day.
    EXPECT_EQ(Json::parse(sent[0].body),
              (Json{{"collections", {"sentinel-2-l2a"}},
                    {"datetime", "2024-05-01T00:00:00.000Z/2024-05-31T23:59:59.000Z"},
                    {"intersects", area_p()},
                    {"limit", 50},
                    {"query", {{"eo:cloud_cover", {{"lte", 100}}}}},
                    {"sortby", {{{"direction", "desc"}, {"field", "properties.datetime"}}}}}));
    const Json& scenes = (*found)["scenes"];
    // Of the six items the first three are unreadable: an id of 201 bytes, a point and a missing
    // geometry. The rest keep the catalogue's order.
    ASSERT_EQ(scenes.size(), 3u);
    EXPECT_EQ(scenes[0]["id"], "s3");
    EXPECT_TRUE(scenes[0]["download_url"].is_null());
    EXPECT_EQ(scenes[0]["thumbnail"], "https://t.example/s3");
    EXPECT_EQ(scenes[1]["gsd_m"], 0.5);
    EXPECT_EQ(scenes[2]["gsd_m"], 10);

    // The end of a window given as a time is kept; the area goes as a bare geometry.
    Json feature{{"type", "Feature"}, {"geometry", area_p()}, {"properties", Json::object()}};
    ASSERT_TRUE(search({{"to", "2024-05-31T00:00:01Z"}, {"geometry", feature}}));
    Json body = Json::parse(searches().back().body);
    EXPECT_EQ(body["datetime"], "2024-05-01T00:00:00.000Z/2024-05-31T00:00:01.000Z");
    EXPECT_EQ(body["intersects"], area_p());
    // Two separate areas still travel in a single request, joined as one GeometryCollection.
    Json two{{"type", "FeatureCollection"},
             {"features", {feature, {{"type", "Feature"}, {"geometry", box(11, 49, 11.1, 49.1)}, {"properties", nullptr}}}}};
    ASSERT_TRUE(search({{"geometry", two}}));
    EXPECT_EQ(Json::parse(searches().back().body)["intersects"],
              (Json{{"type", "GeometryCollection"}, {"geometries", {area_p(), box(11, 49, 11.1, 49.1)}}}));

    // Radar is refused before anything is sent; an answer without features cannot be read.
    const std::size_t before = searches().size();
    auto radar = search({{"product", "sar"}});
    ASSERT_FALSE(radar);
    EXPECT_EQ(radar.error().kind, ErrorKind::invalid);
    EXPECT_EQ(radar.error().message, "This provider supplies optical imagery only.");
    EXPECT_EQ(searches().size(), before);
    // Both answers are valid JSON with status 200, so only the shape is wrong: the first has no
    // features, and in the second features is an object where an array is expected.
    for (const Json& answer : {Json::object(), Json{{"features", {{"a", 1}}}}}) {
        script->set("/search", {"application/json", answer.dump(), 200});
        auto unread = search();
        ASSERT_FALSE(unread) << answer.dump();
        EXPECT_EQ(unread.error().message, "The imagery provider \"Cat\" gave an answer we could not read. Try again later.");
    }
}

TEST_F(Catalogue, DeliveryStoresEachPictureAndNotesTheOnesMissing) {
    const std::string picture = rgb_picture(k.kit.folder);
    // Only two of the three pictures get an answer. Nothing is scripted for missing.tif, so that
    // download fails while the other scenes are still delivered.
    script->set("/p/one.tif", {"image/tiff", picture, 200});
    script->set("/p/three.tif", {"image/tiff", picture, 200});
    const Json footprint = box(10.0, 48.0, 10.4, 48.4);
    Json items = Json::array({item("S2B one:1", footprint, peer.base + "/p/one.tif"),
                              item("S2B two", footprint, peer.base + "/p/missing.tif"),
                              item("S2B three", footprint, peer.base + "/p/three.tif")});
    // The area covers 95 % of the picture: nothing is cut.
    Document order = deliver(items, box(10.0, 48.0, 10.38, 48.4));
    EXPECT_EQ(order.data["status"], "delivered");
    EXPECT_EQ(order.data["message"],
              "Delivered 3 scene(s). Footprints only, no picture for S2B two: The picture could not be downloaded.");
    // The charge is the price of 0.5 times the order's area, although one picture is missing.
    EXPECT_NEAR(order.data["charged_credits"].get<double>(), 0.5 * order.data["area_km2"].get<double>(), 1e-3);
    auto features = delivered_properties(order);
    ASSERT_EQ(features.size(), 3u);
    // The null marks the scene whose picture failed: its feature is still delivered, with a null
    // file. The other names show the id clean-up, "S2B one:1" becoming "S2B_one_1.tif".
    const Json& stored_names = Json::array({"S2B_one_1.tif", nullptr, "S2B_three.tif"});
    for (std::size_t i = 0; i < 3; ++i) {
        const Json& file = features[i]["properties"]["file"];
        if (stored_names[i].is_null()) {
            EXPECT_TRUE(file.is_null());
            continue;
        }
        const Document f = stored(k, "files", file);
        EXPECT_EQ(f.data["name"], stored_names[i]);
        EXPECT_EQ(f.data["mime"], "image/tiff");
        EXPECT_EQ(f.data["origin"], "acquisition");
        // The same size as the served picture, and below the unchanged footprint, show that it was
        // stored uncut.
        EXPECT_EQ(f.data["size"], picture.size());
        EXPECT_EQ(features[i]["geometry"], footprint);
    }
}

// The order takes the western half, 10.0 to 10.2 out of 10.0 to 10.4, which is 200 of the 400
// columns.
TEST_F(Catalogue, APictureIsCutToTheOrderArea) {
    const std::string picture = rgb_picture(k.kit.folder);
    script->set("/p/one.tif", {"image/tiff", picture, 200});
    Document order = deliver(Json::array({item("half", box(10.0, 48.0, 10.4, 48.4), peer.base + "/p/one.tif")}),
                             box(10.0, 48.0, 10.2, 48.4));
    ASSERT_EQ(order.data["status"], "delivered") << order.data.dump();
    auto features = delivered_properties(order);
    ASSERT_EQ(features.size(), 1u);
    const Document f = stored(k, "files", features[0]["properties"]["file"]);
    // Half the pixels should need about half the bytes. The bound of 60 percent leaves room for
    // the header and tags.
    EXPECT_LT(f.data["size"].get<std::uint64_t>(), picture.size() * 6 / 10);
    const Json& geometry = features[0]["geometry"];
    auto positions = all_positions(geometry);
    // Five positions are a closed rectangle. Index 0 is its lower left corner and index 2 the
    // opposite one, so these two fix the whole extent. The tolerance of 0.002 degree is two
    // pixels.
    ASSERT_EQ(positions.size(), 5u);
    EXPECT_NEAR(positions[0].x, 10.0, 0.002);
    EXPECT_NEAR(positions[2].x, 10.2, 0.002);
    EXPECT_NEAR(positions[0].y, 48.0, 0.002);
    EXPECT_NEAR(positions[2].y, 48.4, 0.002);
    // The scene in the delivered source carries the crop's footprint and area.
    auto opened = read_stored_file(k.admin, f.id);
    ASSERT_TRUE(opened);
    // "II" is the mark of a little-endian TIFF, so the cut picture is still written as a TIFF.
    EXPECT_EQ(opened->bytes.substr(0, 2), "II");
}

TEST_F(Catalogue, PicturesAboveTheDownloadLimitAreRefused) {
    Document small = make_provider(k, {{"name", "Small"}, {"kind", "stac"}, {"base_url", peer.base}, {"max_download_mb", 1}});
    // The limit of 1 MB is 1048576 bytes and is inclusive: this body just fits, and the next one
    // is a single byte too long. Neither is an image, and the one that fits is stored as it came.
    script->set("/p/exact.bin", {"application/octet-stream", std::string(1048576, 'a'), 200});
    script->set("/p/over.bin", {"application/octet-stream", std::string(1048577, 'a'), 200});
    // A chunked answer announces no length, so the limit can only be applied by counting bytes as
    // they arrive. 40 pieces of 65536 bytes make 2621440, two and a half times the limit.
    testing::ScriptedPeer chunked([](testing::ScriptedConnection& c, const std::string&) {
        if (!c.send(testing::scripted_head(200, {"Transfer-Encoding: chunked"}))) return;
        const std::string piece(65536, 'b');
        char size[16];
        // Each chunk begins with its length in hexadecimal, here 10000, followed by a line break.
        // The send below fails once the client hangs up, and that ends the loop early.
        std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
        for (int i = 0; i < 40; ++i)
            if (!c.send(size + piece + "\r\n")) return;
        c.send("0\r\n\r\n");
    });
    const Json footprint = box(10.0, 48.0, 10.1, 48.1);
    Document order = deliver(Json::array({item("exact", footprint, peer.base + "/p/exact.bin"),
                                          item("over", footprint, peer.base + "/p/over.bin"),
                                          item("endless", footprint, chunked.base() + "/p/endless.bin")}),
                             Json(area_p()), small.id);
    // Refused pictures do not lower the count of delivered scenes. Their reasons are listed in
    // scene order, separated by semicolons.
    EXPECT_EQ(order.data["message"],
              "Delivered 3 scene(s). Footprints only, no picture for over: The picture is bigger than the download "
              "limit of 1 MB.; endless: The picture is bigger than the download limit of 1 MB.");
    auto features = delivered_properties(order);
    ASSERT_EQ(features.size(), 3u);
    EXPECT_EQ(stored(k, "files", features[0]["properties"]["file"]).data["size"], 1048576);
    // Nothing of the refused pictures stays in the temporary folder.
    std::size_t left = 0;
    for (auto& entry : std::filesystem::directory_iterator(k.kit.folder / "tmp")) left += entry.is_regular_file();
    EXPECT_EQ(left, 0u);
}

TEST_F(Catalogue, CancellingTheJobWhileAPictureStreamsEndsTheDelivery) {
    const std::string picture = rgb_picture(k.kit.folder);
    // Two flags order the threads: the peer sets streaming once the second picture has begun, and
    // the test sets release once the cancel is made. They are declared before the peer, whose
    // handler holds references to them, so they outlive it.
    std::atomic<bool> streaming{false}, release{false};
    testing::ScriptedPeer slow([&](testing::ScriptedConnection& c, const std::string& head) {
        const bool second = head.find("/two.tif") != std::string::npos;
        // The full length is announced up front, so after the first 1000 bytes of the second
        // picture the client keeps waiting for the rest.
        if (!c.send(testing::scripted_head(200, {"Content-Length: " + std::to_string(picture.size())}))) return;
        if (second) {
            c.send(picture.substr(0, 1000));
            streaming = true;
            // The wait ends after 3000 rounds of 10 ms, about 30 seconds, so a test that never
            // sets release cannot hang the peer forever.
            for (int i = 0; i < 3000 && !release; ++i) c.pause(std::chrono::milliseconds(10));
            c.send(picture.substr(1000));
            return;
        }
        c.send(picture);
    });
    const Json footprint = box(10.0, 48.0, 10.4, 48.4);
    answer_items(Json::array({item("one", footprint, slow.base() + "/one.tif"),
                              item("two", footprint, slow.base() + "/two.tif"),
                              item("three", footprint, slow.base() + "/three.tif")}));
    auto found = search();
    ASSERT_TRUE(found);
    Document order = draft_order(k.admin, "Stopped", (*found)["scenes"], cat.id, footprint);
    ASSERT_TRUE(act(k.admin, order.id, "place"));
    // Placing the order has already created the job, so its id is known before the worker starts.
    const std::string job_id = jobs_of(k, order.id)[0].id;
    // The jobs need their own thread because run_jobs_now stays busy with the download while this
    // thread cancels it.
    std::thread worker([&] { (void)run_jobs_now(k.kit); });
    for (int i = 0; i < 3000 && !streaming; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(streaming);
    // The cancel must come before release. The other way round, the second picture could finish
    // and the job move on to the third before it was told to stop.
    ASSERT_TRUE(cancel_job_now(k.engine(), job_id));
    release = true;
    // Joining first makes sure the job has written its final state before the documents are read.
    worker.join();
    const Document job = stored(k, "jobs", job_id);
    EXPECT_EQ(job.data["status"], "cancelled") << job.data.dump();
    const Document after = stored(k, "orders", order.id);
    EXPECT_NE(after.data["status"], "delivered");
    // The first picture had arrived in full, yet the order gets no source: a cancelled job leaves
    // no partial delivery on it.
    EXPECT_FALSE(after.data.contains("delivered_source"));
    EXPECT_EQ(slow.request_lines().size(), 2u);  // the third picture was never asked for
}

}  // namespace
}  // namespace vuo
