// Writes the outlining bench's class picture: one band of 8-bit classes, background 0, discs of classes 1 to 5
// drawn in order from a seeded stream; uncompressed strips of 16 rows, EPSG:4326, GDAL_NODATA "0".
//   vuo_bench_class_picture OUT.tif WIDTH HEIGHT SEED
#include <tiffio.h>

#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "kernel/numbers.h"
#include "modules/geo/tiff_reader.h"

namespace {

// Paints seeded discs of classes into one in-memory grid, then writes the grid out as a
// georeferenced TIFF. This generator supplies each disc's centre and radius, so equal sizes and
// seeds give equal pictures. The painting has to finish before the first row is written, because a
// later disc may cover any part of an earlier one.
std::uint64_t splitmix64(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::cerr << "usage: vuo_bench_class_picture OUT.tif WIDTH HEIGHT SEED\n";
        return 2;
    }
    auto w = vuo::parse_uint64_text(argv[2]), h = vuo::parse_uint64_text(argv[3]), seed = vuo::parse_uint64_text(argv[4]);
    if (!w || !h || !seed || *w == 0 || *h == 0 || *w > 100000 || *h > 100000) {
        std::cerr << "usage: vuo_bench_class_picture OUT.tif WIDTH HEIGHT SEED (sides 1 to 100000)\n";
        return 2;
    }
    const std::uint32_t width = static_cast<std::uint32_t>(*w), height = static_cast<std::uint32_t>(*h);
    // One byte per cell for the whole picture, so 100000 by 100000 needs about 10 GB. The size_t
    // cast makes the product 64-bit where size_t is.
    std::vector<std::uint8_t> cells(std::size_t(width) * height, 0);
    std::uint64_t state = *seed;
    // A 100 by 100 picture gets 6 discs; one with fewer than 1,500 cells gets none and stays
    // background.
    const std::uint64_t discs = std::uint64_t(width) * height / 1500;
    for (std::uint64_t k = 0; k < discs; ++k) {
        const auto cx = static_cast<std::int64_t>(splitmix64(state) % width);
        const auto cy = static_cast<std::int64_t>(splitmix64(state) % height);
        const auto r = static_cast<std::int64_t>(3 + splitmix64(state) % 37);
        // Classes cycle with the disc number, so k = 7 gives class 3, and the value can't be the
        // background 0.
        const auto cls = static_cast<std::uint8_t>(1 + k % 5);
        // Signed arithmetic lets cy - r go below zero before it is clipped. Cells are overwritten,
        // not added to, so the last disc drawn wins.
        for (std::int64_t y = std::max<std::int64_t>(0, cy - r); y <= std::min<std::int64_t>(height - 1, cy + r); ++y)
            for (std::int64_t x = std::max<std::int64_t>(0, cx - r); x <= std::min<std::int64_t>(width - 1, cx + r); ++x)
                if ((x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r) cells[std::size_t(y) * width + x] = cls;
    }
    vuo::tiff_register_geo_tags();
    // Classic TIFF has 32-bit offsets and ends at 4 GiB. The switch to BigTIFF comes earlier to
    // leave room for tags and strip tables: 60000 by 60000 is 3.6 billion bytes and takes "w8".
    const bool big = std::uint64_t(width) * height > 3'500'000'000ull;
    TIFF* tif = TIFFOpen(argv[1], big ? "w8" : "w");
    if (!tif) {
        std::cerr << "cannot write " << argv[1] << "\n";
        return 1;
    }
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, std::uint16_t(1));
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, std::uint16_t(8));
    TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, std::uint16_t(1));
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, std::min<std::uint32_t>(16, height));
    double scale[3] = {0.00005, 0.00005, 0};
    double tie[6] = {0, 0, 0, 10, 50, 0};
    std::uint16_t keys[12] = {1, 1, 0, 2, 1024, 0, 1, 2, 2048, 0, 1, 4326};
    TIFFSetField(tif, 33550, 3u, scale);
    TIFFSetField(tif, 33922, 6u, tie);
    TIFFSetField(tif, 34735, 12u, keys);
    // The nodata value is passed as text and equals the background, so readers that honour it skip
    // the cells outside the discs.
    TIFFSetField(tif, 42113, "0");
    for (std::uint32_t r = 0; r < height; ++r) {
        // The offset is computed in size_t, since row 50,000 of a 100,000 wide picture starts at
        // byte 5 billion, beyond 32 bits.
        if (TIFFWriteScanline(tif, cells.data() + std::size_t(r) * width, r, 0) < 0) {
            std::cerr << "cannot write row " << r << "\n";
            TIFFClose(tif);
            return 1;
        }
    }
    TIFFClose(tif);
    return 0;
}
