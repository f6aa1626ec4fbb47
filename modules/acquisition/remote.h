#pragma once
// Suppliers with a plain JSON interface over HTTP: the one request to a provider's own address (also used for
// a STAC catalogue's search), the archive search and its scenes, and the download of a delivered file.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/context.h"
#include "kernel/document.h"
#include "kernel/error.h"
#include "kernel/json.h"

namespace vuo {

struct ArchiveQuery;

// POST or GET of <base_url without its trailing "/">/<path>, with the provider's key as a bearer token; the
// answer's JSON whatever its shape. Refusals name the provider (provider_error).
Result<Json> provider_request(const Document& provider, const std::string& method, const std::string& path,
                              const std::optional<Json>& body);

// unavailable `The imagery provider "<name>" <words>. Try again later.`
Error provider_error(const Document& provider, std::string_view words);

// The path segment of a supplier's own identifier: "order/" + supplier_path_id("A 1/2") asks for A+1%2F2.
std::string supplier_path_id(std::string_view id);

// The archive search's body: the area unchanged, the window as time texts, the query's limits.
Json supplier_search_body(const Json& area, const ArchiveQuery& query);

Result<std::vector<Json>> remote_search(const Document& provider, const Json& area, const ArchiveQuery& query);

// None when the item has no usable id (1 to 200 bytes) or no footprint holding a polygon.
std::optional<Json> supplier_item_to_scene(const Json& item, const std::string& product);
std::vector<Json> collect_supplier_scenes(const Json& items, const std::string& product, std::int64_t limit);

// One delivered file streamed into the file store as the context; no key is sent to download addresses.
Result<Document> remote_download(const Context& ctx, const std::string& address, const std::string& default_name);

// A scene's id of 1 to 200 bytes, and a footprint that is GeoJSON holding at least one polygon: what every
// provider's scene and every ordered scene must have.
bool usable_scene_id(const Json& id);
bool holds_polygon(const Json& geojson);

}  // namespace vuo
