// Writes the change bench's two aligned pictures: one band of 16-bit values from a seeded stream (the earlier
// picture), and the same values plus seeded discs of +200 or −200 (the later one). Uncompressed strips of 16
// rows, EPSG:4326, no nodata. Rows are made one at a time, so memory stays small at any size.
//   vuo_bench_change_pair BEFORE.tif AFTER.tif WIDTH HEIGHT SEED
#include <tiffio.h>

#include <algorithm>
#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

#include "kernel/numbers.h"
#include "modules/geo/tiff_reader.h"

namespace {

// Generates a before and after raster pair whose differences are known discs. The discs are drawn
// first and sorted into row bands, then each row gets its noise, the offsets of the discs that
// reach it, and one write to each file. This function is the single source of randomness: the
// state passed by reference moves on with each call, so the order of calls decides the output and
// equal arguments give equal pictures.
std::uint64_t change_pair_mix(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

// The radius is 3 to 40 cells, and delta is the signed change added to each cell inside the disc.
struct Disc {
    std::int64_t cx, cy, r;
    int delta;
};

// Both files go through here with the same size, scale and tie point, which is what lines them up.
// Returns null when the file can't be opened; otherwise the caller must close the handle.
TIFF* change_pair_open(const char* path, std::uint32_t width, std::uint32_t height) {
    TIFF* tif = TIFFOpen(path, "w");
    if (!tif) return nullptr;
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, std::uint16_t(1));
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, std::uint16_t(16));
    TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, std::uint16_t(1));
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, std::min<std::uint32_t>(16, height));
    double scale[3] = {0.0001, 0.0001, 0};
    double tie[6] = {0, 0, 0, 10, 50, 0};
    std::uint16_t keys[12] = {1, 1, 0, 2, 1024, 0, 1, 2, 2048, 0, 1, 4326};
    // TIFFSetField is variadic, so the compiler checks neither count nor pointer type: each count
    // must equal its array's length.
    TIFFSetField(tif, 33550, 3u, scale);
    TIFFSetField(tif, 33922, 6u, tie);
    TIFFSetField(tif, 34735, 12u, keys);
    return tif;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        std::cerr << "usage: vuo_bench_change_pair BEFORE.tif AFTER.tif WIDTH HEIGHT SEED\n";
        return 2;
    }
    auto w = vuo::parse_uint64_text(argv[3]), h = vuo::parse_uint64_text(argv[4]), seed = vuo::parse_uint64_text(argv[5]);
    if (!w || !h || !seed || *w == 0 || *h == 0 || *w > 60000 || *h > 60000) {
        std::cerr << "usage: vuo_bench_change_pair BEFORE.tif AFTER.tif WIDTH HEIGHT SEED (sides 1 to 60000)\n";
        return 2;
    }
    const std::uint32_t width = static_cast<std::uint32_t>(*w), height = static_cast<std::uint32_t>(*h);
    std::uint64_t state = *seed;
    // Discs bucketed by the band of 64 rows their centre lies in; a disc reaches at most 40 rows.
    const std::uint64_t count = std::max<std::uint64_t>(1, std::uint64_t(width) * height / 20000);
    // Rounded up, so 100 rows make 2 bands. Centres lie within 0 to height - 1, which keeps cy /
    // 64 a valid index.
    std::vector<std::vector<Disc>> bands((height + 63) / 64);
    for (std::uint64_t k = 0; k < count; ++k) {
        Disc d;
        d.cx = static_cast<std::int64_t>(change_pair_mix(state) % width);
        d.cy = static_cast<std::int64_t>(change_pair_mix(state) % height);
        d.r = static_cast<std::int64_t>(3 + change_pair_mix(state) % 38);
        d.delta = change_pair_mix(state) % 2 ? 200 : -200;
        bands[static_cast<std::size_t>(d.cy / 64)].push_back(d);
    }
    // Must come before the files are opened, so that the georeferencing tags are known when their
    // fields are set.
    vuo::tiff_register_geo_tags();
    TIFF* before = change_pair_open(argv[1], width, height);
    TIFF* after = change_pair_open(argv[2], width, height);
    if (!before || !after) {
        std::cerr << "cannot write the pictures\n";
        return 1;
    }
    std::vector<std::uint16_t> was(width), now(width);
    std::vector<int> delta(width);
    for (std::uint32_t r = 0; r < height; ++r) {
        for (std::uint32_t c = 0; c < width; ++c) was[c] = static_cast<std::uint16_t>(1000 + change_pair_mix(state) % 1000);
        std::fill(delta.begin(), delta.end(), 0);
        const std::int64_t band = r / 64;
        // A reach of 40 rows is less than a band, so the row's own band and its two neighbours are
        // enough. Row 130, in band 2, can be touched by centres on rows 90 to 170, which lie in
        // bands 1 and 2.
        for (std::int64_t b = std::max<std::int64_t>(0, band - 1); b <= std::min<std::int64_t>(bands.size() - 1, band + 1); ++b)
            for (const Disc& d : bands[static_cast<std::size_t>(b)]) {
                const std::int64_t dy = std::int64_t(r) - d.cy;
                if (dy * dy > d.r * d.r) continue;
                // The span is clipped to the picture, as a disc may hang over its edge. Offsets
                // add up where discs overlap: two of +200 give +400, and opposite ones cancel.
                for (std::int64_t x = std::max<std::int64_t>(0, d.cx - d.r); x <= std::min<std::int64_t>(width - 1, d.cx + d.r); ++x)
                    if ((x - d.cx) * (x - d.cx) + dy * dy <= d.r * d.r) delta[static_cast<std::size_t>(x)] += d.delta;
            }
        for (std::uint32_t c = 0; c < width; ++c)
            now[c] = static_cast<std::uint16_t>(std::clamp(int(was[c]) + delta[c], 0, 65535));
        // Rows are written in ascending order, and the buffers are reused for the next row.
        if (TIFFWriteScanline(before, was.data(), r, 0) < 0 || TIFFWriteScanline(after, now.data(), r, 0) < 0) {
            std::cerr << "cannot write row " << r << "\n";
            TIFFClose(before);
            TIFFClose(after);
            return 1;
        }
    }
    TIFFClose(before);
    TIFFClose(after);
    return 0;
}
