// Crops copy the source's bytes block by block: for 8-bit samples this is the value-by-value copy exactly,
// at the cost of one block look-up per row and block column instead of one per sample.
#include "modules/geo/geotiff_crop.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "modules/geo/geotiff_geotags.h"
#include "modules/geo/geotiff_read.h"

namespace vuo {

namespace {

constexpr std::uint64_t kCropStripSamples = 1048576;

// One row of the window into `out` (width × bands bytes), interleaved by pixel whatever the source's layout.
// A sample past the end of a decoded block reads as 0, as a missing value does.
Status crop_copy_row(BlockReader& reader, const PixelWindow& w, std::uint32_t row, unsigned char* out) {
    const Picture& p = *reader.picture;
    const PictureLevel& L = p.levels[0];
    const std::uint32_t bands = p.bands;
    const std::uint32_t planes = p.planar ? bands : 1;
    const std::uint32_t end = w.column + w.width;
    for (std::uint32_t x0 = w.column; x0 < end;) {
        const std::uint32_t block_column = x0 / L.block_width;
        const std::uint32_t x1 = std::min<std::uint64_t>(end, std::uint64_t(block_column + 1) * L.block_width);
        for (std::uint32_t plane = 0; plane < planes; ++plane) {
            std::uint64_t index = (std::uint64_t(plane) * L.blocks_down + row / L.block_height) * L.blocks_across +
                                  block_column;
            if (index > 0xFFFFFFFFull) return internal_error("a block outside the picture was asked for");
            auto block = read_block(reader, static_cast<std::uint32_t>(index));
            if (!block) return block.error();
            const Block& b = **block;
            const std::size_t have = b.bytes.size();
            const std::size_t first = std::size_t(row % L.block_height) * b.width + (x0 % L.block_width);
            unsigned char* dst = out + std::size_t(x0 - w.column) * bands;
            const std::size_t n = x1 - x0;
            if (!p.planar) {
                const std::size_t from = first * bands, count = n * bands;
                const std::size_t take = from >= have ? 0 : std::min(count, have - from);
                if (take) std::memcpy(dst, b.bytes.data() + from, take);
                if (take < count) std::memset(dst + take, 0, count - take);
            } else {
                for (std::size_t x = 0; x < n; ++x)
                    dst[x * bands + plane] = first + x < have ? b.bytes.data()[first + x] : 0;
            }
        }
        x0 = x1;
    }
    return {};
}

}  // namespace

Result<AnonymousFile> crop_picture(const PicturePtr& picture, const PixelWindow& window,
                                   const StripWriteOptions& options) {
    const Picture& p = *picture;
    if (p.sample_type != SampleType::u8) return invalid("Only 8-bit pictures can be cut to a place.");
    const std::uint32_t bands = p.bands;
    if (bands != 1 && bands != 3 && bands != 4)
        return invalid("A picture with " + std::to_string(bands) + " bands cannot be cut to a place.");
    const PictureLevel& L = p.levels[0];
    if (window.width == 0 || window.height == 0 || window.column >= L.width || window.row >= L.height ||
        window.width > L.width - window.column || window.height > L.height - window.row)
        return internal_error("a crop window outside the picture was asked for");
    const Georef georef = window_georef(p, window);
    const std::uint64_t row_samples = std::uint64_t(window.width) * bands;
    const auto rows = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(window.height, std::max<std::uint64_t>(1, kCropStripSamples / row_samples)));

    auto file = AnonymousFile::open();
    if (!file) return file.error();
    const std::uint64_t planned = 16 + tiff_planned_image_bytes(window.width, window.height, bands, SampleType::u8, rows);
    auto writer = TiffWriter::start(*file, planned, options.classic_limit);
    if (!writer) return writer.error();
    if (auto s = writer->begin_image(SampleType::u8, window.width, window.height); !s) return s.error();
    if (bands > 1) {
        if (auto s = writer->set_samples_per_pixel(bands); !s) return s.error();
        if (auto s = writer->set_photometric(2); !s) return s.error();
    }
    if (auto s = writer->set_rows_per_strip(rows); !s) return s.error();
    if (auto s = write_geo_tags(*writer, georef); !s) return s.error();
    if (p.nodata)
        if (auto s = writer->set_ascii(42113, nodata_text(*p.nodata)); !s) return s.error();

    BlockReader reader = new_block_reader(picture, 0);
    std::vector<unsigned char> strip;
    for (std::uint32_t first = 0; first < window.height; first += rows) {
        const std::uint32_t end = std::min<std::uint32_t>(window.height, first + rows);
        strip.resize(std::size_t(end - first) * row_samples);
        for (std::uint32_t r = first; r < end; ++r)
            if (auto s = crop_copy_row(reader, window, window.row + r, strip.data() + std::size_t(r - first) * row_samples);
                !s)
                return s.error();
        // The reader keeps no more than the blocks one strip crosses; the shared cache keeps what it can.
        forget_blocks(reader);
        if (auto s = writer->write_strip(strip.data(), strip.size()); !s) return s.error();
        if (end == window.height) break;
    }
    if (auto s = writer->finish_image(); !s) return s.error();
    if (auto s = file->rewind(); !s) return s.error();
    return std::move(*file);
}

std::optional<CroppedPicture> crop_to_area(const std::string& path, const LonLatBox& area,
                                           const StripWriteOptions& options) {
    // Parsed afresh: a downloaded picture is cut once, and keeping it in the cache would push out pictures in use.
    auto picture = parse_picture(path);
    if (!picture) return std::nullopt;
    auto window = bbox_to_window(**picture, area);
    if (!window) return std::nullopt;
    const PictureLevel& L = (*picture)->levels[0];
    if (std::uint64_t(window->width) * window->height * 100 >= std::uint64_t(L.width) * L.height * 90)
        return std::nullopt;
    auto file = crop_picture(*picture, *window, options);
    if (!file) return std::nullopt;
    return CroppedPicture{std::move(*file), window_footprint(**picture, *window)};
}

}  // namespace vuo
