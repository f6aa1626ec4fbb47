#pragma once
// The change between two pictures: what a changed area becomes as a feature and the result's default name.
#include <cstdint>
#include <optional>
#include <string>

#include "kernel/features/feature_store.h"
#include "modules/geo/geotiff.h"
#include "modules/geo/run_polygons.h"

namespace vuo {

// Class 1 is "increase", every other class "decrease"; the geometry in longitude and latitude with the
// window origin added, properties {"area_km2", "class"} (a non-finite area is null). No fid.
NewFeature region_to_feature(const Picture& picture, std::uint32_t col0, std::uint32_t row0,
                             const ClassPolygon& region);

// The given name (already trimmed; none when empty), else "Change from <before> to <after>".
std::string change_output_name(const std::optional<std::string>& given, const std::string& before,
                               const std::string& after);

}  // namespace vuo
