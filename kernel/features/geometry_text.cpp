/*
 * Builds the JSON text of points, boxes and polygons by appending to a string, and measures each
 * shape in the same pass. Every position goes through append_position, which writes it and adds it
 * to an ExtentOf; finish then joins text, extent and position count. Members are written by hand
 * in name order, "coordinates" before "type", as the JSON library's sorted objects give them.
 */
#include "kernel/features/geometry_text.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "kernel/json.h"

namespace vuo {

namespace {

// The extent of the positions written so far; a position that is not finite spoils it, so the store refuses
// the geometry as it refuses such a value.
struct ExtentOf {
    // Starts inside out, so the first position sets all four sides: adding (2,5) and then (-1,7)
    // gives -1, 5, 2, 7.
    FeatureBox box{std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity(),
                   -std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()};
    bool finite = true;
    std::size_t positions = 0;

    void add(double x, double y) {
        ++positions;
        // The flag is needed because min and max, called in this order, keep the old side when
        // given NaN, and the box alone would hide it.
        if (!std::isfinite(x) || !std::isfinite(y)) finite = false;
        box[0] = std::min(box[0], x);
        box[1] = std::min(box[1], y);
        box[2] = std::max(box[2], x);
        box[3] = std::max(box[3], y);
    }
    WrittenGeometry finish(std::string text) const {
        WrittenGeometry g{std::move(text), std::nullopt, positions};
        // No positions means no extent at all, which differs from the four NaNs that mark a
        // spoiled one.
        if (positions) {
            const double nan = std::numeric_limits<double>::quiet_NaN();
            g.extent = finite ? box : FeatureBox{nan, nan, nan, nan};
        }
        return g;
    }
};

void append_position(std::string& out, ExtentOf& extent, double x, double y) {
    out += '[';
    append_json_double(out, x);
    out += ',';
    append_json_double(out, y);
    out += ']';
    extent.add(x, y);
}

}  // namespace

void append_json_double(std::string& out, double value) {
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    std::array<char, 64> buffer;
    // Needs a finite value, hence the test above. It writes no terminating zero, so the returned
    // end bounds the text; 3 comes out as "3.0".
    char* end = nlohmann::detail::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    out.append(buffer.data(), end);
}

WrittenGeometry point_geometry(double x, double y) {
    std::string out;
    out.reserve(64);
    ExtentOf extent;
    out += "{\"coordinates\":";
    append_position(out, extent, x, y);
    out += ",\"type\":\"Point\"}";
    return extent.finish(std::move(out));
}

WrittenGeometry box_geometry(double west, double south, double east, double north) {
    std::string out;
    out.reserve(160);
    ExtentOf extent;
    out += "{\"coordinates\":[[";
    // Corners are paired by index, and the fifth repeats the first to close the ring, so a box
    // counts 5 positions.
    const double xs[5] = {west, east, east, west, west}, ys[5] = {south, south, north, north, south};
    for (int i = 0; i < 5; ++i) {
        if (i) out += ',';
        append_position(out, extent, xs[i], ys[i]);
    }
    out += "]],\"type\":\"Polygon\"}";
    return extent.finish(std::move(out));
}

// Positions are counted over all rings, closing ones included. No rings give "coordinates":[] and
// no extent.
WrittenGeometry polygon_geometry(const PolygonRings& rings) {
    std::string out = "{\"coordinates\":[";
    ExtentOf extent;
    for (std::size_t r = 0; r < rings.size(); ++r) {
        if (r) out += ',';
        out += '[';
        for (std::size_t i = 0; i < rings[r].size(); ++i) {
            if (i) out += ',';
            append_position(out, extent, rings[r][i].x, rings[r][i].y);
        }
        out += ']';
    }
    out += "],\"type\":\"Polygon\"}";
    return extent.finish(std::move(out));
}

}  // namespace vuo
