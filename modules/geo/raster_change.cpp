#include "modules/geo/raster_change.h"

#include <cmath>

#include "kernel/geom/geometry.h"
#include "modules/geo/raster_geometry.h"

namespace vuo {

NewFeature region_to_feature(const Picture& picture, std::uint32_t col0, std::uint32_t row0,
                             const ClassPolygon& region) {
    const char* word = region.cls == 1 ? "increase" : "decrease";
    Json geometry = pixel_rings_to_polygon(picture, col0, row0, region.rings);
    const double area = geometry_area_km2(geometry);
    NewFeature f;
    f.label = word;
    f.properties = Json{{"class", word}, {"area_km2", std::isfinite(area) ? Json(area) : Json(nullptr)}};
    f.geometry = std::move(geometry);
    return f;
}

std::string change_output_name(const std::optional<std::string>& given, const std::string& before,
                               const std::string& after) {
    if (given && !given->empty()) return *given;
    return "Change from " + before + " to " + after;
}

}  // namespace vuo
