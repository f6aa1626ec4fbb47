// Point in shape and the indexed intersection test, checked against the plain nested loops it replaces.
#include <gtest/gtest.h>

#include <random>

#include "kernel/geom/geometry.h"
#include "kernel/geom/spatial.h"

namespace vuo {
namespace {

// The intersection test walked the slow way: every position against every polygon, every pair of positions,
// every pair of segments.
bool nested_loops_intersect(const Json& a, const Json& b) {
    auto pa = all_positions(a), pb = all_positions(b);
    // A shape without positions, such as an empty FeatureCollection, meets nothing, so the answer
    // is settled before a box is built.
    if (pa.empty() || pb.empty()) return false;
    auto box = [](const std::vector<Position>& ps, double& minx, double& miny, double& maxx, double& maxy) {
        // The box starts inside out, so the first position sets both ends: the lone point (50, 50)
        // gives 50, 50, 50, 50.
        minx = miny = 1e300;
        maxx = maxy = -1e300;
        for (const auto& p : ps) {
            minx = std::min(minx, p.x);
            maxx = std::max(maxx, p.x);
            miny = std::min(miny, p.y);
            maxy = std::max(maxy, p.y);
        }
    };
    double a0, a1, a2, a3, b0, b1, b2, b3;
    box(pa, a0, a1, a2, a3);
    box(pb, b0, b1, b2, b3);
    // The comparison is closed, so boxes that share just an edge or a corner go on to the exact
    // checks. The point (50, 50) against a shape that ends at 10 stops here, because 50 <= 10
    // fails.
    if (!(a0 <= b2 && a2 >= b0 && a1 <= b3 && a3 >= b1)) return false;
    // Both directions are tried, because either shape can lie wholly inside the other with no
    // edges crossing. The line from (1, 1) to (1, 1.5) within a polygon's ring is found by this
    // step.
    for (const auto& p : pa)
        if (point_in_shape(b, p.x, p.y)) return true;
    for (const auto& p : pb)
        if (point_in_shape(a, p.x, p.y)) return true;
    // Equality is exact, with no tolerance. Two points have no area to be inside of, so this is
    // the step that lets equal points meet.
    for (const auto& p : pa)
        for (const auto& q : pb)
            if (p.x == q.x && p.y == q.y) return true;
    // Lines such as (0,0)-(2,2) and (0,2)-(2,0) share no vertex and enclose nothing, so their
    // meeting shows up nowhere but in the segments.
    return segments_cross(geometry_segments(a), geometry_segments(b));
}

// Malformed text throws here, so a typing slip in a row fails the test instead of being compared
// as some other shape.
Json spatial_json(const char* text) { return Json::parse(text); }

TEST(SpatialKernelTest, EvenOddEdgesOfASquare) {
    Json square = spatial_json(R"({"type":"Polygon","coordinates":[[[0,0],[10,0],[10,10],[0,10],[0,0]]]})");
    struct Row { double x, y; bool inside; };
    // The square is half open: its left and bottom edges count as inside, its right and top edges
    // as outside, and of the four corners just (0, 0) is inside. A neighbour sharing the edge x =
    // 10 would therefore claim (10, 5), and the two would not both hold it.
    const Row rows[] = {{5, 5, true},   {0, 5, true},   {5, 0, true},   {0, 0, true},   {10, 5, false},
                        {5, 10, false}, {10, 10, false}, {0, 10, false}, {10, 0, false}, {-1, 5, false}};
    for (const auto& r : rows) EXPECT_EQ(point_in_shape(square, r.x, r.y), r.inside) << r.x << " " << r.y;
    // A point has no interior, so it does not contain even its own position; equal points are
    // matched by comparing positions instead.
    EXPECT_FALSE(point_in_shape(spatial_json(R"({"type":"Point","coordinates":[5,5]})"), 5, 5));
}

TEST(SpatialKernelTest, EdgeCasesAnswerAsTheNestedLoops) {
    struct Row { const char* name; const char* a; const char* b; bool meets; };
    const char* holed = R"({"type":"MultiPolygon","coordinates":[
        [[[0,0],[10,0],[10,10],[0,10],[0,0]],[[2,2],[8,2],[8,8],[2,8],[2,2]]]])";
    const char* holed_covered = R"({"type":"MultiPolygon","coordinates":[
        [[[0,0],[10,0],[10,10],[0,10],[0,0]],[[2,2],[8,2],[8,8],[2,8],[2,2]]],
        [[[3,3],[7,3],[7,7],[3,7],[3,3]]]]})";
    // The text above stops short of the object's last brace, which is added here. The string needs
    // a name because the rows keep its c_str() pointer, which must stay valid until the loop below
    // is done.
    const std::string holed_closed = std::string(holed) + "}";
    // A point on a line between two vertices does not meet it, while the same line's vertex does.
    // Collinear lines that overlap do meet, although (0,0)-(2,0) and (1,0)-(3,0) have no vertex in
    // common.
    const Row rows[] = {
        {"point between line vertices", R"({"type":"Point","coordinates":[1,0]})",
         R"({"type":"LineString","coordinates":[[0,0],[2,0]]})", false},
        {"point on a vertex", R"({"type":"Point","coordinates":[2,0]})",
         R"({"type":"LineString","coordinates":[[0,0],[2,0]]})", true},
        {"equal points", R"({"type":"Point","coordinates":[1,1]})", R"({"type":"Point","coordinates":[1,1]})", true},
        {"points 1e-5 apart", R"({"type":"Point","coordinates":[1,1]})",
         R"({"type":"Point","coordinates":[1.00001,1]})", false},
        {"X-crossing lines", R"({"type":"LineString","coordinates":[[0,0],[2,2]]})",
         R"({"type":"LineString","coordinates":[[0,2],[2,0]]})", true},
        {"end to end", R"({"type":"LineString","coordinates":[[0,0],[1,1]]})",
         R"({"type":"LineString","coordinates":[[1,1],[3,0]]})", true},
        {"collinear overlap", R"({"type":"LineString","coordinates":[[0,0],[2,0]]})",
         R"({"type":"LineString","coordinates":[[1,0],[3,0]]})", true},
        {"parallel apart", R"({"type":"LineString","coordinates":[[0,0],[2,0]]})",
         R"({"type":"LineString","coordinates":[[0,1],[2,1]]})", false},
        {"empty collection", R"({"type":"FeatureCollection","features":[]})",
         R"({"type":"Point","coordinates":[1,1]})", false},
        {"point in a hole", R"({"type":"Point","coordinates":[5,5]})", holed_closed.c_str(), false},
        {"point in the ring", R"({"type":"Point","coordinates":[1,5]})", holed_closed.c_str(), true},
        {"second polygon covers the hole", R"({"type":"Point","coordinates":[5,5]})", holed_covered, true},
        {"line inside a polygon", R"({"type":"LineString","coordinates":[[1,1],[1,1.5]]})", holed_closed.c_str(), true},
        {"disjoint boxes", R"({"type":"Point","coordinates":[50,50]})", holed_covered, false},
    };
    for (const auto& row : rows) {
        Json a = spatial_json(row.a), b = spatial_json(row.b);
        EXPECT_EQ(shapes_intersect(a, b), row.meets) << row.name;
        // Meeting is symmetric, so swapping the arguments must not change the answer.
        EXPECT_EQ(shapes_intersect(b, a), row.meets) << row.name << " (swapped)";
        // The slow version is held to the same written answers, which is what entitles the random
        // test to use it as the reference.
        EXPECT_EQ(nested_loops_intersect(a, b), row.meets) << row.name << " (nested loops)";
    }
}

// Random shapes on a 0.001° grid of a small area, so touching, shared and collinear positions occur.
class RandomShapes {
public:
    // A fixed seed repeats the same shapes from run to run. The standard fixes the engine's
    // numbers but not how the distribution maps them, so another standard library may draw other
    // shapes.
    explicit RandomShapes(unsigned seed) : rng_(seed) {}

    Json next() {
        int kind = pick(0, 3);
        int n = pick(3, 300);
        switch (kind) {
            case 0: return polygon(n);
            case 1: return {{"type", "LineString"}, {"coordinates", walk(n)}};
            case 2: {
                Json points = Json::array();
                for (int i = 0; i < n; ++i) points.push_back(grid_point(pick(0, 120), pick(0, 120)));
                return {{"type", "MultiPoint"}, {"coordinates", points}};
            }
            default: {
                Json lines = Json::array();
                // A line needs two positions, so a single one left over is dropped: with n = 3 and
                // a first line of 2, the loop ends with left at 1. Inside the loop left is at
                // least 2, which keeps m at 2 or more.
                for (int left = n; left > 1;) {
                    int m = std::min(left, pick(2, 40));
                    lines.push_back(walk(m));
                    left -= m;
                }
                return {{"type", "MultiLineString"}, {"coordinates", lines}};
            }
        }
    }

private:
    std::mt19937 rng_;
    int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
    // Equal grid numbers give the identical double, which is what makes exactly shared positions
    // possible between two shapes.
    static Json grid_point(int i, int j) { return Json::array({i / 1000.0, j / 1000.0}); }

    Json walk(int n) {
        Json line = Json::array();
        int x = pick(0, 120), y = pick(0, 120);
        for (int i = 0; i < n; ++i) {
            line.push_back(grid_point(x, y));
            // A step may be zero both ways, which repeats a position, and the walk may drift
            // outside 0 to 120, below zero included.
            x += pick(-6, 6);
            y += pick(-6, 6);
        }
        return line;
    }

    // A star around a centre; holes are smaller stars around the same centre.
    Json star(int cx, int cy, int n, int r_lo, int r_hi) {
        Json ring = Json::array();
        for (int i = 0; i < n; ++i) {
            double angle = 6.283185307179586 * i / n;
            int r = pick(r_lo, r_hi);
            // Rounding to the grid makes close vertices of a small or dense star fall on the same
            // position.
            ring.push_back(grid_point(cx + static_cast<int>(std::lround(r * std::cos(angle))),
                                      cy + static_cast<int>(std::lround(r * std::sin(angle)))));
        }
        // A polygon's ring has to end on the position it began with.
        ring.push_back(ring[0]);
        return ring;
    }

    Json polygon(int n) {
        int cx = pick(20, 100), cy = pick(20, 100);
        Json rings = Json::array({star(cx, cy, std::max(3, n), 20, 45)});
        int holes = pick(0, 2);
        // Two holes share the centre and so overlap, which puts overlapping rings into the
        // comparison as well.
        for (int h = 0; h < holes; ++h) rings.push_back(star(cx, cy, pick(3, 12), 3, 15));
        return {{"type", "Polygon"}, {"coordinates", rings}};
    }
};

TEST(SpatialKernelTest, RandomPairsAnswerAsTheNestedLoops) {
    RandomShapes shapes(20261216);
    int meeting = 0;
    for (int i = 0; i < 2000; ++i) {
        Json a = shapes.next(), b = shapes.next();
        bool expected = nested_loops_intersect(a, b);
        // The shapes are printed whole, so a failing pair can be replayed without the generator.
        ASSERT_EQ(shapes_intersect(a, b), expected) << "pair " << i << "\n" << a.dump() << "\n" << b.dump();
        meeting += expected;
    }
    // Both answers must be common, or the comparison proves little.
    EXPECT_GT(meeting, 300);
    // Together the bounds demand at least 301 meeting pairs and at least 301 that do not meet, out
    // of 2000.
    EXPECT_LT(meeting, 1700);
}

// Slanted two-position lines against the same set offset by half their spacing: every box overlaps every
// other and nothing meets.
Json slanted_lines(int count, double offset) {
    Json lines = Json::array();
    for (int i = 0; i < count; ++i) {
        // The lines are parallel, and their starts span about 0.2 while each box is 5 wide, so
        // boxes cannot rule out a pair. The second set's offset of 0.00005 puts its lines midway
        // between those of the first.
        double x = i * 0.0001 + offset;
        lines.push_back(Json::array({Json::array({x, 0.0}), Json::array({x + 5.0, 5.0})}));
    }
    return {{"type", "MultiLineString"}, {"coordinates", lines}};
}

TEST(SpatialKernelTest, TheBudgetStopsACompleteComparison) {
    Json a = slanted_lines(2000, 0), b = slanted_lines(2000, 0.00005);
    // There are 2000 × 2000 = 4000000 segment pairs. One short of that gives an empty optional,
    // meaning undecided, which callers must keep apart from false.
    EXPECT_FALSE(shapes_intersect_within(a, b, 3999999).has_value());
    // The budget is inclusive: exactly as many comparisons as there are pairs still gives a real
    // answer.
    EXPECT_EQ(shapes_intersect_within(a, b, 4000000), std::optional<bool>(false));
    EXPECT_FALSE(shapes_intersect(a, b));
    // One segment on either side makes one pair, so a budget of 1 is enough to find the crossing.
    EXPECT_EQ(shapes_intersect_within(spatial_json(R"({"type":"LineString","coordinates":[[0,0],[2,2]]})"),
                                      spatial_json(R"({"type":"LineString","coordinates":[[0,2],[2,0]]})"), 1),
              std::optional<bool>(true));
}

}  // namespace
}  // namespace vuo
