#pragma once
// Web-mercator tiles of a picture: where a tile's pixels lie, which zoom levels a picture is drawn at, and the
// painting of one 256 × 256 RGBA PNG tile with a style.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kernel/context.h"
#include "kernel/error.h"
#include "kernel/json.h"
#include "modules/geo/geotiff.h"
#include "modules/geo/geotiff_style.h"

namespace vuo {

struct Registry;

constexpr double kTileHalfExtent = 20037508.342789244;
constexpr double kTileFullExtent = 40075016.68557849;
constexpr double kTileZoom0Resolution = 156543.03392804097;

// 256 pixel-centre longitudes of column x (west to east) and latitudes of row y (north to south) at zoom z.
std::vector<double> tile_pixel_lons(std::uint8_t z, std::uint32_t x);
std::vector<double> tile_pixel_lats(std::uint8_t z, std::uint32_t y);
std::pair<double, double> lonlat_to_mercator(double lon, double lat);
std::pair<double, double> mercator_to_lonlat(double easting, double northing);

// The zoom (0 … 22) whose tile pixels match the picture's own pixels at its centre.
double native_zoom(const Picture& picture);
// The smallest level with at least one pixel per tile pixel when a tile pixel covers `s` full-size pixels.
std::size_t level_for_scale(const Picture& picture, double s);
// (lowest, highest) zoom at which tiles are drawn; `band_count` bands are painted.
std::pair<std::uint8_t, std::uint8_t> tile_zoom_range(const Picture& picture, std::uint32_t band_count);

using Rgba = std::array<std::uint8_t, 4>;
Rgba paint_pixel(const std::vector<std::pair<double, double>>& ranges, const RampTable& table, const double* values);
std::optional<Rgb> class_colour(const std::vector<StyleClass>& classes, double value);

// The PNG bytes of tile (z, x, y), or none when the tile lies outside the zoom range, the grid or the picture.
Result<std::optional<std::string>> render_tile(const PicturePtr& picture, const TileStyle& style, std::uint8_t z,
                                               std::uint32_t x, std::uint32_t y);

// Tile tickets of the map tiles command live this long; the tile route's answers may be cached as long.
inline constexpr std::int64_t kTileTicketSeconds = 3600;

// The command "geo.raster_tiles": a tile ticket for the picture (or its zoomed-out copy) and the address
// pattern, zoom range and style figures a map client needs.
Result<Json> raster_tiles(const Context& ctx, const Json& args);
void register_raster_tiles(Registry& reg);

}  // namespace vuo
