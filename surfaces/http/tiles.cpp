/*
 * Answers map tile requests by reading the numbers from the address, resolving the ticket to a
 * stored file and rendering one PNG from it. get_raster_tile copies the route parameters into
 * blocking work, serve_raster_tile checks them, and tile_for_file picks the picture to draw from.
 * An empty optional travels back through these layers as "no tile here", which is kept apart from
 * an error and becomes a 204.
 */
#include "surfaces/http/tiles.h"

#include "kernel/files/file_link.h"
#include "modules/geo/geotiff.h"
#include "modules/geo/geotiff_style.h"
#include "modules/geo/geotiff_tiles.h"
#include "surfaces/http/frame.h"

namespace vuo {

namespace {

Error not_a_tile() { return not_found("this is not a tile address"); }

// An optional "+" and one or more digits whose value stays within `most`.
std::optional<std::uint64_t> tile_digits(const std::string& text, std::uint64_t most) {
    // Starts after the sign: "+12" reads as 12, while "" and a lone "+" have no digits and are
    // refused.
    std::size_t i = !text.empty() && text[0] == '+' ? 1 : 0;
    if (i == text.size()) return std::nullopt;
    std::uint64_t v = 0;
    for (; i < text.size(); ++i) {
        char c = text[i];
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + std::uint64_t(c - '0');
        // Checked after each digit, so v cannot overflow however long the text is. With a limit of
        // 255, "256" passes 2 and 25 and is refused at 256.
        if (v > most) return std::nullopt;
    }
    return v;
}

// The browser may keep a tile for as many seconds as kTileTicketSeconds says; "private" keeps
// shared caches from storing it.
std::string tile_cache_control() { return "private, max-age=" + std::to_string(kTileTicketSeconds); }

}  // namespace

Result<std::uint32_t> parse_tile_number(const std::string& text) {
    auto v = tile_digits(text, 4294967295ull);
    if (!v) return not_a_tile();
    return static_cast<std::uint32_t>(*v);
}

Result<std::optional<std::string>> tile_for_file(const std::string& path, const Json& payload, std::uint8_t z,
                                                 std::uint32_t x, std::uint32_t y) {
    const Json style_json = payload.is_object() && payload.contains("style") ? payload["style"] : Json(nullptr);
    auto style = read_tile_style(style_json);
    if (!style) return style.error();
    auto picture = open_picture(path);
    if (!picture) return picture.error();
    if (payload.is_object() && payload.contains("overview_path") && payload["overview_path"].is_string()) {
        // The main picture is opened even when the overview copy serves the tile, because its zoom
        // range decides between them. If low is 6, zoom 5 comes from the copy and zoom 6 from the
        // picture itself.
        auto [low, high] = tile_zoom_range(**picture, static_cast<std::uint32_t>(style->bands.size()));
        (void)high;
        if (z < low) {
            auto copy = open_picture(payload["overview_path"].get<std::string>());
            if (!copy) return copy.error();
            return render_tile(*copy, *style, z, x, y);
        }
    }
    return render_tile(*picture, *style, z, x, y);
}

Result<std::optional<std::string>> serve_raster_tile(Engine& engine, const std::string& token, const std::string& z,
                                                     const std::string& x, const std::string& y) {
    // The limit of 255 is what lets the zoom be narrowed to eight bits below without changing its
    // value.
    auto zoom = tile_digits(z, 255);
    if (!zoom) return not_a_tile();
    auto column = parse_tile_number(x);
    if (!column) return column.error();
    std::string row_text = y;
    // The suffix is optional: "12.png" and "12" name the same row. A bare ".png" becomes empty and
    // is refused as a number.
    if (row_text.size() > 3 && row_text.ends_with(".png")) row_text.resize(row_text.size() - 4);
    auto row = parse_tile_number(row_text);
    if (!row) return row.error();
    // Resolved after the numbers are read, so a malformed address is refused without a link
    // lookup.
    auto link = resolve_file_link(engine, "tile", token);
    if (!link) return link.error();
    if (!*link) return not_found("this map link has expired. Ask for the tiles again");
    return tile_for_file((*link)->blob.string(), (*link)->stored, static_cast<std::uint8_t>(*zoom), *column, *row);
}

Reply get_raster_tile(const AppState& app, HttpRequest& request) {
    EngineHandle engine = app.engine;
    auto param = [&](const char* name) {
        auto it = request.params.find(name);
        return it == request.params.end() ? std::string() : it->second;
    };
    // Copied out here because the work may run after the request is gone.
    std::string token = param("token"), z = param("z"), x = param("x"), y = param("y");
    return BlockingWork([engine, token, z, x, y]() -> Outcome {
        auto tile = serve_raster_tile(*engine, token, z, x, y);
        if (!tile) return error_response(tile.error());
        HttpResponse response;
        response.set_header("cache-control", tile_cache_control());
        // An empty tile is a normal answer at the edge of a picture; it carries the same cache
        // header, so the browser need not ask again at once.
        if (!*tile) {
            response.status = 204;
            return response;
        }
        response.status = 200;
        response.set_header("content-type", "image/png");
        response.body = std::move(**tile);
        return response;
    });
}

std::vector<Route> tile_routes() {
    Route route;
    route.methods = {"GET"};
    // The names in braces are the ones get_raster_tile looks up; a name changed in one place alone
    // would reach it as an empty string.
    route.pattern = "/tiles/raster/{token}/{z}/{x}/{y}";
    route.body = BodyMode::ignored;
    route.handler = get_raster_tile;
    return {route};
}

}  // namespace vuo
