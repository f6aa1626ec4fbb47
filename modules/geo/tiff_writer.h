#pragma once
// Our own writer of uncompressed little-endian TIFF images into an anonymous temporary file: strips are
// streamed as they come, each directory follows its strips, images are chained in the order written.
// The file is classic TIFF unless its planned size passes the classic limit, then BigTIFF with the same tags.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/error.h"
#include "kernel/files/anonymous_file.h"
#include "modules/geo/geotiff.h"

namespace vuo {

// The largest file classic TIFF's 32-bit offsets can address.
constexpr std::uint64_t kClassicTiffLimit = 4294967295ull;

// A generous size of one image in the file: its samples, its offset arrays and its directory.
std::uint64_t tiff_planned_image_bytes(std::uint32_t width, std::uint32_t height, std::uint32_t samples_per_pixel,
                                       SampleType type, std::uint32_t rows_per_strip);

class TiffWriter {
public:
    // Writes the header into `file` (which must stay open while the writer is used). `planned_bytes` is the
    // whole file as the caller will write it; past `classic_limit` the file is BigTIFF.
    static Result<TiffWriter> start(AnonymousFile& file, std::uint64_t planned_bytes,
                                    std::uint64_t classic_limit = kClassicTiffLimit);

    bool big() const { return big_; }

    // ImageWidth, ImageLength, Compression 1, Predictor 1, PhotometricInterpretation 1, SamplesPerPixel 1,
    // X/YResolution 1/1, ResolutionUnit 1 and a default RowsPerStrip.
    Status begin_image(SampleType type, std::uint32_t width, std::uint32_t height);
    Status set_rows_per_strip(std::uint32_t rows);
    // n extra samples of kind 0: SamplesPerPixel becomes n + 1, BitsPerSample and SampleFormat get n + 1 values.
    Status set_extra_samples(std::uint32_t n);
    // n samples per pixel named by the photometric alone (RGB, RGB with a fourth sample): no ExtraSamples.
    Status set_samples_per_pixel(std::uint32_t n);
    Status set_photometric(std::uint16_t photometric);
    Status set_short(std::uint16_t tag, const std::vector<std::uint16_t>& values);
    Status set_long(std::uint16_t tag, const std::vector<std::uint32_t>& values);
    Status set_double(std::uint16_t tag, const std::vector<double>& values);
    // The text and its closing NUL.
    Status set_ascii(std::uint16_t tag, std::string_view text);

    std::uint32_t rows_per_strip() const { return rows_per_strip_; }
    std::uint32_t strip_count() const;
    // The byte count strip `k` must have: RowsPerStrip rows, or the rows left for the last strip.
    std::uint64_t strip_bytes(std::uint32_t k) const;
    // The next strip's samples in little-endian order.
    Status write_strip(const void* data, std::size_t bytes);
    // Writes the offset and count arrays and the directory after the strips and links it to the one before.
    Status finish_image();

private:
    struct Entry {
        std::uint16_t type = 0;
        std::uint64_t count = 0;
        std::string bytes;
    };
    TiffWriter() = default;
    Status wrong_use();
    Status io_failure(const Error& e);
    void put(std::uint16_t tag, std::uint16_t type, std::uint64_t count, std::string bytes);

    AnonymousFile* file_ = nullptr;
    bool big_ = false;
    std::uint64_t next_link_at_ = 4;  // where the offset of the next directory goes
    bool in_image_ = false;
    SampleType type_ = SampleType::u8;
    std::uint32_t width_ = 0, height_ = 0, rows_per_strip_ = 1, extra_ = 0;
    std::map<std::uint16_t, Entry> tags_;
    std::vector<std::uint64_t> offsets_, counts_;
};

}  // namespace vuo
