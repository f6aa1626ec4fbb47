#pragma once
// Geometries written straight into the text the store keeps, for code that makes many shapes of its own
// (grid cells, centres, boxes): building each as a JSON value first cost more than storing it. Each text is
// the one the JSON library writes for the same geometry value.
#include <string>

#include "kernel/features/feature_store.h"
#include "kernel/geom/geometry.h"

namespace vuo {

// Appends the number as the JSON library writes a double; a number that is not finite as null.
void append_json_double(std::string& out, double value);

WrittenGeometry point_geometry(double x, double y);
// The rectangle as bbox_polygon makes it: one ring from west-south through east-south, east-north and
// west-north back to west-south.
WrittenGeometry box_geometry(double west, double south, double east, double north);
// A Polygon of these rings, each written as it is (closed by the caller).
WrittenGeometry polygon_geometry(const PolygonRings& rings);

}  // namespace vuo
