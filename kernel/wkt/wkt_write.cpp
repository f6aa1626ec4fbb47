/*
 * Writes GeoJSON geometry as WKT by appending to one string that is passed down through the calls.
 * The geometry writer picks the keyword and the nesting depth, the list writer recurses down to
 * single positions, and collections call the geometry writer again for their members. A failure
 * can leave half a shape in the string, so geometry_to_wkt hands the text out only on success.
 */
#include <charconv>
#include <string>

#include "kernel/geom/position_read.h"
#include "kernel/wkt/wkt.h"

namespace vuo {

namespace {

void wkt_append_number(std::string& out, double value) {
    char buffer[512];
    // Fixed format without a precision gives the shortest digits that read back to the same
    // double. The longest finite values need fewer than 350 characters, so the buffer suffices and
    // the error code is not examined.
    auto r = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    out.append(buffer, r.ptr);
}

Result<void> wkt_write_position(std::string& out, const Json& p) {
    // Elements after the second are ignored, so a height in the GeoJSON does not reach the text.
    if (!p.is_array() || p.size() < 2) return invalid("a position needs longitude and latitude");
    double x, y;
    if (!json_number_as_double(p[0], x) || !json_number_as_double(p[1], y)) return invalid("a position must be numbers");
    wkt_append_number(out, x);
    out.push_back(' ');
    wkt_append_number(out, y);
    return {};
}

// depth 1: a list of positions; 2: a list of lists of positions; and so on.
Result<void> wkt_write_list(std::string& out, const Json& list, int depth) {
    if (!list.is_array()) return invalid("coordinates must be a list");
    out.push_back('(');
    bool first = true;
    for (const auto& item : list) {
        if (!first) out.append(", ");
        first = false;
        // depth falls by one per level: a Polygon starts at 2, its rings are written at 1, and
        // their items are positions.
        auto r = depth == 1 ? wkt_write_position(out, item) : wkt_write_list(out, item, depth - 1);
        if (!r) return r;
    }
    out.push_back(')');
    return {};
}

Result<void> wkt_write_geometry(std::string& out, const Json& value) {
    // Static because g and c may refer to it. A missing member then fails the same type checks as
    // an explicit null.
    static const Json null_value;
    const Json* g = &value;
    if (g->is_object()) {
        auto type = g->find("type");
        if (type != g->end() && *type == "Feature") {
            auto geometry = g->find("geometry");
            // Unwraps one level only: a Feature directly inside a Feature ends at the final error.
            g = geometry == g->end() ? &null_value : &*geometry;
        }
    }
    if (!g->is_object()) return invalid("this is not a GeoJSON geometry");
    auto type_it = g->find("type");
    if (type_it == g->end() || !type_it->is_string()) return invalid("this is not a GeoJSON geometry");
    const std::string& type = type_it->get_ref<const std::string&>();
    auto c_it = g->find("coordinates");
    const Json& c = c_it == g->end() ? null_value : *c_it;
    if (type == "Point") {
        // A Point holds a bare position, not a list, so its parentheses are written here.
        out.append("POINT (");
        auto r = wkt_write_position(out, c);
        if (!r) return r;
        out.push_back(')');
        return {};
    }
    struct Kind { const char* type; const char* keyword; int depth; };
    // MultiPoint has depth 1 and comes out as "MULTIPOINT (1 2, 3 4)", without inner parentheses,
    // a form parse_wkt also reads.
    static const Kind kinds[] = {{"LineString", "LINESTRING ", 1},         {"Polygon", "POLYGON ", 2},
                                 {"MultiPoint", "MULTIPOINT ", 1},         {"MultiLineString", "MULTILINESTRING ", 2},
                                 {"MultiPolygon", "MULTIPOLYGON ", 3}};
    for (const auto& k : kinds)
        if (type == k.type) {
            out.append(k.keyword);
            return wkt_write_list(out, c, k.depth);
        }
    if (type == "GeometryCollection") {
        auto members = g->find("geometries");
        if (members == g->end() || !members->is_array()) return invalid("a GeometryCollection needs geometries");
        out.append("GEOMETRYCOLLECTION (");
        bool first = true;
        for (const auto& member : *members) {
            if (!first) out.append(", ");
            first = false;
            // Goes through the same entry, so a member may be a Feature or another collection.
            auto r = wkt_write_geometry(out, member);
            if (!r) return r;
        }
        out.push_back(')');
        return {};
    }
    return invalid("this is not a GeoJSON geometry");
}

}  // namespace

std::string wkt_number(double value) {
    std::string out;
    wkt_append_number(out, value);
    return out;
}

Result<std::string> geometry_to_wkt(const Json& value) {
    std::string out;
    auto r = wkt_write_geometry(out, value);
    if (!r) return r.error();
    return out;
}

}  // namespace vuo
