#pragma once
// The maps module: the registration steps register_maps calls, in its order, and the small readings of
// stored values that several of its parts share.
#include <cstdint>

#include "kernel/context.h"
#include "kernel/document.h"
#include "kernel/json.h"
#include "kernel/registry/registry.h"

namespace vuo {

Resource register_workspaces();
void register_live_feeds(Registry& reg);
void register_world_events(Registry& reg);
void register_stories(Registry& reg);
void register_map_comments(Registry& reg);
void register_map_preview(Registry& reg);
void register_public_maps(Registry& reg);

// {"layer_count": the length of `layers` when it is a list, else 0}.
Json map_card_extra(const Document& map);

// Whether the story names a map that exists and is private; read without permission test.
bool story_map_is_private(const Context& ctx, const Document& story);

// The stored data as a change would leave it: a null member removes the key, any other replaces it.
Json data_after_change(const Json& stored, const Json& change);

// A sensitivity read as a whole number: missing, fractional or beyond the signed 64-bit range gives 0.
std::int64_t whole_number_or_zero(const Json& data, const char* key);

}  // namespace vuo
