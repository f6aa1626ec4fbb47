// analytics.cluster: DBSCAN over the points of one source, every feature copied with its cluster number.
#include <algorithm>

#include "kernel/jobs/job_context.h"
#include "modules/compute/analyses.h"
#include "modules/compute/pipeline.h"

namespace vuo {

namespace {

constexpr std::uint64_t kDefaultMinPoints = 4;
constexpr std::size_t kClusterProgressEvery = 1000;

// A missing value, a fraction such as 2.5 or a text gives the default of 4, while whole numbers
// below 1 are raised to 1.
std::uint64_t read_min_points(const Json& args) {
    auto it = args.find("min_points");
    if (it == args.end()) return kDefaultMinPoints;
    std::int64_t n = 0;
    if (it->is_number_unsigned()) {
        // A number this large does not fit the signed type used below, so it gets the default.
        if (it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return kDefaultMinPoints;
        n = it->get<std::int64_t>();
    } else if (it->is_number_integer()) {
        n = it->get<std::int64_t>();
    } else {
        return kDefaultMinPoints;
    }
    return n < 1 ? 1 : static_cast<std::uint64_t>(n);
}

}  // namespace

// Visited and label are kept apart because a point can be visited and still have label 0: it had
// too few neighbours of its own, but a core point found later may still claim it. A label once set
// is never changed, so a border point within reach of two clusters stays in the one that reached
// it first.
Result<ClusterLabels> cluster_points(const FeaturePoints& points, const PointGrid& grid, double eps_km,
                                     std::uint64_t min_points, const ClusterProgress& progress) {
    const std::size_t count = points.size();
    ClusterLabels label(count, 0);
    std::vector<char> visited(count, 0);
    std::vector<std::uint32_t> seeds, near;
    std::uint32_t next = 0;
    for (std::size_t i = 0; i < count; ++i) {
        if (i % kClusterProgressEvery == 0)
            if (auto r = progress(i); !r) return r.error();
        if (visited[i]) continue;
        visited[i] = 1;
        if (!points[i]) continue;
        grid_neighbours(grid, points, *points[i], eps_km, seeds);
        if (seeds.size() < min_points) continue;
        // The number rises only when a core point opens a cluster, so the labels run from 1
        // without gaps.
        label[i] = ++next;
        while (!seeds.empty()) {
            const std::uint32_t p = seeds.back();
            seeds.pop_back();
            // The label is set before the visited test because the first seeds may include points
            // already visited as noise, which belong to this cluster as border points.
            if (label[p] == 0) label[p] = next;
            // A point can be pushed several times before its turn; later pops end here.
            if (visited[p]) continue;
            visited[p] = 1;
            if (!points[p]) continue;
            grid_neighbours(grid, points, *points[p], eps_km, near);
            // A border point keeps its label but does not spread the cluster to its own
            // neighbours.
            if (near.size() < min_points) continue;
            for (std::uint32_t q : near) {
                if (!visited[q]) seeds.push_back(q);
                // A point visited earlier with too few neighbours is a border point of this core point; left
                // out it would stay noise although it lies within eps_km of a core point.
                else if (label[q] == 0) label[q] = next;
            }
        }
    }
    return label;
}

// Features and points are appended together, so one index serves both lists. Matching and
// clustering rely on this when they carry results found on points back to the features.
Result<PlacedFeatures> read_placed_features(const JobContext& job, const Document& source, std::uint64_t total,
                                            double from, double to, std::uint64_t read_before) {
    PlacedFeatures placed;
    // The cap keeps a large total from reserving more room than an analysis may use.
    placed.features.reserve(std::min(total, kMaxAnalysisFeatures));
    placed.points.reserve(std::min(total, kMaxAnalysisFeatures));
    // Every feature goes to the new source: read as the texts it is stored as, its geometry goes back as
    // that text instead of being built as a value and written out again.
    Json geometry;
    auto read = read_feature_text_pages(job, source, total, from, to, read_before, true,
                                        [&](std::vector<FeatureTexts>& page) {
                                            for (FeatureTexts& texts : page) {
                                                auto copy = stored_feature_copy(texts, geometry);
                                                if (!copy) return Result<void>(copy.error());
                                                // The geometry value is reused for the next feature,
                                                // so its point is taken right away.
                                                placed.points.push_back(feature_point(geometry));
                                                placed.features.push_back(std::move(*copy));
                                            }
                                            return Result<void>();
                                        });
    if (!read) return read.error();
    return placed;
}

void add_cluster_labels(std::vector<NewFeature>& features, const ClusterLabels& labels) {
    for (std::size_t i = 0; i < features.size(); ++i)
        features[i].properties["cluster"] = labels[i] ? Json(labels[i]) : Json(nullptr);
}

Result<Json> run_cluster(JobContext& job) {
    auto start = start_analysis(job, {"source"});
    if (!start) return start.error();
    const Json& args = start->args;
    const AnalyticsSource& source = start->sources[0];
    auto eps = args.find("eps_km");
    // The negated comparison also turns away NaN, which fails every comparison. The check stands
    // before charge_analysis, so a bad distance ends the job before that call.
    if (eps == args.end() || !eps->is_number() || !(eps->get<double>() >= kMinClusterEpsKm))
        return invalid("Say how close points must be to belong together: eps_km must be at least 0.001 km.");
    const double eps_km = eps->get<double>();
    const std::uint64_t min_points = read_min_points(args);
    const std::string name = analytics_output_name(args, source.doc, "clusters");
    const Context& ctx = start->ctx;

    auto charged = charge_analysis(ctx, job, source.count);
    if (!charged) return charged.error();
    auto run = [&]() -> Result<Json> {
        auto input = read_placed_features(job, source.doc, source.count, 0.0, 0.3, 0);
        if (!input) return input.error();
        const PointGrid grid = point_grid_index(input->points, eps_km);
        const double total = static_cast<double>(input->features.size());
        // Clustering fills the progress from 0.3 towards 0.9: at feature 5000 of 10000 it reports
        // 0.6. With no features the callback is never called, so total is not 0 when it divides.
        auto labels = cluster_points(input->points, grid, eps_km, min_points, [&](std::size_t i) {
            return set_job_progress(job, 0.3 + (static_cast<double>(i) * 0.6) / total, "Looking for clusters");
        });
        if (!labels) return labels.error();
        std::uint32_t clusters = 0;
        std::uint64_t noise = 0;
        for (std::uint32_t l : *labels) {
            // Since labels have no gaps, the highest one is also the number of clusters.
            clusters = std::max(clusters, l);
            noise += l == 0;
        }
        add_cluster_labels(input->features, *labels);
        auto created = create_output_source(ctx, name, input->features, inputs_sensitivity({&source.doc}));
        if (!created) return created.error();
        return Json{{"source", *created}, {"clusters", clusters}, {"noise", noise}};
    };
    return refunded_on_failure(ctx, job, *charged, run());
}

}  // namespace vuo
