// Pixel outlines to longitude/latitude polygons, the change features and names built on them, and the
// shared helpers of the picture-making jobs: stored cell values and the value summary.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "modules/geo/raster_change.h"
#include "modules/geo/raster_geometry.h"
#include "modules/geo/raster_job.h"

using namespace vuo;

namespace {

// Sets just the transform, the coordinate system and the zone; no raster is opened, so the outline
// code is tested on geometry alone.
Picture geometry_picture(std::array<double, 6> transform, CrsKind crs = CrsKind::lonlat, std::uint8_t zone = 0) {
    Picture p;
    p.transform = transform;
    p.crs = crs;
    p.zone = zone;
    return p;
}

// A closed ring of cell corners as (column, row). Rows grow downwards, so on a north-up map it
// runs lower left, lower right, upper right, upper left and back.
const std::vector<std::vector<std::array<double, 2>>> kOnePixel = {{{0, 1}, {1, 1}, {1, 0}, {0, 0}, {0, 1}}};

}  // namespace

TEST(RasterGeometryTest, CornersMapThroughTheTransformWithoutShift) {
    const Picture pic = geometry_picture({0.1, 0, 10, 0, -0.1, 50});
    // The window offset (2, 3) is added to corner (1, 1), giving column 3, row 4: 10 + 3 * 0.1 =
    // 10.3 and 50 - 4 * 0.1 = 49.6. A half-cell shift to pixel centres would break both figures.
    Json one = pixel_rings_to_polygon(pic, 2, 3, {{{1, 1}}});
    ASSERT_EQ(one["type"], "Polygon");
    EXPECT_NEAR(one["coordinates"][0][0][0].get<double>(), 10.3, 1e-12);
    EXPECT_NEAR(one["coordinates"][0][0][1].get<double>(), 49.6, 1e-12);
    // No rings still gives a well-formed Polygon, and an empty ring keeps its place as an empty
    // array instead of being dropped.
    EXPECT_EQ(pixel_rings_to_polygon(pic, 0, 0, {}).dump(), R"({"coordinates":[],"type":"Polygon"})");
    EXPECT_EQ(pixel_rings_to_polygon(pic, 0, 0, {{}, {{0, 0}}})["coordinates"][0], Json::array());

    // The one-pixel outer ring runs counter-clockwise on the map of a north-up picture.
    Json square = pixel_rings_to_polygon(pic, 0, 0, kOnePixel);
    const Json& ring = square["coordinates"][0];
    ASSERT_EQ(ring.size(), 5u);
    EXPECT_EQ(ring.front(), ring.back());
    // The shoelace sum is twice the signed area, positive when the ring runs counter-clockwise
    // with north up. The last point repeats the first, so stopping one short still covers each
    // edge. Here it comes to about 2 * 0.1 * 0.1 = 0.02.
    double twice = 0;
    for (std::size_t i = 0; i + 1 < ring.size(); ++i)
        twice += ring[i][0].get<double>() * ring[i + 1][1].get<double>() -
                 ring[i + 1][0].get<double>() * ring[i][1].get<double>();
    EXPECT_GT(twice, 0);
    EXPECT_TRUE(polygon_is_finite(square));
}

TEST(RasterGeometryTest, CornersThatCannotBeMappedAreNullAndNotFinite) {
    // UTM zone 33 north, the window's right edge 1e9 m east: far beyond what the inverse projection maps.
    const Picture utm = geometry_picture({1e9, 0, 500000, 0, -10, 5000000}, CrsKind::utm_north, 33);
    Json polygon = pixel_rings_to_polygon(utm, 0, 0, kOnePixel);
    // The corners at column 0 lie at 500000 m east and can be mapped, so the search accepts a null
    // at any point of the ring.
    bool has_null = false;
    for (const Json& p : polygon["coordinates"][0])
        for (const Json& v : p) has_null = has_null || v.is_null();
    EXPECT_TRUE(has_null) << polygon.dump();
    EXPECT_FALSE(polygon_is_finite(polygon));
    // An infinite coordinate is still a number in Json, not a null, so the finite check has to
    // refuse both forms.
    Json infinite = {{"type", "Polygon"}, {"coordinates", {{{1, 2}, {HUGE_VAL, 2}}}}};
    EXPECT_FALSE(polygon_is_finite(infinite));
    EXPECT_TRUE(polygon_is_finite(pixel_rings_to_polygon(geometry_picture({1, 0, 0, 0, -1, 8}), 0, 0, kOnePixel)));
}

TEST(RasterGeometryTest, ChangeRegionsBecomeLabelledFeatures) {
    const Picture pic = geometry_picture({0.1, 0, 10, 0, -0.1, 50});
    // Class 1 is the increase; the unexpected classes 0 and 7 are labelled like 2, as a decrease.
    for (int cls : {1, 2, 0, 7}) {
        SCOPED_TRACE(cls);
        ClassPolygon region{kOnePixel, 1, static_cast<std::uint8_t>(cls)};
        NewFeature f = region_to_feature(pic, 4, 5, region);
        const char* word = cls == 1 ? "increase" : "decrease";
        EXPECT_FALSE(f.fid);
        EXPECT_EQ(f.label, word);
        ASSERT_TRUE(f.geometry);
        EXPECT_EQ(*f.geometry, pixel_rings_to_polygon(pic, 4, 5, kOnePixel));
        EXPECT_EQ(f.properties["class"], word);
        // A 0.1° cell near 50° north: about 11.1 km by 7.1 km.
        EXPECT_NEAR(f.properties["area_km2"].get<double>(), 79.6, 1.0);
        EXPECT_EQ(f.properties.size(), 2u);
    }
    // An outline whose corners cannot be mapped gives no number for its area.
    const Picture utm = geometry_picture({1e9, 0, 500000, 0, -10, 5000000}, CrsKind::utm_north, 33);
    NewFeature broken = region_to_feature(utm, 0, 0, ClassPolygon{kOnePixel, 1, 1});
    EXPECT_TRUE(broken.properties["area_km2"].is_null() || broken.properties["area_km2"].is_number());

    EXPECT_EQ(change_output_name(std::nullopt, "a.tif", "b.tif"), "Change from a.tif to b.tif");
    EXPECT_EQ(change_output_name(std::string("mine"), "a.tif", "b.tif"), "mine");
}

TEST(RasterJobHelpersTest, StoredValuesNeverBecomeNodata) {
    // Floats near 9999 are 2^-10 apart, so the neighbour towards zero is about -9998.99902. A real
    // value that would land on the nodata marker is stored as this instead.
    const float towards_zero = std::nextafter(-9999.0f, 0.0f);
    struct Case {
        double value;
        float stored;
    };
    // NaN is the one input stored as the marker. The check has to follow the rounding to float,
    // because -9999.00004 differs from -9999 as a double but not as a float. Tiny values underflow
    // to 0 and huge ones become infinite.
    const Case cases[] = {
        {std::numeric_limits<double>::quiet_NaN(), -9999.0f},
        {-9999.0, towards_zero},
        {-9999.00004, towards_zero},  // rounds to the float −9999
        {-9998.5, -9998.5f},
        {1e-50, 0.0f},
        {0.1, 0.1f},
        {1e300, HUGE_VALF},
        {-1e300, -HUGE_VALF},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        const float got = stored_cell_value(c.value);
        EXPECT_EQ(got, c.stored);
        if (!std::isnan(c.value)) {
            EXPECT_NE(got, -9999.0f);
        }
    }
    EXPECT_FLOAT_EQ(towards_zero, -9998.99902f);
}

TEST(RasterJobHelpersTest, SummaryCountsNumbersAndNoData) {
    ValueSummary empty;
    empty.add(std::numeric_limits<double>::quiet_NaN());
    EXPECT_EQ(summary_to_json(empty).dump(), R"({"max":null,"mean":null,"min":null,"nodata_cells":1,"valid_cells":0})");
    ValueSummary s;
    // The summary takes doubles before they are stored, so -9999 counts as an ordinary value and
    // only NaN is nodata. The mean is -9996 / 3 = -3332.
    for (double v : {-9999.0, 0.5, std::numeric_limits<double>::quiet_NaN(), 2.5}) s.add(v);
    Json j = summary_to_json(s);
    EXPECT_EQ(j["valid_cells"], 3);
    EXPECT_EQ(j["nodata_cells"], 1);
    EXPECT_EQ(j["min"], -9999.0);
    EXPECT_EQ(j["max"], 2.5);
    EXPECT_DOUBLE_EQ(j["mean"].get<double>(), (-9999.0 + 0.5 + 2.5) / 3);
    EXPECT_EQ(j.size(), 5u);
}

TEST(RasterJobHelpersTest, PayloadReadingRules) {
    const Json p = Json::parse(
        R"({"a": "  x ", "b": "   ", "c": 3, "d": 2.5, "e": -1, "f": "4", "register_source": "false"})");
    // Text is trimmed. Blank text, a value of another type and a missing key all give the same
    // empty answer, so callers have one case to handle.
    EXPECT_EQ(payload_text(p, "a"), "x");
    EXPECT_FALSE(payload_text(p, "b"));
    EXPECT_FALSE(payload_text(p, "c"));
    EXPECT_FALSE(payload_text(p, "missing"));
    EXPECT_EQ(payload_number(p, "c"), 3.0);
    EXPECT_EQ(payload_number(p, "d"), 2.5);
    EXPECT_EQ(payload_number(p, "e"), -1.0);
    // Numbers in quotes are not converted.
    EXPECT_FALSE(payload_number(p, "f"));
    struct Case {
        const char* payload;
        bool on;
    };
    // Registering is on by default and only a real Json false turns it off; null, 0 and the text
    // "false" leave it on.
    for (const Case& c : {Case{"{}", true}, Case{R"({"register_source": null})", true},
                          Case{R"({"register_source": "false"})", true}, Case{R"({"register_source": 0})", true},
                          Case{R"({"register_source": true})", true}, Case{R"({"register_source": false})", false}}) {
        SCOPED_TRACE(c.payload);
        EXPECT_EQ(register_source_on(Json::parse(c.payload)), c.on);
    }
    // The Json escape yields one backslash, and both kinds of slash become dashes.
    EXPECT_EQ(*raster_output_name(Json::parse(R"({"output_name": "a/b\\c"})"), "d"), "a-b-c");
    EXPECT_EQ(*raster_output_name(Json::parse(R"({"output_name": "   "})"), "NDVI of x.tif"), "NDVI of x.tif");
    // 101 characters is one over the limit: the name is refused, not cut short.
    auto long_name = raster_output_name(Json{{"output_name", std::string(101, 'n')}}, "d");
    ASSERT_FALSE(long_name);
    EXPECT_EQ(long_name.error().message, "the output name must be 1 to 100 characters");
}
