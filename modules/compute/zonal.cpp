// analytics.zonal: the points inside each zone, counted and summed, as a new source of the zones.
#include <algorithm>
#include <bit>
#include <cmath>

#include "kernel/geom/geometry.h"
#include "kernel/geom/spatial.h"
#include "kernel/jobs/job_context.h"
#include "modules/compute/analyses.h"
#include "modules/compute/pipeline.h"
#include "modules/compute/stats.h"

namespace vuo {

namespace {

// Progress is reported at zone indexes 0, 200, 400 and so on, not for every zone.
constexpr std::size_t kZoneProgressEvery = 200;

// Agrees with plain < on ordinary numbers, which the binary search in count_zonal relies on, and
// also gives -0.0 a fixed place before 0.0.
std::int64_t lon_order_key(double v) {
    auto bits = std::bit_cast<std::int64_t>(v);
    return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

struct ZoneBox {
    double west, south, east, north;
};

// The box of a zone that holds a polygon; none for zones that cannot hold a point.
std::optional<ZoneBox> zone_box(const Json& geometry) {
    if (geometry.is_null()) return std::nullopt;
    // A geometry without rings, such as a line or a point, has no interior, so it is dropped
    // before a box is worked out.
    if (shape_rings(collect_geometries(geometry)).empty()) return std::nullopt;
    Json box = geometry_bbox(&geometry);
    if (!box["minx"].is_number()) return std::nullopt;
    return ZoneBox{box["minx"].get<double>(), box["miny"].get<double>(), box["maxx"].get<double>(),
                   box["maxy"].get<double>()};
}

}  // namespace

// Reduces a feature to its centre and an optional number, so lines and areas among the points take
// part as a single position. None means the feature has no position and is left out; a missing or
// unusable number still leaves a point that can be counted.
std::optional<ZonalPoint> zonal_point(const FeatureRecord& feature, const std::optional<std::string>& value_field) {
    if (feature.geometry.is_null()) return std::nullopt;
    auto centre = shape_centre(feature.geometry);
    if (!centre) return std::nullopt;
    ZonalPoint p{centre->x, centre->y, std::nullopt};
    if (value_field && feature.properties.is_object()) {
        auto it = feature.properties.find(*value_field);
        if (it != feature.properties.end() && it->is_number()) {
            double v = it->get<double>();
            if (std::isfinite(v)) p.value = v;
        }
    }
    return p;
}

// Sorts the points by longitude once, then tests for each zone just the stretch between the west
// and east edges of its box. The order holds indexes, so the points stay where they are and the
// inside marks line up with them. Zones without a box are missing from the output; zones with no
// points in them stay, with a count of 0.
Result<ZonalFigures> count_zonal(std::vector<FeatureRecord>& zones, const std::vector<ZonalPoint>& points,
                                 bool has_value_field, const std::vector<std::string>& value_stats,
                                 const ZoneProgress& progress) {
    std::vector<std::size_t> order(points.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::ranges::stable_sort(order, [&](std::size_t a, std::size_t b) {
        return lon_order_key(points[a].lon) < lon_order_key(points[b].lon);
    });
    // The sorted longitudes as a plain list for the binary search; position k here belongs to
    // points[order[k]].
    std::vector<double> lons(order.size());
    for (std::size_t i = 0; i < order.size(); ++i) lons[i] = points[order[i]].lon;
    // One mark per point, so a point in two overlapping zones adds to both counts but once to
    // points_inside.
    std::vector<char> inside(points.size(), 0);

    ZonalFigures out;
    std::vector<double> values;
    for (std::size_t i = 0; i < zones.size(); ++i) {
        FeatureRecord& zone = zones[i];
        auto box = zone_box(zone.geometry);
        if (!box) continue;
        std::uint64_t count = 0;
        values.clear();
        // With longitudes 1, 3, 5, 7 and a box from 3 to 5, the search starts at index 1, visits 3
        // and 5 and stops at 7.
        auto first = std::lower_bound(lons.begin(), lons.end(), box->west);
        for (auto k = static_cast<std::size_t>(first - lons.begin()); k < order.size(); ++k) {
            const ZonalPoint& p = points[order[k]];
            // Everything further on lies at least as far east, so the scan can end; latitude is
            // not sorted, so a miss there skips just one point.
            if (p.lon > box->east) break;
            if (p.lat < box->south || p.lat > box->north) continue;
            // The exact test comes last, after the cheaper box checks have ruled out most of the
            // far points.
            if (!point_in_shape(zone.geometry, p.lon, p.lat)) continue;
            ++count;
            inside[order[k]] = 1;
            if (p.value) values.push_back(*p.value);
        }
        std::vector<std::pair<std::string, Json>> extra;
        extra.emplace_back("count", count);
        if (has_value_field) {
            // The list can be empty, or shorter than the count, when points inside carry no
            // number; figures such as the mean are then null or cover the remaining values.
            Json figures = compute_stats(values, value_stats);
            for (auto& [key, value] : figures.items()) extra.emplace_back(key, value);
        }
        out.zones.push_back(feature_from_geojson(record_feature_json(zone), std::move(extra)));
        // An error from the progress callback ends the counting and is passed on, so no output
        // source is made.
        if (i % kZoneProgressEvery == 0)
            if (auto r = progress(i, zones.size()); !r) return r.error();
    }
    out.points_inside = static_cast<std::uint64_t>(std::count(inside.begin(), inside.end(), 1));
    return out;
}

Result<Json> run_zonal(JobContext& job) {
    auto start = start_analysis(job, {"zones", "points"});
    if (!start) return start.error();
    const Json& args = start->args;
    const Context* ctx = &start->ctx;
    // The indexes follow the names given to start_analysis: zones first, points second. The
    // pointers stay valid because start lives until the function returns.
    const AnalyticsSource* zones_source = &start->sources[0];
    const AnalyticsSource* points_source = &start->sources[1];
    const std::uint64_t count = start->total;
    auto stats = read_stats_list(args);
    if (!stats) return stats.error();
    const auto value_field = analysis_text_arg(args, "value_field");
    const std::string name = analytics_output_name(args, zones_source->doc, "zonal statistics");
    // "count" always means the points inside, never the values.
    std::vector<std::string> value_stats;
    // Keeping "count" here would add a second member of that name to a zone. If it was the sole
    // statistic asked for, the list ends up empty and zones get the count alone.
    for (const std::string& s : *stats)
        if (s != "count") value_stats.push_back(s);

    auto charged = charge_analysis(*ctx, job, count);
    if (!charged) return charged.error();
    // Everything after the charge sits in this lambda, so each early return passes through
    // refunded_on_failure below.
    auto run = [&]() -> Result<Json> {
        auto zones = read_analytics_features(job, zones_source->doc, zones_source->count, 0.0, 0.2);
        if (!zones) return zones.error();
        std::vector<ZonalPoint> points;
        // The capacity is capped, so a large recorded count does not reserve more than the
        // analysis limit.
        points.reserve(std::min(points_source->count, kMaxAnalysisFeatures));
        auto read = read_feature_pages(job, points_source->doc, points_source->count, 0.2, 0.5, zones->size(),
                                       [&](std::vector<Document>& page) {
                                           for (Document& doc : page)
                                               if (auto p = zonal_point(take_feature_record(doc), value_field))
                                                   points.push_back(*p);
                                           return Result<void>();
                                       });
        if (!read) return read.error();
        auto figures = count_zonal(*zones, points, value_field.has_value(), value_stats,
                                   [&](std::size_t i, std::size_t total) {
                                       // Zone 400 of 800 reports 0.5 + 0.4 x 0.5 = 0.7. The index
                                       // stays below the total, so this step stays below 0.9.
                                       return set_job_progress(job, 0.5 + 0.4 * static_cast<double>(i) /
                                                                              static_cast<double>(total),
                                                               "Counting the points in each zone");
                                   });
        if (!figures) return figures.error();
        auto source = create_output_source(*ctx, name, figures->zones,
                                           inputs_sensitivity({&zones_source->doc, &points_source->doc}));
        if (!source) return source.error();
        // The outside figure covers the points that had a centre; features dropped by zonal_point
        // are in neither number.
        return Json{{"source", *source},
                    {"zones", figures->zones.size()},
                    {"points_inside", figures->points_inside},
                    {"points_outside", points.size() - figures->points_inside}};
    };
    return refunded_on_failure(*ctx, job, *charged, run());
}

}  // namespace vuo
