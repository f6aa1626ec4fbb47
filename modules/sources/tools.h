#pragma once
// The two tools of the sources module: the connection test of a map server and the copy of a source.
#include <string>

#include "kernel/context.h"
#include "kernel/document.h"
#include "kernel/error.h"
#include "kernel/features/feature_store.h"
#include "kernel/json.h"

namespace vuo {

struct Registry;

inline constexpr std::uint64_t kMapServerCheckSeconds = 10;
inline constexpr std::int64_t kMaxCopiedFeatures = 100000;
inline constexpr std::uint64_t kCopyPageSize = 5000;

// The date that stands in for "{time}": "month" gives %Y_%m of 62 days ago, anything else %Y-%m-%d of 2 days ago.
std::string time_placeholder_value(const std::string& time_step);
// The address the check asks: the WMS capabilities, or the tile of zoom 0 on the first subdomain.
Result<std::string> map_server_test_address(const Document& server);
// The handler of the action `check` of map_servers: {content_type, ms, ok, status}.
Result<Json> probe_map_server(const Document& server);

NewFeature feature_copy_record(const Document& feature);
// The handler of the action `duplicate` of sources: {feature_count, id, name}.
Result<Json> duplicate_source(const Context& ctx, const Document& source, const Json& args);

// Appends `duplicate` to sources and `check` to map_servers.
void register_source_tools(Registry& reg);

}  // namespace vuo
