// Tile styles from the tiles command's arguments, their stored form, palettes and colours.
#include <gtest/gtest.h>

#include <filesystem>

#include "kernel/json.h"
#include "kernel/testkit/testkit.h"
#include "modules/geo/geotiff.h"
#include "modules/geo/geotiff_style.h"
#include "tests/support/geotiff_fixture.h"
#include "tests/support/process.h"

namespace vuo {
namespace {

// Temporary folder for one test. A test declares it before its pictures, so reverse destruction
// drops the picture handles first and deletes the files behind them last.
struct StyleTestFolder {
    std::filesystem::path dir = make_temp_folder("vuo-geotiff-style-");
    ~StyleTestFolder() {
        // The error_code overload keeps a failed removal from throwing, which would end the
        // program because destructors are noexcept by default.
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    std::string file(const std::string& name) const { return (dir / name).string(); }
};

// Writes a fixture file, opens it again through open_picture and returns the handle. A failed open
// records a test failure and gives a null pointer, so the calling test carries on.
PicturePtr style_test_picture(const StyleTestFolder& tmp, const std::string& name, std::uint32_t bands,
                              std::function<double(std::uint32_t, std::uint32_t, std::uint32_t)> value = {},
                              std::optional<std::string> nodata = {}) {
    testing::FixtureSpec spec;
    spec.bands = bands;
    // In TIFF, photometric 2 means RGB and 1 means that zero is black. Three or four bands get 2,
    // one or two bands get 1.
    spec.photometric = bands >= 3 ? 2 : 1;
    // An empty std::function throws when called, so the spec keeps its own generator unless the
    // caller passes one.
    if (value) spec.value = value;
    spec.nodata = nodata;
    testing::write_geotiff(tmp.file(name), spec);
    auto pic = open_picture(tmp.file(name));
    EXPECT_TRUE(pic) << pic.error().message;
    return pic ? *pic : nullptr;
}

Json style_test_json(const char* text) { return Json::parse(text); }

}  // namespace

// Runs a table of arguments through style_from_args, then checks palette names and the choice of
// ranges. A case with an empty error text must succeed; any other must fail with exactly that
// text.
TEST(GeoTiffStyle, ArgumentsToStyles) {
    StyleTestFolder tmp;
    // Samples run from 10 to 59, the limits that the automatic one-band range must find further
    // down.
    auto one = style_test_picture(tmp, "one.tif", 1, [](auto, auto c, auto r) { return double(10 + (c + r) % 50); });
    auto two = style_test_picture(tmp, "two.tif", 2);
    auto four = style_test_picture(tmp, "four.tif", 4);
    // Samples stay within 100 to 119, so a range of (0, 255) can't have come from the data.
    auto rgb = style_test_picture(tmp, "rgb.tif", 3, [](auto, auto c, auto) { return double(100 + c % 20); });
    struct Case {
        const char* name;
        PicturePtr pic;
        const char* args;
        std::vector<std::uint32_t> bands;
        std::string error;
    };
    const std::string bad_class =
        "a class is not written correctly: each class needs a `value` (the number in the picture), a `name` and a "
        "`color` such as #2b83ba";
    // Arguments count bands from 1 and styles from 0: {"bands":2} is expected as {1}. The fourth
    // column holds the 0-based form and stays empty for refused cases.
    std::vector<Case> cases = {
        {"one band by default", one, "{}", {0}, ""},
        {"two bands paint the first", two, "{}", {0}, ""},
        {"four bands paint three", four, "{}", {0, 1, 2}, ""},
        {"a single number", four, R"({"bands":2})", {1}, ""},
        {"a band text", four, R"({"bands":["band2"]})", {1}, ""},
        {"null bands", four, R"({"bands":null,"stretch":null})", {0, 1, 2}, ""},
        {"two bands", four, R"({"bands":[1,2]})", {}, "choose one band, or three bands for red, green and blue"},
        {"a fraction", four, R"({"bands":[1.5]})", {}, "bands must be band numbers such as [1, 2, 3]"},
        {"a missing band", four, R"({"bands":[5]})", {}, "the picture has no band \"5\" (it has 4 bands: 1, 2, 3, 4)"},
        {"stretch reversed", one, R"({"stretch":[3000,0]})", {}, "the stretch must be two numbers, the lowest first: [min, max]"},
        {"stretch of three", one, R"({"stretch":[0,1,2]})", {}, "the stretch must be two numbers, the lowest first: [min, max]"},
        {"viridis", one, R"({"palette":" VIRIDIS "})", {0}, ""},
        {"purple", one, R"({"palette":"purple"})", {}, "the palette must be \"gray\" or \"viridis\""},
        {"negative class", one, R"({"classes":[{"value":-1,"color":"#2b83ba"}]})", {}, bad_class},
        {"fraction class", one, R"({"classes":[{"value":1.0,"color":"#2b83ba"}]})", {}, bad_class},
        {"colour without #", one, R"({"classes":[{"value":1,"color":"2b83ba"}]})", {}, bad_class},
        {"classes not a list", one, R"({"classes":{"value":1}})", {},
         "`classes` must be a list of up to 255 classes: each class needs a `value` (the number in the picture), a "
         "`name` and a `color` such as #2b83ba"},
        {"classes with three bands", four, R"({"classes":[{"value":1,"color":"#2b83ba"}]})", {},
         "classes colour a single band: choose one band, such as [1]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = style_from_args(c.pic, style_test_json(c.args));
        if (!c.error.empty()) {
            ASSERT_FALSE(s);
            EXPECT_EQ(s.error().kind, ErrorKind::invalid);
            EXPECT_EQ(s.error().message, c.error);
            continue;
        }
        ASSERT_TRUE(s) << s.error().message;
        EXPECT_EQ(s->style.bands, c.bands);
        EXPECT_EQ(s->stats.size(), c.bands.size());
        // Statistics keep the 1-based number that users see, so style band 1 is reported as band
        // 2.
        EXPECT_EQ(s->stats[0]["band"], c.bands[0] + 1);
    }
    // Palette names are trimmed and matched in any case, both spellings of grey are accepted, and
    // empty text falls back to gray.
    EXPECT_EQ(parse_palette(" VIRIDIS ").value(), Palette::viridis);
    EXPECT_EQ(parse_palette("GREY").value(), Palette::gray);
    EXPECT_EQ(parse_palette("grayscale").value(), Palette::gray);
    EXPECT_EQ(parse_palette("").value(), Palette::gray);

    // Automatic ranges: three u8 bands are (0, 255) whatever the data, one band its min and max.
    auto r3 = style_from_args(rgb, Json::object());
    ASSERT_TRUE(r3);
    for (const auto& r : r3->style.ranges) EXPECT_EQ(r, (std::pair<double, double>{0, 255}));
    auto r1 = style_from_args(one, Json::object());
    ASSERT_TRUE(r1);
    EXPECT_EQ(r1->style.ranges[0], (std::pair<double, double>{10, 59}));
    // With 0 as nodata just one sample is left, so minimum and maximum are both 5. The range is
    // widened to (5, 6), as a stretch of no width would divide by zero.
    auto single = style_test_picture(tmp, "five.tif", 1, [](auto, auto c, auto r) { return c == 3 && r == 3 ? 5.0 : 0.0; }, "0");
    auto r5 = style_from_args(single, Json::object());
    ASSERT_TRUE(r5) << r5.error().message;
    EXPECT_EQ(r5->style.ranges[0], (std::pair<double, double>{5, 6}));
    // Here every sample equals the nodata value, so there is nothing to take a range from and the
    // style is refused.
    auto none = style_test_picture(tmp, "none.tif", 1, [](auto, auto, auto) { return 0.0; }, "0");
    auto empty = style_from_args(none, Json::object());
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message, "This picture has no data to show: every sampled pixel is empty.");
    // Three bands of another type stretch from p2 to p98.
    BandStats wide;
    // Percentiles differ from minimum and maximum, so the result shows which pair was chosen.
    wide.count = 100;
    wide.min = 0;
    wide.max = 1000;
    wide.p2 = 20;
    wide.p98 = 980;
    EXPECT_EQ(stretch_ranges(std::nullopt, {wide, wide, wide}, SampleType::u16, 3)[0], (std::pair<double, double>{20, 980}));
    // An 8-bit type with three bands takes its whole type range, -128 to 127 for i8, and ignores
    // the statistics.
    EXPECT_EQ(stretch_ranges(std::nullopt, {wide, wide, wide}, SampleType::i8, 3)[0], (std::pair<double, double>{-128, 127}));
    // Statistics without samples give (0, 1), again a range with some width.
    EXPECT_EQ(stretch_ranges(std::nullopt, {BandStats{}}, SampleType::f32, 1)[0], (std::pair<double, double>{0, 1}));
    // An explicit stretch wins over both the statistics and the sample type.
    EXPECT_EQ(stretch_ranges(std::pair<double, double>{3, 4}, {wide}, SampleType::u8, 1)[0], (std::pair<double, double>{3, 4}));
}

// Checks the limit on classes, then that a style survives being written and read back, and finally
// which stored forms are refused and which entries are dropped.
TEST(GeoTiffStyle, ClassesAndStoredForm) {
    StyleTestFolder tmp;
    auto one = style_test_picture(tmp, "c.tif", 1, [](auto, auto c, auto) { return double(c % 3); });
    Json classes = Json::array();
    // Makes 256 entries, one above the limit. They have no name, and their colours are in upper
    // case for the checks below.
    for (int i = 0; i < 256; ++i) classes.push_back({{"value", i}, {"color", "#2B83BA"}});
    Json args = {{"classes", classes}};
    auto refused = style_from_args(one, args);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message,
              "`classes` must be a list of up to 255 classes: each class needs a `value` (the number in the picture), "
              "a `name` and a `color` such as #2b83ba");
    // Index 255 is the last entry; without it the values 0 to 254 remain, exactly the 255 allowed.
    args["classes"].erase(255);
    auto ok = style_from_args(one, args);
    ASSERT_TRUE(ok) << ok.error().message;
    ASSERT_EQ(ok->style.classes.size(), 255u);
    // A class without a name is called by its value, so value 7 becomes "7".
    EXPECT_EQ(ok->style.classes[7].name, "7");
    EXPECT_EQ(ok->style.classes[7].color, (Rgb{0x2b, 0x83, 0xba}));

    Json stored = write_tile_style(ok->style);
    // The colour is kept as three bytes, so it is written in lower case whatever the case of the
    // argument.
    EXPECT_EQ(stored["classes"][7]["color"], "#2b83ba");
    // Going through text proves that the style survives serialisation and not just a copy of the
    // JSON tree.
    auto back = read_tile_style(Json::parse(stored.dump()));
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, ok->style);
    TileStyle plain{{0, 1, 2}, {{0, 255}, {1, 2}, {-3.5, 7}}, Palette::viridis, {}};
    Json plain_stored = write_tile_style(plain);
    // An empty class list is left out when writing and read back as empty, which keeps the two
    // styles equal.
    EXPECT_FALSE(plain_stored.contains("classes"));
    EXPECT_EQ(read_tile_style(plain_stored).value(), plain);

    // In order: two bands, fewer bands than ranges, ranges that are not a list, no bands, no
    // object at all, and classes on three bands. They share one message.
    for (const char* bad : {R"({"bands":[0,1],"ranges":[[0,1],[0,1]]})", R"({"bands":[0],"ranges":[[0,1],[0,1]]})",
                            R"({"bands":[0],"ranges":"x"})", R"({"ranges":[[0,1]]})", "[]",
                            R"({"bands":[0,1,2],"ranges":[[0,1],[0,1],[0,1]],"classes":[{"value":1,"color":"#000000"}]})"}) {
        SCOPED_TRACE(bad);
        auto r = read_tile_style(Json::parse(bad));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, "the tile link holds a style that cannot be read");
    }
    // Entries that are not band numbers or ranges are skipped, not refused.
    auto skipped = read_tile_style(Json::parse(R"({"bands":[-1,"x",2],"ranges":[[0,"a"],[1,2,3]]})"));
    ASSERT_TRUE(skipped);
    // One band and one range survive, so their counts still match. [0,"a"] is dropped, while
    // [1,2,3] is read by its first two numbers as (1, 2).
    EXPECT_EQ(skipped->bands, std::vector<std::uint32_t>{2});
    EXPECT_EQ(skipped->ranges[0], (std::pair<double, double>{1, 2}));
    // Unlike a bad list entry, an unknown palette refuses the whole style.
    EXPECT_FALSE(read_tile_style(Json::parse(R"({"bands":[0],"ranges":[[0,1]],"palette":"pink"})")));

    EXPECT_EQ(parse_hex_colour(" #A0b1C2 "), (Rgb{0xa0, 0xb1, 0xc2}));
    // These lack the #, have five digits, have seven characters, hold a letter outside hex, or are
    // empty.
    for (const char* bad : {"2b83ba", "#2b83b", "#2b83bag", "#2b83bz", ""}) EXPECT_FALSE(parse_hex_colour(bad)) << bad;

    RampTable v = ramp_table(Palette::viridis);
    // Both ends and the middle pin the table's direction and scale; the gray ramp maps a level to
    // itself, so 77 gives (77, 77, 77).
    EXPECT_EQ(v[0], (Rgb{68, 1, 84}));
    EXPECT_EQ(v[128], (Rgb{33, 144, 141}));
    EXPECT_EQ(v[255], (Rgb{253, 231, 37}));
    EXPECT_EQ(ramp_table(Palette::gray)[77], (Rgb{77, 77, 77}));
}

// Runs the same parsing through the vuo_picture_probe program, which must be built next to the vuo
// binary. Refusals are expected as exit code 2 with an "Error: " line on stderr.
TEST(GeoTiffStyle, ProbeRefusals) {
    StyleTestFolder tmp;
    testing::FixtureSpec spec;
    spec.bands = 4;
    spec.photometric = 2;
    testing::write_geotiff(tmp.file("f.tif"), spec);
    std::string P = testing::shell_quote(
        (std::filesystem::path(testing::vuo_binary()).parent_path() / "vuo_picture_probe").string());
    std::string f = testing::shell_quote(tmp.file("f.tif"));
    // Surrounding spaces and the word "band" are accepted; band 3 comes back as index 2.
    auto band = testing::run_shell(P + " band " + f + " ' band 3 '");
    EXPECT_EQ(band.out, "{\"band\":2}\n");
    auto five = testing::run_shell(P + " band " + f + " 5");
    EXPECT_EQ(five.exit, 2);
    EXPECT_EQ(five.err, "Error: the picture has no band \"5\" (it has 4 bands: 1, 2, 3, 4)\n");
    auto two = testing::run_shell(P + " style " + f + " '{\"bands\":[1,2]}'");
    EXPECT_EQ(two.exit, 2);
    EXPECT_EQ(two.err, "Error: choose one band, or three bands for red, green and blue\n");
    auto ok = testing::run_shell(P + " style " + f + " '{\"bands\":[4],\"stretch\":[0,9]}'");
    ASSERT_EQ(ok.exit, 0) << ok.err;
    Json j = Json::parse(ok.out);
    EXPECT_EQ(j["style"]["bands"], Json::array({3}));
    EXPECT_EQ(j["style"]["ranges"], Json::parse("[[0.0, 9.0]]"));
    EXPECT_EQ(j["stats"][0]["band"], 4);
}

}  // namespace vuo
