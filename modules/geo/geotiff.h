#pragma once
// An opened GeoTIFF or BigTIFF picture: the facts every reader needs, read once and shared immutable.
// Pictures are opened only through `open_picture`, which keeps the last 32 in a process-wide cache.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kernel/error.h"
#include "modules/geo/geotiff_crs.h"
#include "modules/geo/geotiff_notes.h"
#include "modules/geo/tiff_reader.h"

namespace vuo {

enum class SampleType : std::uint8_t { u8 = 0, i8, u16, i16, u32, i32, f32, f64 };

std::uint32_t sample_bytes(SampleType type);
const char* sample_type_name(SampleType type);

struct PictureLevel {
    std::uint64_t image_index = 0;
    std::uint32_t width = 0, height = 0;
    std::uint32_t block_width = 0, block_height = 0;
    std::uint32_t blocks_across = 0, blocks_down = 0;
};

struct Picture {
    std::string path;
    std::uint64_t path_hash = 0;
    std::uint64_t file_length = 0;  // the version of the file this picture describes
    std::int64_t file_mtime_ns = 0;
    std::uint64_t file_inode = 0;  // a file replaced by a rename within one clock tick still differs here
    std::vector<PictureLevel> levels;
    std::uint32_t bands = 1;
    SampleType sample_type = SampleType::u8;
    bool planar = false;
    std::optional<double> nodata;
    std::vector<double> pixel_scale, tiepoints, model_transformation;
    std::vector<std::uint16_t> geo_keys;
    PictureNotes notes;
    std::array<double, 6> transform{};
    std::array<double, 6> inverse{};
    std::array<double, 4> bounds{};  // west, south, east, north
    CrsKind crs = CrsKind::lonlat;
    std::uint8_t zone = 0;
};

using PicturePtr = std::shared_ptr<const Picture>;

// The only way to get a Picture; goes through the cache of opened pictures.
Result<PicturePtr> open_picture(const std::string& path);
// The same parsing without looking at or filling the cache, for callers that open a file once and drop it.
Result<PicturePtr> parse_picture(const std::string& path);
// Drops every cached entry of this path.
void forget_cached_picture(const std::string& path);
// Opens the file behind a buffered reader and reads the header and first directory.
Result<std::unique_ptr<TiffFile>> open_picture_file(const std::string& path);
// True when the file starts with one of the four TIFF or BigTIFF signatures.
bool is_tiff_file(const std::string& path);

// What one image directory says about its samples.
struct PictureBasics {
    std::uint32_t bands = 1;
    std::uint16_t bits = 1;
    std::uint16_t format = 1;
    bool planar = false;
};
Result<PictureBasics> read_picture_basics(TiffFile& tiff);
Result<PictureLevel> level_blocks(TiffFile& tiff, std::uint64_t image_index);
// The reduced-resolution images after the first, largest first.
std::vector<PictureLevel> collect_levels(TiffFile& tiff, const PictureLevel& first, const PictureBasics& basics);
std::array<double, 6> inverse_transform(const std::array<double, 6>& t);

// Test seams: entries in the picture cache, and images `collect_levels` looked at since the last reset.
std::size_t picture_cache_size();
std::size_t picture_cache_entries_for(const std::string& path);
std::uint64_t collect_levels_images_seen();

}  // namespace vuo
