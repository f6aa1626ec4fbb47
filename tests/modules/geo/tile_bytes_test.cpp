// Rendered tiles are pinned byte for byte: the painting shortcuts (one projection per tile row and column,
// colours looked up per sample value) and the PNG encoder must give exactly the files the per-pixel path
// and libpng gave. The hashes were taken from that path.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "kernel/accounts/secrets.h"
#include "kernel/testkit/testkit.h"
#include "modules/geo/geotiff.h"
#include "modules/geo/geotiff_style.h"
#include "modules/geo/geotiff_tiles.h"
#include "tests/support/geotiff_fixture.h"

namespace vuo {
namespace {

struct TileBytesFolder {
    std::filesystem::path dir = make_temp_folder("vuo-tile-bytes-");
    ~TileBytesFolder() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

// Every tile of zooms high and high - 1 whose grid cell meets the picture, one line "z/x/y <hash or none>"
// each, so a changed tile is named in the failure.
std::string tile_bytes_summary(const PicturePtr& pic, const TileStyle& style, int& painted) {
    auto [low, high] = tile_zoom_range(*pic, static_cast<std::uint32_t>(style.bands.size()));
    const auto& b = pic->bounds;
    std::string out;
    for (int z = high; z >= std::max<int>(low, high - 1); --z) {
        const double n = std::ldexp(1.0, z);
        auto column = [&](double lon) { return static_cast<std::int64_t>(std::floor((lon + 180.0) / 360.0 * n)); };
        auto row = [&](double lat) {
            double r = lat * 3.141592653589793 / 180.0;
            return static_cast<std::int64_t>(std::floor((1.0 - std::asinh(std::tan(r)) / 3.141592653589793) / 2.0 * n));
        };
        for (std::int64_t y = row(b[3]) - 1; y <= row(b[1]) + 1; ++y)
            for (std::int64_t x = column(b[0]) - 1; x <= column(b[2]) + 1; ++x) {
                if (x < 0 || y < 0 || x >= n || y >= n) continue;
                auto tile = render_tile(pic, style, static_cast<std::uint8_t>(z), static_cast<std::uint32_t>(x),
                                        static_cast<std::uint32_t>(y));
                EXPECT_TRUE(tile) << tile.error().message;
                if (!tile) return out;
                out += std::to_string(z) + "/" + std::to_string(x) + "/" + std::to_string(y) + " ";
                out += *tile ? sha256_hex(**tile).substr(0, 16) : std::string("none");
                out += '\n';
                painted += *tile ? 1 : 0;
            }
    }
    return out;
}

}  // namespace

TEST(TileBytes, TilesStayByteIdentical) {
    TileBytesFolder tmp;
    struct Case {
        const char* name;
        testing::FixtureSpec spec;
        TileStyle style;
        const char* summary_hash;
    };
    const double cell = 40075016.68557849 / 1048576 * 0.7;  // not a whole number of tile pixels
    std::vector<Case> cases;
    {
        // Mercator u8 with nodata, blocks of 128 so edge blocks are partial.
        testing::FixtureSpec s;
        s.width = 600, s.height = 520, s.tile_width = s.tile_height = 128;
        s.pixel_scale = {cell, cell, 0};
        s.tiepoints = {0, 0, 0, 1000, 800 * cell, 0};
        s.geo_keys = testing::geo_keys_projected(3857);
        s.nodata = "0";
        s.value = [](std::uint32_t, std::uint32_t c, std::uint32_t r) { return double((c * 7 + r * 3) % 256); };
        cases.push_back({"mercator gray", s, {{0}, {{10, 240}}, Palette::gray, {}}, "6b4da3bd4b2a14347705fc4389a046775d168af47add6f33b32a884eaab84a50"});
        cases.push_back({"mercator viridis", s, {{0}, {{0, 255}}, Palette::viridis, {}}, "8ea6cd9188216656f18437e2e14beea750a00ffc6cd78dcbba1c2a01a222c1b8"});
        cases.push_back({"mercator classes", s, {{0}, {{0, 255}}, Palette::gray, {{3, "a", {43, 131, 186}}, {7, "b", {1, 2, 3}}}}, "0235deb16da1921161c8edaba63338e1d6e23fcc8af9571dd826b9870b34ec0b"});
        // Signed bytes with a negative nodata.
        s.format = 2;
        s.nodata = "-5";
        s.value = [](std::uint32_t, std::uint32_t c, std::uint32_t r) { return double(int((c * 5 + r) % 200) - 100); };
        cases.push_back({"mercator i8", s, {{0}, {{-80, 90}}, Palette::viridis, {}}, "034635f98e12ee842fafa6e1ce00706a37099c22e482bc5c110c3af4747e0a74"});
    }
    {
        // Lon/lat, three interleaved u16 bands in strips.
        testing::FixtureSpec s;
        s.width = 300, s.height = 200, s.bands = 3, s.bits = 16, s.photometric = 2;
        s.tiled = false, s.rows_per_strip = 16;
        s.pixel_scale = {0.0004, 0.0004, 0};
        s.tiepoints = {0, 0, 0, 2.3, 48.9, 0};
        s.geo_keys = testing::geo_keys_geographic(4326);
        s.value = [](std::uint32_t b, std::uint32_t c, std::uint32_t r) { return double((b * 900 + c * 31 + r * 17) % 4000); };
        cases.push_back({"lonlat rgb u16", s, {{2, 1, 0}, {{0, 4000}, {100, 3000}, {0, 2000}}, Palette::gray, {}}, "ba69a1eb1958bdb2b63ace3f06c632bda57a376f82808c53aaee6aeb1cc5f433"});
    }
    {
        // Planar f32 with nodata and NaN-free values, one band painted.
        testing::FixtureSpec s;
        s.width = 400, s.height = 300, s.bands = 2, s.bits = 32, s.format = 3, s.planar = true;
        s.pixel_scale = {cell * 1.5, cell * 1.5, 0};
        s.tiepoints = {0, 0, 0, -50000, 20000, 0};
        s.geo_keys = testing::geo_keys_projected(3857);
        s.nodata = "-9999";
        s.value = [](std::uint32_t b, std::uint32_t c, std::uint32_t r) {
            return (c + r) % 11 == 0 ? -9999.0 : std::sin(c * 0.05 + b) * 100 + r * 0.25;
        };
        cases.push_back({"planar f32", s, {{1}, {{-100, 150}}, Palette::viridis, {}}, "7e0b68c995847237e8e151401c40e7f0d065ac994c14947279ba54cf67b12a0b"});
    }
    {
        // UTM, where every pixel is projected on its own.
        testing::FixtureSpec s;
        s.width = s.height = 512;
        s.pixel_scale = {300, 300, 0};
        s.tiepoints = {0, 0, 0, 400000, 5400000, 0};
        s.value = [](std::uint32_t, std::uint32_t c, std::uint32_t r) { return double(1 + (c * 3 + r) % 250); };
        cases.push_back({"utm gray", s, {{0}, {{0, 255}}, Palette::gray, {}}, "9c8e75e5d929d0258195536b5b236a903fbd252b0938526e546a97d7c2186bf9"});
    }
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = (tmp.dir / ("p" + std::to_string(index++) + ".tif")).string();
        testing::write_geotiff(path, c.spec);
        auto pic = open_picture(path);
        ASSERT_TRUE(pic) << pic.error().message;
        int painted = 0;
        std::string summary = tile_bytes_summary(*pic, c.style, painted);
        EXPECT_GT(painted, 3);
        EXPECT_EQ(sha256_hex(summary), c.summary_hash) << summary;
    }
}

}  // namespace vuo
