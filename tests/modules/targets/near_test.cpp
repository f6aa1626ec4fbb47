// The search for targets near a point: exact distances held to the formulas written out here, the order, the
// limit, the argument refusals and the meridian.
#include <cmath>
#include <string>

#include "modules/targets.h"
#include "tests/modules/targets/targets_fixture.h"

using namespace vuo;

namespace {

// Both reference formulas take degrees and multiply by this before each sine or cosine, since the
// library functions work in radians.
constexpr double kRad = 0.017453292519943295;

double reference_haversine(double lon1, double lat1, double lon2, double lat2) {
    const double a = std::pow(std::sin((lat2 * kRad - lat1 * kRad) * 0.5), 2);
    const double b = std::pow(std::sin((lon2 - lon1) * kRad * 0.5), 2) * std::cos(lat2 * kRad) * std::cos(lat1 * kRad);
    return std::asin(std::sqrt(a + b)) * 12742.0176;
}

// Lays the segment out flat around the starting point, in km, with longitudes shrunk by the cosine
// of the starting latitude, and measures to the nearest spot on it. For the line from (-1, 1) to
// (1, 1) seen from (0, 0), a is (-111.32, 111.32), b is (222.64, 0) and t is 0.5, so the nearest
// spot is (0, 111.32).
double reference_segment(double lon0, double lat0, double x1, double y1, double x2, double y2) {
    const double kx = 111.32 * std::cos(lat0 * kRad);
    // Takes the short way round the globe: -179.9 minus 179.9 is -359.8 and becomes 0.2. One
    // correction is enough, because two longitudes within -180 to 180 differ by at most 360.
    auto wrap = [](double d) { return d > 180 ? d - 360 : d < -180 ? d + 360 : d; };
    const double ax = wrap(x1 - lon0) * kx, ay = (y1 - lat0) * 111.32;
    const double bx = wrap(x2 - lon0) * kx - ax, by = (y2 - lat0) * 111.32 - ay;
    const double m = bx * bx + by * by;
    // A segment whose ends coincide has no direction, so t stays 0 and its start is measured
    // instead of dividing by zero. The clamp keeps the nearest spot between the two ends rather
    // than on the endless line through them.
    const double t = m == 0 ? 0 : std::clamp((-ax * bx - ay * by) / m, 0.0, 1.0);
    return std::hypot(ax + bx * t, ay + by * t);
}

// Rounds to three decimals, that is to the metre, so 111.19508 compares equal to the literal
// 111.195.
double rounded(double d) { return std::round(d * 1000) / 1000; }

// Gives one closed ring, the first corner repeated at the end, and not a whole geometry; callers
// put it into the list of rings themselves. The side is twice half.
Json square(double cx, double cy, double half) {
    return Json::array({{cx - half, cy - half}, {cx + half, cy - half}, {cx + half, cy + half}, {cx - half, cy + half},
                        {cx - half, cy - half}});
}

// Builds the document in memory only, so target_distance can be tested without an engine or a
// stored row. It carries no bounds fields.
Document as_target(Json geometry) {
    Document d;
    d.id = "t";
    d.data = {{"name", "t"}, {"geometry", std::move(geometry)}};
    return d;
}

// Holds each distance both to a literal and to the reference formula, so a mistake made in one of
// the two still shows.
TEST(TargetsNearTest, DistancesEqualTheWrittenOutFormulas) {
    const Json line = {{"type", "LineString"}, {"coordinates", {{-1, 1}, {1, 1}}}};
    // The outer ring runs from 19 to 21 degrees and the hole from 19.9 to 20.1, so the centre lies
    // outside the area, 0.1 degree or 11.132 km from the hole's edge.
    const Json holed = {{"type", "Polygon"}, {"coordinates", {square(20, 0, 1), square(20, 0, 0.1)}}};
    // Only the second polygon holds the origin, so looking at the first alone would give a
    // distance above 0.
    const Json multi = {{"type", "MultiPolygon"}, {"coordinates", {{square(5, 5, 1)}, {square(0, 0, 0.5)}}}};
    // The point lies three degrees away and the line starts two degrees away, 2 * 111.32 = 222.64
    // km, so the second member has to win.
    const Json collection = {{"type", "GeometryCollection"},
                             {"geometries", {point(3, 0), {{"type", "LineString"}, {"coordinates", {{0, 2}, {0, 3}}}}}}};
    struct Case {
        const char* what;
        Position from;
        Json geometry;
        double want;
        double written;  // the same distance through the formulas above
    };
    // Points are measured by the haversine and lines by the flat formula, so the same angle gives
    // slightly different figures: 0.2 degrees across the meridian is 22.239 km to a point and
    // 22.264 km to a line.
    const Case cases[] = {
        {"a point one degree east", {0, 0}, point(1, 0), 111.195, reference_haversine(0, 0, 1, 0)},
        {"a line one degree north", {0, 0}, line, 111.32, reference_segment(0, 0, -1, 1, 1, 1)},
        {"inside a polygon", {0, 0}, {{"type", "Polygon"}, {"coordinates", {square(0, 0, 0.5)}}}, 0, 0},
        {"inside a hole", {20, 0}, holed, 11.132, reference_segment(20, 0, 19.9, -0.1, 20.1, -0.1)},
        {"inside one polygon of many", {0, 0}, multi, 0, 0},
        {"the nearest member of a collection", {0, 0}, collection, 222.64, reference_segment(0, 0, 0, 2, 0, 3)},
        {"across the meridian", {179.9, 0}, point(-179.9, 0), 22.239, reference_haversine(179.9, 0, -179.9, 0)},
        {"a line across the meridian", {179.9, 0},
         {{"type", "LineString"}, {"coordinates", {{-179.9, -1}, {-179.9, 1}}}}, 22.264,
         reference_segment(179.9, 0, -179.9, -1, -179.9, 1)},
    };
    for (const Case& c : cases) {
        // The radius of 500 km is larger than each wanted distance, so an empty result here is a
        // failure and never a target out of range.
        auto found = target_distance(c.from, 500, as_target(c.geometry));
        ASSERT_TRUE(found) << c.what;
        EXPECT_DOUBLE_EQ(rounded(found->second), c.want) << c.what;
        EXPECT_DOUBLE_EQ(rounded(found->second), rounded(c.written)) << c.what;
    }
    // The point is 111.195 km away, just outside a radius of 111.19. The next two lines give no
    // distance either: a document without a geometry and a polygon without rings.
    EXPECT_FALSE(target_distance({0, 0}, 111.19, as_target(point(1, 0))));
    EXPECT_FALSE(target_distance({0, 0}, 500, Document{}));
    EXPECT_FALSE(target_distance({0, 0}, 500, as_target({{"type", "Polygon"}, {"coordinates", Json::array()}})));
    // A line of n positions has n - 1 segments, so a single position has none and three positions
    // have two.
    EXPECT_EQ(segment_distances_km({0, 0}, {{0, 1}}).size(), 0u);
    EXPECT_EQ(segment_distances_km({0, 0}, {{0, 1}, {1, 1}, {1, 2}}).size(), 2u);
    // Coordinates that are not numbers must leave the smallest distance so far, 5.0, as it was.
    EXPECT_EQ(min_distance_km({0, 0}, 5.0, {{0, NAN}, {0, NAN}}), 5.0);
    // With nothing to measure the answer is the largest double, which lies beyond any radius.
    EXPECT_EQ(geometry_distance_km({0, 0}, {}, {}, {}), std::numeric_limits<double>::max());
}

Json near(TargetsKit& k, Json args) {
    auto r = k.run(k.user, "targets.near", std::move(args));
    // The message is streamed only when the check fails, so error() is not read on a successful
    // result.
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : Json();
}

// Keeps the order of the answer, since the tests compare order as well as content; an item without
// a name gives an empty text.
std::vector<std::string> names_of(const Json& answer) {
    std::vector<std::string> out;
    for (const Json& item : answer["items"]) out.push_back(item.value("name", ""));
    return out;
}

TEST(TargetsNearTest, AnswersNearestFirstWithinTheRadius) {
    TargetsKit k = start_targets_kit();
    k.target({{"name", "Line"}, {"geometry", {{"type", "LineString"}, {"coordinates", {{-1, 1}, {1, 1}}}}}});
    k.target({{"name", "East"}, {"geometry", point(1, 0)}});
    k.target({{"name", "Around"}, {"geometry", {{"type", "Polygon"}, {"coordinates", {square(0, 0, 0.5)}}}}});
    k.target({{"name", "Nowhere"}});
    k.target({{"name", "Far"}, {"geometry", point(10, 0)}});

    Json answer = near(k, {{"lon", 0}, {"lat", 0}, {"radius_km", 200}});
    // Three of the five remain: Nowhere has no geometry to measure and Far is ten degrees, about
    // 1112 km, away.
    EXPECT_EQ(answer["count"], 3);
    EXPECT_EQ(names_of(answer), (std::vector<std::string>{"Around", "East", "Line"}));
    std::vector<double> distances;
    for (const Json& item : answer["items"]) {
        distances.push_back(item["distance_km"].get<double>());
        EXPECT_TRUE(item.contains("id") && item.contains("updated_at") && item.contains("minx"));
    }
    // Plain equality on doubles works because the answer already carries distances rounded to
    // three decimals.
    EXPECT_EQ(distances, (std::vector<double>{0, 111.195, 111.32}));

    // At exactly the radius a target is found.
    const double exact = target_distance({0, 0}, 500, as_target(point(1, 0)))->second;
    // The radius is the unrounded distance of East, about 111.19508 km, so East sits on the edge
    // and stays while Line at 111.32 drops out.
    EXPECT_EQ(names_of(near(k, {{"lon", 0}, {"lat", 0}, {"radius_km", exact}})), (std::vector<std::string>{"Around", "East"}));

    // Two at the same distance: the newer change first, whichever was made first.
    Document west = k.target({{"name", "West"}, {"geometry", point(-1, 0)}});
    // The arrow opens the result of the search and value() the document in it, as a search can
    // succeed and still find nothing.
    const std::string east = find_first_doc(k.admin, "targets", "name", "East")->value().id;
    // Writes the column directly, so the order rests on times chosen here and not on how fast the
    // test runs.
    auto changed_at = [&](const std::string& id, const char* at) {
        k.run_sql("UPDATE docs SET updated_at = ? WHERE id = ?", {SqlValue(std::string(at)), SqlValue(id)});
    };
    changed_at(west.id, "2030-01-01T00:00:02.000Z");
    changed_at(east, "2030-01-01T00:00:03.000Z");
    // West and East are both 111.195 km away, so only the time of change separates them; a radius
    // of 112 also takes in Line.
    EXPECT_EQ(names_of(near(k, {{"lon", 0}, {"lat", 0}, {"radius_km", 112}})),
              (std::vector<std::string>{"Around", "East", "West", "Line"}));
    // Making West the newer one swaps just these two, which rules out an order by creation or by
    // name.
    changed_at(west.id, "2030-01-01T00:00:04.000Z");
    EXPECT_EQ(names_of(near(k, {{"lon", 0}, {"lat", 0}, {"radius_km", 112}})),
              (std::vector<std::string>{"Around", "West", "East", "Line"}));
}

TEST(TargetsNearTest, LimitsAndRefusals) {
    TargetsKit k = start_targets_kit();
    // 210 points along the equator, each a hundredth of a degree further east.
    for (int i = 0; i < 210; ++i) k.target({{"name", "P" + std::to_string(i)}, {"geometry", point(i * 0.01, 0)}});
    struct Limit {
        Json limit;
        std::size_t count;
    };
    // The limit is brought into 1 to 200, so 0 and -5 give one item and 1000 gives 200; left out,
    // it is 50. The 210 points reach only 2.09 degrees, about 232 km, so the radius cuts none of
    // them off.
    for (const Limit& l : {Limit{0, 1}, Limit{1000, 200}, Limit{-5, 1}, Limit{nullptr, 50}, Limit{7, 7}}) {
        Json args = {{"lon", 0}, {"lat", 0}, {"radius_km", 500}};
        // A null in the table means the argument is not sent at all, which tests the default and
        // not a null limit.
        if (!l.limit.is_null()) args["limit"] = l.limit;
        Json answer = near(k, args);
        EXPECT_EQ(answer["count"], l.count) << l.limit;
        // Asserted, because the checks below index the last item and would read past a shorter
        // list.
        ASSERT_EQ(answer["items"].size(), l.count);
        EXPECT_EQ(answer["items"][0]["name"], "P0");
        // Shows that the nearest are kept and the rest cut: with a limit of 7 the last item is P6.
        EXPECT_EQ(answer["items"][l.count - 1]["name"], "P" + std::to_string(l.count - 1));
    }

    const std::string radius = "the radius in km must be a number from 0.01 to 500";
    const std::string longitude = "the longitude must be a number from -180 to 180";
    const std::string latitude = "the latitude must be a number from -90 to 90";
    struct Refusal {
        double lon, lat, radius_km;
        std::string message;  // empty: accepted
    };
    // Both ends of each range are accepted and the values just beyond refused. In the last case
    // all three arguments are wrong and the longitude is the one named, which fixes the order of
    // the checks.
    const Refusal cases[] = {
        {0, 0, 0.009, radius}, {0, 0, 500.1, radius}, {0, 0, 0.01, ""},     {0, 0, 500, ""},
        {180.5, 0, 1, longitude}, {180, 0, 1, ""},    {-180, 0, 1, ""},     {-180.5, 0, 1, longitude},
        {0, 90.5, 1, latitude},  {0, -90, 1, ""},     {200, 100, 0, longitude},
    };
    for (const Refusal& c : cases) {
        // Calls run directly, since near would record each expected refusal as a failure.
        auto r = k.run(k.user, "targets.near", {{"lon", c.lon}, {"lat", c.lat}, {"radius_km", c.radius_km}});
        if (c.message.empty()) {
            EXPECT_TRUE(r) << c.lon << " " << c.lat << " " << c.radius_km << ": " << r.error().message;
        } else {
            expect_refusal(r, ErrorKind::invalid, c.message);
        }
    }
}

TEST(TargetsNearTest, FindsTargetsAcrossTheMeridianAndNearThePoles) {
    TargetsKit k = start_targets_kit();
    k.target({{"name", "Dateline"}, {"geometry", point(-179.9, 0)}});
    // Seen from longitude -80 this target is on the opposite meridian, 180 degrees off, yet the
    // way over the pole is only 0.1 + 0.1 degrees, about 22.239 km.
    k.target({{"name", "Pole"}, {"geometry", point(100, 89.9)}});
    Json across = near(k, {{"lon", 179.9}, {"lat", 0}, {"radius_km", 50}});
    EXPECT_EQ(names_of(across), (std::vector<std::string>{"Dateline"}));
    EXPECT_EQ(across["items"][0]["distance_km"], 22.239);
    // The same target at 22.239 km is out of reach with a radius of 20.
    EXPECT_EQ(near(k, {{"lon", 179.9}, {"lat", 0}, {"radius_km", 20}})["count"], 0);
    // Beyond 89.43 degrees the box spans every longitude.
    Json polar = near(k, {{"lon", -80}, {"lat", 89.9}, {"radius_km", 30}});
    EXPECT_EQ(names_of(polar), (std::vector<std::string>{"Pole"}));
    EXPECT_DOUBLE_EQ(polar["items"][0]["distance_km"].get<double>(), rounded(reference_haversine(-80, 89.9, 100, 89.9)));
}

}  // namespace
