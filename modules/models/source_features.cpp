#include "modules/models/source_features.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "kernel/engine/engine.h"

namespace vuo {

namespace {

// The source's feature count, refused past what a job may hold; then every stored feature in the order the
// feature store lists them, page by page after a cursor (a page near the end costs what one at the start
// does, which a growing offset would not), each document given to `take`.
template <typename Reserve, typename Take>
Status read_source_pages(const Context& ctx, const Document& source, Reserve&& reserve, Take&& take) {
    if (!source.org) return invalid("this source has no organization");
    auto count = count_features(*ctx.engine, *source.org, source.id, std::nullopt);
    if (!count) return count.error();
    const std::int64_t n = *count;
    if (n > kMaxJobFeatures)
        return invalid("the source has " + std::to_string(n) + " features; at most " + std::to_string(kMaxJobFeatures) +
                       " can be used at once. Use a smaller source");
    if (n <= 0) return {};
    reserve(static_cast<std::size_t>(n));
    std::size_t have = 0;
    std::optional<FeatureCursor> after;
    while (static_cast<std::int64_t>(have) < n) {
        const auto wanted = std::min<std::uint64_t>(kSourceFeaturePage, static_cast<std::uint64_t>(n) - have);
        auto page = list_features_after(*ctx.engine, *source.org, source.id, std::nullopt, after, wanted);
        if (!page) return page.error();
        if (page->empty()) break;
        after = FeatureCursor{doc_int(page->back(), "seq").value_or(0), page->back().id};
        for (Document& doc : *page) take(doc);
        have += page->size();
    }
    return {};
}

}  // namespace

Result<std::vector<FeatureRecord>> load_source_features(const Context& ctx, const Document& source) {
    std::vector<FeatureRecord> records;
    auto read = read_source_pages(
        ctx, source, [&](std::size_t n) { records.reserve(n); },
        [&](Document& doc) { records.push_back(take_feature_record(doc)); });
    if (!read) return std::move(read).error();
    return records;
}

Result<std::vector<Json>> load_source_properties(const Context& ctx, const Document& source) {
    std::vector<Json> rows;
    auto read = read_source_pages(ctx, source, [&](std::size_t n) { rows.reserve(n); }, [&](Document& doc) {
        auto it = doc.data.is_object() ? doc.data.find("properties") : doc.data.end();
        rows.push_back(it != doc.data.end() && it->is_object() ? std::move(*it) : Json::object());
    });
    if (!read) return std::move(read).error();
    return rows;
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
