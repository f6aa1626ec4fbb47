#pragma once
// Test pictures written with libtiff's own writing API, and byte patches for malformed ones.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vuo::testing {

// One further image after the first (a reduced level, a mask...).
struct FixtureImage {
    std::uint32_t width = 0, height = 0;
    std::optional<std::uint32_t> subfile_type = 1;  // NewSubfileType; none leaves the tag out
    std::optional<std::uint16_t> bits;              // another sample size than the first image's
};

struct FixtureSpec {
    std::uint32_t width = 64, height = 64, bands = 1;
    std::uint16_t bits = 8, format = 1;  // SampleFormat 1 unsigned, 2 signed, 3 float
    bool tiled = true;
    std::uint32_t tile_width = 256, tile_height = 256;  // multiples of 16
    std::uint32_t rows_per_strip = 16;
    bool planar = false;
    std::uint16_t compression = 1, predictor = 1;
    std::uint16_t photometric = 1;  // 1 min-is-black, 2 RGB, 6 YCbCr (with JPEG)
    bool big_endian = false, big_tiff = false;
    std::vector<double> pixel_scale{10, 10, 0};
    std::vector<double> tiepoints{0, 0, 0, 300, 600, 0};
    std::vector<double> transformation;
    std::vector<std::uint16_t> geo_keys;  // empty: EPSG:32633 projected
    bool write_geo_keys = true;
    std::optional<std::string> nodata, date_time, gdal_metadata;
    std::vector<FixtureImage> images;
    // The value of band b at (column, row); the default is fixture_value.
    std::function<double(std::uint32_t, std::uint32_t, std::uint32_t)> value;
};

// A value that differs by band, column and row and fits every sample type.
double fixture_value(std::uint32_t band, std::uint32_t column, std::uint32_t row);

// GeoKeyDirectory values naming one EPSG code as projected (3072) or geographic (2048).
std::vector<std::uint16_t> geo_keys_projected(std::uint16_t code);
std::vector<std::uint16_t> geo_keys_geographic(std::uint16_t code);

// Writes the picture; the test fails (ADD_FAILURE) when libtiff refuses.
void write_geotiff(const std::string& path, const FixtureSpec& spec);

std::string read_file_bytes(const std::string& path);
void write_file_bytes(const std::string& path, const std::string& bytes);
std::string patch_tiff(std::string bytes, const std::function<void(std::string&)>& edit);

// Classic little-endian TIFF helpers for patches: the first directory's offset, the entry of a tag in
// the directory at `ifd` (none when absent), and 16/32-bit little-endian reads and writes.
std::uint32_t tiff_first_ifd(const std::string& bytes);
std::optional<std::size_t> tiff_entry(const std::string& bytes, std::uint16_t tag, std::uint32_t ifd = 0);
std::uint32_t tiff_get32(const std::string& bytes, std::size_t at);
std::uint16_t tiff_get16(const std::string& bytes, std::size_t at);
void tiff_put32(std::string& bytes, std::size_t at, std::uint32_t v);
void tiff_put16(std::string& bytes, std::size_t at, std::uint16_t v);

}  // namespace vuo::testing
