/*
 * Answers the geo commands that measure, compare and convert shapes, and registers them together
 * with the three whose handlers live with the shape builders. A handler fetches its arguments by
 * name, passes them through `shape_arg` or `place_arg`, and returns the first error it meets; the
 * geometry work itself is then left to the kernel's functions or done on the checked values.
 * Handlers share no results, so calls do not depend on their order. Positions are longitude first,
 * in degrees; lengths are in kilometres.
 */
#include "modules/geo/shapes.h"

#include <algorithm>
#include <cmath>

#include "kernel/geom/spatial.h"
#include "kernel/validate/validate.h"
#include "kernel/wkt/wkt.h"
#include "modules/register_modules.h"

namespace vuo {

namespace {

// A missing argument reads as a shared null, which the checks that follow refuse like any other
// wrong type. A found one is a reference into `args`.
const Json& shape_command_arg(const Json& args, const char* name) {
    static const Json null_value;
    auto it = args.find(name);
    return it == args.end() ? null_value : *it;
}

Json measure_position_json(Position p) { return Json::array({p.x, p.y}); }

// Adds up the sides of the first ring; holes do not count. No closing side is added, so the ring
// must repeat its first position at the end, as GeoJSON rings do.
double outer_ring_length_km(const PolygonRings& polygon) {
    double total = 0;
    if (polygon.empty()) return total;
    const Ring& ring = polygon[0];
    for (std::size_t i = 1; i < ring.size(); ++i) total += haversine_km(ring[i - 1], ring[i]);
    return total;
}

// Members that do not apply are null rather than left out, so the answer has the same keys for any
// shape.
Result<Json> measure_shape(const Context&, const Json& args) {
    auto shape = shape_arg(shape_command_arg(args, "geometry"));
    if (!shape) return shape.error();
    const Json& g = *shape;
    Json answer = Json::object();
    auto type = g.find("type");
    answer["type"] = type == g.end() ? Json() : *type;
    auto positions = all_positions(g);
    answer["vertices"] = positions.size();
    answer["area_km2"] = geometry_area_km2(g);
    answer["length_km"] = lines_length_km(g);
    auto polygons = shape_rings(collect_geometries(g));
    // Null tells "has no polygons" apart from a perimeter that is really 0.
    if (polygons.empty()) {
        answer["perimeter_km"] = nullptr;
    } else {
        double perimeter = 0;
        for (const auto& polygon : polygons) perimeter += outer_ring_length_km(polygon);
        answer["perimeter_km"] = perimeter;
    }
    auto centre = shape_centre(g);
    answer["centroid"] = centre ? measure_position_json(*centre) : Json();
    if (positions.empty()) {
        answer["bbox"] = nullptr;
    } else {
        // The four edges start from the first position, which is why the empty case is handled
        // before.
        double w = positions[0].x, s = positions[0].y, e = w, n = s;
        for (const auto& p : positions) {
            w = std::min(w, p.x);
            e = std::max(e, p.x);
            s = std::min(s, p.y);
            n = std::max(n, p.y);
        }
        answer["bbox"] = Json::array({w, s, e, n});
    }
    return answer;
}

// Follows the great circle: the bearing is the direction at the start, and the midpoint is found
// by travelling half the distance along that bearing.
Result<Json> distance_between(const Context&, const Json& args) {
    auto from = place_arg(shape_command_arg(args, "from"), "\"from\"");
    if (!from) return from.error();
    auto to = place_arg(shape_command_arg(args, "to"), "\"to\"");
    if (!to) return to.error();
    const double phi1 = from->y * kDegToRad, lambda1 = from->x * kDegToRad;
    const double phi2 = to->y * kDegToRad;
    // The difference needs no wrapping because just its sine and cosine are used. Along the
    // equator from 170 to -170 it is -340 degrees, which acts like 20, so the bearing comes out as
    // 90, the short way east.
    const double dlambda = (to->x - from->x) * kDegToRad;
    const double km = haversine_km(*from, *to);
    double theta = std::atan2(std::cos(phi2) * std::sin(dlambda),
                              std::cos(phi1) * std::sin(phi2) - std::sin(phi1) * std::cos(phi2) * std::cos(dlambda)) *
                   kRadToDeg;
    // atan2 answers from -180 to 180; this brings it to a compass direction, so -90 becomes 270.
    const double bearing = std::fmod(theta + 360, 360);
    // Half the distance as an angle at the Earth's centre, in radians. `kEarthRadiusKm` has to be
    // the radius behind `haversine_km`, or the midpoint would slide along the line.
    const double delta = 0.5 * km / kEarthRadiusKm, beta = bearing * kDegToRad;
    const double phim = std::asin(std::sin(phi1) * std::cos(delta) + std::cos(phi1) * std::sin(delta) * std::cos(beta));
    const double lambdam = lambda1 + std::atan2(std::sin(beta) * std::sin(delta) * std::cos(phi1),
                                                std::cos(delta) - std::sin(phi1) * std::sin(phim));
    // Adding 540 before the remainder and taking 180 off after it brings the longitude back into
    // the world's range: 190 becomes 730, then 10, then -170.
    return Json{{"km", km},
                {"bearing_deg", bearing},
                {"midpoint", Json::array({std::fmod(lambdam * kRadToDeg + 540, 360) - 180, phim * kRadToDeg})}};
}

Result<Json> contains_place(const Context&, const Json& args) {
    auto shape = shape_arg(shape_command_arg(args, "geometry"));
    if (!shape) return shape.error();
    auto place = place_arg(shape_command_arg(args, "point"), "the point");
    if (!place) return place.error();
    return Json{{"result", point_in_shape(*shape, place->x, place->y)}};
}

Result<Json> intersects_shapes(const Context&, const Json& args) {
    auto a = shape_arg(shape_command_arg(args, "a"));
    if (!a) return a.error();
    auto b = shape_arg(shape_command_arg(args, "b"));
    if (!b) return b.error();
    // One call runs on a request worker: past the budget it stops instead of holding the worker for hours.
    auto meets = shapes_intersect_within(*a, *b, kIntersectsTestBudget);
    // An empty answer means the budget ran out before the question was settled, which differs from
    // an answer of false.
    if (!meets)
        return invalid("These shapes are too detailed to compare in one call. Simplify them first with geo.simplify.");
    return Json{{"result", *meets}};
}

// The list's size and types are checked before its elements are used, then `place_arg` checks both
// corners against the world's limits.
Result<Json> box_as_shape(const Context&, const Json& args) {
    const Json& box = shape_command_arg(args, "bbox");
    const char* need_four = "a box needs four numbers: [west, south, east, north]";
    if (!box.is_array() || box.size() != 4) return invalid(need_four);
    for (const auto& v : box)
        if (!v.is_number()) return invalid(need_four);
    auto sw = place_arg(Json::array({box[0], box[1]}), "the south-west corner");
    if (!sw) return sw.error();
    auto ne = place_arg(Json::array({box[2], box[3]}), "the north-east corner");
    if (!ne) return ne.error();
    // Equal edges pass, so a box may have no width or height. A box across the 180th meridian is
    // refused: in [170, -10, -170, 10] the west edge 170 is greater than -170.
    if (sw->x > ne->x || sw->y > ne->y)
        return invalid("the west and south edges of a box must not be beyond the east and north edges");
    return Json{{"geometry", bbox_polygon(sw->x, sw->y, ne->x, ne->y)}};
}

Result<Json> read_wkt(const Context&, const Json& args) {
    const Json& wkt = shape_command_arg(args, "wkt");
    auto geometry = parse_wkt(wkt.is_string() ? wkt.get_ref<const std::string&>() : std::string());
    if (!geometry) return geometry.error();
    // Text that parses can still describe an invalid shape, so the result passes the same
    // validator that `shape_arg` uses and can be handed to the other commands.
    auto checked = validate_geojson(*geometry);
    if (!checked) return checked.error();
    return Json{{"geometry", std::move(*geometry)}};
}

// `shape_arg` has already reduced a Feature to its geometry, so its properties do not reach the
// text. A shape the writer cannot express comes back as the writer's error.
Result<Json> write_wkt(const Context&, const Json& args) {
    auto shape = shape_arg(shape_command_arg(args, "geometry"));
    if (!shape) return shape.error();
    auto text = geometry_to_wkt(*shape);
    if (!text) return text.error();
    return Json{{"wkt", std::move(*text)}};
}

// Declares the argument as JSON; whether it really is a shape is decided by `shape_arg` when the
// handler runs.
Field shape_field(const char* name) {
    return required(field_help(json_field(name), "A shape as GeoJSON, or a feature that has one"));
}

Field place_field(const char* name) { return required(field_help(json_field(name), "[longitude, latitude]")); }

// The calls nest from the inside out: create the command, then add help, arguments and permission.
// Commands added through here all require "geo:read", so one that needs another permission must be
// registered differently.
void add_shape_command(Registry& reg, const char* name, const char* title, const char* help, std::vector<Field> args,
                       CommandHandler handler) {
    add_command(reg, command_permission(command_args(command_help(new_command(name, title, std::move(handler)), help),
                                                     std::move(args)),
                                        "geo:read"));
}

}  // namespace

// Validation must come first: the type is dereferenced below without a test for its absence. Only
// an outer Feature is unwrapped; a FeatureCollection is returned whole.
Result<Json> shape_arg(const Json& value) {
    auto checked = validate_geojson(value);
    if (!checked) return checked.error();
    auto type = value.find("type");
    if (*type == "Feature") {
        auto geometry = value.find("geometry");
        if (geometry == value.end() || geometry->is_null()) return invalid("this feature has no shape");
        return *geometry;
    }
    return value;
}

// Elements after the second, such as a height, are accepted and ignored.
Result<Position> place_arg(const Json& value, const std::string& label) {
    if (!value.is_array() || value.size() < 2 || !value[0].is_number() || !value[1].is_number())
        return invalid(label + " must be a place like [55.3, 25.2], longitude first");
    Position p{value[0].get<double>(), value[1].get<double>()};
    // Written as a negated "within range" so that not-a-number fails as well. The limits
    // themselves, 180 and 90, are allowed.
    if (!(std::fabs(p.x) <= 180 && std::fabs(p.y) <= 90))
        return invalid(label + " is outside the world: longitude goes from -180 to 180 and latitude from -90 to 90");
    return p;
}

// The names here are what callers use. Ranges and defaults in the help are text for the reader;
// the handlers enforce their own copies, so both have to change together.
void register_shapes(Registry& reg) {
    add_shape_command(reg, "geo.measure", "Measure a shape", "Area, length, perimeter, centre and bounds of a shape.",
                      {shape_field("geometry")}, measure_shape);
    add_shape_command(reg, "geo.distance", "Distance between two places",
                      "Straight-line distance, direction and halfway point between two places.",
                      {place_field("from"), place_field("to")}, distance_between);
    // The default of 32 and both ranges are repeated in `buffer_command`.
    add_shape_command(reg, "geo.buffer", "Circle around points",
                      "Draws a circle of the given radius around a point or points.",
                      {shape_field("geometry"),
                       required(field_help(float_field("radius_km"), "Radius in km, from 0.001 to 2,000")),
                       field_help(with_default(int_field("segments"), 32), "How smooth the circle is, from 8 to 128")},
                      buffer_command);
    add_shape_command(reg, "geo.contains", "Is a place inside a shape", "Tells whether a point lies inside a shape.",
                      {shape_field("geometry"), place_field("point")}, contains_place);
    add_shape_command(reg, "geo.intersects", "Do two shapes touch", "Tells whether two shapes overlap or touch.",
                      {shape_field("a"), shape_field("b")}, intersects_shapes);
    add_shape_command(reg, "geo.simplify", "Simplify a shape",
                      "Removes points that barely change the shape, so it is lighter to draw and store.",
                      {shape_field("geometry"),
                       required(field_help(float_field("tolerance_km"),
                                           "How far the new line may stray from the old one, in km"))},
                      simplify_command);
    add_shape_command(reg, "geo.convex_hull", "Outline around points",
                      "The smallest convex shape that holds every point of the input.", {shape_field("geometry")},
                      convex_hull);
    add_shape_command(reg, "geo.bbox_polygon", "Box as a shape", "Turns a box into a rectangle shape.",
                      {required(field_help(json_field("bbox"), "[west, south, east, north]"))}, box_as_shape);
    add_shape_command(reg, "geo.from_wkt", "Read WKT text",
                      "Turns WKT text, such as POINT (55.3 25.2), into a GeoJSON shape.",
                      {required(field_help(text_field("wkt"), "A shape written as WKT"))}, read_wkt);
    add_shape_command(reg, "geo.to_wkt", "Write WKT text", "Turns a GeoJSON shape into WKT text.",
                      {shape_field("geometry")}, write_wkt);
}

}  // namespace vuo
