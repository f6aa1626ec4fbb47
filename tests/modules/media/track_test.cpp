// Tracks given as JSON: the checks and their messages, the cap with its thinning, the line and the box.
#include <gtest/gtest.h>

#include "modules/media/track.h"

namespace vuo {
namespace {

// Checks read_track, which refuses a bad track with a message, and apply_track, which writes the
// track, its line, its box and its meta into an input object. points_json builds long tracks whose
// time equals the point's index, so after thinning a point's time tells which original it was. The
// refusals go through read_track; the other tests compare what apply_track stored, mostly as JSON
// text.
Json points_json(std::size_t n) {
    Json list = Json::array();
    for (std::size_t i = 0; i < n; ++i) list.push_back({{"t", static_cast<double>(i)}, {"lon", 10.0}, {"lat", 50.0}});
    return list;
}

TEST(MediaTrackTest, RefusalsNameThePointAndTheKey) {
    const struct {
        Json track;
        const char* message;
    } cases[] = {
        {Json::array({{{"t", 0}, {"lon", 1}, {"lat", 1}}}), "a track needs at least 2 points"},
        {Json::array(), "a track needs at least 2 points"},
        {Json{{"t", 0}}, "the track must be a list of points"},
        {Json::array({{{"t", 0}, {"lon", 1}, {"lat", 1}}, {{"t", 1}, {"lon", 1}, {"lat", 1}}, {{"t", 1}, {"lon", 1}, {"lat", 1}}}),
         "track point 3: times must keep increasing"},
        {Json::array({{{"t", 0}, {"lon", 1}, {"lat", 1}}, {{"t", 1}, {"lon", 180.5}, {"lat", 1}}}),
         "track point 2: the longitude must be between -180 and 180"},
        {Json::array({{{"t", 0}, {"lon", 1}, {"lat", 90.5}}}), "track point 1: the latitude must be between -90 and 90"},
        {Json::array({{{"t", -1}, {"lon", 1}, {"lat", 1}}}), "track point 1: the time cannot be negative"},
        {Json::array({{{"t", 0}, {"lon", 1}, {"lat", 1}, {"alt", true}}}), "track point 1: \"alt\" must be a number"},
        {Json::array({{{"t", "abc"}, {"lon", 1}, {"lat", 1}}}), "track point 1: \"t\" must be a number"},
        {Json::array({{{"t", 0}, {"lon", 1}}}), "track point 1: \"lat\" must be a number"},
        {Json::array({5, 6}), "track point 1: \"t\" must be a number"},
    };
    for (const auto& c : cases) {
        auto read = read_track(c.track);
        ASSERT_FALSE(read) << c.track.dump();
        EXPECT_EQ(read.error().kind, ErrorKind::invalid);
        EXPECT_EQ(read.error().message, c.message) << c.track.dump();
    }
}

TEST(MediaTrackTest, TwoPointsAreStoredWithTheirLineAndBox) {
    Json input = Json::object();
    const Json track = Json::parse(R"([{"t":0,"lon":10,"lat":50},{"t":" 12.5 ","lon":180,"lat":-90,"alt":null}])");
    ASSERT_TRUE(apply_track(track, Json::object(), input));
    // The time " 12.5 " is trimmed and stored as a number, and the null altitude leaves no key
    // behind.
    EXPECT_EQ(input["track"].dump(), R"([{"lat":50.0,"lon":10.0,"t":0.0},{"lat":-90.0,"lon":180.0,"t":12.5}])");
    EXPECT_EQ(input["footprint"].dump(), R"({"coordinates":[[10.0,50.0],[180.0,-90.0]],"type":"LineString"})");
    // The box is west, south, east, north: the smallest longitude and latitude, then the largest.
    EXPECT_EQ(input["bbox"].dump(), "[10.0,-90.0,180.0,50.0]");
    EXPECT_FALSE(input.contains("meta"));
}

TEST(MediaTrackTest, LongTracksAreThinnedAndTheCountKeptInMeta) {
    Json input = Json::object();
    // Kept point i is the original at i * 20000 / 19999, rounded down, so both ends stay and the
    // one point lost is the one with time 19999.
    ASSERT_TRUE(apply_track(points_json(20001), Json{{"mine", 1}}, input));
    ASSERT_EQ(input["track"].size(), 20000u);
    EXPECT_EQ(input["track"][0]["t"], 0.0);
    EXPECT_EQ(input["track"][19999]["t"], 20000.0);
    EXPECT_EQ(input["track"][1]["t"], 1.0);        // 1 * 20000 / 19999
    EXPECT_EQ(input["track"][19998]["t"], 19998.0);  // 19998 * 20000 / 19999 rounds down
    EXPECT_EQ(input["meta"].dump(), R"({"mine":1,"track_thinned_from":20001})");

    // Exactly 20000 points fit without thinning, so a count left in meta by an earlier track has
    // to go.
    Json exact = Json::object();
    ASSERT_TRUE(apply_track(points_json(20000), Json{{"mine", 1}, {"track_thinned_from", 5}}, exact));
    EXPECT_EQ(exact["track"].size(), 20000u);
    EXPECT_EQ(exact["meta"].dump(), R"({"mine":1})");

    // A null track clears the line and the box by writing nulls, and drops the old count from
    // meta.
    Json cleared = Json::object();
    ASSERT_TRUE(apply_track(nullptr, Json{{"track_thinned_from", 5}}, cleared));
    EXPECT_TRUE(cleared["footprint"].is_null());
    EXPECT_TRUE(cleared["bbox"].is_null());
    EXPECT_EQ(cleared["meta"].dump(), "{}");

    // With no count to drop, meta is not written at all.
    Json untouched = Json::object();
    ASSERT_TRUE(apply_track(nullptr, Json{{"mine", 1}}, untouched));
    EXPECT_FALSE(untouched.contains("meta"));

    // A refused track must leave the input as it was, including the stale count it would otherwise
    // have cleared.
    Json refused = Json::object();
    EXPECT_FALSE(apply_track(Json::array(), Json{{"track_thinned_from", 5}}, refused));
    EXPECT_TRUE(refused.empty());
}

}  // namespace
}  // namespace vuo
