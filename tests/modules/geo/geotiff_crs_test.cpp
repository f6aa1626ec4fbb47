// Coordinate systems from geo keys and our own projections, checked against PROJ's cs2cs.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <sstream>

#include "kernel/testkit/testkit.h"
#include "modules/geo/geotiff.h"
#include "modules/geo/geotiff_crs.h"
#include "tests/support/geotiff_fixture.h"
#include "tests/support/process.h"

namespace vuo {
namespace {

// Checks how geo keys are turned into a coordinate system and how coordinates are projected and
// checked against the limits of the world. Hand-written keys and edge values go directly to the
// library functions. The wider comparison feeds the same lattice of points to the
// vuo_picture_probe program and to cs2cs and compares their printed output, so both programs must
// be available. The last test lets GDAL write the keys and goes through open_picture, which joins
// reading the file with the refusal.
const char* const kCrsDoesNotSay =
    "This picture does not say which coordinate system it uses, or uses a custom one. Re-save it as EPSG:4326, 3857 "
    "or UTM.";

TEST(GeoTiffCrs, KeysNameOneOfThreeFamilies) {
    // An empty want means that the keys must be refused with the given message; otherwise the
    // message is unused.
    struct Case {
        const char* name;
        std::vector<std::uint16_t> keys;
        std::optional<PictureCrs> want;
        const char* message;
    };
    // The keys start with a header of four numbers, the last being the key count, followed by
    // groups of four: key, place of the value, count and value. Key 3072 names a projected system
    // and 2048 a geographic one. A projected code of 32767, meaning user-defined, lets the
    // geographic key decide. A value counts only when its place is 0, that is, when it is stored
    // in the group itself. Groups are read to the end of the list even if the header counts 0, and
    // an incomplete last group is dropped.
    const std::vector<Case> cases = {
        {"web mercator", {1, 1, 0, 1, 3072, 0, 1, 3857}, PictureCrs{CrsKind::web_mercator, 0}, ""},
        {"user-defined then geographic", {1, 1, 0, 2, 3072, 0, 1, 32767, 2048, 0, 1, 4326}, PictureCrs{CrsKind::lonlat, 0}, ""},
        {"utm south 33", {1, 1, 0, 1, 3072, 0, 1, 32733}, PictureCrs{CrsKind::utm_south, 33}, ""},
        {"lambert 93", {1, 1, 0, 1, 3072, 0, 1, 2154}, std::nullopt,
         "This picture uses EPSG:2154. Re-save it as EPSG:4326, 3857 or UTM."},
        {"nad83 only", {1, 1, 0, 1, 2048, 0, 1, 4269}, std::nullopt,
         "This picture uses EPSG:4269. Re-save it as EPSG:4326, 3857 or UTM."},
        {"not a utm zone", {1, 1, 0, 1, 3072, 0, 1, 32661}, std::nullopt,
         "This picture uses EPSG:32661. Re-save it as EPSG:4326, 3857 or UTM."},
        {"zero without geographic", {1, 1, 0, 1, 3072, 0, 1, 0}, std::nullopt, kCrsDoesNotSay},
        {"three values", {1, 1, 0}, std::nullopt, kCrsDoesNotSay},
        {"value in another tag is not seen", {1, 1, 0, 2, 3072, 34736, 1, 0, 2048, 0, 1, 4326}, PictureCrs{CrsKind::lonlat, 0}, ""},
        {"key count ignored, trailing pair ignored", {1, 1, 0, 0, 3072, 0, 1, 3857, 2048, 0}, PictureCrs{CrsKind::web_mercator, 0}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = crs_from_geo_keys(c.keys);
        if (c.want) {
            ASSERT_TRUE(r) << r.error().message;
            EXPECT_EQ(r->kind, c.want->kind);
            EXPECT_EQ(r->zone, c.want->zone);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().kind, ErrorKind::invalid);
            EXPECT_EQ(r.error().message, c.message);
        }
    }
    // UTM codes are 32600 plus the zone in the north and 32700 plus the zone in the south. Zones
    // end at 60, which is why 32661 is refused above.
    EXPECT_EQ(crs_code(CrsKind::utm_north, 33), 32633u);
    EXPECT_EQ(crs_code(CrsKind::utm_south, 1), 32701u);
}

TEST(GeoTiffCrs, ProjectionEdgeCases) {
    // Longitude 15 is the middle of zone 33 (6 × 33 - 183), where the easting is 500000 by
    // definition. On the equator the northing is 0 in the north family and 10000000 in the south
    // one.
    auto n = project_lonlat(CrsKind::utm_north, 33, 15, 0);
    EXPECT_NEAR(n.first, 500000, 1e-6);
    EXPECT_NEAR(n.second, 0, 1e-6);
    auto s = project_lonlat(CrsKind::utm_south, 33, 15, 0);
    EXPECT_NEAR(s.second, 10000000, 1e-6);
    auto back = unproject_to_lonlat(CrsKind::utm_south, 33, 500000, 10000000);
    EXPECT_NEAR(back.first, 15, 1e-12);
    EXPECT_NEAR(back.second, 0, 1e-12);
    // The limit is 45 degrees from the middle meridian. 60 is exactly at it and still projects,
    // while 60.0001 gives NaN; a latitude too near the pole does the same.
    EXPECT_TRUE(std::isnan(project_lonlat(CrsKind::utm_north, 33, 60.0001, 10).first));
    EXPECT_TRUE(std::isnan(project_lonlat(CrsKind::utm_north, 33, 15, 89.995).second));
    EXPECT_FALSE(std::isnan(project_lonlat(CrsKind::utm_north, 33, 60, 10).first));
    EXPECT_EQ(project_lonlat(CrsKind::web_mercator, 0, 0, 0).first, 0.0);
    EXPECT_NEAR(project_lonlat(CrsKind::web_mercator, 0, 0, 0).second, 0.0, 1e-6);
    // Web Mercator goes to infinity at the pole, so latitudes are held at a limit and 90 gives the
    // same northing as 89.9.
    EXPECT_EQ(project_lonlat(CrsKind::web_mercator, 0, 10, 90).second, project_lonlat(CrsKind::web_mercator, 0, 10, 89.9).second);
    // Longitudes are not wrapped: 200 degrees lands beyond the eastern edge of the world instead
    // of coming back in from the west.
    EXPECT_GT(project_lonlat(CrsKind::web_mercator, 0, 200, 0).first, 20037508.35);
    EXPECT_EQ(unproject_to_lonlat(CrsKind::web_mercator, 0, 0, 0), (std::pair<double, double>{0, 0}));

    std::array<double, 6> t{0.5, 0, 170, 0, -0.5, 10};
    // Twenty columns of 0.5 degrees from 170 end at 180. Overshooting by 0.0000005 is accepted as
    // rounding, while 0.01 in the next call is refused.
    EXPECT_TRUE(picture_bounds(20, 20, {0.5, 0, 170.0000005, 0, -0.5, 10}, CrsKind::lonlat, 0));
    auto out = picture_bounds(20, 20, {0.5, 0, 170.01, 0, -0.5, 10}, CrsKind::lonlat, 0);
    ASSERT_FALSE(out);
    EXPECT_NE(out.error().message.find("reaches outside the world"), std::string::npos);
    auto box = picture_bounds(20, 20, t, CrsKind::lonlat, 0);
    ASSERT_TRUE(box);
    EXPECT_EQ(*box, (std::array<double, 4>{170, 0, 180, 10}));
}

std::string crs_test_lattice(bool lat_first) {
    std::ostringstream in;
    // Latitudes from -80 to 84 by 4 make 42 rows and longitudes from 6 to 24 by 1.5 make 13
    // columns. The order of points is the same for both column orders, so results can be compared
    // by position.
    for (int lat = -80; lat <= 84; lat += 4)
        for (double lon = 6; lon <= 24.0001; lon += 1.5) {
            if (lat_first) in << lat << " " << lon << "\n";
            else in << lon << " " << lat << "\n";
        }
    return in.str();
}

std::vector<std::pair<double, double>> crs_test_pairs(const std::string& text) {
    std::vector<std::pair<double, double>> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        double a, b;
        // Only the first two numbers count, which drops the height that cs2cs adds as a third. A
        // line without two numbers is skipped, so callers compare the sizes first.
        if (ls >> a >> b) out.emplace_back(a, b);
    }
    return out;
}

TEST(GeoTiffCrs, ProjectionsAgreeWithProj) {
    auto dir = make_temp_folder("vuo-geotiff-crs-");
    std::string probe = (std::filesystem::path(testing::vuo_binary()).parent_path() / "vuo_picture_probe").string();
    auto write = [&](const std::string& name, const std::string& text) {
        // The path is returned already quoted and goes into the commands as it is.
        std::string p = (dir / name).string();
        testing::write_file_bytes(p, text);
        return testing::shell_quote(p);
    };
    std::string lonlat = write("lonlat.txt", crs_test_lattice(false));
    // cs2cs follows the axis order of EPSG:4326, latitude first, while the probe takes longitude
    // first. Hence two files with the same points.
    std::string latlon = write("latlon.txt", crs_test_lattice(true));
    for (int code : {32633, 32733, 3857}) {
        SCOPED_TRACE(code);
        auto ours = testing::run_shell(testing::shell_quote(probe) + " project " + std::to_string(code) + " < " + lonlat);
        auto proj = testing::run_shell("cs2cs -f %.6f EPSG:4326 EPSG:" + std::to_string(code) + " < " + latlon);
        ASSERT_EQ(ours.exit, 0) << ours.err;
        ASSERT_EQ(proj.exit, 0) << proj.err;
        auto a = crs_test_pairs(ours.out), b = crs_test_pairs(proj.out);
        ASSERT_EQ(a.size(), b.size());
        // The fixed count of 42 × 13 catches the case where both programs print too little and the
        // sizes still agree.
        ASSERT_EQ(a.size(), 42u * 13u);
        for (std::size_t i = 0; i < a.size(); ++i) {
            // The unit is metres, so the two may differ by at most a millimetre.
            EXPECT_NEAR(a[i].first, b[i].first, 1e-3) << i;
            EXPECT_NEAR(a[i].second, b[i].second, 1e-3) << i;
        }
        if (code != 32633) continue;
        // The way back starts from PROJ's projected output and not from ours, so errors in our two
        // directions cannot cancel each other out.
        std::string xy = write("xy.txt", proj.out);
        auto back = testing::run_shell(testing::shell_quote(probe) + " unproject 32633 < " + xy);
        auto pback = testing::run_shell("cs2cs -f %.10f EPSG:32633 EPSG:4326 < " + xy);
        ASSERT_EQ(back.exit, 0);
        auto c = crs_test_pairs(back.out), d = crs_test_pairs(pback.out);
        ASSERT_EQ(c.size(), d.size());
        for (std::size_t i = 0; i < c.size(); ++i) {
            EXPECT_NEAR(c[i].first, d[i].second, 1e-8) << i;   // PROJ answers latitude first
            EXPECT_NEAR(c[i].second, d[i].first, 1e-8) << i;
        }
    }
    // A point out of range is still answered, with nan in both columns, so the output keeps one
    // line per input line.
    auto nan = testing::run_shell("echo '60.0001 10' | " + testing::shell_quote(probe) + " project 32633");
    EXPECT_EQ(nan.out, "nan nan\n");
    std::filesystem::remove_all(dir);
}

TEST(GeoTiffCrs, GdalAssignedLambertIsRefused) {
    auto dir = make_temp_folder("vuo-geotiff-crs-");
    std::string src = (dir / "src.tif").string(), out = (dir / "l93.tif").string();
    testing::write_geotiff(src, testing::FixtureSpec{});
    // The option -a_srs only attaches the new system and leaves the pixels and their coordinates
    // alone, which is enough here because the refusal depends on the keys.
    auto made = testing::run_shell("gdal_translate -q -a_srs EPSG:2154 " + testing::shell_quote(src) + " " +
                                   testing::shell_quote(out));
    ASSERT_EQ(made.exit, 0) << made.err;
    auto pic = open_picture(out);
    ASSERT_FALSE(pic);
    EXPECT_EQ(pic.error().message, "This picture uses EPSG:2154. Re-save it as EPSG:4326, 3857 or UTM.");
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vuo
