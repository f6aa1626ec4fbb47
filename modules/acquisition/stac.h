#pragma once
// STAC catalogues: the item search that finds archive pictures, and the delivery of an order by downloading
// each scene's true-colour picture, cut down to the order's area where that saves enough.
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

struct ArchiveQuery;

inline constexpr const char* kDefaultStacCollection = "sentinel-2-l2a";

Result<std::vector<Json>> stac_search(const Document& provider, const Json& area, const ArchiveQuery& query);

// The item search's body for a query (the area reduced to a geometry by stac_intersects).
Json stac_search_body(const Document& provider, const Json& area, const ArchiveQuery& query);
// "<start>/<end>", where an end at exactly midnight becomes 23:59:59 of that day.
std::string stac_window_text(std::chrono::system_clock::time_point start, std::chrono::system_clock::time_point end);
// A catalogue takes a geometry: a Feature gives its geometry, a FeatureCollection a GeometryCollection of
// its features' geometries in order, anything else is sent as it is.
Json stac_intersects(const Json& area);
// The provider's `collection` when it holds more than white space, as stored; else the default.
std::string stac_collection(const Document& provider);
// One picture's most bytes: `max_download_mb` (a whole number above 0) MiB, else 500 MiB.
std::uint64_t stac_download_limit(const Document& provider);

// None when the item has no usable id or no polygon geometry.
std::optional<Json> stac_item_to_scene(const Json& item);
// assets.<name>.href when it is an http or https address of at most 2000 bytes, else null.
Json stac_asset_href(const Json& item, const std::string& name);
std::vector<Json> collect_stac_scenes(const Json& items, std::int64_t limit);

// The stored picture's name: every character but ASCII letters, digits, "-", "_" and "." becomes "_",
// then ".tif".
std::string scene_file_name(const std::string& name);

// Downloads, crops and stores every scene's picture, then delivers the order (deliver_order's answer).
Result<Document> stac_fulfil(const JobContext& job, const Document& order, const Document& provider);

}  // namespace vuo
