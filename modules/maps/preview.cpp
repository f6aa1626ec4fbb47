/*
 * Draws a saved map's layers as an SVG picture and makes it the map's thumbnail. make_map_preview
 * first gathers shapes from source and inline GeoJSON layers, each with its layer's colour, then
 * fits one projection around all their positions, and only then writes the markup, because scale
 * and offsets depend on the shapes together. The file is stored before the map is updated, since
 * the map keeps the file's id. Layers of other types add nothing to the picture.
 */
#include "modules/maps/preview.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "kernel/engine/access.h"
#include "kernel/engine/write.h"
#include "kernel/files/file_store.h"
#include "kernel/fixed_decimal.h"
#include "kernel/geom/geometry.h"
#include "kernel/registry/commands.h"
#include "kernel/registry/registry.h"
#include "modules/maps/maps.h"

namespace vuo {

namespace {

constexpr const char* kPalette[] = {"#4da3ff", "#f2b94b", "#52d1b5", "#c79bf2", "#f28bb0", "#8fd66f"};
constexpr std::size_t kPaletteSize = sizeof kPalette / sizeof kPalette[0];

// Accepts # with three or six hex digits, such as #fff or #4da3ff. shape_svg puts the colour into
// SVG attributes unescaped, so a quote let through here would break the markup.
bool is_hex_colour(const std::string& text) {
    if ((text.size() != 4 && text.size() != 7) || text[0] != '#') return false;
    return std::all_of(text.begin() + 1, text.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
}

std::string layer_colour(const Json& layer, std::size_t position) {
    auto style = layer.find("style");
    if (style != layer.end() && style->is_object()) {
        auto colour = style->find("color");
        if (colour != style->end() && colour->is_string() && is_hex_colour(colour->get_ref<const std::string&>()))
            return colour->get<std::string>();
    }
    // Without a usable colour of its own a layer takes one by its place in the list; with six
    // entries, position 7 gives 7 % 6 = 1, the second colour.
    return kPalette[position % kPaletteSize];
}

void add_shapes(const Json& features, const std::string& colour, std::vector<PreviewShape>& shapes) {
    if (!features.is_array()) return;
    for (const auto& feature : features) {
        // The limit counts shapes from all layers together. Three sources of 400 features give
        // 400, 400 and then only 200.
        if (shapes.size() >= kMaxPreviewShapes) return;
        Json geometry;
        if (feature.is_object())
            if (auto g = feature.find("geometry"); g != feature.end()) geometry = *g;
        shapes.push_back({std::move(geometry), colour});
    }
}

std::string point_text(const PreviewProjection& p, const Position& at) {
    auto [x, y] = project(p, at);
    return fixed_decimal_text(x, 1) + " " + fixed_decimal_text(y, 1);
}

}  // namespace

PreviewProjection preview_projection(const std::vector<Position>& positions) {
    PreviewProjection p;
    // Starting from infinities lets the first position set all four edges. An empty list would
    // leave them infinite, hence the caller's refusal of a map without positions.
    p.min_lon = p.min_lat = std::numeric_limits<double>::infinity();
    p.max_lon = p.max_lat = -std::numeric_limits<double>::infinity();
    for (const auto& at : positions) {
        p.min_lon = std::min(p.min_lon, at.x);
        p.max_lon = std::max(p.max_lon, at.x);
        p.min_lat = std::min(p.min_lat, at.y);
        p.max_lat = std::max(p.max_lat, at.y);
    }
    // A degree of longitude shrinks with the cosine of the latitude, so x is squeezed by the
    // cosine at the middle of the box. Near a pole that approaches zero, and 0.05 is the floor: a
    // middle latitude of 89 gives about 0.017 and is raised.
    p.k = std::max(std::cos((p.min_lat + p.max_lat) / 2 * 0.017453292519943295), 0.05);
    // The minimum extent keeps the divisions below finite when all positions share a longitude or
    // latitude.
    double w = std::max((p.max_lon - p.min_lon) * p.k, 0.001);
    double h = std::max(p.max_lat - p.min_lat, 0.001);
    // The smaller scale wins, so both directions fit. For longitudes 0 to 10 and latitudes -5 to
    // 5, k is 1, w and h are 10, s is min(44.8, 26.8) = 26.8, x0 is 106 and y0 is 16.
    p.s = std::min(448 / w, 268 / h);
    p.x0 = (480 - w * p.s) / 2;
    p.y0 = (300 - h * p.s) / 2;
    return p;
}

std::pair<double, double> project(const PreviewProjection& p, const Position& at) {
    // Latitude is measured down from the top edge because SVG's y grows downwards. In the example
    // of preview_projection, longitude 10 and latitude -5 land at 374, 284.
    return {(at.x - p.min_lon) * p.k * p.s + p.x0, (p.max_lat - at.y) * p.s + p.y0};
}

std::string path_data(const PreviewProjection& p, const std::vector<Position>& positions, bool closed) {
    std::string d;
    for (std::size_t i = 0; i < positions.size(); ++i) {
        d += i == 0 ? "M" : "L";
        d += point_text(p, positions[i]);
        d += " ";
    }
    if (closed) d += "Z";
    return d;
}

std::string shape_svg(const PreviewProjection& p, const PreviewShape& shape) {
    const std::string& c = shape.colour;
    auto geometries = collect_geometries(shape.geometry);
    std::string svg;
    for (const auto& polygon : shape_rings(geometries)) {
        std::string d;
        // All rings of a polygon go into one path, since evenodd can leave a hole unfilled only
        // when the inner ring belongs to the same path as the outer.
        for (const auto& ring : polygon) d += path_data(p, ring, true);
        svg += "<path d=\"" + d + "\" fill=\"" + c + "\" fill-opacity=\"0.25\" fill-rule=\"evenodd\" stroke=\"" + c +
               "\" stroke-width=\"1.5\"/>";
    }
    for (const auto& line : shape_positions(geometries))
        svg += "<path d=\"" + path_data(p, line, false) + "\" fill=\"none\" stroke=\"" + c + "\" stroke-width=\"1.5\"/>";
    for (const auto& at : geometry_positions(geometries)) {
        auto [x, y] = project(p, at);
        svg += "<circle cx=\"" + fixed_decimal_text(x, 1) + "\" cy=\"" + fixed_decimal_text(y, 1) +
               "\" r=\"3.5\" fill=\"" + c + "\"/>";
    }
    return svg;
}

Result<Json> make_map_preview(const Context& ctx, const Json& args) {
    auto id = args.find("workspace");
    auto map = get_doc(ctx, "workspaces", id != args.end() && id->is_string() ? id->get<std::string>() : "");
    if (!map) return map.error();

    std::vector<PreviewShape> shapes;
    std::int64_t skipped = 0;
    auto layers = map->data.find("layers");
    if (layers != map->data.end() && layers->is_array()) {
        std::size_t position = 0;
        for (const auto& layer : *layers) {
            // The position advances before any layer is skipped, so hiding one layer does not
            // change the palette colours of the rest.
            const std::size_t at = position++;
            if (!layer.is_object()) continue;
            if (auto visible = layer.find("visible"); visible != layer.end() && *visible == false) continue;
            auto type = layer.find("type");
            if (type == layer.end() || !type->is_string()) continue;
            const std::string colour = layer_colour(layer, at);
            if (*type == "source") {
                auto source = layer.find("source");
                auto answer = execute_command(
                    ctx, "sources.features",
                    Json{{"source", source != layer.end() ? *source : Json()}, {"limit", kPreviewFeaturesPerLayer}});
                if (!answer) {
                    // A source whose features cannot be fetched is counted and passed over, and
                    // the other layers are still drawn.
                    ++skipped;
                    continue;
                }
                if (answer->is_object())
                    if (auto features = answer->find("features"); features != answer->end())
                        add_shapes(*features, colour, shapes);
            } else if (*type == "geojson") {
                auto data = layer.find("data");
                if (data != layer.end() && data->is_object())
                    if (auto features = data->find("features"); features != data->end())
                        add_shapes(*features, colour, shapes);
            }
        }
    }

    std::vector<Position> positions;
    std::int64_t drawn = 0;
    for (const auto& shape : shapes) {
        auto own = all_positions(shape.geometry);
        if (own.empty()) continue;
        ++drawn;
        positions.insert(positions.end(), own.begin(), own.end());
    }
    if (positions.empty())
        return invalid("this map has no shapes to draw yet. Add a layer with data, then make the preview");

    const PreviewProjection projection = preview_projection(positions);
    std::string svg =
        "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 480 300\" width=\"480\" height=\"300\">"
        "<rect width=\"100%\" height=\"100%\" fill=\"#10243b\"/>";
    // SVG paints later elements over earlier ones, so the order of the layers is also their
    // stacking order.
    for (const auto& shape : shapes) svg += shape_svg(projection, shape);
    svg += "</svg>";

    auto file = store_file_bytes(ctx, "preview-" + map->id + ".svg", "image/svg+xml", svg, "map-preview",
                                 Json{{"workspace", map->id}});
    if (!file) return file.error();
    auto changed = update_doc(ctx, "workspaces", map->id, Json{{"thumbnail", file->id}});
    if (!changed) return changed.error();
    return Json{{"file", file->id}, {"shapes", drawn}, {"layers_skipped", skipped}};
}

void register_map_preview(Registry& reg) {
    Command c = new_command("maps.preview", "Make a preview picture of a map", make_map_preview);
    c = command_help(std::move(c),
                     "Draws a small picture of a saved map from the shapes in its layers and keeps it as the map's "
                     "thumbnail. Returns the file.");
    c = command_permission(std::move(c), "maps:write");
    c = command_args(std::move(c), {field_help(required(ref_field("workspace", "workspaces")), "The saved map")});
    add_command(reg, std::move(c));
}

}  // namespace vuo
