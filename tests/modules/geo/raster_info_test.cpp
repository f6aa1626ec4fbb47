// The raster information, preview and value commands on the kit's real engine: grid files and pictures, the
// handlers' own readings of their arguments, and the declarations the catalogue shows.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>

#include "kernel/files/file_store.h"
#include "kernel/ops/ops.h"
#include "kernel/registry/commands.h"
#include "kernel/testkit/testkit.h"
#include "modules/geo/raster.h"
#include "modules/register_modules.h"
#include "tests/support/geotiff_fixture.h"

using namespace vuo;
using namespace vuo::testing;

namespace {

// Exercises the raster information, preview and value commands inside the test process, on small
// grids and on TIFF pictures written from a FixtureSpec. RinfoKit starts an engine, stores files
// as an administrator and returns their ids. Calls through execute_command pass the argument check
// first, while direct calls to the handlers skip it to show how they read odd arguments
// themselves. The last tests compare the declarations and the order in which register_geo adds the
// commands.
const char* const kRinfoNir =
    "ncols 4\nnrows 3\nxllcorner 10\nyllcorner 20\ncellsize 0.5\nNODATA_value -9999\n0.5 0.6 0.7 0.8\n0 0.2 -9999 "
    "0.4\n0.9 1 0.3 0.5\n";

// A 1000 × 10 grid whose value in every row is the column number, and a 50 × 40 one of its cell numbers.
std::string rinfo_line_grid() {
    // With cells of 0.001 the grid covers 0 to 1 in longitude and 0 to 0.01 in latitude.
    std::string asc = "ncols 1000\nnrows 10\nxllcorner 0\nyllcorner 0\ncellsize 0.001\n";
    for (int r = 0; r < 10; ++r) {
        for (int c = 0; c < 1000; ++c) asc += std::to_string(c) + (c + 1 < 1000 ? " " : "\n");
    }
    return asc;
}

// The order of the fields matters: admin is built from kit, so kit has to be declared before it.
// The temporary folder only holds pictures on their way into the store and is removed with the
// struct.
struct RinfoKit {
    TestKit kit = start_test_kit();
    Context admin = kit_admin_context(kit);
    std::filesystem::path dir = make_temp_folder("vuo-raster-info-");
    ~RinfoKit() { std::filesystem::remove_all(dir); }

    std::string upload(const std::string& name, const std::string& bytes) {
        // A failed store is reported but does not stop the test; the empty id then makes the next
        // command fail as well.
        auto doc = store_file_bytes(admin, name, "", bytes, "upload");
        EXPECT_TRUE(doc) << doc.error().message;
        return doc ? doc->id : "";
    }
    // The fixture writer needs a real path, so the picture goes to the temporary folder first and
    // its bytes are then stored like any upload.
    std::string picture(const std::string& name, const FixtureSpec& spec) {
        std::string path = (dir / name).string();
        write_geotiff(path, spec);
        return upload(name, read_file_bytes(path));
    }
    // Takes the route with the argument check. Tests that need a wrong type to reach a handler
    // call raster_preview, raster_value or raster_info directly.
    Result<Json> run(const char* command, const Json& args) { return execute_command(admin, command, args); }
};

// A 16-bit picture whose top left pixel corner is tied to 500000, 4001000. Pixel size and
// coordinate system are not set here, so the tests that expect 10 metres and EPSG:32633 rest on
// the defaults of FixtureSpec.
FixtureSpec rinfo_utm(std::uint32_t w, std::uint32_t h) {
    FixtureSpec s;
    s.width = w;
    s.height = h;
    s.bits = 16;
    s.tiepoints = {0, 0, 0, 500000, 4001000, 0};
    // A constant value keeps min, max and mean at 500 whichever pixels the sample takes.
    s.value = [](std::uint32_t, std::uint32_t, std::uint32_t) { return 500.0; };
    return s;
}

TEST(RasterInfoTest, GridFiguresCoverEveryCell) {
    RinfoKit k;
    std::string nir = k.upload("nir.asc", kRinfoNir);
    // The eleven cells with a value add up to 5.9, which gives the mean 5.9 / 11; the box runs
    // from 10 to 10 + 4 × 0.5 = 12 and from 20 to 20 + 3 × 0.5 = 21.5.
    const Json want = Json::parse(
        R"({"bands":["value"],"bbox":[10,20,12,21.5],"cell_size":0.5,"format":"ascii","height":3,"nodata":-9999,)"
        R"("stats":{"count":11,"max":1,"mean":0.5363636363636364,"min":0},"width":4})");
    auto info = k.run("geo.raster_info", {{"file", nir}});
    ASSERT_TRUE(info) << info.error().message;
    EXPECT_EQ(*info, want);
    // "stats" is a picture's switch: a grid still answers its figures.
    auto no_stats = k.run("geo.raster_info", {{"file", nir}, {"stats", false}});
    ASSERT_TRUE(no_stats);
    EXPECT_EQ(*no_stats, want);
    auto band = k.run("geo.raster_info", {{"file", nir}, {"band", "b"}});
    ASSERT_FALSE(band);
    EXPECT_EQ(band.error().message, "the grid has no band named \"b\" (it has: value)");

    // The text names b before a, but the answer lists the bands by name. Without a band argument
    // the first of that list is used, so the figures below are those of a.
    std::string two = k.upload("two.grid.json",
                               R"({"format":"vuo-grid","width":2,"height":1,"bbox":[0,0,2,1],)"
                               R"("bands":{"b":[5,6],"a":[1,null]}})");
    auto json_grid = k.run("geo.raster_info", {{"file", two}});
    ASSERT_TRUE(json_grid) << json_grid.error().message;
    EXPECT_EQ((*json_grid)["bands"], Json::array({"a", "b"}));
    EXPECT_EQ((*json_grid)["format"], "json");
    EXPECT_EQ((*json_grid)["nodata"], nullptr);
    // Band a holds 1 and null. The null is not counted, so the count is 1 and the mean stays 1
    // instead of being halved.
    EXPECT_EQ((*json_grid)["stats"], (Json{{"count", 1}, {"max", 1.0}, {"mean", 1.0}, {"min", 1.0}}));
    auto band_b = k.run("geo.raster_info", {{"file", two}, {"band", "b"}});
    ASSERT_TRUE(band_b);
    // (5 + 6) / 2 = 5.5.
    EXPECT_EQ((*band_b)["stats"]["mean"], 5.5);
    // Grid band names are matched exactly.
    EXPECT_FALSE(k.run("geo.raster_info", {{"file", two}, {"band", " b"}}));
}

TEST(RasterInfoTest, GridPreviewsAverageBlocksOfCells) {
    RinfoKit k;
    std::string line = k.upload("line.asc", rinfo_line_grid());
    auto p = k.run("geo.raster_preview", {{"file", line}, {"max_size", 100}});
    ASSERT_TRUE(p) << p.error().message;
    EXPECT_EQ((*p)["width"], 100);
    EXPECT_EQ((*p)["height"], 1);
    EXPECT_EQ((*p)["bbox"], Json::parse("[0,0,1,0.01]"));
    EXPECT_EQ((*p)["nodata"], nullptr);
    // Min and max describe the averaged preview cells, not the grid: the cells run from 0 to 999,
    // the averages from 4.5 to 994.5.
    EXPECT_EQ((*p)["min"], 4.5);
    EXPECT_EQ((*p)["max"], 994.5);
    ASSERT_EQ((*p)["values"].size(), 1u);
    ASSERT_EQ((*p)["values"][0].size(), 100u);
    // Preview cell j averages columns 10j to 10j + 9 over all ten rows; for j = 3 that is 30 to
    // 39, which gives 34.5.
    for (int j = 0; j < 100; ++j) EXPECT_EQ((*p)["values"][0][j], 10.0 * j + 4.5) << j;

    struct Size {
        Json max_size;
        int width, height;
    };
    // max_size is held between 1 and 256. The shorter side keeps the proportion, rounded and never
    // below 1: 256 × 10 / 1000 = 2.56 gives 3, and 128 × 10 / 1000 = 1.28 gives 1. A whole number
    // written as 100.0 counts as 100, while 2.5 and "64" fall back to 128.
    const Size sizes[] = {{0, 1, 1}, {-5, 1, 1}, {1000, 256, 3}, {nullptr, 128, 1}, {2.5, 128, 1}, {"64", 128, 1}, {100.0, 100, 1}};
    for (const auto& s : sizes) {
        Json args = {{"file", line}};
        // The null row stands for a missing argument, so the key is left out instead of being sent
        // as null.
        if (!s.max_size.is_null()) args["max_size"] = s.max_size;
        // Called directly, so a fraction or a text reaches the handler and counts as absent.
        auto got = raster_preview(k.admin, args);
        ASSERT_TRUE(got) << s.max_size.dump();
        EXPECT_EQ((*got)["width"], s.width) << s.max_size.dump();
        EXPECT_EQ((*got)["height"], s.height) << s.max_size.dump();
        // A single preview cell averages the whole grid: columns 0 to 999 give 499.5.
        if (s.width == 1) {
            EXPECT_EQ((*got)["values"], Json::parse("[[499.5]]"));
        }
    }

    // One grid cell per preview cell when the grid is small enough; cells without a value are null.
    std::string asc = "ncols 50\nnrows 40\nxllcorner 0\nyllcorner 0\ncellsize 1\nNODATA_value -1\n";
    // Each cell holds r × 50 + c, so a swapped row or column would show. Only row 3, column 7 gets
    // the nodata value.
    for (int r = 0; r < 40; ++r)
        for (int c = 0; c < 50; ++c) asc += (r == 3 && c == 7 ? std::string("-1") : std::to_string(r * 50 + c)) + (c < 49 ? " " : "\n");
    // The limit of 256 is above both sides, and a preview is not enlarged, so it keeps 50 by 40
    // cells.
    auto small = k.run("geo.raster_preview", {{"file", k.upload("small.asc", asc)}, {"max_size", 256}});
    ASSERT_TRUE(small);
    EXPECT_EQ((*small)["width"], 50);
    EXPECT_EQ((*small)["height"], 40);
    EXPECT_EQ((*small)["values"][0][0], 0.0);
    // The last cell is 39 × 50 + 49 = 1999.
    EXPECT_EQ((*small)["values"][39][49], 1999.0);
    EXPECT_EQ((*small)["values"][3][7], nullptr);
    EXPECT_EQ((*small)["nodata"], -1.0);
}

TEST(RasterInfoTest, GridValuesTakeTheEasternAndSouthernEdgeLines) {
    RinfoKit k;
    std::string nir = k.upload("nir.asc", kRinfoNir);
    struct Case {
        const char* name;
        Json lon, lat, want;
    };
    const Json none = {{"col", nullptr}, {"row", nullptr}, {"value", nullptr}};
    // Columns count from the west and rows from the north. At the south-east corner the division
    // gives column 4 and row 3, both one past the end, and the edge lines are taken into column 3
    // and row 2. One step further east there is no cell.
    const Case cases[] = {
        {"eastern edge", 12, 21, {{"col", 3}, {"row", 1}, {"value", 0.4}}},
        {"nodata cell", 11.25, 20.75, {{"col", 2}, {"row", 1}, {"value", nullptr}}},
        {"north-west corner", 10, 21.5, {{"col", 0}, {"row", 0}, {"value", 0.5}}},
        {"south-east corner", 12, 20, {{"col", 3}, {"row", 2}, {"value", 0.5}}},
        {"east of the grid", 13, 21, none},
        {"a text longitude", "x", 21, none},
    };
    for (const auto& c : cases) {
        // Called directly because the argument check would refuse a text longitude. The handler
        // itself treats it as a place without a cell and answers nulls, not an error.
        auto got = raster_value(k.admin, {{"file", nir}, {"lon", c.lon}, {"lat", c.lat}});
        ASSERT_TRUE(got) << c.name << ": " << got.error().message;
        EXPECT_EQ(*got, c.want) << c.name;
    }
    // A missing latitude is read the same way as an unusable one.
    auto missing = raster_value(k.admin, {{"file", nir}, {"lon", 11}});
    ASSERT_TRUE(missing);
    EXPECT_EQ(*missing, none);
}

TEST(RasterInfoTest, PictureFiguresComeFromTheSample) {
    RinfoKit k;
    // 3000 by 1000 pixels with no reduced images: wide enough to need overviews.
    std::string pic = k.picture("pic.tif", rinfo_utm(3000, 1000));
    auto info = k.run("geo.raster_info", {{"file", pic}});
    ASSERT_TRUE(info) << info.error().message;
    const Json& a = *info;
    EXPECT_EQ(a["format"], "geotiff");
    EXPECT_EQ(a["width"], 3000);
    EXPECT_EQ(a["height"], 1000);
    EXPECT_EQ(a["band_count"], 1);
    EXPECT_EQ(a["bands"], Json::array({"1"}));
    EXPECT_EQ(a["data_type"], "u16");
    EXPECT_EQ(a["crs"], "EPSG:32633");
    EXPECT_EQ(a["overviews"], 0);
    EXPECT_EQ(a["needs_overviews"], true);
    EXPECT_EQ(a["nodata"], nullptr);
    EXPECT_GT(a["stats"]["count"].get<std::uint64_t>(), 0u);
    EXPECT_EQ(a["stats"]["min"], 500.0);
    EXPECT_EQ(a["stats"]["max"], 500.0);
    EXPECT_EQ(a["stats"]["mean"], 500.0);
    EXPECT_EQ(a["stats"]["sampled"], true);
    ASSERT_EQ(a["bbox"].size(), 4u);
    // An easting of 500000 is the central meridian of UTM zone 33, which is 15 degrees east. The
    // wide tolerance is enough here, as the skew of the box in degrees is small.
    EXPECT_NEAR(a["bbox"][0].get<double>(), 15.0, 0.2);
    EXPECT_NEAR(a["bbox"][1].get<double>(), 36.0, 0.2);
    // cell_size is in degrees, the width of the box divided by the columns, whereas pixel_size_m
    // is on the ground in metres.
    EXPECT_NEAR(a["cell_size"].get<double>(), (a["bbox"][2].get<double>() - a["bbox"][0].get<double>()) / 3000, 1e-15);
    EXPECT_NEAR(a["pixel_size_m"].get<double>(), 10.0, 0.5);
    for (const char* note : {"acquired_at", "data_type_hint", "provider", "product"}) {
        // The notes must be present with a null value when the picture carries none, so a reader
        // of the answer can rely on the keys.
        EXPECT_TRUE(a.contains(note)) << note;
        EXPECT_EQ(a[note], nullptr) << note;
    }

    auto no_stats = k.run("geo.raster_info", {{"file", pic}, {"stats", false}});
    ASSERT_TRUE(no_stats);
    EXPECT_EQ((*no_stats)["stats"], nullptr);
    Json same = *info;
    // A picture's band may be written with spaces and the word "band"; it names the default band
    // here, so nothing in the answer may change.
    auto spaced = k.run("geo.raster_info", {{"file", pic}, {"band", " band 1 "}});
    ASSERT_TRUE(spaced);
    EXPECT_EQ(*spaced, same);
    auto band2 = k.run("geo.raster_info", {{"file", pic}, {"band", "2"}});
    ASSERT_FALSE(band2);
    EXPECT_EQ(band2.error().kind, ErrorKind::invalid);
    EXPECT_EQ(band2.error().message, "the picture has no band \"2\" (it has 1 band: 1)");
    // A "stats" that is not a boolean counts as asking for the figures.
    auto text_stats = raster_info(k.admin, {{"file", pic}, {"stats", "no"}});
    ASSERT_TRUE(text_stats);
    EXPECT_EQ((*text_stats)["stats"]["count"], a["stats"]["count"]);

    struct Level {
        const char* name;
        FixtureSpec spec;
        int overviews;
        bool needs;
    };
    FixtureSpec reduced = rinfo_utm(3000, 1000);
    reduced.images = {{1500, 500, 1, {}}};
    // The longer side decides, and 2048 is still fine: 2048 by 2048 needs no overviews, but 10 by
    // 2049 does. The 3000 wide picture is let off because it already holds one reduced image.
    const Level levels[] = {{"square.tif", rinfo_utm(2048, 2048), 0, false},
                            {"tall.tif", rinfo_utm(10, 2049), 0, true},
                            {"reduced.tif", reduced, 1, false}};
    for (const auto& l : levels) {
        auto got = k.run("geo.raster_info", {{"file", k.picture(l.name, l.spec)}, {"stats", false}});
        ASSERT_TRUE(got) << l.name << ": " << got.error().message;
        EXPECT_EQ((*got)["overviews"], l.overviews) << l.name;
        EXPECT_EQ((*got)["needs_overviews"], l.needs) << l.name;
    }
}

TEST(RasterInfoTest, PictureNodataNotesAndEmptySamples) {
    RinfoKit k;
    FixtureSpec nan = rinfo_utm(64, 64);
    // 32 bits with sample format 3 is the TIFF way to say floating point, reported as f32.
    nan.bits = 32;
    nan.format = 3;
    nan.nodata = "nan";
    auto nan_info = k.run("geo.raster_info", {{"file", k.picture("nan.tif", nan)}});
    ASSERT_TRUE(nan_info) << nan_info.error().message;
    // JSON has no NaN, so a nodata value of NaN is answered as null, the same as no nodata at all.
    EXPECT_EQ((*nan_info)["nodata"], nullptr);
    EXPECT_EQ((*nan_info)["data_type"], "f32");

    // Every sampled value is nodata: the figures are empty, not zero.
    FixtureSpec empty = rinfo_utm(64, 64);
    // Equals the constant value of the fixture, so no pixel is left to count.
    empty.nodata = "500";
    empty.gdal_metadata = "<GDALMetadata><Item name=\"PROVIDER\">Acme</Item><Item name=\"PRODUCT\">L2A</Item></GDALMetadata>";
    auto info = k.run("geo.raster_info", {{"file", k.picture("empty.tif", empty)}});
    ASSERT_TRUE(info) << info.error().message;
    EXPECT_EQ((*info)["nodata"], 500.0);
    // The count is 0 and the other figures are null, yet sampled stays true because the picture
    // was still read through a sample.
    EXPECT_EQ((*info)["stats"], (Json{{"count", 0}, {"max", nullptr}, {"mean", nullptr}, {"min", nullptr}, {"sampled", true}}));
    // The item names in the GDAL metadata are upper case; their texts come back under lower-case
    // keys.
    EXPECT_EQ((*info)["provider"], "Acme");
    EXPECT_EQ((*info)["product"], "L2A");
}

TEST(RasterInfoTest, PicturePreviewsAndValues) {
    RinfoKit k;
    FixtureSpec geo;
    geo.width = geo.height = 100;
    geo.geo_keys = geo_keys_geographic(4326);
    // 100 pixels of 0.01 degrees from 10 east, 50 north: the picture covers 10 to 11 in longitude
    // and 49 to 50 in latitude.
    geo.pixel_scale = {0.01, 0.01, 0};
    geo.tiepoints = {0, 0, 0, 10, 50, 0};
    geo.value = [](std::uint32_t, std::uint32_t, std::uint32_t) { return 7.0; };
    std::string pic = k.picture("geo.tif", geo);

    auto p = k.run("geo.raster_preview", {{"file", pic}, {"max_size", 10}});
    ASSERT_TRUE(p) << p.error().message;
    EXPECT_EQ((*p)["width"], 10);
    EXPECT_EQ((*p)["height"], 10);
    EXPECT_EQ((*p)["nodata"], nullptr);
    EXPECT_EQ((*p)["min"], 7.0);
    EXPECT_EQ((*p)["max"], 7.0);
    ASSERT_EQ((*p)["values"].size(), 10u);
    for (const auto& row : (*p)["values"]) EXPECT_EQ(row, Json(std::vector<double>(10, 7.0)));
    ASSERT_EQ((*p)["bbox"].size(), 4u);
    EXPECT_NEAR((*p)["bbox"][0].get<double>(), 10, 1e-9);
    EXPECT_NEAR((*p)["bbox"][3].get<double>(), 50, 1e-9);

    // The preview is read from the smallest level at least as large as it.
    FixtureSpec wide = rinfo_utm(1000, 500);
    // For a preview of 128 the 125 by 63 level is just too small, which leaves the 250 by 125 one.
    // The size of the answer follows the full picture: 128 × 500 / 1000 = 64.
    wide.images = {{500, 250, 1, {}}, {250, 125, 1, {}}, {125, 63, 1, {}}};
    auto levels = k.run("geo.raster_preview", {{"file", k.picture("wide.tif", wide)}, {"max_size", 128}});
    ASSERT_TRUE(levels) << levels.error().message;
    EXPECT_EQ((*levels)["width"], 128);
    EXPECT_EQ((*levels)["height"], 64);

    struct Case {
        const char* name;
        Json lon, lat, want;
    };
    const Json none = {{"col", nullptr}, {"row", nullptr}, {"value", nullptr}};
    // (10.505 - 10) / 0.01 = 50.5 falls in column 50, and (50 - 49.495) / 0.01 gives row 50.
    // Unlike a grid, a picture leaves out its eastern edge line, so longitude 11 has no pixel.
    const Case cases[] = {
        {"inside", 10.505, 49.495, {{"col", 50}, {"row", 50}, {"value", 7.0}}},
        {"the eastern edge is outside", 11, 49.5, none},
        {"far away", 0, 0, none},
        {"a text longitude", "x", 49.5, none},
    };
    for (const auto& c : cases) {
        auto got = raster_value(k.admin, {{"file", pic}, {"lon", c.lon}, {"lat", c.lat}});
        ASSERT_TRUE(got) << c.name << ": " << got.error().message;
        EXPECT_EQ(*got, c.want) << c.name;
    }

    // The copy keeps the constant 7, so naming 7 as nodata turns the whole picture into holes. The
    // place is still inside, so col and row are answered and only the value is null.
    FixtureSpec holes = geo;
    holes.nodata = "7";
    auto hole = k.run("geo.raster_value", {{"file", k.picture("holes.tif", holes)}, {"lon", 10.5}, {"lat", 49.5}});
    ASSERT_TRUE(hole);
    EXPECT_EQ(*hole, (Json{{"col", 50}, {"row", 50}, {"value", nullptr}}));
}

TEST(RasterInfoTest, HandlersReadTheFileThemselves) {
    RinfoKit k;
    for (const char* command : {"geo.raster_info", "geo.raster_preview", "geo.raster_value"}) {
        // The handler is taken from the registry and called without the argument check, which
        // would answer "must be an id" before the handler had a say.
        const Command* c = k.kit.engine->registry.command(command);
        ASSERT_TRUE(c) << command;
        for (const Json& file : {Json(""), Json(7), Json(nullptr)}) {
            Json args = {{"lon", 1}, {"lat", 1}};
            // Null means no file argument at all; the empty text and the number are passed on. All
            // three have to end in the same message.
            if (!file.is_null()) args["file"] = file;
            auto got = c->handler(k.admin, args);
            ASSERT_FALSE(got) << command << " " << file.dump();
            EXPECT_EQ(got.error().kind, ErrorKind::invalid);
            EXPECT_EQ(got.error().message, "choose a grid file") << command << " " << file.dump();
        }
    }
    // A file named like a picture that is not one, and a file of someone else's organisation.
    std::string fake = k.upload("fake.tif", "ncols 1\n");
    auto refused = k.run("geo.raster_info", {{"file", fake}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "This file is named like a TIFF picture but is not one. Check it and upload it again.");
    // The file belongs to the administrator's organisation. For another one the answer is not
    // found, not a missing permission.
    Context other = kit_org_context(k.kit, "Elsewhere");
    auto hidden = execute_command(other, "geo.raster_info", {{"file", k.upload("nir.asc", kRinfoNir)}});
    ASSERT_FALSE(hidden);
    EXPECT_EQ(hidden.error().kind, ErrorKind::not_found);
}

TEST(RasterInfoTest, DeclarationsAndWhoMayRunThem) {
    RinfoKit k;
    const char* const file_help = "A stored grid file (.asc or .grid.json) or GeoTIFF picture (.tif)";
    const char* const band_help = "Which band to use: its name, or its number for a GeoTIFF. The first one when empty";
    // A null default_value means the declaration has no default. Only stats and max_size have one.
    struct Arg {
        const char* name;
        const char* kind;
        bool required;
        Json default_value;
        const char* help;
    };
    struct Case {
        const char* name;
        const char* title;
        const char* help;
        std::vector<Arg> args;
    };
    const Case cases[] = {
        {"geo.raster_info", "Grid details",
         "Size, area covered, bands and basic numbers of a grid file or GeoTIFF picture. The numbers of a big picture "
         "come from a sample of it.",
         {{"file", "file", true, nullptr, file_help},
          {"band", "text", false, nullptr, band_help},
          {"stats", "bool", false, true, "Work out the basic numbers. Switch off to answer faster"}}},
        {"geo.raster_preview", "Grid preview", "A smaller copy of a grid, ready to paint on a map.",
         {{"file", "file", true, nullptr, file_help},
          {"max_size", "int", false, 128, "Most cells along the longer side, up to 256"},
          {"band", "text", false, nullptr, band_help}}},
        {"geo.raster_value", "Grid value at a place", "The value of the grid at a longitude and latitude.",
         {{"file", "file", true, nullptr, file_help},
          {"lon", "float", true, nullptr, "Longitude"},
          {"lat", "float", true, nullptr, "Latitude"},
          {"band", "text", false, nullptr, band_help}}},
    };
    for (const auto& c : cases) {
        auto d = ops_describe(k.admin, c.name);
        ASSERT_TRUE(d) << c.name << ": " << d.error().message;
        EXPECT_EQ((*d)["type"], "command") << c.name;
        EXPECT_EQ((*d)["title"], c.title) << c.name;
        EXPECT_EQ((*d)["help"], c.help) << c.name;
        EXPECT_EQ((*d)["permission"], "geo:read") << c.name;
        const Json& args = (*d)["args"];
        // Stops before the loop below indexes the arguments, as a shorter list would have no entry
        // to compare.
        ASSERT_EQ(args.size(), c.args.size()) << c.name;
        for (std::size_t i = 0; i < c.args.size(); ++i) {
            const Arg& w = c.args[i];
            EXPECT_EQ(args[i]["name"], w.name) << c.name;
            EXPECT_EQ(args[i]["kind"], w.kind) << c.name << "." << w.name;
            EXPECT_EQ(args[i]["required"], w.required) << c.name << "." << w.name;
            EXPECT_EQ(args[i]["default"], w.default_value) << c.name << "." << w.name;
            EXPECT_EQ(args[i]["help"], w.help) << c.name << "." << w.name;
            // None of the arguments uses these switches, so each must be declared as false.
            for (const char* flag : {"list", "search", "readonly", "unique"})
                EXPECT_EQ(args[i][flag], false) << c.name << "." << w.name << " " << flag;
        }
    }
    const Registry& reg = k.kit.engine->registry;
    ASSERT_TRUE(reg.command("geo.raster_tiles"));
    EXPECT_EQ(reg.command("geo.raster_tiles")->permission, "geo:read");
    // raster_calc is registered as a job kind, not as a command, and unlike the four commands it
    // needs the right to write.
    ASSERT_TRUE(reg.job_kind("geo.raster_calc"));
    EXPECT_EQ(reg.job_kind("geo.raster_calc")->permission, "geo:write");

    // The viewer role is enough to run the three commands on a file that the administrator stored.
    Context viewer = kit_user_context(k.kit, {"viewer"});
    std::string nir = k.upload("nir.asc", kRinfoNir);
    EXPECT_TRUE(execute_command(viewer, "geo.raster_info", {{"file", nir}}));
    EXPECT_TRUE(execute_command(viewer, "geo.raster_preview", {{"file", nir}}));
    EXPECT_TRUE(execute_command(viewer, "geo.raster_value", {{"file", nir}, {"lon", 11}, {"lat", 21}}));
}

// The commands are declared first, in their order, before the map tiles command: a registry that already
// holds two of the names stops at the one registered earlier.
TEST(RasterInfoDeathTest, RegisterGeoDeclaresInfoPreviewValueThenTiles) {
    const char* const order[] = {"geo.raster_info", "geo.raster_preview", "geo.raster_value", "geo.raster_tiles"};
    // Checks neighbouring pairs; together the three pairs fix the whole order of the four names.
    for (std::size_t i = 0; i + 1 < std::size(order); ++i) {
        auto run = [&] {
            Registry reg;
            // Both names of a pair are taken before register_geo runs, so it dies at whichever it
            // adds first, and the message tells which. For the first pair it must name
            // geo.raster_info; if the preview were declared earlier, its name would appear
            // instead.
            add_command(reg, new_command(order[i + 1], "taken", nullptr));
            add_command(reg, new_command(order[i], "taken", nullptr));
            register_geo(reg);
        };
        // The registration ends the process, so gtest runs it in a child and matches the error
        // output; the loop can then go on to the next pair with a new registry.
        EXPECT_DEATH(run(), std::string("command ") + order[i] + " is registered twice") << order[i];
    }
}

}  // namespace
