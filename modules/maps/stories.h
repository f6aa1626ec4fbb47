#pragma once
// Stories: guided tours of a saved map, scene after scene, and their public link.
#include <cstddef>

#include "kernel/context.h"
#include "kernel/document.h"
#include "kernel/error.h"
#include "kernel/json.h"

namespace vuo {

inline constexpr std::size_t kMaxStoryScenes = 50;
inline constexpr std::size_t kMaxSceneTextChars = 5000;

Result<void> check_story(const Context& ctx, const Json& data);
Result<Json> publish_story(const Context& ctx, const Document& story, const Json& args);
Result<Json> unpublish_story(const Context& ctx, const Document& story, const Json& args);

}  // namespace vuo
