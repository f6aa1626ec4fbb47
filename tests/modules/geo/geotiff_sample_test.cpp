// Previews, statistics samples, chunk heights, point values and row reads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>

#include "kernel/json.h"
#include "kernel/testkit/testkit.h"
#include "modules/geo/geotiff.h"
#include "modules/geo/geotiff_read.h"
#include "modules/geo/geotiff_sample.h"
#include "tests/support/geotiff_fixture.h"
#include "tests/support/process.h"

namespace vuo {
namespace {

using testing::FixtureImage;
using testing::FixtureSpec;

// Compares previews, window rows and statistics samples with read_sample, cleaned of nodata where
// needed, or with numbers worked out from the function that wrote the picture. Tables of cases
// vary tiles, strips, planar bands, reduced levels and nodata; a case's spec becomes a file in the
// temporary folder, which is then opened and sampled. Tests that count decoded or cached blocks
// take the sample before the reference values, because read_sample would fill the cache and change
// the counts. The chunk height test builds its picture in memory, and the last test also runs a
// probe program and checks its JSON.
struct SampleTestFolder {
    std::filesystem::path dir = make_temp_folder("vuo-geotiff-sample-");
    ~SampleTestFolder() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    std::string file(const std::string& name) const { return (dir / name).string(); }
};

// Uses EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a
// value. A picture that does not open gives null, so callers must check the result before using
// it.
PicturePtr sample_test_open(const SampleTestFolder& tmp, const std::string& name, const FixtureSpec& spec) {
    std::string path = tmp.file(name);
    testing::write_geotiff(path, spec);
    auto pic = open_picture(path);
    EXPECT_TRUE(pic) << pic.error().message;
    return pic ? *pic : nullptr;
}

// A fixture in 64-pixel tiles.
FixtureSpec tiled_spec(std::uint32_t width, std::uint32_t height, std::uint32_t bands, std::uint16_t bits,
                       std::uint16_t format) {
    FixtureSpec s;
    s.width = width;
    s.height = height;
    s.bands = bands;
    s.bits = bits;
    s.format = format;
    s.tile_width = s.tile_height = 64;
    return s;
}

TEST(GeoTiffSample, PreviewSizesAndLevels) {
    SampleTestFolder tmp;
    struct Case {
        std::uint32_t width, height, largest, want_w, want_h;
    };
    // The longest side is brought down to the limit and the other follows: 1000 / 128 = 7.8 turns
    // 500 into 64. A 3 x 1000 picture at 10 would have a width of 0.03, so 1 is the least, and a
    // picture already within the limit, such as 100 x 30, keeps its size.
    for (const auto& c : std::vector<Case>{{100, 30, 256, 100, 30}, {1000, 500, 128, 128, 64}, {3, 1000, 10, 1, 10}}) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        FixtureSpec spec;
        spec.width = c.width;
        spec.height = c.height;
        spec.tile_width = spec.tile_height = 64;
        auto pic = sample_test_open(tmp, "p" + std::to_string(c.width) + ".tif", spec);
        ASSERT_TRUE(pic);
        auto p = sample_preview(pic, {0}, c.largest);
        ASSERT_TRUE(p) << p.error().message;
        EXPECT_EQ(p->width, c.want_w);
        EXPECT_EQ(p->height, c.want_h);
        ASSERT_EQ(p->bands[0].size(), std::size_t(c.want_w) * c.want_h);
        if (c.width == 100) {
            for (std::uint32_t i = 0; i < 30 * 100; ++i)
                ASSERT_EQ(p->bands[0][i], testing::fixture_value(0, i % 100, i / 100));
        }
    }
    // Size 0: the centre pixel of the smallest level.
    FixtureSpec lv;
    lv.width = 400;
    lv.height = 200;
    lv.tile_width = lv.tile_height = 64;
    lv.images = {FixtureImage{100, 50, 1u, {}}};
    auto pic = sample_test_open(tmp, "lv.tif", lv);
    ASSERT_TRUE(pic);
    auto p = sample_preview(pic, {0}, 0);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->width, 1u);
    EXPECT_EQ(p->height, 1u);
    // Counted in the pixels of the 100 x 50 level: its middle is column 50, row 25, not the 200,
    // 100 of the full picture.
    EXPECT_EQ(p->bands[0][0], testing::fixture_value(0, 50, 25));
}

// Every preview value is the cleaned sample at the middle of its share of the chosen level, for the block
// layouts the preview copies in different ways: whole block rows of one tile or one strip, several tiles
// across with edges, every other column, neighbouring rows without every column, interleaved and planar
// bands, and values that are nodata or NaN.
TEST(GeoTiffSample, PreviewValuesAreTheSamplesAtTheirPixels) {
    SampleTestFolder tmp;
    // The bands are listed in the order the preview must return them, which need not be the
    // file's. want_level is the level the values must come from, and the reference samples are
    // read from it.
    struct Case {
        const char* name;
        FixtureSpec spec;
        std::vector<std::uint32_t> bands;
        std::uint32_t largest;
        std::uint32_t want_level;
    };
    const auto spec = tiled_spec;
    std::vector<Case> cases;
    cases.push_back({"one tile, whole rows", spec(64, 40, 1, 16, 1), {0}, 64, 0});
    {
        FixtureSpec s = spec(100, 70, 1, 16, 2);
        s.tiled = false;
        s.rows_per_strip = 16;
        cases.push_back({"strips, whole rows", s, {0}, 100, 0});
    }
    cases.push_back({"tiles across with edges", spec(300, 200, 1, 8, 1), {0}, 300, 0});
    // Halving 300 columns reads the second of each pair: (j + 0.5) * 2 gives columns 1, 3, 5 and
    // so on.
    cases.push_back({"every other column", spec(300, 200, 1, 32, 1), {0}, 150, 0});
    // The factor 1000 / 990 turns 64 columns into 63, so one is passed over: preview column 30
    // reads column 30, and preview column 31 reads 31.5 * 64 / 63 = 32. Rows are mostly
    // neighbours, with ten left out.
    cases.push_back({"one column left out, rows one after another", spec(64, 1000, 1, 16, 1), {0}, 990, 0});
    cases.push_back({"interleaved bands", spec(200, 130, 3, 8, 1), {2, 0}, 200, 0});
    {
        FixtureSpec s = spec(200, 130, 3, 16, 1);
        s.planar = true;
        cases.push_back({"planar bands", s, {1, 2}, 90, 0});
    }
    {
        FixtureSpec s = spec(64, 40, 2, 8, 1);
        s.planar = true;
        cases.push_back({"planar bands, one tile, whole rows", s, {1, 0}, 64, 0});
    }
    {
        FixtureSpec s = spec(128, 96, 1, 32, 3);
        s.nodata = "7";
        // Sums of column and row divisible by 5 give the nodata value and other multiples of 7
        // give NaN, so both kinds lie among normal pixels. An ordinary result of 7, as at column
        // 2, row 6, counts as nodata too; the expected values follow, since they pass through the
        // same cleaning.
        s.value = [](std::uint32_t, std::uint32_t c, std::uint32_t r) {
            return (c + r) % 5 == 0 ? 7.0 : (c + r) % 7 == 0 ? std::numeric_limits<double>::quiet_NaN() : c * 0.5 + r;
        };
        cases.push_back({"f32 with nodata and NaN", s, {0}, 128, 0});
    }
    {
        FixtureSpec s = spec(256, 128, 2, 16, 1);
        s.images = {FixtureImage{128, 64, 1u, {}}, FixtureImage{64, 32, 1u, {}}};
        cases.push_back({"a reduced level of one tile", s, {1}, 64, 2});
    }
    for (std::size_t k = 0; k < cases.size(); ++k) {
        const Case& c = cases[k];
        SCOPED_TRACE(c.name);
        auto pic = sample_test_open(tmp, "v" + std::to_string(k) + ".tif", c.spec);
        ASSERT_TRUE(pic);
        auto preview = sample_preview(pic, c.bands, c.largest);
        ASSERT_TRUE(preview) << preview.error().message;
        const PictureLevel& L = pic->levels[c.want_level];
        const double f = std::max(1.0, double(std::max(pic->levels[0].width, pic->levels[0].height)) / c.largest);
        ASSERT_EQ(preview->width, std::uint32_t(std::max(1.0, std::round(pic->levels[0].width / f))));
        ASSERT_EQ(preview->height, std::uint32_t(std::max(1.0, std::round(pic->levels[0].height / f))));
        ASSERT_EQ(preview->bands.size(), c.bands.size());
        BlockReader reader = new_block_reader(pic, c.want_level);
        std::size_t nan = 0;
        for (std::size_t bi = 0; bi < c.bands.size(); ++bi) {
            ASSERT_EQ(preview->bands[bi].size(), std::size_t(preview->width) * preview->height);
            for (std::uint32_t i = 0; i < preview->height; ++i)
                for (std::uint32_t j = 0; j < preview->width; ++j) {
                    // Adding 0.5 aims at the middle of the share, and the limit keeps a rounded
                    // result from passing the last column.
                    auto column = std::uint32_t(std::min<double>(std::floor((j + 0.5) * L.width / preview->width), L.width - 1.0));
                    auto row = std::uint32_t(std::min<double>(std::floor((i + 0.5) * L.height / preview->height), L.height - 1.0));
                    auto want = read_sample(reader, c.bands[bi], column, row);
                    ASSERT_TRUE(want);
                    const double expected = picture_clean_value(*pic, *want);
                    const double got = preview->bands[bi][std::size_t(i) * preview->width + j];
                    nan += std::isnan(got);
                    // NaN is not equal to itself, so an equality check would fail even where both
                    // sides are NaN.
                    if (std::isnan(expected)) {
                        ASSERT_TRUE(std::isnan(got)) << "band " << c.bands[bi] << " at " << j << ", " << i;
                    } else {
                        ASSERT_EQ(got, expected) << "band " << c.bands[bi] << " at " << j << ", " << i;
                    }
                }
        }
        // Checks the cases themselves: NaN must turn up where the spec names nodata and nowhere
        // else, so a nodata case that never met one would fail.
        EXPECT_EQ(nan > 0, c.spec.nodata.has_value());
    }
}

// Window rows are each band's cleaned samples in row order, across edge tiles, short last strips,
// interleaved and planar bands and nodata, from a first row inside a block row to the picture's last row.
TEST(GeoTiffSample, WindowRowsAreTheSamplesOfTheirBand) {
    SampleTestFolder tmp;
    // first is included and end is not, so 63 and 65 mean rows 63 and 64, the two sides of a tile
    // border.
    struct Case {
        const char* name;
        FixtureSpec spec;
        std::uint32_t band, first, end;
    };
    // 150 x 90 in 64-pixel tiles leaves a last column of tiles 22 wide and a last row of tiles 26
    // high, so windows cross cut tiles.
    auto spec = [](std::uint32_t bands, std::uint16_t bits, std::uint16_t format) {
        return tiled_spec(150, 90, bands, bits, format);
    };
    std::vector<Case> cases;
    cases.push_back({"tiles with edges", spec(1, 16, 1), 0, 10, 90});
    {
        FixtureSpec s = spec(1, 8, 1);
        s.tiled = false;
        s.rows_per_strip = 16;
        // Strips of 16 leave 10 rows for the last one. Row 31 is the last row of the second strip,
        // so the window takes a single row from it.
        cases.push_back({"strips, the last one short", s, 0, 31, 90});
    }
    cases.push_back({"interleaved bands", spec(3, 8, 1), 2, 0, 70});
    {
        FixtureSpec s = spec(3, 16, 2);
        s.planar = true;
        cases.push_back({"planar bands", s, 1, 63, 65});
    }
    {
        FixtureSpec s = spec(2, 32, 3);
        s.nodata = "7";
        s.value = [](std::uint32_t b, std::uint32_t c, std::uint32_t r) {
            return (c + r) % 5 == 0 ? 7.0 : (c + r) % 7 == 0 ? std::numeric_limits<double>::quiet_NaN() : b + c * 0.5 + r;
        };
        cases.push_back({"f32 with nodata and NaN", s, 1, 5, 77});
    }
    for (std::size_t k = 0; k < cases.size(); ++k) {
        const Case& c = cases[k];
        SCOPED_TRACE(c.name);
        auto pic = sample_test_open(tmp, "w" + std::to_string(k) + ".tif", c.spec);
        ASSERT_TRUE(pic);
        auto rows = sample_window(pic, c.band, c.first, c.end);
        ASSERT_TRUE(rows) << rows.error().message;
        ASSERT_EQ(rows->size(), std::size_t(c.spec.width) * (c.end - c.first));
        BlockReader reader = new_block_reader(pic, 0);
        for (std::uint32_t row = c.first; row < c.end; ++row)
            for (std::uint32_t column = 0; column < c.spec.width; ++column) {
                auto want = read_sample(reader, c.band, column, row);
                ASSERT_TRUE(want);
                const double expected = picture_clean_value(*pic, *want);
                const double got = (*rows)[std::size_t(row - c.first) * c.spec.width + column];
                if (std::isnan(expected)) {
                    ASSERT_TRUE(std::isnan(got)) << column << ", " << row;
                } else {
                    ASSERT_EQ(got, expected) << column << ", " << row;
                }
            }
    }
}

TEST(GeoTiffSample, PreviewShrinksUntilItsBlocksFitButNotBelowEight) {
    SampleTestFolder tmp;
    FixtureSpec spec;
    spec.width = spec.height = 4096;
    spec.bits = 32;
    spec.format = 3;
    spec.tile_width = spec.tile_height = 2048;  // 16 MiB a tile: any preview touches all four
    spec.compression = 8;
    // The integer divisions number the tiles 0 to 3, so a value names the tile it was read from:
    // columns from 2048 add 1, rows from 2048 add 2.
    spec.value = [](std::uint32_t, std::uint32_t c, std::uint32_t r) { return double(c / 2048 + 2 * (r / 2048)); };
    auto pic = sample_test_open(tmp, "huge.tif", spec);
    ASSERT_TRUE(pic);
    auto p = sample_preview(pic, {0}, 256);
    ASSERT_TRUE(p) << p.error().message;
    // Shrinking cannot lower the number of tiles touched, so the size falls from the 256 asked for
    // to its floor of 8, and the call still succeeds.
    EXPECT_EQ(p->width, 8u);
    EXPECT_EQ(p->height, 8u);
    EXPECT_EQ(p->bands[0][0], 0);
    EXPECT_EQ(p->bands[0][63], 3);
}

TEST(GeoTiffSample, GridSamplesEveryPixelOrSpreadsOverStrips) {
    SampleTestFolder tmp;
    FixtureSpec four;
    four.width = four.height = 512;
    auto pic = sample_test_open(tmp, "four.tif", four);
    ASSERT_TRUE(pic);
    auto g = sample_grid(pic, {0});
    ASSERT_TRUE(g);
    EXPECT_EQ((*g)[0].size(), 512u * 512u);

    FixtureSpec strips;
    strips.width = strips.height = 10000;
    strips.bits = 16;
    strips.tiled = false;
    strips.rows_per_strip = 1;
    strips.compression = 8;
    strips.value = [](std::uint32_t, std::uint32_t c, std::uint32_t r) { return double(r * 10 + c % 6); };
    auto sp = sample_test_open(tmp, "strips.tif", strips);
    ASSERT_TRUE(sp);
    auto s = sample_grid(sp, {0});
    ASSERT_TRUE(s) << s.error().message;
    // Columns 0, 6, up to 9996 make 1667 values in a strip, and strips 3, 9, up to 9999 make 1667
    // strips. Values come strip by strip, so index 1667 is column 0 of row 9.
    ASSERT_EQ((*s)[0].size(), 1667u * 1667u);
    EXPECT_EQ((*s)[0][0], 30.0);                 // the 4th strip, column 0
    EXPECT_EQ((*s)[0][1667], 90.0);              // then every 6th strip
    EXPECT_EQ((*s)[0][1], 30.0);                 // every 6th pixel: column 6
}

// The sample reads blocks it finds cached and decodes the others into one reused buffer that is never
// cached: edge tiles, interleaved bands and a block cached in between give the values of read_sample.
TEST(GeoTiffSample, GridSampleKeepsNoBlocksAndReadsCachedOnes) {
    SampleTestFolder tmp;
    FixtureSpec spec;
    spec.width = 300;
    spec.height = 150;
    spec.bands = 3;
    spec.bits = 16;
    spec.tile_width = spec.tile_height = 64;
    auto pic = sample_test_open(tmp, "edges.tif", spec);
    ASSERT_TRUE(pic);
    const PictureLevel& L = pic->levels[0];
    // Every pixel of every block in block order, as read_sample gives them.
    auto expected = [&](std::uint32_t band) {
        // Builds the list in the order the grid uses: block by block, and row by row inside each
        // block, with edge blocks cut to the picture.
        std::vector<double> out;
        BlockReader r = new_block_reader(pic, 0);
        for (std::uint32_t by = 0; by < L.blocks_down; ++by)
            for (std::uint32_t bx = 0; bx < L.blocks_across; ++bx)
                for (std::uint32_t y = by * 64; y < std::min(150u, by * 64 + 64); ++y)
                    for (std::uint32_t x = bx * 64; x < std::min(300u, bx * 64 + 64); ++x)
                        out.push_back(*read_sample(r, band, x, y));
        return out;
    };
    std::size_t cached = block_cache_entries();
    std::uint64_t decodes = block_decode_count();
    auto g = sample_grid(pic, {2});
    ASSERT_TRUE(g) << g.error().message;
    EXPECT_EQ(block_cache_entries(), cached);
    EXPECT_EQ(block_decode_count() - decodes, 15u);  // 5 x 3 tiles, each decoded once
    {
        BlockReader r = new_block_reader(pic, 0);
        ASSERT_TRUE(read_block(r, 7));
    }
    decodes = block_decode_count();
    auto again = sample_grid(pic, {2});
    ASSERT_TRUE(again);
    EXPECT_EQ(block_decode_count() - decodes, 14u);
    EXPECT_EQ((*g)[0], (*again)[0]);
    // Worked out last, since expected reads through the cache and would change the counts above.
    EXPECT_EQ((*g)[0], expected(2));
}

// A sample of many small blocks is read on several threads: its values, their order, the blocks decoded and
// the failure reported are those of one reading in block order.
TEST(GeoTiffSample, GridSampleOfManyBlocksReadsAsInBlockOrder) {
    SampleTestFolder tmp;
    FixtureSpec spec = tiled_spec(2000, 1000, 2, 16, 1);  // 32 x 16 tiles, the last column 16 wide
    spec.compression = 8;
    spec.predictor = 2;
    // The remainder keeps values within 16 unsigned bits; without it the last pixel would reach
    // 1999 * 31 + 999 * 17 + 5 = 78957.
    spec.value = [](std::uint32_t b, std::uint32_t c, std::uint32_t r) { return double((c * 31 + r * 17 + b * 5) % 60000); };
    const std::string path = tmp.file("many.tif");
    testing::write_geotiff(path, spec);
    auto opened = open_picture(path);
    ASSERT_TRUE(opened) << opened.error().message;
    PicturePtr pic = *opened;
    const PictureLevel& L = pic->levels[0];
    ASSERT_EQ(L.blocks_across * L.blocks_down, 512u);
    const std::size_t cached = block_cache_entries();
    const std::uint64_t decodes = block_decode_count();
    auto g = sample_grid(pic, {1});
    ASSERT_TRUE(g) << g.error().message;
    EXPECT_EQ(block_decode_count() - decodes, 512u);  // every block once
    EXPECT_EQ(block_cache_entries(), cached);
    // Every k-th pixel of every k-th row of each block in block order, as read_sample gives them, with k from
    // the block's size inside the picture and the 256 values asked of each of the 512 blocks; read after the
    // sample, which would otherwise have found these blocks cached.
    std::vector<double> expected;
    {
        BlockReader r = new_block_reader(pic, 0);
        for (std::uint32_t by = 0; by < L.blocks_down; ++by)
            for (std::uint32_t bx = 0; bx < L.blocks_across; ++bx) {
                const std::uint32_t w = std::min(64u, 2000 - bx * 64), h = std::min(64u, 1000 - by * 64);
                // Full 64 x 64 tiles give the root of 4096 / 256, so k is 4. Tiles 16 wide give 2,
                // those 40 high give 3 (3.16 rounded down), and the corner tile of 16 x 40 gives
                // 1.58, so 1.
                const auto k = std::max<std::uint32_t>(1, std::uint32_t(std::floor(std::sqrt(double(w) * h / 256))));
                for (std::uint32_t y = 0; y < h; y += k)
                    for (std::uint32_t x = 0; x < w; x += k) expected.push_back(*read_sample(r, 1, bx * 64 + x, by * 64 + y));
            }
    }
    EXPECT_EQ((*g)[0], expected);
    const std::uint64_t cached_decodes = block_decode_count();
    auto again = sample_grid(pic, {1});
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(block_decode_count(), cached_decodes);  // the cached blocks serve every thread
    EXPECT_EQ((*again)[0], expected);

    // Two broken blocks far apart: whichever comes first in block order names the failure.
    const std::string good = testing::read_file_bytes(path);
    struct Case {
        const char* name;
        std::uint32_t zero_count, past_end;  // block indexes
        const char* message;
    };
    // The same two blocks swap their faults, so the message must follow block 40 even when another
    // thread reaches block 470 first.
    const std::vector<Case> cases = {
        {"damaged first", 40, 470, "This TIFF picture is damaged or not written correctly, so it cannot be read."},
        {"cut first", 470, 40, "This picture could not be read to the end. The file may be cut short. Upload it again."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string bad_path = tmp.file(std::string(c.name) + ".tif");
        testing::write_file_bytes(bad_path, testing::patch_tiff(good, [&](std::string& b) {
            // 325 and 324 are TIFF's tile byte counts and tile offsets. With 512 tiles the numbers
            // do not fit in the entry, so its value field, 8 bytes in, points to an array of
            // 4-byte numbers; tile 40 is 160 bytes into it. A count of 0 damages one tile, and an
            // offset past the end makes the other look cut off.
            auto counts = testing::tiff_entry(b, 325);
            auto offsets = testing::tiff_entry(b, 324);
            ASSERT_TRUE(counts && offsets);
            testing::tiff_put32(b, testing::tiff_get32(b, *counts + 8) + 4 * c.zero_count, 0);
            testing::tiff_put32(b, testing::tiff_get32(b, *offsets + 8) + 4 * c.past_end,
                                static_cast<std::uint32_t>(b.size() + 10));
        }));
        auto bad = open_picture(bad_path);
        ASSERT_TRUE(bad) << bad.error().message;
        auto sample = sample_grid(*bad, {0});
        ASSERT_FALSE(sample);
        EXPECT_EQ(sample.error().message, c.message);
    }
}

TEST(GeoTiffSample, RowsPerChunkRoundsToBlockRows) {
    // Builds a picture in memory with a single level and no file, as the chunk height is worked
    // out from sizes alone.
    auto chunk = [](std::uint32_t w, std::uint32_t h, std::uint32_t bh, std::uint64_t cells) {
        Picture p;
        PictureLevel L;
        L.width = w;
        L.height = h;
        L.block_width = 256;
        L.block_height = bh;
        p.levels.push_back(L);
        return rows_per_chunk(p, cells);
    };
    // A million cells over 10,000 columns is 100 rows, raised to one block row of 256. Over 1000
    // columns it is 1000 rows, cut to three whole block rows, 768. Ten cells still give one block
    // row, and a picture of 100 rows limits the chunk to 100.
    EXPECT_EQ(chunk(10000, 5000, 256, 1000000), 256u);
    EXPECT_EQ(chunk(1000, 5000, 256, 1000000), 768u);
    EXPECT_EQ(chunk(1000, 5000, 256, 10), 256u);
    EXPECT_EQ(chunk(1000, 100, 256, 1000000), 100u);
}

TEST(GeoTiffSample, NodataRowsAndEdges) {
    SampleTestFolder tmp;
    FixtureSpec spec;
    spec.width = spec.height = 40;
    spec.bits = 16;
    spec.format = 2;
    spec.tile_width = spec.tile_height = 16;
    spec.geo_keys = testing::geo_keys_geographic(4326);
    spec.pixel_scale = {0.25, 0.25, 0};
    // Pixel 0, 0 sits at longitude 10, latitude 50, and 40 pixels of 0.25 degrees reach longitude
    // 20 and latitude 40.
    spec.tiepoints = {0, 0, 0, 10, 50, 0};
    spec.nodata = "-9999";
    spec.value = [](std::uint32_t, std::uint32_t c, std::uint32_t r) { return c == 4 && r == 20 ? -9999.0 : c + 100.0 * r; };
    std::string path = tmp.file("nodata.tif");
    testing::write_geotiff(path, spec);
    auto pic = open_picture(path);
    ASSERT_TRUE(pic);

    auto rows = sample_window(*pic, 0, 18, 21);  // starts inside the second block row
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 3u * 40u);
    EXPECT_EQ((*rows)[0], 1800.0);
    EXPECT_EQ((*rows)[39], 1839.0);
    EXPECT_TRUE(std::isnan((*rows)[2 * 40 + 4]));
    EXPECT_EQ((*rows)[2 * 40 + 39], 2039.0);
    auto preview = sample_preview(*pic, {0}, 256);
    ASSERT_TRUE(preview);
    EXPECT_TRUE(std::isnan(preview->bands[0][20 * 40 + 4]));
    auto grid = sample_grid(*pic, {0});
    ASSERT_TRUE(grid);
    EXPECT_EQ(std::count_if((*grid)[0].begin(), (*grid)[0].end(), [](double v) { return std::isnan(v); }), 1);

    std::string probe =
        (std::filesystem::path(testing::vuo_binary()).parent_path() / "vuo_picture_probe").string();
    auto value = [&](const std::string& lonlat) {
        // The paths are quoted for the shell, but lonlat is not, so that it splits into two
        // arguments.
        auto r = testing::run_shell(testing::shell_quote(probe) + " value " + testing::shell_quote(path) + " " + lonlat + " 1");
        EXPECT_EQ(r.exit, 0) << r.err;
        return r.exit == 0 ? Json::parse(r.out) : Json();
    };
    // (11.1 - 10) / 0.25 = 4.4 and (50 - 44.9) / 0.25 = 20.4, so column 4, row 20. A nodata pixel
    // keeps its stored number here and is marked invalid, unlike the window, which gives NaN.
    EXPECT_EQ(value("11.1 44.9"), Json::parse(R"({"column":4,"row":20,"valid":false,"value":-9999.0})"));
    // Longitude 20 would be column 40, one past the last: the left and top edges belong to the
    // picture, the right and bottom ones do not.
    EXPECT_EQ(value("20 45"), Json::parse(R"({"outside":true})"));   // right edge line
    EXPECT_EQ(value("15 40"), Json::parse(R"({"outside":true})"));   // bottom edge line
    EXPECT_EQ(value("10 50"), Json::parse(R"({"column":0,"row":0,"valid":true,"value":0.0})"));
    auto rows_out = testing::run_shell(testing::shell_quote(probe) + " rows " + testing::shell_quote(path) + " 1 20 21");
    ASSERT_EQ(rows_out.exit, 0) << rows_out.err;
    // JSON has no NaN, so a nodata value is written as null.
    EXPECT_TRUE(Json::parse(rows_out.out)["values"][4].is_null());

    FixtureSpec f32;
    f32.bits = 32;
    f32.format = 3;
    // This text is the lowest float rounded to eight digits. Read as a double it differs slightly
    // from the stored sample, so the two match only when compared at 32-bit precision.
    f32.nodata = "-3.4028235e+38";
    f32.value = [](std::uint32_t, std::uint32_t c, std::uint32_t) {
        return c == 0 ? double(std::numeric_limits<float>::lowest()) : 1.0;
    };
    std::string fpath = tmp.file("f32.tif");
    testing::write_geotiff(fpath, f32);
    auto fp = open_picture(fpath);
    ASSERT_TRUE(fp);
    auto frow = sample_window(*fp, 0, 0, 1);
    ASSERT_TRUE(frow);
    EXPECT_TRUE(std::isnan((*frow)[0]));
    EXPECT_EQ((*frow)[1], 1.0);
}

}  // namespace
}  // namespace vuo
