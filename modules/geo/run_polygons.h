#pragma once
// Class pictures handed over as runs of equal class along each row become polygons: runs join into
// 4-connected areas, each area's outline and holes are traced along pixel edges, simplified, and areas below
// a size are dropped. Memory grows with the runs and, for one area at a time, with its edges; never with the
// pixels. Positions are pixel corners: (c, r) is the top-left corner of the pixel in column c, row r.
#include <array>
#include <cstdint>
#include <vector>

#include "modules/geo/ring_simplify.h"

namespace vuo {

// Columns start … end − 1 of one row. Lists are ordered by row, then start; runs of a row do not overlap.
struct ClassRun {
    std::uint32_t row, start, end;
    std::uint8_t cls;
};

struct ClassPolygon {
    std::vector<std::vector<std::array<double, 2>>> rings;  // outer ring first, then holes; each closed
    std::uint64_t cells = 0;                                // measured before simplification
    std::uint8_t cls = 0;
};

// Largest first; equal sizes keep the order of their areas' first runs. Outer rings have negative and holes
// positive `signed_ring_area`. A tolerance of 0 or less only drops corners where the outline goes straight on.
std::vector<ClassPolygon> run_polygons(const std::vector<ClassRun>& runs, std::uint64_t min_cells, double tolerance);

// Half the shoelace sum, the edge from the last position back to the first included.
double signed_ring_area(const std::vector<std::array<double, 2>>& ring);
double signed_ring_area(const std::vector<RingCorner>& ring);

// Even-odd rule against the ring's corners, the closing edge included.
bool point_in_ring(double px, double py, const std::vector<RingCorner>& ring);

// Reverses the positions in place and repeats the new first one at the end.
void reverse_and_close(std::vector<std::array<double, 2>>& ring);

// One directed unit of outline; the area lies on its right with x to the right and y downward.
struct OutlineEdge {
    std::int32_t x_start, y_start, x_end, y_end;
};
// Columns x0 … x1 − 1 of one row.
struct RunPiece {
    std::int32_t x0, x1;
};

// Appends (x0, row) → (x1, row) per piece, in order, and empties `pieces`.
void top_edges(std::vector<RunPiece>& pieces, std::int32_t row, std::vector<OutlineEdge>& edges);
// Appends (x1, row + 1) → (x0, row + 1) per piece, in order, and empties `pieces`.
void bottom_edges(std::vector<RunPiece>& pieces, std::int32_t row, std::vector<OutlineEdge>& edges);

struct SplitRings {
    std::vector<std::vector<RingCorner>> outer, holes;  // each in input order
};
// A positive shoelace sum makes an outer ring; zero, negative and rings under three points are holes.
SplitRings split_rings(std::vector<std::vector<RingCorner>> rings);

}  // namespace vuo
