/*
 * Places rings of pixel corners on the globe: each corner gets the window origin added, goes
 * through the picture's transform to map coordinates, then through the inverse projection to
 * degrees. A coordinate that comes out infinite or NaN turns into null instead of stopping the
 * work, so code that stores an outline has to ask polygon_is_finite first.
 */
#include "modules/geo/raster_geometry.h"

#include <cmath>

#include "modules/geo/geotiff_crs.h"

namespace vuo {

namespace {

Json coordinate(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

}  // namespace

Json ring_to_lonlat(const std::vector<std::array<double, 2>>& ring, std::uint32_t col0, std::uint32_t row0,
                    const Picture& picture) {
    const auto& t = picture.transform;
    Json out = Json::array();
    for (const auto& p : ring) {
        // Corners count from the window, the transform from the whole picture: with col0 100,
        // corner 2 is column 102, and t[0] = 10, t[1] = 0, t[2] = 500000 give x = 501020.
        const double column = double(col0) + p[0], row = double(row0) + p[1];
        const double x = t[0] * column + t[1] * row + t[2];
        const double y = t[3] * column + t[4] * row + t[5];
        auto [lon, lat] = unproject_to_lonlat(picture.crs, picture.zone, x, y);
        out.push_back(Json::array({coordinate(lon), coordinate(lat)}));
    }
    return out;
}

Json pixel_rings_to_polygon(const Picture& picture, std::uint32_t col0, std::uint32_t row0,
                            const std::vector<std::vector<std::array<double, 2>>>& rings) {
    Json coordinates = Json::array();
    for (const auto& ring : rings) coordinates.push_back(ring_to_lonlat(ring, col0, row0, picture));
    return Json{{"type", "Polygon"}, {"coordinates", std::move(coordinates)}};
}

bool polygon_is_finite(const Json& polygon) {
    if (!polygon.is_object()) return false;
    auto it = polygon.find("coordinates");
    if (it == polygon.end() || !it->is_array()) return false;
    for (const Json& ring : *it) {
        if (!ring.is_array()) return false;
        for (const Json& position : ring) {
            if (!position.is_array()) return false;
            // The type test has to come first, since reading a null as a double throws.
            for (const Json& v : position)
                if (!v.is_number() || !std::isfinite(v.get<double>())) return false;
        }
    }
    return true;
}

}  // namespace vuo
