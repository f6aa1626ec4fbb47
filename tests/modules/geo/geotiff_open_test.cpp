// Opening pictures: transforms, refusals, levels and the cache of opened pictures.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <random>
#include <thread>

#include "kernel/json.h"
#include "kernel/testkit/testkit.h"
#include "modules/geo/geotiff.h"
#include "modules/geo/geotiff_read.h"
#include "tests/support/geotiff_fixture.h"
#include "tests/support/process.h"

namespace vuo {
namespace {

using testing::FixtureImage;
using testing::FixtureSpec;

std::string open_test_probe() {
    return (std::filesystem::path(testing::vuo_binary()).parent_path() / "vuo_picture_probe").string();
}

struct OpenTestFolder {
    std::filesystem::path dir = make_temp_folder("vuo-geotiff-open-");
    ~OpenTestFolder() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    std::string file(const std::string& name) const { return (dir / name).string(); }
};

const char* const kOpenOutsideWorld =
    "This picture reaches outside the world (longitudes must be between -180 and 180 and latitudes between -90 and "
    "90 degrees). Check its map position and coordinate system.";
const char* const kOpenNoPosition =
    "This picture has no map position, so it cannot be placed on a map. Save it as a GeoTIFF in EPSG:4326, 3857 or "
    "UTM.";

TEST(GeoTiffOpen, TransformsAndRefusalsOfTheMapPosition) {
    OpenTestFolder tmp;
    struct Case {
        const char* name;
        std::function<void(FixtureSpec&)> edit;
        std::vector<double> transform;  // empty: refused with `message`
        const char* message;
    };
    const std::vector<Case> cases = {
        {"tie point and scale", [](FixtureSpec&) {}, {10, 0, 300, 0, -10, 600}, ""},
        {"pixel is point",
         [](FixtureSpec& s) { s.geo_keys = {1, 1, 0, 3, 1024, 0, 1, 1, 1025, 0, 1, 2, 3072, 0, 1, 32633}; },
         {10, 0, 295, 0, -10, 605}, ""},
        {"transformation wins",
         [](FixtureSpec& s) { s.transformation = {20, 0, 0, 1000, 0, -20, 0, 2000, 0, 0, 0, 0, 0, 0, 0, 1}; },
         {20, 0, 1000, 0, -20, 2000}, ""},
        {"zone 1 reaches outside", [](FixtureSpec& s) { s.geo_keys = testing::geo_keys_projected(32601); }, {},
         kOpenOutsideWorld},
        {"two tie points", [](FixtureSpec& s) { s.tiepoints = {0, 0, 0, 300, 600, 0, 10, 10, 0, 400, 500, 0}; }, {},
         "This picture is placed with several control points. Re-save it with a plain map position (one corner and a "
         "pixel size) in EPSG:4326, 3857 or UTM."},
        {"tie points without scale",
         [](FixtureSpec& s) {
             s.tiepoints = {0, 0, 0, 300, 600, 0, 10, 10, 0, 400, 500, 0};
             s.pixel_scale.clear();
         },
         {}, kOpenNoPosition},
        {"no geo keys", [](FixtureSpec& s) { s.write_geo_keys = false; }, {}, kOpenNoPosition},
        {"zero scale", [](FixtureSpec& s) { s.pixel_scale = {0, 10, 0}; }, {},
         "The map position stored in this picture is not usable (its pixel size is zero)."},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FixtureSpec spec;
        c.edit(spec);
        std::string path = tmp.file("t" + std::to_string(n++) + ".tif");
        testing::write_geotiff(path, spec);
        auto r = testing::run_shell(testing::shell_quote(open_test_probe()) + " info " + testing::shell_quote(path));
        if (c.transform.empty()) {
            EXPECT_EQ(r.exit, 2);
            EXPECT_EQ(r.err, std::string("Error: ") + c.message + "\n");
            continue;
        }
        ASSERT_EQ(r.exit, 0) << r.err;
        Json info = Json::parse(r.out);
        EXPECT_EQ(info["transform"].get<std::vector<double>>(), c.transform);
        EXPECT_EQ(info["crs"], "EPSG:32633");
    }
}

TEST(GeoTiffOpen, RotatedTransformKeepsItsRotationAndInverse) {
    OpenTestFolder tmp;
    FixtureSpec spec;
    spec.geo_keys = testing::geo_keys_geographic(4326);
    spec.transformation = {0.01, 2e-3, 0, 10, 1e-3, -0.01, 0, 50, 0, 0, 0, 0, 0, 0, 0, 1};
    std::string path = tmp.file("rot.tif");
    testing::write_geotiff(path, spec);
    auto pic = open_picture(path);
    ASSERT_TRUE(pic) << pic.error().message;
    const auto& t = (*pic)->transform;
    const auto& v = (*pic)->inverse;
    EXPECT_EQ(t[1], 2e-3);
    EXPECT_EQ(t[3], 1e-3);
    for (auto [c, r] : {std::pair{0.0, 0.0}, {64.0, 0.0}, {0.0, 64.0}, {64.0, 64.0}}) {
        double x = t[0] * c + t[1] * r + t[2], y = t[3] * c + t[4] * r + t[5];
        EXPECT_NEAR(v[0] * x + v[1] * y + v[2], c, 1e-9);
        EXPECT_NEAR(v[3] * x + v[4] * y + v[5], r, 1e-9);
    }
}

TEST(GeoTiffOpen, BasicsRefusedBeforeGeoTagsAndNodataTexts) {
    OpenTestFolder tmp;
    struct Case {
        const char* name;
        std::function<void(FixtureSpec&)> edit;
        const char* message;  // empty: opens
    };
    const std::vector<Case> cases = {
        {"256 bands",
         [](FixtureSpec& s) {
             s.bands = 256;
             s.width = s.height = 4;
             s.write_geo_keys = false;
         },
         "This picture has 256 bands. Vuo Zurur reads pictures with 1 to 255 bands."},
        {"64-bit integers",
         [](FixtureSpec& s) {
             s.bits = 64;
             s.write_geo_keys = false;
         },
         "This picture stores 64-bit numbers in a form Vuo Zurur cannot read. It reads 8, 16 and 32-bit whole numbers "
         "and 32 and 64-bit decimals."},
        {"tiles of 512 open",
         [](FixtureSpec& s) {
             s.width = 2000;
             s.height = 600;
             s.bands = 3;
             s.tile_width = s.tile_height = 512;
             s.compression = 8;
         },
         ""},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FixtureSpec spec;
        c.edit(spec);
        std::string path = tmp.file("b" + std::to_string(n++) + ".tif");
        testing::write_geotiff(path, spec);
        auto pic = open_picture(path);
        if (*c.message == 0) {
            EXPECT_TRUE(pic) << pic.error().message;
            continue;
        }
        ASSERT_FALSE(pic);
        EXPECT_EQ(pic.error().kind, ErrorKind::invalid);
        EXPECT_EQ(pic.error().message, c.message);
    }
    // Width 0 is written by patching a small picture.
    std::string base = tmp.file("empty.tif");
    testing::write_geotiff(base, FixtureSpec{});
    std::string bytes = testing::read_file_bytes(base);
    auto entry = testing::tiff_entry(bytes, 256);
    ASSERT_TRUE(entry);
    testing::tiff_put16(bytes, *entry + 8, 0);
    testing::write_file_bytes(base, bytes);
    auto empty = open_picture(base);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message, "This picture is empty.");

    struct NodataCase {
        const char* text;
        std::optional<double> nodata;
        bool is_nan;
    };
    for (const auto& c : std::vector<NodataCase>{{" -9999 ", -9999.0, false}, {"abc", std::nullopt, false},
                                                  {"NaN", 0.0, true}, {"-INF", -INFINITY, false}}) {
        SCOPED_TRACE(c.text);
        FixtureSpec spec;
        spec.nodata = c.text;
        std::string path = tmp.file("n" + std::to_string(n++) + ".tif");
        testing::write_geotiff(path, spec);
        auto pic = open_picture(path);
        ASSERT_TRUE(pic) << pic.error().message;
        ASSERT_EQ((*pic)->nodata.has_value(), c.nodata.has_value() || c.is_nan);
        if (c.is_nan) EXPECT_TRUE(std::isnan(*(*pic)->nodata));
        else if (c.nodata) EXPECT_EQ(*(*pic)->nodata, *c.nodata);
    }
}

TEST(GeoTiffOpen, OneLargeStripIsRefusedAndTilesOpenThroughGdal) {
    OpenTestFolder tmp;
    std::string strip = tmp.file("strip.tif"), tiles = tmp.file("tiles.tif");
    auto made = testing::run_shell(
        "gdal_create -outsize 20000 4000 -bands 3 -ot Byte -a_srs EPSG:4326 -a_ullr 10 50 12 49 -co COMPRESS=DEFLATE "
        "-co BLOCKYSIZE=4000 " + testing::shell_quote(strip) +
        " && gdal_create -outsize 20000 4000 -bands 3 -ot Byte -a_srs EPSG:4326 -a_ullr 10 50 12 49 -co TILED=YES "
        "-co BLOCKXSIZE=512 -co BLOCKYSIZE=512 -co COMPRESS=DEFLATE " + testing::shell_quote(tiles));
    ASSERT_EQ(made.exit, 0) << made.err;
    auto refused = open_picture(strip);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message,
              "This picture is stored in blocks that are too large to read piece by piece. Re-save it as a tiled "
              "GeoTIFF (for example a Cloud-Optimized GeoTIFF).");
    auto opened = open_picture(tiles);
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_EQ((*opened)->levels[0].block_width, 512u);
}

TEST(GeoTiffOpen, ReducedImagesBecomeLevels) {
    OpenTestFolder tmp;
    struct Case {
        const char* name;
        std::vector<FixtureImage> images;
        std::size_t levels;
    };
    std::vector<FixtureImage> thirty;
    for (int i = 0; i < 30; ++i) thirty.push_back({std::uint32_t(600 - i * 10), std::uint32_t(400 - i * 10 * 2 / 3), 1u, {}});
    const std::vector<Case> cases = {
        {"half and masks", {{300, 200, 1u, {}}, {300, 200, 4u, {}}, {150, 100, 5u, {}}}, 2},
        {"aspect 3 percent off", {{300, 194, 1u, {}}}, 1},
        {"other sample type", {{300, 200, 1u, std::uint16_t(16)}}, 1},
        {"absent subfile type", {{150, 100, std::nullopt, {}}}, 2},
        {"thirty reduced images", thirty, 25},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FixtureSpec spec;
        spec.width = 600;
        spec.height = 400;
        spec.tile_width = spec.tile_height = 64;
        spec.images = c.images;
        std::string path = tmp.file("l" + std::to_string(n++) + ".tif");
        testing::write_geotiff(path, spec);
        auto pic = open_picture(path);
        ASSERT_TRUE(pic) << pic.error().message;
        EXPECT_EQ((*pic)->levels.size(), c.levels);
        for (std::size_t i = 1; i < (*pic)->levels.size(); ++i)
            EXPECT_LE((*pic)->levels[i].width, (*pic)->levels[i - 1].width);
    }
    // What GDAL's own overview builder writes.
    std::string f = tmp.file("gdal.tif"), src = tmp.file("src.tif");
    auto made = testing::run_shell(
        "gdal_create -q -outsize 1000 800 -bands 1 -ot UInt16 -burn 7 -a_srs EPSG:32633 -a_ullr 500000 100000 510000 "
        "92000 " + testing::shell_quote(src) + " && gdal_translate -q -co TILED=YES " + testing::shell_quote(src) + " " +
        testing::shell_quote(f) + " && gdaladdo -q -r average " + testing::shell_quote(f) + " 2 4");
    ASSERT_EQ(made.exit, 0) << made.err;
    auto r = testing::run_shell(testing::shell_quote(open_test_probe()) + " info " + testing::shell_quote(f));
    ASSERT_EQ(r.exit, 0) << r.err;
    Json info = Json::parse(r.out);
    ASSERT_EQ(info["levels"].size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(info["levels"][i]["image_index"], i);
}

TEST(GeoTiffOpen, CacheSharesPicturesAndNoticesRewrites) {
    OpenTestFolder tmp;
    std::string path = tmp.file("same.tif");
    FixtureSpec spec;
    testing::write_geotiff(path, spec);
    auto a = open_picture(path);
    auto b = open_picture((tmp.dir / "." / "same.tif").string());
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->get(), b->get());
    std::filesystem::create_directories(tmp.dir / "sub");
    for (const std::string& spelled : {tmp.dir.string() + "//same.tif", (tmp.dir / "sub" / ".." / "same.tif").string(),
                                       "/." + (tmp.dir / "same.tif").string()}) {
        auto again = open_picture(spelled);
        ASSERT_TRUE(again) << spelled;
        EXPECT_EQ(a->get(), again->get()) << spelled;
    }
    EXPECT_EQ(picture_cache_entries_for(path), 1u);
    {
        BlockReader r = new_block_reader(*a, 0);
        auto v = read_sample(r, 0, 5, 6);
        ASSERT_TRUE(v);
        EXPECT_EQ(*v, testing::fixture_value(0, 5, 6));
    }
    // Rewritten with other values and another length: the new picture reads the new pixels.
    spec.value = [](std::uint32_t, std::uint32_t c, std::uint32_t r) { return double((c + r) % 200 + 50); };
    spec.date_time = "2020:01:01 00:00:00";
    testing::write_geotiff(path, spec);
    auto c = open_picture(path);
    ASSERT_TRUE(c);
    EXPECT_NE(a->get(), c->get());
    EXPECT_EQ(picture_cache_entries_for(path), 1u);
    BlockReader r = new_block_reader(*c, 0);
    auto v = read_sample(r, 0, 5, 6);
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, 61.0);

    // The 33rd distinct picture pushes out the first one opened, although it was used last.
    std::vector<std::string> paths;
    for (int i = 0; i < 33; ++i) {
        paths.push_back(tmp.file("p" + std::to_string(i) + ".tif"));
        testing::write_geotiff(paths.back(), FixtureSpec{});
    }
    auto first = open_picture(paths[0]);
    for (int i = 1; i < 32; ++i) ASSERT_TRUE(open_picture(paths[i]));
    auto again = open_picture(paths[0]);
    EXPECT_EQ(first->get(), again->get());
    ASSERT_TRUE(open_picture(paths[32]));
    EXPECT_EQ(picture_cache_entries_for(paths[0]), 0u);
    EXPECT_LE(picture_cache_size(), 32u);
    auto reopened = open_picture(paths[0]);
    EXPECT_NE(first->get(), reopened->get());

    std::string missing = tmp.file("missing.tif");
    auto gone = open_picture(missing);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().kind, ErrorKind::not_found);
    EXPECT_EQ(gone.error().message, "the file's data is missing");
}

TEST(GeoTiffOpen, StressOfOpensWhileFilesAreRewritten) {
    OpenTestFolder tmp;
    std::vector<std::string> paths;
    for (int i = 0; i < 40; ++i) {
        paths.push_back(tmp.file("s" + std::to_string(i) + ".tif"));
        testing::write_geotiff(paths.back(), FixtureSpec{});
    }
    // Every version of a file has its own constant pixel value, equal to its date text's year offset.
    auto version_spec = [](int version) {
        FixtureSpec s;
        s.width = s.height = 32;
        s.value = [version](std::uint32_t, std::uint32_t, std::uint32_t) { return double(100 + version % 100); };
        s.nodata = std::to_string(-(version + 1));
        return s;
    };
    for (int i = 0; i < 5; ++i) testing::write_geotiff(paths[i], version_spec(0));
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::thread writer([&] {
        int version = 1;
        std::mt19937 rng(7);
        while (!stop) {
            std::string tmpfile = paths[rng() % 5] + ".new";
            // Rewritten under a new name and renamed, as stored files are replaced.
            testing::write_geotiff(tmpfile, version_spec(version));
            std::filesystem::rename(tmpfile, tmpfile.substr(0, tmpfile.size() - 4));
            ++version;
        }
    });
    std::vector<std::thread> readers;
    for (int t = 0; t < 16; ++t)
        readers.emplace_back([&, t] {
            std::mt19937 rng(t);
            auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
            while (std::chrono::steady_clock::now() < until) {
                std::size_t i = rng() % paths.size();
                auto pic = open_picture(paths[i]);
                if (!pic) continue;  // a file caught between versions may be refused, never crash
                if (i >= 5) continue;
                BlockReader r = new_block_reader(*pic, 0);
                auto v = read_sample(r, 0, 3, 3);
                if (!v) continue;
                int version = static_cast<int>(-*(*pic)->nodata) - 1;
                if (*v != double(100 + version % 100)) ++bad;
            }
        });
    for (auto& th : readers) th.join();
    stop = true;
    writer.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_LE(picture_cache_size(), 32u);
    for (const auto& p : paths) EXPECT_LE(picture_cache_entries_for(p), 1u);
}

}  // namespace
}  // namespace vuo
