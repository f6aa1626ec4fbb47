// The outlining program from outside: exact features of a small class picture, the same bytes on every run,
// usage and read errors, and agreement with gdal_polygonize.py on a picture of discs.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "kernel/json.h"
#include "kernel/testkit/testkit.h"
#include "tests/support/geotiff_fixture.h"
#include "tests/support/process.h"

using namespace vuo;
using namespace vuo::testing;

namespace {

// Runs the outlining program through the shell and judges it by its exit code, its printed line
// and the GeoJSON it writes. One test draws an 8 by 8 picture whose features can be worked out by
// hand; the other lets a second program make a larger picture and compares the outlines with
// GDAL's through a small Python script. Both programs are looked for by name in the folder of the
// main binary, so they must be built beside it. Each test works in a temporary folder of its own.
std::string outline_tool(const char* name) {
    return (std::filesystem::path(vuo_binary()).parent_path() / name).string();
}

// The arguments go to the shell as they are, so the caller must quote each path.
ProcessResult outline_run(const std::string& args) {
    return run_shell(shell_quote(outline_tool("vuo_bench_outline")) + " " + args);
}

}  // namespace

TEST(OutlineToolTest, SmallClassPictureGivesItsFeaturesTheSameOnEveryRun) {
    const auto folder = make_temp_folder("vuo-outline-");
    const std::string pic = (folder / "classes.tif").string();
    FixtureSpec spec;
    spec.width = spec.height = 8;
    spec.tiled = false;
    spec.geo_keys = geo_keys_geographic(4326);
    spec.pixel_scale = {1, 1, 0};
    // The top left corner of the picture is tied to x 0, y 8. With a scale of 1, row r lies
    // between y 8 - r and 7 - r, so rows run down while y runs up.
    spec.tiepoints = {0, 0, 0, 0, 8, 0};
    // Class 1 is a ring of eight cells around a hole, the two cells of class 3 touch only at a
    // corner, and class 2 is a single cell. The rest is 0, which gets no feature.
    spec.value = [](std::uint32_t, std::uint32_t c, std::uint32_t r) -> double {
        if (c <= 2 && r <= 2 && !(c == 1 && r == 1)) return 1;
        if ((c == 6 && r == 0) || (c == 7 && r == 1)) return 3;
        if (c == 5 && r == 5) return 2;
        return 0;
    };
    write_geotiff(pic, spec);
    const std::string a = (folder / "a.geojson").string(), b = (folder / "b.geojson").string();
    ProcessResult first = outline_run(shell_quote(pic) + " " + shell_quote(a) + " 1 0");
    ASSERT_EQ(first.exit, 0) << first.err;
    // The runs are unbroken stretches of one class along a row: two in row 0, three in row 1, one
    // in row 2 and one in row 5. There are four polygons because touching at a corner does not
    // join cells. The time varies, so only the start of the line is compared.
    EXPECT_EQ(first.out.rfind("runs 7 polygons 4 seconds ", 0), 0u) << first.out;
    EXPECT_NE(first.out.find(" peak_rss_mib "), std::string::npos);
    // The last two arguments can be left out. The bytes must then equal those of the run with 1
    // and 0.
    ProcessResult second = outline_run(shell_quote(pic) + " " + shell_quote(b));
    ASSERT_EQ(second.exit, 0) << second.err;
    const std::string text = read_file_bytes(a);
    EXPECT_EQ(text, read_file_bytes(b));

    Json fc = Json::parse(text);
    EXPECT_EQ(fc["type"], "FeatureCollection");
    ASSERT_EQ(fc["features"].size(), 4u);
    std::vector<int> cells, classes;
    for (const Json& f : fc["features"]) {
        cells.push_back(f["properties"]["cells"]);
        classes.push_back(f["properties"]["class"]);
        EXPECT_EQ(f["type"], "Feature");
        EXPECT_EQ(f["geometry"]["type"], "Polygon");
    }
    // Features come in the order in which their first cell is met, row by row from the top, and
    // not by class: class 2 in row 5 follows both cells of class 3.
    EXPECT_EQ(cells, (std::vector<int>{8, 1, 1, 1}));
    EXPECT_EQ(classes, (std::vector<int>{1, 3, 3, 2}));
    // The outer ring runs counter-clockwise from its lower left corner and the hole clockwise.
    // Both end on the point they began with. The hole is column 1, row 1, hence x 1 to 2 and y 6
    // to 7.
    EXPECT_EQ(fc["features"][0]["geometry"]["coordinates"].dump(),
              "[[[0.0,5.0],[3.0,5.0],[3.0,8.0],[0.0,8.0],[0.0,5.0]],[[2.0,6.0],[1.0,6.0],[1.0,7.0],[2.0,7.0],[2.0,6.0]]]");
    EXPECT_EQ(fc["features"][3]["geometry"]["coordinates"].dump(),
              "[[[5.0,2.0],[6.0,2.0],[6.0,3.0],[5.0,3.0],[5.0,2.0]]]");
    // The features are written as the system writes JSON: compact, members in key order.
    EXPECT_EQ(text.substr(0, 40), "{\"features\":[{\"geometry\":{\"coordinates\":");

    // A missing output path or an argument that is not a number exits with 2, a picture that
    // cannot be read with 1 and a message.
    EXPECT_EQ(outline_run(shell_quote(pic)).exit, 2);
    EXPECT_EQ(outline_run(shell_quote(pic) + " " + shell_quote(a) + " many").exit, 2);
    EXPECT_EQ(outline_run(shell_quote(pic) + " " + shell_quote(a) + " 1 x").exit, 2);
    write_file_bytes((folder / "not.tif").string(), "not a picture");
    ProcessResult unreadable = outline_run(shell_quote((folder / "not.tif").string()) + " " + shell_quote(a));
    EXPECT_EQ(unreadable.exit, 1);
    EXPECT_FALSE(unreadable.err.empty());
    std::filesystem::remove_all(folder);
}

TEST(OutlineToolTest, DiscsAgreeWithGdalPolygonize) {
    if (run_shell("test -x /usr/bin/gdal_polygonize.py && /usr/bin/python3 -c 'import osgeo'").exit != 0)
        GTEST_SKIP() << "gdal_polygonize.py with python3-gdal is not installed";
    const auto folder = make_temp_folder("vuo-outline-gdal-");
    const std::string pic = (folder / "pic.tif").string();
    const std::string ours = (folder / "ours.geojson").string(), gdal = (folder / "gdal.geojson").string();
    ProcessResult made = run_shell(shell_quote(outline_tool("vuo_bench_class_picture")) + " " + shell_quote(pic) +
                                   " 600 400 7");
    ASSERT_EQ(made.exit, 0) << made.err;
    ProcessResult outlined = outline_run(shell_quote(pic) + " " + shell_quote(ours) + " 1 0");
    ASSERT_EQ(outlined.exit, 0) << outlined.err;
    ProcessResult polygonized = run_shell("/usr/bin/python3 /usr/bin/gdal_polygonize.py -q " + shell_quote(pic) +
                                          " -f GeoJSON " + shell_quote(gdal));
    ASSERT_EQ(polygonized.exit, 0) << polygonized.err;
    const std::string check = (folder / "check.py").string();
    // The stream is a temporary, so the script is flushed and closed at the end of this statement,
    // before Python opens it. The script drops class 0 from GDAL's side, then wants equal polygon
    // counts for each class, areas without holes equal to one part in 10^9, and cell totals that
    // match the picture itself. A failed assert ends Python with a non-zero code, which the last
    // check sees.
    std::ofstream(check) << R"PY(
import json, sys
from osgeo import gdal
def ring_area(r):
    return abs(sum(r[i][0] * r[i + 1][1] - r[i + 1][0] * r[i][1] for i in range(len(r) - 1))) / 2
def tally(path, key):
    counts, areas = {}, {}
    for f in json.load(open(path))["features"]:
        c = int(f["properties"][key])
        rings = f["geometry"]["coordinates"]
        counts[c] = counts.get(c, 0) + 1
        areas[c] = areas.get(c, 0) + ring_area(rings[0]) - sum(ring_area(h) for h in rings[1:])
    return counts, areas
oc, oa = tally(sys.argv[2], "class")
gc, ga = tally(sys.argv[3], "DN")
gc.pop(0, None); ga.pop(0, None)
assert oc == gc, ("polygon counts", oc, gc)
for c in oa:
    assert abs(oa[c] - ga[c]) <= 1e-9 * abs(ga[c]), ("areas", c, oa[c], ga[c])
cells = {}
for f in json.load(open(sys.argv[2]))["features"]:
    c = f["properties"]["class"]
    cells[c] = cells.get(c, 0) + f["properties"]["cells"]
a = gdal.Open(sys.argv[1]).ReadAsArray()
for c in cells:
    assert cells[c] == int((a == c).sum()), ("cells", c, cells[c], int((a == c).sum()))
print("classes", sorted(oc.items()))
)PY";
    ProcessResult checked = run_shell("/usr/bin/python3 " + shell_quote(check) + " " + shell_quote(pic) + " " +
                                      shell_quote(ours) + " " + shell_quote(gdal));
    EXPECT_EQ(checked.exit, 0) << checked.out << checked.err;
    std::filesystem::remove_all(folder);
}
