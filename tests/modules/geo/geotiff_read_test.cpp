// Reading blocks and samples: formats, block layout, the shared block cache.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <thread>

#include "kernel/testkit/testkit.h"
#include "modules/geo/geotiff.h"
#include "modules/geo/geotiff_read.h"
#include "tests/support/geotiff_fixture.h"

namespace vuo {
namespace {

using testing::FixtureSpec;

// Writes TIFF pictures with chosen sample formats and block layouts, opens them and checks that
// what comes back equals the function that made them. The format tests hand a table of edits to
// one checker, which writes a file per case and compares samples with no tolerance. The other
// tests look at single blocks: their size at the picture's edges, the errors they give and how
// long they stay in the cache. Decode counts are compared as differences, since earlier reads
// count too. The folder is declared first, so it goes after the readers and pictures.
struct ReadTestFolder {
    std::filesystem::path dir = make_temp_folder("vuo-geotiff-read-");
    ~ReadTestFolder() {
        // The form of remove_all that takes an error code reports a failed delete there instead of
        // throwing, which in a destructor would end the test program.
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    std::string file(const std::string& name) const { return (dir / name).string(); }
};

// The 300 is the checker's picture width, so no two samples in a row share a value: band 1, column
// 2, row 3 gives 302 * 0.25 - 4.5 = 71. Results are small multiples of 0.25, which a 32-bit float
// holds exactly.
double read_test_f32_value(std::uint32_t b, std::uint32_t c, std::uint32_t r) { return (b * 300 + c) * 0.25 - r * 1.5; }

// The edit runs on a copy of the base spec after the checker has set size, bands and bits, so it
// can override bands and bits. It must leave width and height alone, because the checker's loops
// use fixed numbers.
struct ReadSampleCase {
    const char* name;
    std::function<void(FixtureSpec&)> edit;
};

// Writes a 300 x 200, three-band, 16-bit picture from `base` edited by each case and reads back every sample.
void check_every_sample(ReadTestFolder& tmp, const std::vector<ReadSampleCase>& cases, const std::string& prefix,
                        FixtureSpec base) {
    base.width = 300;
    base.height = 200;
    base.bands = 3;
    base.bits = 16;
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FixtureSpec spec = base;
        c.edit(spec);
        std::string path = tmp.file(prefix + std::to_string(n++) + ".tif");
        testing::write_geotiff(path, spec);
        auto pic = open_picture(path);
        ASSERT_TRUE(pic) << pic.error().message;
        auto value = spec.value ? spec.value : testing::fixture_value;
        BlockReader r = new_block_reader(*pic, 0);
        int wrong = 0;
        for (std::uint32_t row = 0; row < 200; ++row)
            for (std::uint32_t col = 0; col < 300; ++col)
                for (std::uint32_t b = 0; b < spec.bands; ++b) {
                    auto v = read_sample(r, b, col, row);
                    ASSERT_TRUE(v) << v.error().message;
                    // The comparison is exact, so a case's values must be ones its sample type can
                    // hold without rounding.
                    if (*v != value(b, col, row)) ++wrong;
                }
        EXPECT_EQ(wrong, 0);
    }
}

TEST(GeoTiffRead, EveryFormatGivesTheSameValuesAtEveryPixel) {
    ReadTestFolder tmp;
    auto f32 = [](FixtureSpec& s) {
        s.bits = 32;
        s.format = 3;
        s.value = read_test_f32_value;
    };
    // Some cases combine features whose steps have an order: with big-endian samples and predictor
    // 2, the bytes must be in native order before the differences are summed, or carries would go
    // into the wrong byte.
    const std::vector<ReadSampleCase> cases = {
        {"uncompressed", [](FixtureSpec&) {}},
        {"lzw predictor 2", [](FixtureSpec& s) { s.compression = 5, s.predictor = 2; }},
        {"deflate 8 predictor 2", [](FixtureSpec& s) { s.compression = 8, s.predictor = 2; }},
        {"deflate 32946 predictor 2", [](FixtureSpec& s) { s.compression = 32946, s.predictor = 2; }},
        {"tiles 64 x 32", [](FixtureSpec& s) { s.tile_width = 64, s.tile_height = 32; }},
        {"strips of 16", [](FixtureSpec& s) { s.tiled = false; }},
        {"planar", [](FixtureSpec& s) { s.planar = true, s.compression = 8; }},
        {"planar strips", [](FixtureSpec& s) { s.planar = true, s.tiled = false; }},
        {"big-endian", [](FixtureSpec& s) { s.big_endian = true, s.compression = 5, s.predictor = 2; }},
        {"bigtiff", [](FixtureSpec& s) { s.big_tiff = true, s.compression = 8; }},
        {"big-endian bigtiff strips", [](FixtureSpec& s) { s.big_tiff = s.big_endian = true, s.tiled = false; }},
        {"f32 predictor 3", [&](FixtureSpec& s) { f32(s), s.compression = 8, s.predictor = 3; }},
        {"f32 big-endian strips", [&](FixtureSpec& s) { f32(s), s.big_endian = true, s.tiled = false; }},
    };
    check_every_sample(tmp, cases, "f", FixtureSpec{});
}

// Horizontal differencing is undone by the reader, not libtiff: every sample size it takes on, both byte orders,
// interleaved and planar samples, padded edge tiles and a short last strip.
TEST(GeoTiffRead, HorizontalDifferencingGivesTheWrittenValues) {
    ReadTestFolder tmp;
    // Large and negative values, so carries and signs cross the sample's bytes.
    auto scaled = [](double factor, double shift) {
        // Takes the shift off before scaling: with 500 and 63, a fixture value of 0 becomes
        // -31500, close to the lowest 16-bit number. The inner lambda captures by value, because
        // factor and shift are gone once this call returns.
        return [=](std::uint32_t b, std::uint32_t c, std::uint32_t r) { return (testing::fixture_value(b, c, r) - shift) * factor; };
    };
    // Each case names a compression, since the shared spec sets the predictor alone. Differences
    // run within a band, so with three interleaved bands sample 3 adds to sample 0. Steps of
    // 30,000,000 are above 2 to the power 24, so they reach the top byte of a 32-bit sample.
    const std::vector<ReadSampleCase> cases = {
        {"u8 lzw", [](FixtureSpec& s) { s.bits = 8, s.compression = 5; }},
        {"i16 deflate", [&](FixtureSpec& s) { s.bits = 16, s.format = 2, s.compression = 8, s.value = scaled(500, 63); }},
        {"u32 deflate", [&](FixtureSpec& s) { s.bits = 32, s.compression = 8, s.value = scaled(30000000, 0); }},
        {"i32 big-endian lzw",
         [&](FixtureSpec& s) { s.bits = 32, s.format = 2, s.big_endian = true, s.compression = 5, s.value = scaled(30000000, 63); }},
        {"u16 planar tiles", [](FixtureSpec& s) { s.planar = true, s.compression = 8; }},
        {"u16 strips, last one short", [](FixtureSpec& s) { s.tiled = false, s.compression = 8; }},
        {"u8 planar big-endian strips", [](FixtureSpec& s) { s.bits = 8, s.planar = s.big_endian = true, s.tiled = false, s.compression = 5; }},
        {"u16 tiles 64 x 32", [](FixtureSpec& s) { s.tile_width = 64, s.tile_height = 32, s.compression = 32946; }},
        // One band per row (whole vectors of sums and a tail), and four interleaved bands.
        {"u8 planar strips, large steps", [&](FixtureSpec& s) { s.bits = 8, s.planar = true, s.tiled = false, s.compression = 8, s.value = scaled(2, 0); }},
        {"i16 planar strips", [&](FixtureSpec& s) { s.bits = 16, s.format = 2, s.planar = true, s.tiled = false, s.compression = 8, s.value = scaled(500, 63); }},
        {"u32 planar tiles 64 x 32", [&](FixtureSpec& s) { s.bits = 32, s.planar = true, s.tile_width = 64, s.tile_height = 32, s.compression = 8, s.value = scaled(30000000, 0); }},
        {"i32 planar big-endian strips", [&](FixtureSpec& s) { s.bits = 32, s.format = 2, s.planar = s.big_endian = true, s.tiled = false, s.compression = 5, s.value = scaled(30000000, 63); }},
        {"i16 two bands", [&](FixtureSpec& s) { s.bands = 2, s.format = 2, s.compression = 8, s.value = scaled(500, 63); }},
        {"u8 four bands", [](FixtureSpec& s) { s.bits = 8, s.bands = 4, s.compression = 8; }},
        {"u16 four bands strips", [&](FixtureSpec& s) { s.bands = 4, s.tiled = false, s.compression = 8, s.value = scaled(500, 0); }},
        {"u32 four bands big-endian", [&](FixtureSpec& s) { s.bits = 32, s.bands = 4, s.big_endian = true, s.compression = 5, s.value = scaled(30000000, 0); }},
    };
    FixtureSpec differenced;
    differenced.predictor = 2;
    check_every_sample(tmp, cases, "p", differenced);
}

// Floating-point differencing too: one band (whole vectors and a tail per row), two, three and four
// interleaved bands, 64-bit samples, padded edge tiles and a short last strip. (libtiff's writer gets the
// byte planes of big-endian files wrong, so those are not written here.)
TEST(GeoTiffRead, FloatingPointDifferencingGivesTheWrittenValues) {
    ReadTestFolder tmp;
    // Signs, fractions and a wide range of exponents, so every byte plane carries something.
    auto wide = [](std::uint32_t b, std::uint32_t c, std::uint32_t r) {
        // The remainder lies between 0 and 40, so the exponent runs from -20 to 20. The cast to
        // int comes before the subtraction: column 1 of row 0 in band 0 has remainder 7, and 7 -
        // 20 in unsigned numbers would wrap to a huge exponent.
        double v = (read_test_f32_value(b, c, r) - 40) * std::pow(2.0, double(int((c * 7 + r * 3 + b) % 41) - 20));
        return double(static_cast<float>(v));
    };
    // Each case sets its bits, because the checker puts in 16 first. Predictor 3 stores a row as
    // byte planes: in a one-band row of 300 32-bit samples, the bytes of sample 5 sit at 5, 305,
    // 605 and 905 once the sums are done. In an edge tile the planes span the full tile row,
    // padding included, so a row must be rebuilt before it is cut.
    const std::vector<ReadSampleCase> cases = {
        {"f32 planar strips", [&](FixtureSpec& s) { s.bits = 32, s.planar = true, s.tiled = false, s.value = wide; }},
        {"f32 planar tiles 64 x 32", [&](FixtureSpec& s) { s.bits = 32, s.planar = true, s.tile_width = 64, s.tile_height = 32, s.value = wide; }},
        {"f32 two bands", [&](FixtureSpec& s) { s.bits = 32, s.bands = 2, s.value = wide; }},
        {"f32 three bands lzw strips", [&](FixtureSpec& s) { s.bits = 32, s.tiled = false, s.compression = 5, s.value = wide; }},
        {"f32 four bands", [&](FixtureSpec& s) { s.bits = 32, s.bands = 4, s.value = wide; }},
        {"f64 planar", [&](FixtureSpec& s) { s.bits = 64, s.planar = true, s.value = wide; }},
        {"f64 three bands strips", [&](FixtureSpec& s) { s.bits = 64, s.tiled = false, s.value = wide; }},
    };
    FixtureSpec differenced;  // the cases choose 32 or 64 bits
    differenced.format = 3;
    differenced.compression = 8;
    differenced.predictor = 3;
    check_every_sample(tmp, cases, "fp", differenced);
}

TEST(GeoTiffRead, JpegGivesFullSizeRgbBlocksAndAMissingCodecIsNamed) {
    ReadTestFolder tmp;
    FixtureSpec spec;
    spec.width = 100;
    spec.height = 70;
    spec.bands = 3;
    spec.compression = 7;
    spec.photometric = 6;
    spec.tile_width = spec.tile_height = 64;
    // One flat value per band, 60, 120 and 180: JPEG is lossy, but flat areas change little, hence
    // the tolerance of 4 below.
    spec.value = [](std::uint32_t b, std::uint32_t, std::uint32_t) { return double(60 + 60 * b); };
    std::string path = tmp.file("jpeg.tif");
    testing::write_geotiff(path, spec);
    auto pic = open_picture(path);
    ASSERT_TRUE(pic) << pic.error().message;
    BlockReader r = new_block_reader(*pic, 0);
    auto block = read_block(r, 1);
    ASSERT_TRUE(block) << block.error().message;
    EXPECT_EQ((*block)->width, 36u);
    EXPECT_EQ((*block)->height, 64u);
    EXPECT_EQ((*block)->sample_count(), 36u * 64u * 3u);
    for (std::uint32_t b = 0; b < 3; ++b) EXPECT_NEAR(*read_sample(r, b, 70, 10), 60 + 60 * b, 4);

    // Compression 34712 (JPEG 2000) is not built into libtiff: the picture opens, its first block fails.
    std::string plain = tmp.file("j2k.tif");
    testing::write_geotiff(plain, FixtureSpec{});
    std::string bytes = testing::read_file_bytes(plain);
    // 259 is TIFF's Compression tag. In a classic entry the tag, type and count take 8 bytes, so
    // the value starts at offset 8 and can be overwritten in place.
    auto entry = testing::tiff_entry(bytes, 259);
    ASSERT_TRUE(entry);
    testing::tiff_put16(bytes, *entry + 8, 34712);
    testing::write_file_bytes(plain, bytes);
    auto j2k = open_picture(plain);
    ASSERT_TRUE(j2k) << j2k.error().message;
    BlockReader jr = new_block_reader(*j2k, 0);
    auto failed = read_block(jr, 0);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, ErrorKind::invalid);
    EXPECT_EQ(failed.error().message,
              "This picture uses a TIFF feature Vuo Zurur cannot read yet (compression 34712). Re-save it "
              "uncompressed, or with Deflate or LZW compression.");
}

// Block numbers run left to right, then down, and in planar files band after band. Blocks at the
// right and bottom edges are cut to the picture, and their samples are packed at the cut width.
TEST(GeoTiffRead, BlockLayoutOfEdgesStripsAndPlanes) {
    ReadTestFolder tmp;
    FixtureSpec wide;
    wide.width = 1000;
    wide.height = 300;
    wide.bits = 16;
    std::string a = tmp.file("wide.tif");
    testing::write_geotiff(a, wide);
    auto pic = open_picture(a);
    ASSERT_TRUE(pic);
    EXPECT_EQ((*pic)->levels[0].blocks_across, 4u);
    BlockReader r = new_block_reader(*pic, 0);
    auto v = read_sample(r, 0, 999, 290);
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, testing::fixture_value(0, 999, 290));
    auto block = read_block(r, 7);
    ASSERT_TRUE(block);
    EXPECT_EQ((*block)->width, 232u);
    EXPECT_EQ((*block)->height, 44u);
    // Row 34 of block 7 times its cut width of 232, plus column 999 - 768 = 231. Multiplying by
    // the tile width of 256 would land on another pixel.
    EXPECT_EQ(sample_as_f64(**block, (290 - 256) * 232 + 231), testing::fixture_value(0, 999, 290));
    // One past the last of the 10,208 samples: an index out of range must give NaN.
    EXPECT_TRUE(std::isnan(sample_as_f64(**block, 232 * 44)));

    FixtureSpec strips;
    strips.width = 50;
    strips.height = 100;
    strips.tiled = false;
    std::string b = tmp.file("strips.tif");
    testing::write_geotiff(b, strips);
    auto sp = open_picture(b);
    ASSERT_TRUE(sp);
    BlockReader sr = new_block_reader(*sp, 0);
    auto last = read_block(sr, 6);
    ASSERT_TRUE(last);
    EXPECT_EQ((*last)->height, 4u);
    EXPECT_EQ(sample_as_f64(**last, 3 * 50 + 10), testing::fixture_value(0, 10, 99));

    FixtureSpec planar;
    planar.width = planar.height = 100;
    planar.bands = 3;
    planar.planar = true;
    planar.tile_width = planar.tile_height = 16;  // 7 × 7 blocks per band
    std::string c = tmp.file("planar.tif");
    testing::write_geotiff(c, planar);
    auto pp = open_picture(c);
    ASSERT_TRUE(pp);
    BlockReader pr = new_block_reader(*pp, 0);
    // With 49 blocks per band, 98 is the first block of band 2 and 147 is one past the last of the
    // picture.
    auto band2 = read_block(pr, 98);
    ASSERT_TRUE(band2);
    EXPECT_EQ(sample_as_f64(**band2, 0), testing::fixture_value(2, 0, 0));
    EXPECT_EQ(*read_sample(pr, 2, 0, 0), testing::fixture_value(2, 0, 0));
    ::testing::internal::CaptureStderr();
    auto outside = read_block(pr, 147);
    // Capturing ends before the first check, because a failed ASSERT would return with stderr
    // still captured.
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(outside);
    EXPECT_EQ(outside.error().kind, ErrorKind::internal);
    EXPECT_EQ(outside.error().message, "internal error");
    EXPECT_EQ(err, "internal error: a block outside the picture was asked for\n");
}

TEST(GeoTiffRead, BlockCacheDecodesOnceEvictsLeastRecentlyUsedAndOutlivesTheFile) {
    ReadTestFolder tmp;
    FixtureSpec spec;
    spec.width = spec.height = 512;
    spec.bits = 16;
    std::string path = tmp.file("cache.tif");
    testing::write_geotiff(path, spec);
    auto pic = open_picture(path);
    ASSERT_TRUE(pic);
    {
        BlockReader r = new_block_reader(*pic, 0);
        std::uint64_t before = block_decode_count();
        ASSERT_TRUE(read_block(r, 0));
        ASSERT_TRUE(read_block(r, 0));
        EXPECT_EQ(block_decode_count() - before, 1u);
        // Makes the reader drop its own hold on blocks, so the next read avoids a decode only if
        // the shared cache has the block.
        forget_blocks(r);
        ASSERT_TRUE(read_block(r, 0));
        EXPECT_EQ(block_decode_count() - before, 1u);
    }
    {
        std::uint64_t before = block_decode_count();
        std::vector<std::thread> threads;
        // One slot per thread, so no lock is needed; -2 marks a failed read and -1 a slot never
        // written.
        std::vector<double> got(16, -1);
        for (int t = 0; t < 16; ++t)
            threads.emplace_back([&, t] {
                BlockReader r = new_block_reader(*pic, 0);
                auto v = read_sample(r, 0, 300, 20);
                got[t] = v ? *v : -2;
            });
        for (auto& th : threads) th.join();
        std::uint64_t decodes = block_decode_count() - before;
        // Threads that miss at the same moment may each decode the block, so the count can be
        // anything from 1 to one per thread.
        EXPECT_GE(decodes, 1u);
        EXPECT_LE(decodes, 16u);
        for (double g : got) EXPECT_EQ(g, testing::fixture_value(0, 300, 20));
    }
    {
        // The file deleted: a cached block is still served, a new one is missing.
        std::filesystem::remove(path);
        // A new reader holds no blocks, so block 0 has to come from the cache, while block 3 has
        // not been read yet and needs the file.
        BlockReader r = new_block_reader(*pic, 0);
        EXPECT_TRUE(read_block(r, 0));
        auto gone = read_block(r, 3);
        ASSERT_FALSE(gone);
        EXPECT_EQ(gone.error().kind, ErrorKind::not_found);
        EXPECT_EQ(gone.error().message, "the file's data is missing");
    }
    // More than 192 MiB of distinct 4 MiB blocks: the least recently used goes, one read again just before stays.
    FixtureSpec big;
    // One tile of 1024 x 1024 four-byte samples is 4 MiB, so a picture is a single block and 48 of
    // them fill 192 MiB.
    big.width = big.height = 1024;
    big.tile_width = big.tile_height = 1024;
    big.bits = 32;
    big.format = 3;
    big.value = [](std::uint32_t, std::uint32_t c, std::uint32_t) { return double(c); };
    std::vector<PicturePtr> pics;
    for (int i = 0; i < 52; ++i) {
        std::string p = tmp.file("big" + std::to_string(i) + ".tif");
        testing::write_geotiff(p, big);
        auto opened = open_picture(p);
        ASSERT_TRUE(opened);
        pics.push_back(*opened);
    }
    for (int i = 0; i < 47; ++i) {
        BlockReader r = new_block_reader(pics[i], 0);
        ASSERT_TRUE(read_block(r, 0));
    }
    {
        BlockReader r = new_block_reader(pics[0], 0);
        ASSERT_TRUE(read_block(r, 0));  // read again: now the most recent
    }
    // Five more make 52 blocks where 48 fit, so at least four of them must go, picture 1 first,
    // since picture 0 was read again after it.
    for (int i = 47; i < 52; ++i) {
        BlockReader r = new_block_reader(pics[i], 0);
        ASSERT_TRUE(read_block(r, 0));
    }
    EXPECT_TRUE(block_cache_holds(*pics[0], 0, 0));
    EXPECT_FALSE(block_cache_holds(*pics[1], 0, 0));
    EXPECT_LE(block_cache_bytes(), 201326592u);

}

// Blocks the cache lets go give their memory to later decodes, but only when no reader holds them: a block held
// through the eviction keeps its values while other blocks are decoded into reused memory, and those are right.
TEST(GeoTiffRead, EvictedBlocksHeldByAReaderKeepTheirValues) {
    ReadTestFolder tmp;
    FixtureSpec spec;
    spec.width = 512;
    spec.height = 512 * 200;  // 200 blocks of 1 MiB, more than the cache holds
    spec.tile_width = spec.tile_height = 512;
    spec.bits = 32;
    spec.compression = 8;
    spec.value = [](std::uint32_t, std::uint32_t c, std::uint32_t r) { return double(c * 7 + r * 3); };
    std::string path = tmp.file("tall.tif");
    testing::write_geotiff(path, spec);
    auto pic = open_picture(path);
    ASSERT_TRUE(pic);
    // This reader and the block pointer live to the end of the test; they are the hold that must
    // keep block 0's memory from being reused.
    BlockReader holder = new_block_reader(*pic, 0);
    auto first = read_block(holder, 0);
    ASSERT_TRUE(first);
    // Returns the number of wrong samples. The picture is one tile wide, so block 190 starts at
    // row 190 * 512 = 97280.
    auto check = [&](const Block& b, std::uint32_t index) {
        int wrong = 0;
        for (std::uint32_t y = 0; y < 512; ++y)
            for (std::uint32_t x = 0; x < 512; ++x)
                if (sample_as_f64(b, std::size_t(y) * 512 + x) != spec.value(0, x, index * 512 + y)) ++wrong;
        return wrong;
    };
    for (std::uint32_t i = 1; i < 200; ++i) {
        BlockReader r = new_block_reader(*pic, 0);
        auto b = read_block(r, i);
        ASSERT_TRUE(b) << b.error().message;
        // 192 blocks of 1 MiB fill the cache, so these last ten are decoded around and after the
        // point where this picture alone overflows it.
        if (i >= 190) EXPECT_EQ(check(**b, i), 0) << "block " << i;
    }
    EXPECT_FALSE(block_cache_holds(**pic, 0, 0));
    EXPECT_EQ(check(**first, 0), 0);
    EXPECT_LE(block_cache_bytes(), 201326592u);
}

}  // namespace
}  // namespace vuo
