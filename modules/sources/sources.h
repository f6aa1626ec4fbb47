#pragma once
// The hooks and actions that keep the features of a source consistent with it, and the rule of areas of
// interest. They run inside the engine's generic create, update, delete and action operations.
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
