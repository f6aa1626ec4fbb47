// Place search, reverse look-up, the map server check and the copy of a source through the real vuo program,
// with a python3 stand-in on loopback for the place-name service and the map servers.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include "kernel/json.h"
#include "tests/surfaces/cli/binary_support.h"

namespace vuo {
namespace {

namespace fs = std::filesystem;
using testing::BinaryFolder;
using testing::read_file;
using testing::run_shell;
using testing::shell_quote;

const char* const kServiceOff = "VUO_NOMINATIM_URL=";

// Reads the source folder from the CMakeCache.txt beside the binary:
// "CMAKE_HOME_DIRECTORY:INTERNAL=/src/vuo" gives "/src/vuo". If there is no such file or line, the
// current folder is used, so the tests must then be started from the source root.
fs::path place_source_dir() {
    fs::path build = fs::path(testing::vuo_binary()).parent_path();
    std::ifstream cache(build / "CMakeCache.txt");
    std::string line;
    while (std::getline(cache, line))
        if (line.rfind("CMAKE_HOME_DIRECTORY:INTERNAL=", 0) == 0) return line.substr(line.find('=') + 1);
    return fs::current_path();
}

Json place_json(const std::string& text) {
    // With exceptions off, text that is not JSON gives a discarded value, and the check below
    // prints that text instead of ending the test with a parse error.
    Json j = Json::parse(text, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << text;
    return j;
}

// tests/modules/geo/place_standin.py on a free loopback port until the object goes.
class PlaceStandin {
public:
    explicit PlaceStandin(const fs::path& folder) : folder_(folder) {
        // The folder and a default answer are in place before the process starts, so it has a
        // scenario to read from the beginning.
        fs::create_directories(folder_);
        set(200, "[]");
        // Output is redirected so that the background process does not hold the shell's output
        // open. What remains there is the process id from "echo $!".
        auto started = run_shell("python3 " +
                                 shell_quote((place_source_dir() / "tests/modules/geo/place_standin.py").string()) + " " +
                                 shell_quote(folder_.string()) + " >/dev/null 2>&1 & echo $!");
        pid_ = started.out.substr(0, started.out.find('\n'));
        // Waits for the port file for up to 1200 rounds of 25 ms, about 30 seconds. If it stays
        // empty, up() is false and the test stops at its ASSERT_TRUE.
        for (int i = 0; i < 1200 && port_.empty(); ++i) {
            port_ = read_file(folder_ / "port");
            if (port_.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
    }
    ~PlaceStandin() {
        if (!pid_.empty()) run_shell("kill " + pid_ + "; while kill -0 " + pid_ + " 2>/dev/null; do sleep 0.05; done");
    }
    void set(int status, const std::string& body, const std::string& type = "application/json") {
        // The temporary stream closes at the end of the statement, so the file is complete before
        // the next command starts.
        std::ofstream(folder_ / "scenario.json") << Json{{"status", status}, {"body", body}, {"content_type", type}}.dump();
    }
    bool up() const { return !port_.empty(); }
    std::string base() const { return "http://127.0.0.1:" + port_; }
    std::vector<std::string> requests() const {
        std::vector<std::string> lines;
        std::string log = read_file(folder_ / "requests.log");
        // Only lines that end in a newline count, so a line still being written is left out. Each
        // holds the method, the path with its query and the user agent.
        for (std::size_t at = 0, nl; (nl = log.find('\n', at)) != std::string::npos; at = nl + 1)
            lines.push_back(log.substr(at, nl - at));
        return lines;
    }

private:
    fs::path folder_;
    std::string pid_;
    std::string port_;
};

testing::ProcessResult place_run(const BinaryFolder& f, const char* command, const Json& args, const std::string& env) {
    // The arguments are quoted as one shell word, so spaces and quotes inside the JSON reach the
    // program unchanged.
    return f.local("--json run " + std::string(command) + " --json-args " + shell_quote(args.dump()), env);
}

TEST(PlaceBinaryTest, RegistrationAndLocalAnswers) {
    BinaryFolder f;
    ASSERT_EQ(f.vuo("--data data init").exit, 0);
    auto search = place_json(f.local("--json describe geo.search_place", kServiceOff).out);
    EXPECT_EQ(search["title"], "Find a place");
    EXPECT_EQ(search["help"], "Finds a place by name, or a spot from coordinates such as 25.2, 55.3 (latitude first).");
    EXPECT_EQ(search["permission"], "geo:read");
    std::vector<std::string> args;
    // Flattens each argument to a string of name, kind and either "required" or its default, so
    // "limit int 8" is an optional integer with default 8. The order of the arguments is part of
    // the check.
    for (const Json& a : search["args"]) args.push_back(a["name"].get<std::string>() + " " + a["kind"].get<std::string>() +
                                                        " " + (a["required"] == true ? "required" : a["default"].dump()));
    EXPECT_EQ(args, (std::vector<std::string>{"q text required", "limit int 8", "country text null"}));
    auto reverse = place_json(f.local("--json describe geo.reverse", kServiceOff).out);
    EXPECT_EQ(reverse["title"], "Name a place");
    EXPECT_EQ(reverse["permission"], "geo:read");
    args.clear();
    for (const Json& a : reverse["args"]) args.push_back(a["name"].get<std::string>() + " " + a["kind"].get<std::string>());
    EXPECT_EQ(args, (std::vector<std::string>{"lat float", "lon float"}));
    auto sources = place_json(f.local("--json describe sources", kServiceOff).out);
    std::vector<std::string> actions;
    for (const Json& a : sources["actions"]) actions.push_back(a["name"]);
    EXPECT_EQ(actions, (std::vector<std::string>{"refresh_stats", "clear", "duplicate"}));
    EXPECT_EQ(sources["actions"][2]["title"], "Make a copy");
    auto servers = place_json(f.local("--json describe map_servers", kServiceOff).out);
    ASSERT_EQ(servers["actions"].size(), 1u);
    EXPECT_EQ(servers["actions"][0]["name"], "check");
    EXPECT_EQ(servers["actions"][0]["title"], "Test the connection");
    EXPECT_EQ(servers["actions"][0]["permission"], "sources:read");

    auto typed = place_run(f, "geo.search_place", Json{{"q", "25.2, 55.3"}}, kServiceOff);
    ASSERT_EQ(typed.exit, 0) << typed.err;
    Json answer = place_json(typed.out);
    EXPECT_FALSE(answer.contains("warning"));
    // Input is latitude first, but bbox is longitude first, and a typed point gives a box of no
    // size. Comparing the dumped text also fixes the key order and the number format.
    EXPECT_EQ(answer["results"][0].dump(),
              R"({"bbox":[55.3,25.2,55.3,25.2],"kind":"coordinate","lat":25.2,"lon":55.3,"name":"25.2000, 55.3000","source":"coordinate"})");
    auto ae = place_json(place_run(f, "geo.search_place", Json{{"q", "ae"}}, kServiceOff).out);
    EXPECT_EQ(ae["results"][0].dump(),
              R"({"bbox":[51.0,22.5,56.5,26.1],"kind":"country","lat":24.0,"lon":54.0,"name":"United Arab Emirates","source":"countries"})");
    // Run without --json to see the text a person gets. Finding nothing is not a failure, so the
    // exit code stays 0.
    auto nowhere = f.local("run geo.search_place --set q=Springfield", kServiceOff);
    EXPECT_EQ(nowhere.exit, 0) << nowhere.err;
    EXPECT_NE(nowhere.out.find("Place names are off on this server; coordinates and countries still work."), std::string::npos)
        << nowhere.out;
    // One character over the limit of 200. Refused input ends with exit code 2, as it does for the
    // coordinates further down.
    auto too_long = place_run(f, "geo.search_place", Json{{"q", std::string(201, 'y')}}, kServiceOff);
    EXPECT_EQ(too_long.exit, 2);
    EXPECT_EQ(too_long.err, "Error: the search text is too long (max 200 characters)\n");

    EXPECT_EQ(place_json(place_run(f, "geo.reverse", Json{{"lat", 25.2}, {"lon", 55.3}}, kServiceOff).out).dump(),
              R"({"country":"United Arab Emirates","name":"United Arab Emirates","source":"countries"})");
    auto outside = place_run(f, "geo.reverse", Json{{"lat", 91}, {"lon", 180.5}}, kServiceOff);
    EXPECT_EQ(outside.exit, 2);
    EXPECT_EQ(outside.err, "Error: latitude goes from -90 to 90 and longitude from -180 to 180\n");
}

TEST(PlaceBinaryTest, TheServiceIsAskedOnceADayPerQuery) {
    BinaryFolder f;
    ASSERT_EQ(f.vuo("--data data init").exit, 0);
    PlaceStandin standin(f.dir / "standin");
    ASSERT_TRUE(standin.up());
    const std::string on = "VUO_NOMINATIM_URL=" + standin.base();
    // The service may send numbers as text and gives its box as south, north, west, east, which
    // comes out as west, south, east, north. The second item has no box or type and gets a point
    // box and the kind "place"; the third has no name and is dropped.
    standin.set(200, R"([{"lat":"25.1","lon":55.2,"display_name":"Dubai, AE","type":"city","boundingbox":["24.9","25.3","55.0","55.5"]},{"name":"Only name","lat":1,"lon":2},{"lat":1,"lon":2}])");
    auto first = place_run(f, "geo.search_place", Json{{"q", "Dubai"}, {"country", "AE"}}, on);
    ASSERT_EQ(first.exit, 0) << first.err;
    Json results = place_json(first.out)["results"];
    ASSERT_GE(results.size(), 2u);
    // Service items follow the local ones, so they are counted from the end, and countries that
    // match "Dubai" would not disturb the check.
    EXPECT_EQ(results[results.size() - 2].dump(),
              R"({"bbox":[55.0,24.9,55.5,25.3],"kind":"city","lat":25.1,"lon":55.2,"name":"Dubai, AE","source":"geocoder"})");
    EXPECT_EQ(results.back().dump(),
              R"({"bbox":[2.0,1.0,2.0,1.0],"kind":"place","lat":1.0,"lon":2.0,"name":"Only name","source":"geocoder"})");
    EXPECT_EQ(standin.requests(),
              std::vector<std::string>{"GET /search?format=jsonv2&q=Dubai&limit=8&countrycodes=ae vuo-space"});
    // The key is made of the lower-cased query, the country and the limit. It sits in the
    // database, which is why the next process can answer "DUBAI" without a second request.
    EXPECT_EQ(f.sql("select count(*) from kv where key='geo.place:dubai|ae|8'"), "1\n");
    ASSERT_EQ(place_run(f, "geo.search_place", Json{{"q", "DUBAI"}, {"country", "ae"}}, on).exit, 0);
    EXPECT_EQ(standin.requests().size(), 1u);

    standin.set(500, "[]");
    auto down = place_json(place_run(f, "geo.search_place", Json{{"q", "Abu Dhabi"}}, on).out);
    EXPECT_EQ(down["warning"], "the place search service did not answer");
    // Still the one row from before: a failed answer is not kept, so the next search can ask
    // again.
    EXPECT_EQ(f.sql("select count(*) from kv where key like 'geo.place:%'"), "1\n");

    standin.set(200, R"({"display_name":"Somewhere","address":{"country":"Land"}})");
    auto named = place_run(f, "geo.reverse", Json{{"lat", 25}, {"lon", 55.25}}, on);
    ASSERT_EQ(named.exit, 0) << named.err;
    EXPECT_EQ(place_json(named.out).dump(), R"({"country":"Land","name":"Somewhere","source":"geocoder"})");
    EXPECT_EQ(standin.requests().back(), "GET /reverse?format=jsonv2&lat=25&lon=55.25 vuo-space");
}

TEST(PlaceBinaryTest, MapServerCheckAndSourceCopy) {
    BinaryFolder f;
    ASSERT_EQ(f.vuo("--data data init").exit, 0);
    PlaceStandin standin(f.dir / "tiles");
    ASSERT_TRUE(standin.up());
    standin.set(200, "PNG", "image/png");
    const std::string allow = std::string(kServiceOff) + " VUO_ALLOW_PRIVATE_URLS=1";
    auto server = f.local("--json create map_servers --json " +
                              shell_quote(Json{{"name", "Local"}, {"url", standin.base() + "/{s}/{z}/{x}/{y}.png"}}.dump()),
                          kServiceOff);
    ASSERT_EQ(server.exit, 0) << server.err;
    const std::string id = place_json(server.out)["id"];
    auto checked = f.local("--json action map_servers " + id + " check", allow);
    ASSERT_EQ(checked.exit, 0) << checked.err;
    Json answer = place_json(checked.out);
    ASSERT_TRUE(answer["ms"].is_number_integer()) << checked.out;
    // The time taken differs between runs, so it is checked for its type and removed before the
    // rest is compared exactly.
    answer.erase("ms");
    EXPECT_EQ(answer.dump(), R"({"content_type":"image/png","ok":true,"status":200})");
    // The check asks for one tile, with "a" in place of {s} and zero for {z}, {x} and {y}.
    EXPECT_EQ(standin.requests(), std::vector<std::string>{"GET /a/0/0/0.png vuo-zuzor/0.2.0"});

    // "env -u" removes the setting even when the shell running the tests has it, so the refusal
    // does not depend on the surroundings.
    auto private_refused = f.local("--json action map_servers " + id + " check", std::string(kServiceOff) +
                                                                                     " env -u VUO_ALLOW_PRIVATE_URLS");
    EXPECT_EQ(private_refused.exit, 3);
    EXPECT_EQ(private_refused.err, "Error: that address points inside a private network, which is not allowed\n");
    // A 404 is still an answer: the command succeeds and reports ok as false with the status. Only
    // silence, tested below, makes the command fail, with exit code 1.
    standin.set(404, "gone", "text/plain");
    auto missing = place_json(f.local("--json action map_servers " + id + " check", allow).out);
    EXPECT_EQ(missing["ok"], false);
    EXPECT_EQ(missing["status"], 404);
    EXPECT_EQ(missing["content_type"], "text/plain");
    // The address is changed straight in the stored document and now points at loopback port 1,
    // where no server is expected.
    f.sql("update docs set data=json_set(data,'$.url','http://127.0.0.1:1/{z}/{x}/{y}') where id='" + id + "'");
    auto silent = f.local("--json action map_servers " + id + " check", allow);
    EXPECT_EQ(silent.exit, 1);
    EXPECT_EQ(silent.err, "Error: The map server did not answer. Check the address and try again.\n");

    auto roads = f.local("--json create sources --json " + shell_quote(R"({"name":"Roads"})"), kServiceOff);
    ASSERT_EQ(roads.exit, 0) << roads.err;
    const std::string sid = place_json(roads.out)["id"];
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(f.local("--json create features --json " +
                              shell_quote(Json{{"source", sid}, {"label", "r" + std::to_string(i)},
                                               {"geometry", {{"type", "Point"}, {"coordinates", {i, 1}}}}}
                                              .dump()),
                          kServiceOff)
                      .exit,
                  0);
    auto copied = f.local("--json action sources " + sid + " duplicate", kServiceOff);
    ASSERT_EQ(copied.exit, 0) << copied.err;
    Json copy = place_json(copied.out);
    EXPECT_EQ(copy["feature_count"], 3);
    EXPECT_EQ(copy["name"], "Roads (copy)");
    // The inner query sorts by seq before the labels are joined. "0r0,1r1,2r2" shows that the copy
    // holds all three features, numbered from 0 and in the order they were created.
    EXPECT_EQ(f.sql("select group_concat(json_extract(data,'$.seq') || json_extract(data,'$.label'), ',') from (select "
                    "data from docs where kind='features' and json_extract(data,'$.source')='" +
                    copy["id"].get<std::string>() + "' order by json_extract(data,'$.seq'))"),
              "0r0,1r1,2r2\n");
    // The given name replaces the default "Roads (copy)" and loses the spaces around it.
    auto named = f.local("--json action sources " + sid + " duplicate --set name=\" Mine \"", kServiceOff);
    ASSERT_EQ(named.exit, 0) << named.err;
    EXPECT_EQ(place_json(named.out)["name"], "Mine");
}

}  // namespace
}  // namespace vuo
