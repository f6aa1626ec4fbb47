// Interior point-in-polygon and clear crossing cases compared with shapely (GEOS), where both must agree.
// Boundary cases follow our own rules and are left out: the oracle answers only where it is unambiguous.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "kernel/geom/spatial.h"
#include "kernel/testkit/testkit.h"
#include "kernel/wkt/wkt.h"
#include "tests/support/process.h"

namespace vuo {
namespace {

// Prints one answer for each input line, in order, because answers are matched to cases by their
// place. A point within 1e-7 of the boundary is skipped. Two lines give true when they cross,
// false when they are clearly apart, and skip in between, such as when they only touch.
const char* const kOracleScript = R"PY(
import sys
from shapely import wkt
from shapely.geometry import Point
for line in open(sys.argv[1]):
    kind, a, b = line.rstrip("\n").split("\t")
    ga = wkt.loads(a)
    if kind == "point":
        x, y = map(float, b.split())
        p = Point(x, y)
        print("skip" if ga.boundary.distance(p) < 1e-7 else ("true" if ga.contains(p) else "false"))
    else:
        gb = wkt.loads(b)
        if ga.crosses(gb) and not ga.touches(gb):
            print("true")
        elif ga.distance(gb) > 1e-7:
            print("false")
        else:
            print("skip")
)PY";

// The angles go once round the centre in equal steps, so the ring cannot cross itself whatever the
// radii. The hole stays within it: an edge comes closest to the centre in a triangle with all
// radii 0.2, at 0.2 * cos 60° = 0.1, which is the hole's radius.
Json oracle_star(std::mt19937& rng, double cx, double cy) {
    std::uniform_real_distribution<double> radius(0.2, 1.0);
    Json ring = Json::array();
    const int n = std::uniform_int_distribution<int>(3, 60)(rng);
    for (int i = 0; i < n; ++i) {
        double a = 6.283185307179586 * i / n, r = radius(rng);
        ring.push_back(Json::array({cx + r * std::cos(a), cy + r * std::sin(a)}));
    }
    // Copies the first position instead of computing it again, so the ring closes exactly.
    ring.push_back(ring[0]);
    Json hole = Json::array();
    for (int i = 0; i < 5; ++i) {
        double a = 6.283185307179586 * i / 5;
        hole.push_back(Json::array({cx + 0.1 * std::cos(a), cy + 0.1 * std::sin(a)}));
    }
    hole.push_back(hole[0]);
    return {{"type", "Polygon"}, {"coordinates", {ring, hole}}};
}

Json oracle_line(std::mt19937& rng) {
    std::uniform_real_distribution<double> at(-1, 1);
    Json line = Json::array();
    const int n = std::uniform_int_distribution<int>(2, 20)(rng);
    // A braced list is evaluated left to right, so x is drawn before y and the same seed repeats
    // the same line.
    for (int i = 0; i < n; ++i) line.push_back(Json::array({at(rng), at(rng)}));
    return {{"type", "LineString"}, {"coordinates", line}};
}

TEST(ShapelyOracleTest, InteriorPointsAndClearCrossingsAgree) {
    if (testing::run_shell("/usr/bin/python3 -c 'import shapely' 2>/dev/null").exit != 0)
        GTEST_SKIP() << "python3-shapely is not installed (bash scripts/setup)";
    auto folder = make_temp_folder("vuo-shapely-");
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> near(-1.2, 1.2);
    struct Case { Json a; Json b; double x = 0, y = 0; bool point = false; };
    std::vector<Case> cases;
    std::ofstream out(folder / "cases.tsv");
    for (int i = 0; i < 300; ++i) {
        Json polygon = oracle_star(rng, 0, 0);
        for (int k = 0; k < 10; ++k) {
            // Points range to 1.2 in each direction while the star stays within 1, so they can
            // fall outside, inside or in the hole.
            Case c{polygon, Json(), near(rng), near(rng), true};
            out << "point\t" << *geometry_to_wkt(c.a) << "\t" << wkt_number(c.x) << " " << wkt_number(c.y) << "\n";
            // Moved only after its line is written, since the writing still reads c.a.
            cases.push_back(std::move(c));
        }
        Case lines{oracle_line(rng), oracle_line(rng)};
        out << "lines\t" << *geometry_to_wkt(lines.a) << "\t" << *geometry_to_wkt(lines.b) << "\n";
        cases.push_back(std::move(lines));
    }
    // The script reads this file from another process, so the buffered lines must be flushed
    // first.
    out.close();
    std::ofstream(folder / "oracle.py") << kOracleScript;
    auto answers = testing::run_shell("/usr/bin/python3 " + testing::shell_quote((folder / "oracle.py").string()) + " " +
                                      testing::shell_quote((folder / "cases.tsv").string()));
    // Comes before the assertion so that the folder goes even when the script fails.
    std::filesystem::remove_all(folder);
    ASSERT_EQ(answers.exit, 0) << answers.err;
    std::istringstream lines(answers.out);
    std::string answer;
    int compared = 0;
    for (const auto& c : cases) {
        ASSERT_TRUE(std::getline(lines, answer));
        if (answer == "skip") continue;
        bool ours = c.point ? point_in_shape(c.a, c.x, c.y) : shapes_intersect(c.a, c.b);
        EXPECT_EQ(ours ? "true" : "false", answer) << c.a.dump() << " " << (c.point ? Json::array({c.x, c.y}) : c.b).dump();
        ++compared;
    }
    // Keeps the test from passing on skips alone: there are 300 * 11 = 3300 cases, and more than
    // 2500 must really be compared.
    EXPECT_GT(compared, 2500);
}

}  // namespace
}  // namespace vuo
