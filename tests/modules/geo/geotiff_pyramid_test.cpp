// The pyramid writer's levels, folding and sample conversion, and zoomed-out copy files.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>

#include "kernel/json.h"
#include "kernel/testkit/testkit.h"
#include "modules/geo/geotiff.h"
#include "modules/geo/geotiff_pyramid.h"
#include "modules/geo/geotiff_read.h"
#include "tests/support/geotiff_fixture.h"
#include "tests/support/process.h"

namespace vuo {
namespace {

using testing::run_shell;
using testing::shell_quote;

// A scratch folder that lives as long as the test's variable. Its removal ignores errors, since
// throwing from a destructor would end the test program.
struct PyramidTestFolder {
    std::filesystem::path dir = make_temp_folder("vuo-geotiff-pyramid-");
    ~PyramidTestFolder() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    std::string file(const std::string& name) const { return (dir / name).string(); }
};

// Reads a whole level as raw samples, row after row with the bands of a pixel side by side. T must
// be the type the writer was made with, or the byte count will not fit. A short read marks the
// test failed and leaves zeros in the result.
template <class T>
std::vector<T> pyramid_test_read(LevelFile& level, std::size_t bands = 1) {
    std::vector<T> out(std::size_t(level.width) * level.height * bands);
    EXPECT_TRUE(level.file.read_exact(out.data(), out.size() * sizeof(T)));
    return out;
}

// The tiffdump lines of directory `dir`.
std::string pyramid_test_dir(const std::string& dump, int dir) {
    std::string out;
    // Starting at -1 means the lines before the first directory heading belong to no directory.
    int at = -1;
    std::size_t pos = 0;
    while (pos < dump.size()) {
        std::size_t end = dump.find('\n', pos);
        // The last line may lack a newline; without this, the substring and the next position
        // would be worked out from npos.
        if (end == std::string::npos) end = dump.size();
        std::string line = dump.substr(pos, end - pos);
        if (line.rfind("Directory ", 0) == 0) ++at;
        else if (at == dir) out += line + "\n";
        pos = end + 1;
    }
    // The heading lines are left out, and a directory that is not in the dump gives an empty
    // string, which is how a test shows there are no further images.
    return out;
}

}  // namespace

// Both sides halve together, rounding up, until neither is above 256. So 1025 × 10 gives 513 × 5,
// 257 × 3 and 129 × 2, and a side of 1 stays 1. The first size listed is the full picture.
TEST(GeoTiffPyramid, LevelSizes) {
    struct Case {
        std::uint32_t w, h;
        std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes;
    };
    for (const auto& c : std::vector<Case>{
             {4096, 4096, {{4096, 4096}, {2048, 2048}, {1024, 1024}, {512, 512}, {256, 256}}},
             {1025, 10, {{1025, 10}, {513, 5}, {257, 3}, {129, 2}}},
             {257, 257, {{257, 257}, {129, 129}}},
             {257, 1, {{257, 1}, {129, 1}}},
             {256, 100, {{256, 100}}},
         }) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        EXPECT_EQ(pyramid_level_sizes(c.w, c.h), c.sizes);
    }
    // A small picture has level 0 only: kept as one file, or none at all.
    for (bool keep : {true, false}) {
        auto w = pyramid_writer_new<std::uint8_t>(256, 100, 1, keep, true, std::nullopt);
        ASSERT_TRUE(w);
        std::vector<std::uint8_t> rows(256 * 100, 9);
        ASSERT_TRUE(push_rows_in_chunks(*w, rows.data(), rows.size()));
        auto levels = finish_pyramid(std::move(*w));
        ASSERT_TRUE(levels);
        // The keep argument decides whether the full-size level is handed back. With a picture too
        // small to halve, turning it off leaves an empty list, which is still a success.
        ASSERT_EQ(levels->size(), keep ? 1u : 0u);
        if (keep) {
            EXPECT_EQ((*levels)[0].width, 256u);
            EXPECT_EQ((*levels)[0].height, 100u);
            EXPECT_EQ(pyramid_test_read<std::uint8_t>((*levels)[0]), rows);
        }
    }
    auto w = pyramid_writer_new<float>(1000, 600, 1, false, true, std::nullopt);
    ASSERT_TRUE(w);
    std::vector<float> rows(1000 * 600, 2.0f);
    ASSERT_TRUE(push_rows_in_chunks(*w, rows.data(), rows.size()));
    auto levels = finish_pyramid(std::move(*w));
    ASSERT_TRUE(levels);
    ASSERT_EQ(levels->size(), 2u);
    // Without the full-size level, index 0 is the first halved one, so 1000 × 600 starts the list
    // at 500 × 300.
    EXPECT_EQ((*levels)[0].width, 500u);
    EXPECT_EQ((*levels)[0].height, 300u);
    EXPECT_EQ((*levels)[1].width, 250u);
    EXPECT_EQ((*levels)[1].height, 150u);
}

TEST(GeoTiffPyramid, FoldingAndConversion) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Two rows of five fold into three cells, the last one with a single column. By hand: (1 + 2 +
    // 6) / 3 is 3, (3 + 4 + 7) / 3 is 14/3, and (5 + 9) / 2 is 7; each NaN is left out of both the
    // sum and the count.
    std::vector<double> upper = {1, 2, 3, 4, 5}, lower = {nan, 6, 7, nan, 9};
    auto avg = downsample_rows(1, true, upper, &lower, 3);
    ASSERT_EQ(avg.size(), 3u);
    EXPECT_DOUBLE_EQ(avg[0], 3);
    EXPECT_DOUBLE_EQ(avg[1], 14.0 / 3);
    EXPECT_DOUBLE_EQ(avg[2], 7);
    // Nearest takes the upper row's columns 0, 2 and 4 and does not look at the lower row at all.
    EXPECT_EQ(downsample_rows(1, false, upper, &lower, 3), (std::vector<double>{1, 3, 5}));
    std::vector<double> all_nan = {nan, nan};
    EXPECT_TRUE(std::isnan(downsample_rows(1, true, all_nan, &all_nan, 1)[0]));

    struct Conv {
        const char* name;
        double in, out;
    };
    // Whole-number samples round halves away from zero and are held to the type's range,
    // infinities included. Without the limits, 300 or an infinity would have no defined value in 8
    // bits.
    for (const auto& c : std::vector<Conv>{{"2.5", 2.5, 3}, {"254.6", 254.6, 255}, {"300", 300, 255}, {"-1", -1, 0},
                                           {"inf", INFINITY, 255}, {"-inf", -INFINITY, 0}}) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(pyramid_sample<std::uint8_t>(c.in, 0), c.out);
    }
    EXPECT_EQ(pyramid_sample<std::int16_t>(-2.5, 0), -3);
    // NaN has no whole-number form, so the second argument is stored in its place.
    EXPECT_EQ(pyramid_sample<std::uint8_t>(nan, 7), 7);
    // f32 takes the nearest float, ties to even; past the range an infinity.
    double tie = 1.0 + std::ldexp(1.0, -24);  // halfway between 1 and the next float
    EXPECT_EQ(pyramid_sample<float>(tie, 0.0f), 1.0f);
    EXPECT_EQ(pyramid_sample<float>(1e300, 0.0f), INFINITY);

    // An all-NaN block stores the nodata sample: 0 without nodata in an integer level, the nodata otherwise.
    for (auto nodata : {std::optional<double>{}, std::optional<double>{200}}) {
        auto w = pyramid_writer_new<std::uint8_t>(514, 2, 1, false, true, nodata);
        ASSERT_TRUE(w);
        std::vector<std::uint8_t> rows(514 * 2, nodata ? 200 : 5);
        // Fills the second 2 × 2 block with 9, which is valid in both runs. A result of 9 beside
        // the first block shows that missing cells do not affect their neighbour.
        rows[2] = rows[3] = rows[514 + 2] = rows[514 + 3] = 9;
        ASSERT_TRUE(push_rows_in_chunks(*w, rows.data(), rows.size()));
        auto levels = finish_pyramid(std::move(*w));
        ASSERT_TRUE(levels);
        auto l1 = pyramid_test_read<std::uint8_t>((*levels)[0]);
        // With nodata 200 the first block has no valid sample and gets 200 back. Without nodata
        // the fill is 5, an ordinary value whose mean is 5.
        EXPECT_EQ(l1[0], nodata ? 200 : 5);
        EXPECT_EQ(l1[1], 9);
    }

    // u8 with nodata 255: left out of the mean; nearest copies it.
    for (bool average : {true, false}) {
        auto w = pyramid_writer_new<std::uint8_t>(514, 2, 1, false, average, 255.0);
        ASSERT_TRUE(w);
        std::vector<std::uint8_t> rows(514 * 2, 10);
        // The first block becomes 255, 20 over 30, 255. Leaving out the nodata gives (20 + 30) / 2
        // = 25, where counting it would give 140; nearest takes the upper-left 255 as it is.
        rows[0] = 255;
        rows[1] = 20;
        rows[514] = 30;
        rows[515] = 255;
        ASSERT_TRUE(push_rows_in_chunks(*w, rows.data(), rows.size()));
        auto levels = finish_pyramid(std::move(*w));
        ASSERT_TRUE(levels);
        EXPECT_EQ(pyramid_test_read<std::uint8_t>((*levels)[0])[0], average ? 25 : 255);
    }

    // Level 2 folds level 1's doubles, not its rounded samples: 1.75 four times stays 1.75 (stored 2).
    {
        auto w = pyramid_writer_new<std::uint8_t>(516, 4, 1, false, true, std::nullopt);
        ASSERT_TRUE(w);
        std::vector<std::uint8_t> rows(516 * 4, 2);
        // Puts a 1 at the upper left of each 2 × 2 block of twos, so every block averages (1 + 2 +
        // 2 + 2) / 4 = 1.75. The width of 516 halves to 258, still above 256, so a second level is
        // made.
        for (std::size_t r = 0; r < 4; r += 2)
            for (std::size_t c = 0; c < 516; c += 2) rows[r * 516 + c] = 1;
        ASSERT_TRUE(push_rows_in_chunks(*w, rows.data(), rows.size()));
        auto levels = finish_pyramid(std::move(*w));
        ASSERT_TRUE(levels);
        ASSERT_EQ(levels->size(), 2u);
        EXPECT_EQ(pyramid_test_read<std::uint8_t>((*levels)[0])[0], 2);
        EXPECT_EQ(pyramid_test_read<std::uint8_t>((*levels)[1])[0], 2);  // round(1.75), not round(2)
    }
    {
        auto w = pyramid_writer_new<float>(516, 4, 1, false, true, std::nullopt);
        ASSERT_TRUE(w);
        std::vector<float> rows(516 * 4, 2);
        for (std::size_t r = 0; r < 4; r += 2)
            for (std::size_t c = 0; c < 516; c += 2) rows[r * 516 + c] = 1;
        ASSERT_TRUE(push_rows_in_chunks(*w, rows.data(), rows.size()));
        auto levels = finish_pyramid(std::move(*w));
        ASSERT_TRUE(levels);
        // The same picture in float samples, where the second level's mean can be seen without
        // rounding.
        EXPECT_EQ(pyramid_test_read<float>((*levels)[1])[0], 1.75f);
    }
}

// The writer counts whole rows, and the total is checked when the pyramid is finished, not while
// rows are pushed. A picture of 300 × 4 with one band needs 1200 samples.
TEST(GeoTiffPyramid, RowCounts) {
    struct Case {
        const char* name;
        std::size_t samples;
        int calls;
        bool ok;
    };
    // 2.5 rows push two; pushing one row too few or too many fails at the end.
    for (const auto& c : std::vector<Case>{{"half rows are dropped, not carried", 300 * 5 / 2, 2, true},
                                           {"two and a half rows", 750, 1, false},
                                           {"one row short", 300 * 3, 1, false},
                                           {"one more", 300 * 5, 1, false},
                                           {"exact", 300 * 4, 1, true}}) {
        SCOPED_TRACE(c.name);
        auto w = pyramid_writer_new<float>(300, 4, 1, true, true, std::nullopt);
        ASSERT_TRUE(w);
        // Each push takes just its whole rows. Two pushes of 750 samples give 2 + 2 = 4 rows and
        // succeed; carried over, the halves would have made a fifth row and failed the check.
        std::vector<float> rows(c.samples, 1.0f);
        for (int i = 0; i < c.calls; ++i) ASSERT_TRUE(push_rows_in_chunks(*w, rows.data(), rows.size()));
        if (std::string(c.name) == "two and a half rows") EXPECT_EQ(w->levels[0].rows_received, 2u);
        ::testing::internal::CaptureStderr();
        auto levels = finish_pyramid(std::move(*w));
        std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(bool(levels), c.ok);
        if (!c.ok) {
            // The caller sees a general message, while the actual cause goes to stderr; that is
            // why stderr is captured around the finishing call.
            EXPECT_EQ(levels.error().message, "internal error");
            EXPECT_NE(err.find("internal error: the zoomed-out copies did not get every row of the picture"),
                      std::string::npos);
        }
    }
}

TEST(GeoTiffPyramid, CopyFileLayoutAndValues) {
    PyramidTestFolder tmp;
    struct Strip {
        std::uint32_t w, bands, h, rows;
    };
    // The strip height keeps a strip within 1,048,576 samples: 1000 × 3 is 3000 a row, and 349
    // rows make 1,047,000. It is also held to the picture's height, as with 50, and never drops
    // below one row, however wide the row is.
    for (const auto& s : std::vector<Strip>{{1000, 3, 1000, 349}, {300, 1, 50, 50}, {1048576, 1, 5, 1}, {2000000, 1, 5, 1}})
        EXPECT_EQ(copy_rows_per_strip(s.w, s.bands, s.h), s.rows) << s.w;

    testing::FixtureSpec spec;
    spec.width = 600;
    spec.height = 400;
    spec.bands = 4;
    spec.photometric = 2;
    spec.tile_width = spec.tile_height = 128;
    // The value depends on the band as well as on the position, so mixed-up bands would show in
    // the comparison further down.
    spec.value = [](std::uint32_t b, std::uint32_t c, std::uint32_t r) { return double((c * 3 + r * 5 + b * 40) % 256); };
    std::string src = tmp.file("rgba.tif"), out = tmp.file("c.tif");
    testing::write_geotiff(src, spec);
    auto pic = open_picture(src);
    ASSERT_TRUE(pic) << pic.error().message;
    // The size passed is the reduced one, 600 / 4 by 400 / 4. The pixel steps grow by the factor
    // while the corner stays, so the copy covers the same ground.
    Georef g4 = overview_georef(**pic, 150, 100, 4);
    EXPECT_EQ(g4.transform[0], 4 * (*pic)->transform[0]);
    EXPECT_EQ(g4.transform[4], 4 * (*pic)->transform[4]);
    EXPECT_EQ(g4.transform[2], (*pic)->transform[2]);
    EXPECT_EQ(g4.transform[5], (*pic)->transform[5]);

    // The probe program is expected in the same folder as the main binary, so both have to be
    // built before this test can pass.
    std::string probe = (std::filesystem::path(testing::vuo_binary()).parent_path() / "vuo_picture_probe").string();
    auto r = run_shell(shell_quote(probe) + " pyramid " + shell_quote(src) + " " + shell_quote(out) + " --method average");
    ASSERT_EQ(r.exit, 0) << r.err;
    std::string dump = run_shell("tiffdump " + shell_quote(out)).out;
    std::string d0 = pyramid_test_dir(dump, 0), d1 = pyramid_test_dir(dump, 1), d2 = pyramid_test_dir(dump, 2);
    // Three images are expected, 600 × 400, 300 × 200 and 150 × 100; the last has both sides below
    // 256, so there must be no fourth.
    EXPECT_EQ(pyramid_test_dir(dump, 3), "");
    // Four bands are written as one grey sample and three extra ones of unspecified meaning. A row
    // holds 2400 bytes, so all 400 rows fit in one strip. Tags 33550 and 34735 are GeoTIFF's pixel
    // scale and key directory.
    for (const char* has : {"ImageWidth (256) LONG (4) 1<600>", "ImageLength (257) LONG (4) 1<400>",
                            "ExtraSamples (338) SHORT (3) 3<0 0 0>", "BitsPerSample (258) SHORT (3) 4<8 8 8 8>",
                            "SampleFormat (339) SHORT (3) 4<1 1 1 1>", "SamplesPerPixel (277) SHORT (3) 1<4>",
                            "RowsPerStrip (278) LONG (4) 1<400>", "33550", "34735"})
        EXPECT_NE(d0.find(has), std::string::npos) << has << "\n" << d0;
    // The full-size image has no subfile tag, while the smaller ones have the value 1, TIFF's mark
    // for a reduced version of another image. Readers use it to tell levels from separate pages.
    EXPECT_EQ(d0.find("SubFileType"), std::string::npos);
    EXPECT_NE(d1.find("ImageWidth (256) LONG (4) 1<300>"), std::string::npos);
    EXPECT_NE(d2.find("ImageLength (257) LONG (4) 1<100>"), std::string::npos);
    for (const auto& d : {d1, d2}) {
        EXPECT_NE(d.find("SubFileType (254) LONG (4) 1<1>"), std::string::npos) << d;
        // Placement and nodata belong to the first image alone; the levels take them from it.
        for (const char* absent : {"33550", "33922", "34735", "GDALNoDataValue"}) EXPECT_EQ(d.find(absent), std::string::npos);
    }
    for (int i = 0; i < 20; ++i) {
        // The steps of 37 and 53 spread the twenty cells over the 300 × 200 level and go through
        // the four bands in turn. B counts from 1 as gdal does, hence the B - 1 when the fixture
        // is asked.
        std::uint32_t X = (i * 37) % 300, Y = (i * 53) % 200, B = 1 + i % 4;
        double sum = 0;
        for (std::uint32_t dy = 0; dy < 2; ++dy)
            for (std::uint32_t dx = 0; dx < 2; ++dx) sum += spec.value(B - 1, 2 * X + dx, 2 * Y + dy);
        // gdallocationinfo wants positions in full-size pixels even when it reads an overview, so
        // the cell is doubled. Its overview 1 is the first reduced level.
        auto v = run_shell("gdallocationinfo -valonly -overview 1 -b " + std::to_string(B) + " " + shell_quote(out) + " " +
                           std::to_string(2 * X) + " " + std::to_string(2 * Y));
        ASSERT_EQ(v.exit, 0) << v.err;
        EXPECT_EQ(std::stod(v.out), std::round(sum / 4)) << X << "," << Y << " band " << B;
    }

    // A picture with nodata -9999 writes it on the first image only.
    testing::FixtureSpec f;
    f.width = 300;
    f.height = 300;
    f.bits = 32;
    f.format = 3;
    f.nodata = "-9999";
    std::string fsrc = tmp.file("f.tif"), fout = tmp.file("fc.tif");
    testing::write_geotiff(fsrc, f);
    ASSERT_EQ(run_shell(shell_quote(probe) + " pyramid " + shell_quote(fsrc) + " " + shell_quote(fout) + " --method nearest").exit, 0);
    std::string fd = run_shell("tiffdump " + shell_quote(fout)).out;
    // The length of 6 is the five characters of -9999 plus the closing zero byte that TIFF text
    // requires.
    EXPECT_NE(pyramid_test_dir(fd, 0).find("GDALNoDataValue (42113) ASCII (2) 6<-9999\\0>"), std::string::npos) << fd;
    // With a single band there is nothing beyond the grey sample, so the extra-samples tag must be
    // absent.
    EXPECT_EQ(pyramid_test_dir(fd, 0).find("ExtraSamples"), std::string::npos);
    EXPECT_EQ(pyramid_test_dir(fd, 1).find("GDALNoDataValue"), std::string::npos);
}

}  // namespace vuo
