// The picture answers program from outside: chip grids, decoding, classification and segmentation errors,
// and outlines that agree with gdal_polygonize.py on a picture of discs.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "kernel/json.h"
#include "kernel/testkit/testkit.h"
#include "tests/support/geotiff_fixture.h"
#include "tests/support/process.h"

using namespace vuo;
using namespace vuo::testing;

namespace {

// The bench programs are looked up beside the vuo binary, so they have to be built into the same
// folder as it.
std::string answers_tool_path(const char* name) {
    return (std::filesystem::path(vuo_binary()).parent_path() / name).string();
}

// `args` reaches the shell as it stands, so callers must quote each path themselves with
// `shell_quote`. Only the program's own path is quoted here.
ProcessResult answers_tool(const std::string& args) {
    return run_shell(shell_quote(answers_tool_path("vuo_bench_picture_answers")) + " " + args);
}

}  // namespace

TEST(PictureChipsToolTest, GridsAsJson) {
    struct Case {
        const char* args;
        const char* out;
    };
    // The arguments are width, height, chip side and overlap. For 1500, 640 and 0.2 the step is
    // 640 * 0.8 = 512, and the last chip is pulled back to 1500 - 640 = 860 so that it ends at the
    // edge. The margin is half the shared strip: (640 - 512) / 2 = 64. For side 256 the step 204.8
    // is cut to 204, giving (256 - 204) / 2 = 26. A picture smaller than the chip gets one chip at
    // 0.
    const Case cases[] = {
        {"chips 1500 100 640 0.2", "{\"columns\":[0,512,860],\"margin\":64,\"rows\":[0]}\n"},
        {"chips 1000 100 256 0.2", "{\"columns\":[0,204,408,612,744],\"margin\":26,\"rows\":[0]}\n"},
        {"chips 500 100 640 0.2", "{\"columns\":[0],\"margin\":64,\"rows\":[0]}\n"},
        {"chips 1280 100 640 0", "{\"columns\":[0,640],\"margin\":0,\"rows\":[0]}\n"},
    };
    for (const Case& c : cases) {
        ProcessResult r = answers_tool(c.args);
        EXPECT_EQ(r.exit, 0) << c.args << r.err;
        EXPECT_EQ(r.out, c.out) << c.args;
    }
    // A heavy overlap gives the smallest step: 16 * 0.1 = 1.6 is cut to 1. The starts then run
    // from 0 to 100 - 16 = 84, which makes 85, and the margin is 15 / 2 cut to 7.
    ProcessResult fine = answers_tool("chips 100 100 16 0.9");
    Json g = Json::parse(fine.out);
    EXPECT_EQ(g["margin"], 7);
    ASSERT_EQ(g["columns"].size(), 85u);
    EXPECT_EQ(g["columns"][84], 84);
    // Exit code 2 covers bad use of the program: a missing overlap, a chip side of zero and an
    // unknown command.
    EXPECT_EQ(answers_tool("chips 100 100 16").exit, 2);
    EXPECT_EQ(answers_tool("chips 100 100 0 0.2").exit, 2);
    EXPECT_EQ(answers_tool("nothing").exit, 2);
}

TEST(PictureDetectToolTest, AnswersFromFiles) {
    const auto folder = make_temp_folder("vuo-answers-");
    const std::string settings = (folder / "settings.json").string(), outputs = (folder / "outputs.json").string();
    // The stream is a temporary that closes at the end of the statement, so the text is on disk
    // before the program runs. Opening it again later for the same path replaces the old content.
    std::ofstream(settings) << R"({"bands":[1,2,3],"classes":["ship","car"],"iou_threshold":0.45})";
    // Two overlapping ships (the second goes) and a car, rows of 6 numbers as corners... centre and size.
    std::ofstream(outputs) << R"([{"name":"out","shape":[1,3,6],"values":[
        10,10,10,10,0.9,0.1,
        11,10,10,10,0.8,0.1,
        50,50,4,4,0.2,0.7]}])";
    ProcessResult decoded = answers_tool("decode " + shell_quote(outputs) + " " + shell_quote(settings));
    ASSERT_EQ(decoded.exit, 0) << decoded.err;
    Json boxes = Json::parse(decoded.out);
    // The two ships span 5 to 15 and 6 to 16 across and the same rows, so they share 90 of 110
    // units, about 0.82. That is over the 0.45 threshold, and the one scoring 0.8 gives way to the
    // one scoring 0.9. The car overlaps neither and stays.
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[0]["class"], 0);
    // Centre 10 minus half the width of 10 gives the left edge 5.
    EXPECT_EQ(boxes[0]["x1"], 5);
    EXPECT_EQ(boxes[1]["class"], 1);

    // Two classes need rows of 4 + 2 = 6 numbers, and neither 84 nor 10 fits that.
    std::ofstream(outputs) << R"([{"name":"out","shape":[1,84,10],"values":[]}])";
    ProcessResult refused = answers_tool("decode " + shell_quote(outputs) + " " + shell_quote(settings));
    EXPECT_EQ(refused.exit, 2);
    // `rfind` with position 0 can match only at the start, so this checks the beginning of the
    // message and leaves the rest of its wording free.
    EXPECT_EQ(refused.err.rfind("Error: The model's answer has the shape 1 x 84 x 10,", 0), 0u) << refused.err;

    const std::string chips = (folder / "chips.json").string();
    std::ofstream(settings) << R"({"bands":[1],"classes":["field","forest"],"task":"classify"})";
    std::ofstream(chips) << R"([[{"name":"p","shape":[1,2],"values":[0.9,0.1]}],[{"name":"p","shape":[1,2],"values":[0.2,0.8]}]])";
    ProcessResult top = answers_tool("classify " + shell_quote(chips) + " " + shell_quote(settings));
    ASSERT_EQ(top.exit, 0) << top.err;
    // Each class gets the mean of its scores over the two chips: (0.9 + 0.2) / 2 = 0.55 for field
    // and (0.1 + 0.8) / 2 = 0.45 for forest.
    EXPECT_EQ(top.out, "{\"top\":[{\"class\":\"field\",\"score\":0.55},{\"class\":\"forest\",\"score\":0.45}]}\n");
    std::ofstream(chips) << R"([[{"name":"p","shape":[1],"values":[0.7]}]])";
    ProcessResult one = answers_tool("classify " + shell_quote(chips) + " " + shell_quote(settings));
    EXPECT_EQ(one.exit, 2);
    EXPECT_EQ(one.err, "Error: The model's answer is not a list of scores for at least two classes.\n");

    const std::string answer = (folder / "answer.json").string();
    std::ofstream(answer) << R"({"name":"s","shape":[1,2,2],"values":[0,1,2,3]})";
    ProcessResult grid = answers_tool("segment " + shell_quote(answer) + " " + shell_quote(settings) + " 4");
    ASSERT_EQ(grid.exit, 0) << grid.err;
    // The 2 x 2 answer is stretched to the side of 4 asked for, so each value fills a block of 2 x
    // 2 cells. Values are repeated, not blended, because they are class numbers.
    EXPECT_EQ(grid.out, "[[0,0,1,1],[0,0,1,1],[2,2,3,3],[2,2,3,3]]\n");
    // The values would fill two whole 2 x 2 grids, so the refusal is about the leading 2 in the
    // shape and not about missing data.
    std::ofstream(answer) << R"({"name":"s","shape":[2,1,2,2],"values":[0,1,2,3,0,1,2,3]})";
    ProcessResult bad = answers_tool("segment " + shell_quote(answer) + " " + shell_quote(settings) + " 4");
    EXPECT_EQ(bad.exit, 2);
    EXPECT_EQ(bad.err.rfind("Error: The model's answer has the shape 2 x 1 x 2 x 2.", 0), 0u) << bad.err;
    std::ofstream(answer) << "{not json";
    EXPECT_EQ(answers_tool("segment " + shell_quote(answer) + " " + shell_quote(settings) + " 4").exit, 2);
    std::filesystem::remove_all(folder);
}

TEST(AreaOutlineToolTest, DiscsAgreeWithGdalPolygonize) {
    // This runs before any folder is made, so a skipped test leaves nothing behind. The import is
    // tried with the same /usr/bin/python3 that runs the GDAL scripts below, as another Python on
    // the path might lack osgeo.
    if (run_shell("test -x /usr/bin/gdal_polygonize.py && test -x /usr/bin/gdal_edit.py && /usr/bin/python3 -c 'import osgeo'").exit != 0)
        GTEST_SKIP() << "gdal_polygonize.py with python3-gdal is not installed";
    const auto folder = make_temp_folder("vuo-area-outline-gdal-");
    const std::string pic = (folder / "disc.tif").string();
    const std::string ours = (folder / "ours.geojson").string(), gdal = (folder / "gdal.geojson").string();
    ProcessResult made = run_shell(shell_quote(answers_tool_path("vuo_bench_class_picture")) + " " + shell_quote(pic) +
                                   " 600 400 7");
    ASSERT_EQ(made.exit, 0) << made.err;
    // Without its nodata tag GDAL outlines class 0 as well, as ours does with no background class.
    ASSERT_EQ(run_shell("/usr/bin/python3 /usr/bin/gdal_edit.py -unsetnodata " + shell_quote(pic)).exit, 0);
    ProcessResult outlined = answers_tool("outline " + shell_quote(pic) + " " + shell_quote(ours) + " 1 0 -1");
    ASSERT_EQ(outlined.exit, 0) << outlined.err;
    EXPECT_EQ(outlined.out.rfind("runs ", 0), 0u) << outlined.out;
    EXPECT_NE(outlined.out.find(" peak_rss_mib "), std::string::npos) << outlined.out;
    ProcessResult polygonized = run_shell("/usr/bin/python3 /usr/bin/gdal_polygonize.py -q " + shell_quote(pic) +
                                          " -f GeoJSON " + shell_quote(gdal));
    ASSERT_EQ(polygonized.exit, 0) << polygonized.err;
    const std::string check = (folder / "check.py").string();
    // The script compares polygon counts and total areas per class, not coordinates, so the two
    // programs may start or order their rings differently. `ring_area` takes the absolute value,
    // which makes ring direction irrelevant, and holes are subtracted from the outer ring. Our
    // classes are named like class_3 and GDAL's `DN` holds the bare number, so both are reduced to
    // an int. The cells must add up to 600 * 400 = 240000.
    std::ofstream(check) << R"PY(
import json, sys
def ring_area(r):
    return abs(sum(r[i][0] * r[i + 1][1] - r[i + 1][0] * r[i][1] for i in range(len(r) - 1))) / 2
def tally(path, key, name):
    counts, areas = {}, {}
    for f in json.load(open(path))["features"]:
        c = name(f["properties"][key])
        rings = f["geometry"]["coordinates"]
        counts[c] = counts.get(c, 0) + 1
        areas[c] = areas.get(c, 0) + ring_area(rings[0]) - sum(ring_area(h) for h in rings[1:])
    return counts, areas
oc, oa = tally(sys.argv[1], "class", lambda n: int(n[len("class_"):]))
gc, ga = tally(sys.argv[2], "DN", int)
assert oc == gc, ("polygon counts", oc, gc)
for c in oa:
    assert abs(oa[c] - ga[c]) <= 1e-9, ("areas", c, oa[c], ga[c])
cells = sum(f["properties"]["cells"] for f in json.load(open(sys.argv[1]))["features"])
assert cells == 240000, ("cells", cells)
print("classes", sorted(oc.items()))
)PY";
    // A failed assert in the script gives a nonzero exit code with its traceback on standard
    // error, which the next line prints.
    ProcessResult checked = run_shell("/usr/bin/python3 " + shell_quote(check) + " " + shell_quote(ours) + " " + shell_quote(gdal));
    EXPECT_EQ(checked.exit, 0) << checked.out << checked.err;

    // Too many pieces: the note, exit 0, no file.
    FixtureSpec busy;
    busy.width = 4001;
    busy.height = 1001;
    busy.tiled = false;
    // Values alternate between 0 and 1 as `c` grows, making stripes one cell wide, so cells cannot
    // merge into longer runs across them. The picture has 4001 * 1001 = 4005001 cells.
    busy.value = [](std::uint32_t, std::uint32_t c, std::uint32_t) { return double(c % 2); };
    const std::string busy_pic = (folder / "busy.tif").string(), busy_out = (folder / "busy.geojson").string();
    write_geotiff(busy_pic, busy);
    ProcessResult gave_up = answers_tool("outline " + shell_quote(busy_pic) + " " + shell_quote(busy_out) + " 1 0 -1");
    // Giving up on the shapes is a normal outcome: the note goes to standard output with exit code
    // 0, unlike the refusals above, which use exit code 2 and standard error.
    EXPECT_EQ(gave_up.exit, 0) << gave_up.err;
    EXPECT_EQ(gave_up.out, "The result has too many tiny pieces to outline as shapes. The class picture was saved; raise "
                           "min_cells or the score threshold to get shapes.\n");
    EXPECT_FALSE(std::filesystem::exists(busy_out));
    std::filesystem::remove_all(folder);
}
