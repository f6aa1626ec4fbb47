#pragma once
// PNG images of 8-bit RGBA or RGB pixels, encoded in memory exactly as libpng writes them with its default
// compression and filters, and no chunks besides IHDR, IDAT and IEND.
#include <cstdint>
#include <string>

#include "kernel/error.h"

namespace vuo {

// `rgba` holds width × height × 4 bytes, rows from the top. A compressor failure is an internal error.
Result<std::string> encode_png_rgba(const unsigned char* rgba, std::uint32_t width, std::uint32_t height);
// `rgb` holds width × height × 3 bytes, rows from the top; colour type 2.
Result<std::string> encode_png_rgb(const unsigned char* rgb, std::uint32_t width, std::uint32_t height);

}  // namespace vuo
