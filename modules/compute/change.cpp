// analytics.change: every feature of an older and a newer source marked added, removed, moved or unchanged,
// pairing them by a key property or by place.
#include <unordered_map>

#include "kernel/jobs/job_context.h"
#include "modules/compute/analyses.h"
#include "modules/compute/feature_text.h"
#include "modules/compute/pipeline.h"

namespace vuo {

namespace {

constexpr double kDefaultMatchKm = 0.025;
// match_km can be 0, so the grid's cell size gets a floor of its own. The search radius stays
// match_km.
constexpr double kMinGridKm = 0.001;

}  // namespace

namespace {

// Both the pairing and change_key_text read keys here, so they agree on which features have none.
// A feature without a key is never paired and ends as removed or added.
std::optional<std::string> key_text(const Json& properties, const std::string& key_field) {
    // A null key identifies nothing, unlike the kernel's pairing of versions, where it reads "null".
    if (!properties.is_object()) return std::nullopt;
    auto it = properties.find(key_field);
    if (it == properties.end() || it->is_null()) return std::nullopt;
    return properties_member_text(properties, key_field);
}

// Each key holds a stack of after indexes, filled from the last feature to the first, so that
// back() is the lowest index not yet used. If after features 2 and 5 share a key, its stack is [5,
// 2]: the first before feature with that key gets 2, the second gets 5, and a third stays
// unpaired.
template <class Feature>
ChangePairs pairs_by_key(const std::vector<Feature>& before, const std::vector<Feature>& after,
                         const std::string& key_field) {
    std::unordered_map<std::string, std::vector<std::uint32_t>> stacks;
    // The test reads j before the decrement, so the unsigned index stops after 0 and an empty list
    // runs no round.
    for (std::size_t j = after.size(); j-- > 0;)
        if (auto key = key_text(after[j].properties, key_field)) stacks[*key].push_back(static_cast<std::uint32_t>(j));
    ChangePairs pairs;
    for (std::size_t i = 0; i < before.size(); ++i) {
        auto key = key_text(before[i].properties, key_field);
        if (!key) continue;
        auto it = stacks.find(*key);
        if (it == stacks.end() || it->second.empty()) continue;
        pairs.emplace_back(static_cast<std::uint32_t>(i), it->second.back());
        it->second.pop_back();
    }
    return pairs;
}

}  // namespace

std::optional<std::string> change_key_text(const FeatureRecord& feature, const std::string& key_field) {
    return key_text(feature.properties, key_field);
}

ChangePairs match_changes_by_key(const std::vector<FeatureRecord>& before, const std::vector<FeatureRecord>& after,
                                 const std::string& key_field) {
    return pairs_by_key(before, after, key_field);
}

ChangePairs match_changes_by_key(const std::vector<NewFeature>& before, const std::vector<NewFeature>& after,
                                 const std::string& key_field) {
    return pairs_by_key(before, after, key_field);
}

// An after point goes to the first before point that claims it, even if a later one lies closer.
// If before points 0 and 1 lie 0.020 and 0.005 km from the only after point, and match_km is
// 0.025, point 0 takes it and point 1 is left unpaired. The order of the before features therefore
// affects the result.
ChangePairs match_by_place(const FeaturePoints& before, const FeaturePoints& after, double match_km) {
    const PointGrid grid = point_grid_index(after, std::max(match_km, kMinGridKm));
    std::vector<char> taken(after.size(), 0);
    ChangePairs pairs;
    for (std::size_t i = 0; i < before.size(); ++i) {
        // A feature without a place cannot be paired here and keeps its starting status.
        if (!before[i]) continue;
        std::optional<std::uint32_t> best;
        double best_km = 0;
        visit_grid_neighbours(grid, after, *before[i], match_km, [&](std::uint32_t j, double km) {
            if (taken[j]) return;
            // The strict comparison keeps the first point met when two are equally near.
            if (!best || km < best_km) {
                best = j;
                best_km = km;
            }
        });
        if (!best) continue;
        taken[*best] = 1;
        pairs.emplace_back(static_cast<std::uint32_t>(i), *best);
    }
    return pairs;
}

// The flags run parallel to the pairs, one for each. Without a key field they all stay false,
// because those pairs were found by being near each other. With one, a distance of exactly
// match_km still counts as unchanged, and so does a pair where either side has no place.
std::vector<bool> moved_flags(const ChangePairs& pairs, const std::optional<std::string>& key_field,
                              const FeaturePoints& before, const FeaturePoints& after, double match_km) {
    std::vector<bool> moved(pairs.size(), false);
    if (!key_field) return moved;
    for (std::size_t k = 0; k < pairs.size(); ++k) {
        const auto& a = before[pairs[k].first];
        const auto& b = after[pairs[k].second];
        moved[k] = a && b && point_distance_km(*b, *a) > match_km;
    }
    return moved;
}

// Every feature starts as removed or added, and only the paired ones are overwritten, so whatever
// the matching left out already has its status. The moved list needs an entry for each pair. The
// statuses are string literals, so the stored pointers stay valid.
ChangeStatuses change_statuses(const ChangePairs& pairs, const std::vector<bool>& moved, std::size_t before_count,
                               std::size_t after_count) {
    ChangeStatuses out{std::vector<const char*>(before_count, "removed"), std::vector<const char*>(after_count, "added")};
    for (std::size_t k = 0; k < pairs.size(); ++k) {
        const char* status = moved[k] ? "moved" : "unchanged";
        out.before[pairs[k].first] = status;
        out.after[pairs[k].second] = status;
    }
    return out;
}

Result<Json> run_change(JobContext& job, const Context& ctx, const AnalyticsSource& before,
                        const AnalyticsSource& after, const std::optional<std::string>& key_field, double match_km,
                        const std::string& name) {
    auto charged = charge_analysis(ctx, job, before.count + after.count);
    if (!charged) return charged.error();
    // The work sits in a lambda so that each early return after the charge still passes through
    // refunded_on_failure.
    auto run = [&]() -> Result<Json> {
        auto old_read = read_placed_features(job, before.doc, before.count, 0.0, 0.25, 0);
        if (!old_read) return old_read.error();
        // The second read continues the progress range at 0.25 and passes on how many features the
        // first one read.
        auto new_read = read_placed_features(job, after.doc, after.count, 0.25, 0.5, old_read->features.size());
        if (!new_read) return new_read.error();
        std::vector<NewFeature>& old_features = old_read->features;
        std::vector<NewFeature>& new_features = new_read->features;
        const FeaturePoints& old_points = old_read->points;
        const FeaturePoints& new_points = new_read->points;
        if (auto r = set_job_progress(job, 0.55, "Matching features"); !r) return r.error();
        const ChangePairs pairs = key_field ? match_changes_by_key(old_features, new_features, *key_field)
                                            : match_by_place(old_points, new_points, match_km);
        const std::vector<bool> moved = moved_flags(pairs, key_field, old_points, new_points, match_km);
        const ChangeStatuses statuses = change_statuses(pairs, moved, old_features.size(), new_features.size());

        std::vector<NewFeature> features;
        features.reserve(old_features.size() + new_features.size());
        std::uint64_t removed = 0, added = 0, moved_count = 0;
        // Old features come first, then new ones, so a pair appears twice in the output, once from
        // each source. With 3 old features, 4 new ones and 2 pairs, the output has 7 features,
        // with 1 removed, 2 added, and moved and unchanged adding up to 2. Matching has to be
        // finished by now, since the loops move the features out.
        for (std::size_t i = 0; i < old_features.size(); ++i) {
            // Going through string_view compares the characters; two plain pointers would be
            // compared by address.
            removed += statuses.before[i] == std::string_view("removed");
            old_features[i].properties["change"] = statuses.before[i];
            features.push_back(std::move(old_features[i]));
        }
        for (std::size_t j = 0; j < new_features.size(); ++j) {
            added += statuses.after[j] == std::string_view("added");
            new_features[j].properties["change"] = statuses.after[j];
            features.push_back(std::move(new_features[j]));
        }
        for (bool m : moved) moved_count += m;
        auto source = create_output_source(ctx, name, features, inputs_sensitivity({&before.doc, &after.doc}));
        if (!source) return source.error();
        return Json{{"source", *source},
                    {"added", added},
                    {"removed", removed},
                    {"moved", moved_count},
                    {"unchanged", pairs.size() - moved_count}};
    };
    return refunded_on_failure(ctx, job, *charged, run());
}

Result<Json> change_job_runner(JobContext& job) {
    auto start = start_analysis(job, {"before", "after"});
    if (!start) return start.error();
    const Json& args = start->args;
    double match_km = kDefaultMatchKm;
    // A negative distance becomes 0, and a value that is no number leaves the default in place.
    if (auto it = args.find("match_km"); it != args.end() && it->is_number()) match_km = std::max(it->get<double>(), 0.0);
    const auto key_field = analysis_text_arg(args, "key_field");
    const std::string name = analytics_output_name(args, start->sources[1].doc, "changes");
    return run_change(job, start->ctx, start->sources[0], start->sources[1], key_field, match_km, name);
}

}  // namespace vuo
