// Place search and reverse look-up on a kit folder with the seeded countries, with the place-name service
// off or played by a loopback stand-in.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "kernel/db/database.h"
#include "kernel/engine/create.h"
#include "kernel/registry/commands.h"
#include "kernel/testkit/testkit.h"
#include "modules/geo/place.h"

namespace vuo {
namespace {

// Runs the place commands inside the test process and reads the kit's database to see what was
// kept. PlaceTest owns a fake peer that answers with whatever its PlaceScript holds; a test sets
// the script, runs a command and then looks at the result and the recorded requests. A kit learns
// the service address when it starts, so tests with the service on and off use different kits. The
// function here returns the first cell of a query as text: "?" for a failed query or no row, and
// "null" for a value that is neither integer nor text.
std::string place_sql_text(TestKit& kit, const std::string& sql) {
    auto rows = db_query_rows(*kit.engine->db, sql, {});
    if (!rows || rows->empty()) return "?";
    const SqlValue& v = rows->at(0).at(0);
    if (auto i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
    if (auto s = std::get_if<std::string>(&v)) return *s;
    return "null";
}

// A loopback port nothing listens on.
std::string place_closed_address() {
    // The address is zeroed, so the port asked for is 0 and the system picks a free one.
    // getsockname reads which one it was, and closing the socket leaves it without a listener.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
}

// The stand-in's next answer, changed between calls.
struct PlaceScript {
    // Guards next, since the peer's handler may run on another thread while a test calls set.
    std::mutex mutex;
    FakeResponse next{"application/json", "[]", 200};
    void set(std::uint16_t status, std::string body, std::string type = "application/json") {
        std::lock_guard<std::mutex> g(mutex);
        next = FakeResponse{std::move(type), std::move(body), status};
    }
};

class PlaceTest : public ::testing::Test {
protected:
    // Must stay above peer, whose initialiser copies this pointer into the handler. The shared
    // ownership keeps the script alive for as long as the handler exists.
    std::shared_ptr<PlaceScript> script = std::make_shared<PlaceScript>();
    FakePeer peer = serve_fake_peer([s = script](const RecordedRequest&) {
        std::lock_guard<std::mutex> g(s->mutex);
        return s->next;
    });

    static TestKit kit_with_service(const std::string& address) {
        return start_test_kit({}, [address](Config& c) { c.nominatim_url = address; });
    }
    // Runs as a viewer, so each use also shows that this role is enough for the command. An
    // unexpected refusal is recorded and gives null JSON; tests that expect a refusal call
    // execute_command themselves.
    static Json run(TestKit& kit, const char* command, const Json& args) {
        auto r = execute_command(kit_user_context(kit, {"viewer"}), command, args);
        EXPECT_TRUE(r) << r.error().message;
        return r ? *r : Json();
    }
    // Gives null when nothing was found, so callers do not index into an empty list.
    static Json first_result(TestKit& kit, const std::string& q) {
        Json answer = run(kit, "geo.search_place", Json{{"q", q}});
        return answer["results"].empty() ? Json() : answer["results"][0];
    }
    // Listing order is newest change first; a pause keeps two changes apart.
    static void add_country(TestKit& kit, Json data) {
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
        auto made = create_doc(kit_system_context(kit), "countries", std::move(data));
        // In a helper, ASSERT leaves only the helper: the test is marked as failed but runs on
        // without this country.
        ASSERT_TRUE(made) << made.error().message;
    }
};

TEST_F(PlaceTest, TypedCoordinatesComeFirst) {
    TestKit kit = start_test_kit();
    const Json dubai = Json::parse(
        R"({"bbox":[55.3,25.2,55.3,25.2],"kind":"coordinate","lat":25.2,"lon":55.3,"name":"25.2000, 55.3000","source":"coordinate"})");
    struct Row {
        const char* name;
        const char* q;
        Json first;  // null: no coordinate item
    };
    // A comma, a space or a no-break space may part the numbers. Minutes must be below 60 and
    // latitude within 90, and digits outside ASCII are not read as numbers. The literal is split
    // after \xA0 because a hex escape takes in all hex digits that follow, so the 5 of "55.3"
    // would become part of it.
    const Row rows[] = {
        {"comma and space", "25.2, 55.3", dubai},
        {"space", "25.2 55.3", dubai},
        {"comma", "25.2,55.3", dubai},
        {"no-break space", "25.2\xC2\xA0" "55.3", dubai},
        {"minutes 60", "25 60 N 55 E", nullptr},
        {"out of range", "95, 10", nullptr},
        {"Arabic-Indic digits", "\xD9\xA2\xD9\xA5, \xD9\xA5\xD9\xA5", nullptr},
    };
    for (const Row& row : rows) {
        Json answer = run(kit, "geo.search_place", Json{{"q", row.q}});
        EXPECT_FALSE(answer.contains("warning")) << row.name;
        // Rows without a coordinate may still match something else, so only the kind of the first
        // item is tested and not whether the list is empty.
        bool coordinate = !answer["results"].empty() && answer["results"][0]["kind"] == "coordinate";
        if (row.first.is_null()) {
            EXPECT_FALSE(coordinate) << row.name << ": " << answer.dump();
        } else {
            EXPECT_EQ(answer["results"][0], row.first) << row.name;
        }
    }

    // Degrees, minutes and seconds with their signs: 25 + 12/60 + 30/3600 is 25.208333 and 55 +
    // 18/60 is 55.3. The name rounds to four decimals, while lat keeps the full value.
    Json marks = first_result(kit, "25\xC2\xB0" "12\xE2\x80\xB2" "30\xE2\x80\xB3N 55\xC2\xB0" "18\xE2\x80\xB2" "E");
    EXPECT_EQ(marks["name"], "25.2083, 55.3000");
    EXPECT_NEAR(marks["lat"].get<double>(), 25.208333333, 1e-9);
    EXPECT_DOUBLE_EQ(marks["lon"].get<double>(), 55.3);
    // S and W make the values negative. Letters may be small, and a comma between the two parts
    // changes nothing.
    for (const char* south_west : {"25 12 30 S 55 18 W", "25 12 30 s, 55 18 w"}) {
        Json sw = first_result(kit, south_west);
        EXPECT_NEAR(sw["lat"].get<double>(), -25.208333333, 1e-9) << south_west;
        EXPECT_DOUBLE_EQ(sw["lon"].get<double>(), -55.3) << south_west;
        EXPECT_EQ(sw["name"], "-25.2083, -55.3000") << south_west;
    }
}

TEST_F(PlaceTest, CountriesByCodeThenNameAndTheirPoints) {
    TestKit kit = start_test_kit();
    // The highest limit is used so that the weaker matches are not cut off. The country whose code
    // is "AE" must come first, ahead of names that merely contain the letters.
    Json ae = run(kit, "geo.search_place", Json{{"q", "ae"}, {"limit", 20}})["results"];
    ASSERT_GE(ae.size(), 2u);
    EXPECT_EQ(ae[0], Json::parse(R"({"bbox":[51.0,22.5,56.5,26.1],"kind":"country","lat":24.0,"lon":54.0,
                                    "name":"United Arab Emirates","source":"countries"})"));
    bool israel = false;
    // "Israel" contains "ae" in the middle. It may stand anywhere after the first item, so its
    // place in the list is not checked.
    for (std::size_t i = 1; i < ae.size(); ++i) israel = israel || ae[i]["name"] == "Israel";
    EXPECT_TRUE(israel) << ae.dump();

    // Three shapes of country data: a good box without a point, a box of only three numbers beside
    // a point, and neither box nor point.
    add_country(kit, Json{{"code", "XB"}, {"name", "Boxland"}, {"bbox", {51.0, 22.5, 56.5, 26.1}}});
    add_country(kit, Json{{"code", "XC"}, {"name", "Boxland Three"}, {"bbox", {1, 2, 3}}, {"lat", 7.5}, {"lon", 8.5}});
    add_country(kit, Json{{"code", "XD"}, {"name", "Boxland Bare"}});
    // Both begin with the query: the most recently changed comes first.
    Json boxes = run(kit, "geo.search_place", Json{{"q", "boxland"}})["results"];
    // Three names match but two come back: "Boxland Bare" has nothing to place it on the map and
    // is left out. The broken box of "Boxland Three" becomes null, and its own point is used.
    ASSERT_EQ(boxes.size(), 2u) << boxes.dump();
    EXPECT_EQ(boxes[0], Json::parse(R"({"bbox":null,"kind":"country","lat":7.5,"lon":8.5,"name":"Boxland Three",
                                        "source":"countries"})"));
    EXPECT_EQ(boxes[1]["name"], "Boxland");
    EXPECT_EQ(boxes[1]["bbox"], Json::array({51.0, 22.5, 56.5, 26.1}));
    // Without a point of its own, a country gets the middle of its box: (22.5 + 26.1) / 2 is 24.3
    // and (51.0 + 56.5) / 2 is 53.75.
    EXPECT_DOUBLE_EQ(boxes[1]["lat"].get<double>(), 24.3);
    EXPECT_DOUBLE_EQ(boxes[1]["lon"].get<double>(), 53.75);
}

TEST_F(PlaceTest, LimitsAndRefusedQueries) {
    TestKit kit = start_test_kit();
    // The limit is pulled into the range 1 to 20 and not refused: 0 and -5 give one result, 50
    // gives twenty. This relies on at least twenty seeded countries matching "a".
    for (auto [limit, most] : {std::pair{0, 1}, {-5, 1}, {50, 20}, {3, 3}}) {
        Json answer = run(kit, "geo.search_place", Json{{"q", "a"}, {"limit", limit}});
        EXPECT_EQ(answer["results"].size(), static_cast<std::size_t>(most)) << limit;
    }
    auto too_long = execute_command(kit_admin_context(kit), "geo.search_place", Json{{"q", std::string(201, 'x')}});
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error().kind, ErrorKind::invalid);
    EXPECT_EQ(too_long.error().message, "the search text is too long (max 200 characters)");
    // Exactly 200 characters are still accepted, which fixes the edge of the limit from both
    // sides.
    auto fine = execute_command(kit_admin_context(kit), "geo.search_place", Json{{"q", std::string(200, 'x')}});
    EXPECT_TRUE(fine);
    // The registry refuses a blank required text before the handler runs; the handler refuses it as well.
    auto blank = execute_command(kit_admin_context(kit), "geo.search_place", Json{{"q", "   "}});
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error().kind, ErrorKind::invalid);
    // Calls the handler without the registry in front. The text is two spaces around an
    // ideographic space (U+3000), so trimming has to know more than ASCII blanks.
    auto direct = search_place(kit_admin_context(kit), Json{{"q", " \xE3\x80\x80 "}});
    ASSERT_FALSE(direct);
    EXPECT_EQ(direct.error().message, "type a place name or coordinates to search for");
}

TEST_F(PlaceTest, ServiceAnswersAreAskedOnceAndKept) {
    // The address ends in a slash on purpose: the recorded path must still start with a single
    // "/search".
    TestKit kit = kit_with_service(peer.base + "/");
    script->set(200, R"([{"lat":"25.1","lon":55.2,"display_name":"Dubai, AE","type":"city","boundingbox":["24.9","25.3","55.0","55.5"]},
                        {"name":"Only name","lat":1,"lon":2},{"lat":1,"lon":2},{"display_name":"No point"}])");
    Json answer = run(kit, "geo.search_place", Json{{"q", "Dubai"}, {"country", "AE"}});
    auto asked = recorded_requests(peer);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].method, "GET");
    EXPECT_EQ(asked[0].path, "/search?format=jsonv2&q=Dubai&limit=8&countrycodes=ae");
    // Collects all values of the header, so the comparison also fails if a second User-Agent is
    // sent beside the intended one.
    std::vector<std::string> agents;
    for (const auto& [name, value] : asked[0].headers)
        if (name == "User-Agent") agents.push_back(value);
    EXPECT_EQ(agents, std::vector<std::string>{"vuo-space"});
    EXPECT_FALSE(answer.contains("warning"));
    const Json service = Json::parse(R"([
        {"bbox":[55.0,24.9,55.5,25.3],"kind":"city","lat":25.1,"lon":55.2,"name":"Dubai, AE","source":"geocoder"},
        {"bbox":[2.0,1.0,2.0,1.0],"kind":"place","lat":1.0,"lon":2.0,"name":"Only name","source":"geocoder"}])");
    ASSERT_GE(answer["results"].size(), 2u);
    // The service items stand behind the local ones, so the last two are compared. The items
    // without a name or without a point are gone.
    Json tail(answer["results"].end() - 2, answer["results"].end());
    EXPECT_EQ(tail, service);
    // What is kept is the converted list of service items, neither the raw answer nor the merged
    // result. Local matches are therefore worked out again for each search.
    EXPECT_EQ(place_sql_text(kit, "SELECT value FROM kv WHERE key = 'geo.place:dubai|ae|8'"), service.dump());
    // An entry lives for one day, 86400 seconds. The lower bound leaves ten seconds for a slow
    // run, and SQLite gives 1 when the comparison holds.
    EXPECT_EQ(place_sql_text(kit, "SELECT expires_at - CAST(strftime('%s','now') AS INTEGER) BETWEEN 86390 AND 86400 "
                                  "FROM kv WHERE key = 'geo.place:dubai|ae|8'"),
              "1");

    // Capitals in the query and spaces around the country lead to the same key, so the request
    // count stays at one.
    Json again = run(kit, "geo.search_place", Json{{"q", "DUBAI"}, {"country", " ae "}});
    EXPECT_EQ(recorded_requests(peer).size(), 1u);
    EXPECT_EQ(again["results"], answer["results"]);

    // Query words are form-encoded; a blank country is no country.
    script->set(200, "[]");
    // A space is sent as "+" and "&" as "%26", so the query cannot break into a second parameter.
    // The blank country leaves out countrycodes and gives an empty middle part in the key. An
    // empty answer is kept too.
    run(kit, "geo.search_place", Json{{"q", "Al Ain & co"}, {"country", "  "}, {"limit", 2}});
    EXPECT_EQ(last_recorded_request(peer)->path, "/search?format=jsonv2&q=Al+Ain+%26+co&limit=2");
    EXPECT_EQ(place_sql_text(kit, "SELECT value FROM kv WHERE key = 'geo.place:al ain & co||2'"), "[]");
}

TEST_F(PlaceTest, AServiceThatFailsGivesTheLocalItemsAndAWarning) {
    struct Row {
        const char* name;
        std::uint16_t status;
        const char* body;
    };
    // Three answers that cannot be used: a bad status with a valid body, JSON that is not a list,
    // and text that is not JSON.
    const Row rows[] = {{"status 500", 500, "[]"}, {"an object", 200, R"({"results":[]})"}, {"not JSON", 200, "[{"}};
    TestKit kit = kit_with_service(peer.base);
    for (const Row& row : rows) {
        script->set(row.status, row.body);
        Json answer = run(kit, "geo.search_place", Json{{"q", "ae"}});
        EXPECT_EQ(answer["warning"], kPlaceServiceDown) << row.name;
        EXPECT_EQ(answer["results"][0]["name"], "United Arab Emirates") << row.name;
    }
    // The same query was run three times on one kit. Three requests show that a failure is not
    // remembered and the service is asked again.
    EXPECT_EQ(recorded_requests(peer).size(), 3u);
    TestKit closed = kit_with_service(place_closed_address());
    Json answer = run(closed, "geo.search_place", Json{{"q", "25.2, 55.3"}});
    // The warning appears even though the coordinates were found locally, so the service is asked
    // for typed coordinates as well.
    EXPECT_EQ(answer["warning"], kPlaceServiceDown);
    EXPECT_EQ(answer["results"][0]["kind"], "coordinate");
    // An address that cannot be used at all ends like a service that is down, with a warning and
    // not an error.
    TestKit bad = kit_with_service("not an address");
    EXPECT_EQ(run(bad, "geo.search_place", Json{{"q", "ae"}})["warning"], kPlaceServiceDown);
    for (TestKit* k : {&kit, &closed, &bad})
        EXPECT_EQ(place_sql_text(*k, "SELECT count(*) FROM kv WHERE key LIKE 'geo.place:%'"), "0");
}

TEST_F(PlaceTest, NothingFoundWithTheServiceOffSaysWhy) {
    TestKit off = start_test_kit();
    // The note needs both conditions: nothing found and the service off. The rows below take away
    // one condition at a time.
    EXPECT_EQ(run(off, "geo.search_place", Json{{"q", "Springfield"}}),
              (Json{{"results", Json::array()}, {"note", kPlaceNamesOff}}));
    // Something found offline, or nothing found by a service that is on: nothing to explain.
    EXPECT_FALSE(run(off, "geo.search_place", Json{{"q", "ae"}}).contains("note"));
    EXPECT_FALSE(run(off, "geo.search_place", Json{{"q", "25.2, 55.3"}}).contains("note"));
    TestKit on = kit_with_service(peer.base);
    script->set(200, "[]");
    // Comparing the whole object also rules out a warning, since an empty list is a proper answer.
    EXPECT_EQ(run(on, "geo.search_place", Json{{"q", "Springfield"}}), (Json{{"results", Json::array()}}));
}

TEST_F(PlaceTest, ACutListStillKeepsTheServiceItems) {
    TestKit kit = kit_with_service(peer.base);
    for (const char* name : {"Grid 1 2 North", "Grid 1 2 South", "Grid 1 2 East"})
        add_country(kit, Json{{"code", std::string("G") + name[9]}, {"name", name}, {"lat", 1}, {"lon", 2}});
    script->set(200, R"([{"display_name":"Far","lat":3,"lon":4}])");
    // "1 2" reads as coordinates and also occurs in the three names, which makes four local items
    // for a limit of three. Nothing is left for the service item.
    Json answer = run(kit, "geo.search_place", Json{{"q", "1 2"}, {"limit", 3}});
    ASSERT_EQ(answer["results"].size(), 3u);
    EXPECT_EQ(answer["results"][0]["kind"], "coordinate");
    for (const Json& item : answer["results"]) EXPECT_NE(item["source"], "geocoder");
    EXPECT_EQ(recorded_requests(peer).size(), 1u);
    // The item was cut from the answer but is still kept under the key for this query and limit.
    EXPECT_NE(place_sql_text(kit, "SELECT value FROM kv WHERE key = 'geo.place:1 2||3'").find("\"Far\""),
              std::string::npos);
}

TEST_F(PlaceTest, ReverseAsksTheServiceThenTheCountries) {
    TestKit kit = kit_with_service(peer.base);
    script->set(200, R"({"display_name":"Somewhere","address":{"country":"Land"}})");
    // The name comes from display_name and the country from address.country. The next answer has
    // no address, and its country becomes null instead of the whole answer being dropped.
    EXPECT_EQ(run(kit, "geo.reverse", Json{{"lat", 25}, {"lon", 55.25}}),
              (Json{{"country", "Land"}, {"name", "Somewhere"}, {"source", "geocoder"}}));
    auto asked = last_recorded_request(peer);
    ASSERT_TRUE(asked);
    EXPECT_EQ(asked->path, "/reverse?format=jsonv2&lat=25&lon=55.25");
    script->set(200, R"({"display_name":"Nowhere"})");
    EXPECT_EQ(run(kit, "geo.reverse", Json{{"lat", -0.5}, {"lon", 55}}),
              (Json{{"country", nullptr}, {"name", "Nowhere"}, {"source", "geocoder"}}));
    EXPECT_EQ(last_recorded_request(peer)->path, "/reverse?format=jsonv2&lat=-0.5&lon=55");

    const Json uae{{"country", "United Arab Emirates"}, {"name", "United Arab Emirates"}, {"source", "countries"}};
    // A bad status counts even when the body would be usable, so "Hidden" must not appear. Missing
    // display_name, a list and broken text also lead to the countries. The equality with uae shows
    // that, unlike search, reverse gives no warning here.
    for (auto [status, body] : {std::pair{500, R"({"display_name":"Hidden"})"}, {200, R"({"name":"No display"})"},
                                {200, "[1]"}, {200, "nope"}}) {
        script->set(static_cast<std::uint16_t>(status), body);
        EXPECT_EQ(run(kit, "geo.reverse", Json{{"lat", 25.2}, {"lon", 55.3}}), uae) << body;
    }
    // Reverse answers are not kept at all, neither good nor bad ones.
    EXPECT_EQ(place_sql_text(kit, "SELECT count(*) FROM kv WHERE key LIKE 'geo.%'"), "0");
}

TEST_F(PlaceTest, ReverseWithoutTheServiceNamesTheSmallestCountryBox) {
    TestKit kit = start_test_kit();
    EXPECT_EQ(run(kit, "geo.reverse", Json{{"lat", 25.2}, {"lon", 55.3}}),
              (Json{{"country", "United Arab Emirates"}, {"name", "United Arab Emirates"}, {"source", "countries"}}));
    // A point outside all the boxes is not an error: it is named by its own coordinates with four
    // decimals, and the country is null.
    EXPECT_EQ(run(kit, "geo.reverse", Json{{"lat", 0}, {"lon", -160}}),
              (Json{{"country", nullptr}, {"name", "0.0000, -160.0000"}, {"source", "coordinate"}}));
    // The extreme values 90 and -180 are inside the accepted range.
    EXPECT_EQ(run(kit, "geo.reverse", Json{{"lat", 90}, {"lon", -180}})["source"], "coordinate");

    // Boxes are west, south, east, north. Both contain the point (0, -160); Big Ocean covers 20 by
    // 20 degrees and Small Isle 2 by 2, so the smaller one names it. The edges belong to the box.
    add_country(kit, Json{{"code", "YB"}, {"name", "Big Ocean"}, {"bbox", {-170, -10, -150, 10}}});
    add_country(kit, Json{{"code", "YS"}, {"name", "Small Isle"}, {"bbox", {-161, -1, -159, 1}}});
    EXPECT_EQ(run(kit, "geo.reverse", Json{{"lat", 0}, {"lon", -160}})["name"], "Small Isle");
    EXPECT_EQ(run(kit, "geo.reverse", Json{{"lat", 5}, {"lon", -150}})["name"], "Big Ocean");  // on the east edge
    // Equal areas: the one listed first (the most recently changed) wins.
    add_country(kit, Json{{"code", "YT"}, {"name", "Twin Isle"}, {"bbox", {-161, -1, -159, 1}}});
    EXPECT_EQ(run(kit, "geo.reverse", Json{{"lat", 0}, {"lon", -160}})["name"], "Twin Isle");

    // Each row breaks one of the two ranges while the other value is fine, so both checks are
    // needed to pass.
    for (const Json& args : {Json{{"lat", 91}, {"lon", 0}}, Json{{"lat", 0}, {"lon", 180.5}}}) {
        auto r = execute_command(kit_admin_context(kit), "geo.reverse", args);
        ASSERT_FALSE(r) << args.dump();
        EXPECT_EQ(r.error().kind, ErrorKind::invalid);
        EXPECT_EQ(r.error().message, "latitude goes from -90 to 90 and longitude from -180 to 180");
    }
    auto text = execute_command(kit_admin_context(kit), "geo.reverse", Json{{"lat", "x"}, {"lon", 0}});
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().kind, ErrorKind::invalid);
    // The handler itself takes only JSON numbers: the text "25" is refused with the range message
    // and not converted.
    auto direct = reverse_place(kit_admin_context(kit), Json{{"lat", "25"}, {"lon", 0}});
    ASSERT_FALSE(direct);
    EXPECT_EQ(direct.error().message, "latitude goes from -90 to 90 and longitude from -180 to 180");
}

}  // namespace
}  // namespace vuo
