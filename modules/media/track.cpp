/*
 * Turns untrusted track JSON into checked points and back into the forms a video stores.
 * apply_track drives the rest: read_track validates, thin_track cuts the list to the cap, and the
 * outline, box and saved track are all built from the points that remain, so they agree with one
 * another. Errors name the point by its position in the list. The functions keep no state and
 * write only through their arguments.
 */
#include "modules/media/track.h"

#include <cmath>
#include <limits>
#include <string>

#include "kernel/geom/geometry.h"
#include "kernel/numbers.h"
#include "kernel/text.h"

namespace vuo {

namespace {

std::string point_message(std::size_t n, const std::string& rest) {
    return "track point " + std::to_string(n) + ": " + rest;
}

// A number, or a text holding one; finite.
std::optional<double> number_value(const Json& value) {
    double v = 0;
    if (value.is_number()) v = value.get<double>();
    else if (value.is_string()) {
        auto parsed = parse_number_text(trim_white(value.get_ref<const std::string&>()), false);
        if (!parsed) return std::nullopt;
        v = *parsed;
    } else return std::nullopt;
    // Keeps infinities and NaN out, so the range and order checks in read_track can rely on plain
    // comparisons.
    if (!std::isfinite(v)) return std::nullopt;
    return v;
}

// A missing key, a null, an unreadable text and an item that is not an object all end in the same
// message.
Result<double> required_number(const Json& item, const char* key, std::size_t n) {
    if (item.is_object()) {
        auto it = item.find(key);
        if (it != item.end())
            if (auto v = number_value(*it)) return *v;
    }
    return invalid(point_message(n, std::string("\"") + key + "\" must be a number"));
}

// Needs `item` to be an object; read_track ensures this by reading the required numbers first.
// Absent and null both mean no value, but a present value that is not a number is an error.
Result<std::optional<double>> optional_number(const Json& item, const char* key, std::size_t n) {
    auto it = item.find(key);
    if (it == item.end() || it->is_null()) return std::optional<double>{};
    if (auto v = number_value(*it)) return std::optional<double>(*v);
    return invalid(point_message(n, std::string("\"") + key + "\" must be a number"));
}

}  // namespace

Result<std::vector<TrackPoint>> read_track(const Json& value) {
    if (!value.is_array()) return invalid("the track must be a list of points");
    std::vector<TrackPoint> points;
    points.reserve(value.size());
    std::size_t n = 0;
    for (const Json& item : value) {
        // Raised before use, so messages count from 1.
        ++n;
        TrackPoint p;
        auto t = required_number(item, "t", n);
        if (!t) return t.error();
        auto lon = required_number(item, "lon", n);
        if (!lon) return lon.error();
        auto lat = required_number(item, "lat", n);
        if (!lat) return lat.error();
        p.t = *t, p.lon = *lon, p.lat = *lat;
        if (p.t < 0) return invalid(point_message(n, "the time cannot be negative"));
        if (std::fabs(p.lon) > 180) return invalid(point_message(n, "the longitude must be between -180 and 180"));
        if (std::fabs(p.lat) > 90) return invalid(point_message(n, "the latitude must be between -90 and 90"));
        auto alt = optional_number(item, "alt", n);
        if (!alt) return alt.error();
        auto heading = optional_number(item, "heading", n);
        if (!heading) return heading.error();
        auto speed = optional_number(item, "speed", n);
        if (!speed) return speed.error();
        p.alt = *alt, p.heading = *heading, p.speed = *speed;
        // Strictly increasing: a repeated time is refused as well as an earlier one.
        if (!points.empty() && !(p.t > points.back().t))
            return invalid(point_message(n, "times must keep increasing"));
        points.push_back(p);
    }
    if (points.size() < 2) return invalid("a track needs at least 2 points");
    return points;
}

std::vector<TrackPoint> thin_track(const std::vector<TrackPoint>& points, std::optional<std::size_t>& thinned_from) {
    thinned_from.reset();
    if (points.size() <= kMaxTrackPoints) return points;
    // 64 bits wide so that the product below fits even where size_t has 32: 19999 × 999999 is
    // already about 20 billion.
    const std::uint64_t n = points.size();
    std::vector<TrackPoint> kept;
    kept.reserve(kMaxTrackPoints);
    // Spreads the picks evenly by index and keeps both ends. For 40001 points, k = 1 gives 40000 /
    // 19999 = 2 and k = 19999 gives 40000, the last. The step is above 1, so no point repeats and
    // the times still increase.
    for (std::uint64_t k = 0; k < kMaxTrackPoints; ++k) kept.push_back(points[k * (n - 1) / (kMaxTrackPoints - 1)]);
    thinned_from = points.size();
    return kept;
}

Json track_line(const std::vector<TrackPoint>& points) {
    Json coordinates = Json::array();
    // Longitude comes first, as GeoJSON orders positions.
    for (const TrackPoint& p : points) coordinates.push_back(Json::array({p.lon, p.lat}));
    return Json{{"type", "LineString"}, {"coordinates", std::move(coordinates)}};
}

Json track_point_json(const TrackPoint& p) {
    Json out = {{"t", p.t}, {"lon", p.lon}, {"lat", p.lat}};
    // Missing readings are left out rather than written as null or 0, so they stay distinct from a
    // measured 0.
    if (p.alt) out["alt"] = *p.alt;
    if (p.heading) out["heading"] = *p.heading;
    if (p.speed) out["speed"] = *p.speed;
    return out;
}

Json track_json(const std::vector<TrackPoint>& points) {
    Json out = Json::array();
    for (const TrackPoint& p : points) out.push_back(track_point_json(p));
    return out;
}

Result<void> apply_track(const Json& track, Json meta, Json& input) {
    if (!meta.is_object()) meta = Json::object();
    // An older count describes the track being replaced, so it goes first; thinning below may set
    // a new one.
    const bool removed = meta.erase("track_thinned_from") > 0;
    bool thinned = false;
    if (track.is_null()) {
        input["footprint"] = nullptr;
        input["bbox"] = nullptr;
        input["track"] = nullptr;
    } else {
        auto read = read_track(track);
        // Returns before anything is written, so a refused track leaves `input` as it was.
        if (!read) return read.error();
        std::optional<std::size_t> from;
        std::vector<TrackPoint> points = thin_track(*read, from);
        Json footprint = track_line(points);
        const auto positions = all_positions(footprint);
        Json bbox = nullptr;
        if (!positions.empty()) {
            // Starting from opposite infinities lets the first position set all four sides.
            // Positions (10, 50) and (12, 49) give [10, 49, 12, 50].
            double w = std::numeric_limits<double>::infinity(), s = w, e = -w, n = -w;
            for (const auto& p : positions) {
                w = std::min(w, p.x), e = std::max(e, p.x);
                s = std::min(s, p.y), n = std::max(n, p.y);
            }
            bbox = Json::array({w, s, e, n});
        }
        input["bbox"] = std::move(bbox);
        input["footprint"] = std::move(footprint);
        // Saved from the parsed points, not the given JSON: numbers sent as text become numbers,
        // and unknown keys disappear.
        input["track"] = track_json(points);
        if (from) {
            meta["track_thinned_from"] = static_cast<std::uint64_t>(*from);
            thinned = true;
        }
    }
    // Meta is written only if the count was removed or set; otherwise the caller's or stored meta
    // stays untouched.
    if (removed || thinned) input["meta"] = std::move(meta);
    return {};
}

}  // namespace vuo
