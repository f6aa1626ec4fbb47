/*
 * Looks up a search result in the key-value store by organisation, provider and scene id, so a
 * scene kept for one organisation is not found under another's key.
 */
#include "kernel/engine/saved_scene.h"

#include "kernel/engine/engine.h"
#include "kernel/validate/json_depth.h"

namespace vuo {

std::string saved_scene_key(const std::string& org, const std::string& provider, const std::string& scene) {
    return "acquire:scene:" + org + ":" + provider + ":" + scene;
}

Result<Json> saved_scene(Engine& engine, const std::string& org, const std::string& provider, const Json& requested) {
    std::string id;
    if (requested.is_object()) {
        auto it = requested.find("id");
        if (it != requested.end() && it->is_string()) id = it->get<std::string>();
    }
    // A failed read is returned as its own error; an absent value and one that does not parse both
    // end in the message below.
    auto value = kv_get(*engine.db, saved_scene_key(org, provider, id));
    if (!value) return value.error();
    if (*value) {
        JsonFault fault;
        if (auto scene = read_json_text(**value, fault)) return std::move(*scene);
    }
    return invalid("The picture \"" + id +
                   "\" was not found among your searches (they are kept for 7 days). Search again and choose from "
                   "the results.");
}

}  // namespace vuo
