// The row-fed outliner of class pictures on tiny rasters: rings, holes, 4-connectivity, thinning, size
// limits and the run limit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "modules/models/image_vector.h"

using namespace vuo::area_outline;

namespace {

// Each text row is one raster row; a digit is its class, '.' is 255 (no data).
std::vector<ClassArea> outline_text(const std::vector<std::string>& raster, std::uint64_t min_cells, double simplify,
                                    std::int64_t background = 0) {
    RunOutliner o = new_run_outliner(background);
    for (const std::string& text : raster) {
        std::vector<std::uint8_t> row;
        for (char c : text) row.push_back(c == '.' ? 255 : static_cast<std::uint8_t>(c - '0'));
        push_row_runs(o, row);
        EXPECT_FALSE(o.too_many_runs);
    }
    return outline_runs(std::move(o), min_cells, simplify);
}

AreaRing area_ring_of(std::initializer_list<AreaPoint> points) { return AreaRing(points); }

TEST(AreaOutlineTest, OnePixelRingStartsAtItsTopRightCorner) {
    std::vector<std::string> raster(8, std::string(8, '0'));
    raster[7][5] = '3';
    auto areas = outline_text(raster, 1, 0);
    ASSERT_EQ(areas.size(), 1u);
    EXPECT_EQ(areas[0].cls, 3);
    EXPECT_EQ(areas[0].cells, 1);
    ASSERT_EQ(areas[0].rings.size(), 1u);
    EXPECT_EQ(areas[0].rings[0], area_ring_of({{6, 7}, {6, 8}, {5, 8}, {5, 7}, {6, 7}}));
    // Thinning at one pixel leaves two corners: nothing.
    EXPECT_TRUE(outline_text(raster, 1, 1).empty());
}

TEST(AreaOutlineTest, AreasAreFourConnectedAndListedByFirstRun) {
    struct Case {
        const char* name;
        std::vector<std::string> raster;
        std::vector<std::int64_t> cells;
        std::vector<int> classes;
    };
    const Case cases[] = {
        {"corner touch", {"10", "01"}, {1, 1}, {1, 1}},
        {"shared side", {"11", "00"}, {2}, {1}},
        {"u shape joins below", {"101", "111"}, {5}, {1}},
        {"checkerboard", {"101", "010", "101"}, {1, 1, 1, 1, 1}, {1, 1, 1, 1, 1}},
        {"two classes", {"1122", "1122"}, {4, 4}, {1, 2}},
        {"only background and no data", {"00..", "..00"}, {}, {}},
    };
    for (const Case& c : cases) {
        auto areas = outline_text(c.raster, 1, 0);
        std::vector<std::int64_t> cells;
        std::vector<int> classes;
        for (const ClassArea& a : areas) {
            cells.push_back(a.cells);
            classes.push_back(a.cls);
            for (const AreaRing& r : a.rings) EXPECT_EQ(r.front(), r.back()) << c.name;
        }
        EXPECT_EQ(cells, c.cells) << c.name;
        EXPECT_EQ(classes, c.classes) << c.name;
    }
}

TEST(AreaOutlineTest, HolesBelongToTheAreaAroundThem) {
    const std::vector<std::string> square{"111", "121", "111"};
    auto exact = outline_text(square, 1, 0);
    ASSERT_EQ(exact.size(), 2u);
    EXPECT_EQ(exact[0].cls, 1);
    EXPECT_EQ(exact[0].cells, 8);
    ASSERT_EQ(exact[0].rings.size(), 2u);
    // Outer rings run clockwise on screen (positive shoelace with rows down), holes the other way.
    EXPECT_EQ(exact[0].rings[0], area_ring_of({{3, 0}, {3, 3}, {0, 3}, {0, 0}, {3, 0}}));
    EXPECT_EQ(exact[0].rings[1], area_ring_of({{2, 1}, {1, 1}, {1, 2}, {2, 2}, {2, 1}}));
    EXPECT_EQ(exact[1].cls, 2);
    EXPECT_EQ(exact[1].cells, 1);

    auto thinned = outline_text(square, 1, 1);
    ASSERT_EQ(thinned.size(), 1u);
    EXPECT_EQ(thinned[0].cls, 1);
    EXPECT_EQ(thinned[0].cells, 8);
    EXPECT_EQ(thinned[0].rings.size(), 1u);

    // An island inside a hole is an area of its own, with its own hole.
    const std::vector<std::string> nested{"11111", "12221", "12121", "12221", "11111"};
    auto areas = outline_text(nested, 1, 0, -1);
    ASSERT_EQ(areas.size(), 3u);
    EXPECT_EQ(areas[0].cells, 16);
    EXPECT_EQ(areas[0].rings.size(), 2u);
    EXPECT_EQ(areas[1].cls, 2);
    EXPECT_EQ(areas[1].cells, 8);
    EXPECT_EQ(areas[1].rings.size(), 2u);
    EXPECT_EQ(areas[2].cells, 1);
}

TEST(AreaOutlineTest, ThinningAndSizeLimits) {
    // A stripe of 100 x 1: its far corners lie just under one pixel from the line to the farthest corner.
    const std::vector<std::string> stripe{std::string(100, '1')};
    auto half = outline_text(stripe, 1, 0.5);
    ASSERT_EQ(half.size(), 1u);
    EXPECT_EQ(half[0].rings[0].size(), 5u);
    EXPECT_TRUE(outline_text(stripe, 1, 1).empty());

    // A staircase keeps every step at tolerance 0 and drops the straight-on points.
    auto stairs = outline_text({"100", "110", "111"}, 1, 0);
    ASSERT_EQ(stairs.size(), 1u);
    EXPECT_EQ(stairs[0].rings[0].size(), 9u);

    // 5 x 5 of class 1 around a 3 x 3 of background is 16 cells: kept at 16. A 4 x 5 frame is 20 cells less
    // the 6 of its hole: dropped.
    const std::vector<std::string> ring16{"11111", "10001", "10001", "10001", "11111"};
    auto sixteen = outline_text(ring16, 16, 0);
    ASSERT_EQ(sixteen.size(), 1u);
    EXPECT_EQ(sixteen[0].cells, 16);
    EXPECT_EQ(sixteen[0].rings.size(), 2u);
    EXPECT_TRUE(outline_text({"1111", "1001", "1001", "1001", "1111"}, 16, 0).empty());  // 20 − 6 = 14
}

TEST(AreaOutlineTest, RunLimitIsSeenDuringTheRowThatPassesIt) {
    RunOutliner o = new_run_outliner(-1);
    // Alternating classes: every pixel is a run. 4,000,000 runs in 2,000 rows, then one more.
    std::vector<std::uint8_t> row(2000);
    for (std::size_t i = 0; i < row.size(); ++i) row[i] = static_cast<std::uint8_t>(i % 2);
    for (int r = 0; r < 2000; ++r) {
        push_row_runs(o, row);
        ASSERT_FALSE(o.too_many_runs) << r;
    }
    EXPECT_EQ(o.runs.size(), kMaxRuns);
    std::vector<std::uint8_t> last{7, 8, 9};
    push_row_runs(o, last);
    EXPECT_TRUE(o.too_many_runs);
    EXPECT_EQ(o.runs.size(), kMaxRuns + 1);
    push_row_runs(o, last);
    EXPECT_EQ(o.runs.size(), kMaxRuns + 1);
}

TEST(AreaOutlineTest, SimplifyRingKeepsCornersInRingOrder) {
    // Points where the outline goes straight on are not corners; the first corner at or after the start leads.
    std::vector<vuo::RingCorner> ring{{1, 0}, {2, 0}, {2, 2}, {0, 2}, {0, 0}, {1, 0}};
    auto kept = vuo::area_outline::simplify_ring(ring, 0);
    ASSERT_TRUE(kept);
    EXPECT_EQ(*kept, area_ring_of({{2, 0}, {2, 2}, {0, 2}, {0, 0}, {2, 0}}));
    EXPECT_FALSE(vuo::area_outline::simplify_ring({{0, 0}, {1, 0}, {2, 0}, {0, 0}}, 0));
}

}  // namespace
