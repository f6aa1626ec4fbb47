// Pixel windows, footprints, pixel sizes and the area argument.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "kernel/json.h"
#include "kernel/testkit/testkit.h"
#include "modules/geo/geotiff.h"
#include "modules/geo/geotiff_window.h"
#include "tests/support/geotiff_fixture.h"
#include "tests/support/process.h"

namespace vuo {
namespace {

using testing::FixtureSpec;

// Most tests here write small square lon/lat pictures into a fresh temporary folder, open them and
// compare the answers with figures worked out by hand. A fixture is given by its pixel size and
// north-west corner, so an expected column is (lon - west) / pixel and an expected row is (north -
// lat) / pixel. Windows are asked for both through the probe program and by direct calls. The
// folder goes when its test ends, so it is declared before the pictures that lie in it.
struct WindowTestFolder {
    std::filesystem::path dir = make_temp_folder("vuo-geotiff-window-");
    ~WindowTestFolder() {
        std::error_code ec;
        // The error_code form keeps a failed removal from throwing out of the destructor.
        std::filesystem::remove_all(dir, ec);
    }
    std::string file(const std::string& name) const { return (dir / name).string(); }
};

PicturePtr window_test_picture(const WindowTestFolder& tmp, const std::string& name, FixtureSpec spec) {
    std::string path = tmp.file(name);
    testing::write_geotiff(path, spec);
    auto pic = open_picture(path);
    // ASSERT_TRUE cannot be used in a function that returns a value, so a failure is recorded here
    // and null returned; callers assert on the pointer.
    EXPECT_TRUE(pic) << pic.error().message;
    return pic ? *pic : nullptr;
}

FixtureSpec window_test_lonlat(double pixel, double west, double north, std::uint32_t size) {
    FixtureSpec s;
    s.width = s.height = size;
    s.geo_keys = testing::geo_keys_geographic(4326);
    s.pixel_scale = {pixel, pixel, 0};
    s.tiepoints = {0, 0, 0, west, north, 0};
    return s;
}

TEST(GeoTiffWindow, BoxesToWindowsThroughTheProbe) {
    WindowTestFolder tmp;
    std::string path = tmp.file("w.tif");
    testing::write_geotiff(path, window_test_lonlat(0.25, 10, 50, 40));
    std::string probe =
        (std::filesystem::path(testing::vuo_binary()).parent_path() / "vuo_picture_probe").string();
    auto run = [&](const std::string& box) {
        return testing::run_shell(testing::shell_quote(probe) + " window " + testing::shell_quote(path) + " " + box);
    };
    auto inside = run("11.1 42 12 44.9");
    ASSERT_EQ(inside.exit, 0) << inside.err;
    // Columns run from (11.1 - 10) / 0.25 = 4.4 to 8 and rows from (50 - 44.9) / 0.25 = 20.4 to
    // 32. The start is rounded down, which leaves 4 columns and 12 rows.
    EXPECT_EQ(Json::parse(inside.out), Json::parse(R"({"column":4,"height":12,"row":20,"width":4})"));
    // The latitudes overlap the picture's 40 to 50; longitudes 5 to 9 alone put the box outside.
    auto west = run("5 41 9 45");
    EXPECT_EQ(west.exit, 2);
    EXPECT_EQ(west.err, "Error: that area is outside this picture. Choose a place the picture covers\n");
    auto all = run("0 30 30 60");
    ASSERT_EQ(all.exit, 0) << all.err;
    EXPECT_EQ(Json::parse(all.out), Json::parse(R"({"column":0,"height":40,"row":0,"width":40})"));

    auto pic = open_picture(path);
    ASSERT_TRUE(pic);
    auto box = window_footprint(**pic, 0, 0, 40, 40);
    EXPECT_EQ(box, (LonLatBox{10, 40, 20, 50}));
    EXPECT_EQ(window_footprint(**pic, PixelWindow{0, 0, 40, 40}), box);
    auto px = points_to_pixels(**pic, {{10.5, 49.5}, {12, 45}});
    ASSERT_EQ(px.size(), 2u);
    EXPECT_EQ(px[0], (std::pair<double, double>{2, 2}));
    EXPECT_EQ(px[1], (std::pair<double, double>{8, 20}));
}

TEST(GeoTiffWindow, ShapesToPixelRectangles) {
    WindowTestFolder tmp;
    auto pic = window_test_picture(tmp, "shape.tif", window_test_lonlat(0.25, 10, 50, 40));
    ASSERT_TRUE(pic);
    EXPECT_FALSE(shape_to_window(*pic, Json::parse(R"({"type":"Point","coordinates":[11.1,44.9]})")));
    auto poly = shape_to_window(*pic, Json::parse(
        R"({"type":"Polygon","coordinates":[[[11.1,44.9],[11.6,44.9],[11.6,44.4],[11.1,44.4],[11.1,44.9]]]})"));
    ASSERT_TRUE(poly);
    // The order is left, top, right, bottom. Unlike the probe's windows, these stay fractional:
    // 11.6 gives column 6.4 and 44.4 gives row 22.4.
    EXPECT_NEAR((*poly)[0], 4.4, 1e-9);
    EXPECT_NEAR((*poly)[1], 20.4, 1e-9);
    EXPECT_NEAR((*poly)[2], 6.4, 1e-9);
    EXPECT_NEAR((*poly)[3], 22.4, 1e-9);
    // The line's bounding box is larger than the picture, so it is clipped to the 40 pixels on
    // each side.
    auto clipped = shape_to_window(*pic, Json::parse(R"({"type":"LineString","coordinates":[[0,30],[30,60]]})"));
    ASSERT_TRUE(clipped);
    EXPECT_EQ(*clipped, (std::array<double, 4>{0, 0, 40, 40}));
    EXPECT_FALSE(shape_to_window(*pic, Json::parse(R"({"type":"LineString","coordinates":[[5,41],[9,45]]})")));
    EXPECT_FALSE(shape_to_window(*pic, Json::parse(R"({"type":"Polygon","coordinates":[]})")));
}

TEST(GeoTiffWindow, PixelSizesAndAreas) {
    WindowTestFolder tmp;
    // Half of 64 rows is 0.032 degrees, so the picture centres lie exactly on latitudes 0 and 60.
    auto equator = window_test_picture(tmp, "eq.tif", window_test_lonlat(0.001, 10, 0.032, 64));
    auto sixty = window_test_picture(tmp, "sixty.tif", window_test_lonlat(0.001, 10, 60.032, 64));
    ASSERT_TRUE(equator && sixty);
    EXPECT_NEAR(picture_pixel_size(*equator), 111.31949, 1e-4);
    // A degree of longitude shrinks with the cosine of the latitude, and cos 60° is one half.
    EXPECT_NEAR(picture_pixel_size(*sixty), 111.31949 / 2, 1e-4);
    FixtureSpec utm;  // 10 m pixels in EPSG:32633
    auto u = window_test_picture(tmp, "utm.tif", utm);
    ASSERT_TRUE(u);
    // 10 m × 10 m is 100 m², or 0.0001 km², whichever row is asked for, because the grid is
    // projected.
    for (std::uint32_t row : {0u, 30u, 63u}) EXPECT_NEAR(pixel_area_km2(*u, row), 0.0001, 1e-15);
    EXPECT_EQ(picture_pixel_size(*u), 10.0);
}

TEST(GeoTiffWindow, AreaArgumentAndWarnings) {
    const char* const msg =
        "the area must be [west, south, east, north] in degrees, with west less than east and south less than north";
    auto good = read_area_arg(Json::parse("[10, 50, 11, 51]"));
    ASSERT_TRUE(good);
    EXPECT_EQ(**good, (LonLatBox{10, 50, 11, 51}));
    // The result has two layers: null is a success that holds no area, while a malformed value is
    // an error.
    auto none = read_area_arg(Json(nullptr));
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());
    for (const char* bad : {"[11, 50, 10, 51]", "[10, 50, 11]", R"(["10", 50, 11, 51])", "[-181, 0, 1, 1]",
                            "[0, 0, 1, 91]", R"({"west": 1})"}) {
        SCOPED_TRACE(bad);
        auto r = read_area_arg(Json::parse(bad));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, ErrorKind::invalid);
        EXPECT_EQ(r.error().message, msg);
    }
    // A new warning replaces the old one; a value that is not an object, or a missing warning,
    // leaves the input as it was.
    EXPECT_EQ(add_warning(Json::parse(R"({"a":1,"warning":"old"})"), "new"), Json::parse(R"({"a":1,"warning":"new"})"));
    EXPECT_EQ(add_warning(Json::parse("[1]"), "new"), Json::parse("[1]"));
    EXPECT_EQ(add_warning(Json::parse(R"({"a":1})"), std::nullopt), Json::parse(R"({"a":1})"));
}

}  // namespace
}  // namespace vuo
