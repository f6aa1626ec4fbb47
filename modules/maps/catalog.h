#pragma once
// What can go on a map: the caller's data sources, map servers, grid files and pictures in one answer, and the
// two read-only map commands that give it and the features at a point.
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "kernel/context.h"
#include "kernel/document.h"
#include "kernel/error.h"
#include "kernel/features/feature_store.h"
#include "kernel/json.h"
#include "kernel/registry/registry.h"

namespace vuo {

// "maps.layer_catalog" and "maps.feature_info", in that order, both "maps:read".
void register_map_catalog(Registry& reg);

// {"sources", "servers", "off", "grids", "images", "images_total"}; the arguments are not read.
Result<Json> layer_catalog(const Context& ctx, const Json& args);

// "id" and each named data member, null where the data has none.
Json pick_fields(const Document& doc, const std::vector<std::string>& names);
// Ends with ".tif" or ".tiff", ASCII letters in any case.
bool is_tiff_name(const std::string& name);
// A text `name` ending with ".asc" or ".grid.json" (exact case) or a TIFF name.
bool is_grid_file_name(const Document& file);
// Switched on (anything but `enabled` false) and switched off, each in input order.
std::pair<std::vector<Document>, std::vector<Document>> split_map_servers(const std::vector<Document>& servers);
// One picture entry of an imagery source's stored feature, or nothing without a text `file` property; the
// file joins the shown files, so it is not listed again as a picture file.
std::optional<Json> scene_entry(const Document& source, std::unordered_set<std::string>& shown_files,
                                const FeatureRecord& feature);
// Sets "tiled" (the entry's file is a stored TIFF) and turns a tiled "grid" layer into "raster".
Json mark_tiled(Json entry, const std::unordered_map<std::string, std::string>& file_names);

}  // namespace vuo
