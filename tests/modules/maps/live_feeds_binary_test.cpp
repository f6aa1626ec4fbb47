// Live feeds and public links through the real `vuo` program: a feed read from a python3 stand-in on
// loopback, and a shared map opened over HTTP without signing in.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "kernel/json.h"
#include "tests/surfaces/cli/binary_support.h"
#include "tests/surfaces/http/http_client.h"
#include "tests/surfaces/http/server_fixture.h"

namespace vuo {
namespace {

using testing::BinaryFolder;
using testing::shell_quote;

// `python3 -m http.server` over one folder on a free loopback port, until the object goes.
class FileStandin {
public:
    // The shell starts the server in the background and prints its process id, which the
    // destructor needs to stop it. The server is not ready at once, so the loop asks for the
    // folder up to 1200 times with pauses of 25 ms, about 30 seconds. If it never answers, up()
    // stays false and the test has to check that.
    explicit FileStandin(const std::filesystem::path& folder) : port_(testing::free_port()) {
        auto started = testing::run_shell("python3 -m http.server --bind 127.0.0.1 " + std::to_string(port_) +
                                          " --directory " + shell_quote(folder.string()) + " >/dev/null 2>&1 & echo $!");
        pid_ = started.out.substr(0, started.out.find('\n'));
        for (int i = 0; i < 1200 && !up_; ++i) {
            up_ = testing::http_get(port_, "/").status == 200;
            if (!up_) std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
    }
    ~FileStandin() {
        // kill only sends the signal. The loop with kill -0 waits until the process is really
        // gone, so it no longer holds the port or the folder when the test goes on.
        if (!pid_.empty()) testing::run_shell("kill " + pid_ + "; while kill -0 " + pid_ + " 2>/dev/null; do sleep 0.05; done");
    }
    bool up() const { return up_; }
    std::string url(const std::string& name) const { return "http://127.0.0.1:" + std::to_string(port_) + "/" + name; }

private:
    std::uint16_t port_;
    std::string pid_;
    bool up_ = false;
};

TEST(LiveFeedsBinaryTest, FeedFromAStandIn) {
    BinaryFolder f;
    ASSERT_EQ(f.vuo("--data data init").exit, 0);
    const auto folder = f.dir / "feeds";
    std::filesystem::create_directories(folder);
    // Only the first record can be used, and its latitude is a number written as text. The others
    // have a latitude beyond 90, no longitude, or are no record at all, which gives the 1 loaded
    // and 3 skipped in the message below.
    std::ofstream(folder / "points.json") << R"([{"lat":"48.1","lon":11.5,"name":"A"},{"lat":95,"lon":0},{"lat":1},"x"])";
    FileStandin standin(folder);
    ASSERT_TRUE(standin.up());
    // Goes only to the commands that need a loopback address, so the refusal without it can be
    // tested in the same folder.
    const std::string allow = "VUO_ALLOW_PRIVATE_URLS=1";

    auto source = f.local(R"(--json create sources --json '{"name":"Points","kind":"vector"}')");
    ASSERT_EQ(source.exit, 0) << source.err;
    const std::string s = Json::parse(source.out)["id"];
    // Without the setting, a loopback address is refused as soon as the feed is saved. The whole
    // error text is compared, so its wording is part of what the program promises.
    auto inside = f.local("--json create geostreams --json " +
                          shell_quote(Json{{"name", "F"}, {"url", "http://127.0.0.1:9/x"}, {"source", s}}.dump()));
    EXPECT_NE(inside.exit, 0);
    EXPECT_EQ(inside.err, "Error: that address points inside a private network, which is not allowed\n");

    auto made = f.local("--json create geostreams --json " +
                            shell_quote(Json{{"name", "Points"}, {"url", standin.url("points.json")},
                                             {"format", "json_points"}, {"source", s}}.dump()),
                        allow);
    ASSERT_EQ(made.exit, 0) << made.err;
    const std::string feed = Json::parse(made.out)["id"];
    // The action only queues a job and prints it. The next command waits for that job by its id,
    // and only its output tells how the read ended.
    auto queued = f.local("--json action geostreams " + feed + " run_now", allow);
    ASSERT_EQ(queued.exit, 0) << queued.err;
    const std::string job = Json::parse(queued.out)["id"];
    auto waited = f.local("--json job " + job + " --wait", allow);
    ASSERT_EQ(waited.exit, 0) << waited.err;
    Json done = Json::parse(waited.out);
    ASSERT_EQ(done["status"], "succeeded") << waited.out;
    EXPECT_EQ(done["result"], (Json{{"count", 1},
                                    {"geostream", feed},
                                    {"message", "Loaded 1 items. 3 entries had no usable position and were skipped."}}));
    Json stored = Json::parse(f.local("--json get geostreams " + feed).out);
    EXPECT_EQ(stored["last_status"], "ok");
    EXPECT_EQ(stored["run_count"], 1);
    // The query gives one line for each feature, so the comparison also proves that there is just
    // one. The coordinates are stored longitude first, and the text 48.1 has become a number.
    EXPECT_EQ(f.sql("select json_extract(data,'$.label') || ' ' || json_extract(data,'$.geometry') from docs "
                    "where kind='features'"),
              "A {\"coordinates\":[11.5,48.1],\"type\":\"Point\"}\n");

    auto fetch = f.local("describe maps.geostream_fetch");
    EXPECT_NE(fetch.out.find("Update a live feed"), std::string::npos) << fetch.out;
    EXPECT_NE(fetch.out.find("The live feed to read"), std::string::npos) << fetch.out;
    EXPECT_NE(f.local("describe maps.preview").out.find("Needs permission: maps:write"), std::string::npos);
    // These three commands serve people who are not signed in, so their descriptions must not name
    // a permission, unlike the preview above.
    for (const char* command : {"maps.public_workspace", "maps.public_features", "maps.public_story"}) {
        auto shown = f.local(std::string("describe ") + command);
        EXPECT_EQ(shown.exit, 0) << command;
        EXPECT_EQ(shown.out.find("Needs permission"), std::string::npos) << command << shown.out;
    }
}

// A served read is announced on the event stream with the feed, its source and how many it stored.
TEST(LiveFeedsBinaryTest, AServedReadIsAnnouncedOnTheStream) {
    BinaryFolder f;
    ASSERT_EQ(f.vuo("--data data init").exit, 0);
    const auto folder = f.dir / "feeds";
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "two.geojson")
        << R"({"type":"FeatureCollection","features":[{"type":"Feature","geometry":{"type":"Point","coordinates":[1,2]},)"
           R"("properties":{"name":"a"}},{"type":"Feature","geometry":{"type":"Point","coordinates":[3,4]},"properties":{}}]})";
    FileStandin standin(folder);
    ASSERT_TRUE(standin.up());
    // The server reads the feed itself here, so the setting that allows loopback addresses has to
    // be in its environment.
    testing::ServedFolder s(f, "VUO_ALLOW_PRIVATE_URLS=1");
    ASSERT_TRUE(s.up()) << s.log();
    const std::string token = testing::sign_in(s.port(), testing::kBinaryAdminEmail, testing::kBinaryAdminPassword);
    ASSERT_FALSE(token.empty());
    // Posts as the signed-in administrator. A reply that is not JSON is turned into an object with
    // its status and body, so the checks that follow fail with a readable message instead of an
    // exception.
    auto call = [&](const std::string& path, const Json& body) {
        auto r = testing::http_call(s.port(), testing::HttpCall{"POST", path, testing::with_token(token), body.dump()});
        Json j = Json::parse(r.body, nullptr, false);
        return j.is_discarded() ? Json{{"status", r.status}, {"body", r.body}} : j;
    };
    const std::string source = call("/api/v1/sources", {{"name", "Feed"}, {"kind", "vector"}}).value("id", "");
    ASSERT_FALSE(source.empty());
    Json feed = call("/api/v1/geostreams", {{"name", "Two"}, {"url", standin.url("two.geojson")}, {"source", source}});
    const std::string id = feed.value("id", "");
    ASSERT_FALSE(id.empty()) << feed.dump();

    // The stream request carries no login header; the ticket in its address takes that place. The
    // prefix limits the stream to events whose names begin with geostream.
    const std::string ticket = call("/api/v1/stream-ticket", Json::object()).value("ticket", "");
    testing::RawConnection stream(s.port());
    stream.send_all("GET /api/v1/stream?ticket=" + ticket + "&prefix=geostream. HTTP/1.1\r\nhost: x\r\n\r\n");
    // The answer's head has to be read before the job is started. Otherwise the event could be
    // sent before the stream is listening, and the test would wait in vain.
    ASSERT_EQ(stream.read_until("\r\n\r\n", std::chrono::seconds(3)).rfind("HTTP/1.1 200 ", 0), 0u);
    Json job = call("/api/v1/geostreams/" + id + "/actions/run_now", Json::object());
    ASSERT_FALSE(job.value("id", "").empty()) << job.dump();
    std::string seen = stream.read_until("\n\n", std::chrono::seconds(30));
    auto at = seen.find("data: ");
    ASSERT_NE(at, std::string::npos) << seen;
    // The text after "data: ", which is six characters long, up to the end of that line is the
    // event. That is why 6 is added to the start and taken off the length.
    Json event = Json::parse(seen.substr(at + 6, seen.find('\n', at) - at - 6), nullptr, false);
    ASSERT_FALSE(event.is_discarded()) << seen;
    EXPECT_EQ(event["name"], "geostream.updated") << seen;
    EXPECT_EQ(event["data"], (Json{{"count", 2}, {"geostream", id}, {"source", source}})) << seen;
}

TEST(PublicLinksBinaryTest, SharedMapWithoutSigningIn) {
    BinaryFolder f;
    ASSERT_EQ(f.vuo("--data data init").exit, 0);
    auto made = f.local(R"(--json create workspaces --json '{"name":"Harbour","tags":["port"]}')");
    ASSERT_EQ(made.exit, 0) << made.err;
    const std::string w = Json::parse(made.out)["id"];
    auto shared = f.local("--json action workspaces " + w + " share_public");
    ASSERT_EQ(shared.exit, 0) << shared.err;
    const std::string token = Json::parse(shared.out)["token"];

    testing::ServedFolder s(f);
    ASSERT_TRUE(s.up()) << s.log();
    auto post = [&](const Json& body) {
        // The empty list of headers means that no login is sent: the token in the body is all that
        // opens the map.
        return testing::http_call(s.port(), testing::HttpCall{"POST", "/api/v1/commands/maps.public_workspace", {}, body.dump()});
    };
    auto opened = post({{"token", token}});
    ASSERT_EQ(opened.status, 200) << opened.body;
    Json map = Json::parse(opened.body);
    std::vector<std::string> keys;
    for (const auto& item : map.items()) keys.push_back(item.key());
    // The exact list makes sure that a visitor gets these members and no others. A Json object
    // gives its keys in alphabetical order, so the list is written that way.
    EXPECT_EQ(keys, (std::vector<std::string>{"basemap", "description", "layers", "name", "notes", "tags", "updated_at", "view"}));
    EXPECT_EQ(map["tags"], (Json{"port"}));
    // One token is cut to 67 characters and so has to be longer than that to start with; the other
    // has one character too many. Both must get the same answer, which does not tell what was
    // wrong.
    for (const std::string& bad : {token.substr(0, 67), token + "1"}) {
        auto refused = post({{"token", bad}});
        EXPECT_EQ(refused.status, 404) << bad;
        EXPECT_EQ(Json::parse(refused.body), (Json{{"error", {{"code", "not_found"}, {"message", "this link is not valid"}}}}));
    }
}

}  // namespace
}  // namespace vuo
