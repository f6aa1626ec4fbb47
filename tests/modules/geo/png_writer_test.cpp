// The tile PNG encoder against libpng with its default settings, byte for byte: the files must stay what
// libpng wrote for every kind of content a tile holds, and for the odd sizes where libpng narrows its filters
// and its window.
#include <gtest/gtest.h>
#include <png.h>

#include <csetjmp>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "modules/geo/png_writer.h"

namespace vuo {
namespace {

// Draws test images in memory, encodes them twice and compares the two files. The png_oracle_
// functions form the reference side: libpng compresses the rows and hands its output piece by
// piece to a write callback, which appends it to a std::string reached through libpng's io
// pointer. The test fills an RGBA buffer by pattern, gives that same buffer to both encoders and
// needs identical output. The callbacks have C linkage because libpng calls them through C
// function pointers.
extern "C" void png_oracle_write(png_structp png, png_bytep data, png_size_t n) {
    static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), n);
}
extern "C" void png_oracle_flush(png_structp) {}

// libpng with nothing set but the header: the reference the encoder must match.
bool png_oracle_encode_rows(std::string* out, png_bytep* rows, png_uint_32 width, png_uint_32 height) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // libpng reports a failure by jumping back here, where setjmp then returns non-zero. The
    // string and the row vector belong to the caller, so the jump skips no C++ destructor in this
    // function.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_set_write_fn(png, out, png_oracle_write, png_oracle_flush);
    png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    png_write_image(png, rows);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

std::string png_oracle_encode(std::vector<unsigned char>& rgba, std::uint32_t width, std::uint32_t height) {
    std::vector<png_bytep> rows(height);
    // The row pointers point into rgba, so the buffer must outlive the write. Widening y first
    // keeps the offset out of 32-bit arithmetic.
    for (std::uint32_t y = 0; y < height; ++y) rows[y] = rgba.data() + std::size_t(y) * width * 4;
    std::string out;
    EXPECT_TRUE(png_oracle_encode_rows(&out, rows.data(), width, height));
    return out;
}

}  // namespace

TEST(PngWriter, SameBytesAsLibpngDefaults) {
    struct Case {
        const char* name;
        std::uint32_t width, height;
        int kind;  // 0 noise, 1 gradient with transparent corner, 2 flat, 3 all transparent, 4 sparse steps
    };
    // The 60 by 60 case has 60 * (1 + 240) = 14460 bytes of filtered rows, below 16384; the 10 by
    // 10 case has 410.
    const Case cases[] = {
        {"tile of noise", 256, 256, 0},     {"tile of gradients", 256, 256, 1}, {"flat tile", 256, 256, 2},
        {"transparent tile", 256, 256, 3},  {"stepped tile", 256, 256, 4},     {"one row", 40, 1, 1},
        {"one column", 1, 40, 1},           {"one pixel", 1, 1, 0},             {"small window", 10, 10, 1},
        {"just under 16 KiB", 60, 60, 4},   {"odd size", 300, 77, 0},
    };
    std::mt19937 random(20261216);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<unsigned char> rgba(std::size_t(c.width) * c.height * 4);
        for (std::uint32_t y = 0; y < c.height; ++y)
            for (std::uint32_t x = 0; x < c.width; ++x) {
                unsigned char* p = rgba.data() + (std::size_t(y) * c.width + x) * 4;
                switch (c.kind) {
                    case 0: for (int k = 0; k < 4; ++k) p[k] = static_cast<unsigned char>(random()); break;
                    case 1: {
                        bool clear = x + y < 30;
                        // The cast wraps at 256: at x = y = 255 the sum gives 1020, stored as 252.
                        unsigned char v = static_cast<unsigned char>((x * 3 + y * 5) / 2);
                        p[0] = clear ? 0 : v, p[1] = clear ? 0 : 255 - v, p[2] = clear ? 0 : v / 3, p[3] = clear ? 0 : 255;
                        break;
                    }
                    case 2: p[0] = 33, p[1] = 144, p[2] = 141, p[3] = 255; break;
                    // The vector starts zeroed, which already is a transparent image.
                    case 3: break;
                    case 4: {
                        unsigned char v = static_cast<unsigned char>(((x / 7) * 37 + (y / 5) * 11) % 251);
                        bool clear = (x / 7 + y / 5) % 9 == 0;
                        p[0] = p[1] = p[2] = clear ? 0 : v, p[3] = clear ? 0 : 255;
                        break;
                    }
                }
            }
        std::string want = png_oracle_encode(rgba, c.width, c.height);
        auto got = encode_png_rgba(rgba.data(), c.width, c.height);
        ASSERT_TRUE(got) << got.error().message;
        EXPECT_EQ(got->size(), want.size());
        // Comparing inside EXPECT_TRUE keeps a failure from printing two whole binary files.
        EXPECT_TRUE(*got == want);
    }
}

}  // namespace vuo
