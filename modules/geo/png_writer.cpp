#include "modules/geo/png_writer.h"

#include <zlib.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace vuo {

namespace {

// The PNG library's defaults, which the tile files were always written with: every row tries the five
// filters and keeps the one with the least sum of absolute byte values (the first of equals), then deflate
// at the default level with the filtered-data strategy, cut into IDAT chunks of 8 KiB. Doing it here
// gives the same bytes with the row filters in plain loops the compiler can vectorise.
constexpr std::size_t kPngChunk = 8192;

void png_put32(std::string& out, std::uint32_t v) {
    const char b[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
    out.append(b, 4);
}

void png_put_chunk(std::string& out, const char* type, const unsigned char* data, std::size_t n) {
    png_put32(out, static_cast<std::uint32_t>(n));
    const std::size_t at = out.size();
    out.append(type, 4);
    if (n) out.append(reinterpret_cast<const char*>(data), n);
    uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(out.data() + at), static_cast<uInt>(n + 4));
    png_put32(out, static_cast<std::uint32_t>(crc));
}

inline std::size_t png_cost(unsigned v) { return v < 128 ? v : 256 - v; }

// One row filtered four ways into `tried` (sub, up, average, Paeth; each with its filter byte first) and the
// index of the row to write: 0 the raw row, 1 … 4 those.
int png_choose_filter(const unsigned char* row, const unsigned char* prev, std::size_t n, std::size_t bpp,
                      const bool* allowed, std::array<std::vector<unsigned char>, 4>& tried) {
    unsigned char* sub = tried[0].data() + 1;
    unsigned char* up = tried[1].data() + 1;
    unsigned char* avg = tried[2].data() + 1;
    unsigned char* paeth = tried[3].data() + 1;
    for (std::size_t i = 0; i < bpp; ++i) {
        sub[i] = row[i];
        up[i] = static_cast<unsigned char>(row[i] - prev[i]);
        avg[i] = static_cast<unsigned char>(row[i] - (prev[i] >> 1));
        paeth[i] = static_cast<unsigned char>(row[i] - prev[i]);
    }
    for (std::size_t i = bpp; i < n; ++i) {
        const int a = row[i - bpp], b = prev[i];
        sub[i] = static_cast<unsigned char>(row[i] - a);
        up[i] = static_cast<unsigned char>(row[i] - b);
        avg[i] = static_cast<unsigned char>(row[i] - ((a + b) >> 1));
    }
    // Paeth without branches, so the loop runs on vectors.
    for (std::size_t i = bpp; i < n; ++i) {
        const int a = row[i - bpp], b = prev[i], c = prev[i - bpp];
        const int p = b - c, q = a - c;
        const int pa = std::abs(p), pb = std::abs(q), pc = std::abs(p + q);
        const int take_b = -static_cast<int>(pb <= pc), take_a = -static_cast<int>((pa <= pb) & (pa <= pc));
        const int b_or_c = (b & take_b) | (c & ~take_b);
        const int pred = (a & take_a) | (b_or_c & ~take_a);
        paeth[i] = static_cast<unsigned char>(row[i] - pred);
    }
    std::size_t sums[5] = {0, 0, 0, 0, 0};
    for (std::size_t i = 0; i < n; ++i) {
        sums[0] += png_cost(row[i]);
        sums[1] += png_cost(sub[i]);
        sums[2] += png_cost(up[i]);
        sums[3] += png_cost(avg[i]);
        sums[4] += png_cost(paeth[i]);
    }
    int best = 0;
    for (int k = 1; k < 5; ++k)
        if (allowed[k] && sums[k] < sums[best]) best = k;
    return best;
}

// A small image's zlib header names the smallest window that holds all of its data.
void png_narrow_window_field(unsigned char* data, std::size_t data_size) {
    if (data_size > 16384) return;
    unsigned cmf = data[0];
    if ((cmf & 0x0f) != 8 || (cmf & 0xf0) > 0x70) return;
    unsigned cinfo = cmf >> 4, half = 1u << (cinfo + 7);
    if (data_size > half) return;
    do {
        half >>= 1;
        --cinfo;
    } while (cinfo > 0 && data_size <= half);
    cmf = (cmf & 0x0f) | (cinfo << 4);
    data[0] = static_cast<unsigned char>(cmf);
    unsigned flg = data[1] & 0xe0;
    flg += 0x1f - ((cmf << 8) + flg) % 0x1f;
    data[1] = static_cast<unsigned char>(flg);
}

// The deflate stream into IDAT chunks, each written once its 8 KiB are full and the rest at the end.
struct PngIdat {
    z_stream z{};
    std::array<unsigned char, kPngChunk> buffer{};
    std::string* out = nullptr;
    std::size_t data_size = 0;
    bool open = false, first = true;
    ~PngIdat() {
        if (open) deflateEnd(&z);
    }
    bool start(std::string& o, std::size_t size, int strategy) {
        out = &o;
        data_size = size;
        int window = 15;
        if (size <= 16384) {
            unsigned half = 1u << (window - 1);
            while (size + 262 <= half) {
                half >>= 1;
                --window;
            }
        }
        if (window == 8) window = 9;
        if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, window, 8, strategy) != Z_OK) return false;
        open = true;
        z.next_out = buffer.data();
        z.avail_out = kPngChunk;
        return true;
    }
    void put(std::size_t n) {
        if (first) png_narrow_window_field(buffer.data(), data_size);
        first = false;
        png_put_chunk(*out, "IDAT", buffer.data(), n);
    }
    bool feed(const unsigned char* data, std::size_t n, int flush) {
        z.next_in = const_cast<Bytef*>(data);
        z.avail_in = static_cast<uInt>(n);
        for (;;) {
            int ret = deflate(&z, flush);
            if (z.avail_out == 0) {
                put(kPngChunk);
                z.next_out = buffer.data();
                z.avail_out = kPngChunk;
                if (ret == Z_OK && flush != Z_NO_FLUSH) continue;
            }
            if (ret == Z_OK) {
                if (z.avail_in == 0) return flush != Z_FINISH;
                continue;
            }
            if (ret == Z_STREAM_END && flush == Z_FINISH) {
                std::size_t left = kPngChunk - z.avail_out;
                if (left) put(left);
                return true;
            }
            return false;
        }
    }
};

// 8-bit samples, `bpp` to a pixel: colour type 6 (RGBA, 4) or 2 (RGB, 3).
Result<std::string> encode_png_8bit(const unsigned char* pixels, std::uint32_t width, std::uint32_t height,
                                    std::uint32_t bpp, unsigned char colour_type) {
    if (width == 0 || height == 0 || width > (1u << 24) || height > (1u << 24))
        return internal_error("writing a PNG tile: image size out of range");
    const std::size_t n = std::size_t(width) * bpp;
    std::string out;
    out.reserve(std::size_t(width) * height + 1024);
    static const unsigned char signature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
    out.append(reinterpret_cast<const char*>(signature), 8);
    const unsigned char header[13] = {static_cast<unsigned char>(width >> 24), static_cast<unsigned char>(width >> 16),
                                      static_cast<unsigned char>(width >> 8), static_cast<unsigned char>(width),
                                      static_cast<unsigned char>(height >> 24), static_cast<unsigned char>(height >> 16),
                                      static_cast<unsigned char>(height >> 8), static_cast<unsigned char>(height),
                                      8, colour_type, 0, 0, 0};
    png_put_chunk(out, "IHDR", header, sizeof header);

    std::array<std::vector<unsigned char>, 4> tried;
    for (int k = 0; k < 4; ++k) {
        tried[k].assign(n + 1, 0);
        tried[k][0] = static_cast<unsigned char>(k + 1);
    }
    std::vector<unsigned char> raw(n + 1, 0), zeros(n, 0);
    // A one-row image tries no filter that looks up, a one-pixel-wide one none that looks left.
    const bool allowed[5] = {true, width > 1, height > 1, width > 1 && height > 1, width > 1 && height > 1};
    const bool only_none = !allowed[1] && !allowed[2];
    PngIdat idat;
    if (!idat.start(out, std::size_t(height) * (n + 1), only_none ? Z_DEFAULT_STRATEGY : Z_FILTERED))
        return internal_error("writing a PNG tile: cannot start the compressor");
    for (std::uint32_t y = 0; y < height; ++y) {
        const unsigned char* row = pixels + std::size_t(y) * n;
        const unsigned char* prev = y ? row - n : zeros.data();
        int best = only_none ? 0 : png_choose_filter(row, prev, n, bpp, allowed, tried);
        const unsigned char* line;
        if (best == 0) {
            std::memcpy(raw.data() + 1, row, n);
            line = raw.data();
        } else {
            line = tried[best - 1].data();
        }
        if (!idat.feed(line, n + 1, Z_NO_FLUSH)) return internal_error("writing a PNG tile: the compressor failed");
    }
    if (!idat.feed(nullptr, 0, Z_FINISH)) return internal_error("writing a PNG tile: the compressor failed");
    png_put_chunk(out, "IEND", nullptr, 0);
    return out;
}

}  // namespace

Result<std::string> encode_png_rgba(const unsigned char* rgba, std::uint32_t width, std::uint32_t height) {
    return encode_png_8bit(rgba, width, height, 4, 6);
}

Result<std::string> encode_png_rgb(const unsigned char* rgb, std::uint32_t width, std::uint32_t height) {
    return encode_png_8bit(rgb, width, height, 3, 2);
}

}  // namespace vuo
