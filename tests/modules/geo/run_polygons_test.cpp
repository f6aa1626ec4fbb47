// Class runs outlined into polygons: the exact rings of small shapes, holes, corners, order and repeatability;
// the edge and ring steps the outlining stands on; and ring simplification.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "modules/geo/ring_simplify.h"
#include "modules/geo/run_polygons.h"

using namespace vuo;

namespace {

using OutlineRing = std::vector<std::array<double, 2>>;

// Rows of text, one character per pixel: a digit is its class, '.' no class. Runs of equal digits per row.
std::vector<ClassRun> outline_runs_from_art(const std::vector<std::string>& art) {
    // Runs are half-open: row "11.2" gives columns [0, 2) of class 1 and [3, 4) of class 2. They
    // come out row by row, left to right.
    std::vector<ClassRun> runs;
    for (std::uint32_t r = 0; r < art.size(); ++r) {
        const std::string& row = art[r];
        for (std::uint32_t c = 0; c < row.size();) {
            std::uint32_t e = c + 1;
            while (e < row.size() && row[e] == row[c]) ++e;
            // Dots are stepped over as a group too, but leave no run. The digit becomes its number
            // by subtracting '0', so '3' is class 3.
            if (row[c] != '.') runs.push_back({r, c, e, static_cast<std::uint8_t>(row[c] - '0')});
            c = e;
        }
    }
    return runs;
}

std::string outline_ring_text(const OutlineRing& ring) {
    std::string out;
    for (const auto& p : ring) {
        if (!out.empty()) out += " ";
        // The cast cuts off fractions, so the next line marks a point that is not on whole numbers
        // with "~". Without the mark, 1.5 would print as 1 and could pass for a pixel corner.
        out += "(" + std::to_string(static_cast<long long>(p[0])) + "," + std::to_string(static_cast<long long>(p[1])) + ")";
        if (p[0] != std::floor(p[0]) || p[1] != std::floor(p[1])) out += "~";
    }
    return out;
}

// One line per polygon with the outer ring first, so a comparison of this text also checks the
// order of polygons, of rings and of the points within a ring. An empty list gives an empty
// string.
std::string outline_polygons_text(const std::vector<ClassPolygon>& polygons) {
    std::string out;
    for (const auto& p : polygons) {
        out += "class " + std::to_string(p.cls) + " cells " + std::to_string(p.cells) + ":";
        for (const auto& r : p.rings) out += " [" + outline_ring_text(r) + "]";
        out += "\n";
    }
    return out;
}

// Every ring closed, outer rings negative and holes positive.
void expect_outline_orientation(const std::vector<ClassPolygon>& polygons) {
    for (const auto& p : polygons) {
        ASSERT_FALSE(p.rings.empty());
        for (std::size_t i = 0; i < p.rings.size(); ++i) {
            const auto& r = p.rings[i];
            // The smallest closed ring is a triangle: three corners plus the repeated first one.
            ASSERT_GE(r.size(), 4u);
            EXPECT_EQ(r.front(), r.back());
            // The strict comparison also fails a ring of zero area. For one pixel, (0,1) (1,1)
            // (1,0) (0,0) (0,1) gives -1.
            if (i == 0) EXPECT_LT(signed_ring_area(r), 0) << outline_ring_text(r);
            else EXPECT_GT(signed_ring_area(r), 0) << outline_ring_text(r);
        }
    }
}

}  // namespace

TEST(RunPolygonsTest, SmallShapesGiveTheirExactOutlines) {
    struct Case {
        const char* name;
        std::vector<std::string> art;
        // An inclusive limit on the pixel count: three cells stay at 3 and are dropped at 4.
        std::uint64_t min_cells;
        double tolerance;
        // Points are pixel corners, x to the right and y down, so the pixel in row r and column c
        // spans (c, r) to (c + 1, r + 1).
        const char* expected;
    };
    // Cells count pixels and leave holes out: the 5 by 5 frame around a 3 by 3 hole has 25 - 9 =
    // 16, and its island is a polygon of its own. In "L at 0.5" the corners (1,1) and (2,1) each
    // lie 1/√5, about 0.447, from the line (1,2)–(2,0), so both go. The rectangle keeps four
    // corners even at tolerance 5.
    const Case cases[] = {
        {"nothing", {}, 1, 0, ""},
        {"one pixel", {"1"}, 1, 0, "class 1 cells 1: [(0,1) (1,1) (1,0) (0,0) (0,1)]\n"},
        {"block with a hole", {"111", "1.1", "111"}, 1, 0,
         "class 1 cells 8: [(0,3) (3,3) (3,0) (0,0) (0,3)] [(2,2) (1,2) (1,1) (2,1) (2,2)]\n"},
        {"gap touching the outside at a corner", {"111", "1.1", "11."}, 1, 0,
         "class 1 cells 7: [(0,3) (2,3) (2,2) (1,2) (1,1) (2,1) (2,2) (3,2) (3,0) (0,0) (0,3)]\n"},
        {"corner neighbours", {"1.", ".1"}, 1, 0,
         "class 1 cells 1: [(0,1) (1,1) (1,0) (0,0) (0,1)]\nclass 1 cells 1: [(1,2) (2,2) (2,1) (1,1) (1,2)]\n"},
        {"neighbours of two classes", {"12"}, 1, 0,
         "class 1 cells 1: [(0,1) (1,1) (1,0) (0,0) (0,1)]\nclass 2 cells 1: [(1,1) (2,1) (2,0) (1,0) (1,1)]\n"},
        {"two gaps meeting at a corner", {"1111", "1.11", "11.1", "1111"}, 1, 0,
         "class 1 cells 14: [(0,4) (4,4) (4,0) (0,0) (0,4)] [(2,2) (3,2) (3,3) (2,3) (2,2) (1,2) (1,1) (2,1) (2,2)]\n"},
        {"island in a hole", {"11111", "1...1", "1.1.1", "1...1", "11111"}, 1, 0,
         "class 1 cells 16: [(0,5) (5,5) (5,0) (0,0) (0,5)] [(4,4) (1,4) (1,1) (4,1) (4,4)]\n"
         "class 1 cells 1: [(2,3) (3,3) (3,2) (2,2) (2,3)]\n"},
        {"exactly min_cells", {"11", "1."}, 3, 0, "class 1 cells 3: [(0,2) (1,2) (1,1) (2,1) (2,0) (0,0) (0,2)]\n"},
        {"one cell under min_cells", {"11", "1."}, 4, 0, ""},
        {"rectangle at a large tolerance", {"111", "111"}, 1, 5, "class 1 cells 6: [(0,2) (3,2) (3,0) (0,0) (0,2)]\n"},
        {"L at 0.5", {"11", "1."}, 1, 0.5, "class 1 cells 3: [(0,2) (1,2) (2,0) (0,0) (0,2)]\n"},
        {"L at 0", {"11", "1."}, 1, 0, "class 1 cells 3: [(0,2) (1,2) (1,1) (2,1) (2,0) (0,0) (0,2)]\n"},
        {"equal sizes keep row order", {"1.2", "...", ".3."}, 1, 0,
         "class 1 cells 1: [(0,1) (1,1) (1,0) (0,0) (0,1)]\nclass 2 cells 1: [(2,1) (3,1) (3,0) (2,0) (2,1)]\n"
         "class 3 cells 1: [(1,3) (2,3) (2,2) (1,2) (1,3)]\n"},
        {"largest first", {"1.22", "..22"}, 1, 0,
         "class 2 cells 4: [(2,2) (4,2) (4,0) (2,0) (2,2)]\nclass 1 cells 1: [(0,1) (1,1) (1,0) (0,0) (0,1)]\n"},
        {"rows apart are not joined", {"1", ".", "1"}, 1, 0,
         "class 1 cells 1: [(0,1) (1,1) (1,0) (0,0) (0,1)]\nclass 1 cells 1: [(0,3) (1,3) (1,2) (0,2) (0,3)]\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto polygons = run_polygons(outline_runs_from_art(c.art), c.min_cells, c.tolerance);
        // Larger polygons come first and equal sizes keep the order of their first pixel, so the
        // expected text depends on that order as well.
        EXPECT_EQ(outline_polygons_text(polygons), c.expected);
        expect_outline_orientation(polygons);
    }
}

TEST(RunPolygonsTest, PinchedOutlinePassesTwiceThroughTheCorner) {
    auto polygons = run_polygons(outline_runs_from_art({"111", "1.1", "11."}), 1, 0);
    // Stops here on a wrong count, because the lines below index the first polygon.
    ASSERT_EQ(polygons.size(), 1u);
    int passes = 0;
    const auto& outer = polygons[0].rings[0];
    // The last point is left out because it repeats the first; counting it would add a false pass
    // if the ring started at (2, 2).
    for (std::size_t i = 0; i + 1 < outer.size(); ++i) passes += outer[i] == std::array<double, 2>{2, 2};
    // The centre gap joins the outside through (2, 2): no hole is left, only the outline visiting the corner twice.
    EXPECT_EQ(polygons[0].rings.size(), 1u) << outline_polygons_text(polygons);
    EXPECT_EQ(passes, 2) << outline_polygons_text(polygons);
}

TEST(RunPolygonsTest, SameRunsGiveTheSameResultAlsoAreaByArea) {
    // Blobs of three classes on a seeded noise field: many areas, holes, corner touches and equal sizes.
    std::mt19937 rng(7);
    const int width = 80, height = 60;
    std::vector<std::string> art(height, std::string(width, '.'));
    for (auto& row : art)
        for (auto& c : row) {
            // The raw generator output is used because its sequence for a given seed is fixed by
            // the standard, while the library's distributions may differ between implementations.
            auto v = rng() % 10;
            // Values 0 to 3 leave a gap; 4 to 9 fall evenly on the three classes, for example 6
            // and 9 give '1', 4 and 7 give '2'.
            c = v < 4 ? '.' : static_cast<char>('1' + v % 3);
        }
    const auto runs = outline_runs_from_art(art);
    std::uint64_t classed = 0;
    for (const auto& r : runs) classed += r.end - r.start;
    for (double tolerance : {0.0, 0.5}) {
        SCOPED_TRACE(tolerance);
        const auto first = run_polygons(runs, 1, tolerance);
        const auto second = run_polygons(runs, 1, tolerance);
        // Guards the test itself: a field with few areas would make the comparisons below say
        // little.
        ASSERT_GT(first.size(), 50u);
        EXPECT_EQ(outline_polygons_text(first), outline_polygons_text(second));
        expect_outline_orientation(first);
        std::uint64_t cells = 0;
        for (const auto& p : first) cells += p.cells;
        // With min_cells at 1 nothing is dropped, and simplifying moves outlines but not counts,
        // so the polygons must account for each classed pixel exactly once.
        EXPECT_EQ(cells, classed);

        // Each 4-connected area alone, in the order of its first pixel, from a copy of its own runs: the
        // results put together and sorted by size are the whole result.
        std::vector<int> area(width * height, -1);
        std::vector<ClassPolygon> combined;
        // The scan goes row by row, so start is the first pixel of its area, and the parts are
        // collected in the order that ties in size must keep.
        for (int start = 0; start < width * height; ++start) {
            const char cls = art[start / width][start % width];
            if (cls == '.' || area[start] >= 0) continue;
            // The copy keeps the full width and height, so the area stays at its own coordinates
            // and its outline can be compared with the whole result.
            std::vector<std::string> alone(height, std::string(width, '.'));
            std::vector<int> todo{start};
            // Pixels are marked when they are put on the stack, not when taken off, so none is
            // stacked twice.
            area[start] = start;
            while (!todo.empty()) {
                int at = todo.back();
                todo.pop_back();
                int r = at / width, c = at % width;
                alone[r][c] = cls;
                // Sides only, no diagonals: pixels that touch at a corner belong to separate
                // areas, as in the "corner neighbours" case.
                const int steps[4][2] = {{0, 1}, {0, -1}, {1, 0}, {-1, 0}};
                for (const auto& d : steps) {
                    int rr = r + d[0], cc = c + d[1];
                    // The bounds are tested before art is read, as the last condition would index
                    // outside the field at its border.
                    if (rr < 0 || cc < 0 || rr >= height || cc >= width || art[rr][cc] != cls) continue;
                    if (area[rr * width + cc] >= 0) continue;
                    area[rr * width + cc] = start;
                    todo.push_back(rr * width + cc);
                }
            }
            const std::vector<ClassRun> copy = outline_runs_from_art(alone);
            auto part = run_polygons(copy, 1, tolerance);
            combined.insert(combined.end(), part.begin(), part.end());
        }
        // The sort must be stable: areas of equal size have to stay in scan order, and a plain
        // sort could swap them.
        std::stable_sort(combined.begin(), combined.end(),
                         [](const ClassPolygon& a, const ClassPolygon& b) { return a.cells > b.cells; });
        EXPECT_EQ(outline_polygons_text(combined), outline_polygons_text(first));
    }
}

TEST(RunPolygonsTest, EdgeHelpersAndRingSplitFollowTheirDirections) {
    std::vector<OutlineEdge> edges;
    std::vector<RunPiece> pieces{{3, 7}};
    // A piece is a half-open column range. The top of columns 3 to 7 in row 5 runs left to right
    // at y = 5; the bottom runs right to left at y = 6, so the two go round the pixels in one
    // direction.
    top_edges(pieces, 5, edges);
    EXPECT_TRUE(pieces.empty());
    // Filled again because top_edges emptied the pieces; the edges are appended, so both calls add
    // to the same list.
    pieces = {{3, 7}};
    bottom_edges(pieces, 5, edges);
    ASSERT_EQ(edges.size(), 2u);
    EXPECT_EQ((std::array<int, 4>{edges[0].x_start, edges[0].y_start, edges[0].x_end, edges[0].y_end}),
              (std::array<int, 4>{3, 5, 7, 5}));
    EXPECT_EQ((std::array<int, 4>{edges[1].x_start, edges[1].y_start, edges[1].x_end, edges[1].y_end}),
              (std::array<int, 4>{7, 6, 3, 6}));
    pieces.clear();
    // Without pieces neither call adds an edge, so the count stays at 2.
    top_edges(pieces, 1, edges);
    bottom_edges(pieces, 1, edges);
    EXPECT_EQ(edges.size(), 2u);

    const std::vector<RingCorner> square{{0, 0}, {1, 0}, {1, 1}, {0, 1}};
    const std::vector<RingCorner> reversed{{0, 1}, {1, 1}, {1, 0}, {0, 0}};
    const std::vector<RingCorner> two{{0, 0}, {5, 0}};
    const std::vector<RingCorner> big{{0, 0}, {4, 0}, {4, 4}, {0, 4}};
    // A positive area makes an outer ring; the rest go to the holes, including the two-point ring
    // and the empty one with area 0. Both groups keep the input order.
    auto split = split_rings({reversed, square, two, big, {}});
    EXPECT_EQ(split.outer, (std::vector<std::vector<RingCorner>>{square, big}));
    EXPECT_EQ(split.holes, (std::vector<std::vector<RingCorner>>{reversed, two, {}}));
    EXPECT_EQ(signed_ring_area(square), 1.0);
    EXPECT_EQ(signed_ring_area(reversed), -1.0);
    OutlineRing ring{{0, 0}, {1, 0}, {1, 1}};
    // Reversing flips the sign of the area, and the new first point is then repeated at the end:
    // three points become four.
    reverse_and_close(ring);
    EXPECT_EQ(ring, (OutlineRing{{1, 1}, {1, 0}, {0, 0}, {1, 1}}));
}

TEST(RingSimplifyTest, CornersAndTolerances) {
    // An open ring, its first corner not repeated. (0, 1) lies on the straight side from (0, 2)
    // back to (0, 0), so it goes even at tolerance 0, which also checks the wrap from last to
    // first.
    const std::vector<RingCorner> notch{{0, 0}, {2, 0}, {2, 1}, {1, 1}, {1, 2}, {0, 2}, {0, 1}};
    struct Case {
        const char* name;
        std::vector<RingCorner> ring;
        double tolerance;
        OutlineRing expected;
    };
    // At 0.5 the corners (2, 1) and (1, 1) go, each about 0.447 from the line (2, 0)–(1, 2). At
    // 100 the rectangle loses its two straight points but none of its four corners.
    const Case cases[] = {
        {"straight corners only at 0", notch, 0, {{0, 0}, {2, 0}, {2, 1}, {1, 1}, {1, 2}, {0, 2}}},
        {"Douglas-Peucker at 0.5", notch, 0.5, {{0, 0}, {2, 0}, {1, 2}, {0, 2}}},
        {"rectangle keeps its corners", {{0, 0}, {3, 0}, {3, 1}, {3, 2}, {0, 2}, {0, 1}}, 100,
         {{0, 0}, {3, 0}, {3, 2}, {0, 2}}},
        {"negative tolerance is 0", notch, -1, {{0, 0}, {2, 0}, {2, 1}, {1, 1}, {1, 2}, {0, 2}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(simplify_ring(c.ring, c.tolerance), c.expected);
    }
    // (1, 1) lies exactly 1 from the line (0, 0)–(2, 0): dropped at tolerance 1, kept just below it.
    const OutlineRing line{{0, 0}, {1, 1}, {2, 0}};
    EXPECT_EQ(simplify_line(line, 1), (OutlineRing{{0, 0}, {2, 0}}));
    EXPECT_EQ(simplify_line(line, 0.999), line);
    EXPECT_EQ(point_line_distance({1, 1}, {0, 0}, {2, 0}), 1.0);
    // A line whose ends coincide has no direction, so the distance is the one to that point, √2
    // here.
    EXPECT_EQ(point_line_distance({1, 1}, {0, 0}, {0, 0}), std::hypot(1.0, 1.0));
}
