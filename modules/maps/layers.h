#pragma once
// What a saved map and a story scene draw: the view, the layer list and the notes drawn by hand. The checks
// read and change nothing; references are tested with the rights of the person who saves.
#include <cstddef>
#include <string>

#include "kernel/context.h"
#include "kernel/error.h"
#include "kernel/json.h"

namespace vuo {

inline constexpr std::size_t kMaxMapLayers = 100;
inline constexpr std::size_t kMaxMapNotes = 500;
inline constexpr std::size_t kMaxLayerIdBytes = 64;
inline constexpr std::size_t kMaxInlineFeatures = 2000;

// `label` names the view's owner in the message: "the map", or "Scene 3".
Result<void> check_view(const Json& view, const std::string& label);
Result<void> check_layers(const Context& ctx, const Json& layers);
Result<void> check_notes(const Context& ctx, const Json& notes);

// The steps of one layer, given its label (its trimmed name, else its trimmed id).
// `key` of the layer must name a document of `resource` the saver can read; `word` names it in messages.
Result<void> check_layer_reference(const Context& ctx, const Json& layer, const std::string& label,
                                   const std::string& key, const std::string& resource, const std::string& word);
Result<void> check_geojson_layer(const Json& layer, const std::string& label);
Result<void> check_layer_style(const Json& layer, const std::string& label);

}  // namespace vuo
