// Picture chips: the grid, chips cut from real GeoTIFF fixtures (edges, nodata per band, infinities,
// strips, tiles and separate planes, blocks decoded once), boxes kept by their centre and central parts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <string>

#include "kernel/testkit/testkit.h"
#include "modules/models/image_chips.h"
#include "tests/support/geotiff_fixture.h"

using namespace vuo;
using namespace vuo::testing;

namespace {

// Each test declares this first, so it is destroyed last and the folder goes only after the
// pictures and readers that use its files.
struct PictureChipsFolder {
    std::filesystem::path dir = make_temp_folder("vuo-image-chips-");
    ~PictureChipsFolder() { std::filesystem::remove_all(dir); }
    // Names must differ within one test, as each picture is a file of that name in the folder. A
    // failed open is recorded as a test failure and gives null; it does not end the test, so
    // callers that go on need their own check.
    PicturePtr picture(const std::string& name, const FixtureSpec& spec) {
        const std::string path = (dir / name).string();
        write_geotiff(path, spec);
        auto p = open_picture(path);
        EXPECT_TRUE(p) << p.error().message;
        return p ? *p : nullptr;
    }
};

// Bands count from 0 here. Results run from 1 to 200, so they fit 8 bits and a real pixel is never
// the 0 that stands in missing places. Band 2, column 103, row 12 gives (80 + 309 + 84) % 200 + 1
// = 74.
double chips_pixel(std::uint32_t band, std::uint32_t column, std::uint32_t row) {
    return double((band * 40 + column * 3 + row * 7) % 200 + 1);
}

FixtureSpec chips_rgb_spec(std::uint32_t w, std::uint32_t h) {
    FixtureSpec s;
    s.width = w;
    s.height = h;
    s.bands = 3;
    s.tile_width = s.tile_height = 64;
    s.value = chips_pixel;
    return s;
}

// Bands count from 1 in the settings but from 0 in a fixture's value function: settings band 3 is
// read from what the function gives for band 2.
PictureModelSettings chips_settings(std::vector<std::uint64_t> bands, std::uint64_t size) {
    PictureModelSettings s;
    s.bands = std::move(bands);
    s.input_size = size;
    return s;
}

TEST(PictureChipsTest, GridsEndFlushWithTheWindow) {
    struct Case {
        std::uint32_t width, size;
        double overlap;
        std::vector<std::uint32_t> columns;
        std::uint32_t margin;
    };
    // Size 16 with overlap 0.9 leaves a step of 1.6, taken as 1, so a chip starts at each column
    // up to 100 - 16 = 84.
    std::vector<std::uint32_t> step_one;
    for (std::uint32_t c = 0; c <= 84; ++c) step_one.push_back(c);
    // The step is the size less the overlap, rounded down: 640 * 0.8 = 512 and 256 * 0.8 = 204.8,
    // taken as 204. A chip that would pass the edge is pulled back to end on it, as 1500 - 640 =
    // 860. The margin is half the overlap, rounded to nearest: 25.6 gives 26 and 7.2 gives 7. A
    // window smaller than a chip gets one chip at its start.
    const Case cases[] = {
        {1500, 640, 0.2, {0, 512, 860}, 64},
        {1000, 256, 0.2, {0, 204, 408, 612, 744}, 26},
        {500, 640, 0.2, {0}, 64},
        {1280, 640, 0, {0, 640}, 0},
        {1300, 640, 0, {0, 640, 660}, 0},
        {100, 16, 0.9, step_one, 7},
        {640, 640, 0.2, {0}, 64},
    };
    for (const Case& c : cases) {
        ChipGrid g = plan_chips(0, 0, c.width, 100, c.size, c.overlap);
        EXPECT_EQ(g.columns, c.columns) << c.width << " " << c.size;
        EXPECT_EQ(g.margin, c.margin) << c.width << " " << c.size;
    }
    // The window's corner is added; rows follow the same rule.
    ChipGrid g = plan_chips(10, 20, 1500, 1000, 640, 0.2);
    EXPECT_EQ(g.columns, (std::vector<std::uint32_t>{10, 522, 870}));
    // A second row at 512 would end past 1000, so it is pulled back to 1000 - 640 = 360, and the
    // corner's 20 makes it 380.
    EXPECT_EQ(g.rows, (std::vector<std::uint32_t>{20, 380}));
    EXPECT_EQ(g.width, 1500u);
    EXPECT_EQ(g.size, 640u);
}

TEST(PictureChipsTest, ChipsHoldScaledBandsAndTheirValidity) {
    PictureChipsFolder f;
    FixtureSpec spec = chips_rgb_spec(500, 50);
    spec.nodata = "7";
    // Band 2 only holds the nodata value at (10, 20).
    spec.value = [](std::uint32_t b, std::uint32_t c, std::uint32_t r) {
        if (b == 1 && c == 10 && r == 20) return 7.0;
        return chips_pixel(b, c, r) == 7 ? 8.0 : chips_pixel(b, c, r);
    };
    PicturePtr picture = f.picture("rgb.tif", spec);
    ASSERT_TRUE(picture);
    auto reader = prepare_chip_reader(picture, chips_settings({1, 2, 3}, 640));
    ASSERT_TRUE(reader) << reader.error().message;
    auto chip = cut_chip(*reader, 0, 0);
    ASSERT_TRUE(chip) << chip.error().message;
    // Values lie band after band, each row by row, so pixel p of band b is at b * area + p.
    // Validity has one entry for each pixel, shared by the bands.
    const std::size_t area = 640 * 640;
    ASSERT_EQ(chip->values.size(), 3 * area);
    ASSERT_EQ(chip->valid.size(), area);
    for (std::uint32_t r = 0; r < 640; ++r)
        for (std::uint32_t c = 0; c < 640; ++c) {
            const std::size_t p = std::size_t(r) * 640 + c;
            // The picture is 500 by 50 and the chip 640 by 640: what lies outside is filled with 0
            // and marked as not valid.
            if (c >= 500 || r >= 50) {
                ASSERT_EQ(chip->valid[p], 0) << c << "," << r;
                for (int b = 0; b < 3; ++b) ASSERT_EQ(chip->values[b * area + p], 0.0f);
            }
        }
    const std::size_t hole = 20 * 640 + 10;
    // One missing band makes the whole pixel invalid, yet only that band's value becomes 0. The
    // others keep theirs: 171 / 255 in the first band and 51 / 255 in the third.
    EXPECT_EQ(chip->valid[hole], 0);
    EXPECT_EQ(chip->values[area + hole], 0.0f);
    EXPECT_FLOAT_EQ(chip->values[hole], float(chips_pixel(0, 10, 20) / 255.0));
    EXPECT_FLOAT_EQ(chip->values[2 * area + hole], float(chips_pixel(2, 10, 20) / 255.0));
    EXPECT_EQ(chip->valid[hole + 1], 1);
    EXPECT_FLOAT_EQ(chip->values[area + 5 * 640 + 499], float(chips_pixel(1, 499, 5) / 255.0));
    // No decoded block stays behind in the reader once the chip is cut.
    EXPECT_TRUE(reader->reader.memo.empty());

    // Mean and standard deviation come after the scaling; auto on a band of one value gives low that value.
    PictureModelSettings normed = chips_settings({3}, 32);
    normed.mean = std::vector<float>{0.5f};
    normed.std = std::vector<float>{0.25f};
    auto normed_reader = prepare_chip_reader(picture, normed);
    ASSERT_TRUE(normed_reader);
    auto small = cut_chip(*normed_reader, 100, 10);
    ASSERT_TRUE(small);
    // Row 2, column 3 of a chip cut at (100, 10) is picture pixel (103, 12), whose value is 74.
    // Scaled it is about 0.290, and (0.290 - 0.5) / 0.25 is about -0.84.
    const float scaled = float(chips_pixel(2, 103, 12) / 255.0);
    EXPECT_FLOAT_EQ(small->values[2 * 32 + 3], (scaled - 0.5f) / 0.25f);

    FixtureSpec flat = chips_rgb_spec(64, 64);
    flat.bands = 1;
    flat.value = [](std::uint32_t, std::uint32_t, std::uint32_t) { return 42.0; };
    PicturePtr constant = f.picture("flat.tif", flat);
    PictureModelSettings automatic = chips_settings({1}, 16);
    automatic.scale.automatic = true;
    auto auto_reader = prepare_chip_reader(constant, automatic);
    ASSERT_TRUE(auto_reader);
    EXPECT_EQ(auto_reader->scaling[0].low, 42);
    // Lowest and highest are both 42, so their difference is 0. A span of 1 avoids dividing by
    // zero and makes the pixel (42 - 42) / 1 = 0.
    EXPECT_EQ(auto_reader->scaling[0].span, 1);
    auto zero = cut_chip(*auto_reader, 0, 0);
    ASSERT_TRUE(zero);
    EXPECT_EQ(zero->values[0], 0.0f);
    // A value of 0 alone does not mean missing; validity has to be read from its own array.
    EXPECT_EQ(zero->valid[0], 1);
}

TEST(PictureChipsTest, InfinitePixelsAreMissing) {
    PictureChipsFolder f;
    FixtureSpec spec = chips_rgb_spec(40, 30);
    spec.bands = 1;
    // The samples are floating point because integer samples cannot hold an infinity.
    spec.bits = 32;
    spec.format = 3;
    spec.nodata = "-9999";
    spec.value = [](std::uint32_t, std::uint32_t c, std::uint32_t r) {
        if (c == 4 && r == 3) return std::numeric_limits<double>::infinity();
        if (c == 5 && r == 3) return -std::numeric_limits<double>::infinity();
        if (c == 6 && r == 3) return -9999.0;
        return double(c + r) / 4;
    };
    PicturePtr picture = f.picture("f32.tif", spec);
    PictureModelSettings s = chips_settings({1}, 16);
    // The expected values are whole eighths, such as 3 / 4 / 2 = 0.375 at column 0, which a float
    // holds exactly, so they can be compared with ==.
    s.scale.divisor = 2;
    auto reader = prepare_chip_reader(picture, s);
    ASSERT_TRUE(reader);
    auto chip = cut_chip(*reader, 0, 0);
    ASSERT_TRUE(chip);
    for (std::uint32_t c = 0; c < 16; ++c) {
        const std::size_t p = 3 * 16 + c;
        const bool missing = c >= 4 && c <= 6;
        EXPECT_EQ(chip->valid[p], missing ? 0 : 1) << c;
        EXPECT_EQ(chip->values[p], missing ? 0.0f : float((c + 3) / 4.0 / 2)) << c;
        for (float v : chip->values) ASSERT_TRUE(std::isfinite(v));
    }
}

TEST(PictureChipsTest, BlockLayoutsGiveTheSameChipAndBlocksAreDecodedOnce) {
    PictureChipsFolder f;
    FixtureSpec tiled = chips_rgb_spec(200, 150);
    tiled.bits = 16;
    // Rows stay below 150, so column * 150 + row is different for each pixel of a band and a pixel
    // taken from the wrong place shows. The largest value, 49999, fits 16 bits.
    tiled.value = [](std::uint32_t b, std::uint32_t c, std::uint32_t r) { return double(b * 10000 + c * 150 + r); };
    FixtureSpec planar = tiled;
    planar.planar = true;
    FixtureSpec stripped = tiled;
    stripped.tiled = false;
    stripped.rows_per_strip = 16;
    FixtureSpec stripped_planar = stripped;
    stripped_planar.planar = true;

    // The order of the bands is kept in the chip: its first channel is picture band 3, its second
    // band 1.
    PictureModelSettings s = chips_settings({3, 1, 2}, 100);
    s.scale.divisor = 65535;
    std::optional<Chip> first;
    struct Layout {
        const char* name;
        FixtureSpec spec;
        std::uint64_t blocks;  // decoded for the chip at (30, 30): 100 x 100 over 64 x 64 tiles or 16-row strips
    };
    // Pixels 30 to 129 touch three tiles each way, so 9 tiles, or 8 strips of 16 rows, from the
    // one starting at row 16 to the one starting at row 128. Separate planes hold one band in a
    // block, which makes it three times as many.
    const Layout layouts[] = {
        {"tiled", tiled, 9}, {"planar", planar, 27}, {"stripped", stripped, 8}, {"stripped planar", stripped_planar, 24}};
    for (const Layout& l : layouts) {
        PicturePtr picture = f.picture(std::string(l.name) + ".tif", l.spec);
        ASSERT_TRUE(picture);
        auto reader = prepare_chip_reader(picture, s);
        ASSERT_TRUE(reader);
        // The counter keeps running across pictures, so only the difference counts. It is read
        // after the reader is prepared, which leaves out blocks decoded before the cut.
        const std::uint64_t before = block_decode_count();
        auto chip = cut_chip(*reader, 30, 30);
        ASSERT_TRUE(chip) << l.name;
        EXPECT_EQ(block_decode_count() - before, l.blocks) << l.name;
        EXPECT_FLOAT_EQ(chip->values[0], float((2 * 10000 + 30 * 150 + 30) / 65535.0)) << l.name;
        EXPECT_FLOAT_EQ(chip->values[10000 + 99 * 100 + 99], float((129 * 150 + 129) / 65535.0)) << l.name;
        // The first layout's chip becomes the reference, and later layouts must match it exactly,
        // not just nearly.
        if (!first) first = std::move(*chip);
        else {
            EXPECT_EQ(chip->values, first->values) << l.name;
            EXPECT_EQ(chip->valid, first->valid) << l.name;
        }
    }
}

TEST(PictureChipsTest, BoxesAreKeptByTheirCentreInTheWindow) {
    std::vector<Detection> kept;
    // The window covers columns 100 up to but not including 300, and rows 0 up to 50.
    const PixelWindow window{100, 0, 200, 50};
    // Boxes come in chip coordinates and 50 is added to their columns. The centres land at 100, on
    // the left edge and kept; 300, on the right edge and dropped; 299, kept; and the last has its
    // centre at row -25, dropped. A kept box is not clipped: the first runs from 90 to 110.
    keep_boxes_in_window(kept,
                         {Detection{0, 40, 10, 60, 20, 0.9f}, Detection{2, 240, 10, 260, 20, 0.8f},
                          Detection{3, 239, 10, 259, 20, 0.7f}, Detection{4, 0, -40, 10, -10, 0.6f}},
                         50, 0, window);
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0].cls, 0u);
    EXPECT_FLOAT_EQ(kept[0].x1, 90);
    EXPECT_FLOAT_EQ(kept[0].x2, 110);
    EXPECT_EQ(kept[1].cls, 3u);

    Picture picture;
    picture.transform = {0.01, 0, 10, 0, -0.01, 50};
    PictureModelSettings s = chips_settings({1}, 16);
    // There is a name for class 0 only. The second kept box has class 3, which gets the made-up
    // name "class_3" and not the name at its place in the list.
    s.classes = {"ship"};
    LabelCategoryTable labels{{"ship", "cat-1", "Ships", "#ff0000"}};
    auto features = boxes_to_features(kept, picture, s, labels, "port");
    ASSERT_EQ(features.size(), 2u);
    EXPECT_EQ(features[0]["properties"]["category"], "cat-1");
    EXPECT_EQ(features[0]["properties"]["color"], "#ff0000");
    EXPECT_EQ(features[1]["properties"]["class"], "class_3");
}

// The records handed to the store hold what the features hold, the ring written as the JSON library writes it.
TEST(PictureChipsTest, BoxRecordsMatchTheirFeatures) {
    Picture lonlat;
    lonlat.transform = {0.01, 0, 10, 0, -0.01, 50};
    Picture turned = lonlat;
    // With all six terms in use, the corners of a box no longer share longitudes or latitudes, so
    // each has to be worked out by itself.
    turned.transform = {0.007, 0.003, -179.5, 0.002, -0.009, -0.25};
    Picture utm;
    utm.crs = CrsKind::utm_south;
    utm.zone = 56;
    utm.transform = {0.3, 0, 334000.5, 0, -0.3, 6252000.25};
    Picture mercator;
    mercator.crs = CrsKind::web_mercator;
    mercator.transform = {1.193, 0, -20037508.34, 0, -1.193, 20037508.34};
    Picture unplaced = utm;
    unplaced.crs = CrsKind::utm_north;
    unplaced.zone = 33;
    // Pixels of 1e300 put the boxes far beyond what the projection can turn into a place on the
    // map.
    unplaced.transform = {1e300, 0, 0, 0, -1e300, 0};
    // The boxes include thirds, which have no exact binary form, negative columns, a class without
    // a name and coordinates near the largest float.
    const std::vector<Detection> boxes = {Detection{0, 12.5f, 7.25f, 40.125f, 33.0f, 0.87654f},
                                          Detection{1, -3.0f, 0.0f, 1.0f / 3.0f, 2.0f / 3.0f, 0.5f},
                                          Detection{7, 600.0f, 610.0f, 640.0f, 639.5f, 0.99999f},
                                          Detection{0, 1e30f, 0, 3e38f, 1, 0.4f}};
    PictureModelSettings s = chips_settings({1}, 16);
    s.classes = {"ship", "boat"};
    const LabelCategoryTable tables[] = {{}, {{"ship", "cat-1", "Ships", "#ff0000"}}};
    struct Row {
        const char* name;
        const Picture* picture;
    };
    const Row rows[] = {{"lonlat", &lonlat}, {"turned", &turned}, {"utm", &utm}, {"mercator", &mercator},
                        {"unplaced", &unplaced}};
    for (const Row& row : rows)
        for (const LabelCategoryTable& labels : tables) {
            const auto features = boxes_to_features(boxes, *row.picture, s, labels, "port.tif");
            const auto records = boxes_to_records(boxes, *row.picture, s, labels, "port.tif");
            // Boxes that are left out must be left out of both forms, or the entries compared
            // below would not belong together.
            ASSERT_EQ(records.size(), features.size()) << row.name;
            for (std::size_t i = 0; i < records.size(); ++i) {
                const NewFeature& r = records[i];
                EXPECT_EQ(r.label, std::optional<std::string>(features[i]["label"].get<std::string>())) << row.name << i;
                EXPECT_EQ(r.properties, features[i]["properties"]) << row.name << i;
                // A record carries its geometry as finished text and leaves the parsed form empty;
                // the text must match the library's output character for character.
                EXPECT_FALSE(r.geometry) << row.name << i;
                ASSERT_TRUE(r.written_geometry) << row.name << i;
                const Json& geometry = features[i]["geometry"];
                EXPECT_EQ(r.written_geometry->text, geometry.dump()) << row.name << i;
                // A box has four corners and the ring repeats the first one to close.
                EXPECT_EQ(r.written_geometry->positions, 5u) << row.name << i;
                // The bounds start reversed, so the first position replaces all four.
                FeatureBox box{1e300, 1e300, -1e300, -1e300};
                for (const Json& p : geometry["coordinates"][0]) {
                    box = {std::min(box[0], p[0].get<double>()), std::min(box[1], p[1].get<double>()),
                           std::max(box[2], p[0].get<double>()), std::max(box[3], p[1].get<double>())};
                }
                EXPECT_EQ(r.written_geometry->extent, std::optional<FeatureBox>(box)) << row.name << i;
            }
            EXPECT_EQ(uniform_record_style(labels, records), uniform_class_style(labels, features)) << row.name;
        }
    EXPECT_EQ(boxes_to_records(boxes, lonlat, s, {}, "port.tif").size(), 4u);
    // Boxes that cannot be placed are dropped, while on the longitude and latitude picture even
    // the one reaching 3e38 is kept.
    EXPECT_LT(boxes_to_records(boxes, unplaced, s, {}, "port.tif").size(), 4u);
    // One mapped class throughout gives the layer its colour.
    const LabelCategoryTable ships{{"ship", "cat-1", "Ships", "#ff0000"}};
    // Both boxes are of class 0, which the table maps, so a single colour applies.
    const std::vector<Detection> only_ships = {boxes[0], boxes[3]};
    EXPECT_EQ(uniform_record_style(ships, boxes_to_records(only_ships, lonlat, s, ships, "port.tif")),
              std::optional<Json>(Json{{"color", "#ff0000"}}));
}

TEST(PictureChipsTest, CentralPartsCoverThePictureOnce) {
    ChipGrid g = plan_chips(0, 0, 1500, 700, 640, 0.2);
    ASSERT_EQ(g.columns.size(), 3u);
    ASSERT_EQ(g.rows.size(), 2u);
    std::vector<int> covered(1500, 0);
    for (std::size_t c = 0; c < g.columns.size(); ++c) {
        // One row of chips is enough here, as the columns of a part do not depend on its row.
        ChipPart p = chip_central_part(g, c, 0);
        for (std::uint32_t x = p.first_column; x < p.end_column; ++x) ++covered[x];
    }
    ChipPart first = chip_central_part(g, 0, 0), middle = chip_central_part(g, 1, 1), last = chip_central_part(g, 2, 1);
    EXPECT_EQ(first.first_column, 0u);
    // A part loses the margin of 64 on sides that face a neighbour and keeps the outer edge: the
    // first ends at 640 - 64 = 576 and the next begins at 512 + 64 = 576.
    EXPECT_EQ(first.end_column, 576u);
    EXPECT_EQ(middle.first_column, 576u);
    EXPECT_EQ(middle.end_column, 1088u);
    EXPECT_EQ(middle.first_row, 60u + 64u);
    EXPECT_EQ(middle.end_row, 700u);
    EXPECT_EQ(last.first_column, 924u);
    EXPECT_EQ(last.end_column, 1500u);
    // The last chip was pulled back to the edge, so its part overlaps its neighbour's.
    EXPECT_EQ(*std::min_element(covered.begin(), covered.end()), 1);
    // The middle part ends at 1088 and the last begins at 860 + 64 = 924, so columns 924 to 1087
    // belong to both.
    EXPECT_EQ(covered[1000], 2);
}

}  // namespace
