#pragma once
// The sources module's behaviour: the hooks and actions that keep the features of a source consistent with it,
// the rule of areas of interest, the registration steps after the kinds, and the source statistics.
#include <string>
#include <vector>

#include "kernel/context.h"
#include "kernel/document.h"
#include "kernel/error.h"
#include "kernel/json.h"

namespace vuo {

// features: before_create, before_update, and after_create / after_update / after_delete.
Result<void> prepare_new_feature(const Context& ctx, NewDoc& doc);
Result<void> check_feature_change(const Context& ctx, const Document& stored, Json& changes);
Result<void> recount_feature_source(const Context& ctx, const Document& feature);
// sources: after_update and before_delete.
Result<void> copy_source_sensitivity(const Context& ctx, const Document& source);
Result<void> delete_features_of_source(const Context& ctx, const Document& source);
// The actions of sources.
Result<Json> refresh_stats_action(const Context& ctx, const Document& source, const Json& args);
Result<Json> clear_source_action(const Context& ctx, const Document& source, const Json& args);

// Refuses anything but a Polygon or MultiPolygon and writes area_km2 and bbox into the data.
Result<void> check_aoi_geometry(Json& data);
// category_attachments: at most 300 characters of caption.
Result<void> check_caption_length(const Json& data);

}  // namespace vuo

namespace vuo {

struct Registry;

// The registration steps of the sources module that follow the kinds and their checks.
// categories: the guide field, its length check and the removal of a deleted category's attachments.
void attach_category_guides(Registry& reg);
// The command "categories.guide".
void register_category_guide(Registry& reg);
// categories: the properties field, its cleaning, the parent walk and the lifting of children.
void extend_categories(Registry& reg);
// "sources.features", "sources.add_features", "sources.stats", "sources.search_features", "sources.catalog",
// "sources.country_at".
void register_source_commands(Registry& reg);
// The start hooks "sources.categories", "sources.countries", "sources.basemap", "sources.feature_sensitivity".
void register_source_seeds(Registry& reg);

// categories: at most 20,000 characters of guide.
Result<void> check_guide_length(const Json& data);
// Cleans `properties` in place: trimmed names and texts, no repeats, within the limits.
Result<void> normalise_category_properties(Json& data);
Result<void> check_category_parent(const Context& ctx, const std::string& id, const Json& changes);
Result<void> lift_child_categories(const Context& ctx, const Document& deleted);

// The handler of "sources.stats" and the statistics it is made of.
Result<Json> source_stats(const Context& ctx, const Document& source);
Json feature_statistics(const std::vector<Document>& features);

}  // namespace vuo
