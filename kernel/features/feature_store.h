#pragma once
// The feature store's write side as its callers use it. The store itself (stored form, sequence numbers,
// extents, sensitivity) belongs to the geometry and features work; until it lands nothing defines
// insert_features, so only code that is not linked yet may call it.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kernel/error.h"
#include "kernel/json.h"

namespace vuo {

struct Engine;

struct NewFeature {
    std::optional<std::string> fid;
    std::optional<std::string> label;
    std::optional<Json> geometry;  // a GeoJSON geometry
    Json properties = Json::object();
};

// All of the features of one call are stored, or none; answers how many.
Result<std::int64_t> insert_features(Engine& engine, const std::string& org, const std::string& source,
                                     const std::optional<std::string>& created_by, const std::vector<NewFeature>& features);

}  // namespace vuo
