// analytics.summary: figures of a number property over a source, overall or per group; no new source.
#include <algorithm>
#include <cmath>

#include "kernel/features/stored_json.h"
#include "kernel/jobs/job_context.h"
#include "modules/compute/analyses.h"
#include "modules/compute/pipeline.h"
#include "modules/compute/stats.h"

namespace vuo {

// Limits the rows in the answer, not the groups held while reading; the groups past it are folded
// into "other".
inline constexpr std::size_t kSummaryRows = 1000;

namespace {

// The properties must be an object. A missing name, a text such as "5" and a number that is not
// finite give none, which keeps compute_stats on finite values.
std::optional<double> usable_number(const Json& properties, const std::string& name) {
    auto it = properties.find(name);
    if (it == properties.end() || !it->is_number()) return std::nullopt;
    double v = it->get<double>();
    if (!std::isfinite(v)) return std::nullopt;
    return v;
}

}  // namespace

// Without a grouping property everything falls under "all". A missing or null property counts as
// "(none)", so those features still appear in the result. Texts are used bare, other types as
// their JSON text: 5 becomes 5 and true becomes true.
std::string summary_group_key(const FeatureRecord& feature, const std::optional<std::string>& group_by) {
    if (!group_by) return "all";
    if (!feature.properties.is_object()) return "(none)";
    auto it = feature.properties.find(*group_by);
    if (it == feature.properties.end() || it->is_null()) return "(none)";
    if (it->is_string()) return it->get<std::string>();
    return it->dump();
}

// The group's count and the total rise for each feature, whether or not its number is usable. A
// feature without a usable number adds to the ignored figure and leaves the group's values alone,
// so a group can have a count and no values.
void add_to_summary(SummaryGroups& groups, const FeatureRecord& feature, const std::optional<std::string>& group_by,
                    const std::optional<std::string>& field, std::uint64_t& total, std::uint64_t& ignored) {
    SummaryGroup& group = groups[summary_group_key(feature, group_by)];
    ++group.count;
    if (field) {
        auto v = feature.properties.is_object() ? usable_number(feature.properties, *field) : std::nullopt;
        if (v) group.values.push_back(*v);
        else ++ignored;
    }
    ++total;
}

Json summary_result(const SummaryGroups& groups, bool has_field, const std::vector<std::string>& stats,
                    std::uint64_t total, std::uint64_t ignored) {
    std::vector<const SummaryGroups::value_type*> order;
    order.reserve(groups.size());
    for (const auto& entry : groups) order.push_back(&entry);
    // Largest groups first, so the cut at kSummaryRows drops the smallest. The stable sort leaves
    // groups of equal count in the container's own order.
    std::ranges::stable_sort(order, [](auto* a, auto* b) { return a->second.count > b->second.count; });
    Json rows = Json::array();
    std::uint64_t other_groups = 0, other_count = 0;
    for (std::size_t i = 0; i < order.size(); ++i) {
        const auto& [key, group] = *order[i];
        // With 1003 groups the last three only raise these sums: "groups" becomes 3 and "count"
        // the features they hold.
        if (i >= kSummaryRows) {
            ++other_groups;
            other_count += group.count;
            continue;
        }
        // With a field, "count" is the number of usable values: 5 features of which 3 have a
        // number give 3. Without a field it is the number of features and the requested statistics
        // are not used.
        Json row = has_field ? compute_stats(group.values, stats) : Json{{"count", group.count}};
        row["key"] = key;
        rows.push_back(std::move(row));
    }
    return Json{{"groups", std::move(rows)},
                {"total", total},
                {"ignored", ignored},
                {"other", {{"groups", other_groups}, {"count", other_count}}}};
}

Result<Json> run_summary(JobContext& job, const Context& ctx, const Document& source, std::uint64_t count,
                         const std::optional<std::string>& group_by, const std::optional<std::string>& field,
                         const std::vector<std::string>& stats) {
    // The charge comes before the reading, so a refused charge ends the run with nothing read and
    // nothing to refund.
    auto charged = charge_analysis(ctx, job, count);
    if (!charged) return charged.error();
    SummaryGroups groups;
    std::uint64_t total = 0, ignored = 0;
    // Only the properties count here: read as the text they are stored as, nothing else of a feature is built.
    auto read = read_feature_text_pages(job, source, count, 0.0, 1.0, 0, false, [&](std::vector<FeatureTexts>& page) {
        FeatureRecord feature;
        for (FeatureTexts& texts : page) {
            // The record is reused for the whole page, so it is emptied first; otherwise a feature
            // without stored properties would be counted with those of the one before it.
            feature.properties = Json::object();
            if (texts.properties && (group_by || field)) {
                auto properties = parse_stored_json(*texts.properties);
                // Text that cannot be parsed stops the whole run, while parsed JSON that is not an
                // object counts as having no properties.
                if (!properties) return Result<void>(unreadable_stored_feature());
                if (properties->is_object()) feature.properties = std::move(*properties);
            }
            add_to_summary(groups, feature, group_by, field, total, ignored);
        }
        return Result<void>();
    });
    // The failures of the page callback arrive here too, so a run that stops halfway gives the
    // charge back.
    if (!read) {
        refund_analysis(ctx, job, *charged);
        return read.error();
    }
    return summary_result(groups, field.has_value(), stats, total, ignored);
}

Result<Json> summary_job_runner(JobContext& job) {
    auto start = start_analysis(job, {"source"});
    if (!start) return start.error();
    const Json& args = start->args;
    auto stats = read_stats_list(args);
    // Checked before run_summary makes the charge, so a misspelt statistic costs nothing.
    if (!stats) return stats.error();
    const AnalyticsSource& source = start->sources[0];
    return run_summary(job, start->ctx, source.doc, source.count, analysis_text_arg(args, "group_by"),
                       analysis_text_arg(args, "field"), *stats);
}

}  // namespace vuo
