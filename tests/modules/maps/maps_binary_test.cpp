// Saved maps, comments, stories and world events through the real `vuo` program, and over HTTP.
#include <gtest/gtest.h>

#include "kernel/json.h"
#include "tests/surfaces/cli/binary_support.h"
#include "tests/surfaces/http/http_client.h"
#include "tests/surfaces/http/server_fixture.h"

namespace vuo {
namespace {

using testing::BinaryFolder;
using testing::shell_quote;

// Drives the built `vuo` program on a fresh data folder per test, comparing exit codes, exact
// error text and rows read straight from the database; the last test also serves its folder and
// calls it over HTTP. Every test runs `init` first, creates its records, and carries their ids and
// tokens from one step to the next. The long first test lives on a single map, so its order
// matters: the layers left by the case table, the public link and the posted comment are what
// later checks read.
std::string maps_binary_layers(int n) {
    Json layers = Json::array();
    // The ids g0, g1 and so on are all different, so a list of 101 can fail on the layer count but
    // not on a repeated id.
    for (int i = 0; i < n; ++i)
        layers.push_back({{"id", "g" + std::to_string(i)}, {"type", "geojson"},
                          {"data", {{"type", "FeatureCollection"}, {"features", Json::array()}}}});
    return Json{{"layers", layers}}.dump();
}

TEST(MapsBinaryTest, MapsOnTheCommandLine) {
    BinaryFolder f;
    ASSERT_EQ(f.vuo("--data data init").exit, 0);
    // The JSON body holds braces and double quotes, so it is quoted before it becomes part of a
    // shell command line.
    auto create = [&](const std::string& body) { return f.local("--json create workspaces --json " + shell_quote(body)); };
    auto update = [&](const std::string& id, const std::string& body) {
        return f.local("--json update workspaces " + id + " --json " + shell_quote(body));
    };
    auto made = create(R"({"name":"Harbour"})");
    ASSERT_EQ(made.exit, 0) << made.err;
    const std::string w = Json::parse(made.out)["id"];
    Json got = Json::parse(f.local("--json get workspaces " + w).out);
    // The body gave just a name, so these values are the defaults filled in at creation.
    EXPECT_EQ(got["layers"], Json::array());
    EXPECT_EQ(got["notes"], Json::array());
    EXPECT_EQ(got["auto_filters"], Json::array());
    EXPECT_EQ(got["sharing"], "org");
    EXPECT_EQ(got["sensitivity"], 0);

    // The cases run in order against the same map. A centre of three numbers is refused while
    // `[13.4,"x",52.5]` passes, so the text entry is not counted and two numbers remain. Zoom 24.0
    // is the last value allowed. The ids " a " and "a" clash because the spaces around an id do
    // not count. The last case must stay an accepted one with three layers, since the browse check
    // further down expects that count.
    struct Case {
        std::string body;
        int exit;
        std::string err;
    } cases[] = {
        {R"({"view":{"center":[13.4,52.5,0],"zoom":10}})", 2,
         "Error: the map: the view needs a centre [longitude, latitude] and a zoom from 0 to 24\n"},
        {R"({"view":{"center":[13.4,"x",52.5],"zoom":3}})", 0, ""},
        {R"({"view":{"center":[1,2],"zoom":24.0}})", 0, ""},
        {R"({"view":{"center":[1,2],"zoom":24.5}})", 2,
         "Error: the map: the view needs a centre [longitude, latitude] and a zoom from 0 to 24\n"},
        {R"({"basemap":"none"})", 0, ""},
        {R"({"basemap":"None"})", 2, "Error: you cannot use that background map\n"},
        {maps_binary_layers(101), 2, "Error: a map can have at most 100 layers\n"},
        {R"({"layers":[{"id":" a ","type":"geojson","data":{"type":"FeatureCollection","features":[]}},)"
         R"({"id":"a","type":"geojson","data":{"type":"FeatureCollection","features":[]}}]})",
         2, "Error: Two layers use the id \"a\". Give each layer its own id.\n"},
        {maps_binary_layers(3), 0, ""},
    };
    // EXPECT rather than ASSERT lets the remaining cases run after one fails. The error text is
    // compared whole, so an accepted update must also print nothing there.
    for (const auto& c : cases) {
        auto r = update(w, c.body);
        EXPECT_EQ(r.exit, c.exit) << c.body << r.err;
        EXPECT_EQ(r.err, c.err) << c.body;
    }

    // The public link is shown once and only its fingerprint is kept.
    auto shared = f.local("--json action workspaces " + w + " share_public");
    ASSERT_EQ(shared.exit, 0) << shared.err;
    const std::string token = Json::parse(shared.out)["token"];
    // Four characters of prefix and 64 of secret make 68.
    EXPECT_EQ(token.size(), 68u);
    // In LIKE the underscore of the prefix matches any character, which makes the search wider,
    // not narrower, so a count of 0 still proves that the token is not stored.
    EXPECT_EQ(f.sql("select count(*) from docs where data like '%" + token + "%'"), "0\n");
    // The first column is 1 when the fingerprint has no capital letters, the second is its length:
    // a SHA-256 in lower-case hex has 64 characters.
    EXPECT_EQ(f.sql("select json_extract(data, '$.public_token') = lower(json_extract(data, '$.public_token')), "
                    "length(json_extract(data, '$.public_token')) from docs where id = '" + w + "'"),
              "1|64\n");
    // The whole answer is compared, so this also proves that no token comes back the second time;
    // the stored fingerprint cannot be turned back into one.
    EXPECT_EQ(Json::parse(f.local("--json action workspaces " + w + " share_public").out), (Json{{"shared", true}}));
    auto privately = update(w, R"({"sharing":"private"})");
    EXPECT_EQ(privately.exit, 2);
    EXPECT_EQ(privately.err, "Error: this map has a public link; stop sharing it first, then make it private\n");

    auto copy = f.local("--json action workspaces " + w + " duplicate");
    ASSERT_EQ(copy.exit, 0) << copy.err;
    Json copied = Json::parse(copy.out);
    EXPECT_EQ(copied["name"], "Copy of Harbour");
    // The copy is made while the original still has its link, so a link carried over would show
    // here.
    EXPECT_FALSE(copied.contains("public_token"));
    // A chosen name of 250 letters is cut to 200 instead of being refused.
    auto named = f.local("--json action workspaces " + w + " duplicate --set name=" + std::string(250, 'k'));
    ASSERT_EQ(named.exit, 0) << named.err;
    EXPECT_EQ(Json::parse(named.out)["name"], std::string(200, 'k'));

    auto browse = f.local("--json run maps.browse");
    ASSERT_EQ(browse.exit, 0) << browse.err;
    Json cards = Json::parse(browse.out);
    // Three maps exist by now, the original and two copies with other names, so the count is
    // looked up by name and not by position. A missing name would read as 0 and fail against 3.
    std::map<std::string, int> layer_counts;
    for (const auto& card : cards["items"]) layer_counts[card["name"]] = card["layer_count"];
    EXPECT_EQ(layer_counts["Harbour"], 3);
    auto colleagues = f.local("--json run maps.colleagues");
    ASSERT_EQ(colleagues.exit, 0) << colleagues.err;
    EXPECT_EQ(Json::parse(colleagues.out)["items"][0]["name"], "Administrator") << colleagues.out;

    // Building the body with `dump` escapes line breaks, so " \n " arrives as valid JSON and is
    // refused for being blank, not for bad syntax.
    auto comment = [&](const std::string& body) {
        return f.local("--json create workspace_comments --json " + shell_quote(Json{{"workspace", w}, {"body", body}}.dump()));
    };
    EXPECT_EQ(comment(std::string(5001, 'c')).err, "Error: a comment can be at most 5000 characters\n");
    EXPECT_EQ(comment(" \n ").err, "Error: write something before you post\n");
    auto said = comment("Busy port");
    ASSERT_EQ(said.exit, 0) << said.err;
    const std::string cid = Json::parse(said.out)["id"];
    // The map sent here is the one the comment already belongs to: naming the field is enough to
    // be refused, whether or not its value would change.
    auto moved = f.local("--json update workspace_comments " + cid + " --json " + shell_quote(Json{{"workspace", w}}.dump()));
    EXPECT_EQ(moved.err, "Error: a comment cannot be moved to another map\n");
    // A comment keeps its own copy of the map's sensitivity, so raising the map from 0 to 3 has to
    // rewrite the comment's row too.
    ASSERT_EQ(update(w, R"({"sensitivity":3})").exit, 0);
    EXPECT_EQ(f.sql("select json_extract(data, '$.sensitivity') from docs where id = '" + cid + "'"), "3\n");
    // Just one comment was stored, as the two before it were refused; a count of 0 afterwards
    // means that deleting the map removed it.
    auto deleted = f.local("--json delete workspaces " + w + " --yes");
    ASSERT_EQ(deleted.exit, 0) << deleted.err;
    EXPECT_EQ(f.sql("select count(*) from docs where kind='workspace_comments'"), "0\n");

    auto describe = f.local("describe workspaces");
    ASSERT_EQ(describe.exit, 0) << describe.err;
    EXPECT_EQ(testing::describe_section(describe.out, "Fields:"),
              (std::vector<std::string>{"name", "description", "view", "basemap", "layers", "notes", "sharing", "public_token",
                                        "public_shared_by", "shared_with", "tags", "thumbnail", "auto_filters", "auto_run_as",
                                        "auto_models", "archived", "starred_by", "sensitivity"}));
    // Each search starts at the previous hit, so the actions must appear in this order. Once one
    // is missing, `at` is npos and the ones after it fail as well. The line break and two spaces
    // in front keep "star - " from matching inside "unstar - ".
    std::size_t at = 0;
    for (const char* action : {"duplicate - Duplicate.", "share_public - Share with a public link.", "unshare - Stop sharing.",
                               "star - ", "unstar - ", "archive - ", "unarchive - "}) {
        at = describe.out.find(std::string("\n  ") + action, at);
        EXPECT_NE(at, std::string::npos) << action;
    }
    EXPECT_NE(describe.out.find("Up to 100 layers"), std::string::npos);
    EXPECT_NE(describe.out.find("up to 500:"), std::string::npos);
    EXPECT_EQ(testing::describe_section(f.local("describe stories").out, "Fields:"),
              (std::vector<std::string>{"title", "summary", "cover", "workspace", "scenes", "status", "public_token",
                                        "public_shared_by"}));
    EXPECT_EQ(testing::describe_section(f.local("describe workspace_comments").out, "Fields:"),
              (std::vector<std::string>{"workspace", "body", "author", "sensitivity"}));
    EXPECT_EQ(testing::describe_section(f.local("describe world_events").out, "Fields:"),
              (std::vector<std::string>{"title", "category", "severity", "starts_at", "ends_at", "geometry", "summary",
                                        "url", "source_name", "external_id", "tags", "status"}));
    for (const char* command : {"maps.browse", "maps.colleagues", "maps.events"})
        EXPECT_NE(f.local(std::string("describe ") + command).out.find("Needs permission: maps:read"), std::string::npos)
            << command;
}

TEST(MapsBinaryTest, WorldEventsOnTheCommandLine) {
    BinaryFolder f;
    ASSERT_EQ(f.vuo("--data data init").exit, 0);
    auto create = [&](const Json& body) { return f.local("--json create world_events --json " + shell_quote(body.dump())); };
    // The end lies one millisecond before the start, the smallest step these times can express.
    auto early = create({{"title", "Late"}, {"starts_at", "2030-01-01T00:00:00.000Z"}, {"ends_at", "2029-12-31T23:59:59.999Z"}});
    EXPECT_EQ(early.exit, 2);
    EXPECT_EQ(early.err, "Error: An event cannot end before it starts.\n");
    // The starts fall on 1, 2 and 3 January, which makes E2 the newest. The day is built from a
    // single digit, so this pattern holds for at most nine events.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(create({{"title", "E" + std::to_string(i)}, {"starts_at", "2030-01-0" + std::to_string(i + 1)}}).exit, 0);
    auto run = [&](const Json& args) { return f.local("--json run maps.events --json-args " + shell_quote(args.dump())); };
    // A limit of 0 is raised to 1, and the newest event is the one kept. The counts still cover
    // all three events, because the limit cuts the features alone.
    auto one = run({{"limit", 0}});
    ASSERT_EQ(one.exit, 0) << one.err;
    Json answer = Json::parse(one.out);
    EXPECT_EQ(answer["features"].size(), 1u);
    EXPECT_EQ(answer["features"][0]["properties"]["title"], "E2");
    EXPECT_EQ(answer["counts_by_category"], (Json{{"other", 3}}));
    // 2.5 is not rounded to 2 or 3 as a limit should the folder hold more events; here it simply
    // leaves all three in the answer.
    EXPECT_EQ(Json::parse(run({{"limit", 2.5}}).out)["features"].size(), 3u);
    // West 5 lies beyond east 1, so four numbers alone are not enough: their order counts too.
    auto area = run({{"bbox", "5,0,1,1"}});
    EXPECT_EQ(area.exit, 2);
    EXPECT_EQ(area.err, "Error: the area must be four numbers: west, south, east, north\n");
}

TEST(MapsBinaryTest, LimitedTokensOverHttp) {
    BinaryFolder f;
    ASSERT_EQ(f.vuo("--data data init").exit, 0);
    auto made = f.local(R"(--json create workspaces --json '{"name":"Harbour"}')");
    ASSERT_EQ(made.exit, 0) << made.err;
    const std::string w = Json::parse(made.out)["id"];
    // The map was made on the command line before the server starts on the same folder, so the
    // requests below work on a record that the server reads from disk.
    testing::ServedFolder s(f);
    ASSERT_TRUE(s.up()) << s.log();
    std::string admin = testing::sign_in(s.port(), testing::kBinaryAdminEmail, testing::kBinaryAdminPassword);
    ASSERT_FALSE(admin.empty());
    auto call = [&](const std::string& method, const std::string& path, const Json& body, const std::string& token) {
        return testing::http_call(s.port(), testing::HttpCall{method, path, testing::with_token(token), body.dump()});
    };
    // The token is granted everything on workspaces and models, so the refusal that follows comes
    // from its being a limited token and not from a missing permission.
    auto minted = call("POST", "/api/v1/commands/auth.create_token",
                       {{"name", "maps"}, {"perms", {"workspaces:*", "models:*", "maps:read"}}}, admin);
    ASSERT_EQ(minted.status, 200) << minted.body;
    const std::string limited = Json::parse(minted.body)["token"];
    auto refused = call("PATCH", "/api/v1/workspaces/" + w, {{"auto_models", {"m1"}}}, limited);
    EXPECT_EQ(refused.status, 403) << refused.body;
    EXPECT_NE(refused.body.find("models that run by themselves cannot be chosen with a limited access token"), std::string::npos);
    // An empty list chooses no models, so the same token may send it. The answer must still name
    // whom automatic runs act as.
    auto emptied = call("PATCH", "/api/v1/workspaces/" + w, {{"auto_models", Json::array()}}, limited);
    ASSERT_EQ(emptied.status, 200) << emptied.body;
    EXPECT_TRUE(Json::parse(emptied.body).contains("auto_run_as"));
    auto shared = call("POST", "/api/v1/workspaces/" + w + "/actions/share_public", Json::object(), admin);
    ASSERT_EQ(shared.status, 200) << shared.body;
    EXPECT_EQ(Json::parse(shared.body)["token"].get<std::string>().substr(0, 4), "vuo_");
}

}  // namespace
}  // namespace vuo
