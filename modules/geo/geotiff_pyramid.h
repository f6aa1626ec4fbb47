#pragma once
// Halving levels of a picture built in one pass over its rows, each level kept as raw samples in an anonymous
// temporary file; and the TIFF images made of them: reduced levels appended to a picture being written, or a
// whole zoomed-out copy file (its full-size image and its levels).
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "kernel/error.h"
#include "kernel/files/anonymous_file.h"
#include "modules/geo/geotiff.h"
#include "modules/geo/geotiff_geotags.h"
#include "modules/geo/tiff_writer.h"

namespace vuo {

// The sample type of a C++ sample type: u8 uint8_t, i8 int8_t, u16, i16, u32, i32, f32 float, f64 double.
template <class T>
constexpr SampleType sample_type_of();

// One finished level: raw little-endian samples, rows from the top, read position at the start.
struct LevelFile {
    AnonymousFile file;
    std::uint32_t width = 0, height = 0;
};

struct PyramidLevel {
    bool has_pending = false;
    std::vector<double> pending_row;  // the upper row of a pair waiting for its lower partner
    bool has_file = false;            // level 0 has none unless the full size is kept
    AnonymousFile file;
    std::uint32_t width = 0, height = 0;
    std::uint64_t rows_received = 0;
};

// Used by one thread; dropping it removes every level file.
template <class T>
struct PyramidWriter {
    std::optional<double> nodata;
    std::vector<PyramidLevel> levels;  // level 0 (the full size) first
    std::uint32_t bands = 1;
    bool average = true;
    T nodata_sample{};
    std::vector<T> samples;  // one row of one level, converted for its file
};

// Level 0 and each half (rounded up) while the longer side of the last is above 256.
std::vector<std::pair<std::uint32_t, std::uint32_t>> pyramid_level_sizes(std::uint32_t width, std::uint32_t height);

// A computed value as a sample: integers rounded halves away from zero and clamped, f32 the nearest float;
// NaN becomes `nan_sample`.
template <class T>
T pyramid_sample(double value, T nan_sample);

// Folds an upper row and an optional lower one into a row of the next level (average of the valid
// candidates, or the top-left one).
std::vector<double> downsample_rows(std::uint32_t bands, bool average, const std::vector<double>& upper,
                                    const std::vector<double>* lower, std::uint32_t next_width);

template <class T>
Result<PyramidWriter<T>> pyramid_writer_new(std::uint32_t width, std::uint32_t height, std::uint32_t bands,
                                            bool keep_full_size, bool average, std::optional<double> nodata);
// Whole rows of level 0 (width × bands samples each, pixel-interleaved) continuing from the last call;
// samples after the last whole row are dropped.
template <class T>
Status push_rows_in_chunks(PyramidWriter<T>& writer, const T* samples, std::size_t count);
// Every level that has a file, in order; fails unless level 0 got exactly its height in rows.
template <class T>
Result<std::vector<LevelFile>> finish_pyramid(PyramidWriter<T>&& writer);

// RowsPerStrip of copy images: strips of at most 2^20 samples, or one row when a row is larger.
std::uint32_t copy_rows_per_strip(std::uint32_t width, std::uint32_t bands, std::uint32_t height);
// The picture's Georef with its pixel terms scaled by the reduction factor, for a first image of w × h.
Georef overview_georef(const Picture& picture, std::uint32_t width, std::uint32_t height, std::uint64_t factor);
// The file bytes the images of these levels will take (for the writer's BigTIFF choice).
std::uint64_t planned_levels_bytes(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& sizes,
                                   std::uint32_t bands, SampleType type);

// The georeferenced first image of a copy, from one level file; consumes it.
template <class T>
Status write_base_image(TiffWriter& writer, std::uint32_t bands, LevelFile level, const Georef& georef,
                        const Picture& picture);
// One reduced-resolution image (NewSubfileType 1) per level file, in order; consumes them.
template <class T>
Status write_reduced_levels(TiffWriter& writer, std::uint32_t bands, std::vector<LevelFile> levels);
// The whole copy: the first level file as the georeferenced image, the others as its reduced levels. The
// returned file is positioned at its start and belongs to the caller.
template <class T>
Result<AnonymousFile> build_overview_file(const Picture& picture, std::uint32_t width, std::uint32_t height,
                                          std::vector<LevelFile> levels, std::uint64_t factor,
                                          std::uint64_t classic_limit = kClassicTiffLimit);

template <>
constexpr SampleType sample_type_of<std::uint8_t>() { return SampleType::u8; }
template <>
constexpr SampleType sample_type_of<std::int8_t>() { return SampleType::i8; }
template <>
constexpr SampleType sample_type_of<std::uint16_t>() { return SampleType::u16; }
template <>
constexpr SampleType sample_type_of<std::int16_t>() { return SampleType::i16; }
template <>
constexpr SampleType sample_type_of<std::uint32_t>() { return SampleType::u32; }
template <>
constexpr SampleType sample_type_of<std::int32_t>() { return SampleType::i32; }
template <>
constexpr SampleType sample_type_of<float>() { return SampleType::f32; }
template <>
constexpr SampleType sample_type_of<double>() { return SampleType::f64; }

}  // namespace vuo
