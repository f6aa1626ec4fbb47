#pragma once
// Cutting a picture to a place: a pixel window of an 8-bit grey, RGB or RGBA picture written as a new
// uncompressed GeoTIFF, and the decision whether a downloaded picture is worth cutting to an area at all.
#include <optional>

#include "kernel/error.h"
#include "kernel/files/anonymous_file.h"
#include "modules/geo/geotiff.h"
#include "modules/geo/geotiff_window.h"
#include "modules/geo/geotiff_write_strips.h"

namespace vuo {

// The window as a new picture, interleaved by pixel, without reduced levels, positioned at its first byte.
Result<AnonymousFile> crop_picture(const PicturePtr& picture, const PixelWindow& window,
                                   const StripWriteOptions& options = {});

struct CroppedPicture {
    AnonymousFile file;
    LonLatBox footprint;
};

// None when the picture cannot be opened or cut, the area misses it, or the area's window holds at least 90 %
// of its pixels: the caller then keeps the whole picture. Never fails and writes no message of its own.
std::optional<CroppedPicture> crop_to_area(const std::string& path, const LonLatBox& area,
                                           const StripWriteOptions& options = {});

}  // namespace vuo
