/*
 * Builds an inline SVG map by appending pieces of text to one growing string. A MapBox comes
 * first, taken as given or computed by map_extent; map_projection turns it into one scale and two
 * offsets, and every position then goes through that same projection. draw_report_map writes
 * background, grid, features, outline and box text in that order, and because SVG paints later
 * elements over earlier ones, the order decides what covers what. Title and colour are
 * HTML-escaped before they enter the markup.
 */
#include "modules/reports/map_svg.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "kernel/fixed_decimal.h"
#include "kernel/numbers.h"
#include "modules/reports/markdown.h"

namespace vuo {

namespace {

// SVG's y grows downwards, so y is measured from the north edge and x from the west edge. With
// west 0, north 5, scale 20, offset_x 0 and offset_y 50, the position (5, 5) lands at x 100, y 50.
void append_point(std::string& out, const Position& p, const MapProjection& proj) {
    out += fixed_decimal_text((p.x - proj.west) * proj.scale + proj.offset_x, 2);
    out += ',';
    out += fixed_decimal_text((proj.north - p.y) * proj.scale + proj.offset_y, 2);
}

// Z closes the ring, so a ring whose last point does not repeat the first is still drawn closed.
void append_ring(std::string& out, const MapProjection& proj, const Ring& ring) {
    out += 'M';
    for (std::size_t i = 0; i < ring.size(); ++i) {
        if (i) out += " L";
        append_point(out, ring[i], proj);
    }
    out += " Z";
}

// The first of m, 2m, 5m and 10m that is at least a quarter of the span.
double grid_step(double span) {
    // The span must be positive and finite, since its logarithm is taken; draw_report_map checks
    // that before calling. For a span of 10, t is 2.5 and m is 1, so 1 and 2 are too small and the
    // step is 5.
    const double t = span / 4;
    const double m = std::pow(10.0, std::floor(std::log10(t)));
    for (double f : {1.0, 2.0, 5.0})
        if (f * m >= t) return f * m;
    // Reached when t is more than 5m: a span of 360 gives t 90 and m 10, so 10, 20 and 50 fail and
    // the step is 100.
    return 10 * m;
}

}  // namespace

MapProjection map_projection(const MapBox& box, double width, double height) {
    constexpr double kEpsilon = std::numeric_limits<double>::epsilon();
    // The tiny lower bound keeps the divisions below from dividing by zero when the box has no
    // width or height.
    const double dx = std::max(box.east - box.west, kEpsilon), dy = std::max(box.north - box.south, kEpsilon);
    // The smaller ratio lets both directions fit. A 360 by 180 box in an 800 by 300 drawing gets
    // 300 / 180, about 1.67, so it is 600 wide and offset_x is 100.
    const double scale = std::min(width / dx, height / dy);
    return MapProjection{box.west, box.north, scale, (width - dx * scale) / 2, (height - dy * scale) / 2};
}

MapBox map_extent(const std::vector<const Json*>& shapes, const std::optional<MapBox>& box) {
    if (box) return *box;
    bool any = false;
    double west = 0, south = 0, east = 0, north = 0;
    for (const Json* shape : shapes) {
        if (!shape) continue;
        for (const Position& p : all_positions(*shape)) {
            // The first position sets all four edges; starting from the zeros above would stretch
            // the extent to include (0, 0).
            if (!any) {
                west = east = p.x;
                south = north = p.y;
                any = true;
                continue;
            }
            west = std::min(west, p.x);
            east = std::max(east, p.x);
            south = std::min(south, p.y);
            north = std::max(north, p.y);
        }
    }
    if (!any) return MapBox{};
    // Edges 10 and 30 get a padding of 1 and become 9 and 31. A single point has no spread to take
    // 5% of, so the fixed half degree gives it a box with some area.
    const double pad_x = east - west == 0 ? 0.5 : (east - west) * 0.05;
    const double pad_y = north - south == 0 ? 0.5 : (north - south) * 0.05;
    return MapBox{west - pad_x, south - pad_y, east + pad_x, north + pad_y};
}

std::string map_bounds_text(const MapBox& box) {
    return "West " + fixed_decimal_text(box.west, 4) + ", south " + fixed_decimal_text(box.south, 4) + ", east " +
           fixed_decimal_text(box.east, 4) + ", north " + fixed_decimal_text(box.north, 4);
}

std::vector<std::string> map_point_list(const std::vector<Position>& points, const MapProjection& projection) {
    std::vector<std::string> out;
    out.reserve(points.size());
    for (const Position& p : points) {
        std::string text;
        append_point(text, p, projection);
        out.push_back(std::move(text));
    }
    return out;
}

std::string map_ring_path(const MapProjection& projection, const Ring& ring) {
    std::string out;
    // An estimate of about 16 characters a point; a longer path only makes the string grow again.
    out.reserve(4 + ring.size() * 16);
    append_ring(out, projection, ring);
    return out;
}

std::string draw_report_map(const std::string& title, const std::vector<Json>& features, const Json* outline,
                            const MapBox& box, const std::string& colour, int width, int height) {
    const double w = width, h = height;
    const MapProjection proj = map_projection(box, w, h);
    // The background and grid use the map height, while the SVG itself uses the full height, which
    // leaves a strip below the map for the box text.
    const std::string ws = plain_decimal_text(w), hs = plain_decimal_text(h), full = plain_decimal_text(h + 20);
    // Escaped once here because the colour is placed inside quoted attributes of each shape below.
    const std::string paint = html_escape(colour);

    std::string out;
    out.reserve(1024 + features.size() * 80);
    out += "<svg xmlns=\"http://www.w3.org/2000/svg\" class=\"map\" viewBox=\"0 0 " + ws + " " + full + "\" width=\"" + ws +
           "\" height=\"" + full + "\" role=\"img\" aria-label=\"";
    append_html_escaped(out, title);
    out += "\"><title>";
    append_html_escaped(out, title);
    out += "</title><rect x=\"0\" y=\"0\" width=\"" + ws + "\" height=\"" + hs + "\" fill=\"#f7fafc\" stroke=\"#cbd5e0\"/>";

    const double span = std::max(box.east - box.west, box.north - box.south);
    // A zero, minute or non-finite span has no usable step, so the map is then drawn without a
    // grid.
    if (std::isfinite(span) && span > 1e-9) {
        const double step = grid_step(span);
        for (int k = 0; k <= 20; ++k) {
            // Starts at the first multiple of the step not west of the box. For a box from 9 to 31
            // and a step of 10 the lines are 10, 20 and 30, and 40 ends the loop. Multiplying by a
            // whole count avoids adding up rounding errors.
            const double lon = (std::ceil(box.west / step) + k) * step;
            if (lon > box.east) break;
            const std::string x = fixed_decimal_text((lon - proj.west) * proj.scale + proj.offset_x, 2);
            out += "<line class=\"grid\" x1=\"" + x + "\" y1=\"0\" x2=\"" + x + "\" y2=\"" + hs + "\" stroke=\"#e2e8f0\"/>";
        }
        // The same step serves both directions, so the cells are square; as it is at least a
        // quarter of the longer span, the limit of 21 lines is only a backstop.
        for (int k = 0; k <= 20; ++k) {
            const double lat = (std::ceil(box.south / step) + k) * step;
            if (lat > box.north) break;
            const std::string y = fixed_decimal_text((proj.north - lat) * proj.scale + proj.offset_y, 2);
            out += "<line class=\"grid\" x1=\"0\" y1=\"" + y + "\" x2=\"" + ws + "\" y2=\"" + y + "\" stroke=\"#e2e8f0\"/>";
        }
    }

    for (const Json& feature : features) {
        out += "<g class=\"feat\">";
        const std::vector<const Json*> geometries = collect_geometries(feature);
        for (const Position& p : geometry_positions(geometries)) {
            out += "<circle cx=\"";
            out += fixed_decimal_text((p.x - proj.west) * proj.scale + proj.offset_x, 2);
            out += "\" cy=\"";
            out += fixed_decimal_text((proj.north - p.y) * proj.scale + proj.offset_y, 2);
            out += "\" r=\"3\" fill=\"";
            out += paint;
            out += "\"/>";
        }
        for (const Line& line : shape_positions(geometries)) {
            out.reserve(out.size() + 64 + line.size() * 16);
            out += "<polyline points=\"";
            for (std::size_t i = 0; i < line.size(); ++i) {
                if (i) out += ' ';
                append_point(out, line[i], proj);
            }
            out += "\" fill=\"none\" stroke=\"";
            out += paint;
            out += "\" stroke-width=\"1.5\"/>";
        }
        // All rings of a polygon share one path, so the even-odd rule leaves inner rings as holes
        // whichever way they run. Separate paths would fill the holes.
        for (const PolygonRings& polygon : shape_rings(geometries)) {
            out += "<path d=\"";
            for (std::size_t i = 0; i < polygon.size(); ++i) {
                if (i) out += ' ';
                append_ring(out, proj, polygon[i]);
            }
            out += "\" fill=\"";
            out += paint;
            out += "\" fill-opacity=\"0.45\" fill-rule=\"evenodd\" stroke=\"";
            out += paint;
            out += "\"/>";
        }
        out += "</g>";
    }

    // Drawn after the features and without a fill, so the outline stays visible on top and hides
    // only what lies under its stroke.
    if (outline)
        for (const PolygonRings& polygon : shape_rings(collect_geometries(*outline)))
            for (const Ring& ring : polygon) {
                out += "<path class=\"outline\" d=\"";
                append_ring(out, proj, ring);
                out += "\" fill=\"none\" stroke=\"#c53030\" stroke-width=\"2\"/>";
            }

    // The baseline 14 units below the map falls inside the extra 20 units of height.
    out += "<text class=\"bounds\" x=\"4\" y=\"" + fixed_decimal_text(h + 14, 0) + "\" font-size=\"11\" fill=\"#4a5568\">";
    append_html_escaped(out, map_bounds_text(box));
    out += "</text></svg>";
    return out;
}

}  // namespace vuo
