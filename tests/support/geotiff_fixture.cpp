/*
 * Writes small GeoTIFF test pictures through libtiff and offers byte-level helpers to alter them
 * afterwards. A spec is turned into an open mode, then one directory per image, with the tags set
 * before the blocks of samples; the georeferencing goes on the first image alone. Pixel values
 * come from a function of band, column and row, so a test can work out what any pixel should hold.
 * The patch helpers work on the whole file held in a string and assume the classic little-endian
 * layout, not BigTIFF.
 */
#include "tests/support/geotiff_fixture.h"

#include <gtest/gtest.h>
#include <tiffio.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>

#include "modules/geo/tiff_reader.h"

namespace vuo::testing {

namespace {

// Stores one sample in host byte order; libtiff swaps bytes itself when the file's order differs.
// Integers are rounded and then cut to the low bits, so a signed -1 at 8 bits becomes 0xFF. An
// integer width outside the four cases leaves the buffer's zeros.
void fixture_put_sample(unsigned char* at, std::uint16_t bits, std::uint16_t format, double v) {
    if (format == 3) {
        if (bits == 32) {
            float f = static_cast<float>(v);
            std::memcpy(at, &f, 4);
        } else {
            std::memcpy(at, &v, 8);
        }
        return;
    }
    std::int64_t n = static_cast<std::int64_t>(std::llround(v));
    switch (bits) {
        case 8: *at = static_cast<unsigned char>(n); break;
        case 16: { auto s = static_cast<std::uint16_t>(n); std::memcpy(at, &s, 2); break; }
        case 32: { auto s = static_cast<std::uint32_t>(n); std::memcpy(at, &s, 4); break; }
        case 64: { auto s = static_cast<std::uint64_t>(n); std::memcpy(at, &s, 8); break; }
        default: break;
    }
}

// Writes one complete directory and returns false at the first block libtiff refuses. Size and
// sample width are parameters because further images may differ from the spec in just those.
bool fixture_write_image(TIFF* tif, const FixtureSpec& s, std::uint32_t width, std::uint32_t height,
                         std::uint16_t bits, bool first) {
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, static_cast<std::uint16_t>(s.bands));
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, bits);
    TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, s.format);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, s.planar ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, s.photometric);
    // Min-is-black accounts for one channel, so the remaining ones are declared as extra samples:
    // 4 bands give 3 extras.
    if (s.bands > 1 && s.photometric == 1) {
        std::vector<std::uint16_t> extra(s.bands - 1, EXTRASAMPLE_UNSPECIFIED);
        TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, static_cast<std::uint16_t>(extra.size()), extra.data());
    }
    // Compression comes before the JPEG and predictor settings, since libtiff knows those tags
    // only once the codec is chosen.
    TIFFSetField(tif, TIFFTAG_COMPRESSION, s.compression);
    if (s.compression == COMPRESSION_JPEG) {
        TIFFSetField(tif, TIFFTAG_JPEGQUALITY, 95);
        // Makes libtiff convert from RGB itself, so the buffers below hold plain RGB samples.
        if (s.photometric == PHOTOMETRIC_YCBCR) TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    }
    if (s.predictor != 1) TIFFSetField(tif, TIFFTAG_PREDICTOR, s.predictor);
    if (s.tiled) {
        TIFFSetField(tif, TIFFTAG_TILEWIDTH, s.tile_width);
        TIFFSetField(tif, TIFFTAG_TILELENGTH, s.tile_height);
    } else {
        // A strip is never declared taller than the image: a height of 10 with 16 rows per strip
        // gives 10.
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, std::min(s.rows_per_strip, height));
    }
    if (first) {
        if (!s.pixel_scale.empty())
            TIFFSetField(tif, 33550, static_cast<std::uint32_t>(s.pixel_scale.size()), s.pixel_scale.data());
        if (!s.tiepoints.empty())
            TIFFSetField(tif, 33922, static_cast<std::uint32_t>(s.tiepoints.size()), s.tiepoints.data());
        if (!s.transformation.empty())
            TIFFSetField(tif, 34264, static_cast<std::uint32_t>(s.transformation.size()), s.transformation.data());
        if (s.write_geo_keys) {
            auto keys = s.geo_keys.empty() ? geo_keys_projected(32633) : s.geo_keys;
            TIFFSetField(tif, 34735, static_cast<std::uint32_t>(keys.size()), keys.data());
        }
        if (s.nodata) TIFFSetField(tif, 42113, s.nodata->c_str());
        if (s.date_time) TIFFSetField(tif, TIFFTAG_DATETIME, s.date_time->c_str());
        if (s.gdal_metadata) TIFFSetField(tif, 42112, s.gdal_metadata->c_str());
    }
    auto value = s.value ? s.value : fixture_value;
    std::uint32_t bw = s.tiled ? s.tile_width : width;
    std::uint32_t bh = s.tiled ? s.tile_height : std::min(s.rows_per_strip, height);
    // Rounds up so a partly filled block counts: width 300 with 256-wide tiles gives 555 / 256 = 2
    // across.
    std::uint32_t across = (width + bw - 1) / bw, down = (height + bh - 1) / bh;
    std::uint32_t planes = s.planar ? s.bands : 1, spp = s.planar ? 1 : s.bands;
    std::size_t bps = bits / 8;
    // libtiff numbers blocks left to right, top to bottom, then plane after plane, which is the
    // order of these loops. With two tiles per plane, the second band starts at index 2.
    std::uint32_t index = 0;
    for (std::uint32_t p = 0; p < planes; ++p)
        for (std::uint32_t by = 0; by < down; ++by)
            for (std::uint32_t bx = 0; bx < across; ++bx, ++index) {
                // Tiles are stored at full size, but the last strip holds just the rows left:
                // height 40 in strips of 16 gives 16, 16 and 8.
                std::uint32_t rows = s.tiled ? bh : std::min(bh, height - by * bh);
                std::vector<unsigned char> buf(std::size_t(bw) * rows * spp * bps, 0);
                for (std::uint32_t y = 0; y < rows; ++y)
                    for (std::uint32_t x = 0; x < bw; ++x) {
                        std::uint32_t col = bx * bw + x, row = by * bh + y;
                        // Tile area beyond the picture's edge keeps the zeros the buffer started
                        // with.
                        if (col >= width || row >= height) continue;
                        for (std::uint32_t b = 0; b < spp; ++b) {
                            std::uint32_t band = s.planar ? p : b;
                            fixture_put_sample(buf.data() + ((std::size_t(y) * bw + x) * spp + b) * bps, bits, s.format,
                                               value(band, col, row));
                        }
                    }
                tmsize_t n = static_cast<tmsize_t>(buf.size());
                tmsize_t w = s.tiled ? TIFFWriteEncodedTile(tif, index, buf.data(), n)
                                     : TIFFWriteEncodedStrip(tif, index, buf.data(), n);
                if (w < 0) return false;
            }
    // Finishes this directory and starts an empty one, so tags set afterwards belong to the next
    // image.
    return TIFFWriteDirectory(tif) == 1;
}

}  // namespace

// The result lies in 0..126, which fits even a signed 8-bit sample. Band 1, column 2, row 3 gives
// 53 + 6 + 21 = 80. Values repeat after the modulo, so equal values don't prove equal positions.
double fixture_value(std::uint32_t band, std::uint32_t column, std::uint32_t row) {
    return static_cast<double>((band * 53 + column * 3 + row * 7) % 127);
}

// The first four numbers are the header, ending in the key count 2. Each key then takes four: id,
// 0 for a value stored in place, a count of 1, and the value.
std::vector<std::uint16_t> geo_keys_projected(std::uint16_t code) {
    return {1, 1, 0, 2, 1024, 0, 1, 1, 3072, 0, 1, code};
}

std::vector<std::uint16_t> geo_keys_geographic(std::uint16_t code) {
    return {1, 1, 0, 2, 1024, 0, 1, 2, 2048, 0, 1, code};
}

void write_geotiff(const std::string& path, const FixtureSpec& s) {
    // libtiff rejects tags it has no definition for, so the geo tags are registered before the
    // file is opened.
    vuo::tiff_register_geo_tags();
    std::string mode = "w";
    // Gives for example "wl" for a little-endian classic file and "wb8" for a big-endian BigTIFF.
    mode += s.big_endian ? "b" : "l";
    if (s.big_tiff) mode += "8";
    TIFF* tif = TIFFOpen(path.c_str(), mode.c_str());
    if (!tif) {
        ADD_FAILURE() << "libtiff could not create " << path;
        return;
    }
    bool ok = fixture_write_image(tif, s, s.width, s.height, s.bits, true);
    for (const auto& img : s.images) {
        if (!ok) break;
        // Lands in the directory the previous image's write left open, so it must come before this
        // image is written.
        if (img.subfile_type) TIFFSetField(tif, TIFFTAG_SUBFILETYPE, *img.subfile_type);
        ok = fixture_write_image(tif, s, img.width, img.height, img.bits.value_or(s.bits), false);
    }
    // Closed on failure too, so the handle is released before the test is marked as failed.
    TIFFClose(tif);
    if (!ok) ADD_FAILURE() << "libtiff could not write " << path;
}

// A file that can't be opened yields an empty string rather than an error.
std::string read_file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file_bytes(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Works on its own copy, so one set of original bytes can serve several patches.
std::string patch_tiff(std::string bytes, const std::function<void(std::string&)>& edit) {
    edit(bytes);
    return bytes;
}

// The casts to unsigned char stop bytes above 0x7F from sign-extending into the high half. Bytes
// 34 12 read as 0x1234, and at() throws when the offset is past the end.
std::uint16_t tiff_get16(const std::string& b, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(b.at(at)) |
                                      static_cast<unsigned char>(b.at(at + 1)) << 8);
}

std::uint32_t tiff_get32(const std::string& b, std::size_t at) {
    return std::uint32_t(tiff_get16(b, at)) | std::uint32_t(tiff_get16(b, at + 2)) << 16;
}

void tiff_put16(std::string& b, std::size_t at, std::uint16_t v) {
    b.at(at) = static_cast<char>(v & 0xFF);
    b.at(at + 1) = static_cast<char>(v >> 8);
}

void tiff_put32(std::string& b, std::size_t at, std::uint32_t v) {
    tiff_put16(b, at, static_cast<std::uint16_t>(v & 0xFFFF));
    tiff_put16(b, at + 2, static_cast<std::uint16_t>(v >> 16));
}

std::uint32_t tiff_first_ifd(const std::string& b) { return tiff_get32(b, 4); }

// Returns the offset of the 12-byte entry itself: the tag is at +0, the type at +2, the count at
// +4 and the value or its offset at +8. An `ifd` of 0 can stand for the first directory because
// offset 0 holds the file header.
std::optional<std::size_t> tiff_entry(const std::string& b, std::uint16_t tag, std::uint32_t ifd) {
    if (ifd == 0) ifd = tiff_first_ifd(b);
    std::uint16_t n = tiff_get16(b, ifd);
    for (std::uint16_t i = 0; i < n; ++i) {
        // Skips the 2-byte entry count: with the directory at 8, entry 2 starts at 8 + 2 + 24 =
        // 34.
        std::size_t at = ifd + 2 + std::size_t(i) * 12;
        if (tiff_get16(b, at) == tag) return at;
    }
    return std::nullopt;
}

}  // namespace vuo::testing
