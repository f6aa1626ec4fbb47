// Cutting pictures to a place: which windows are cut, what the cut picture holds (checked by libtiff's and
// GDAL's own tools), the refusals, the temporary folder after failures, and BigTIFF past the classic limit.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>

#include "kernel/testkit/testkit.h"
#include "modules/geo/geotiff_crop.h"
#include "tests/support/geotiff_fixture.h"
#include "tests/support/process.h"

using namespace vuo;
using namespace vuo::testing;

namespace {

// Writes source pictures with known georeferencing, cuts windows out of them and examines the
// results from outside. A crop comes back as an anonymous file, so crop_save first copies it to a
// named path that open_picture and the command line tools can read. Two entrances are tested:
// crop_to_area takes a lon/lat box and gives nothing when it does not cut, while crop_picture
// takes a pixel window and explains a refusal. The tests need tiffdump, tiffinfo, gdalinfo and
// gdallocationinfo on the path.
struct CropFolder {
    std::filesystem::path dir = make_temp_folder("vuo-geotiff-crop-");
    ~CropFolder() { std::filesystem::remove_all(dir); }
    std::string file(const std::string& name) const { return (dir / name).string(); }
};

// A north-up lon/lat picture from 10° east, 50° north with pixels of 0.01°.
FixtureSpec crop_spec(std::uint32_t w, std::uint32_t h, std::uint32_t bands) {
    FixtureSpec s;
    s.width = w;
    s.height = h;
    s.bands = bands;
    // In TIFF, photometric 2 is RGB and 1 is grey with black at zero. From three bands on the
    // picture counts as RGB.
    s.photometric = bands >= 3 ? 2 : 1;
    s.geo_keys = geo_keys_geographic(4326);
    s.pixel_scale = {0.01, 0.01, 0};
    // The tie point sets pixel (0, 0) at longitude 10 and latitude 50. A picture of 100 by 100
    // pixels thus covers 10 to 11 degrees east and 49 to 50 degrees north.
    s.tiepoints = {0, 0, 0, 10, 50, 0};
    return s;
}

std::string crop_write(const CropFolder& f, const std::string& name, const FixtureSpec& spec) {
    std::string path = f.file(name);
    write_geotiff(path, spec);
    return path;
}

std::string crop_save(const CropFolder& f, const std::string& name, AnonymousFile& file) {
    auto bytes = file.read_all();
    EXPECT_TRUE(bytes);
    std::string path = f.file(name);
    // A failed read has already been recorded by EXPECT_TRUE; an empty file is then written so
    // that the caller still gets a path and fails at its own checks.
    write_file_bytes(path, bytes ? *bytes : "");
    return path;
}

// A box strictly inside the pixels [c0, c1) × [r0, r1) of a crop_spec picture.
LonLatBox crop_box(double c0, double r0, double c1, double r1) {
    // The order is west, south, east, north, and rows grow southward, so r1 gives the south edge.
    // The margin of 0.0005 is a twentieth of a pixel and keeps rounding from pulling in a
    // neighbouring column or row. For (10, 10, 20, 30) the box is 10.1005, 49.7005, 10.1995,
    // 49.8995.
    return {10 + 0.01 * c0 + 0.0005, 50 - 0.01 * r1 + 0.0005, 10 + 0.01 * c1 - 0.0005, 50 - 0.01 * r0 - 0.0005};
}

std::string crop_tiffdump(const std::string& path) { return run_shell("tiffdump " + shell_quote(path)).out; }

// The samples gdallocationinfo reads at one pixel, one per band.
std::vector<double> crop_gdal_pixel(const std::string& path, std::uint32_t x, std::uint32_t y) {
    // Without a coordinate option the tool takes column and row, not longitude and latitude, so x
    // and y are pixel positions in the given file.
    auto r = run_shell("gdallocationinfo -valonly " + shell_quote(path) + " " + std::to_string(x) + " " + std::to_string(y));
    EXPECT_EQ(r.exit, 0) << r.err;
    std::vector<double> out;
    std::istringstream in(r.out);
    // Reading stops at the first text that is not a number, so a missing band shows up as a
    // shorter list in the comparison.
    for (double v; in >> v;) out.push_back(v);
    return out;
}

void crop_expect_footprint(const LonLatBox& got, const LonLatBox& want) {
    // The tolerance is in degrees and far below the pixel size of 0.01, so it forgives rounding
    // but not a shift by a pixel.
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(got[i], want[i], 1e-9) << i;
}

TEST(GeoTiffCropTest, OnlyWindowsBelowNinetyPercentAreCut) {
    CropFolder f;
    std::string path = crop_write(f, "grey.tif", crop_spec(100, 100, 1));
    // 90 of 100 columns over the full height is exactly 90 percent of the picture, which already
    // counts as too much to be worth a cut.
    EXPECT_FALSE(crop_to_area(path, crop_box(0, 0, 90, 100)));
    ::testing::internal::CaptureStderr();
    // This box lies far from the picture. Neither it nor the missing file below may write to
    // stderr: having nothing to cut is an ordinary answer here.
    EXPECT_FALSE(crop_to_area(path, {0, 0, 1, 1}));
    EXPECT_FALSE(crop_to_area(f.file("missing.tif"), crop_box(0, 0, 10, 10)));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

    // One column fewer gives 89 percent, the nearest whole column below the limit.
    auto cut = crop_to_area(path, crop_box(0, 0, 89, 100));
    ASSERT_TRUE(cut);
    auto picture = parse_picture(path);
    ASSERT_TRUE(picture);
    // The expected footprint follows whole pixels, so it is slightly larger than the box that was
    // asked for.
    crop_expect_footprint(cut->footprint, window_footprint(**picture, PixelWindow{0, 0, 89, 100}));
    auto opened = open_picture(crop_save(f, "cut.tif", cut->file));
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_EQ((*opened)->levels[0].width, 89u);
    EXPECT_EQ((*opened)->levels[0].height, 100u);
    crop_expect_footprint((*opened)->bounds, cut->footprint);
}

TEST(GeoTiffCropTest, OnlyEightBitGreyRgbAndRgbaPicturesAreCut) {
    CropFolder f;
    FixtureSpec u16 = crop_spec(100, 100, 1);
    u16.bits = 16;
    FixtureSpec i8 = crop_spec(100, 100, 1);
    // Sample format 2 is signed integer in TIFF. This picture does have 8 bits per sample, yet it
    // is refused with the same message as the 16-bit one.
    i8.format = 2;
    struct Case {
        const char* name;
        FixtureSpec spec;
        const char* message;
    };
    const Case cases[] = {{"u16.tif", u16, "Only 8-bit pictures can be cut to a place."},
                          {"i8.tif", i8, "Only 8-bit pictures can be cut to a place."},
                          {"two.tif", crop_spec(100, 100, 2), "A picture with 2 bands cannot be cut to a place."},
                          {"five.tif", crop_spec(100, 100, 5), "A picture with 5 bands cannot be cut to a place."}};
    const std::string tmp = f.file("tmp");
    std::filesystem::create_directory(tmp);
    const char* old = std::getenv("TMPDIR");
    // The text is copied because setenv may invalidate the pointer that getenv returned.
    const std::string saved = old ? old : "";
    // With the temporary directory pointing at an empty folder of its own, a file left behind by a
    // refused crop can be found afterwards.
    setenv("TMPDIR", tmp.c_str(), 1);
    for (const auto& c : cases) {
        std::string path = crop_write(f, c.name, c.spec);
        auto picture = open_picture(path);
        ASSERT_TRUE(picture) << c.name;
        // The direct call is needed for the wording of the refusal; crop_to_area below gives only
        // an empty answer for the same picture.
        auto refused = crop_picture(*picture, PixelWindow{0, 0, 10, 10});
        ASSERT_FALSE(refused) << c.name;
        EXPECT_EQ(refused.error().kind, ErrorKind::invalid);
        EXPECT_EQ(refused.error().message, c.message);
        EXPECT_FALSE(crop_to_area(path, crop_box(0, 0, 10, 10))) << c.name;
    }
    EXPECT_TRUE(std::filesystem::is_empty(tmp));
    // An unset variable is different from an empty one, so the old state is restored by unsetting
    // it where there was none.
    if (old) setenv("TMPDIR", saved.c_str(), 1);
    else unsetenv("TMPDIR");

    for (std::uint32_t bands : {1u, 3u, 4u}) {
        std::string path = crop_write(f, "ok" + std::to_string(bands) + ".tif", crop_spec(100, 100, bands));
        // The box covers columns 10 to 19 and rows 10 to 29, so the crop is 10 wide and 20 high.
        auto cut = crop_to_area(path, crop_box(10, 10, 20, 30));
        ASSERT_TRUE(cut) << bands;
        std::string out = crop_save(f, "ok" + std::to_string(bands) + "-cut.tif", cut->file);
        std::string dump = crop_tiffdump(out);
        EXPECT_NE(dump.find("SamplesPerPixel (277) SHORT (3) 1<" + std::to_string(bands) + ">"), std::string::npos) << dump;
        // Grey is written as photometric 1, and both three and four bands as 2.
        EXPECT_NE(dump.find(std::string("Photometric (262) SHORT (3) 1<") + (bands == 1 ? "1" : "2") + ">"),
                  std::string::npos)
            << dump;
        EXPECT_EQ(dump.find("ExtraSamples"), std::string::npos) << dump;
        // The points are the first pixel, the last one at (9, 19) and one inside, so a shifted
        // origin or a wrong row length would show.
        for (auto [x, y] : {std::pair{0u, 0u}, std::pair{9u, 19u}, std::pair{4u, 7u}}) {
            std::vector<double> want;
            // The expected samples come from the fixture's own function at the source position,
            // which is the crop position plus 10 in each direction.
            for (std::uint32_t b = 0; b < bands; ++b) want.push_back(fixture_value(b, 10 + x, 10 + y));
            EXPECT_EQ(crop_gdal_pixel(out, x, y), want) << bands << " bands at " << x << "," << y;
        }
    }
}

TEST(GeoTiffCropTest, StripsLayoutNodataAndLevels) {
    CropFolder f;
    // Rows per strip keep a strip within 1 MiB of samples, one row when a row alone is larger.
    FixtureSpec rgb = crop_spec(2100, 200, 3);
    auto wide = open_picture(crop_write(f, "rgb.tif", rgb));
    ASSERT_TRUE(wide);
    // A row has 2000 × 3 = 6000 bytes, and 1048576 / 6000 is 174.76, so 174 rows fit a strip. The
    // window's 180 rows are enough for that number to appear uncapped by the picture's height.
    auto cut = crop_picture(*wide, PixelWindow{50, 10, 2000, 180});
    ASSERT_TRUE(cut) << cut.error().message;
    std::string dump = crop_tiffdump(crop_save(f, "rgb-cut.tif", *cut));
    EXPECT_NE(dump.find("RowsPerStrip (278) LONG (4) 1<174>"), std::string::npos) << dump;
    // Interleaved by pixel, the TIFF default: PlanarConfiguration is not written.
    EXPECT_EQ(dump.find("PlanarConfig"), std::string::npos) << dump;

    // One row has 400000 × 3 = 1200000 bytes, more than 1 MiB. Plain division would give 0 rows,
    // so the expected value of 1 is the lower bound.
    FixtureSpec long_rows = crop_spec(400000, 3, 3);
    long_rows.tiled = false;
    long_rows.rows_per_strip = 1;
    // At the usual 0.01 degrees this width would span 4000 degrees. With 0.0001 it spans 40, from
    // 10 to 50 degrees east.
    long_rows.pixel_scale = {0.0001, 0.0001, 0};
    auto very_wide = open_picture(crop_write(f, "long.tif", long_rows));
    ASSERT_TRUE(very_wide) << very_wide.error().message;
    auto one_row = crop_picture(*very_wide, PixelWindow{0, 0, 400000, 2});
    ASSERT_TRUE(one_row);
    EXPECT_NE(crop_tiffdump(crop_save(f, "long-cut.tif", *one_row)).find("RowsPerStrip (278) LONG (4) 1<1>"),
              std::string::npos);

    // A band-separate source gives an interleaved crop with the same values.
    FixtureSpec planar = crop_spec(300, 300, 3);
    planar.planar = true;
    std::string planar_path = crop_write(f, "planar.tif", planar);
    auto planar_cut = crop_to_area(planar_path, crop_box(20, 30, 270, 280));
    ASSERT_TRUE(planar_cut);
    std::string planar_out = crop_save(f, "planar-cut.tif", planar_cut->file);
    // This confirms that the source really stores its bands separately; otherwise the comparison
    // below would prove nothing about interleaving.
    EXPECT_NE(crop_tiffdump(planar_path).find("PlanarConfig (284) SHORT (3) 1<2>"), std::string::npos);
    // tiffinfo reports the default when the tag is absent, so this and the missing tag in the dump
    // above agree.
    EXPECT_NE(run_shell("tiffinfo " + shell_quote(planar_out)).out.find("Planar Configuration: single image plane"),
              std::string::npos);
    auto planar_opened = open_picture(planar_out);
    ASSERT_TRUE(planar_opened);
    EXPECT_FALSE((*planar_opened)->planar);
    // The crop is 250 by 250 pixels from column 20 and row 30, so (249, 249) is its last pixel and
    // each position maps back by adding that offset.
    for (auto [x, y] : {std::pair{0u, 0u}, std::pair{249u, 249u}, std::pair{200u, 3u}})
        EXPECT_EQ(crop_gdal_pixel(planar_out, x, y), crop_gdal_pixel(planar_path, 20 + x, 30 + y)) << x << "," << y;

    // Nodata is carried over only when the source has one; reduced levels are never copied.
    FixtureSpec with_nodata = crop_spec(100, 100, 1);
    with_nodata.nodata = "0";
    // Two reduced images of 50 and 25 pixels give the source levels that the crop could have
    // copied; it must open with a single one.
    with_nodata.images = {{50, 50, 1, {}}, {25, 25, 1, {}}};
    auto nodata_cut = crop_to_area(crop_write(f, "nodata.tif", with_nodata), crop_box(0, 0, 50, 50));
    ASSERT_TRUE(nodata_cut);
    std::string nodata_out = crop_save(f, "nodata-cut.tif", nodata_cut->file);
    // The value is stored as text, and the count of 2 is the digit plus the closing zero byte.
    EXPECT_NE(crop_tiffdump(nodata_out).find("GDALNoDataValue (42113) ASCII (2) 2<0\\0>"), std::string::npos)
        << crop_tiffdump(nodata_out);
    auto reopened = open_picture(nodata_out);
    ASSERT_TRUE(reopened);
    EXPECT_EQ((*reopened)->levels.size(), 1u);
    // Zero is a real nodata value and must be told apart from having none, which the plain picture
    // below covers.
    EXPECT_EQ((*reopened)->nodata, 0.0);
    auto plain = crop_to_area(crop_write(f, "plain.tif", crop_spec(100, 100, 1)), crop_box(0, 0, 50, 50));
    ASSERT_TRUE(plain);
    EXPECT_EQ(crop_tiffdump(crop_save(f, "plain-cut.tif", plain->file)).find("42113"), std::string::npos);
}

// A crop past the classic limit is BigTIFF with the same content; below it, classic TIFF.
TEST(GeoTiffCropTest, CropsPastTheClassicLimitAreBigTiff) {
    CropFolder f;
    std::string path = crop_write(f, "src.tif", crop_spec(1200, 1100, 3));
    auto source = open_picture(path);
    ASSERT_TRUE(source);
    // The window holds 1000 × 1000 × 3 = 3000000 bytes of samples, above the lowered limit of
    // 1048576. BigTIFF is thus reached without writing a file of several gigabytes.
    const PixelWindow window{100, 50, 1000, 1000};
    struct Case {
        const char* name;
        std::uint64_t limit;
        char magic;
    };
    for (const Case& c : {Case{"big.tif", 1048576, 0x2B}, Case{"classic.tif", kClassicTiffLimit, 0x2A}}) {
        auto cut = crop_picture(*source, window, StripWriteOptions{c.limit});
        ASSERT_TRUE(cut) << c.name << ": " << cut.error().message;
        std::string out = crop_save(f, c.name, *cut);
        // The first four bytes are the little-endian mark II and the version, 43 for BigTIFF and
        // 42 for classic TIFF. The list form of the string keeps the final zero byte, which a
        // plain literal would drop.
        EXPECT_EQ(read_file_bytes(out).substr(0, 4), std::string({'I', 'I', c.magic, 0})) << c.name;
        auto opened = open_picture(out);
        ASSERT_TRUE(opened) << c.name << ": " << opened.error().message;
        crop_expect_footprint((*opened)->bounds, window_footprint(**source, window));
        EXPECT_EQ(run_shell("tiffinfo " + shell_quote(out)).exit, 0) << c.name;
        auto info = run_shell("gdalinfo " + shell_quote(out));
        EXPECT_EQ(info.exit, 0) << info.err;
        EXPECT_NE(info.out.find("Size is 1000, 1000"), std::string::npos) << info.out;
        // The last pixel (999, 999) lies at the end of the data and so depends on offsets far into
        // the file; adding 100 and 50 gives its place in the source.
        for (auto [x, y] : {std::pair{0u, 0u}, std::pair{999u, 999u}, std::pair{517u, 33u}})
            EXPECT_EQ(crop_gdal_pixel(out, x, y), crop_gdal_pixel(path, 100 + x, 50 + y)) << c.name << " " << x << "," << y;
    }
}

}  // namespace
