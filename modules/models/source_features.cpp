#include "modules/models/source_features.h"

#include <algorithm>
#include <string>
#include <utility>

#include "kernel/engine/engine.h"

namespace vuo {

Result<std::vector<FeatureRecord>> load_source_features(const Context& ctx, const Document& source) {
    if (!source.org) return invalid("this source has no organization");
    auto count = count_features(*ctx.engine, *source.org, source.id, std::nullopt);
    if (!count) return count.error();
    const std::int64_t n = *count;
    if (n > kMaxJobFeatures)
        return invalid("the source has " + std::to_string(n) + " features; at most " + std::to_string(kMaxJobFeatures) +
                       " can be used at once. Use a smaller source");
    std::vector<FeatureRecord> records;
    if (n <= 0) return records;
    records.reserve(static_cast<std::size_t>(n));
    // Pages after a cursor: a page near the end costs what one at the start does, which a growing offset
    // would not.
    std::optional<FeatureCursor> after;
    while (static_cast<std::int64_t>(records.size()) < n) {
        const auto wanted = std::min<std::uint64_t>(kSourceFeaturePage, static_cast<std::uint64_t>(n) - records.size());
        auto page = list_features_after(*ctx.engine, *source.org, source.id, std::nullopt, after, wanted);
        if (!page) return page.error();
        if (page->empty()) break;
        after = FeatureCursor{doc_int(page->back(), "seq").value_or(0), page->back().id};
        for (Document& doc : *page) records.push_back(take_feature_record(doc));
    }
    return records;
}

std::vector<Json> collect_feature_properties(const std::vector<FeatureRecord>& features) {
    std::vector<Json> rows;
    rows.reserve(features.size());
    for (const FeatureRecord& f : features) rows.push_back(f.properties.is_object() ? f.properties : Json::object());
    return rows;
}

NewFeature record_feature_json(const FeatureRecord& feature, Json properties) {
    NewFeature out;
    out.fid = feature.fid;
    out.label = feature.label;
    if (!feature.geometry.is_null()) out.geometry = feature.geometry;
    out.properties = properties.is_object() ? std::move(properties) : Json::object();
    return out;
}

}  // namespace vuo
