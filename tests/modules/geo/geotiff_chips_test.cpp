// Pictures as model inputs: chip readers' bands and scaling, a window classified through a stand-in class
// strip writer on the 8-bit strip writer, and rows read back from a raw row file.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "kernel/testkit/testkit.h"
#include "modules/geo/geotiff_chips.h"
#include "modules/geo/geotiff_write_strips.h"
#include "modules/models/image_chips.h"
#include "tests/support/geotiff_fixture.h"

using namespace vuo;
using namespace vuo::testing;

namespace {

// Builds small GeoTIFFs of one constant value in a temporary folder and checks how they become
// model input and how classified rows come back out. A picture goes from fixture to open_picture
// and then either to prepare_chip_reader, whose scaling is compared with hand-worked numbers, or
// to classify_window, which calls a supplied writer once per window. The folder is declared first
// in each test that uses it, so it is destroyed last, after the pictures opened from it. The row
// file test needs no picture and works on an anonymous file.
struct ChipsFolder {
    std::filesystem::path dir = make_temp_folder("vuo-geotiff-chips-");
    ~ChipsFolder() { std::filesystem::remove_all(dir); }
    PicturePtr picture(const std::string& name, const FixtureSpec& spec) {
        std::string path = (dir / name).string();
        write_geotiff(path, spec);
        auto p = open_picture(path);
        EXPECT_TRUE(p) << p.error().message;
        // EXPECT_TRUE records a failure without leaving the function, so a null pointer is
        // returned and callers must assert on it before use.
        return p ? *p : nullptr;
    }
};

FixtureSpec chips_spec(std::uint32_t w, std::uint32_t h, std::uint32_t bands, double value) {
    FixtureSpec s;
    s.width = w;
    s.height = h;
    s.bands = bands;
    // The value is captured by copy because the returned spec, and the function stored in it,
    // outlive this call.
    s.value = [value](std::uint32_t, std::uint32_t, std::uint32_t) { return value; };
    return s;
}

TEST(GeoTiffChipsTest, ChipReadersScaleEachBand) {
    ChipsFolder f;
    PicturePtr four = f.picture("four.tif", chips_spec(64, 64, 4, 7));
    FixtureSpec empty_spec = chips_spec(64, 64, 1, 3);
    // The nodata value equals the constant 3 that fills the picture, so automatic scaling finds no
    // usable pixel at all.
    empty_spec.nodata = "3";
    PicturePtr empty = f.picture("empty.tif", empty_spec);
    ASSERT_TRUE(four && empty);

    PictureModelSettings automatic;
    // Band numbers in the settings count from 1 and those in the reader from 0, so {1, 4} is
    // expected back as {0, 3}.
    automatic.bands = {1, 4};
    automatic.scale.automatic = true;
    automatic.input_size = 224;
    auto constant = prepare_chip_reader(four, automatic);
    ASSERT_TRUE(constant) << constant.error().message;
    EXPECT_EQ(constant->bands, (std::vector<std::uint64_t>{0, 3}));
    EXPECT_EQ(constant->chip_size, 224u);
    EXPECT_EQ(constant->picture, four);
    EXPECT_EQ(constant->reader.level, 0u);
    // Each pixel is 7, so the lowest and highest values coincide; the span is then 1 and not 0.
    // Mean 0 and deviation 1 add no further change.
    for (const BandScaling& s : constant->scaling) {
        EXPECT_EQ(s.low, 7);
        EXPECT_EQ(s.span, 1);
        EXPECT_EQ(s.mean, 0.0f);
        EXPECT_EQ(s.std, 1.0f);
        EXPECT_TRUE(s.clamp);
    }
    automatic.bands = {1};
    auto nothing = prepare_chip_reader(empty, automatic);
    ASSERT_TRUE(nothing);
    // With nothing to measure, the range falls back to low 0 and span 1 and preparing the reader
    // still succeeds.
    EXPECT_EQ(nothing->scaling[0].low, 0);
    EXPECT_EQ(nothing->scaling[0].span, 1);

    PictureModelSettings fixed;
    // Without automatic scaling the range is fixed at 0 to 255 and nothing is clamped. Mean and
    // deviation go by position in this list and not by band number: scaling[1] is band 2 with mean
    // 0.25, and scaling[2] is band 1 with deviation 4.
    fixed.bands = {3, 2, 1};
    fixed.mean = std::vector<float>{0.5, 0.25, 0.125};
    fixed.std = std::vector<float>{2, 3, 4};
    auto scaled = prepare_chip_reader(four, fixed);
    ASSERT_TRUE(scaled);
    ASSERT_EQ(scaled->scaling.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(scaled->scaling[i].low, 0);
        EXPECT_EQ(scaled->scaling[i].span, 255);
        EXPECT_FALSE(scaled->scaling[i].clamp);
    }
    EXPECT_EQ(scaled->scaling[1].mean, 0.25f);
    EXPECT_EQ(scaled->scaling[2].std, 4.0f);

    // One band outside the picture refuses the whole reader, even though band 1 exists. The
    // message counts from 1, as the settings do.
    fixed.bands = {1, 5};
    auto refused = prepare_chip_reader(four, fixed);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::invalid);
    EXPECT_EQ(refused.error().message, "The model reads band 5, but has no band \"5\" (it has 4 bands: 1, 2, 3, 4)");
}

TEST(GeoTiffChipsTest, ClassifyWindowChunksAndHandsTheWriterTheWindowGeoref) {
    ChipsFolder f;
    FixtureSpec spec = chips_spec(300, 1200, 1, 9);
    PicturePtr picture = f.picture("classes.tif", spec);
    ASSERT_TRUE(picture);
    // The chunk sizes expected below are built on this block height, so a change in the fixture's
    // default should stop the test here.
    ASSERT_EQ(picture->levels[0].block_height, 256u);
    PixelModel model;
    model.classes = {"water", "forest"};
    model.spec = FeatureSpec{1, {1}, {}};
    JobContext job;

    struct Case {
        PixelWindow window;
        std::uint32_t rows, chunks;
    };
    // The first window has 1000 rows, cut as three chunks of 256 and a last one of 232, so 4
    // chunks. The second has only 10 rows, fewer than a block, and its chunk shrinks to those 10.
    const Case cases[] = {{{20, 100, 200, 1000}, 256, 4}, {{0, 5, 300, 10}, 10, 1}};
    for (const auto& c : cases) {
        std::optional<Georef> seen;
        std::uint32_t strips = 0;
        // The stand-in paints every pixel with the first class and counts it, as the pixel models will.
        ClassStripWriter stand_in = [&](const Georef& georef, std::uint32_t rows, ClassifyState& state) {
            seen = georef;
            // Comparing addresses shows that the state refers to the caller's model and not to a
            // copy of it.
            EXPECT_EQ(&state.model, &model);
            EXPECT_EQ(state.window.row, c.window.row);
            StripFunction<std::uint8_t> strip = [&](std::uint32_t first, std::uint32_t end, std::vector<std::uint8_t>& out) -> Status {
                ++strips;
                // The last strip may be shorter, so the buffer is sized from end - first and not
                // from rows. The painted value 1 stands for the class at index 0 of the counters.
                out.assign(std::size_t(end - first) * state.window.width, 1);
                // Counting is the writer's duty: classify_window reports what the strips add to
                // this shared state, which is why the totals below equal the window's area in
                // pixels.
                state.counts.class_pixels[0] += out.size();
                state.counts.pixel_count += out.size();
                return {};
            };
            return write_strips<std::uint8_t>(georef, 0, rows, strip);
        };
        // The limit of 76800 is the full width of 300 times one block of 256 rows. The narrower
        // window of 200 columns still gets 256 rows per chunk.
        auto done = classify_window(job, picture, model, std::uint64_t(300) * 256, false, c.window, stand_in);
        ASSERT_TRUE(done) << done.error().message;
        EXPECT_EQ(done->rows_per_chunk, c.rows);
        EXPECT_EQ(done->chunk_count, c.chunks);
        EXPECT_EQ(strips, c.chunks);
        EXPECT_EQ(done->class_names, model.classes);
        const std::uint64_t pixels = std::uint64_t(c.window.width) * c.window.height;
        EXPECT_EQ(done->class_pixels, (std::vector<std::uint64_t>{pixels, 0}));
        EXPECT_EQ(done->class_areas, (std::vector<double>{0, 0}));
        EXPECT_EQ(done->pixel_count, pixels);
        EXPECT_TRUE(done->outline_pieces.empty());
        EXPECT_FALSE(done->too_many_pieces);
        ASSERT_TRUE(seen);
        Georef want = window_georef(*picture, c.window);
        EXPECT_EQ(seen->width, want.width);
        EXPECT_EQ(seen->height, want.height);
        EXPECT_EQ(seen->transform, want.transform);
        EXPECT_EQ(seen->geo_keys, want.geo_keys);
        EXPECT_TRUE(done->file.is_open());
    }

    // The writer's error is the answer.
    ClassStripWriter failing = [](const Georef&, std::uint32_t, ClassifyState&) -> Result<AnonymousFile> {
        return conflict("the job was cancelled");
    };
    // The writer fails before producing a strip, so the limit of 1 and the changed flag have no
    // influence on the outcome.
    auto stopped = classify_window(job, picture, model, 1, true, PixelWindow{0, 0, 10, 10}, failing);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().message, "the job was cancelled");
}

TEST(GeoTiffChipsTest, RowsAreReadBackByRange) {
    auto file = AnonymousFile::open();
    ASSERT_TRUE(file);
    for (int r = 0; r < 10; ++r) {
        // Row r is filled with one letter, from a to j, so the content read back tells which rows
        // it came from.
        std::string row(100, static_cast<char>('a' + r));
        ASSERT_TRUE(file->write(row.data(), row.size()));
    }
    RowFile rows{*file, 100};
    // The end row is exclusive: 5 to 7 gives rows 5 and 6, which hold f and g. An equal start and
    // end is a valid empty range.
    auto two = read_file_rows(rows, 5, 7);
    ASSERT_TRUE(two);
    EXPECT_EQ(*two, std::string(100, 'f') + std::string(100, 'g'));
    auto none = read_file_rows(rows, 5, 5);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());

    ::testing::internal::CaptureStderr();
    auto reversed = read_file_rows(rows, 7, 5);
    // The file has rows 0 to 9, so a range ending at 11 asks for one row too many and fails
    // instead of returning a short text.
    auto past = read_file_rows(rows, 9, 11);
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(reversed);
    EXPECT_EQ(reversed.error().kind, ErrorKind::internal);
    EXPECT_EQ(reversed.error().message, "internal error");
    // The caller sees only the general message, while the cause is written to stderr; both halves
    // are checked.
    EXPECT_NE(err.find("internal error: a row range ends before it starts"), std::string::npos) << err;
    ASSERT_FALSE(past);
    EXPECT_EQ(past.error().message, "internal error");
    // Reading back leaves the file where it was for its writer.
    ASSERT_TRUE(file->write("z", 1));
    // Ten rows of 100 bytes plus the one just written. Had reading moved the write position back,
    // the byte would have overwritten a row and the size would still be 1000.
    EXPECT_EQ(file->size().value(), 1001u);
}

}  // namespace
