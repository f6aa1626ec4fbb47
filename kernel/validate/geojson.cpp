/*
 * Walks a JSON value as GeoJSON and stops at the first fault. The entry point starts a shared
 * point counter at zero; the recursive overload chooses by "type", sending wrapped objects back to
 * itself one level deeper and plain geometries to the coordinate walk. The counter goes by
 * reference through the whole walk, so the point limit holds for the value as a whole and not for
 * each geometry.
 */
#include "kernel/validate/validate.h"

namespace vuo {

namespace {

// Depths 0 to 8 pass, so at most nine objects nest; a Feature and its geometry already take two.
constexpr int kMaxGeoDepth = 9;
constexpr int kMaxCoordinateLevel = 5;

// A list of numbers only is a position, anything else must be a list of lists. In a MultiPolygon
// the positions lie at level 3. A mixed list such as [1, [2, 3]] fails when the walk reaches the
// 1.
Result<void> check_coordinates(const Json& value, std::size_t& points, int level) {
    if (!value.is_array()) return invalid("coordinates must be lists of numbers");
    bool all_numbers = true;
    for (const auto& item : value) {
        if (!item.is_number()) {
            all_numbers = false;
            break;
        }
    }
    if (!all_numbers) {
        if (level >= kMaxCoordinateLevel) return invalid("coordinates are nested too deeply");
        for (const auto& item : value) {
            if (auto r = check_coordinates(item, points, level + 1); !r) return r;
        }
        return {};
    }
    // An empty list also lands here, since no item proved it otherwise, and is refused.
    if (value.size() < 2 || value.size() > 3) return invalid("a position needs longitude and latitude");
    double lon = value[0].get<double>();
    double lat = value[1].get<double>();
    // Written as a negated range so that NaN would fail too.
    if (!(lon >= -180 && lon <= 180 && lat >= -90 && lat <= 90))
        return invalid("longitude must be -180..180 and latitude -90..90");
    if (++points > kMaxGeoJsonPoints) return invalid("GeoJSON has too many points");
    return {};
}

Result<void> check_members(const Json& list, std::size_t& points, int depth) {
    for (const auto& item : list) {
        if (auto r = validate_geojson(item, points, depth); !r) return r;
    }
    return {};
}

}  // namespace

Result<void> validate_geojson(const Json& value, std::size_t& points, int depth) {
    if (depth >= kMaxGeoDepth) return invalid("GeoJSON is nested too deeply");
    if (!value.is_object()) return invalid("GeoJSON must be an object");
    auto type_it = value.find("type");
    if (type_it == value.end() || !type_it->is_string()) return invalid("GeoJSON needs a \"type\"");
    const auto& type = type_it->get_ref<const std::string&>();
    if (type == "Feature") {
        auto g = value.find("geometry");
        // A Feature without a place is valid and adds no points.
        if (g == value.end() || g->is_null()) return {};
        return validate_geojson(*g, points, depth + 1);
    }
    if (type == "FeatureCollection") {
        auto f = value.find("features");
        if (f == value.end() || !f->is_array()) return invalid("a FeatureCollection needs \"features\"");
        return check_members(*f, points, depth + 1);
    }
    if (type == "GeometryCollection") {
        auto g = value.find("geometries");
        if (g == value.end() || !g->is_array()) return invalid("a GeometryCollection needs \"geometries\"");
        return check_members(*g, points, depth + 1);
    }
    if (type == "Point" || type == "MultiPoint" || type == "LineString" || type == "MultiLineString" ||
        type == "Polygon" || type == "MultiPolygon") {
        auto c = value.find("coordinates");
        if (c == value.end()) return invalid("a geometry needs \"coordinates\"");
        return check_coordinates(*c, points, 0);
    }
    return invalid("unknown GeoJSON type " + type);
}

Result<void> validate_geojson(const Json& value) {
    std::size_t points = 0;
    return validate_geojson(value, points, 0);
}

}  // namespace vuo
