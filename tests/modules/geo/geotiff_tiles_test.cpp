// Web-mercator tile maths and painted PNG tiles, decoded with libpng's own reader.
#include <gtest/gtest.h>
#include <png.h>

#include <cmath>
#include <csetjmp>
#include <filesystem>
#include <limits>

#include "kernel/json.h"
#include "kernel/testkit/testkit.h"
#include "modules/geo/geotiff.h"
#include "modules/geo/geotiff_style.h"
#include "modules/geo/geotiff_tiles.h"
#include "tests/support/geotiff_fixture.h"
#include "tests/support/process.h"

namespace vuo {
namespace {

using testing::run_shell;
using testing::shell_quote;

// Temporary folder that removes itself when the test ends. Declare it before the pictures opened
// from it, so that they are released first.
struct TilesTestFolder {
    std::filesystem::path dir = make_temp_folder("vuo-geotiff-tiles-");
    ~TilesTestFolder() {
        // Collects a removal error instead of letting it throw out of the destructor.
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    std::string file(const std::string& name) const { return (dir / name).string(); }
};

// A decoded tile: its chunk names in file order, header fields and RGBA bytes. ok stays false when
// decoding fails or no tile was rendered. at() checks nothing, so rgba must be filled and i and j
// must lie inside the image.
struct TilesTestImage {
    bool ok = false;
    png_uint_32 width = 0, height = 0;
    int depth = 0, colour = 0;
    std::vector<std::string> chunks;
    std::vector<unsigned char> rgba;
    Rgba at(int i, int j) const {
        // Rows follow one another with four bytes per pixel: at(200, 10) in a 256-wide tile starts
        // at byte (10 × 256 + 200) × 4 = 11040.
        const unsigned char* p = rgba.data() + (std::size_t(j) * width + i) * 4;
        return {p[0], p[1], p[2], p[3]};
    }
};

// Read position in a PNG held in memory. The bytes are borrowed, so the string must outlive the
// decoding.
struct TilesTestSource {
    const std::string* bytes;
    std::size_t pos;
};

// Called back by libpng, hence the C linkage. It must deliver exactly n bytes, as there is no way
// to return fewer; running short goes to png_error, which jumps back to the setjmp in
// tiles_test_decode_rows.
extern "C" void tiles_test_read(png_structp png, png_bytep out, png_size_t n) {
    auto* src = static_cast<TilesTestSource*>(png_get_io_ptr(png));
    if (src->pos + n > src->bytes->size()) png_error(png, "short");
    std::memcpy(out, src->bytes->data() + src->pos, n);
    src->pos += n;
}

// Holds no objects with destructors, because libpng reports errors by longjmp, which would skip
// them. The vectors and the source belong to the caller, tiles_test_decode.
bool tiles_test_decode_rows(TilesTestSource* src, png_uint_32* w, png_uint_32* h, int* depth, int* colour,
                            unsigned char* out, std::size_t out_size) {
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // setjmp returns 0 at first and non-zero when png_error jumps back. Neither png nor info is
    // reassigned after this point, so both are still valid for the cleanup.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    png_set_read_fn(png, src, tiles_test_read);
    png_read_info(png, info);
    *w = png_get_image_width(png, info);
    *h = png_get_image_height(png, info);
    *depth = png_get_bit_depth(png, info);
    *colour = png_get_color_type(png, info);
    // Checked before any row is read: the rows fill out without further bounds checks, so the size
    // must match exactly, 256 × 256 × 4 = 262144 bytes for a tile.
    if (std::size_t(*w) * *h * 4 != out_size || *depth != 8 || *colour != PNG_COLOR_TYPE_RGB_ALPHA) {
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    for (png_uint_32 y = 0; y < *h; ++y) png_read_row(png, out + std::size_t(y) * *w * 4, nullptr);
    // Reads on to IEND, so damage after the last row also counts as a failed decode.
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    return true;
}

// Lists the chunks by hand, then lets libpng decode the pixels into a buffer sized for a 256 × 256
// tile; any other size leaves ok false.
TilesTestImage tiles_test_decode(const std::string& bytes) {
    TilesTestImage img;
    // Walk the chunks ourselves: nothing but IHDR, IDAT and IEND may be there.
    for (std::size_t p = 8; p + 12 <= bytes.size();) {
        // Chunk lengths are big-endian. The cast to an unsigned byte comes first, since a plain
        // char may be negative and would spread its sign into the upper bits.
        std::uint32_t n = (std::uint32_t(std::uint8_t(bytes[p])) << 24) | (std::uint32_t(std::uint8_t(bytes[p + 1])) << 16) |
                          (std::uint32_t(std::uint8_t(bytes[p + 2])) << 8) | std::uint8_t(bytes[p + 3]);
        img.chunks.push_back(bytes.substr(p + 4, 4));
        // The length counts the data alone; length field, type and checksum add 4 bytes each,
        // hence 12.
        p += 12 + std::size_t(n);
    }
    img.rgba.resize(256 * 256 * 4);
    TilesTestSource src{&bytes, 0};
    img.ok = tiles_test_decode_rows(&src, &img.width, &img.height, &img.depth, &img.colour, img.rgba.data(), img.rgba.size());
    return img;
}

// Pixel size at zoom 12 in metres: the web-mercator circumference divided by 4096 tiles × 256
// pixels = 1048576, about 38.22.
constexpr double kTilesTestCell = 40075016.68557849 / 1048576;

// A 256 × 256 web-mercator picture covering exactly tile (12, 2048, 2047).
PicturePtr tiles_test_picture(const TilesTestFolder& tmp, const std::string& name, testing::FixtureSpec spec) {
    spec.width = spec.height = 256;
    spec.tile_width = spec.tile_height = 256;
    spec.pixel_scale = {kTilesTestCell, kTilesTestCell, 0};
    // Ties pixel (0, 0) to X = 0 and Y = 256 cells, so the lower left corner is the origin. That
    // is tile x = 4096 / 2 = 2048, and y = 2047 is the row just north of the equator.
    spec.tiepoints = {0, 0, 0, 0, 256 * kTilesTestCell, 0};
    spec.geo_keys = testing::geo_keys_projected(3857);
    testing::write_geotiff(tmp.file(name), spec);
    auto pic = open_picture(tmp.file(name));
    EXPECT_TRUE(pic) << pic.error().message;
    return pic ? *pic : nullptr;
}

// Renders and decodes a tile, by default the one that tiles_test_picture covers. render_tile can
// fail or succeed without a tile; both come back as an image whose ok is false, but just the
// failure is recorded as a test error.
TilesTestImage tiles_test_render(const PicturePtr& pic, const TileStyle& style, std::uint8_t z = 12,
                                 std::uint32_t x = 2048, std::uint32_t y = 2047) {
    auto png = render_tile(pic, style, z, x, y);
    EXPECT_TRUE(png) << png.error().message;
    if (!png || !*png) return {};
    return tiles_test_decode(**png);
}

// A picture made of metadata alone, with no file behind it, for the zoom and level arithmetic. It
// must not be rendered.
Picture tiles_test_fake(std::uint32_t w, std::uint32_t h, double pixel, CrsKind crs = CrsKind::web_mercator) {
    Picture p;
    PictureLevel L;
    L.width = w;
    L.height = h;
    L.block_width = L.block_height = 256;
    // Rounds up so that a partial block counts: 1000 pixels need (1000 + 255) / 256 = 4 blocks.
    L.blocks_across = (w + 255) / 256;
    L.blocks_down = (h + 255) / 256;
    p.levels = {L};
    // North-up transform with the top left corner at (0, 0): X grows with the column and Y falls
    // with the row.
    p.transform = {pixel, 0, 0, 0, -pixel, 0};
    p.crs = crs;
    return p;
}

}  // namespace

TEST(GeoTiffTiles, PixelCentresAndMercator) {
    auto lons = tile_pixel_lons(0, 0);
    auto lats = tile_pixel_lats(0, 0);
    ASSERT_EQ(lons.size(), 256u);
    ASSERT_EQ(lats.size(), 256u);
    // Centres lie half a pixel inside the tile: 360 / 256 / 2 = 0.703125 degrees from the edge at
    // -180.
    EXPECT_NEAR(lons[0], -179.296875, 1e-5);
    EXPECT_NEAR(lats[0], 84.99010, 1e-5);
    EXPECT_NEAR(lons[255], 179.296875, 1e-5);
    // Mercator Y grows without bound towards the pole, so both latitudes must be held at the same
    // limit.
    EXPECT_EQ(lonlat_to_mercator(10, 90), lonlat_to_mercator(10, 89.9));
    auto [lon, lat] = mercator_to_lonlat(lonlat_to_mercator(12.5, 41.9).first, lonlat_to_mercator(12.5, 41.9).second);
    EXPECT_NEAR(lon, 12.5, 1e-9);
    EXPECT_NEAR(lat, 41.9, 1e-9);
}

TEST(GeoTiffTiles, ZoomRanges) {
    Picture ten = tiles_test_fake(1000, 800, 10);
    // Native zoom is log2(156543.03 / pixel size); 10 m gives about 13.93, which rounds to a
    // highest zoom of 14.
    EXPECT_NEAR(native_zoom(ten), 13.93, 0.01);
    EXPECT_EQ(tile_zoom_range(ten, 1).second, 14);
    // A pixel of 0.001 m would give about 27, so this shows the cap at 22. The 200000 m pixel in
    // the next check falls below zero and is raised to 0.
    EXPECT_EQ(native_zoom(tiles_test_fake(1000, 800, 0.001)), 22);
    EXPECT_EQ(tile_zoom_range(tiles_test_fake(10, 10, 200000), 1), (std::pair<std::uint8_t, std::uint8_t>{0, 0}));
    // A small picture is cheap at any zoom, yet its range goes just one zoom below the highest.
    EXPECT_EQ(tile_zoom_range(tiles_test_fake(200, 100, 10), 1), (std::pair<std::uint8_t, std::uint8_t>{13, 14}));
    Picture flat = tiles_test_fake(100, 100, 10);
    // A zero transform has no pixel size to divide by; the answer is zoom 0.
    flat.transform = {0, 0, 0, 0, 0, 0};
    EXPECT_EQ(native_zoom(flat), 0);

    // A big single-level picture in 256-tiles: 3 interleaved u8 bands stop once cx · cy passes 170 (zoom 12 would
    // touch 20 × 20 blocks); planar with one painted band counts that band alone and goes one zoom lower.
    Picture big = tiles_test_fake(100000, 100000, kTileZoom0Resolution / std::exp2(16.2));
    big.bands = 3;
    EXPECT_EQ(tile_zoom_range(big, 3), (std::pair<std::uint8_t, std::uint8_t>{13, 16}));
    big.planar = true;
    // A planar block holds one band, a third of the bytes, so about 510 blocks fit where 170 did.
    // The 400 blocks of zoom 12 now pass.
    EXPECT_EQ(tile_zoom_range(big, 1), (std::pair<std::uint8_t, std::uint8_t>{12, 16}));

    // Counts past 32 bits and costs past 64 bits saturate rather than wrap to a small number.
    Picture huge = tiles_test_fake(4294967295u, 4294967295u, 0.001);
    // One-pixel blocks make the block count equal the pixel count, and 255 bands of f64 raise the
    // cost further. A wrapped product could look cheap and let low zooms in; the expected range
    // stays at 22 alone.
    huge.levels[0].block_width = huge.levels[0].block_height = 1;
    huge.levels[0].blocks_across = huge.levels[0].blocks_down = 4294967295u;
    huge.bands = 255;
    huge.sample_type = SampleType::f64;
    EXPECT_EQ(tile_zoom_range(huge, 3), (std::pair<std::uint8_t, std::uint8_t>{22, 22}));

    // The level rule: the smallest level that still has a pixel per tile pixel.
    Picture levels = tiles_test_fake(1024, 1024, 10);
    // Each added level halves the size again, so its pixels span 2 and then 4 pixels of the full
    // picture.
    levels.levels.push_back({1, 512, 512, 256, 256, 2, 2});
    levels.levels.push_back({2, 256, 256, 256, 256, 1, 1});
    EXPECT_EQ(level_for_scale(levels, 0.5), 0u);
    // At scale 1.9 level 1 would offer just 0.95 pixels per tile pixel, so level 0 is kept; at
    // exactly 2 it offers one and is chosen. Scale 100 is beyond all levels and ends at the
    // smallest.
    EXPECT_EQ(level_for_scale(levels, 1.9), 0u);
    EXPECT_EQ(level_for_scale(levels, 2), 1u);
    EXPECT_EQ(level_for_scale(levels, 100), 2u);
}

// One range sends the value through the ramp; three ranges scale red, green and blue directly.
// Either way the value is clamped to the range before it becomes a level.
TEST(GeoTiffTiles, PaintingRules) {
    std::vector<std::pair<double, double>> one = {{0, 100}};
    RampTable gray = ramp_table(Palette::gray);
    double v[3] = {50, 0, 0};
    // 50 of 100 is 127.5 on the 255 scale and rounds up to 128.
    EXPECT_EQ(paint_pixel(one, gray, v), (Rgba{128, 128, 128, 255}));
    v[0] = -5;
    EXPECT_EQ(paint_pixel(one, gray, v)[0], 0);
    v[0] = 1e9;
    EXPECT_EQ(paint_pixel(one, gray, v)[0], 255);
    v[0] = INFINITY;
    EXPECT_EQ(paint_pixel(one, gray, v)[0], 255);
    // Doubles near 1e300 lie much further than 1 apart, so both ends are the same number and the
    // range has no width.
    std::vector<std::pair<double, double>> empty_range = {{1e300, 1e300 + 1}};
    v[0] = 1e300;
    EXPECT_EQ(paint_pixel(empty_range, gray, v)[0], 0);  // 0 / 0 is level 0, never an index from NaN
    std::vector<std::pair<double, double>> three = {{0, 10}, {0, 10}, {0, 10}};
    double rgb[3] = {-1, 5, 11};
    // -1 is clamped to 0, 5 of 10 gives 127.5 and so 128, and 11 is clamped to 255.
    EXPECT_EQ(paint_pixel(three, gray, rgb), (Rgba{0, 128, 255, 255}));

    std::vector<StyleClass> classes = {{1, "water", {43, 131, 186}}};
    EXPECT_EQ(class_colour(classes, 1), (Rgb{43, 131, 186}));
    // Samples are rounded to the nearest whole number before the lookup: 1.4 and 0.5 both become
    // 1.
    EXPECT_EQ(class_colour(classes, 1.4), (Rgb{43, 131, 186}));
    EXPECT_EQ(class_colour(classes, 0.5), (Rgb{43, 131, 186}));
    EXPECT_FALSE(class_colour(classes, 2));
    // Infinities and 1e30 fit no integer type, and converting them would be undefined, so they
    // must be turned away before the cast.
    EXPECT_FALSE(class_colour(classes, INFINITY));
    EXPECT_FALSE(class_colour(classes, -INFINITY));
    EXPECT_FALSE(class_colour(classes, 1e30));
}

// Builds a picture with gdal_translate, which must be on the path, and checks the tiles that the
// probe program writes, pixel by pixel where picture and tile grids coincide.
TEST(GeoTiffTiles, TilesOfAMercatorPicture) {
    TilesTestFolder tmp;
    std::string asc = "ncols 256\nnrows 256\nxllcorner 0\nyllcorner 0\ncellsize 0.0\nNODATA_value 0\n";
    char cell[64];
    // 17 significant digits bring a double back unchanged; a rounded cell size would shift the
    // picture against the tile grid.
    std::snprintf(cell, sizeof cell, "%.17g", kTilesTestCell);
    asc.replace(asc.find("0.0\n"), 3, cell);
    for (int r = 0; r < 256; ++r) {
        // Sample (c + 2r) % 256 changes along both axes, so a swapped or flipped tile would show.
        // Its zeros are nodata.
        for (int c = 0; c < 256; ++c) asc += std::to_string((c + 2 * r) % 256) + " ";
        asc += "\n";
    }
    testing::write_file_bytes(tmp.file("t.asc"), asc);
    std::string t = tmp.file("t.tif"), a = tmp.file("a.png");
    ASSERT_EQ(run_shell("gdal_translate -q -ot Byte -a_srs EPSG:3857 " + shell_quote(tmp.file("t.asc")) + " " + shell_quote(t)).exit, 0);
    std::string P = shell_quote((std::filesystem::path(testing::vuo_binary()).parent_path() / "vuo_picture_probe").string());
    auto zoom = Json::parse(run_shell(P + " zoom " + shell_quote(t) + " 1").out);
    // The cell size is exactly that of zoom 12, so this is the highest zoom, with one more below
    // it.
    EXPECT_EQ(zoom["high"], 12);
    EXPECT_EQ(zoom["low"], 11);

    struct Case {
        const char* name;
        std::string tile, args;
    };
    auto tile = [&](const std::string& zxy, const std::string& args) {
        // Removes the previous output first, so that a file found afterwards was written by this
        // very call.
        std::filesystem::remove(a);
        return run_shell(P + " tile " + shell_quote(t) + " " + zxy + " " + shell_quote(args) + " " + shell_quote(a));
    };
    auto r = tile("12 2048 2047", R"({"stretch":[0,255]})");
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(r.out, "{\"tile\":true}\n");
    TilesTestImage img = tiles_test_decode(testing::read_file_bytes(a));
    ASSERT_TRUE(img.ok);
    EXPECT_EQ(img.chunks.front(), "IHDR");
    EXPECT_EQ(img.chunks.back(), "IEND");
    for (std::size_t i = 1; i + 1 < img.chunks.size(); ++i) EXPECT_EQ(img.chunks[i], "IDAT");
    EXPECT_EQ(img.width, 256u);
    EXPECT_EQ(img.height, 256u);
    for (int j = 0; j < 256; ++j)
        for (int i = 0; i < 256; ++i) {
            // Tile pixel and sample match one to one: (10, 20) shows 50, while (0, 128) has sample
            // 0 and must be transparent.
            std::uint8_t v = static_cast<std::uint8_t>((i + 2 * j) % 256);
            Rgba want = v ? Rgba{v, v, v, 255} : Rgba{0, 0, 0, 0};
            ASSERT_EQ(img.at(i, j), want) << i << "," << j;
        }
    ASSERT_EQ(tile("12 2048 2047", R"({"stretch":[0,255],"palette":"viridis"})").exit, 0);
    img = tiles_test_decode(testing::read_file_bytes(a));
    // With a stretch of 0 to 255 the level equals the sample, so pixel (128, 0) shows entry 128 of
    // the ramp.
    EXPECT_EQ(img.at(128, 0), (Rgba{33, 144, 141, 255}));
    EXPECT_EQ(img.at(255, 0), (Rgba{253, 231, 37, 255}));
    // In order: above the highest zoom, below the lowest, two tiles east of the picture, and a
    // column past 4095, the last at zoom 12. Having no tile is an answer, not an error, and leaves
    // no file.
    for (const char* none : {"13 4096 4095", "10 512 511", "12 2050 2047", "12 4096 0"}) {
        SCOPED_TRACE(none);
        auto n = tile(none, R"({"stretch":[0,255]})");
        EXPECT_EQ(n.out, "{\"tile\":false}\n");
        EXPECT_FALSE(std::filesystem::exists(a));
    }
    ASSERT_EQ(tile("11 1024 1023", R"({"stretch":[0,255]})").out, "{\"tile\":true}\n");
    img = tiles_test_decode(testing::read_file_bytes(a));
    int painted_outside = 0, painted_inside = 0;
    for (int j = 0; j < 256; ++j)
        for (int i = 0; i < 256; ++i) {
            // One zoom out the picture fills a quarter of the tile: 2048 = 2 × 1024 puts it on the
            // left and 2047 = 2 × 1023 + 1 in the lower half.
            bool inside = i < 128 && j >= 128;
            (inside ? painted_inside : painted_outside) += img.at(i, j)[3] == 255;
        }
    EXPECT_EQ(painted_outside, 0);
    // The margin of a tenth leaves room for the nodata zeros inside the picture.
    EXPECT_GT(painted_inside, 128 * 128 * 9 / 10);
}

TEST(GeoTiffTiles, NodataClassesAndBands) {
    TilesTestFolder tmp;
    // f32 with the lowest float as nodata, written in the header as a double text.
    testing::FixtureSpec f;
    f.bits = 32;
    f.format = 3;
    f.nodata = "-3.4028235e+38";
    // This is the lowest float written out as a double. It differs from the header's text as a
    // double but is the same number as f32, so nodata has to be compared in the sample's own type.
    f.value = [](std::uint32_t, std::uint32_t c, std::uint32_t) { return c < 128 ? -3.4028234663852886e+38 : 7.0; };
    auto fp = tiles_test_picture(tmp, "f.tif", f);
    ASSERT_TRUE(fp);
    TileStyle s1{{0}, {{0, 10}}, Palette::gray, {}};
    auto img = tiles_test_render(fp, s1);
    ASSERT_TRUE(img.ok);
    EXPECT_EQ(img.at(10, 10), (Rgba{0, 0, 0, 0}));
    // 7 of 10 gives 178.5, which rounds to 179.
    EXPECT_EQ(img.at(200, 10), (Rgba{179, 179, 179, 255}));

    // Three bands: one at nodata is painted, all three at nodata are transparent.
    testing::FixtureSpec rgb;
    rgb.bands = 3;
    rgb.photometric = 2;
    rgb.nodata = "0";
    // Columns below 64 are nodata in all bands, 64 to 127 in the middle band alone, and the rest
    // in none.
    rgb.value = [](std::uint32_t b, std::uint32_t c, std::uint32_t) {
        if (c < 64) return 0.0;
        if (c < 128) return b == 1 ? 0.0 : 200.0;
        return 100.0;
    };
    auto rp = tiles_test_picture(tmp, "rgb.tif", rgb);
    ASSERT_TRUE(rp);
    TileStyle s3{{0, 1, 2}, {{0, 255}, {0, 255}, {0, 255}}, Palette::gray, {}};
    img = tiles_test_render(rp, s3);
    EXPECT_EQ(img.at(10, 5), (Rgba{0, 0, 0, 0}));
    EXPECT_EQ(img.at(100, 5), (Rgba{200, 0, 200, 255}));
    EXPECT_EQ(img.at(200, 5), (Rgba{100, 100, 100, 255}));
    // Band indexes start at 0, so 3 asks for a fourth band. A stored style can name a band that
    // the picture lacks, hence the check at render time.
    TileStyle missing{{3}, {{0, 255}}, Palette::gray, {}};
    auto refused = render_tile(rp, missing, 12, 2048, 2047);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "the tile link asks for a band this picture does not have");

    // A class picture: 1 painted by its colour, 2 left out.
    testing::FixtureSpec cls;
    cls.value = [](std::uint32_t, std::uint32_t c, std::uint32_t) { return c < 128 ? 1.0 : 2.0; };
    auto cp = tiles_test_picture(tmp, "c.tif", cls);
    // The class list decides the colour here, not the range or palette: 1 is listed, while 2 has
    // no class and stays transparent.
    TileStyle sc{{0}, {{0, 1}}, Palette::gray, {{1, "water", {43, 131, 186}}}};
    img = tiles_test_render(cp, sc);
    EXPECT_EQ(img.at(3, 3), (Rgba{43, 131, 186, 255}));
    EXPECT_EQ(img.at(250, 3), (Rgba{0, 0, 0, 0}));
}

TEST(GeoTiffTiles, UtmTilesMatchThePointProjection) {
    TilesTestFolder tmp;
    // A UTM 33N picture reaching far west of its zone: past 45° from 15° E nothing is painted.
    testing::FixtureSpec u;
    u.width = u.height = 512;
    u.tile_width = u.tile_height = 256;
    // 512 pixels of 20 km span 10240 km. The left edge lies 5000 km west of the central meridian,
    // which has easting 500000 in UTM.
    u.pixel_scale = {20000, 20000, 0};
    u.tiepoints = {0, 0, 0, -4500000, 8000000, 0};
    u.value = [](std::uint32_t, std::uint32_t c, std::uint32_t r) { return double(1 + (c * 3 + r) % 250); };
    testing::write_geotiff(tmp.file("u.tif"), u);
    auto pic = open_picture(tmp.file("u.tif"));
    ASSERT_TRUE(pic) << pic.error().message;
    auto [low, high] = tile_zoom_range(**pic, 1);
    const std::uint8_t z = 2;
    // A tile outside the zoom range would not be painted, so the range is asserted first to give a
    // clear failure.
    ASSERT_LE(low, z);
    ASSERT_GE(high, z);
    TileStyle s{{0}, {{0, 255}}, Palette::gray, {}};
    // Tile (2, 1, 1) spans 90° W … 0°, all west of −30°: only its eastern third may be painted.
    auto png = render_tile(*pic, s, z, 1, 1);
    ASSERT_TRUE(png) << png.error().message;
    ASSERT_TRUE(*png);
    auto img = tiles_test_decode(**png);
    auto lons = tile_pixel_lons(z, 1), lats = tile_pixel_lats(z, 1);
    int painted = 0;
    for (int j = 0; j < 256; ++j)
        for (int i = 0; i < 256; ++i) {
            auto px = img.at(i, j);
            if (lons[i] < 15 - 45) EXPECT_EQ(px[3], 0) << i << "," << j;
            if (px[3] == 0) continue;
            ++painted;
            // Every painted pixel shows the sample where the per-point projection puts its centre.
            auto [X, Y] = project_lonlat((*pic)->crs, (*pic)->zone, lons[i], lats[j]);
            const auto& inv = (*pic)->inverse;
            // The inverse transform gives a fractional column and row; cutting off the fraction
            // picks the pixel that contains the point.
            double c = inv[0] * X + inv[1] * Y + inv[2], r = inv[3] * X + inv[4] * Y + inv[5];
            double v = u.value(0, static_cast<std::uint32_t>(c), static_cast<std::uint32_t>(r));
            ASSERT_EQ(px[0], static_cast<std::uint8_t>(std::round(v / 255 * 255))) << i << "," << j;
        }
    // Without this a fully transparent tile would pass, since the loop skips unpainted pixels.
    EXPECT_GT(painted, 0);
}

// Follows infinite samples from the statistics through the stored style to the painted tile. An
// infinite range could not be written as a JSON number.
TEST(GeoTiffTiles, InfinitiesKeepStylesFinite) {
    TilesTestFolder tmp;
    testing::FixtureSpec f;
    f.bits = 32;
    f.format = 3;
    f.value = [](std::uint32_t, std::uint32_t c, std::uint32_t r) {
        // INFINITY is a float; multiplying by 1.0 makes it a double, as all returns of a lambda
        // without a declared type must agree.
        if (r == 0 && c == 0) return INFINITY * 1.0;
        if (r == 0 && c == 1) return -INFINITY * 1.0;
        return double((c + r) % 101);
    };
    auto pic = tiles_test_picture(tmp, "inf.tif", f);
    ASSERT_TRUE(pic);
    auto s = style_from_args(pic, Json::object());
    ASSERT_TRUE(s) << s.error().message;
    ASSERT_EQ(s->style.ranges.size(), 1u);
    // The range is taken from the finite samples, (c + r) % 101, which run from 0 to 100.
    EXPECT_EQ(s->style.ranges[0], (std::pair<double, double>{0, 100}));
    // JSON has no infinity, so the infinite minimum and maximum are reported as null.
    EXPECT_TRUE(s->stats[0]["min"].is_null());
    EXPECT_TRUE(s->stats[0]["max"].is_null());
    Json stored = Json::parse(write_tile_style(s->style).dump());
    auto back = read_tile_style(stored);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, s->style);
    auto img = tiles_test_render(pic, *back);
    ASSERT_TRUE(img.ok);
    // Infinite samples are still painted, at the ends of the ramp: the first at 255, the second at
    // 0. Sample 50 gives 127.5 and so 128.
    EXPECT_EQ(img.at(0, 0)[0], 255);
    EXPECT_EQ(img.at(1, 0)[0], 0);
    EXPECT_EQ(img.at(50, 0)[0], 128);

    testing::FixtureSpec one;
    one.bits = 64;
    one.format = 3;
    one.nodata = "0";
    // A single valid sample leaves minimum and maximum equal, and adding 1 to 1e300 changes
    // nothing, so the range may have no width. The pixel must still come out opaque, at level 0.
    one.value = [](std::uint32_t, std::uint32_t c, std::uint32_t r) { return c == 5 && r == 5 ? 1e300 : 0.0; };
    auto op = tiles_test_picture(tmp, "one.tif", one);
    ASSERT_TRUE(op);
    auto os = style_from_args(op, Json::object());
    ASSERT_TRUE(os) << os.error().message;
    img = tiles_test_render(op, os->style);
    ASSERT_TRUE(img.ok);
    EXPECT_EQ(img.at(5, 5), (Rgba{0, 0, 0, 255}));
}

}  // namespace vuo
