// Segmentation answers: chip classes from the answer layouts, chips pasted into the class raster, and the
// class picture stored through the kit's engine, checked with GDAL and tiffdump, then outlined.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <regex>

#include "kernel/engine/access.h"
#include "kernel/engine/list.h"
#include "kernel/files/file_store.h"
#include "kernel/geom/geometry.h"
#include "kernel/testkit/testkit.h"
#include "modules/models/image_segment.h"
#include "tests/support/geotiff_fixture.h"
#include "tests/support/process.h"

using namespace vuo;
using namespace vuo::testing;

namespace {

// Builds an answer whose value count is the product of its shape, so it is consistent by
// construction. `value` gets the flat index, the last dimension running fastest. The product is
// taken before the shape is moved into the output.
ModelOutput segment_answer(std::vector<std::uint64_t> shape, const std::function<float(std::uint64_t)>& value) {
    std::uint64_t n = 1;
    for (auto d : shape) n *= d;
    ModelOutput out{"out", std::move(shape), {}};
    out.values.resize(n);
    for (std::uint64_t i = 0; i < n; ++i) out.values[i] = value(i);
    return out;
}

TEST(PictureSegmentTest, ChipClassesFollowTheAnswerLayout) {
    PictureModelSettings s;
    // [1, 3, 64, 64]: channel c is largest where (row + col) mod 3 is c; each cell is a 4 x 4 block at 256.
    auto three = segment_chip_classes(segment_answer({1, 3, 64, 64},
                                                     [](std::uint64_t i) {
                                                         // The flat index is c * 4096 + r * 64 + l. Index
                                                         // 8261, for example, is channel 2, row 1, column 5;
                                                         // (1 + 5) mod 3 = 0, so channel 0 wins that cell and
                                                         // channel 2 gets 0.5.
                                                         const std::uint64_t c = i / 4096, r = i % 4096 / 64, l = i % 64;
                                                         return (r + l) % 3 == c ? 2.5f : 0.5f;
                                                     }),
                                      s, 256);
    ASSERT_TRUE(three) << three.error().message;
    ASSERT_EQ(three->size(), 256u * 256u);
    // Pixel (9, 3) reads cell (2, 0), whose class is 2 mod 3 = 2; the nearest cell is taken and
    // classes are not blended.
    for (std::uint64_t k = 0; k < 256; ++k)
        for (std::uint64_t l = 0; l < 256; ++l) ASSERT_EQ((*three)[k * 256 + l], (k / 4 + l / 4) % 3) << k << "," << l;

    // Probabilities against the score threshold, then whole numbers kept as classes.
    s.score_threshold = 0.25f;
    auto probabilities =
        segment_chip_classes(segment_answer({1, 1, 256, 256}, [](std::uint64_t i) { return (i % 4) * 0.125f; }), s, 256);
    ASSERT_TRUE(probabilities);
    // The values repeat 0, 0.125, 0.25, 0.375. Index 2 equals the threshold and counts as class 1,
    // and these fractions are exact in a float, so the comparison is too.
    for (std::size_t i = 0; i < 16; ++i) EXPECT_EQ((*probabilities)[i], i % 4 >= 2 ? 1 : 0) << i;
    auto numbers = segment_chip_classes(segment_answer({1, 1, 256, 256}, [](std::uint64_t i) { return float(i % 3); }), s, 256);
    ASSERT_TRUE(numbers);
    // These values reach 2, so they cannot be probabilities; the same shape is now read as class
    // numbers and the threshold does not apply.
    for (std::size_t i = 0; i < 16; ++i) EXPECT_EQ((*numbers)[i], i % 3) << i;
    // [1, H, W] with class numbers, read at a smaller chip size.
    auto small = segment_chip_classes(segment_answer({1, 4, 4}, [](std::uint64_t i) { return float(i); }), s, 2);
    ASSERT_TRUE(small);
    // A chip of 2 takes every second row and column of the 4 x 4 grid: values 0 and 2 from row 0,
    // 8 and 10 from row 2.
    EXPECT_EQ(*small, (std::vector<std::uint8_t>{0, 2, 8, 10}));
    // A cell whose channels are all NaN is 0; equal channels keep the lower.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Three dimensions with a first one of 2 are two channels, here over one row of two cells.
    // Cell 0 is NaN in both channels; cell 1 has 0.4 in both and goes to channel 0. The chip of 2
    // repeats the single row.
    auto missing = segment_chip_classes(segment_answer({2, 1, 2}, [&](std::uint64_t i) { return i < 2 ? (i == 0 ? nan : 0.4f) : (i == 2 ? nan : 0.4f); }), s, 2);
    ASSERT_TRUE(missing) << missing.error().message;
    EXPECT_EQ(*missing, (std::vector<std::uint8_t>{0, 0, 0, 0}));

    const std::string too_many = "The model gives more than 254 classes. Vuo Zurur keeps up to 254.";
    // 255 is the first number refused, since the stored picture uses it for pixels without data.
    // The larger ones do not fit a small integer, so they have to be compared as floats before any
    // conversion. One such cell, index 300, is enough to refuse the whole answer.
    for (float big : {255.0f, 1e10f, 3.4e38f, std::numeric_limits<float>::max()}) {
        auto refused = segment_chip_classes(segment_answer({1, 256, 256}, [&](std::uint64_t i) { return i == 300 ? big : 1.0f; }), s, 256);
        ASSERT_FALSE(refused) << big;
        EXPECT_EQ(refused.error().kind, ErrorKind::invalid);
        EXPECT_EQ(refused.error().message, too_many);
    }
    // 256 channels: channel 255 can win.
    auto wide = segment_chip_classes(segment_answer({1, 256, 1, 1}, [](std::uint64_t i) { return float(i); }), s, 4);
    // The value of each cell is its channel number, so channel 255 wins, and its class would
    // collide with the no-data value.
    ASSERT_FALSE(wide);
    EXPECT_EQ(wide.error().message, too_many);

    const std::string tail = ". Segmentation needs [1, classes, height, width], or [1, height, width] with a class "
                             "number in each cell.";
    struct Bad {
        std::vector<std::uint64_t> shape;
        std::size_t values;
        std::string dims;
    };
    // In order: a batch of two, two dimensions, one dimension, five dimensions, a height of zero,
    // and 47 values where the shape needs 48. The last has a good shape, so the value count has to
    // be checked before the values are read.
    const Bad bad[] = {
        {{2, 1, 64, 64}, 2 * 64 * 64, "2 x 1 x 64 x 64"},
        {{1, 64}, 64, "1 x 64"},
        {{64}, 64, "64"},
        {{1, 1, 1, 4, 4}, 16, "1 x 1 x 1 x 4 x 4"},
        {{1, 3, 0, 4}, 0, "1 x 3 x 0 x 4"},
        {{1, 3, 4, 4}, 47, "1 x 3 x 4 x 4"},
    };
    for (const Bad& b : bad) {
        ModelOutput answer{"out", b.shape, std::vector<float>(b.values, 0.0f)};
        auto refused = segment_chip_classes(answer, s, 16);
        ASSERT_FALSE(refused) << b.dims;
        EXPECT_EQ(refused.error().message, "The model's answer has the shape " + b.dims + tail);
    }
}

// Each test gets its own engine and temporary folder. Members are built in the order written, and
// `admin` is made from `kit`, so `kit` must stay first. The folder and the pictures in it are
// removed when the kit goes out of scope.
struct SegmentKit {
    TestKit kit = start_test_kit();
    Context admin = kit_admin_context(kit);
    std::filesystem::path dir = make_temp_folder("vuo-image-segment-");
    ~SegmentKit() { std::filesystem::remove_all(dir); }

    PicturePtr lonlat_picture(const std::string& name, std::uint32_t w, std::uint32_t h) {
        FixtureSpec spec;
        spec.width = w;
        spec.height = h;
        spec.geo_keys = geo_keys_geographic(4326);
        spec.pixel_scale = {0.01, 0.01, 0};
        // Pixel (0, 0) is tied to longitude 10, latitude 50, and a pixel is 0.01 degrees, so
        // expected positions can be worked out by hand.
        spec.tiepoints = {0, 0, 0, 10, 50, 0};
        spec.value = [](std::uint32_t, std::uint32_t, std::uint32_t) { return 1.0; };
        const std::string path = (dir / name).string();
        write_geotiff(path, spec);
        auto p = open_picture(path);
        // ASSERT_TRUE returns without a value and cannot be used in a function that returns one. A
        // failed open is recorded here and gives a null pointer, which callers assert on.
        EXPECT_TRUE(p) << p.error().message;
        return p ? *p : nullptr;
    }
    PicturePtr utm_south_picture(const std::string& name, std::uint32_t w, std::uint32_t h) {
        FixtureSpec spec;
        spec.width = w;
        spec.height = h;
        spec.geo_keys = geo_keys_projected(32733);
        // Easting 500,000 is the middle meridian of UTM zone 33, 15 degrees east. Southern
        // northings count from 10,000,000 at the equator, so 9,000,000 is about 1,000 km south of
        // it, near latitude -9.
        spec.tiepoints = {0, 0, 0, 500000, 9000000, 0};
        const std::string path = (dir / name).string();
        write_geotiff(path, spec);
        auto p = open_picture(path);
        EXPECT_TRUE(p) << p.error().message;
        return p ? *p : nullptr;
    }
    std::int64_t file_count() {
        auto n = count_docs(*kit.engine, "files", std::nullopt);
        // A failed count gives -1, which no real count can equal.
        return n ? *n : -1;
    }
};

// Class 1 in columns 10 … 49 of rows 10 … 39, class 2 in columns 100 … 119 of rows 50 … 59, 0 elsewhere;
// the chip is invalid (no picture data) in columns 200 … 209 of rows 100 … 109.
ClassRaster segment_test_raster(std::uint32_t w, std::uint32_t h) {
    auto raster = new_class_raster(w, h);
    EXPECT_TRUE(raster);
    // Chips are square, so one chip as wide as the longer side covers the whole picture; the part
    // {0, w, 0, h} pastes just the rows and columns that exist.
    const std::uint32_t S = std::max(w, h);
    std::vector<std::uint8_t> classes(std::size_t(S) * S, 0), valid(std::size_t(S) * S, 1);
    for (std::uint32_t r = 0; r < S; ++r)
        for (std::uint32_t c = 0; c < S; ++c) {
            const std::size_t p = std::size_t(r) * S + c;
            if (c >= 10 && c < 50 && r >= 10 && r < 40) classes[p] = 1;
            if (c >= 100 && c < 120 && r >= 50 && r < 60) classes[p] = 2;
            // The classes stay 0 here; `valid` alone tells these 100 pixels from real background.
            if (c >= 200 && c < 210 && r >= 100 && r < 110) valid[p] = 0;
        }
    EXPECT_TRUE(paste_chip_classes(*raster, 0, 0, ChipPart{0, w, 0, h}, classes, valid, S));
    return std::move(*raster);
}

TEST(PictureSegmentTest, TheClassPictureIsStoredAndOutlined) {
    SegmentKit k;
    PicturePtr picture = k.lonlat_picture("scene.tif", 300, 200);
    ASSERT_TRUE(picture);
    PictureModelSettings s;
    s.classes = {"building"};
    std::vector<double> seen;
    SegmentProgress progress = [&](double f) -> Status {
        seen.push_back(f);
        return {};
    };
    auto done = write_segment_picture(k.admin, *picture, s, segment_test_raster(300, 200), "scene", progress);
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_FALSE(done->note);
    EXPECT_EQ(doc_str(done->file, "name").value_or(""), "scene classes.tif");
    EXPECT_EQ(doc_str(done->file, "mime").value_or(""), "image/tiff");
    EXPECT_EQ(doc_str(done->file, "origin").value_or(""), "model");
    // With 200 rows the picture is written as one strip, reported at 0, and outlining starts at
    // one half; no further report falls within so few rows.
    EXPECT_EQ(seen, (std::vector<double>{0.0, 0.5}));

    // The background class 0 is not outlined by default, which leaves one area of class 1 and one
    // of class 2.
    ASSERT_EQ(done->features.size(), 2u);
    const Json& building = done->features[0];
    // The single name goes to class 1 and not to the background, so class 2 below falls back to
    // its number.
    EXPECT_EQ(building["label"], "building");
    EXPECT_EQ(building["properties"]["class"], "building");
    // 40 columns by 30 rows; the smaller area is 20 x 10 = 200.
    EXPECT_EQ(building["properties"]["cells"], 1200);
    EXPECT_EQ(building["properties"]["picture"], "scene");
    // Areas are rounded to a millionth of a square kilometre, that is one square metre.
    EXPECT_EQ(building["properties"]["area_km2"].get<double>(),
              std::round(geometry_area_km2(building["geometry"]) * 1e6) / 1e6);
    const Json& ring = building["geometry"]["coordinates"][0];
    // The first point is the upper right corner: column 50, the edge just past the last column 49,
    // gives 10 + 0.5, and row 10 gives 50 - 0.1.
    EXPECT_NEAR(ring[0][0].get<double>(), 10.5, 1e-12);
    EXPECT_NEAR(ring[0][1].get<double>(), 49.9, 1e-12);
    EXPECT_EQ(done->features[1]["properties"]["class"], "class_2");
    EXPECT_EQ(done->features[1]["properties"]["cells"], 200);

    auto blob = stored_file_path(k.admin, done->file.id);
    ASSERT_TRUE(blob);
    const std::string path = shell_quote(blob->string());
    const std::string dump = run_shell("tiffdump " + path).out;
    // The header facts are read with a separate tool: one uncompressed 8-bit band, all 200 rows in
    // a single strip, the no-data text 255, and the tags that place the picture on the map.
    for (const char* want : {"<little-endian>", "<ClassicTIFF>", "SamplesPerPixel (277) SHORT (3) 1<1>",
                             "BitsPerSample (258) SHORT (3) 1<8>", "Compression (259) SHORT (3) 1<1>",
                             "RowsPerStrip (278) LONG (4) 1<200>", "(42113) ASCII (2) 4<255\\0>",
                             "33550 (0x830e)", "33922 (0x8482)", "34735 (0x87af)"})
        EXPECT_NE(dump.find(want), std::string::npos) << want << "\n" << dump;
    const std::string info = run_shell("gdalinfo " + path + " 2>&1").out;
    EXPECT_NE(info.find("Origin = (10.000000000000000,50.000000000000000)"), std::string::npos) << info;
    EXPECT_NE(info.find("Pixel Size = (0.010000000000000,-0.010000000000000)"), std::string::npos) << info;
    EXPECT_NE(info.find("ID[\"EPSG\",4326]]"), std::string::npos) << info;
    EXPECT_NE(info.find("NoData Value=255"), std::string::npos) << info;
    EXPECT_EQ(info.find("Overviews"), std::string::npos) << info;
    // gdallocationinfo takes column, then row. The three points lie in the block without data, in
    // class 1 and in the background, so 255 and 0 must stay distinct in the stored picture.
    EXPECT_EQ(run_shell("gdallocationinfo -valonly " + path + " 205 105").out, "255\n");
    EXPECT_EQ(run_shell("gdallocationinfo -valonly " + path + " 20 20").out, "1\n");
    EXPECT_EQ(run_shell("gdallocationinfo -valonly " + path + " 0 0").out, "0\n");

    // Class 0 outlined too: every pixel with data lies in exactly one area, the no-data ones in none.
    PictureModelSettings all = s;
    // No pixel has class -1, so nothing is treated as background; a minimum of one cell keeps the
    // smallest areas in the sum below.
    all.background_class = -1;
    all.min_cells = 1;
    auto everything = write_segment_picture(k.admin, *picture, all, segment_test_raster(300, 200), "scene", progress);
    ASSERT_TRUE(everything) << everything.error().message;
    std::int64_t cells = 0;
    bool named_zero = false;
    for (const Json& f : everything->features) {
        cells += f["properties"]["cells"].get<std::int64_t>();
        named_zero = named_zero || f["properties"]["class"] == "class_0";
    }
    // 60,000 pixels less the 10 x 10 without data leave 59,900. A pixel in two areas would raise
    // the sum and a lost one would lower it.
    EXPECT_EQ(cells, 300 * 200 - 100);
    EXPECT_TRUE(named_zero);
}

TEST(PictureSegmentTest, LevelsProgressRefusalsAndTooManyPieces) {
    SegmentKit k;
    SegmentProgress quiet = [](double) -> Status { return {}; };
    PictureModelSettings s;
    // The two sizes sit on either side of the limit: a side of 2048 gets no smaller level, 2049
    // gets one. Halving rounds up, so 2049 x 100 becomes 1025 x 50.
    for (auto [w, h, levels] : {std::tuple<std::uint32_t, std::uint32_t, const char*>{2049, 100, "Overviews: 1025x50"},
                                {2048, 2048, nullptr}}) {
        PicturePtr picture = k.lonlat_picture("p" + std::to_string(w) + ".tif", w, h);
        ASSERT_TRUE(picture);
        auto done = write_segment_picture(k.admin, *picture, s, segment_test_raster(w, h), "p", quiet);
        ASSERT_TRUE(done) << done.error().message;
        const std::string info =
            run_shell("gdalinfo " + shell_quote(stored_file_path(k.admin, done->file.id)->string()) + " 2>&1").out;
        // The null entry means that no level may be listed at all.
        if (levels) EXPECT_NE(info.find(levels), std::string::npos) << info;
        else EXPECT_EQ(info.find("Overviews"), std::string::npos) << info;
    }

    // UTM 33 south: the class picture keeps the coordinate system, the areas are placed in degrees.
    PicturePtr utm = k.utm_south_picture("utm.tif", 300, 200);
    ASSERT_TRUE(utm);
    auto south = write_segment_picture(k.admin, *utm, s, segment_test_raster(300, 200), "utm", quiet);
    ASSERT_TRUE(south) << south.error().message;
    const std::string utm_info =
        run_shell("gdalinfo " + shell_quote(stored_file_path(k.admin, south->file.id)->string()) + " 2>&1").out;
    EXPECT_NE(utm_info.find("ID[\"EPSG\",32733]]"), std::string::npos) << utm_info;
    ASSERT_EQ(south->features.size(), 2u);
    const Json& corner = south->features[0]["geometry"]["coordinates"][0][0];
    // The area starts close to easting 500,000, so its corner must come out near 15 degrees east.
    // A latitude below -8.9 shows that the northing was read as southern; read as northern, the
    // corner would lie far above the equator.
    EXPECT_NEAR(corner[0].get<double>(), 15.0, 0.05);
    EXPECT_LT(corner[1].get<double>(), -8.9);
    EXPECT_GT(south->features[0]["properties"]["area_km2"].get<double>(), 0.1);

    // A tall picture: the strip is reported at 0, then every 2,000th row while outlining.
    PicturePtr tall = k.lonlat_picture("tall.tif", 16, 4100);
    std::vector<double> seen;
    SegmentProgress record = [&](double f) -> Status {
        seen.push_back(f);
        return {};
    };
    ASSERT_TRUE(write_segment_picture(k.admin, *tall, s, *new_class_raster(16, 4100), "tall", record));
    // The picture is one strip, hence a single 0. Outlining fills the second half: row 0 gives
    // 0.5, row 2,000 gives 0.5 + 0.5 × 2000 / 4100 = 0.744 and row 4,000 gives 0.988.
    EXPECT_EQ(seen, (std::vector<double>{0.0, 0.5, 0.5 + 0.5 * 2000 / 4100, 0.5 + 0.5 * 4000 / 4100}));

    // A refusal ends the writing with its error and stores nothing.
    const std::int64_t files = k.file_count();
    // The first progress call already refuses. Its error must come back unchanged, so that a
    // caller can tell a cancelled job from a failed write.
    SegmentProgress refuse = [](double) -> Status { return conflict("the job was cancelled"); };
    auto stopped = write_segment_picture(k.admin, *tall, s, *new_class_raster(16, 4100), "tall", refuse);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().message, "the job was cancelled");
    EXPECT_EQ(k.file_count(), files);

    // Every pixel its own run: the picture is stored, the outlining gives up with the note.
    PicturePtr busy = k.lonlat_picture("busy.tif", 4000, 1001);
    auto raster = new_class_raster(4000, 1001);
    ASSERT_TRUE(raster);
    std::vector<std::uint8_t> row(4000);
    // Neighbours in a row always differ, so the picture has 4,000 × 1,001 = 4,004,000 runs of one
    // pixel each.
    for (std::size_t i = 0; i < row.size(); ++i) row[i] = static_cast<std::uint8_t>(i % 2);
    // The raster file holds one byte per pixel, row after row, so row r starts at r * 4000;
    // writing rows directly avoids building a 4,000 x 4,000 chip.
    for (std::uint64_t r = 0; r < 1001; ++r) ASSERT_TRUE(raster->file.write_at(r * 4000, row.data(), row.size()));
    PictureModelSettings every = s;
    // With no background class the 0 pixels are outlined as well; otherwise half of the runs would
    // be left out.
    every.background_class = -1;
    auto gave_up = write_segment_picture(k.admin, *busy, every, std::move(*raster), "busy", quiet);
    // Giving up on the shapes is not a failure: the call succeeds, and the note tells the user why
    // there are no features.
    ASSERT_TRUE(gave_up) << gave_up.error().message;
    ASSERT_TRUE(gave_up->note);
    EXPECT_EQ(*gave_up->note,
              "The result has too many tiny pieces to outline as shapes. The class picture was saved; raise min_cells "
              "or the score threshold to get shapes.");
    EXPECT_TRUE(gave_up->features.empty());
    // The refused writing added nothing, so the one new file is the class picture of this last
    // call, kept even though it has no shapes.
    EXPECT_EQ(k.file_count(), files + 1);
}

}  // namespace
