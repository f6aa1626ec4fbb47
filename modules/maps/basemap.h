#pragma once
// A saved map's background: what may be stored in `basemap`, and which map server is drawn when the map
// is shown.
#include <optional>

#include "kernel/context.h"
#include "kernel/document.h"
#include "kernel/error.h"
#include "kernel/json.h"

namespace vuo {

// Default backgrounds looked at when a map names none (or one it can no longer use).
inline constexpr std::int64_t kMaxDefaultBasemaps = 20;

// "none", or the id of a map server the saver can read; called only for a text `basemap`.
Result<void> check_basemap(const Context& ctx, const Json& basemap);

// The server as a BasemapChoice {id, name, kind, url, layers, attribution, min_zoom, max_zoom}, or no
// background. Never fails: a server that can no longer be used gives way to the default.
std::optional<Json> resolve_basemap(const Context& ctx, const Document& map);

}  // namespace vuo
