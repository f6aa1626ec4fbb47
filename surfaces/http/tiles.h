#pragma once
// GET /tiles/raster/{token}/{z}/{x}/{y}: PNG map tiles of a picture through the ticket of the map tiles
// command, without a sign-in (the ticket is the authorisation).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kernel/error.h"
#include "kernel/json.h"
#include "surfaces/http/router.h"

namespace vuo {

struct Engine;

// The one row the server adds through its extra routes.
std::vector<Route> tile_routes();

Reply get_raster_tile(const AppState& app, HttpRequest& request);
// The PNG, none for a tile outside the zooms, the grid or the picture, or the error.
Result<std::optional<std::string>> serve_raster_tile(Engine& engine, const std::string& token, const std::string& z,
                                                     const std::string& x, const std::string& y);
// An optional "+" and decimal digits that fit 32 bits unsigned.
Result<std::uint32_t> parse_tile_number(const std::string& text);
Result<std::optional<std::string>> tile_for_file(const std::string& path, const Json& payload, std::uint8_t z,
                                                 std::uint32_t x, std::uint32_t y);

}  // namespace vuo
