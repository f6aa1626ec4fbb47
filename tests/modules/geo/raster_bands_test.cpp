// Band texts, band list items, a model's band numbers, and band statistics.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "kernel/json.h"
#include "modules/geo/raster_bands.h"

namespace vuo {
namespace {

// Checks how band texts and numbers turn into zero-based band indexes, and how band values turn
// into statistics and stretches. The pictures built here carry a band count and nothing else,
// which is enough for the parsing calls because they compare a band with that count. The reference
// tests go from plain text through JSON values to a model's band number, and compare the full
// wording of several refusals. The statistics test needs no picture and works on plain vectors.
Picture raster_bands_picture(std::uint32_t bands) {
    Picture p;
    p.bands = bands;
    return p;
}

}  // namespace

TEST(RasterBands, BandTexts) {
    Picture four = raster_bands_picture(4);
    struct Case {
        std::optional<std::string> text;
        std::optional<std::uint32_t> band;
    };
    // People count bands from 1 and the result counts from 0, so "3" gives 2. No text or blank
    // text means the first band, and the trimmed white space includes Unicode spaces. An empty
    // expected band marks a refusal: zero, signs other than a plus, decimals, a bare "band" and a
    // number too long to hold.
    for (const auto& c : std::vector<Case>{{"3", 2}, {" band 3 ", 2}, {"Band3", 2}, {"+3", 2}, {"03", 2}, {std::nullopt, 0},
                                           {"  ", 0}, {"\u00a0band 4\u2003", 3}, {"band", {}}, {"0", {}}, {"3.0", {}},
                                           {"-3", {}}, {"+", {}}, {"99999999999999999999999", {}}}) {
        SCOPED_TRACE(c.text.value_or("(none)"));
        auto r = parse_band_ref(four, c.text ? std::optional<std::string_view>(*c.text) : std::nullopt);
        ASSERT_EQ(bool(r), bool(c.band)) << (r ? "" : r.error().message);
        if (c.band) EXPECT_EQ(*r, *c.band);
        else EXPECT_EQ(r.error().kind, ErrorKind::invalid);
    }
    EXPECT_EQ(parse_band_ref(four, "5").error().message, "the picture has no band \"5\" (it has 4 bands: 1, 2, 3, 4)");
    // The message quotes the text after trimming but keeps its "Band" prefix and its capitals.
    EXPECT_EQ(parse_band_ref(four, " Band 7 ").error().message,
              "the picture has no band \"Band 7\" (it has 4 bands: 1, 2, 3, 4)");
    EXPECT_EQ(parse_band_ref(raster_bands_picture(1), "2").error().message,
              "the picture has no band \"2\" (it has 1 band: 1)");

    EXPECT_EQ(*band_ref_from_json(four, Json(2)), 1u);
    EXPECT_EQ(*band_ref_from_json(four, Json("band2")), 1u);
    for (const Json& bad : {Json(1.5), Json(-1), Json(true), Json(nullptr), Json::array({1}), Json::object()}) {
        SCOPED_TRACE(bad.dump());
        auto r = band_ref_from_json(four, bad);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, "bands must be band numbers such as [1, 2, 3]");
    }
    EXPECT_EQ(band_ref_from_json(four, Json(9)).error().message,
              "the picture has no band \"9\" (it has 4 bands: 1, 2, 3, 4)");
    // A model's number also counts from 1, so 4 gives index 3, the last of four bands.
    EXPECT_EQ(*model_band_ref(four, 4), 3u);
    EXPECT_EQ(model_band_ref(four, 5).error().message,
              "The model reads band 5, but has no band \"5\" (it has 4 bands: 1, 2, 3, 4)");
}

TEST(RasterBands, StatisticsAndStretch) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<double> values;
    // The values run downwards with NaN mixed in, so right answers need both sorting and skipping
    // of NaN. Sorted, 1 to 101 stand at indexes 0 to 100: 2 percent is index 2, value 3, and 98
    // percent is index 98, value 99.
    for (int i = 101; i >= 1; --i) {
        values.push_back(i);
        if (i % 10 == 0) values.push_back(nan);
    }
    BandStats s = band_stats(values);
    EXPECT_EQ(s.count, 101u);
    EXPECT_EQ(*s.min, 1);
    EXPECT_EQ(*s.max, 101);
    EXPECT_EQ(*s.mean, 51);
    EXPECT_EQ(*s.p2, 3);
    EXPECT_EQ(*s.p98, 99);
    BandStats none = band_stats({nan, nan});
    EXPECT_EQ(none.count, 0u);
    EXPECT_FALSE(none.min || none.max || none.mean || none.p2 || none.p98);
    // Infinities count and sort to the ends; the finite extremes are kept beside them.
    BandStats inf = band_stats({INFINITY, 3, -INFINITY, 5});
    EXPECT_EQ(inf.count, 4u);
    EXPECT_EQ(*inf.min, -INFINITY);
    EXPECT_EQ(*inf.finite_min, 3);
    EXPECT_EQ(*inf.finite_max, 5);
    auto list = band_stats_list({values, {nan}});
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1].count, 0u);
    // A stretch is a start and a width. No values give 0 and 1, a constant band gets width 1
    // instead of 0, and the long list gives 99 - 3 = 96 from its percentiles.
    auto stretch = band_stretch({{}, {7, 7, 7}, values});
    ASSERT_EQ(stretch.size(), 3u);
    EXPECT_EQ(stretch[0], (std::pair<double, double>{0, 1}));
    EXPECT_EQ(stretch[1], (std::pair<double, double>{7, 1}));
    EXPECT_EQ(stretch[2], (std::pair<double, double>{3, 96}));
}

}  // namespace vuo
