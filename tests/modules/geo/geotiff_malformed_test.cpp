// Malformed files: every one ends in one of the user's sentences, with bounded memory and time.
#include <gtest/gtest.h>

#include <filesystem>

#include "kernel/json.h"
#include "kernel/testkit/testkit.h"
#include "modules/geo/geotiff.h"
#include "modules/geo/tiff_reader.h"
#include "tests/support/geotiff_fixture.h"
#include "tests/support/process.h"

namespace vuo {
namespace {

using testing::FixtureSpec;

const char* const kBadCut = "This picture could not be read to the end. The file may be cut short. Upload it again.";
const char* const kBadSize =
    "This picture is stored in blocks that are too large to read piece by piece. Re-save it as a tiled GeoTIFF.";
const char* const kBadCog =
    "This picture is stored in blocks that are too large to read piece by piece. Re-save it as a tiled GeoTIFF (for "
    "example a Cloud-Optimized GeoTIFF).";
const char* const kBadDamaged = "This TIFF picture is damaged or not written correctly, so it cannot be read.";

struct MalformedFolder {
    std::filesystem::path dir = make_temp_folder("vuo-geotiff-bad-");
    ~MalformedFolder() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    std::string file(const std::string& name) const { return (dir / name).string(); }
};

void malformed_set_long(std::string& b, std::uint16_t tag, std::uint32_t value) {
    auto e = testing::tiff_entry(b, tag);
    ASSERT_TRUE(e) << tag;
    testing::tiff_put16(b, *e + 2, 4);
    testing::tiff_put32(b, *e + 4, 1);
    testing::tiff_put32(b, *e + 8, value);
}

// The array of a tag with more than one value: where its values start.
std::size_t malformed_array(const std::string& b, std::uint16_t tag) {
    auto e = testing::tiff_entry(b, tag);
    EXPECT_TRUE(e) << tag;
    return e ? testing::tiff_get32(b, *e + 8) : 0;
}

TEST(GeoTiffMalformed, EachFileEndsInOneSentence) {
    MalformedFolder tmp;
    FixtureSpec spec;
    spec.width = spec.height = 512;  // four 256-tiles
    spec.gdal_metadata = "<GDALMetadata><Item name=\"PROVIDER\">Acme</Item></GDALMetadata>";
    std::string base_path = tmp.file("base.tif");
    testing::write_geotiff(base_path, spec);
    const std::string base = testing::read_file_bytes(base_path);
    const std::uint32_t ifd = testing::tiff_first_ifd(base);
    ASSERT_GT(ifd, 512u * 512u);  // libtiff writes the directory after the pixel data

    struct Case {
        const char* name;
        std::function<void(std::string&)> edit;
        const char* info;   // "" when `info` opens
        const char* check;  // "" when every block reads
    };
    const std::vector<Case> cases = {
        {"cut at 7 bytes", [](std::string& b) { b.resize(7); }, kBadCut, ""},
        {"cut inside the first directory", [&](std::string& b) { b.resize(ifd + 40); }, kBadCut, ""},
        {"cut inside tile data", [&](std::string& b) {
             std::size_t offsets = malformed_array(b, 324);
             std::uint32_t last = testing::tiff_get32(b, offsets + 12);
             // Move the directory and its arrays before the cut: keep them, drop the last tile's bytes.
             std::string head = b.substr(0, last + 100);
             std::string tail = b.substr(last + 65536);
             std::uint32_t shift = static_cast<std::uint32_t>(b.size() - head.size() - tail.size());
             b = head + tail;
             std::uint32_t new_ifd = ifd - shift;
             testing::tiff_put32(b, 4, new_ifd);
             std::uint16_t n = testing::tiff_get16(b, new_ifd);
             for (std::uint16_t i = 0; i < n; ++i) {
                 std::size_t at = new_ifd + 2 + i * 12u;
                 std::uint16_t type = testing::tiff_get16(b, at + 2);
                 std::uint32_t count = testing::tiff_get32(b, at + 4);
                 std::uint32_t size = count * (type == 3 ? 2 : type == 12 ? 8 : type == 2 ? 1 : 4);
                 if (size > 4) testing::tiff_put32(b, at + 8, testing::tiff_get32(b, at + 8) - shift);
             }
         }, "", kBadCut},
        {"last tile offset past the end", [](std::string& b) {
             testing::tiff_put32(b, malformed_array(b, 324) + 12, static_cast<std::uint32_t>(b.size() + 10));
         }, "", kBadCut},
        {"tile width 0", [](std::string& b) { malformed_set_long(b, 322, 0); }, kBadSize, ""},
        {"width and height 4294967295", [](std::string& b) {
             malformed_set_long(b, 256, 4294967295u);
             malformed_set_long(b, 257, 4294967295u);
         }, kBadSize, ""},
        {"tile of 65536", [](std::string& b) {
             malformed_set_long(b, 322, 65536);
             malformed_set_long(b, 323, 65536);
         }, kBadCog, ""},
        {"tile of 4294967280", [](std::string& b) {
             malformed_set_long(b, 322, 4294967280u);
             malformed_set_long(b, 323, 4294967280u);
         }, kBadSize, ""},
        {"geo key count 0x7fffffff", [](std::string& b) {
             testing::tiff_put32(b, *testing::tiff_entry(b, 34735) + 4, 0x7fffffff);
         }, "This picture has no map position, so it cannot be placed on a map. Save it as a GeoTIFF in EPSG:4326, "
            "3857 or UTM.", ""},
        {"metadata count 0x7fffffff", [](std::string& b) {
             testing::tiff_put32(b, *testing::tiff_entry(b, 42112) + 4, 0x7fffffff);
         }, "", ""},
        {"tile byte count 0", [](std::string& b) { testing::tiff_put32(b, malformed_array(b, 325) + 4, 0); }, "",
         kBadDamaged},
        {"text file", [](std::string& b) { b = "this is only a text, not a picture\n"; }, kBadDamaged, ""},
        {"directory pointing to itself", [&](std::string& b) {
             std::uint16_t n = testing::tiff_get16(b, ifd);
             testing::tiff_put32(b, ifd + 2 + n * 12u, ifd);
         }, "", ""},
    };
    std::string probe =
        (std::filesystem::path(testing::vuo_binary()).parent_path() / "vuo_picture_probe").string();
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = tmp.file("m" + std::to_string(n++) + ".tif");
        testing::write_file_bytes(path, testing::patch_tiff(base, c.edit));
        auto info = testing::run_shell(testing::shell_quote(probe) + " info " + testing::shell_quote(path));
        if (*c.info) {
            EXPECT_EQ(info.exit, 2);
            EXPECT_EQ(info.err, std::string("Error: ") + c.info + "\n");
            continue;
        }
        ASSERT_EQ(info.exit, 0) << info.err;
        if (std::string(c.name) == "metadata count 0x7fffffff") EXPECT_NE(info.out.find("\"notes\":{}"), std::string::npos);
        if (std::string(c.name) == "directory pointing to itself") EXPECT_EQ(Json::parse(info.out)["levels"].size(), 1u);
        auto check = testing::run_shell(testing::shell_quote(probe) + " check " + testing::shell_quote(path));
        if (*c.check) {
            EXPECT_EQ(check.exit, 2);
            EXPECT_EQ(check.err, std::string("Error: ") + c.check + "\n");
        } else {
            EXPECT_EQ(check.exit, 0) << check.err;
        }
    }
    std::string three = tmp.file("three");
    testing::write_file_bytes(three, "II*");
    EXPECT_FALSE(is_tiff_file(three));
    EXPECT_FALSE(is_tiff_file(tmp.file("nothing")));
    testing::write_file_bytes(three, "hello world");
    EXPECT_FALSE(is_tiff_file(three));
    EXPECT_TRUE(is_tiff_file(base_path));
}

// A chain of many small mask directories after the first image, written as raw bytes.
std::string malformed_mask_chain(std::string b, std::uint32_t count) {
    std::uint32_t ifd = testing::tiff_first_ifd(b);
    std::uint16_t n = testing::tiff_get16(b, ifd);
    std::size_t next_at = ifd + 2 + n * 12u;
    std::uint32_t strip = 8;  // any bytes serve as the masks' one-byte strip
    for (std::uint32_t k = 0; k < count; ++k) {
        std::uint32_t at = static_cast<std::uint32_t>(b.size());
        testing::tiff_put32(b, next_at, at);
        const std::uint16_t tags[][2] = {{254, 4}, {256, 3}, {257, 3}, {258, 3}, {259, 3}, {262, 3}, {273, 4}, {278, 3}, {279, 4}};
        const std::uint32_t values[] = {4, 1, 1, 8, 1, 1, strip, 1, 1};
        std::string d(2 + 9 * 12 + 4, '\0');
        testing::tiff_put16(d, 0, 9);
        for (int i = 0; i < 9; ++i) {
            testing::tiff_put16(d, 2 + i * 12, tags[i][0]);
            testing::tiff_put16(d, 4 + i * 12, tags[i][1]);
            testing::tiff_put32(d, 6 + i * 12, 1);
            testing::tiff_put32(d, 10 + i * 12, values[i]);
        }
        b += d;
        next_at = at + 2 + 9 * 12;
    }
    return b;
}

TEST(GeoTiffMalformed, LongDirectoryChainsStopAfter256Images) {
    MalformedFolder tmp;
    std::string path = tmp.file("chain.tif");
    testing::write_geotiff(path, FixtureSpec{});
    testing::write_file_bytes(path, malformed_mask_chain(testing::read_file_bytes(path), 10000));
    std::uint64_t before = collect_levels_images_seen();
    auto pic = open_picture(path);
    ASSERT_TRUE(pic) << pic.error().message;
    EXPECT_EQ((*pic)->levels.size(), 1u);
    EXPECT_EQ(collect_levels_images_seen() - before, 256u);
}

TEST(GeoTiffMalformed, LibtiffMessagesToFailureClasses) {
    struct Case {
        const char* text;
        TiffFailure kind;
    };
    const std::vector<Case> cases = {
        {"Read error at row 4294967295, col 4294967295, tile 3; got 100 bytes, expected 65536", TiffFailure::io},
        {"Cannot read TIFF header", TiffFailure::io},
        {"Can not read TIFF directory count", TiffFailure::io},
        {"Seek error accessing TIFF directory", TiffFailure::io},
        {"Cannot handle zero number of tiles", TiffFailure::size},
        {"Cannot handle zero number of strips", TiffFailure::size},
        {"Integer overflow in TIFFTileSize", TiffFailure::size},
        {"Cannot handle zero tile size", TiffFailure::size},
        {"Sorry, requested compression method is not configured", TiffFailure::unsupported},
        {"Invalid tile byte count, tile 1", TiffFailure::damaged},
        {"Not a TIFF or MDI file, bad magic number 26740 (0x6874)", TiffFailure::damaged},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(classify_tiff_message("TIFFReadDirectory", c.text).kind, c.kind);
    }
    EXPECT_EQ(tiff_error_message({TiffFailure::unsupported, "compression 34712"}).message,
              "This picture uses a TIFF feature Vuo Zurur cannot read yet (compression 34712). Re-save it "
              "uncompressed, or with Deflate or LZW compression.");
}

}  // namespace
}  // namespace vuo
