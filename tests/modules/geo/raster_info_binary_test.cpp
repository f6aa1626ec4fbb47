// The raster information, preview and value commands through the real program on pictures made by GDAL's
// own tools and on grid files: answers, refusals of the argument check, the declarations, and a served call.
#include <gtest/gtest.h>

#include "kernel/json.h"
#include "tests/surfaces/cli/binary_support.h"
#include "tests/surfaces/http/http_client.h"
#include "tests/surfaces/http/server_fixture.h"

namespace vuo {
namespace {

using testing::BinaryFolder;
using testing::shell_quote;

// Runs the built program in a folder of its own, on rasters made by GDAL tools or written as text,
// and compares its JSON answers and error lines with known values. RinfoBinary initialises the
// data folder, uploads files and passes the returned ids to commands. One test asks through the
// command line and checks some answers against GDAL; the other reads the declarations, then serves
// the same folder over HTTP. Uploads have to come before the calls that use their ids.
struct RinfoBinary {
    BinaryFolder f;
    RinfoBinary() { EXPECT_EQ(f.vuo("--data data init").exit, 0); }

    std::string path(const std::string& name) const { return (f.dir / name).string(); }
    void make(const std::string& command) {
        // ASSERT_EQ leaves only this helper when the tool fails; the calling test goes on, and a
        // missing picture shows up later as an empty id.
        auto r = testing::run_shell(command);
        ASSERT_EQ(r.exit, 0) << command << "\n" << r.err;
    }
    std::string upload(const std::string& name) {
        auto r = f.local("--json upload " + shell_quote(path(name)));
        EXPECT_EQ(r.exit, 0) << r.err;
        // Parsing with exceptions off gives a discarded value for bad output. That is not an
        // object, so the caller gets an empty id instead of an exception.
        Json doc = Json::parse(r.out, nullptr, false);
        return doc.is_object() ? doc.value("id", "") : "";
    }
    testing::ProcessResult run(const std::string& command, const Json& args) const {
        // The arguments travel as one quoted JSON text, so numbers, booleans and strings keep
        // their types up to the program's argument check.
        return f.local("--json run " + command + " --json-args " + shell_quote(args.dump()));
    }
    Json answer(const std::string& command, const Json& args) const {
        auto r = run(command, args);
        EXPECT_EQ(r.exit, 0) << command << " " << args.dump() << "\n" << r.err;
        return Json::parse(r.out, nullptr, false);
    }
};

// 4 by 3 cells of 0.5 from the south-west corner 10,20, so the grid ends at 12 in the east and
// 21.5 in the north. The first line of numbers is the northern row, row 0.
const char* const kRinfoBinaryNir =
    "ncols 4\nnrows 3\nxllcorner 10\nyllcorner 20\ncellsize 0.5\nNODATA_value -9999\n0.5 0.6 0.7 0.8\n0 0.2 -9999 "
    "0.4\n0.9 1 0.3 0.5\n";

TEST(RasterInfoBinaryTest, PicturesAndGridsThroughTheCommandLine) {
    // The 30000 by 10000 metre box over 3000 by 1000 pixels makes pixels of 10 metres. The copy is
    // taken before gdaladdo, which adds a half-size image inside the file it is given, so pic.tif
    // stays without one.
    RinfoBinary t;
    t.make("gdal_create -q -ot UInt16 -outsize 3000 1000 -bands 1 -burn 500 -a_srs EPSG:32633 -a_ullr 500000 4001000 "
           "530000 3991000 -co TILED=YES " + shell_quote(t.path("pic.tif")) + " && cp " + shell_quote(t.path("pic.tif")) +
           " " + shell_quote(t.path("pic2.tif")) + " && gdaladdo -q " + shell_quote(t.path("pic2.tif")) + " 2");
    // One degree over 100 pixels gives pixels of 0.01 degrees, counted from 10 east and 50 north.
    t.make("gdal_create -q -ot Byte -outsize 100 100 -bands 1 -burn 7 -a_srs EPSG:4326 -a_ullr 10 50 11 49 " +
           shell_quote(t.path("geo.tif")));
    // Each cell holds its column number, which makes block averages easy to work out by hand.
    std::string line = "ncols 1000\nnrows 10\nxllcorner 0\nyllcorner 0\ncellsize 0.001\n";
    for (int r = 0; r < 10; ++r)
        for (int c = 0; c < 1000; ++c) line += std::to_string(c) + (c < 999 ? " " : "\n");
    testing::write_file_bytes(t.path("line.asc"), line);
    testing::write_file_bytes(t.path("nir.asc"), kRinfoBinaryNir);
    const std::string pic = t.upload("pic.tif"), pic2 = t.upload("pic2.tif"), geo = t.upload("geo.tif"),
                      line_id = t.upload("line.asc"), nir = t.upload("nir.asc");
    // An empty id would turn the checks below into misleading refusals, so the test stops here.
    ASSERT_FALSE(pic.empty() || pic2.empty() || geo.empty() || line_id.empty() || nir.empty());

    Json info = t.answer("geo.raster_info", {{"file", pic}});
    EXPECT_EQ(info["format"], "geotiff");
    EXPECT_EQ(info["width"], 3000);
    EXPECT_EQ(info["height"], 1000);
    EXPECT_EQ(info["data_type"], "u16");
    EXPECT_EQ(info["crs"], "EPSG:32633");
    EXPECT_EQ(info["overviews"], 0);
    EXPECT_EQ(info["needs_overviews"], true);
    EXPECT_EQ(info["nodata"], nullptr);
    EXPECT_EQ(info["stats"]["min"], 500.0);
    EXPECT_EQ(info["stats"]["mean"], 500.0);
    EXPECT_EQ(info["stats"]["sampled"], true);
    // The burned value is the same everywhere, so min and mean are exact whichever pixels are
    // sampled; the size of the sample is left open.
    EXPECT_GT(info["stats"]["count"].get<int>(), 0);
    ASSERT_EQ(info["bbox"].size(), 4u);
    // GDAL's own corners of the same picture, in degrees.
    auto gdal = testing::run_shell("gdalinfo -json " + shell_quote(t.path("pic.tif")));
    Json outline = Json::parse(gdal.out, nullptr, false)["wgs84Extent"]["coordinates"][0];
    // The limits start reversed, so the first corner replaces them all. A UTM rectangle is
    // slightly skewed in degrees, so the box comes from the extremes of the corners and not from
    // two opposite ones.
    double west = 180, east = -180, south = 90, north = -90;
    for (const auto& p : outline) {
        west = std::min(west, p[0].get<double>()), east = std::max(east, p[0].get<double>());
        south = std::min(south, p[1].get<double>()), north = std::max(north, p[1].get<double>());
    }
    EXPECT_NEAR(info["bbox"][0].get<double>(), west, 1e-6);
    EXPECT_NEAR(info["bbox"][1].get<double>(), south, 1e-6);
    EXPECT_NEAR(info["bbox"][2].get<double>(), east, 1e-6);
    EXPECT_NEAR(info["bbox"][3].get<double>(), north, 1e-6);
    EXPECT_EQ(t.answer("geo.raster_info", {{"file", pic}, {"stats", false}})["stats"], nullptr);
    // Spaces and the word "band" are dropped from a picture's band, and band 1 is also the
    // default, so the whole answer has to match.
    EXPECT_EQ(t.answer("geo.raster_info", {{"file", pic}, {"band", " band 1 "}}), info);
    // The only difference from pic.tif is the added half-size image, and it is enough to clear
    // needs_overviews.
    Json reduced = t.answer("geo.raster_info", {{"file", pic2}, {"stats", false}});
    EXPECT_EQ(reduced["overviews"], 1);
    EXPECT_EQ(reduced["needs_overviews"], false);

    // Eleven of the twelve cells have a value and they add up to 5.9, so the mean is 5.9 / 11 =
    // 0.53636. The -9999 cell is left out of count, min and mean.
    EXPECT_EQ(t.answer("geo.raster_info", {{"file", nir}}),
              Json::parse(R"({"bands":["value"],"bbox":[10,20,12,21.5],"cell_size":0.5,"format":"ascii","height":3,)"
                          R"("nodata":-9999,"stats":{"count":11,"max":1,"mean":0.5363636363636364,"min":0},"width":4})"));

    // 1000 columns into 100 makes blocks of 10 by 10 cells. The first averages columns 0 to 9,
    // which is 4.5, and the last 990 to 999, which is 994.5.
    Json preview = t.answer("geo.raster_preview", {{"file", line_id}, {"max_size", 100}});
    EXPECT_EQ(preview["width"], 100);
    EXPECT_EQ(preview["height"], 1);
    EXPECT_EQ(preview["bbox"], Json::parse("[0,0,1,0.01]"));
    EXPECT_EQ(preview["values"][0][0], 4.5);
    EXPECT_EQ(preview["values"][0][99], 994.5);
    // Without max_size the declared default of 128 applies.
    EXPECT_EQ(t.answer("geo.raster_preview", {{"file", line_id}})["width"], 128);
    Json small = t.answer("geo.raster_preview", {{"file", geo}, {"max_size", 10}});
    EXPECT_EQ(small["values"], Json(std::vector<std::vector<double>>(10, std::vector<double>(10, 7))));

    struct Value {
        std::string file;
        Json lon, lat;
        std::string want;
    };
    // Longitude 12 gives (12 - 10) / 0.5 = 4, one past the last column, yet a grid counts its
    // eastern edge line as column 3. A picture does not: longitude 11 on geo.tif is outside. A
    // nodata cell keeps its col and row with a null value, while a place outside has null for all
    // three.
    const Value values[] = {
        {nir, 12, 21, R"({"col":3,"row":1,"value":0.4})"},
        {nir, 11.25, 20.75, R"({"col":2,"row":1,"value":null})"},
        {nir, 13, 21, R"({"col":null,"row":null,"value":null})"},
        {geo, 10.505, 49.495, R"({"col":50,"row":50,"value":7.0})"},
        {geo, 11, 49.5, R"({"col":null,"row":null,"value":null})"},
        {geo, 0, 0, R"({"col":null,"row":null,"value":null})"},
    };
    for (const auto& v : values)
        EXPECT_EQ(t.answer("geo.raster_value", {{"file", v.file}, {"lon", v.lon}, {"lat", v.lat}}), Json::parse(v.want))
            << v.lon << "," << v.lat;
    // gdallocationinfo reads the same pixel.
    auto oracle = testing::run_shell("gdallocationinfo -valonly -wgs84 " + shell_quote(t.path("geo.tif")) + " 10.505 49.495");
    EXPECT_EQ(oracle.out, "7\n");

    struct Refusal {
        const char* command;
        Json args;
        std::string message;
    };
    // The first two refusals come from the command itself and carry no prefix. The others come
    // from the argument check, which names the command and the argument before the handler sees
    // them.
    const Refusal refusals[] = {
        {"geo.raster_info", {{"file", pic}, {"band", "2"}}, "the picture has no band \"2\" (it has 1 band: 1)"},
        {"geo.raster_info", {{"file", nir}, {"band", "b"}}, "the grid has no band named \"b\" (it has: value)"},
        {"geo.raster_info", {{"file", ""}}, "command geo.raster_info: \"file\": must be an id"},
        {"geo.raster_preview", {{"file", ""}}, "command geo.raster_preview: \"file\": must be an id"},
        {"geo.raster_value", {{"file", ""}, {"lon", 1}, {"lat", 1}}, "command geo.raster_value: \"file\": must be an id"},
        {"geo.raster_preview", {{"file", line_id}, {"max_size", 2.5}},
         "command geo.raster_preview: \"max_size\": must be a whole number"},
        {"geo.raster_info", {{"file", nir}, {"stats", "maybe"}}, "command geo.raster_info: \"stats\": must be true or false"},
        {"geo.raster_value", {{"file", nir}, {"lon", 1}}, "command geo.raster_value: \"lat\" is required"},
        {"geo.raster_value", {{"file", nir}, {"lon", "x"}, {"lat", 1}}, "command geo.raster_value: \"lon\": must be a number"},
    };
    for (const auto& r : refusals) {
        auto got = t.run(r.command, r.args);
        // Refused input ends with exit code 2, and the error output must hold this one line and
        // nothing else.
        EXPECT_EQ(got.exit, 2) << r.message;
        EXPECT_EQ(got.err, "Error: " + r.message + "\n");
    }
}

TEST(RasterInfoBinaryTest, DescribedAndServed) {
    RinfoBinary t;
    auto described = t.f.local("--json describe geo.raster_info");
    ASSERT_EQ(described.exit, 0) << described.err;
    Json d = Json::parse(described.out, nullptr, false);
    EXPECT_EQ(d["title"], "Grid details");
    EXPECT_EQ(d["permission"], "geo:read");
    EXPECT_EQ(d["help"],
              "Size, area covered, bands and basic numbers of a grid file or GeoTIFF picture. The numbers of a big "
              "picture come from a sample of it.");
    auto value = t.f.local("describe geo.raster_value");
    ASSERT_EQ(value.exit, 0);
    // Without --json the description is plain text, so only the presence of the words is checked,
    // not their layout.
    for (const char* part : {"Grid value at a place", "lon", "lat", "Longitude", "Latitude"})
        EXPECT_NE(value.out.find(part), std::string::npos) << part << "\n" << value.out;
    Json preview = Json::parse(t.f.local("--json describe geo.raster_preview").out, nullptr, false);
    EXPECT_EQ(preview["title"], "Grid preview");
    // Position 0 is the file argument; the order of the declaration is part of the answer.
    EXPECT_EQ(preview["args"][1]["name"], "max_size");
    EXPECT_EQ(preview["args"][1]["default"], 128);

    testing::write_file_bytes(t.path("nir.asc"), kRinfoBinaryNir);
    // Stored through the command line before the server starts, so the HTTP calls below can use
    // the id.
    const std::string nir = t.upload("nir.asc");
    testing::ServedFolder s(t.f, "VUO_WORKERS=0");
    ASSERT_TRUE(s.up()) << s.log();
    std::string token = testing::sign_in(s.port(), testing::kBinaryAdminEmail, testing::kBinaryAdminPassword);
    // Asking for the identity encoding keeps the body uncompressed; the search for names below
    // needs plain text.
    auto catalog = testing::http_get(s.port(), "/api/v1/catalog", {"accept-encoding: identity", "authorization: Bearer " + token});
    ASSERT_EQ(catalog.status, 200);
    for (const char* name : {"geo.raster_info", "geo.raster_preview", "geo.raster_value", "geo.raster_tiles", "geo.raster_calc"})
        EXPECT_NE(catalog.body.find(name), std::string::npos) << name;
    // The same place as in the command line test, on the eastern edge line, so both ways in must
    // give the same cell.
    auto served = testing::http_call(s.port(), testing::HttpCall{"POST", "/api/v1/commands/geo.raster_value",
                                                                 testing::with_token(token),
                                                                 Json{{"file", nir}, {"lon", 12}, {"lat", 21}}.dump(), 10000});
    ASSERT_EQ(served.status, 200) << served.body;
    EXPECT_EQ(Json::parse(served.body), Json::parse(R"({"col":3,"row":1,"value":0.4})"));
    // Leaving out lat brings the argument check's message again, here with status 400 and without
    // the "Error: " in front.
    auto missing = testing::http_call(s.port(), testing::HttpCall{"POST", "/api/v1/commands/geo.raster_value",
                                                                  testing::with_token(token),
                                                                  Json{{"file", nir}, {"lon", 12}}.dump(), 10000});
    EXPECT_EQ(missing.status, 400);
    EXPECT_EQ(testing::message_of(missing), "command geo.raster_value: \"lat\" is required");
}

}  // namespace
}  // namespace vuo
