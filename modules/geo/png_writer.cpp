#include "modules/geo/png_writer.h"

#include <png.h>

#include <csetjmp>
#include <cstring>
#include <vector>

namespace vuo {

namespace {

// What the C callbacks reach: the growing output, a fixed message buffer, and the failure flag.
struct PngSink {
    std::string* out = nullptr;
    char message[256] = {};
    bool failed = false;
};

extern "C" void png_sink_write(png_structp png, png_bytep data, png_size_t n) {
    auto* sink = static_cast<PngSink*>(png_get_io_ptr(png));
    sink->out->append(reinterpret_cast<const char*>(data), n);
}

extern "C" void png_sink_flush(png_structp) {}

extern "C" void png_sink_error(png_structp png, png_const_charp text) {
    auto* sink = static_cast<PngSink*>(png_get_error_ptr(png));
    std::strncpy(sink->message, text ? text : "unknown", sizeof sink->message - 1);
    sink->failed = true;
    png_longjmp(png, 1);
}

extern "C" void png_sink_warning(png_structp, png_const_charp) {}

// libpng leaves through longjmp, so nothing between setjmp and the end may own a destructor.
bool png_encode_rows(PngSink* sink, png_bytep* rows, png_uint_32 width, png_uint_32 height) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, sink, png_sink_error, png_sink_warning);
    if (!png) {
        std::strncpy(sink->message, "cannot create the PNG writer", sizeof sink->message - 1);
        return false;
    }
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        std::strncpy(sink->message, "cannot create the PNG header", sizeof sink->message - 1);
        return false;
    }
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_set_write_fn(png, sink, png_sink_write, png_sink_flush);
    png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    png_write_image(png, rows);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

}  // namespace

Result<std::string> encode_png_rgba(const unsigned char* rgba, std::uint32_t width, std::uint32_t height) {
    std::string out;
    out.reserve(std::size_t(width) * height + 1024);
    std::vector<png_bytep> rows(height);
    for (std::uint32_t y = 0; y < height; ++y)
        rows[y] = const_cast<png_bytep>(rgba + std::size_t(y) * width * 4);
    PngSink sink;
    sink.out = &out;
    if (!png_encode_rows(&sink, rows.data(), width, height))
        return internal_error(std::string("writing a PNG tile: ") + sink.message);
    return out;
}

}  // namespace vuo
