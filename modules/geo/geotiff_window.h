#pragma once
// Conversions between the world and a picture's full-size pixel grid; they read no pixels.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kernel/error.h"
#include "kernel/json.h"
#include "modules/geo/geotiff.h"

namespace vuo {

struct PixelWindow {
    std::uint32_t column = 0, row = 0, width = 0, height = 0;
};

using LonLatBox = std::array<double, 4>;  // west, south, east, north

std::pair<double, double> lonlat_to_pixel(const Picture& picture, double lon, double lat);
std::pair<double, double> pixel_to_lonlat(const Picture& picture, double column, double row);
std::vector<std::pair<double, double>> points_to_pixels(const Picture& picture,
                                                        const std::vector<std::pair<double, double>>& points);
Result<PixelWindow> bbox_to_window(const Picture& picture, const LonLatBox& box);
// The unrounded pixel rectangle (min column, min row, max column, max row) of a GeoJSON shape, clipped to the
// picture; none when the shape does not touch it.
std::optional<std::array<double, 4>> shape_to_window(const Picture& picture, const Json& geometry);
LonLatBox window_footprint(const Picture& picture, std::uint32_t column, std::uint32_t row, std::uint32_t width,
                           std::uint32_t height);
LonLatBox window_footprint(const Picture& picture, const PixelWindow& window);
double picture_pixel_size(const Picture& picture);
double pixel_area_km2(const Picture& picture, std::uint32_t row);
// Null gives none; a valid [west, south, east, north] gives the box.
Result<std::optional<LonLatBox>> read_area_arg(const Json& value);
Json add_warning(Json value, const std::optional<std::string>& warning);

}  // namespace vuo
