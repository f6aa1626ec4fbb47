#pragma once
// Pictures as inputs and outputs of the raster jobs: what a typed id resolves to, how a written picture is
// stored and described, and the naming rules of outputs, shared so every job accepts and refuses alike.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kernel/context.h"
#include "kernel/error.h"
#include "kernel/files/anonymous_file.h"
#include "kernel/json.h"
#include "modules/geo/geotiff.h"

namespace vuo {

struct ResolvedPicture {
    std::string file_id;
    std::string name;  // the file's or the source's name; "picture" when it has none
    std::optional<std::string> source_id;
    PicturePtr picture;
};

// The id of a stored GeoTIFF or of a raster source pointing at one; sources are looked at first.
Result<ResolvedPicture> resolve_picture(const Context& ctx, const std::string& id);

// Size, coordinate system, nodata, pixel size, type and cell size of a written one-band picture.
Json picture_meta(const Picture& picture, const std::string& data_type, double nodata);

// Copies the written picture into the file store in 1 MiB pieces as "<name without .tif>.tif"; the file is
// closed on every path. Answers the new file's id.
Result<std::string> store_picture_file(const Context& ctx, const std::string& name, const std::string& origin,
                                       AnonymousFile file, Json extra);

// A raster source of format "geotiff" over a stored picture; needs "sources:write". A sensitivity above 0 is
// written on it, so a picture made from secret inputs stays as secret.
Result<std::string> register_picture_source(const Context& ctx, const std::string& name, const std::string& file_id,
                                            const std::array<double, 4>& bounds, Json meta,
                                            std::int64_t sensitivity = 0);

// The name without one ".tif" or ".tiff" ending in any ASCII case.
std::string_view strip_tiff_extension(std::string_view name);
// Trimmed, slashes made dashes, 1 to 100 characters.
Result<std::string> check_output_name(std::string_view text);

}  // namespace vuo
