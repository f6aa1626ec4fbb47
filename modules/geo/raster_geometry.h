#pragma once
// Outlines in pixel-corner coordinates of a picture window turned into GeoJSON Polygons in longitude and
// latitude: the transform is applied to the corners themselves, with no half-pixel shift.
#include <array>
#include <cstdint>
#include <vector>

#include "kernel/json.h"
#include "modules/geo/geotiff.h"

namespace vuo {

// {"coordinates": [...], "type": "Polygon"}, rings and positions in the order given; a coordinate the
// inverse projection cannot give as a finite number is null in its place.
Json pixel_rings_to_polygon(const Picture& picture, std::uint32_t col0, std::uint32_t row0,
                            const std::vector<std::vector<std::array<double, 2>>>& rings);

// One ring's [longitude, latitude] positions, as a JSON array.
Json ring_to_lonlat(const std::vector<std::array<double, 2>>& ring, std::uint32_t col0, std::uint32_t row0,
                    const Picture& picture);

// False when any position of the Polygon holds a null or a number that is not finite: such an outline
// cannot be stored as GeoJSON.
bool polygon_is_finite(const Json& polygon);

}  // namespace vuo
