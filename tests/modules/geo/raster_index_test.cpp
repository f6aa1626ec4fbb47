// Spectral index texts turned into band positions, and the normalised difference itself.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "modules/geo/raster_index.h"

using namespace vuo;

// Checks index_formula against a table of texts, band name objects and band counts, then
// normalised_difference on plain numbers. A text is trimmed at its ends and lower-cased, its two
// roles become bands by number or by name, and the result is a label with two positions or a
// refusal. The table is walked by one loop, which splits on whether a row carries a label.
TEST(IndexFormulaTest, TextsGiveBandsOrTheirMessage) {
    // Texts and band_names count bands from 1, while first and second count from 0: with red 3 and
    // nir 4, ndvi gives first 3 and second 2. A null message stands for the refusal of an unknown
    // index, which is built in the loop.
    struct Case {
        const char* text;
        const char* band_names;  // JSON text
        std::size_t bands;
        const char* label;  // empty: refused
        std::size_t first, second;
        const char* message;
    };
    const std::string unknown_tail =
        "\" is not known. Use ndvi, ndwi, or nd(first,second) such as nd(nir,red) for (first - second) / "
        "(first + second)";
    // Rows pin how a role is read. Digits with an optional plus are a number, so 0 is refused as a
    // band out of range, while -1 and a number too long to hold are looked up as names. The split
    // is at the first comma: nd(1,2,3) asks for a band called "2,3". Spaces around a role are
    // skipped for the lookup but stay in the label.
    const Case cases[] = {
        {" NDVI ", R"({"red": 3, "nir": 4})", 4, "ndvi", 3, 2, ""},
        {"ndwi", R"({"green": 2, "nir": 4})", 4, "ndwi", 1, 3, ""},
        {" NdVi ", R"({"red": 3, "nir": 4})", 4, "ndvi", 3, 2, ""},
        {"nd(+2,3)", "null", 4, "nd(+2,3)", 1, 2, ""},
        // Only whole JSON numbers name a band: 4.0, "4" and a key with capitals do not.
        {"ndvi", R"({"red": 3, "nir": 4.0})", 4, "", 0, 0,
         "the index ndvi needs a band called \"nir\". Say which band it is, for example band_names {\"nir\": 3}"},
        {"ndvi", R"({"red": 3, "nir": "4"})", 4, "", 0, 0,
         "the index ndvi needs a band called \"nir\". Say which band it is, for example band_names {\"nir\": 3}"},
        {"ndvi", R"({"red": 3, "NIR": 4})", 4, "", 0, 0,
         "the index ndvi needs a band called \"nir\". Say which band it is, for example band_names {\"nir\": 3}"},
        {"nd(1,2)", "null", 1, "", 0, 0, "the index nd(1,2) uses band 2, but the picture has 1 band"},
        {"nd(nir,red,blue)", R"({"red": 3, "nir": 4})", 4, "", 0, 0,
         "the index nd(nir,red,blue) needs a band called \"red,blue\". Say which band it is, for example "
         "band_names {\"red,blue\": 3}"},
        {"ndvi2", "null", 4, "", 0, 0, nullptr},
        {"nd(nir)", "null", 4, "", 0, 0, nullptr},
        {"nd(nir,red", "null", 4, "", 0, 0, nullptr},
        {"nd(4, 3)", "null", 4, "nd(4, 3)", 3, 2, ""},
        {"ND( +1 ,Swir )", R"({"swir": 2})", 2, "nd( +1 ,swir )", 0, 1, ""},
        {"nd(nir,red)", "null", 4, "", 0, 0,
         "the index nd(nir,red) needs a band called \"nir\". Say which band it is, for example band_names "
         "{\"nir\": 3}"},
        {"ndvi", R"({"red": 3, "nir": 9})", 4, "", 0, 0, "the index ndvi uses band 9, but the picture has 4 bands"},
        {"nd(0,1)", "null", 1, "", 0, 0, "the index nd(0,1) uses band 0, but the picture has 1 band"},
        // Keys are matched exactly against the lower-cased role.
        {"nd(Red,1)", R"({"Red": 1})", 2, "", 0, 0,
         "the index nd(red,1) needs a band called \"red\". Say which band it is, for example band_names "
         "{\"red\": 3}"},
        {"nd(-1,2)", "null", 2, "", 0, 0,
         "the index nd(-1,2) needs a band called \"-1\". Say which band it is, for example band_names "
         "{\"-1\": 3}"},
        {"nd(1,2,3)", "null", 3, "", 0, 0,
         "the index nd(1,2,3) needs a band called \"2,3\". Say which band it is, for example band_names "
         "{\"2,3\": 3}"},
        {"nd(99999999999999999999,1)", "null", 3, "", 0, 0,
         "the index nd(99999999999999999999,1) needs a band called \"99999999999999999999\". Say which band it "
         "is, for example band_names {\"99999999999999999999\": 3}"},
        {"ndvi", R"({"red": -1, "nir": 1})", 2, "", 0, 0,
         "the index ndvi needs a band called \"red\". Say which band it is, for example band_names {\"red\": 3}"},
        {" Savi ", "null", 4, "", 0, 0, nullptr},
        {"nd(12)", "null", 4, "", 0, 0, nullptr},
        {"nd()", "null", 4, "", 0, 0, nullptr},
    };
    for (const auto& c : cases) {
        // Names the text in a failure, since the rows share the same assertions.
        SCOPED_TRACE(c.text);
        auto r = index_formula(c.text, Json::parse(c.band_names), c.bands);
        if (*c.label) {
            ASSERT_TRUE(r) << r.error().message;
            EXPECT_EQ(r->label, c.label);
            EXPECT_EQ(r->first, c.first);
            EXPECT_EQ(r->second, c.second);
            continue;
        }
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, ErrorKind::invalid);
        // The unknown message quotes the text as it was given, so " Savi " keeps its spaces and
        // capitals; the other refusals show the trimmed, lower-cased form.
        auto expected = c.message ? std::string(c.message) : "the index \"" + std::string(c.text) + unknown_tail;
        EXPECT_EQ(r.error().message, expected);
    }
}

TEST(IndexFormulaTest, NormalisedDifferenceHasNoValueWithoutOne) {
    // (3 - 1) / (3 + 1) = 0.5.
    EXPECT_DOUBLE_EQ(normalised_difference(3, 1), 0.5);
    // (-1 - 3) / (-1 + 3) = -2, so the result is not clamped to the range -1 to 1.
    EXPECT_DOUBLE_EQ(normalised_difference(-1, 3), -2.0);
    // The sum is zero while the difference is 4; plain division would give infinity, but the
    // answer has to be NaN.
    EXPECT_TRUE(std::isnan(normalised_difference(2, -2)));
    EXPECT_TRUE(std::isnan(normalised_difference(NAN, 1)));
    EXPECT_TRUE(std::isnan(normalised_difference(1, NAN)));
    EXPECT_TRUE(std::isnan(normalised_difference(0, 0)));
}
