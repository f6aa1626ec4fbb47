// The demonstration archive against an independent computation in Python (cells of the bounding box,
// FNV-1a 64 seeds, 6-day steps, newest first then id), and its fixed properties: the same answer every
// time, both cells of a straddling area, radar scenes, the cloud filter, the answer limit and refusals.
#include <gtest/gtest.h>

#include <fstream>

#include "kernel/geom/geometry.h"
#include "kernel/testkit/testkit.h"
#include "modules/acquisition/common.h"
#include "modules/acquisition/demo.h"
#include "tests/support/process.h"

namespace vuo {
namespace acquisition_demo_search_test {

// Answers one query as a JSON list. Each cell index is a floor division by 0.2, so -0.3 falls in
// cell -2 where truncation would give -1. The seed text is "i:j:t:product"; bits 24 and up give a
// cloud cover of 0 to 100, and bits 40 and 41 pick one of four resolutions. Ids are cut to 17
// characters, "demo-" plus 12 hex digits, before sorting. The two sorts rely on Python's stable
// sort: ordering by id first and then by time, newest first, keeps ids ascending among scenes of
// the same time.
const char* const kOracle = R"PY(
import calendar, datetime, json, math, sys
q = json.loads(sys.argv[1])
def fnv(b):
    h = 14695981039346656037
    for c in b:
        h = ((h ^ c) * 1099511628211) & 0xFFFFFFFFFFFFFFFF
    return h
def secs(day):
    y, m, d = map(int, day.split("-"))
    return calendar.timegm((y, m, d, 0, 0, 0))
w, s, e, n = q["box"]
a, b = math.floor(w / 0.2), math.floor(e / 0.2)
c, d = math.floor(s / 0.2), math.floor(n / 0.2)
start, end = secs(q["from"]), secs(q["to"])
out = []
for i in range(a, b + 1):
    for j in range(c, d + 1):
        ring = [[i * 0.2, j * 0.2], [(i + 1) * 0.2, j * 0.2], [(i + 1) * 0.2, (j + 1) * 0.2], [i * 0.2, (j + 1) * 0.2], [i * 0.2, j * 0.2]]
        t = start
        while t <= end:
            h = fnv(("%d:%d:%d:%s" % (i, j, t, q["product"])).encode())
            if q["product"] == "sar":
                cloud, gsd = 0, 5.0
            else:
                cloud, gsd = (h >> 24) % 101, [0.5, 1.0, 3.0, 10.0][(h >> 40) & 3]
            if cloud <= q["max_cloud"]:
                at = "%s.000Z" % datetime.datetime.fromtimestamp(t, datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S")
                out.append({"id": "demo-%016x" % h, "acquired_at": at, "cloud_cover": cloud, "gsd_m": gsd,
                            "product": q["product"], "footprint": {"type": "Polygon", "coordinates": [ring]}})
            t += 518400
for x in out:
    x["id"] = x["id"][:17]
out.sort(key=lambda x: x["id"])
out.sort(key=lambda x: x["acquired_at"], reverse=True)
print(json.dumps(out[:min(q["limit"], 500)]))
)PY";

// Builds a closed ring: the south-west corner comes first and is repeated last, and the corners
// run anticlockwise, in the same order as the rings of the oracle.
Json square(double west, double south, double east, double north) {
    return {{"type", "Polygon"},
            {"coordinates", Json::array({Json::array({Json::array({west, south}), Json::array({east, south}),
                                                      Json::array({east, north}), Json::array({west, north}),
                                                      Json::array({west, south})})})}};
}

// Both times are dereferenced unchecked, so callers must pass text that parse_time accepts; a
// plain day and a full instant with milliseconds are both used below.
ArchiveQuery query_of(const std::string& from, const std::string& to, const std::string& product, int max_cloud, int limit) {
    ArchiveQuery q;
    q.product = product;
    q.max_cloud = max_cloud;
    q.limit = limit;
    q.start = *parse_time(from);
    q.end = *parse_time(to);
    return q;
}

// Runs the Python script in a process of its own and hands over the whole query as one JSON
// argument. It needs python3 on the path.
Json oracle(const std::filesystem::path& script, const std::vector<double>& box, const std::string& from,
            const std::string& to, const std::string& product, int max_cloud, int limit) {
    Json q = {{"box", box}, {"from", from}, {"to", to}, {"product", product}, {"max_cloud", max_cloud}, {"limit", limit}};
    // The JSON is full of double quotes and braces, so it must be quoted to reach the script as a
    // single argument.
    auto r = testing::run_shell("python3 " + testing::shell_quote(script.string()) + " " + testing::shell_quote(q.dump()));
    EXPECT_EQ(r.exit, 0) << r.err;
    // A failed run is recorded above without stopping, and the empty array then fails the caller's
    // size or emptiness check instead of a parse of missing output.
    return r.exit == 0 ? Json::parse(r.out) : Json::array();
}

TEST(AcquisitionDemoSearchTest, MatchesAnIndependentComputation) {
    auto folder = make_temp_folder("vuo-demo-oracle-");
    const auto script = folder / "oracle.py";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // script before Python reads it.
    std::ofstream(script) << kOracle;
    struct Case {
        const char* what;
        std::vector<double> box;
        const char* from;
        const char* to;
        const char* product;
        int max_cloud;
        int limit;
    };
    // Both ends of the period count. From 1 January to 1 March 2025 is 59 days, so the steps fall
    // on days 0, 6 and so on to 54: ten dates. "one cell" stays in column 10.05 / 0.2 = 50.25,
    // cell 50, and row 240, and gives ten scenes. "straddling 10.2" also reaches 10.25 / 0.2 =
    // 51.25, cell 51, and gives twenty. "west and south" covers columns -2 and -1 and rows -2 to
    // 0.
    const Case cases[] = {
        {"one cell", {10.05, 48.05, 10.15, 48.15}, "2025-01-01", "2025-03-01", "optical", 100, 500},
        {"straddling 10.2", {10.15, 48.05, 10.25, 48.15}, "2025-01-01", "2025-03-01", "optical", 100, 500},
        {"radar", {10.05, 48.05, 10.15, 48.15}, "2025-01-01", "2025-03-01", "sar", 0, 500},
        {"little cloud", {10.05, 48.05, 10.15, 48.15}, "2025-01-01", "2025-12-01", "optical", 30, 500},
        {"west and south", {-0.3, -0.3, -0.1, 0.1}, "2024-06-01", "2024-09-01", "optical", 100, 500},
        {"limit 7", {3.0, 3.0, 3.5, 3.5}, "2025-01-01", "2025-06-01", "optical", 100, 7},
        {"answer limit", {3.0, 3.0, 4.0, 4.0}, "2025-01-01", "2026-01-01", "optical", 100, 1000},
        {"short window", {3.0, 3.0, 3.3, 3.1}, "2025-01-01", "2025-01-05", "optical", 100, 500},
    };
    for (const Case& c : cases) {
        const Json area = square(c.box[0], c.box[1], c.box[2], c.box[3]);
        auto got = demo_search(area, query_of(c.from, c.to, c.product, c.max_cloud, c.limit));
        ASSERT_TRUE(got.ok()) << c.what << ": " << got.error().message;
        Json want = oracle(script, c.box, c.from, c.to, c.product, c.max_cloud, c.limit);
        ASSERT_EQ(got->size(), want.size()) << c.what;
        // Without this a case in which both sides find nothing would pass without comparing a
        // scene.
        ASSERT_FALSE(want.empty()) << c.what;
        for (std::size_t k = 0; k < want.size(); ++k) {
            const Json& scene = (*got)[k];
            const Json& w = want[k];
            for (const char* key : {"id", "acquired_at", "cloud_cover", "product"}) EXPECT_EQ(scene[key], w[key]) << c.what << " " << k << " " << key;
            EXPECT_DOUBLE_EQ(scene["gsd_m"].get<double>(), w["gsd_m"].get<double>()) << c.what;
            // Compared exactly, so the archive's corners must equal the products i * 0.2 as
            // doubles; a corner rounded to a neat decimal could differ in the last bit.
            EXPECT_EQ(scene["footprint"], w["footprint"]) << c.what << " " << k;
            // The oracle computes no area. The expected value comes from the kernel's own function
            // applied to the oracle's footprint.
            EXPECT_DOUBLE_EQ(scene["area_km2"].get<double>(), geometry_area_km2(w["footprint"])) << c.what;
            // The seven keys are the six compared with the oracle plus area_km2, so a field added
            // to a scene fails here until the test knows it.
            EXPECT_EQ(scene.size(), 7u) << c.what;
        }
        // At least 25 cells with 61 dates each qualify, so the requested 1000 is cut to 500.
        if (std::string(c.what) == "answer limit") {
            EXPECT_EQ(got->size(), 500u);
        }
        // Four days hold only the starting date, and longitudes 3.0 to 3.3 cover columns 15 and 16
        // in one row: two scenes.
        if (std::string(c.what) == "short window") {
            EXPECT_EQ(got->size(), 2u);
        }
        if (std::string(c.what) == "straddling 10.2") {
            std::set<std::string> lons;
            // This is the longitude of the ring's first point, the west edge of the cell. Two
            // distinct values show that neither cell was dropped.
            for (const Json& s : *got) lons.insert(s["footprint"]["coordinates"][0][0][0].dump());
            EXPECT_EQ(lons.size(), 2u);
        }
        if (std::string(c.what) == "little cloud") {
            for (const Json& s : *got) EXPECT_LE(s["cloud_cover"].get<int>(), 30);
        }
        auto again = demo_search(area, query_of(c.from, c.to, c.product, c.max_cloud, c.limit));
        ASSERT_TRUE(again.ok());
        EXPECT_EQ(Json(*again), Json(*got)) << c.what;
    }
    std::filesystem::remove_all(folder);
}

TEST(AcquisitionDemoSearchTest, CellsTimesAndRefusals) {
    // Only the cells the shape touches: a triangle leaves out the far corner of its box.
    const Json triangle = {{"type", "Polygon"}, {"coordinates", {{{0.01, 0.01}, {0.37, 0.01}, {0.01, 0.37}, {0.01, 0.01}}}}};
    // Start and end are the same instant, so each touched cell gives one scene and the size counts
    // cells.
    auto tri = demo_search(triangle, query_of("2025-01-01", "2025-01-01", "optical", 100, 500));
    ASSERT_TRUE(tri.ok());
    // The box covers four cells, but the long side runs along x + y = 0.38 and the nearest corner
    // of cell (1, 1) lies at 0.2 + 0.2 = 0.4, outside the triangle.
    EXPECT_EQ(tri->size(), 3u);
    // The time of day and the milliseconds of the start carry over to every step.
    auto timed = demo_search(square(1.05, 1.05, 1.1, 1.1), query_of("2025-01-01T10:20:30.456Z", "2025-01-20T00:00:00Z", "sar", 0, 500));
    ASSERT_TRUE(timed.ok());
    // The area lies in one cell, and the steps fall on 1, 7, 13 and 19 January; the next, on the
    // 25th, is past the end.
    ASSERT_EQ(timed->size(), 4u);
    EXPECT_EQ((*timed)[0]["acquired_at"], "2025-01-19T10:20:30.456Z");
    EXPECT_EQ((*timed)[3]["acquired_at"], "2025-01-01T10:20:30.456Z");
    for (const Json& s : *timed) {
        EXPECT_EQ(s["cloud_cover"], 0);
        // The text is compared because a numeric comparison would also accept the integer 5.
        EXPECT_EQ(s["gsd_m"].dump(), "5.0");
    }
    // With an optical max_cloud of 0 only scenes whose hash gives no cloud come back.
    auto clear = demo_search(square(3, 3, 5, 5), query_of("2025-01-01", "2025-12-31", "optical", 0, 500));
    ASSERT_TRUE(clear.ok());
    for (const Json& s : *clear) EXPECT_EQ(s["cloud_cover"], 0);
    // The strip is only a hundredth of a degree wide, but its bounding box spans 15 degrees each
    // way, about 75 by 75 cells.
    const Json strip = {{"type", "Polygon"}, {"coordinates", {{{0, 0}, {0.01, 0}, {15.01, 15}, {15, 15}, {0, 0}}}}};
    const std::string kTooLarge = "The area is too large for the demo archive. Draw a smaller one.";
    // A null area and a polygon without rings get the same refusal as the strip; there is no
    // separate message for a shape that cannot be used.
    for (const Json& area : {strip, Json(nullptr), Json{{"type", "Polygon"}, {"coordinates", Json::array()}}}) {
        auto r = demo_search(area, query_of("2025-01-01", "2025-01-02", "optical", 100, 10));
        ASSERT_FALSE(r.ok()) << area.dump();
        EXPECT_EQ(r.error().message, kTooLarge);
    }
    // The seed scene itself.
    Scene s = build_demo_scene(0x0123456789abcdefull, square(0, 0, 0.2, 0.2), *parse_time("2025-03-01T09:30:00Z"), "optical");
    // The first 12 of the 16 hex digits are kept, leading zero included; the final cdef is
    // dropped.
    EXPECT_EQ(s["id"], "demo-0123456789ab");
    EXPECT_EQ(s["acquired_at"], "2025-03-01T09:30:00.000Z");
    // Shifting by 24 bits leaves 0x0123456789 = 4886718345, whose remainder by 101 is 96.
    EXPECT_EQ(s["cloud_cover"], (0x0123456789abcdefull >> 24) % 101);
    EXPECT_EQ(s["gsd_m"], 1.0);  // (h >> 40) & 3 is 1
    EXPECT_EQ(fnv1a_64(""), 14695981039346656037ull);
    // One byte is enough to fix the order of the steps: multiplying before the exclusive or would
    // give another number.
    EXPECT_EQ(fnv1a_64("a"), 0xaf63dc4c8601ec8cull);
}

}  // namespace acquisition_demo_search_test
}  // namespace vuo
