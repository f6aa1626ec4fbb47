#pragma once
// The analysis jobs' runners and the pure steps of each, which tests and benchmarks call on their own.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kernel/context.h"
#include "kernel/error.h"
#include "kernel/features/feature_store.h"
#include "kernel/json.h"
#include "modules/compute/pipeline.h"
#include "modules/compute/point_grid.h"

namespace vuo {

// The features of a source read to be copied into a new one (stored_feature_copy), each beside its point
// (feature_point: none without a place), in stored order; pages as read_feature_text_pages.
struct PlacedFeatures {
    std::vector<NewFeature> features;
    FeaturePoints points;
};
Result<PlacedFeatures> read_placed_features(const JobContext& job, const Document& source, std::uint64_t total,
                                            double from, double to, std::uint64_t read_before);

// analytics.summary
struct SummaryGroup {
    std::vector<double> values;  // the usable numbers of the field, in reading order
    std::uint64_t count = 0;     // features in the group, with or without a number
};
using SummaryGroups = std::map<std::string, SummaryGroup>;

Result<Json> summary_job_runner(JobContext& job);
Result<Json> run_summary(JobContext& job, const Context& ctx, const Document& source, std::uint64_t count,
                         const std::optional<std::string>& group_by, const std::optional<std::string>& field,
                         const std::vector<std::string>& stats);
// "all" without grouping; a text as it is; null or missing "(none)"; anything else its compact JSON.
std::string summary_group_key(const FeatureRecord& feature, const std::optional<std::string>& group_by);
// Adds one feature's key, count and number to the groups and counters.
void add_to_summary(SummaryGroups& groups, const FeatureRecord& feature, const std::optional<std::string>& group_by,
                    const std::optional<std::string>& field, std::uint64_t& total, std::uint64_t& ignored);
Json summary_result(const SummaryGroups& groups, bool has_field, const std::vector<std::string>& stats,
                    std::uint64_t total, std::uint64_t ignored);

// analytics.zonal
struct ZonalPoint {
    double lon = 0;
    double lat = 0;
    std::optional<double> value;
};
struct ZonalFigures {
    std::vector<NewFeature> zones;  // one per zone with a polygon, in zone order
    std::uint64_t points_inside = 0;
};

Result<Json> run_zonal(JobContext& job);
// The point's place and value, or none when it has no place.
std::optional<ZonalPoint> zonal_point(const FeatureRecord& feature, const std::optional<std::string>& value_field);
// Counts the points in each zone and adds their statistics; `progress` is called after the zones whose
// position is a multiple of 200 (skipped zones excepted) and its Error ends the count.
using ZoneProgress = std::function<Result<void>(std::size_t zone_index, std::size_t zone_total)>;
Result<ZonalFigures> count_zonal(std::vector<FeatureRecord>& zones, const std::vector<ZonalPoint>& points,
                                 bool has_value_field, const std::vector<std::string>& value_stats,
                                 const ZoneProgress& progress);

// analytics.density
struct DensityPoint {
    double lon = 0;
    double lat = 0;
    double weight = 1.0;
};
struct DensityGrid {
    double origin_lon = 0;
    double origin_lat = 0;
    double cell_width = 0;
    double cell_height = 0;
    std::uint64_t columns = 1;
    std::uint64_t rows = 1;
};
// The occupied cells in row-then-column order, each with its total.
struct DensityCell {
    std::uint64_t row = 0;
    std::uint64_t col = 0;
    double total = 0;
};
using DensityCells = std::vector<DensityCell>;

inline constexpr std::uint64_t kMaxDensityCells = 100000;

Result<Json> density_job_runner(JobContext& job);
Result<Json> run_density(JobContext& job, const Context& ctx, const Document& source, std::uint64_t count,
                         double cell_km, const std::optional<std::string>& weight_field, const std::string& name);
Result<std::vector<DensityPoint>> read_density_points(const JobContext& job, const Document& source,
                                                      std::uint64_t count,
                                                      const std::optional<std::string>& weight_field);
// The point's place and weight, or none when it has no place or no usable weight.
std::optional<DensityPoint> density_point(const FeatureRecord& feature, const std::optional<std::string>& weight_field);
Result<DensityGrid> density_grid(const std::vector<DensityPoint>& points, double cell_km);
DensityCells count_density_cells(const DensityGrid& grid, const std::vector<DensityPoint>& points);
std::vector<NewFeature> density_cell_features(const DensityCells& cells, const DensityGrid& grid, bool weighted);

// analytics.change
using ChangePairs = std::vector<std::pair<std::uint32_t, std::uint32_t>>;  // (before, after), by before index
struct ChangeStatuses {
    std::vector<const char*> before;  // "removed", "unchanged" or "moved"
    std::vector<const char*> after;   // "added", "unchanged" or "moved"
};

Result<Json> change_job_runner(JobContext& job);
Result<Json> run_change(JobContext& job, const Context& ctx, const AnalyticsSource& before,
                        const AnalyticsSource& after, const std::optional<std::string>& key_field, double match_km,
                        const std::string& name);
// The key of a feature: the property as text (feature_property_text's rule), none when it is missing or null.
std::optional<std::string> change_key_text(const FeatureRecord& feature, const std::string& key_field);
// The k-th before feature with a key pairs with the k-th after feature with the same key.
ChangePairs match_changes_by_key(const std::vector<FeatureRecord>& before, const std::vector<FeatureRecord>& after,
                                 const std::string& key_field);
// The same over features read to be copied.
ChangePairs match_changes_by_key(const std::vector<NewFeature>& before, const std::vector<NewFeature>& after,
                                 const std::string& key_field);
// Greedy by before index: the nearest after point not yet taken within match_km, the first met on a tie.
ChangePairs match_by_place(const FeaturePoints& before, const FeaturePoints& after, double match_km);
// Only pairs found by key can have moved: both points present and farther apart than match_km.
std::vector<bool> moved_flags(const ChangePairs& pairs, const std::optional<std::string>& key_field,
                              const FeaturePoints& before, const FeaturePoints& after, double match_km);
ChangeStatuses change_statuses(const ChangePairs& pairs, const std::vector<bool>& moved, std::size_t before_count,
                               std::size_t after_count);

// analytics.cluster
inline constexpr double kMinClusterEpsKm = 0.001;
// Cluster number per feature from 1, 0 for noise.
using ClusterLabels = std::vector<std::uint32_t>;
// Called with the feature index at every 1000th feature; its Error stops the clustering.
using ClusterProgress = std::function<Result<void>(std::size_t index)>;

Result<Json> run_cluster(JobContext& job);
// DBSCAN over the grid of the points: a core point has at least min_points points within eps_km, itself
// included; clusters grow depth first from the core points in feature order.
Result<ClusterLabels> cluster_points(const FeaturePoints& points, const PointGrid& grid, double eps_km,
                                     std::uint64_t min_points, const ClusterProgress& progress);
// Gives every feature its "cluster" property: its number, or null for noise.
void add_cluster_labels(std::vector<NewFeature>& features, const ClusterLabels& labels);

}  // namespace vuo
