#pragma once
// Reading back a scene that an archive search kept for a week.
#include <string>

#include "kernel/error.h"
#include "kernel/json.h"

namespace vuo {

struct Engine;

// The cached scene for the requested object's "id"; invalid, naming the id, when it is gone or unreadable.
Result<Json> saved_scene(Engine& engine, const std::string& org, const std::string& provider, const Json& requested);

// "acquire:scene:<org>:<provider>:<scene id>", the key the archive search writes.
std::string saved_scene_key(const std::string& org, const std::string& provider, const std::string& scene);

}  // namespace vuo
