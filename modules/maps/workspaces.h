#pragma once
// Saved maps: the checks and hooks of the `workspaces` resource and its three actions.
#include "kernel/context.h"
#include "kernel/document.h"
#include "kernel/error.h"
#include "kernel/json.h"

namespace vuo {

inline constexpr std::size_t kMaxCopyNameChars = 200;

// The field checks of a new map's data or of a change; only the keys it holds are examined.
Result<void> check_workspace(const Context& ctx, const Json& data);
Result<void> guard_workspace_change(const Context& ctx, const Document& stored, Json& change);
Result<void> link_map_picture(const Context& ctx, const Document& map);
Result<void> follow_map_sensitivity(const Context& ctx, const Document& map);
Result<void> delete_map_comments(const Context& ctx, const std::string& map_id);

Result<Json> share_map(const Context& ctx, const Document& map, const Json& args);
Result<Json> unshare_map(const Context& ctx, const Document& map, const Json& args);
Result<Json> duplicate_map(const Context& ctx, const Document& map, const Json& args);

}  // namespace vuo
