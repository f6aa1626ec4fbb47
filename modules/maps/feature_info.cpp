/*
 * Finds the stored features closest to a clicked point. A box in degrees around the point narrows
 * the search in the feature store, then feature_distance_km measures each candidate in kilometres
 * and drops those beyond the tolerance. What remains is sorted, cut to five and written as GeoJSON
 * with the distance added to each feature.
 */
#include "modules/maps/feature_info.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "kernel/engine/access.h"
#include "kernel/engine/engine.h"
#include "kernel/features/feature_store.h"
#include "kernel/features/geojson.h"
#include "kernel/geom/geometry.h"
#include "kernel/geom/spatial.h"

namespace vuo {

namespace {

constexpr double kInfoKmPerDegree = 111.32;
constexpr double kDefaultToleranceKm = 0.5;
constexpr std::uint64_t kMaxCandidates = 10000;
constexpr std::size_t kMaxAnswered = 5;
constexpr double kPi = 3.14159265358979323846;

// A missing or non-numeric argument silently takes the fallback, so a call without coordinates
// asks about longitude 0, latitude 0.
double number_or(const Json& args, const char* name, double fallback) {
    if (!args.is_object()) return fallback;
    auto it = args.find(name);
    return it != args.end() && it->is_number() ? it->get<double>() : fallback;
}

struct InfoCandidate {
    Document feature;
    double km = 0;
};

}  // namespace

std::optional<double> feature_distance_km(const Document& feature, double lon, double lat) {
    auto geometry = doc_value(feature, "geometry");
    if (!geometry) return std::nullopt;
    if (point_in_shape(*geometry, lon, lat)) return 0.0;
    auto positions = all_positions(*geometry);
    if (positions.empty()) return std::nullopt;
    // Measures to vertices only, not to the edges between them. The list is not empty here, so the
    // result is never infinity.
    double best = std::numeric_limits<double>::infinity();
    for (const auto& p : positions) best = std::min(best, haversine_km(Position{lon, lat}, p));
    return best;
}

Result<Json> feature_info(const Context& ctx, const Json& args) {
    const Json source_arg = args.is_object() && args.contains("source") ? args["source"] : Json(nullptr);
    auto source = get_doc(ctx, "sources", source_arg.is_string() ? source_arg.get<std::string>() : std::string());
    if (!source) return source.error();
    if (!source->org) return invalid("This data source belongs to no organization.");

    const double lon = number_or(args, "lon", 0);
    const double lat = number_or(args, "lat", 0);
    // The negated form also refuses NaN, which would fail every comparison.
    if (!(std::fabs(lon) <= 180) || !(std::fabs(lat) <= 90))
        return invalid("The point must be a longitude from -180 to 180 and a latitude from -90 to 90.");
    const double tolerance = std::clamp(number_or(args, "tolerance_km", kDefaultToleranceKm), 0.001, 50.0);

    // Near the poles a degree of longitude shrinks to nothing; the floor keeps the box finite.
    const double half_w = tolerance / (std::max(std::cos(lat * kPi / 180), 0.01) * kInfoKmPerDegree);
    // For 0.5 km at latitude 60 this gives about 0.0045 degrees, and half_w about 0.009, because
    // the cosine there is 0.5.
    const double half_h = tolerance / kInfoKmPerDegree;
    FeatureBox box{lon - half_w, lat - half_h, lon + half_w, lat + half_h};
    auto features = list_features(*ctx.engine, *source->org, source->id, box, kMaxCandidates, 0);
    if (!features) return features.error();

    std::vector<InfoCandidate> kept;
    for (auto& feature : *features) {
        auto km = feature_distance_km(feature, lon, lat);
        // The box's corners lie farther away than the tolerance, so the real distance has to be
        // checked again.
        if (km && *km <= tolerance) kept.push_back(InfoCandidate{std::move(feature), *km});
    }
    // Features containing the point all have distance 0; a stable sort keeps them in the order the
    // store gave.
    std::stable_sort(kept.begin(), kept.end(),
                     [](const InfoCandidate& a, const InfoCandidate& b) { return a.km < b.km; });
    if (kept.size() > kMaxAnswered) kept.resize(kMaxAnswered);

    std::vector<Document> nearest;
    for (const auto& c : kept) nearest.push_back(c.feature);
    Json collection = feature_collection(nearest);
    // Matches distances to features by index, so `nearest` must keep the order of `kept`. Rounding
    // to four decimals leaves steps of 10 centimetres.
    for (std::size_t i = 0; i < kept.size(); ++i)
        collection["features"][i]["distance_km"] = std::round(kept[i].km * 10000) / 10000;
    return collection;
}

}  // namespace vuo
