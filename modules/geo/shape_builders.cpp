/*
 * Turns a GeoJSON shape into a new one: circles around points, lines and rings with fewer
 * positions, or a convex outline. A command handler reads its arguments, refuses bad values with
 * an error, calls its builder and wraps the result as "geometry". The builders take plain JSON and
 * work without a handler too; those that may have nothing to build answer with an empty optional,
 * which the handler turns into a message. No result is kept from one call to the next.
 */
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include "kernel/geom/position_read.h"
#include "kernel/geom/spatial.h"
#include "modules/geo/shapes.h"

namespace vuo {

namespace {

// A missing argument comes back as one shared null, so handlers test the type alone and treat
// missing and null alike. Otherwise the reference points into `args` and lives no longer than it.
const Json& builder_arg(const Json& args, const char* name) {
    static const Json null_value;
    auto it = args.find(name);
    return it == args.end() ? null_value : *it;
}

// The pointer leads into `value` itself, so it must not outlive it or be used after the member
// changes. Null covers a value that is no object, has no type, or has a type that is not text.
const std::string* shape_type_text(const Json& value) {
    if (!value.is_object()) return nullptr;
    auto it = value.find("type");
    return it != value.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// Each element of a list through `each`; a member that is not a list becomes an empty list.
template <class Each>
Json simplified_list(const Json& list, Each each) {
    Json out = Json::array();
    if (!list.is_array()) return out;
    for (const auto& item : list) out.push_back(each(item));
    return out;
}

struct HullPoint {
    double x, y;
};

// Positive when c lies left of the line a → b with y upward, zero when the three are in line. For
// (0,0), (1,0), (1,1) it is 1 · 1 − 0 · 1 = 1, a left turn.
double hull_cross(const HullPoint& a, const HullPoint& b, const HullPoint& c) {
    return (b.x - a.x) * (c.y - a.y) - (b.y - a.y) * (c.x - a.x);
}

// Builds one half of a convex outline. The points must come sorted and without duplicates; the
// last one is dropped as long as it does not make a strict left turn, so points in the middle of a
// straight side go too: (0,0), (1,0), (2,0) leaves (0,0), (2,0).
template <class It>
std::vector<HullPoint> hull_chain(It begin, It end) {
    std::vector<HullPoint> chain;
    for (It it = begin; it != end; ++it) {
        while (chain.size() >= 2 && hull_cross(chain[chain.size() - 2], chain.back(), *it) <= 0) chain.pop_back();
        chain.push_back(*it);
    }
    return chain;
}

Json hull_position(const HullPoint& p) { return Json::array({p.x, p.y}); }

// Squares whose roots can be equal differ by less than this share of the larger (a root's half ulp, squared).
constexpr double kNearTie = 1 - 1e-15;

}  // namespace

// A Point without positions gives nothing, while a MultiPoint without positions gives a
// MultiPolygon with an empty list.
std::optional<Json> buffer_shape(const Json& shape, double radius_km, unsigned segments) {
    const std::string* type = shape_type_text(shape);
    if (!type) return std::nullopt;
    if (*type == "Point") {
        auto positions = geometry_positions(collect_geometries(shape));
        if (positions.empty()) return std::nullopt;
        return circles_around(positions[0].x, positions[0].y, radius_km, segments);
    }
    if (*type == "MultiPoint") {
        Json polygons = Json::array();
        for (const auto& p : geometry_positions(collect_geometries(shape)))
            polygons.push_back(std::move(circles_around(p.x, p.y, radius_km, segments)["coordinates"]));
        return Json{{"type", "MultiPolygon"}, {"coordinates", std::move(polygons)}};
    }
    return std::nullopt;
}

// Works from an explicit stack of index ranges instead of recursion, so a very long line cannot
// exhaust the call stack. Distances are in kilometres; the output is picked by index from the
// input.
Json simplify_positions(const Json& value, double tolerance_km, std::size_t minimum) {
    if (!value.is_array()) return value;
    const std::size_t n = value.size();
    std::vector<double> xs(n), ys(n);
    double lat_sum = 0;
    for (std::size_t i = 0; i < n; ++i) {
        Position p;
        if (!read_position(value[i], p)) return value;
        xs[i] = p.x;
        ys[i] = p.y;
        lat_sum += p.y;
    }
    // The second test matters for a small `minimum`: an empty list would divide by zero below and
    // index before its start.
    if (n <= minimum || n < 2) return value;
    // A degree of longitude shrinks with the cosine of the latitude. One mean latitude serves the
    // whole list: at 60 degrees, x counts half as much as y.
    const double k = std::cos(lat_sum / static_cast<double>(n) * kDegToRad);
    for (std::size_t i = 0; i < n; ++i) {
        xs[i] *= k * kKmPerDegree;
        ys[i] *= kKmPerDegree;
    }
    std::vector<std::uint8_t> kept(n, 0);
    kept[0] = kept[n - 1] = 1;
    std::vector<std::pair<std::size_t, std::size_t>> stack{{0, n - 1}};
    while (!stack.empty()) {
        auto [s, e] = stack.back();
        stack.pop_back();
        if (s + 1 >= e) continue;
        const double ax = xs[s], ay = ys[s], bx = xs[e] - ax, by = ys[e] - ay;
        const double len2 = bx * bx + by * by;
        // Squares order distances as their roots do, so the root is taken only for a near tie: two squares a
        // rounding apart may share one root, and then the later index must still win.
        double best2 = -1;
        std::size_t best_i = s + 1;
        for (std::size_t i = s + 1; i < e; ++i) {
            const double px = xs[i] - ax, py = ys[i] - ay;
            // With equal ends, as in a closed ring, there is no line to project on: t stays 0 and
            // the distance is the one to the shared end, so the first split falls at the position
            // farthest from it.
            double t = len2 == 0 ? 0 : (px * bx + py * by) / len2;
            // Keeps the nearest place on the segment itself; a position beyond an end is measured
            // to that end, not to the endless line.
            t = std::clamp(t, 0.0, 1.0);
            const double dx = px - t * bx, dy = py - t * by;
            const double d2 = dx * dx + dy * dy;
            if (d2 >= best2 || (d2 > best2 * kNearTie && std::sqrt(d2) == std::sqrt(best2))) {
                best2 = d2;
                best_i = i;
            }
        }
        // A distance equal to the tolerance is dropped. From (0,0) to (10,0), the position (5,3)
        // has t = 50 / 100 = 0.5 and distance 3: a tolerance of 2 keeps it and splits there, a
        // tolerance of 3 does not.
        if (std::sqrt(best2) > tolerance_km) {
            kept[best_i] = 1;
            stack.push_back({s, best_i});
            stack.push_back({best_i, e});
        }
    }
    Json out = Json::array();
    for (std::size_t i = 0; i < n; ++i)
        if (kept[i]) out.push_back(value[i]);
    // A closed ring under a large tolerance can shrink to its two equal ends; with a minimum of 4
    // the full ring is returned instead.
    if (out.size() < minimum) return value;
    return out;
}

// Starts from a full copy and replaces just the geometry members, so properties and other members
// stay. Features and collections go through this function again for their contents.
Json simplify_shape(const Json& value, double tolerance_km) {
    Json out = value;
    const std::string* type = shape_type_text(value);
    if (!type) return out;
    // A line needs two positions; a closed ring needs four, a triangle plus its repeated first
    // position.
    auto lines = [tolerance_km](const Json& line) { return simplify_positions(line, tolerance_km, 2); };
    auto rings = [tolerance_km](const Json& ring) { return simplify_positions(ring, tolerance_km, 4); };
    auto polygon = [&rings](const Json& p) { return simplified_list(p, rings); };
    // Reads from `value` and writes to `out`, so a member the input lacks is not added.
    auto replace = [&out, &value](const char* member, auto rebuild) {
        auto it = value.find(member);
        if (it != value.end()) out[member] = rebuild(*it);
    };
    if (*type == "Feature") {
        auto g = value.find("geometry");
        if (g != value.end() && !g->is_null()) out["geometry"] = simplify_shape(*g, tolerance_km);
    } else if (*type == "FeatureCollection" || *type == "GeometryCollection") {
        replace(*type == "FeatureCollection" ? "features" : "geometries", [tolerance_km](const Json& list) {
            return simplified_list(list, [tolerance_km](const Json& item) { return simplify_shape(item, tolerance_km); });
        });
    } else if (*type == "LineString") {
        replace("coordinates", lines);
    } else if (*type == "MultiLineString") {
        replace("coordinates", [&lines](const Json& c) { return simplified_list(c, lines); });
    } else if (*type == "Polygon") {
        replace("coordinates", polygon);
    } else if (*type == "MultiPolygon") {
        replace("coordinates", [&polygon](const Json& c) { return simplified_list(c, polygon); });
    }
    return out;
}

Result<Json> buffer_command(const Context&, const Json& args) {
    auto shape = shape_arg(builder_arg(args, "geometry"));
    if (!shape) return shape.error();
    const Json& r = builder_arg(args, "radius_km");
    // Not-a-number fails the range test below, so a missing radius and one that is no number get
    // the same message.
    const double radius = r.is_number() ? r.get<double>() : std::numeric_limits<double>::quiet_NaN();
    if (!(std::isfinite(radius) && radius >= 0.001 && radius <= 2000))
        return invalid("the radius must be between 0.001 and 2,000 km");
    const Json& s = builder_arg(args, "segments");
    std::uint64_t segments = 32;
    // Unsigned is tested first because the integer test is true for it as well, and large values
    // would not fit the signed type. A negative number becomes 0 and is refused by the range test
    // instead of wrapping to a huge count.
    if (s.is_number_unsigned()) segments = s.get<std::uint64_t>();
    else if (s.is_number_integer()) segments = s.get<std::int64_t>() < 0 ? 0 : static_cast<std::uint64_t>(s.get<std::int64_t>());
    if (segments < 8 || segments > 128) return invalid("segments must be between 8 and 128");
    auto geometry = buffer_shape(*shape, radius, static_cast<unsigned>(segments));
    if (!geometry) return invalid("buffer works on points in this version");
    return Json{{"geometry", std::move(*geometry)}};
}

Result<Json> simplify_command(const Context&, const Json& args) {
    auto shape = shape_arg(builder_arg(args, "geometry"));
    if (!shape) return shape.error();
    const Json& t = builder_arg(args, "tolerance_km");
    const double tolerance = t.is_number() ? t.get<double>() : std::numeric_limits<double>::quiet_NaN();
    if (!(std::isfinite(tolerance) && tolerance >= 0)) return invalid("the tolerance must be zero or more kilometres");
    Json simpler = simplify_shape(*shape, tolerance);
    // Both counts are taken before the return, which moves `simpler` away.
    const auto before = all_positions(*shape).size();
    const auto after = all_positions(simpler).size();
    return Json{{"geometry", std::move(simpler)}, {"before", before}, {"after", after}};
}

// Sorts by x, then y, and joins a lower and an upper chain into a counter-clockwise outline. For
// the corners of a square from (0,0) to (2,2) plus (1,1), the chains give (0,0), (2,0) and (2,2),
// (0,2); the middle point drops out.
std::optional<Json> outline_geometry(const Json& shape) {
    std::vector<HullPoint> points;
    for (const auto& p : all_positions(shape)) points.push_back({p.x, p.y});
    std::sort(points.begin(), points.end(),
              [](const HullPoint& a, const HullPoint& b) { return a.x < b.x || (a.x == b.x && a.y < b.y); });
    // Equal points are neighbours only after the sort, so the order of these two steps matters.
    points.erase(std::unique(points.begin(), points.end(),
                             [](const HullPoint& a, const HullPoint& b) { return a.x == b.x && a.y == b.y; }),
                 points.end());
    std::vector<HullPoint> hull;
    if (points.size() > 2) {
        hull = hull_chain(points.begin(), points.end());
        // Each chain ends where the other begins, so the last point is taken off both to avoid
        // repeating it.
        hull.pop_back();
        auto upper = hull_chain(points.rbegin(), points.rend());
        upper.pop_back();
        hull.insert(hull.end(), upper.begin(), upper.end());
    } else {
        hull = points;
    }
    if (hull.empty()) return std::nullopt;
    if (hull.size() == 1) return Json{{"type", "Point"}, {"coordinates", hull_position(hull[0])}};
    // Two points also remain when many lie on one line: (0,0), (1,1), (2,2) leaves the two ends.
    if (hull.size() == 2)
        return Json{{"type", "LineString"}, {"coordinates", Json::array({hull_position(hull[0]), hull_position(hull[1])})}};
    Json ring = Json::array();
    for (const auto& p : hull) ring.push_back(hull_position(p));
    ring.push_back(hull_position(hull[0]));
    return Json{{"type", "Polygon"}, {"coordinates", Json::array({std::move(ring)})}};
}

Result<Json> convex_hull(const Context&, const Json& args) {
    auto shape = shape_arg(builder_arg(args, "geometry"));
    if (!shape) return shape.error();
    auto geometry = outline_geometry(*shape);
    if (!geometry) return invalid("the shape has no points to draw an outline around");
    return Json{{"geometry", std::move(*geometry)}};
}

}  // namespace vuo
