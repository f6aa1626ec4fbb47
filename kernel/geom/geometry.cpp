/*
 * Measures GeoJSON values: area, line length, centre and the list of positions. collect_geometries
 * first flattens features and collections into pointers to the plain geometries, then one reader
 * each for points, lines and polygons turns coordinates into positions, and the measures work on
 * those. The pointers refer into the caller's JSON, which must outlive them. Input of the wrong
 * shape is skipped or read as empty instead of being reported.
 */
#include "kernel/geom/geometry.h"

#include <cmath>
#include <string>

#include "kernel/geom/position_read.h"

namespace vuo {

namespace {

// Only objects with a text "type" reach the list, which the readers below rely on. A feature whose
// geometry is null adds nothing, because the recursive call stops at the object test.
void collect_geometries_into(const Json& value, std::vector<const Json*>& out) {
    if (!value.is_object()) return;
    auto type_it = value.find("type");
    if (type_it == value.end() || !type_it->is_string()) return;
    const std::string& type = type_it->get_ref<const std::string&>();
    if (type == "Feature") {
        auto g = value.find("geometry");
        if (g != value.end()) collect_geometries_into(*g, out);
        return;
    }
    const char* member = type == "FeatureCollection" ? "features" : type == "GeometryCollection" ? "geometries" : nullptr;
    if (member) {
        auto list = value.find(member);
        if (list != value.end() && list->is_array())
            for (const auto& item : *list) collect_geometries_into(item, out);
        return;
    }
    out.push_back(&value);
}

const std::string* geometry_type_text(const Json& g) {
    auto it = g.find("type");
    return it != g.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

const Json& geometry_coordinates(const Json& g) {
    // Static, so the returned reference stays valid when the geometry has no coordinates.
    static const Json null_value;
    auto it = g.find("coordinates");
    return it == g.end() ? null_value : *it;
}

PolygonRings json_polygon_rings(const Json& rings) {
    PolygonRings polygon;
    if (!rings.is_array()) return polygon;
    polygon.reserve(rings.size());
    // An unreadable ring is kept as an empty one, so a hole never moves up into index 0, the outer
    // ring's place.
    for (const auto& ring : rings) polygon.push_back(json_positions(ring));
    return polygon;
}

// Sums over the edges the longitude step times (2 + both sines of latitude); half of that times
// the squared radius is the area on a sphere. The sign only shows the direction: (0,0), (1,0),
// (1,1), (0,1) sums to about -0.00061 and fabs drops the minus. The last position connects to the
// first, so a repeated closing position adds 0.
double ring_area_km2(const Ring& ring) {
    const std::size_t n = ring.size();
    if (n < 3) return 0;
    double sum = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const Position& p = ring[i];
        const Position& q = ring[i + 1 == n ? 0 : i + 1];
        sum += (q.x - p.x) * kDegToRad * (2 + std::sin(p.y * kDegToRad) + std::sin(q.y * kDegToRad));
    }
    return std::fabs(sum * kEarthRadiusKm * kEarthRadiusKm * 0.5);
}

}  // namespace

std::vector<const Json*> collect_geometries(const Json& value) {
    std::vector<const Json*> out;
    collect_geometries_into(value, out);
    return out;
}

std::vector<Position> json_positions(const Json& value) {
    std::vector<Position> out;
    if (!value.is_array()) return out;
    out.reserve(value.size());
    Position p;
    // A bad position is left out and its neighbours stay, so a line with one bad point runs
    // straight from the one before to the one after.
    for (const auto& item : value)
        if (read_position(item, p)) out.push_back(p);
    return out;
}

std::vector<Position> geometry_positions(const std::vector<const Json*>& geometries) {
    std::vector<Position> out;
    for (const Json* g : geometries) {
        // Dereferenced without a null test: the list must come from collect_geometries, which
        // admits only geometries with a text type. The same holds for shape_positions and
        // shape_rings.
        const std::string* type = geometry_type_text(*g);
        if (*type == "Point") {
            Position p;
            if (read_position(geometry_coordinates(*g), p)) out.push_back(p);
        } else if (*type == "MultiPoint") {
            auto more = json_positions(geometry_coordinates(*g));
            out.insert(out.end(), more.begin(), more.end());
        }
    }
    return out;
}

// Each line stays separate, so lines_length_km does not count the gap between the end of one and
// the start of the next.
std::vector<Line> shape_positions(const std::vector<const Json*>& geometries) {
    std::vector<Line> out;
    for (const Json* g : geometries) {
        const std::string* type = geometry_type_text(*g);
        const Json& c = geometry_coordinates(*g);
        if (*type == "LineString") {
            out.push_back(json_positions(c));
        } else if (*type == "MultiLineString" && c.is_array()) {
            for (const auto& line : c) out.push_back(json_positions(line));
        }
    }
    return out;
}

std::vector<PolygonRings> shape_rings(const std::vector<const Json*>& geometries) {
    std::vector<PolygonRings> out;
    for (const Json* g : geometries) {
        const std::string* type = geometry_type_text(*g);
        const Json& c = geometry_coordinates(*g);
        if (*type == "Polygon") {
            out.push_back(json_polygon_rings(c));
        } else if (*type == "MultiPolygon" && c.is_array()) {
            for (const auto& polygon : c) out.push_back(json_polygon_rings(polygon));
        }
    }
    return out;
}

// The order is points, then lines, then rings, whatever the order in the input. A ring's repeated
// closing position is included twice, which gives it double weight in mean_position.
std::vector<Position> all_positions(const Json& value) {
    auto geometries = collect_geometries(value);
    std::vector<Position> out = geometry_positions(geometries);
    for (const auto& line : shape_positions(geometries)) out.insert(out.end(), line.begin(), line.end());
    for (const auto& polygon : shape_rings(geometries))
        for (const auto& ring : polygon) out.insert(out.end(), ring.begin(), ring.end());
    return out;
}

// Great-circle distance from positions in degrees, x being longitude. The longitude difference
// enters only as a squared sine of its half, so 179 to -179 counts as 2 degrees: sin(-179°) and
// sin(1°) have the same square.
double haversine_km(Position a, Position b) {
    const double phi1 = a.y * kDegToRad, phi2 = b.y * kDegToRad;
    const double dphi = std::sin((phi2 - phi1) / 2);
    const double dlambda = std::sin((b.x - a.x) * kDegToRad / 2);
    return kEarthDiameterKm * std::asin(std::sqrt(dphi * dphi + std::cos(phi1) * std::cos(phi2) * dlambda * dlambda));
}

double geometry_area_km2(const Json& value) {
    double total = 0;
    for (const auto& polygon : shape_rings(collect_geometries(value))) {
        if (polygon.empty()) continue;
        double area = ring_area_km2(polygon[0]);
        // Ring 0 is the outline and the others are holes. Holes larger than the outline bring the
        // polygon to 0 and do not reduce the other polygons' total.
        for (std::size_t i = 1; i < polygon.size(); ++i) area -= ring_area_km2(polygon[i]);
        // !(area > 0) also catches NaN.
        if (!(area > 0)) area = 0;
        total += area;
    }
    return total;
}

double lines_length_km(const Json& value) {
    double total = 0;
    for (const auto& line : shape_positions(collect_geometries(value)))
        for (std::size_t i = 1; i < line.size(); ++i) total += haversine_km(line[i - 1], line[i]);
    return total;
}

// Flat centroid in degrees, weighted by area so that several rings can be combined. For the square
// (0,0), (2,0), (2,2), (0,2), a2 is 8 and sx and sy are both 24, so the centre is 24 / (3 * 8) = 1
// on each axis with weight 4. Running the ring backwards flips a2, sx and sy together and changes
// nothing.
void CentroidSum::add_outer_ring(std::span<const Position> ring) {
    constexpr double kDegenerate = 2.220446049250313e-16;
    const std::size_t n = ring.size();
    if (n == 0) return;
    double a2 = 0, sx = 0, sy = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const Position& p = ring[i];
        const Position& q = ring[i + 1 == n ? 0 : i + 1];
        const double c = p.x * q.y - p.y * q.x;
        a2 += c;
        sx += (p.x + q.x) * c;
        sy += (p.y + q.y) * c;
    }
    // A ring without area would divide by about zero, so it adds nothing; the negated test catches
    // NaN as well.
    if (!(std::fabs(a2) >= kDegenerate)) return;
    const double weight = std::fabs(a2 * 0.5);
    weight_sum += weight;
    cx_sum += sx / (3 * a2) * weight;
    cy_sum += sy / (3 * a2) * weight;
}

std::optional<Position> CentroidSum::centre() const {
    if (weight_sum > 0) return Position{cx_sum / weight_sum, cy_sum / weight_sum};
    return std::nullopt;
}

std::optional<Position> mean_position(std::span<const Position> positions) {
    if (positions.empty()) return std::nullopt;
    double mx = 0, my = 0;
    for (const auto& p : positions) {
        mx += p.x;
        my += p.y;
    }
    const double n = static_cast<double>(positions.size());
    return Position{mx / n, my / n};
}

// As soon as one outer ring has area, only outer rings count: holes, points and lines have no
// influence. Otherwise the centre is the plain mean of all positions, so a lone line or a flat
// ring still gets one, and nullopt remains for a value without positions.
std::optional<Position> shape_centre(const Json& value) {
    CentroidSum sum;
    for (const auto& polygon : shape_rings(collect_geometries(value)))
        if (!polygon.empty()) sum.add_outer_ring(polygon[0]);
    if (auto centre = sum.centre()) return centre;
    return mean_position(all_positions(value));
}

}  // namespace vuo
