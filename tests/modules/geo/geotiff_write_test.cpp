// Pictures the system writes: geo tags, nodata texts, the strip writer's layout and levels, the BigTIFF
// switch and temporary files; checked by our reader, tiffdump and GDAL as an outside reader.
#include <gtest/gtest.h>

#include <dirent.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include "kernel/json.h"
#include "kernel/testkit/testkit.h"
#include "modules/geo/geotiff.h"
#include "modules/geo/geotiff_geotags.h"
#include "modules/geo/geotiff_pyramid.h"
#include "modules/geo/geotiff_read.h"
#include "modules/geo/geotiff_sample.h"
#include "modules/geo/geotiff_write_strips.h"
#include "modules/geo/tiff_writer.h"
#include "tests/support/geotiff_fixture.h"
#include "tests/support/process.h"

namespace vuo {
namespace {

using testing::run_shell;
using testing::shell_quote;

// The tests write pictures through the tag, strip and pyramid writers or the probe's copy-strips
// command, then read the bytes back by several independent routes. Writers called directly return
// an anonymous file, which is saved under a name so that path-based readers and command-line tools
// can open it. Source pixels come from simple formulas, so any stored cell can be worked out again
// from its column and row. The folder removes whatever a test left in it. Where a test rewrites a
// path it has already opened, it must forget the cached picture before opening it again.
struct WriteTestFolder {
    std::filesystem::path dir = make_temp_folder("vuo-geotiff-write-");
    ~WriteTestFolder() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    std::string file(const std::string& name) const { return (dir / name).string(); }
};

std::string write_test_probe() {
    return (std::filesystem::path(testing::vuo_binary()).parent_path() / "vuo_picture_probe").string();
}

// The ASCII grid of 10 × 5 cells at (500000, 4000000), cellsize 10, one cell (3, 2) -9999, as Float32 UTM 33N.
std::string write_test_src10x5(const WriteTestFolder& tmp) {
    std::ostringstream asc;
    // yllcorner is the bottom edge, so the top edge, where the GeoTIFF's origin lies, is 4000000 +
    // 5 × 10 = 4000050.
    asc << "ncols 10\nnrows 5\nxllcorner 500000\nyllcorner 4000000\ncellsize 10\nNODATA_value -9999\n";
    for (int r = 0; r < 5; ++r) {
        // A cell holds row × 10 + column + 0.5, so its value tells its place: row 1, column 4 is
        // 14.5. The fraction would show up any loss to whole numbers.
        for (int c = 0; c < 10; ++c) asc << (r == 2 && c == 3 ? std::string("-9999") : std::to_string(r * 10 + c) + ".5") << ' ';
        asc << "\n";
    }
    testing::write_file_bytes(tmp.file("g.asc"), asc.str());
    std::string src = tmp.file("src10x5.tif");
    auto made = run_shell("gdal_translate -q -ot Float32 -a_srs EPSG:32633 " + shell_quote(tmp.file("g.asc")) + " " +
                          shell_quote(src));
    EXPECT_EQ(made.exit, 0) << made.err;
    return src;
}

// If reading fails, the failure is recorded and an empty file is written, so the caller still gets
// a path.
std::string write_test_save(AnonymousFile& file, const std::string& path) {
    auto bytes = file.read_all();
    EXPECT_TRUE(bytes);
    testing::write_file_bytes(path, bytes ? *bytes : std::string());
    return path;
}

// The tiffdump line of a tag in directory `dir` (0 first), or "" when absent.
std::string write_test_tag(const std::string& dump, int dir, const std::string& tag) {
    std::istringstream in(dump);
    std::string line;
    // Starting at -1 makes the first "Directory " line number 0. Tag lines are compared only while
    // the wanted directory is the current one.
    int at = -1;
    while (std::getline(in, line)) {
        if (line.rfind("Directory ", 0) == 0) ++at;
        else if (at == dir && line.rfind(tag + " ", 0) == 0) return line;
    }
    return "";
}

int write_test_directories(const std::string& dump) {
    int n = 0;
    std::istringstream in(dump);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("Directory ", 0) == 0) ++n;
    return n;
}

// The count takes in "." and ".." and the descriptor opendir itself holds. These are the same in
// each call, so only the difference between two counts means anything.
std::size_t write_test_open_fds() {
    std::size_t n = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (::readdir(d)) ++n;
        ::closedir(d);
    }
    return n;
}

Georef write_test_georef(std::uint32_t w, std::uint32_t h) {
    Georef g;
    g.geo_keys = testing::geo_keys_projected(32633);
    // With the order a, b, c, d, e, f, x = a × column + b × row + c and y = d × column + e × row +
    // f. The negative e makes rows run south.
    g.transform = {10, 0, 500000, 0, -10, 4000000};
    g.width = w;
    g.height = h;
    return g;
}

StripFunction<float> write_test_pattern(std::uint32_t width) {
    // The width is captured by value because the returned function outlives this call. Rows first
    // up to but not including end are appended one after the other, left to right.
    return [width](std::uint32_t first, std::uint32_t end, std::vector<float>& out) -> Status {
        for (std::uint32_t r = first; r < end; ++r)
            for (std::uint32_t c = 0; c < width; ++c) out.push_back(static_cast<float>((c * 7 + r * 3) % 1000));
        return {};
    };
}

}  // namespace

TEST(GeoTiffWrite, GeoTagsByTransformAndKeys) {
    struct Case {
        const char* name;
        std::array<double, 6> t;
        std::vector<double> scale, tie, matrix;
    };
    const double c = 500000, f = 4000000;
    // Only an unrotated picture whose rows run south gets a pixel scale and a tiepoint; the others
    // get the 4 × 4 matrix. Negative zero compares equal to zero and so counts as unrotated, while
    // NaN is not less than zero and falls to the matrix.
    std::vector<Case> cases = {
        {"north-up", {10, 0, c, 0, -10, f}, {10, 10, 0}, {0, 0, 0, c, f, 0}, {}},
        {"rows running north", {10, 0, c, 0, 10, f}, {}, {}, {10, 0, 0, c, 0, 10, 0, f, 0, 0, 1, 0, 0, 0, 0, 1}},
        {"rotated", {10, 0.5, c, 0, -10, f}, {}, {}, {10, 0.5, 0, c, 0, -10, 0, f, 0, 0, 1, 0, 0, 0, 0, 1}},
        {"negative zero", {10, -0.0, c, 0, -10, f}, {10, 10, 0}, {0, 0, 0, c, f, 0}, {}},
        {"NaN in e", {10, 0, c, 0, std::nan(""), f}, {}, {}, {10, 0, 0, c, 0, std::nan(""), 0, f, 0, 0, 1, 0, 0, 0, 0, 1}},
    };
    WriteTestFolder tmp;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        auto file = AnonymousFile::open();
        ASSERT_TRUE(file);
        auto w = TiffWriter::start(*file, 1000);
        ASSERT_TRUE(w);
        ASSERT_TRUE(w->begin_image(SampleType::u8, 1, 1));
        Georef g = write_test_georef(1, 1);
        g.transform = k.t;
        // The geo tags belong to the image under way, so they are written after begin_image and
        // before finish_image closes it.
        ASSERT_TRUE(write_geo_tags(*w, g));
        unsigned char px = 1;
        ASSERT_TRUE(w->write_strip(&px, 1));
        ASSERT_TRUE(w->finish_image());
        std::string path = write_test_save(*file, tmp.file("g.tif"));
        // libtiff reads our directory back; the values are compared as doubles.
        auto tiff = TiffFile::open(path);
        ASSERT_TRUE(tiff) << tiff.error().message;
        // NaN never equals itself, so without the isnan branch the NaN case could not match even
        // when stored correctly. Lengths are compared first, which also catches a tag that should
        // be absent: its expected list is empty.
        auto same = [](const std::vector<double>& a, const std::vector<double>& b) {
            if (a.size() != b.size()) return false;
            for (std::size_t i = 0; i < a.size(); ++i)
                if (!(a[i] == b[i] || (std::isnan(a[i]) && std::isnan(b[i])))) return false;
            return true;
        };
        EXPECT_TRUE(same((*tiff)->get_doubles(33550), k.scale));
        EXPECT_TRUE(same((*tiff)->get_doubles(33922), k.tie));
        EXPECT_TRUE(same((*tiff)->get_doubles(34264), k.matrix));
    }

    struct Keys {
        const char* name;
        std::vector<std::uint16_t> in, out;
    };
    // A key list has a header of four numbers, the last being the entry count, followed by four
    // numbers per entry: key, location, count, value. A location other than 0 points into another
    // tag, so such entries are left out and the header count drops, here from 4 to 2. Key 1025
    // becomes 1 where its value is held in the entry, and is not added where it was missing.
    std::vector<Keys> keys = {
        {"raster type set to area", {1, 1, 0, 2, 1024, 0, 1, 2, 1025, 0, 1, 2}, {1, 1, 0, 2, 1024, 0, 1, 2, 1025, 0, 1, 1}},
        {"no raster type", {1, 1, 0, 1, 3072, 0, 1, 32633}, {1, 1, 0, 1, 3072, 0, 1, 32633}},
        {"every 1025 entry", {1, 1, 0, 2, 1025, 0, 1, 2, 1025, 0, 1, 2}, {1, 1, 0, 2, 1025, 0, 1, 1, 1025, 0, 1, 1}},
        {"keys stored outside the directory left out",
         {1, 1, 0, 4, 1024, 0, 1, 1, 1026, 34737, 22, 0, 3072, 0, 1, 32633, 1025, 34736, 1, 0},
         {1, 1, 0, 2, 1024, 0, 1, 1, 3072, 0, 1, 32633}},
        {"short list unchanged", {1, 1, 0, 0, 1025}, {1, 1, 0, 0, 1025}},
        {"trailing part of an entry dropped", {1, 1, 0, 2, 1025, 0, 1, 2, 3072, 0}, {1, 1, 0, 1, 1025, 0, 1, 1}},
    };
    for (const auto& k : keys) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(written_geo_keys(k.in), k.out);
    }
}

TEST(GeoTiffWrite, WindowGeorefMovesTheOrigin) {
    WriteTestFolder tmp;
    testing::FixtureSpec spec;
    spec.width = 400;
    spec.height = 400;
    spec.pixel_scale = {10, 10, 0};
    spec.tiepoints = {0, 0, 0, 500000, 4000000, 0};
    testing::write_geotiff(tmp.file("p.tif"), spec);
    auto pic = open_picture(tmp.file("p.tif"));
    ASSERT_TRUE(pic) << pic.error().message;
    Georef g = window_georef(**pic, PixelWindow{100, 50, 200, 300});
    // The origin moves by 100 columns and 50 rows of 10 m: 500000 + 1000 = 501000 and 4000000 -
    // 500 = 3999500. Pixel size and keys stay the same.
    EXPECT_EQ(g.transform, (std::array<double, 6>{10, 0, 501000, 0, -10, 3999500}));
    EXPECT_EQ(g.width, 200u);
    EXPECT_EQ(g.height, 300u);
    EXPECT_EQ(g.geo_keys, (*pic)->geo_keys);
    Georef whole = copy_georef(**pic);
    EXPECT_EQ(whole.transform, (*pic)->transform);
    EXPECT_EQ(whole.width, 400u);
}

TEST(GeoTiffWrite, NodataTextsReadBack) {
    struct Case {
        std::string text;
        double value;
        bool f32;
    };
    const float lowest = std::numeric_limits<float>::lowest();
    // Texts are plain decimals without an exponent, with just enough digits to get the value back
    // at its own precision. The lowest float therefore needs eight digits and is filled up with
    // zeros.
    std::vector<Case> cases = {
        {"-9999", -9999, false},
        {"255", 255, false},
        {"0.5", 0.5, false},
        {"0.0000001", 1e-7, false},
        {"0.1", 0.1f, true},
        {"-340282350000000000000000000000000000000", lowest, true},
        {"NaN", std::nan(""), false},
        {"inf", INFINITY, false},
        {"-inf", -INFINITY, false},
    };
    // The same number widened to double needs 17 digits, so the overload chosen decides the text;
    // the float one gives "0.1".
    EXPECT_EQ(nodata_text(static_cast<double>(0.1f)), "0.10000000149011612");
    WriteTestFolder tmp;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::string text = c.f32 ? nodata_text(static_cast<float>(c.value)) : nodata_text(c.value);
        EXPECT_EQ(text, c.text);
        // Our reader takes the tag back to the same value.
        testing::FixtureSpec spec;
        spec.bits = 32;
        spec.format = 3;
        spec.width = spec.height = 16;
        spec.tile_width = spec.tile_height = 16;
        spec.nodata = text;
        testing::write_geotiff(tmp.file("n.tif"), spec);
        // Each round writes to the same path, so the picture cached in the round before must go
        // first, or its nodata value could be compared instead.
        forget_cached_picture(tmp.file("n.tif"));
        auto pic = open_picture(tmp.file("n.tif"));
        ASSERT_TRUE(pic) << pic.error().message;
        ASSERT_TRUE((*pic)->nodata);
        double back = *(*pic)->nodata;
        // NaN needs its own check because it equals nothing. Float cases are narrowed before
        // comparing: "0.1" reads back as the double 0.1, which differs from 0.1f widened to
        // double.
        if (std::isnan(c.value)) EXPECT_TRUE(std::isnan(back));
        else if (c.f32) EXPECT_EQ(static_cast<float>(back), static_cast<float>(c.value));
        else EXPECT_EQ(back, c.value);
    }
}

TEST(GeoTiffWrite, StripLayoutOfACopy) {
    WriteTestFolder tmp;
    std::string src = write_test_src10x5(tmp), out = tmp.file("out.tif"), P = shell_quote(write_test_probe());
    auto r = run_shell(P + " copy-strips " + shell_quote(src) + " " + shell_quote(out) + " --rows 2");
    ASSERT_EQ(r.exit, 0) << r.err;
    // The first bytes mean little-endian and classic TIFF. The length 4 is given because the text
    // ends in a zero byte, which would otherwise be cut off.
    EXPECT_EQ(testing::read_file_bytes(out).substr(0, 4), std::string("II\x2A\0", 4));
    auto dump = run_shell("tiffdump " + shell_quote(out));
    ASSERT_EQ(dump.exit, 0);
    const std::string& d = dump.out;
    EXPECT_EQ(write_test_directories(d), 1);
    struct Tag {
        std::string name, has;
    };
    // A row is 10 cells × 4 bytes = 40 bytes, so 5 rows in strips of 2 give three strips of 80, 80
    // and 40 bytes. The tiepoint's 4.00005e+06 is the grid's top edge, 4000050. The nodata count
    // of 6 is the five characters of -9999 and the closing zero byte.
    for (const auto& t : std::vector<Tag>{{"ImageWidth (256)", "1<10>"},
                                          {"ImageLength (257)", "1<5>"},
                                          {"BitsPerSample (258)", "1<32>"},
                                          {"Compression (259)", "1<1>"},
                                          {"Photometric (262)", "1<1>"},
                                          {"StripOffsets (273)", "LONG (4) 3<"},
                                          {"SamplesPerPixel (277)", "1<1>"},
                                          {"RowsPerStrip (278)", "1<2>"},
                                          {"StripByteCounts (279)", "3<80 80 40>"},
                                          {"XResolution (282)", "1<1>"},
                                          {"YResolution (283)", "1<1>"},
                                          {"ResolutionUnit (296)", "1<1>"},
                                          {"Predictor (317)", "1<1>"},
                                          {"SampleFormat (339)", "1<3>"},
                                          {"33550", "3<10 10 0>"},
                                          {"33922", "6<0 0 0 500000 4.00005e+06 0>"},
                                          {"GDALNoDataValue (42113)", "6<-9999\\0>"}}) {
        SCOPED_TRACE(t.name);
        EXPECT_NE(write_test_tag(d, 0, t.name).find(t.has), std::string::npos) << d;
    }
    // The whole dump is searched. A north-up picture needs no matrix, the keys need no outside
    // values, and a single image is not marked as a reduced copy.
    for (const char* absent : {"PlanarConfig", "34264", "34736", "34737", "SubFileType"})
        EXPECT_EQ(d.find(absent), std::string::npos) << absent;
    auto a = run_shell(P + " rows " + shell_quote(out) + " 1 0 5");
    auto b = run_shell(P + " rows " + shell_quote(src) + " 1 0 5");
    EXPECT_EQ(a.out, b.out);
    // Two equally empty outputs would also match, so a null must appear, which shows that cells
    // were printed and the nodata cell was recognised.
    EXPECT_NE(a.out.find("null"), std::string::npos);

    struct Rows {
        const char* rows;
        const char* per_strip;
        const char* counts;
    };
    // The row count is held between 1 and the picture's height: 0 becomes one row per strip,
    // giving five strips of 40 bytes, and 9 becomes 5, giving one strip of 200.
    for (const auto& c : std::vector<Rows>{{"0", "1<1>", "5<40 40 40 40 40>"}, {"9", "1<5>", "1<200>"}}) {
        SCOPED_TRACE(c.rows);
        ASSERT_EQ(run_shell(P + " copy-strips " + shell_quote(src) + " " + shell_quote(out) + " --rows " + c.rows).exit, 0);
        auto dd = run_shell("tiffdump " + shell_quote(out)).out;
        EXPECT_NE(write_test_tag(dd, 0, "RowsPerStrip (278)").find(c.per_strip), std::string::npos) << dd;
        EXPECT_NE(write_test_tag(dd, 0, "StripByteCounts (279)").find(c.counts), std::string::npos) << dd;
    }
}

TEST(GeoTiffWrite, CoordinateSystemSurvivesForOutsideReaders) {
    WriteTestFolder tmp;
    std::string src = write_test_src10x5(tmp), out = tmp.file("out.tif");
    auto r = run_shell(shell_quote(write_test_probe()) + " copy-strips " + shell_quote(src) + " " + shell_quote(out));
    ASSERT_EQ(r.exit, 0) << r.err;
    auto tiff = TiffFile::open(out);
    ASSERT_TRUE(tiff);
    auto keys = (*tiff)->get_u16s(34735);
    ASSERT_GE(keys.size(), 4u);
    // The header's entry count must agree with the real length, and each location must be 0,
    // because no tag holding outside key values is written.
    EXPECT_EQ(keys.size(), 4u + 4u * keys[3]);
    for (std::size_t i = 4; i + 4 <= keys.size(); i += 4) EXPECT_EQ(keys[i + 1], 0) << keys[i];
    auto info = run_shell("gdalinfo -json " + shell_quote(out));
    ASSERT_EQ(info.exit, 0);
    Json j = Json::parse(info.out);
    EXPECT_NE(j["coordinateSystem"]["wkt"].get<std::string>().find("ID[\"EPSG\",32633]"), std::string::npos);
    auto srcinfo = Json::parse(run_shell("gdalinfo -json " + shell_quote(src)).out);
    EXPECT_EQ(j["geoTransform"], srcinfo["geoTransform"]);
    // GDAL prints its complaints to stderr, so that is joined to the output before the search for
    // them.
    auto plain = run_shell("gdalinfo " + shell_quote(out) + " 2>&1");
    EXPECT_EQ(plain.out.find("ERROR"), std::string::npos) << plain.out;
    EXPECT_EQ(plain.out.find("corrupt"), std::string::npos) << plain.out;
    auto pic = open_picture(out);
    ASSERT_TRUE(pic);
    auto from = open_picture(src);
    ASSERT_TRUE(from);
    EXPECT_EQ((*pic)->transform, (*from)->transform);
    EXPECT_EQ(crs_code((*pic)->crs, (*pic)->zone), 32633u);
}

TEST(GeoTiffWrite, HalvedLevelsOfLargeResults) {
    WriteTestFolder tmp;
    std::string P = shell_quote(write_test_probe());
    // A 2049 × 10 source with NaN holes: level 1 is the mean of the valid cells of each 2 × 2 block.
    testing::FixtureSpec spec;
    // One column more than 2048, the width that still stays a single image at the end of this
    // test. The odd width also leaves a last block with only one column.
    spec.width = 2049;
    spec.height = 10;
    spec.bits = 32;
    spec.format = 3;
    spec.tile_width = spec.tile_height = 256;
    spec.nodata = "-9999";
    spec.value = [](std::uint32_t, std::uint32_t c, std::uint32_t r) {
        // Columns divisible by 5 are holes in even rows, so many blocks are partly valid. The
        // first four columns of rows 0 and 1 make two blocks with no valid cell at all.
        if ((c % 5 == 0 && r % 2 == 0) || (c < 4 && r < 2)) return -9999.0;
        return double(c % 97) + r * 0.25;
    };
    std::string src = tmp.file("wide.tif"), out = tmp.file("wide_out.tif");
    testing::write_geotiff(src, spec);
    ASSERT_EQ(run_shell(P + " copy-strips " + shell_quote(src) + " " + shell_quote(out)).exit, 0);
    auto g = run_shell("gdalinfo " + shell_quote(out));
    // Each side is halved and rounded up: 2049, 1025, 513, 257, 129 and 10, 5, 3, 2, 1. Rounding
    // down would lose the last column or row.
    EXPECT_NE(g.out.find("Overviews: 1025x5, 513x3, 257x2, 129x1"), std::string::npos) << g.out;
    auto dump = run_shell("tiffdump " + shell_quote(out)).out;
    EXPECT_EQ(write_test_directories(dump), 5);
    std::vector<std::pair<int, int>> want = {{2049, 10}, {1025, 5}, {513, 3}, {257, 2}, {129, 1}};
    for (int d = 0; d < 5; ++d) {
        EXPECT_NE(write_test_tag(dump, d, "ImageWidth (256)").find("<" + std::to_string(want[d].first) + ">"), std::string::npos);
        EXPECT_NE(write_test_tag(dump, d, "ImageLength (257)").find("<" + std::to_string(want[d].second) + ">"), std::string::npos);
    }
    // Our reader keeps the images whose two reduction factors agree within 3 %: 10 / 3 is not 2049 / 513.
    auto info = Json::parse(run_shell(P + " info " + shell_quote(out)).out);
    ASSERT_EQ(info["levels"].size(), 2u);
    EXPECT_EQ(info["levels"][1]["width"], 1025);
    EXPECT_EQ(info["levels"][1]["height"], 5);
    // The reduced images carry the reduced-copy mark, while the geo tags and nodata value stand
    // only in the first directory and hold for the levels too.
    for (int d = 1; d < 5; ++d) {
        EXPECT_NE(write_test_tag(dump, d, "SubFileType (254)").find("1<1>"), std::string::npos);
        for (const char* absent : {"33550", "33922", "34735", "GDALNoDataValue"})
            EXPECT_EQ(write_test_tag(dump, d, absent), "") << d << absent;
    }
    auto pic = open_picture(out);
    ASSERT_TRUE(pic);
    auto reader = new_block_reader(*pic, 1);
    for (std::uint32_t r = 0; r < 5; ++r)
        for (std::uint32_t c = 0; c < 1025; ++c) {
            double sum = 0;
            int n = 0;
            for (std::uint32_t dy = 0; dy < 2; ++dy)
                for (std::uint32_t dx = 0; dx < 2; ++dx) {
                    std::uint32_t x = 2 * c + dx, y = 2 * r + dy;
                    // For the last column, 1024, x would be 2048 and 2049; only the first exists,
                    // so at most two cells enter the mean.
                    if (x >= 2049) continue;
                    double v = spec.value(0, x, y);
                    if (v == -9999.0) continue;
                    sum += static_cast<float>(v);
                    ++n;
                }
            auto got = read_sample(reader, 0, c, r);
            ASSERT_TRUE(got);
            // The mean is summed in double and rounded to float once. For column 2, row 0 the
            // cells are 4, a hole, 4.25 and 5.25, so the result is 13.5 / 3 = 4.5. A block with no
            // valid cell stays -9999, as at column 0, row 0.
            ASSERT_EQ(*got, n ? double(static_cast<float>(sum / n)) : -9999.0) << c << "," << r;
        }
    // The class form keeps the top-left sample.
    ASSERT_EQ(run_shell(P + " copy-strips " + shell_quote(src) + " " + shell_quote(out) + " --type u8").exit, 0);
    // The output path was opened above as a float picture and has just been overwritten, so its
    // cached form must be dropped.
    forget_cached_picture(out);
    auto u8 = open_picture(out);
    ASSERT_TRUE(u8);
    auto r8 = new_block_reader(*u8, 1);
    for (std::uint32_t c = 0; c < 1025; c += 7) {
        // Level row 1 takes source row 2, where values end in 0.5, so rounding half upwards is
        // tested as well: level column 7 reads source column 14, and 14.5 becomes 15. Holes become
        // 0.
        double v = spec.value(0, 2 * c, 2);
        auto got = read_sample(r8, 0, c, 1);
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, v == -9999.0 ? 0.0 : std::round(v)) << c;
    }
    // 2048 × 2048 stays one image.
    auto file = write_strips<float>(write_test_georef(2048, 2048), -9999.0f, 256, write_test_pattern(2048));
    ASSERT_TRUE(file);
    std::string square = write_test_save(*file, tmp.file("square.tif"));
    EXPECT_EQ(write_test_directories(run_shell("tiffdump " + shell_quote(square)).out), 1);
}

TEST(GeoTiffWrite, FailuresLeaveNoFileAndNoDescriptor) {
    WriteTestFolder tmp;
    // TMPDIR is pointed at an empty folder of the test's own, so a temporary file left behind
    // would be seen there. The old value is copied into a string first, because setenv may
    // invalidate the pointer getenv returned.
    std::filesystem::path temp = tmp.dir / "tmp";
    std::filesystem::create_directory(temp);
    std::string old = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
    ::setenv("TMPDIR", temp.c_str(), 1);
    std::size_t fds = write_test_open_fds();
    {
        // The result lives in its own block, so its descriptor is closed before the descriptors
        // are counted again. Position 0 means the file is handed over ready to be read from the
        // start.
        auto ok = write_strips<float>(write_test_georef(3000, 40), -9999.0f, 8, write_test_pattern(3000));
        ASSERT_TRUE(ok) << ok.error().message;
        EXPECT_EQ(ok->position(), 0u);
    }
    int calls = 0;
    // 40 rows in strips of 8 make five calls. The third one fails; its message must reach the
    // caller unchanged, and the count of 3 shows that no later strip is asked for. At 3000 columns
    // the picture is wide enough for reduced levels, so their storage has to be released on this
    // path too.
    auto failing = write_strips<float>(write_test_georef(3000, 40), -9999.0f, 8,
                                       [&](std::uint32_t first, std::uint32_t end, std::vector<float>& out) -> Status {
                                           if (++calls == 3) return invalid("strip three failed");
                                           out.assign(std::size_t(3000) * (end - first), 1.0f);
                                           return {};
                                       });
    ASSERT_FALSE(failing);
    EXPECT_EQ(failing.error().message, "strip three failed");
    EXPECT_EQ(calls, 3);
    {
        auto w = pyramid_writer_new<float>(300, 10, 1, true, true, std::nullopt);
        ASSERT_TRUE(w);
        // Only 9 of the 10 promised rows are pushed. The push itself succeeds, and the shortfall
        // is reported when the pyramid is finished.
        std::vector<float> rows(300 * 9, 1.0f);
        ASSERT_TRUE(push_rows_in_chunks(*w, rows.data(), rows.size()));
        ::testing::internal::CaptureStderr();
        auto short_one = finish_pyramid(std::move(*w));
        std::string err = ::testing::internal::GetCapturedStderr();
        ASSERT_FALSE(short_one);
        EXPECT_EQ(short_one.error().kind, ErrorKind::internal);
        EXPECT_NE(err.find("internal error: the zoomed-out copies did not get every row of the picture"),
                  std::string::npos);
    }
    testing::FixtureSpec spec;
    testing::write_geotiff(tmp.file("p.tif"), spec);
    auto pic = open_picture(tmp.file("p.tif"));
    ASSERT_TRUE(pic);
    ::testing::internal::CaptureStderr();
    // The caller gets only the general text "internal error", while the detail goes to stderr.
    // Both are checked, here by capturing stderr around the call.
    auto empty = build_overview_file<std::uint8_t>(**pic, 64, 64, {}, 1);
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message, "internal error");
    EXPECT_NE(err.find("internal error: the zoomed-out copy has no picture"), std::string::npos);
    ::testing::internal::CaptureStderr();
    // A width of 0 is refused even though the row function reports success.
    auto zero = write_strips<std::uint8_t>(write_test_georef(0, 5), 0, 1,
                                           [](std::uint32_t, std::uint32_t, std::vector<std::uint8_t>&) -> Status { return {}; });
    err = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(zero);
    EXPECT_NE(err.find("a new picture needs at least one row and one column"), std::string::npos);
    // The opened picture is still in scope, so equal counts also require that it holds no
    // descriptor between reads.
    EXPECT_EQ(write_test_open_fds(), fds);
    EXPECT_TRUE(std::filesystem::is_empty(temp));
    // An empty string stands for a variable that was not set, so it is removed rather than set to
    // empty.
    if (old.empty()) ::unsetenv("TMPDIR");
    else ::setenv("TMPDIR", old.c_str(), 1);
}

TEST(GeoTiffWrite, BigTiffPastTheClassicLimit) {
    WriteTestFolder tmp;
    StripWriteOptions small;
    // The pixels take 1000 × 1000 × 4 = 4000000 bytes, well past this limit of 1048576, so the
    // BigTIFF form can be tested without writing gigabytes.
    small.classic_limit = 1 << 20;
    struct Case {
        const char* name;
        StripWriteOptions options;
        char magic;
    };
    for (const auto& c : std::vector<Case>{{"lowered limit", small, 0x2B}, {"default limit", {}, 0x2A}}) {
        SCOPED_TRACE(c.name);
        auto file = write_strips<float>(write_test_georef(1000, 1000), -9999.0f, 100, write_test_pattern(1000), c.options);
        ASSERT_TRUE(file) << file.error().message;
        // The magic byte doubles as the file name, "+" or "*", so the two rounds use different
        // paths and neither meets the other's cached picture. The star is also why the path must
        // be quoted for the shell.
        std::string path = write_test_save(*file, tmp.file(std::string(1, c.magic) + ".tif"));
        EXPECT_EQ(testing::read_file_bytes(path).substr(0, 4), std::string("II") + c.magic + std::string(1, '\0'));
        auto pic = open_picture(path);
        ASSERT_TRUE(pic) << pic.error().message;
        EXPECT_EQ((*pic)->transform, (std::array<double, 6>{10, 0, 500000, 0, -10, 4000000}));
        EXPECT_EQ(crs_code((*pic)->crs, (*pic)->zone), 32633u);
        EXPECT_EQ((*pic)->levels.size(), 1u);
        auto values = sample_window(*pic, 0, 999, 1000);
        ASSERT_TRUE(values);
        // Column 998 of row 999 is (6986 + 2997) % 1000 = 983. A pixel from the last row shows
        // that offsets hold up to the final strip.
        EXPECT_EQ((*values)[998], double((998 * 7 + 999 * 3) % 1000));
        auto ti = run_shell("tiffinfo " + shell_quote(path) + " 2>&1");
        EXPECT_EQ(ti.exit, 0) << ti.out;
        EXPECT_NE(ti.out.find("Image Width: 1000 Image Length: 1000"), std::string::npos) << ti.out;
        auto gi = Json::parse(run_shell("gdalinfo -json " + shell_quote(path)).out);
        EXPECT_NE(gi["coordinateSystem"]["wkt"].get<std::string>().find("32633"), std::string::npos);
        // GDAL lists the same six numbers with each origin first: x origin, x per column, x per
        // row, then the three for y.
        EXPECT_EQ(gi["geoTransform"], Json::parse("[500000.0, 10.0, 0.0, 4000000.0, 0.0, -10.0]"));
        auto loc = run_shell("gdallocationinfo -valonly " + shell_quote(path) + " 998 999");
        EXPECT_EQ(std::stod(loc.out), double((998 * 7 + 999 * 3) % 1000));
    }
}

}  // namespace vuo
