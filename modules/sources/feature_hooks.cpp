/*
 * Hook and action bodies that run around writes to features, sources and areas of interest. The
 * checks that run before a write either edit the incoming Json in place or refuse it with an
 * error, so they have to finish before anything is stored. The steps that run after a write leave
 * the document alone and ask the feature store to recount or re-mark what depends on it. A feature
 * takes its organization, number and sensitivity from its source, which is why the source is
 * looked up first and cannot change later.
 */
#include <cmath>

#include "kernel/engine/access.h"
#include "kernel/engine/engine.h"
#include "kernel/features/feature_store.h"
#include "kernel/geom/geometry.h"
#include "kernel/text.h"
#include "modules/sources/sources.h"

namespace vuo {

// Needs a readable source: a missing or non-text "source" leaves the id empty, and the error of
// the look-up is then the answer.
Result<void> prepare_new_feature(const Context& ctx, NewDoc& doc) {
    std::string source_id;
    if (auto it = doc.data.find("source"); it != doc.data.end() && it->is_string()) source_id = it->get<std::string>();
    auto source = get_doc(ctx, "sources", source_id);
    if (!source) return source.error();
    // The organization comes from the source, replacing whatever the new document carried.
    doc.org = source->org;
    // Read before the engine's insert, so two creates at the same moment may share a number; bulk loads number
    // inside their own transaction.
    auto seq = next_feature_seq(*ctx.engine, source_id);
    if (!seq) return seq.error();
    if (auto r = feature_record(doc.data, source_id, *seq); !r) return r;
    // Set last, so a sensitivity sent with the feature is overwritten by the one of its source.
    doc.data["sensitivity"] = source_sensitivity(source->data);
    return {};
}

Result<void> check_feature_change(const Context&, const Document&, Json& changes) {
    if (!changes.is_object()) return {};
    // The key alone is refused, even with the same value, because the organization, number and
    // sensitivity were all taken from the source at creation.
    if (changes.contains("source")) return invalid("a feature cannot move to another source");
    if (auto it = changes.find("geometry"); it != changes.end()) {
        Json extent = geometry_bbox(&*it);
        // extent is a separate value, so adding keys to changes does not disturb this loop.
        // Without the copy the stored bounds would still describe the old geometry.
        for (auto& item : extent.items()) changes[item.key()] = item.value();
    }
    return {};
}

// Shared by the create, update and delete hooks of features. A feature without a source has
// nothing to recount; the fresh figures are dropped and only a failure is passed on.
Result<void> recount_feature_source(const Context& ctx, const Document& feature) {
    auto source = doc_str(feature, "source");
    if (!source) return {};
    if (auto r = refresh_source_stats(*ctx.engine, *source); !r) return r.error();
    return {};
}

Result<void> copy_source_sensitivity(const Context& ctx, const Document& source) {
    return set_features_sensitivity(*ctx.engine, source);
}

Result<void> delete_features_of_source(const Context& ctx, const Document& source) {
    // A source without an organization is let through so that it can still be deleted;
    // clear_source_action answers an error in the same case.
    if (!source.org) return {};
    if (auto r = delete_source_features(*ctx.engine, *source.org, source.id); !r) return r.error();
    return {};
}

Result<Json> refresh_stats_action(const Context& ctx, const Document& source, const Json&) {
    auto stats = refresh_source_stats(*ctx.engine, source.id);
    if (!stats) return stats.error();
    return source_stats_json(*stats);
}

Result<Json> clear_source_action(const Context& ctx, const Document& source, const Json&) {
    if (!source.org) return invalid("this source has no organization");
    auto removed = delete_source_features(*ctx.engine, *source.org, source.id);
    if (!removed) return removed.error();
    return Json{{"removed", *removed}};
}

// Also fills in area_km2 and bbox. data is known to be an object once the polygon test has passed,
// so the writes below it can add keys.
Result<void> check_aoi_geometry(Json& data) {
    Json geometry = nullptr;
    if (data.is_object())
        if (auto it = data.find("geometry"); it != data.end()) geometry = *it;
    bool polygon = false;
    if (geometry.is_object())
        if (auto t = geometry.find("type"); t != geometry.end() && t->is_string())
            polygon = *t == "Polygon" || *t == "MultiPolygon";
    if (!polygon) return invalid("an area of interest must be a Polygon or MultiPolygon");
    // Rounded to three decimals: 12.34567 becomes 12345.67, then 12346, then 12.346.
    data["area_km2"] = std::round(geometry_area_km2(geometry) * 1000) / 1000;
    Json extent = geometry_bbox(&geometry);
    // Only a box with all four sides missing is stored as null; otherwise the order is west,
    // south, east, north.
    if (extent["minx"].is_null() && extent["miny"].is_null() && extent["maxx"].is_null() && extent["maxy"].is_null())
        data["bbox"] = nullptr;
    else
        data["bbox"] = Json::array({extent["minx"], extent["miny"], extent["maxx"], extent["maxy"]});
    return {};
}

// Counts code points, not bytes, so an accented letter counts once when it is one code point. 300
// passes and 301 is refused; a missing or non-text caption is not judged here.
Result<void> check_caption_length(const Json& data) {
    if (!data.is_object()) return {};
    auto it = data.find("caption");
    if (it != data.end() && it->is_string() && code_point_length(it->get_ref<const std::string&>()) > 300)
        return invalid("The caption is too long (at most 300 characters).");
    return {};
}

}  // namespace vuo
