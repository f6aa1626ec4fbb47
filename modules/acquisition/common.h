#pragma once
// What every imagery request shares: its area, the scenes a provider offers, the kept search results and
// the time reader of windows.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kernel/context.h"
#include "kernel/document.h"
#include "kernel/error.h"
#include "kernel/json.h"

namespace vuo {

using TimePoint = std::chrono::system_clock::time_point;

// An archive picture offered by a provider: a JSON object with `id`, `footprint`, `acquired_at`,
// `cloud_cover`, `gsd_m`, `product`, `area_km2` (and for STAC `thumbnail`, `download_url`). It travels whole.
using Scene = Json;

// What a search hands to a provider's search besides the area; ranges already enforced.
struct ArchiveQuery {
    std::string product = "optical";
    std::int64_t max_cloud = 100;
    std::int64_t limit = 50;
    TimePoint start;  // inclusive, UTC
    TimePoint end;    // inclusive, UTC
};

// Seconds a kept search result lives in kv.
constexpr std::int64_t kSceneKeepSeconds = 604800;

// The drawn shape, else the saved area's shape, unchanged; it must have an inside.
Result<Json> resolve_area(const Context& ctx, const std::optional<std::string>& aoi, const std::optional<Json>& geometry);
// A copy of an order's `scenes` once it is a list of 1 to 100 items with an id and a polygon footprint each.
Result<std::vector<Json>> check_scene_list(const Json& value);
// Each chosen scene replaced by the scene the organisation's own search of the provider kept.
Result<std::vector<Json>> resolve_chosen_scenes(const Context& ctx, const std::string& provider_id,
                                                const std::vector<Json>& scenes);
// Its `area_km2` when that is zero or positive and finite, else the area of its footprint.
double scene_area_km2(const Json& scene);
double scenes_area_km2(const std::vector<Json>& scenes);
// The items of the document's `scenes` when it is a list, else none.
std::vector<Json> order_scenes(const Document& doc);
// Members of a record's data as the imagery code reads them: a text or number of another type counts as missing.
std::string text_or(const Json& data, const char* key, const std::string& otherwise);
std::optional<std::string> text_or_none(const Json& data, const char* key);
Json text_or_null(const Json& data, const char* key);
double number_or_zero(const Json& data, const char* key);

// System rights acting for a record's organisation and creator, as the background passes act.
Result<Context> record_owner_context(const Context& ctx, const Document& record);
// A date (midnight UTC) or an RFC 3339 time.
Result<TimePoint> parse_time(const std::string& text);

}  // namespace vuo
