// Track files: CSV, JSON lists and GeoJSON lines become points; bad rows are skipped, bad files refused.
#include <gtest/gtest.h>

#include <string>

#include "modules/media/import.h"

namespace vuo {
namespace {

// Feeds small files, held as byte strings, to import_track_file and checks which points come out,
// how many rows were skipped and what message a refused file gets. Two tests walk tables of cases
// and print the input bytes when one fails; a third looks at single fields of the points read.
// times_of joins the kept times into one string such as "0.0,1.5", so a case can state the order
// and the number of its points in one short text.
std::string times_of(const ImportedTrack& track) {
    std::string out;
    for (const TrackPoint& p : track.points) out += (out.empty() ? "" : ",") + Json(p.t).dump();
    return out;
}

// Skipped rows include those whose time does not move on: 0, 1, 1, 0.5, 2 keeps 0, 1, 2 and skips
// two. Plain numbers keep their own start, so 10 and 11 stay as they are, while dates count from
// the first one: 01:00:01.5+01:00 is 00:00:01.5 in UTC and gives 1.5. In that dated file the bare
// number 5 and the date without a zone are the two rows skipped.
TEST(MediaTrackFileTest, FilesGiveTheirPointsAndSkippedRows) {
    const struct {
        std::string bytes;
        const char* times;
        // A bad optional value does not add to this count: the point with alt "high" is kept, and
        // just the list item 7, which is no point at all, is counted.
        std::uint64_t skipped;
    } cases[] = {
        {" Time , LAT ,Lng\n0,50,10\n1,50.1,10.1\n", "0.0,1.0", 0},
        {"t,lat,lon\n0,1,1\n1,1,1\n1,1,1\n0.5,1,1\n2,1,1\n", "0.0,1.0,2.0", 2},
        {"t,lat,lon\n10,1,1\n11,1,1\n", "10.0,11.0", 0},
        {"time,lat,lon\n2024-01-01T00:00:00Z,1,1\n2024-01-01T01:00:01.5+01:00,1,1\n5,1,1\n2024-01-01T00:00:03,1,1\n",
         "0.0,1.5", 2},
        {"t,lat,lon\n0,90,-180\n1,90.0001,1\n2,1,-180.5\n3,-90,180\n", "0.0,3.0", 2},
        {"\xEF\xBB\xBF\n\n  [{\"T\":0,\"Lat \":\"12.5\",\"lon\":1},{\"t\":1,\"lat\":1,\"lon\":1,\"alt\":\"high\"},7]",
         "0.0,1.0", 1},
        {R"({"track":[{"t":0,"lat":1,"lon":1},{"t":1,"latitude":2,"lng":2}]})", "0.0,1.0", 0},
        {R"({"type":"Feature","geometry":{"type":"LineString","coordinates":[[1,2,3],[1,2],[1,2]]},)"
         R"("properties":{"times":[0,1,"x"]}})",
         "0.0,1.0", 1},
        {"t,lat,lon,alt\n\"0\",\"1\",\"1\",\"a,b\"\n1,1,1\n", "0.0,1.0", 0},
        // Members in any order; one given twice counts with its last value.
        {R"({"properties":{"times":[0,1]},"geometry":{"coordinates":[[1,2],[3,4]],"type":"LineString"},"type":"Feature"})",
         "0.0,1.0", 0},
        {R"({"type":"Feature","geometry":{"type":"LineString","coordinates":[[1,2]],"coordinates":[[1,2],[3,4],[5,6]]},)"
         R"("properties":{"times":[9]},"properties":{"times":[0,1,2]}})",
         "0.0,1.0,2.0", 0},
        {R"({"track":[{"t":0,"lat":1,"lon":1}],"track":[{"t":5,"lat":1,"lon":1},{"t":6,"lat":1,"lon":1}]})", "5.0,6.0", 0},
        // Of keys alike once trimmed and lowercased, the one sorting last as written wins.
        {R"([{" T":5,"t":0,"lat":1,"lon":1},{"T":7,"T ":1,"lat":1,"lon":1}])", "0.0,1.0", 0},
        // Lists and objects as values: the value is unusable, the row is read on.
        {R"([{"t":0,"lat":1,"lon":1,"alt":[1,{"a":2}]},{"t":[1],"lat":1,"lon":1},{"t":2,"lat":{"v":1},"lon":1},)"
         R"({"t":3,"lat":1,"lon":1}])",
         "0.0,3.0", 2},
        {R"({"type":"Feature","geometry":{"type":"LineString","coordinates":[[1,2,[3]],{"a":1},[[1],2],[5,6]]},)"
         R"("properties":{"times":[0,1,{"t":2},3]},"other":[[[{}]]]})",
         "0.0,3.0", 2},
    };
    for (const auto& c : cases) {
        auto read = import_track_file(c.bytes);
        ASSERT_TRUE(read) << c.bytes << ": " << read.error().message;
        EXPECT_EQ(times_of(*read), c.times) << c.bytes;
        EXPECT_EQ(read->skipped, c.skipped) << c.bytes;
    }
}

TEST(MediaTrackFileTest, ValuesAreReadAsWritten) {
    // Covers the other names a field may come under: bearing fills heading and elevation fills
    // alt. Numbers in quotes are read too, with the spaces around them dropped, so " 4 " gives 4.
    auto read = import_track_file(
        "[{\"t\":0,\"Latitude\":\"12.5\",\"lon\":3,\"ALT\":\"x\",\"bearing\":-10,\"speed\":\" 4 \"},"
        "{\"t\":2,\"lat\":1,\"lon\":1,\"elevation\":7}]");
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(read->points[0].lat, 12.5);
    // An altitude that is not a number leaves the field empty rather than 0, which would pass for
    // a real height.
    EXPECT_FALSE(read->points[0].alt);
    // The heading is not brought into the range 0 to 360: -10 stays -10 and does not become 350.
    EXPECT_EQ(read->points[0].heading, -10.0);
    EXPECT_EQ(read->points[0].speed, 4.0);
    EXPECT_EQ(read->points[1].alt, 7.0);
    auto geo = import_track_file(
        R"({"type":"LineString","coordinates":[[1,2,3],[4,5]],"properties":{"times":[0,1]}})");
    EXPECT_FALSE(geo);  // a bare geometry's own properties are not read
}

// The last two cases fix the nesting limit: 256 lists inside each other still parse and fail just
// for holding no point, while 257 are refused as JSON. A repeated member counts with its last
// value here too, so a good "track" followed by "track":5 is refused.
TEST(MediaTrackFileTest, RefusedFilesSayWhy) {
    const struct {
        std::string bytes;
        const char* message;
    } cases[] = {
        {"\xFF\xFE", "this file is not readable text"},
        {"[1,2", "this file is not valid JSON"},
        {"[] x", "this file is not valid JSON"},
        {R"({"track":{}})", "\"track\" must be a list"},
        {R"({"type":"FeatureCollection","features":[]})", "this JSON file does not hold a track"},
        {R"({"type":"LineString","coordinates":[[1,2],[3,4]]})",
         "a GeoJSON line needs properties.times, one time in seconds for each coordinate"},
        {R"({"type":"Feature","geometry":{"type":"LineString","coordinates":[[1,2],[3,4],[5,6]]},"properties":{"times":[0,1]}})",
         "properties.times must have one time for each coordinate"},
        {"", "the file needs a time column and latitude and longitude columns"},
        {"t,lat\n0,1\n", "the file needs a time column and latitude and longitude columns"},
        {"t,lat,lon\n", "no usable points were found in this file"},
        {"[]", "no usable points were found in this file"},
        {"t,lat,lon\n0,1,1\n", "only 1 usable point(s) were found; a track needs at least 2"},
        {R"({"track":[{"t":0,"lat":1,"lon":1},{"t":1,"lat":1,"lon":1}],"track":5})", "\"track\" must be a list"},
        {R"({"type":"Feature","geometry":{"type":"LineString","coordinates":[[1,2]]},"geometry":3,)"
         R"("properties":{"times":[0]}})",
         "this JSON file does not hold a track"},
        {std::string(256, '[') + std::string(256, ']'), "no usable points were found in this file"},
        {std::string(257, '[') + std::string(257, ']'), "this file is not valid JSON"},
    };
    for (const auto& c : cases) {
        auto read = import_track_file(c.bytes);
        ASSERT_FALSE(read) << c.bytes;
        EXPECT_EQ(read.error().kind, ErrorKind::invalid);
        EXPECT_EQ(read.error().message, c.message) << c.bytes;
    }
}

}  // namespace
}  // namespace vuo
