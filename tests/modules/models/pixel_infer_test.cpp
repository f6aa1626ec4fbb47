/*
 * Checks how a pixel model's decisions become runs, strips and finished class pictures. A
 * hand-built forest with one split makes the right class computable from the pixel value alone, so
 * outputs are compared with plain arithmetic. The tests start at a single row, go on to strips
 * divided among threads, then classify windows of small GeoTIFFs and read the written pictures
 * back. Class values start at 1; 0 stands for no data.
 */
#include "modules/models/pixel_infer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>

#include "kernel/testkit/testkit.h"
#include "modules/geo/geotiff_read.h"
#include "modules/geo/geotiff_sample.h"
#include "modules/geo/tiff_reader.h"
#include "modules/geo/geotiff_write_strips.h"
#include "modules/models/pixel_forest.h"
#include "tests/support/geotiff_fixture.h"

namespace vuo {
namespace {

// A one-tree forest over one input: below 50 the first class, else the second.
PixelModel pixel_infer_threshold_model(std::uint64_t band_count, std::vector<std::uint64_t> bands) {
    PixelModel model;
    model.algorithm = "random_forest";
    model.classes = {"forest", "water"};
    model.spec.band_count = band_count;
    model.spec.bands = std::move(bands);
    Forest forest;
    forest.classes = 2;
    forest.inputs = model.spec.input_count();
    Tree tree;
    // Node 0 compares input 0 with 49.5. A feature of -1 marks a leaf, whose `left` then holds the
    // class index: a value of 40 ends in node 1 with class 0, a value of 50 in node 2 with class
    // 1. Outputs store that index plus one.
    tree.feature = {0, -1, -1};
    tree.threshold = {49.5f, 0, 0};
    tree.left = {1, 0, 1};
    tree.right = {2, 0, 0};
    forest.trees.push_back(tree);
    model.forest = forest;
    return model;
}

TEST(PixelInferTest, RunsOfEqualClassAreCollectedUpToTheLimit) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> row;
        std::vector<std::array<std::uint32_t, 3>> runs;  // start, end, class
    };
    // Ends are exclusive: in the mixed row class 3 fills columns 2 to 4 and is reported as 2 to 5.
    // Zeros separate runs without producing one, while neighbouring classes need no zero between
    // them.
    const Case cases[] = {
        {"mixed", {0, 0, 3, 3, 3, 0, 1}, {{2, 5, 3}, {6, 7, 1}}},
        {"all nodata", {0, 0, 0}, {}},
        {"one run", {2, 2, 2}, {{0, 3, 2}}},
        {"neighbours", {1, 2, 2, 1}, {{0, 1, 1}, {1, 3, 2}, {3, 4, 1}}},
    };
    for (const Case& c : cases) {
        std::vector<ClassRun> runs;
        EXPECT_TRUE(collect_class_runs(runs, 7, c.row)) << c.name;
        ASSERT_EQ(runs.size(), c.runs.size()) << c.name;
        for (std::size_t i = 0; i < runs.size(); ++i) {
            EXPECT_EQ(runs[i].row, 7u) << c.name;
            EXPECT_EQ(runs[i].start, c.runs[i][0]) << c.name;
            EXPECT_EQ(runs[i].end, c.runs[i][1]) << c.name;
            EXPECT_EQ(runs[i].cls, c.runs[i][2]) << c.name;
        }
    }
    // With the list already at its limit, one more run is refused and the list keeps its size. A
    // row of no data adds nothing, so it succeeds on the same full list.
    std::vector<ClassRun> full(kMaxClassRuns, ClassRun{0, 0, 1, 1});
    const std::vector<std::uint8_t> row = {0, 1};
    EXPECT_FALSE(collect_class_runs(full, 1, row));
    EXPECT_EQ(full.size(), kMaxClassRuns);
    const std::vector<std::uint8_t> empty = {0, 0};
    EXPECT_TRUE(collect_class_runs(full, 1, empty));
}

TEST(PixelInferTest, StripsSplitOverThreadsGiveTheSameClassesAndCounts) {
    const PixelModel model = pixel_infer_threshold_model(2, {2});
    const PixelInputPlan plan = pixel_input_plan(model.spec);
    const std::uint32_t width = 9, rows = 10;
    // Band 2 climbs along the row; band 1 is read by no input, so it is not among the bands read.
    ASSERT_EQ(plan.needed, (std::vector<std::size_t>{1}));
    // `needed` counts from zero, so band 2 is index 1. The strip holds one vector for each band
    // needed, not for each band of the picture.
    std::vector<std::vector<double>> bands(1, std::vector<double>(width * rows));
    for (std::uint32_t r = 0; r < rows; ++r)
        for (std::uint32_t c = 0; c < width; ++c) bands[0][r * width + c] = 10.0 * c + r;
    bands[0][3 * width + 4] = std::numeric_limits<double>::quiet_NaN();
    // Minus infinity is smaller than 49.5 and would pass as the first class if it reached the
    // tree. It must come out as no data like the NaN above, which makes the two pixels counted
    // below.
    bands[0][8 * width + 0] = -std::numeric_limits<double>::infinity();

    std::vector<std::uint8_t> one(width * rows, 0), four(width * rows, 0);
    auto single = classify_strip(bands, plan, model, width, one, 1);
    auto split = classify_strip(bands, plan, model, width, four, 4);
    ASSERT_TRUE(single && split);
    EXPECT_EQ(one, four);
    ASSERT_EQ(single->size(), rows);
    ASSERT_EQ(split->size(), rows);
    std::uint64_t nodata = 0;
    for (std::uint32_t r = 0; r < rows; ++r) {
        EXPECT_EQ((*single)[r].classes, (*split)[r].classes) << r;
        EXPECT_EQ((*single)[r].nodata, (*split)[r].nodata) << r;
        nodata += (*single)[r].nodata;
    }
    EXPECT_EQ(nodata, 2u);
    EXPECT_EQ(one[3 * width + 4], 0);
    EXPECT_EQ(one[8 * width + 0], 0);
    // 10·c + r below 50: the first class (value 1), else the second (value 2).
    EXPECT_EQ(one[0], 1);
    EXPECT_EQ(one[5], 2);
    // Row 0 holds 0, 10 and so on up to 80: five values lie below 49.5 and four above.
    EXPECT_EQ((*single)[0].classes, (std::vector<std::uint64_t>{5, 4}));
}

struct PixelInferFolder {
    std::filesystem::path dir = make_temp_folder("vuo-pixel-infer-");
    ~PixelInferFolder() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    std::string file(const std::string& name) const { return (dir / name).string(); }
};

// A picture of w x h pixels with one band whose value is the column.
PicturePtr pixel_infer_picture(const PixelInferFolder& f, const std::string& name, std::uint32_t w, std::uint32_t h,
                               std::uint32_t tile = 16) {
    testing::FixtureSpec spec;
    spec.width = w;
    spec.height = h;
    spec.bands = 1;
    spec.bits = 8;
    spec.tile_width = tile;
    spec.tile_height = tile;
    // Wrapping at 100 keeps the values within 8 bits and makes wide rows switch class at columns
    // 50, 100, 150 and so on.
    spec.value = [](std::uint32_t, std::uint32_t column, std::uint32_t) -> double { return column % 100; };
    testing::write_geotiff(f.file(name), spec);
    auto picture = open_picture(f.file(name));
    EXPECT_TRUE(picture) << (picture ? "" : picture.error().message);
    // A failed EXPECT does not stop the test, so null is returned and the caller has to assert on
    // it.
    return picture ? *picture : nullptr;
}

struct PixelInferKit {
    TestKit kit = start_test_kit();
    JobContext job{kit_admin_context(kit), Document{}};
};

TEST(PixelInferTest, ClassPictureHasTheWindowsSizeOriginAndLevels) {
    PixelInferFolder f;
    PixelInferKit k;
    k.job.job.id = "no-such-job";
    const PixelModel model = pixel_infer_threshold_model(1, {1});
    struct Case {
        const char* name;
        std::uint32_t width, height;
        PixelWindow window;
        std::vector<std::pair<std::uint32_t, std::uint32_t>> levels;
    };
    // Each level halves the one before, rounding up: 2049 x 10 gives 1025 x 5, then 513 x 3, 257 x
    // 2 and 129 x 1. The picture exactly 2048 wide gets no smaller levels.
    const Case cases[] = {
        {"no levels at 2048", 2048, 4, {0, 0, 2048, 4}, {{2048, 4}}},
        {"levels past 2048", 2049, 10, {0, 0, 2049, 10}, {{2049, 10}, {1025, 5}, {513, 3}, {257, 2}, {129, 1}}},
        {"a window", 64, 48, {10, 5, 30, 20}, {{30, 20}}},
    };
    for (const Case& c : cases) {
        PicturePtr picture = pixel_infer_picture(f, std::string(c.name) + ".tif", c.width, c.height);
        ASSERT_TRUE(picture);
        auto done = classify_window(k.job, picture, model, 4096, true, c.window, class_strip_writer(2));
        ASSERT_TRUE(done) << c.name << ": " << done.error().message;
        auto bytes = done->file.read_all();
        ASSERT_TRUE(bytes);
        const std::string path = f.file(std::string(c.name) + "-classes.tif");
        // The result is an anonymous file, while both readers below open by path, so its bytes are
        // copied out first.
        testing::write_file_bytes(path, *bytes);
        auto written = parse_picture(path);
        ASSERT_TRUE(written) << c.name;
        const Picture& out = **written;
        // Every image of the file, the full size first.
        auto tiff = TiffFile::open(path);
        ASSERT_TRUE(tiff) << c.name;
        std::vector<std::pair<std::uint32_t, std::uint32_t>> images;
        // The first image is current as soon as the file is open, so it is read before moving on.
        // Tags 256 and 257 are the TIFF width and height.
        do {
            images.emplace_back((*tiff)->get_u32(256).value_or(0), (*tiff)->get_u32(257).value_or(0));
        } while ((*tiff)->next_image());
        EXPECT_EQ(images, c.levels) << c.name;
        EXPECT_EQ(out.sample_type, SampleType::u8);
        EXPECT_EQ(out.nodata, std::optional<double>(0));
        // The top-left corner of the output is that of the window's top-left pixel.
        EXPECT_DOUBLE_EQ(out.transform[2], picture->transform[0] * c.window.column + picture->transform[2]) << c.name;
        EXPECT_DOUBLE_EQ(out.transform[5], picture->transform[4] * c.window.row + picture->transform[5]) << c.name;

        auto values = sample_window(*written, 0, 0, c.window.height);
        ASSERT_TRUE(values);
        std::uint64_t first = 0, second = 0;
        for (std::uint32_t r = 0; r < c.window.height; ++r)
            for (std::uint32_t col = 0; col < c.window.width; ++col) {
                // The expected class depends on the column in the picture, not in the output: in
                // the window starting at column 10, output column 40 is picture column 50 and so
                // the second class.
                const double want = (c.window.column + col) % 100 < 50 ? 1 : 2;
                EXPECT_EQ((*values)[r * c.window.width + col], want) << c.name << " " << col << "," << r;
                (want == 1 ? first : second)++;
            }
        EXPECT_EQ(done->class_pixels, (std::vector<std::uint64_t>{first, second})) << c.name;
        EXPECT_EQ(done->nodata_pixels, 0u);
        EXPECT_GT(done->class_areas[0], 0);
        // Runs: one per class change along each row.
        EXPECT_FALSE(done->too_many_pieces);
        EXPECT_FALSE(done->outline_pieces.empty());
        // Piece rows count from the top of the window: the one starting at picture row 5 still
        // yields rows 0 to 19.
        EXPECT_EQ(done->outline_pieces.front().row, 0u);
        EXPECT_EQ(done->outline_pieces.back().row, c.window.height - 1);
    }
}

TEST(PixelInferTest, StripHeightKeepsTheBandValuesWithinTheBoundWhateverTheBudget) {
    // Only the picture's facts matter for the strip height; the stand-in writer reads nothing.
    auto picture = std::make_shared<Picture>();
    picture->bands = 8;
    picture->levels.push_back(PictureLevel{0, 5000, 2000, 256, 256, 20, 8});
    PixelModel model = pixel_infer_threshold_model(8, {1, 2, 3, 4, 5, 6, 7, 8});
    JobContext job;
    ClassStripWriter stand_in = [](const Georef&, std::uint32_t, ClassifyState&) { return AnonymousFile::open(); };
    struct Case {
        std::uint64_t budget;
        std::uint32_t rows;
    };
    // A row holds 5000 x 8 = 40,000 band values, so 838 rows make 33,520,000 even under a huge
    // budget. A budget of 5000 x 512 pixels gives 512 rows, and one smaller than a single row
    // still gives a full tile height of 256.
    const Case cases[] = {{1'000'000'000'000ull, 838}, {5000ull * 512, 512}, {100, 256}};
    for (const Case& c : cases) {
        auto done = classify_window(job, picture, model, c.budget, false, PixelWindow{0, 0, 5000, 2000}, stand_in);
        ASSERT_TRUE(done) << done.error().message;
        EXPECT_EQ(done->rows_per_chunk, c.rows) << c.budget;
        EXPECT_GE(std::uint64_t(done->chunk_count) * done->rows_per_chunk, 2000u);
    }
}

}  // namespace
}  // namespace vuo
