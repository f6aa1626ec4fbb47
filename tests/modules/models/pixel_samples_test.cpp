/*
 * Checks how labelled shapes become training rows, and how polygons are filled, on pictures
 * written to temporary folders. The fixture writes a small tiled picture and opens it. The tests
 * then draw samples from labelled geometry and compare counts, class order, row values, refusal
 * messages and the split between learning and test rows. One test compares the run-based polygon
 * fill with a slow reference loop on random rings. The last tests use larger pictures to bound
 * memory growth, stop the work through the progress function and check the cap on samples per
 * class.
 */
#include "modules/models/pixel_samples.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cmath>
#include <filesystem>
#include <set>

#include "kernel/testkit/testkit.h"
#include "modules/geo/geotiff_read.h"
#include "modules/models/pixel_forest.h"
#include "modules/models/seeded_random.h"
#include "tests/support/geotiff_fixture.h"
#include "tests/support/pixel_scene.h"
#include "tests/support/process.h"

namespace vuo {
namespace {

// The 64 x 48 four-band picture over EPSG:4326 at 0.01 degrees from (10, 50); nodata 0 in rows 0-3 of
// columns 60-63, every other value a function of band, column and row.
testing::FixtureSpec pixel_samples_picture_spec() {
    testing::FixtureSpec spec;
    spec.width = 64;
    spec.height = 48;
    spec.bands = 4;
    spec.bits = 16;
    spec.tile_width = 16;
    spec.tile_height = 16;
    spec.pixel_scale = {0.01, 0.01, 0};
    // Pixel (0, 0) is tied to longitude 10, latitude 50, so column 20 starts at 10.2 and row 30
    // starts at latitude 49.7.
    spec.tiepoints = {0, 0, 0, 10, 50, 0};
    spec.geo_keys = testing::geo_keys_geographic(4326);
    spec.nodata = "0";
    // Bands count from 0 here, while the settings below count from 1. The smallest computed value
    // is 100 and the largest is 100 + 3000 + 630 + 47 = 3777, so no computed pixel equals nodata 0
    // and all of them fit in 16 bits.
    spec.value = [](std::uint32_t band, std::uint32_t column, std::uint32_t row) -> double {
        if (column >= 60 && row < 4) return 0;
        return 100 + 1000.0 * band + 10.0 * column + row;
    };
    return spec;
}

// An empty class leaves the property out altogether, which is how the tests make an unlabelled
// shape. Anything in extra, such as a role, is kept beside the class.
Json labelled(const std::string& cls, Json geometry, Json extra = Json::object()) {
    Json props = std::move(extra);
    if (!cls.empty()) props["class"] = cls;
    return Json{{"geometry", std::move(geometry)}, {"properties", std::move(props)}};
}

// The six shapes of the main case: water 10 x 20, forest 10 x 20, a water test area, water 10 x 10, a forest
// line and forest 10 x 10.
std::vector<Json> pixel_samples_six_shapes() {
    // Tests pick shapes out of this list by position, so the order matters: 0 and 3 are the water
    // samples, 1 and 5 the forest samples. Each class gets 200 + 100 = 300 pixels.
    return {labelled("water", testing::quarter_pixel_rect(2, 2, 10, 20)),
            labelled("forest", testing::quarter_pixel_rect(20, 2, 10, 20)),
            labelled("water", testing::quarter_pixel_rect(40, 2, 10, 10), Json{{"role", "area"}}),
            labelled("water", testing::quarter_pixel_rect(2, 30, 10, 10)),
            labelled("forest", Json{{"type", "LineString"}, {"coordinates", {{10.1, 49.9}, {10.3, 49.7}}}}),
            labelled("forest", testing::quarter_pixel_rect(20, 30, 10, 10))};
}

const Json kPixelSamplesSettings = Json::parse(R"({"indices":["ndvi"],"band_names":{"nir":4,"red":3}})");

struct PixelSamplesFolder {
    std::filesystem::path dir = make_temp_folder("vuo-pixel-samples-");
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    ~PixelSamplesFolder() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    std::string file(const std::string& name) const { return (dir / name).string(); }
};

// Member order matters: path is built from folder, so folder must be declared first. Members are
// destroyed in reverse, so the fixture drops its picture handle before the folder is deleted.
struct PixelSamplesFixture : ::testing::Test {
    PixelSamplesFolder folder;
    std::string path = folder.file("picture.tif");
    PicturePtr picture;
    void SetUp() override {
        testing::write_geotiff(path, pixel_samples_picture_spec());
        auto opened = open_picture(path);
        // A fatal failure in SetUp makes GoogleTest skip the test body, so tests can use picture
        // without checking it again.
        ASSERT_TRUE(opened) << opened.error().message;
        picture = *opened;
    }
    Result<PixelSamples> draw(const std::vector<Json>& shapes, const Json& settings = kPixelSamplesSettings,
                              std::uint64_t seed = 3) {
        return draw_pixel_samples(picture, shapes, settings, seed, nullptr);
    }
};

TEST_F(PixelSamplesFixture, SixShapesGiveTwoClassesSplitByShapes) {
    std::uint64_t decodes = block_decode_count();
    auto s = draw(pixel_samples_six_shapes());
    ASSERT_TRUE(s) << s.error().message;
    EXPECT_EQ(s->class_names, (std::vector<std::string>{"forest", "water"}));
    // The water test area and the forest line are left out of these counts, otherwise water would
    // report 400 pixels and both classes three shapes.
    for (const SampleClass& c : s->classes) {
        EXPECT_EQ(c.labelled_pixels, 300u) << c.name;
        EXPECT_EQ(c.pixels.size(), 300u);
        EXPECT_EQ(c.shapes, 2u);
        EXPECT_EQ(c.shapes_outside, 0u);
    }
    EXPECT_EQ(s->used, (std::vector<std::uint64_t>{300, 300}));
    EXPECT_EQ(s->no_data, (std::vector<std::uint64_t>{0, 0}));
    // The two ignored features are the shape with role "area" and the LineString.
    EXPECT_EQ(s->ignored_features, 2u);
    EXPECT_EQ(s->row_count(), 600u);
    // Four bands plus the one index asked for in the settings.
    EXPECT_EQ(s->inputs, 5u);
    EXPECT_EQ(s->split, "shapes");
    // The split keeps shapes whole: the 10 x 10 shape of each class is tested, 2 x 100 rows, and
    // the 10 x 20 shapes learn, 2 x 200 rows.
    EXPECT_EQ(s->test.size(), 200u);
    EXPECT_EQ(s->train.size(), 400u);
    // Both classes test on their 10 x 10 shape (shape number 1).
    for (std::uint32_t r : s->test) EXPECT_EQ(s->row_shapes[r], 1u);
    // Rows hold the bands, then ndvi of bands 4 and 3.
    const PixelPosition& p = s->classes[0].pixels[0];
    auto row = s->row(0);
    auto value = [&](double band) { return 100 + 1000.0 * band + 10.0 * p.column + p.row; };
    EXPECT_EQ(row[0], value(0));
    EXPECT_EQ(row[3], value(3));
    EXPECT_EQ(row[4], (value(3) - value(2)) / (value(3) + value(2)));
    // The shapes touch tiles (0,0), (1,0), (0,1), (1,1), (0,2), (1,2) of 16 x 16: each decoded once.
    EXPECT_EQ(block_decode_count() - decodes, 6u);

    auto again = draw(pixel_samples_six_shapes());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->rows, s->rows);
    EXPECT_EQ(again->test, s->test);
    auto seed4 = draw(pixel_samples_six_shapes(), kPixelSamplesSettings, 4);
    ASSERT_TRUE(seed4);
    EXPECT_EQ(seed4->row_count(), 600u);
}

TEST_F(PixelSamplesFixture, RefusalsNameTheClassAndWhatToDo) {
    auto six = pixel_samples_six_shapes();
    std::vector<Json> east_forest = six;
    // Moves both forest polygons to column 100, beyond the 64-column picture. The forest line
    // stays as it was, yet the expected message says "all 2 shapes", because lines are not counted
    // as samples.
    for (Json& shape : east_forest)
        if (shape["properties"].value("class", "") == "forest" && shape["geometry"]["type"] == "Polygon")
            shape = labelled("forest", testing::quarter_pixel_rect(100, 2, 10, 10));
    struct Case {
        const char* name;
        std::vector<Json> shapes;
        std::string message;
    };
    // The pixel numbers in the messages come from the rectangles. "reed" is 3 x 3 = 9 pixels, one
    // short of the minimum of 10. "cloud" covers columns 58-63 of rows 0-3, 24 pixels, of which
    // columns 60-63 hold nodata: 16 empty, 8 left.
    const Case cases[] = {
        {"one class", {six[0], six[3]},
         "the labelled shapes have only one class (\"water\"). Label at least two different classes so the model can "
         "tell them apart"},
        {"no class", {labelled("", testing::quarter_pixel_rect(2, 2, 10, 10)), labelled("", testing::quarter_pixel_rect(20, 2, 10, 10))},
         "the labelled source has no shapes with a class. Give each shape a `class` property such as water or forest"},
        {"tiny class", {six[0], six[1], labelled("reed", testing::quarter_pixel_rect(40, 30, 3, 3))},
         "class \"reed\" has only 9 labelled pixels; label more (at least 10 are needed)"},
        {"class on empty parts", {six[0], six[1], labelled("cloud", testing::quarter_pixel_rect(58, 0, 6, 4))},
         "class \"cloud\" has only 8 labelled pixels with data (16 fall on empty parts of the picture); label more "
         "where the picture has data"},
        {"class outside", east_forest,
         "all 2 shapes of class \"forest\" lie outside this picture. Check that the picture covers them"},
        {"nothing on the picture", {labelled("a", testing::quarter_pixel_rect(100, 2, 10, 10)), labelled("b", testing::quarter_pixel_rect(200, 2, 10, 10))},
         "none of the 2 labelled shapes lie on this picture. Check that the picture covers the labelled area, or "
         "choose another picture"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = draw(c.shapes);
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().kind, ErrorKind::invalid);
        EXPECT_EQ(s.error().message, c.message);
    }
    // One forest shape east of the picture beside the others is no error.
    std::vector<Json> one_east = six;
    one_east.push_back(labelled("forest", testing::quarter_pixel_rect(100, 2, 10, 10)));
    auto s = draw(one_east);
    ASSERT_TRUE(s) << s.error().message;
    // The shape count includes shapes outside the picture: two forest polygons on it plus one
    // beyond it give 3.
    EXPECT_EQ(s->classes[0].shapes_outside, 1u);
    EXPECT_EQ(s->classes[0].shapes, 3u);
}

TEST(PixelSamplesClass, ClassComesFromTheClassFieldOrTheLabel) {
    struct Case {
        const char* data;
        std::optional<std::string> expected;
    };
    // Whole numbers lose their fraction part, so 2.0 and 2 name the same class. A class string is
    // trimmed, and a blank or null class falls back to the label, which keeps its spaces as "
    // Water" shows. An array gives no class.
    const Case cases[] = {
        {R"({"properties":{"class":3}})", "3"},
        {R"({"properties":{"class":-3}})", "-3"},
        {R"({"properties":{"class":2.0}})", "2"},
        {R"({"properties":{"class":0.5}})", "0.5"},
        {R"({"properties":{"class":true}})", "true"},
        {R"({"properties":{"class":"  reed "}})", "reed"},
        {R"({"properties":{"class":"  "},"label":"Water"})", "Water"},
        {R"({"properties":{"class":null},"label":" Water"})", " Water"},
        {R"({"properties":{"class":[1]}})", std::nullopt},
        {R"({"properties":{},"label":""})", std::nullopt},
        {R"({"label":"x"})", "x"},
    };
    for (const Case& c : cases) EXPECT_EQ(shape_class(Json::parse(c.data), "class"), c.expected) << c.data;
    // The role must match exactly, including case, and must sit inside properties.
    EXPECT_TRUE(is_test_area(Json::parse(R"({"properties":{"role":"area"}})")));
    EXPECT_FALSE(is_test_area(Json::parse(R"({"properties":{"role":"Area"}})")));
    EXPECT_FALSE(is_test_area(Json::parse(R"({"role":"area"})")));
}

TEST_F(PixelSamplesFixture, ClassOrderOverlapsTinyPolygonsAndSplits) {
    // Names sort by bytes; the first of two overlapping polygons keeps the overlap.
    auto s = draw({labelled("B", testing::quarter_pixel_rect(0, 10, 10, 10)), labelled("a", testing::quarter_pixel_rect(5, 10, 10, 10)),
                   labelled("10", testing::quarter_pixel_rect(30, 10, 4, 4)), labelled("9", testing::quarter_pixel_rect(40, 10, 4, 4))});
    ASSERT_TRUE(s) << s.error().message;
    EXPECT_EQ(s->class_names, (std::vector<std::string>{"10", "9", "B", "a"}));
    // B covers columns 0-9 and a covers columns 5-14 of the same rows. B comes first in the list
    // and keeps columns 5-9, so a is left with 5 x 10 = 50 pixels, although B sorts before a only
    // by byte value.
    EXPECT_EQ(s->classes[2].labelled_pixels, 100u);
    EXPECT_EQ(s->classes[3].labelled_pixels, 50u);
    EXPECT_EQ(s->split, "pixels");

    // A polygon between pixel centres gives the pixel under its ring's mean.
    Json tiny{{"type", "Polygon"},
              {"coordinates", {{{10.2006, 49.7004}, {10.2009, 49.7004}, {10.2009, 49.7001}, {10.2006, 49.7001}}}}};
    std::vector<Json> shapes = pixel_samples_six_shapes();
    // In pixel units this ring spans columns 20.06 to 20.09 and rows 29.96 to 29.99, so it
    // contains no pixel centre. Its mean, (20.075, 29.975), lies in pixel (20, 29), which no other
    // sample shape covers, so water grows from 300 to 301.
    shapes.push_back(labelled("water", tiny));
    auto with_tiny = draw(shapes);
    ASSERT_TRUE(with_tiny) << with_tiny.error().message;
    EXPECT_EQ(with_tiny->classes[1].labelled_pixels, 301u);
    bool found = false;
    for (const PixelPosition& p : with_tiny->classes[1].pixels) found = found || (p == PixelPosition{20, 29});
    EXPECT_TRUE(found);

    Json all{{"indices", {"ndvi"}}, {"band_names", {{"nir", 4}, {"red", 3}}}, {"train_fraction", 1}};
    // With a train fraction of 1 nothing is held back, and the split is reported as "pixels" even
    // though both classes have two shapes.
    auto no_test = draw(pixel_samples_six_shapes(), all);
    ASSERT_TRUE(no_test);
    EXPECT_TRUE(no_test->test.empty());
    EXPECT_EQ(no_test->split, "pixels");
    all["train_fraction"] = 0;
    auto six = pixel_samples_six_shapes();
    // Even a fraction of 0 leaves rows to learn from: 4 of the 400 pixels stay in the learning
    // set.
    auto most_test = draw({six[0], six[1]}, all);
    ASSERT_TRUE(most_test);
    EXPECT_EQ(most_test->train.size(), 4u);
    EXPECT_EQ(most_test->split, "pixels");
    // Taken by shapes the test rows are whole shapes; a class of one shape is split by pixels.
    six.pop_back();
    // Dropping the last shape leaves forest with one polygon while water still has two, so one
    // class is split by pixels and the other by shapes.
    auto mixed = draw(six);
    ASSERT_TRUE(mixed);
    EXPECT_EQ(mixed->split, "mixed");
}

// The plain reading of the filling rule: every edge tested on every row.
std::vector<PixelPosition> pixel_samples_plain_fill(const std::vector<std::vector<std::pair<double, double>>>& rings,
                                                    std::uint32_t width, std::uint32_t height) {
    std::vector<PixelPosition> out;
    // With no points the bounds stay infinite and reversed, so the row loop does not run and the
    // result is empty.
    double low = INFINITY, high = -INFINITY;
    for (const auto& ring : rings)
        for (const auto& [x, y] : ring) {
            low = std::min(low, y);
            high = std::max(high, y);
        }
    for (double r = std::max(0.0, std::floor(low)); r < std::min(std::ceil(high), double(height)); ++r) {
        double yc = r + 0.5;
        std::vector<double> xs;
        for (const auto& ring : rings)
            for (std::size_t i = 0; i < ring.size(); ++i) {
                auto [x0, y0] = ring[i];
                auto [x1, y1] = ring[(i + 1) % ring.size()];
                // The test is half-open, so a corner exactly on the centre line is counted once
                // where the outline passes through it. With edges 2 to 4.5 and 4.5 to 7 at yc =
                // 4.5, only the second counts. A horizontal edge never passes, which also rules
                // out division by zero.
                if ((yc >= y1) != (yc >= y0)) xs.push_back((x1 - x0) * (yc - y0) / (y1 - y0) + x0);
            }
        // Crossings of all rings are sorted together, so holes drop out by pairing: outer
        // crossings 1 and 9 with hole crossings 3 and 5 give the runs 1-3 and 5-9.
        std::sort(xs.begin(), xs.end());
        // A pixel belongs to a run if its centre is at or after the start and before the end.
        // Crossings 2.3 and 5.5 give columns 2, 3 and 4; column 5 has its centre exactly on the
        // end and is left out.
        for (std::size_t i = 0; i + 1 < xs.size(); i += 2)
            for (double c = std::max(0.0, std::ceil(xs[i] - 0.5)); c < std::min(std::ceil(xs[i + 1] - 0.5), double(width));
                 ++c)
                out.push_back(PixelPosition{static_cast<std::uint32_t>(c), static_cast<std::uint32_t>(r)});
    }
    return out;
}

TEST(PixelSamplesFill, ActiveEdgesGiveThePlainLoopsPixels) {
    SeededRandom rng(2026);
    for (int shape = 0; shape < 300; ++shape) {
        std::vector<std::vector<std::pair<double, double>>> rings;
        // An outer ring of random (often self-crossing) points, and sometimes holes; some stick out of the picture.
        std::size_t ring_count = 1 + rng.below(3);
        for (std::size_t k = 0; k < ring_count; ++k) {
            std::vector<std::pair<double, double>> ring;
            std::size_t points = 3 + rng.below(12);
            double cx = rng.unit() * 60 - 5, cy = rng.unit() * 50 - 5, size = 2 + rng.unit() * (k == 0 ? 40 : 10);
            for (std::size_t p = 0; p < points; ++p) {
                double x = cx + (rng.unit() - 0.5) * size, y = cy + (rng.unit() - 0.5) * size;
                // Rounding to halves turns 7.3 into 7.5, the centre line of row 7, and 7.1 into
                // 7.0, a row border. Random numbers alone would hardly ever reach these ties.
                if (rng.below(5) == 0) y = std::round(y * 2) / 2;  // rows exactly on a centre line
                ring.emplace_back(x, y);
            }
            rings.push_back(std::move(ring));
        }
        std::vector<PixelPosition> fast;
        // Each run is half-open: first is included, end is not.
        auto st = fill_polygon_runs(rings, 50, 40, [&](std::uint32_t row, std::uint32_t first, std::uint32_t end) {
            for (std::uint32_t c = first; c < end; ++c) fast.push_back(PixelPosition{c, row});
            return Status{};
        });
        ASSERT_TRUE(st);
        // Comparing vectors checks order as well as content, so runs must arrive by row and then
        // by column, without repeats.
        ASSERT_EQ(fast, pixel_samples_plain_fill(rings, 50, 40)) << "shape " << shape;
    }
}

// On Linux ru_maxrss is in KiB and is the highest value the process has reached. It never falls,
// so the difference of two readings shows only growth beyond the earlier peak.
std::int64_t pixel_samples_peak_kib() {
    rusage used{};
    getrusage(RUSAGE_SELF, &used);
    return used.ru_maxrss;
}

// One shape over a whole 8192 x 8192 scene: the claimed pixels cost one bit each, and the walk can be stopped.
TEST(PixelSamplesBigArea, WholeSceneClaimsInBoundedMemory) {
    PixelSamplesFolder folder;
    testing::FixtureSpec spec;
    spec.width = spec.height = 8192;
    spec.tile_width = spec.tile_height = 1024;
    spec.pixel_scale = {0.001, 0.001, 0};
    spec.tiepoints = {0, 0, 0, 10, 50, 0};
    spec.geo_keys = testing::geo_keys_geographic(4326);
    spec.value = [](std::uint32_t, std::uint32_t, std::uint32_t) { return 1.0; };
    std::string path = folder.file("big.tif");
    testing::write_geotiff(path, spec);
    auto picture = open_picture(path);
    ASSERT_TRUE(picture) << picture.error().message;
    auto lon = [](double c) { return 10 + 0.001 * c; };
    auto lat = [](double r) { return 50 - 0.001 * r; };
    Json small{{"type", "Polygon"},
               {"coordinates", {{{lon(100.25), lat(100.25)}, {lon(110.25), lat(100.25)}, {lon(110.25), lat(110.25)},
                                 {lon(100.25), lat(110.25)}, {lon(100.25), lat(100.25)}}}}};
    Json whole{{"type", "Polygon"},
               {"coordinates", {{{lon(-1), lat(-1)}, {lon(8193), lat(-1)}, {lon(8193), lat(8193)}, {lon(-1), lat(8193)},
                                 {lon(-1), lat(-1)}}}}};
    // The small shape is listed first so that it keeps its 100 pixels. Classes are still sorted by
    // name, so "a", the whole scene, is class 0 in the result.
    std::vector<Json> shapes{labelled("b", small), labelled("a", whole)};
    Json settings{{"samples_per_class", 5000}};

    // Read after the picture has been written, so the memory used to write it is not charged to
    // the draw.
    std::int64_t before = pixel_samples_peak_kib();
    auto s = draw_pixel_samples(*picture, shapes, settings, 1, nullptr);
    std::int64_t after = pixel_samples_peak_kib();
    ASSERT_TRUE(s) << s.error().message;
    // 8192 x 8192 = 67108864 pixels, less the 100 claimed by the small shape.
    EXPECT_EQ(s->classes[0].labelled_pixels, 67108764u);
    EXPECT_EQ(s->classes[0].pixels.size(), 5000u);
    EXPECT_EQ(s->classes[1].labelled_pixels, 100u);
    // One bit per pixel is 8 MiB for this scene, whereas two 32-bit coordinates per pixel would
    // take 512 MiB and break the limit.
    EXPECT_LT(after - before, 160 * 1024) << "peak grew by " << (after - before) << " KiB";

    int calls = 0;
    auto stopped = draw_pixel_samples(*picture, shapes, settings, 1, [&](double) -> Status {
        // The first call succeeds and the second fails, so the walk is stopped after it has begun,
        // and the message must come back unchanged.
        if (++calls == 2) return unavailable("the job is being cancelled");
        return {};
    });
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().message, "the job is being cancelled");
}

TEST(PixelSamplesBigArea, ReservoirKeepsSamplesPerClass) {
    PixelSamplesFolder folder;
    testing::FixtureSpec spec;
    spec.width = 400;
    spec.height = 310;
    spec.tile_width = spec.tile_height = 64;
    spec.pixel_scale = {0.1, 0.1, 0};
    spec.tiepoints = {0, 0, 0, 10, 50, 0};
    spec.geo_keys = testing::geo_keys_geographic(4326);
    std::string path = folder.file("r.tif");
    testing::write_geotiff(path, spec);
    auto picture = open_picture(path);
    ASSERT_TRUE(picture);
    auto rect = [](double x0, double y0, double x1, double y1) {
        auto p = [](double x, double y) { return Json{10 + 0.1 * x, 50 - 0.1 * y}; };
        return Json{{"type", "Polygon"}, {"coordinates", {{p(x0, y0), p(x1, y0), p(x1, y1), p(x0, y1), p(x0, y0)}}}};
    };
    // Pixel centres decide the counts. Shape "a" reaches rows 0-299, 400 x 300 = 120000 pixels;
    // "b" starts at 300.25, before the centre of row 300, and takes the last 10 rows, 4000 pixels.
    std::vector<Json> shapes{labelled("a", rect(0.25, 0.25, 400.25, 300.25)), labelled("b", rect(0, 300.25, 400, 310))};
    auto s = draw_pixel_samples(*picture, shapes, Json{{"samples_per_class", 5000}}, 8, nullptr);
    ASSERT_TRUE(s) << s.error().message;
    EXPECT_EQ(s->classes[0].labelled_pixels, 120000u);
    EXPECT_EQ(s->classes[0].pixels.size(), 5000u);
    std::set<std::pair<std::uint32_t, std::uint32_t>> distinct;
    for (const auto& p : s->classes[0].pixels) distinct.emplace(p.column, p.row);
    // A set drops repeats, so its full size proves that no pixel was drawn twice.
    EXPECT_EQ(distinct.size(), 5000u);
    EXPECT_EQ(s->classes[1].labelled_pixels, 4000u);
}

}  // namespace
}  // namespace vuo
