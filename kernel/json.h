#pragma once
// The one JSON type. Objects keep their members in ascending byte order of the names.
#include <nlohmann/json.hpp>

namespace vuo {
using Json = nlohmann::json;
}
