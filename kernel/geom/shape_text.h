#pragma once
// A geometry's positions read straight from the JSON text it is stored as, for work that needs only its
// positions (centres, boxes, circles) over every feature of a large source: building the text as a JSON value
// first cost more than the shape work. Only one plain geometry is taken; anything else is left to the value.
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "kernel/geom/geometry.h"

namespace vuo {

struct TextShape {
    enum class Type { point, multi_point, line_string, multi_line_string, polygon, multi_polygon };
    Type type = Type::point;
    // Every position in the order written.
    std::vector<Position> positions;
    // Where each ring (MultiLineString: each line) ends in `positions`; Polygon and MultiPolygon: where each
    // polygon ends in `ring_ends`.
    std::vector<std::size_t> ring_ends;
    std::vector<std::size_t> polygon_ends;
};

// The shape of an object holding only "type" (one of the six simple geometry kinds) and "coordinates" nested as
// that kind needs, every position a list of two or more numbers, in any spacing; none for every other text,
// whose JSON value the shape functions must be given instead. Numbers are read as the JSON library reads them.
std::optional<TextShape> read_text_shape(std::string_view text);

// shape_centre and all_positions of the geometry the text holds.
std::optional<Position> shape_centre(const TextShape& shape);
inline std::span<const Position> all_positions(const TextShape& shape) { return shape.positions; }

}  // namespace vuo
