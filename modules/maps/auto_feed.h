#pragma once
// What a map takes in by itself: the shape of its filters and models, and who the automatic runs act as.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "kernel/context.h"
#include "kernel/document.h"
#include "kernel/error.h"
#include "kernel/json.h"

namespace vuo {

inline constexpr std::size_t kMaxAutoFilters = 10;
inline constexpr std::size_t kMaxAutoModels = 10;

// Looks only at the keys the data (a new map, or a change) holds.
Result<void> check_auto_feed_fields(const Json& data);

// `stored` is none when the map is being created. Records the person in the change's `auto_run_as` when
// the change names the filters or the models.
Result<void> check_auto_models(const Context& ctx, Json& change, const Document* stored);

inline constexpr std::uint64_t kMaxAutoFeedMaps = 500;
inline constexpr std::size_t kMaxAutoFeedLayers = 100;

// The listener on "job.succeeded": a source loaded by "ingest.file" joins every map of its organisation
// whose filters match it, and the map's models run on it.
Result<void> add_new_source_to_maps(const Context& ctx, const Event& event);
// Adds the source to one listed map when a filter matches; true when the layer was added. The map is read
// again just before the change, so a layer added meanwhile stays.
bool add_source_to_map(const Context& system, const Document& listed, const Document& source);
// "<map name, else Map> · <first 6 of the source id>".
std::string auto_model_output_name(const Document& map, const std::string& source_id);
void run_auto_models(const Context& ctx, const Document& map, const std::string& source_id);
std::optional<std::string> result_source_id(const Json& result);
// Text entries trimmed and lower-cased; blank ones and other values dropped.
std::vector<std::string> normalized_tags(const Json& tags);
bool auto_filter_matches(const Json& filter, const Document& source);

}  // namespace vuo
