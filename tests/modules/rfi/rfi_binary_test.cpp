// Targets and requests through the real `vuo serve` on a loopback port: stored fields read with sqlite3,
// distances beside Python's own arithmetic, and two answers racing with curl.
#include <gtest/gtest.h>

#include <memory>

#include "kernel/json.h"
#include "tests/support/process.h"
#include "tests/surfaces/cli/binary_support.h"
#include "tests/surfaces/http/http_client.h"
#include "tests/surfaces/http/server_fixture.h"

namespace vuo {
namespace {

using testing::HttpResult;

// Members are destroyed in reverse order, so the server goes before the folder it was started on;
// keep served declared after folder. The strings a, b and c hold sign-in tokens, the _id strings
// hold user ids. The fourth person has an id but no token, because that account gets disabled.
struct RfiServer {
    testing::BinaryFolder folder;
    std::unique_ptr<testing::ServedFolder> served;
    std::string admin, a, b, c;
    std::string a_id, b_id, c_id, d_id;

    // Without a body the request carries none at all, which differs from passing an empty object,
    // sent as "{}".
    HttpResult call(const std::string& method, const std::string& path, const std::string& token,
                    const std::optional<Json>& body = std::nullopt) const {
        return testing::http_call(served->port(), testing::HttpCall{method, path, testing::with_token(token),
                                                                    body ? std::optional<std::string>(body->dump()) : std::nullopt});
    }
    // The default for args is an empty object, so an action without arguments still posts a JSON
    // body.
    HttpResult act(const std::string& token, const std::string& kind, const std::string& id, const std::string& action,
                   const Json& args = Json::object()) const {
        return call("POST", "/api/v1/" + kind + "/" + id + "/actions/" + action, token, args);
    }
    HttpResult command(const std::string& token, const std::string& name, const Json& args) const {
        return call("POST", "/api/v1/commands/" + name, token, args);
    }
};

// Parsing runs with exceptions off: a reply that is not JSON becomes a discarded value, which then
// fails a comparison instead of throwing out of the test.
Json body_json(const HttpResult& r) { return Json::parse(r.body, nullptr, false); }

// The message has to match word for word, so a refusal for some other reason with the same status
// does not pass.
void expect_refusal(const HttpResult& r, long status, const std::string& message) {
    EXPECT_EQ(r.status, status) << r.body;
    EXPECT_EQ(testing::message_of(r), message);
}

// Returns null when the data folder cannot be set up or the server does not come up, so callers
// must check the pointer before using it. The folder has to be initialised before the server
// starts on it. EXPECT is used here because the ASSERT macros return without a value and do not
// compile in a function that returns one.
std::unique_ptr<RfiServer> start_rfi_server() {
    auto s = std::make_unique<RfiServer>();
    if (s->folder.vuo("--data data init").exit != 0) return nullptr;
    s->served = std::make_unique<testing::ServedFolder>(s->folder);
    if (!s->served->up()) {
        ADD_FAILURE() << s->served->log();
        return nullptr;
    }
    s->admin = testing::sign_in(s->served->port(), testing::kBinaryAdminEmail, testing::kBinaryAdminPassword);
    // The role can read everything and write requests and targets, but has no delete permission.
    // That is why closing a request further down rests on being the person who asked.
    auto role = s->call("POST", "/api/v1/roles", s->admin,
                        Json{{"name", "asker"}, {"perms", {"*:read", "rfis:write", "targets:write"}}});
    EXPECT_EQ(role.status, 201) << role.body;
    // Creates the account as admin, then signs in as that person. The token comes back through the
    // parameter and the user id as the result.
    auto person = [&](const std::string& who, std::string& token) {
        const std::string email = who + "@example.test", password = "password-of-" + who;
        auto made = s->call("POST", "/api/v1/users", s->admin,
                            Json{{"email", email}, {"name", who}, {"password", password}, {"roles", {"asker"}}});
        EXPECT_EQ(made.status, 201) << made.body;
        token = testing::sign_in(s->served->port(), email, password);
        return body_json(made).value("id", "");
    };
    s->a_id = person("a", s->a);
    s->b_id = person("b", s->b);
    s->c_id = person("c", s->c);
    std::string unused;
    s->d_id = person("d", unused);
    // Disabling comes last because person() signs in as part of its work. The account then serves
    // as someone a request must not be assigned to.
    EXPECT_EQ(s->call("POST", "/api/v1/users/" + s->d_id + "/actions/disable", s->admin, Json::object()).status, 200);
    return s;
}

// The distance Python computes from the written-out formulas, rounded to three decimals.
double python_distance(const std::string& expression) {
    // The formulas are written a second time in another language, so a mistake in the C++ code is
    // not repeated in the expected value. hav is the haversine distance between two points. seg
    // scales degrees to kilometres on a flat plane around the first point, then finds the nearest
    // spot on the segment; t is clamped to 0..1 to stay between the ends, and m is 0 when both
    // ends coincide.
    const std::string program =
        "import math\n"
        "k = math.pi / 180\n"
        "def hav(l1, p1, l2, p2):\n"
        "    a = math.sin((p2 * k - p1 * k) * 0.5) ** 2\n"
        "    b = math.sin((l2 - l1) * k * 0.5) ** 2 * math.cos(p2 * k) * math.cos(p1 * k)\n"
        "    return math.asin(math.sqrt(a + b)) * 12742.0176\n"
        "def seg(l0, p0, x1, y1, x2, y2):\n"
        "    kx = 111.32 * math.cos(p0 * k)\n"
        "    ax, ay = (x1 - l0) * kx, (y1 - p0) * 111.32\n"
        "    bx, by = (x2 - l0) * kx - ax, (y2 - p0) * 111.32 - ay\n"
        "    m = bx * bx + by * by\n"
        "    t = 0 if m == 0 else min(1, max(0, (-ax * bx - ay * by) / m))\n"
        "    return math.hypot(ax + bx * t, ay + by * t)\n"
        "print(round(" + expression + ", 3))\n";
    // Quoting makes the whole program a single shell argument, so its line breaks and parentheses
    // reach Python untouched.
    auto r = testing::run_shell("python3 -c " + testing::shell_quote(program));
    EXPECT_EQ(r.exit, 0) << r.err;
    return std::stod(r.out);
}

TEST(RfiBinaryTest, TargetsKeepTheirBoundsAndAreFoundByDistance) {
    auto s = start_rfi_server();
    ASSERT_TRUE(s);
    // The outer ring spans 0 to 2 by 0 to 1, and the second ring is a hole inside it, which must
    // not affect the bounds.
    const Json depot = Json::parse(R"({"name":"Depot","geometry":{"type":"Polygon","coordinates":[[[0,0],[2,0],[2,1],[0,1],[0,0]],[[0.5,0.2],[0.6,0.2],[0.6,0.3],[0.5,0.3],[0.5,0.2]]]}})");
    auto made = s->call("POST", "/api/v1/targets", s->a, depot);
    ASSERT_EQ(made.status, 201) << made.body;
    const std::string id = body_json(made)["id"];
    // The row is read from the database file to see what was stored, not what the API shows. In
    // SQL, joining with NULL gives NULL, so one missing field would blank the whole line.
    const std::string row = "SELECT json_extract(data, '$.minx') || ',' || json_extract(data, '$.miny') || ',' || "
                            "json_extract(data, '$.maxx') || ',' || json_extract(data, '$.maxy') || ',' || "
                            "json_extract(data, '$.priority') || ',' || json_extract(data, '$.status') FROM docs WHERE id = '" + id + "'";
    EXPECT_EQ(s->folder.sql(row), "0.0,0.0,2.0,1.0,normal,active\n");
    // Clearing the geometry must take the derived bounds with it. It also leaves Depot without a
    // place, so it does not turn up in the distance search below.
    EXPECT_EQ(s->call("PATCH", "/api/v1/targets/" + id, s->a, Json{{"geometry", nullptr}}).status, 200);
    EXPECT_EQ(s->folder.sql("SELECT count(*) FROM docs WHERE id = '" + id + "' AND json_extract(data, '$.minx') IS NULL"), "1\n");
    expect_refusal(s->call("POST", "/api/v1/targets", s->a, Json{{"name", "X"}, {"minx", 1}}), 400,
                   "target: \"minx\" is read-only");
    expect_refusal(s->call("POST", "/api/v1/targets", s->a,
                           Json{{"name", "X"}, {"geometry", {{"type", "FeatureCollection"}, {"features", Json::array()}}}}),
                   400, "the geometry must be a point, line or polygon, not a Feature");
    auto watched = s->act(s->a, "targets", id, "watch");
    EXPECT_EQ(watched.status, 200);
    EXPECT_EQ(body_json(watched), Json({{"status", "watching"}}));

    // This square contains the origin, where the search starts, so its distance is 0 and not the
    // way to its edge.
    const Json around = Json::parse(R"({"type":"Polygon","coordinates":[[[-0.5,-0.5],[0.5,-0.5],[0.5,0.5],[-0.5,0.5],[-0.5,-0.5]]]})");
    const Json line = Json::parse(R"({"type":"LineString","coordinates":[[-1,1],[1,1]]})");
    // The creation order differs from the order by distance, so the answer cannot match by luck.
    // Bare has no geometry and is left out, which makes the count 3.
    for (const Json& body : {Json{{"name", "Line"}, {"geometry", line}},
                             Json{{"name", "East"}, {"geometry", {{"type", "Point"}, {"coordinates", {1, 0}}}}},
                             Json{{"name", "Around"}, {"geometry", around}}, Json{{"name", "Bare"}}})
        ASSERT_EQ(s->call("POST", "/api/v1/targets", s->a, body).status, 201);
    auto near = s->command(s->a, "targets.near", {{"lon", 0}, {"lat", 0}, {"radius_km", 200}});
    ASSERT_EQ(near.status, 200) << near.body;
    Json answer = body_json(near);
    ASSERT_EQ(answer["count"], 3);
    EXPECT_EQ(answer["items"][0]["name"], "Around");
    EXPECT_EQ(answer["items"][0]["distance_km"], 0);
    EXPECT_EQ(answer["items"][1]["name"], "East");
    // Both sides are rounded to three decimals, so exact equality is meant. One degree along the
    // equator gives about 111.195 km.
    EXPECT_EQ(answer["items"][1]["distance_km"].get<double>(), python_distance("hav(0, 0, 1, 0)"));
    EXPECT_EQ(answer["items"][2]["name"], "Line");
    // The ends lie at -1 and 1 degrees east on latitude 1, so t is 0.5 and the nearest spot is the
    // middle, 111.32 km away. That puts Line just behind East; measuring to an end point would
    // give a much larger figure.
    EXPECT_EQ(answer["items"][2]["distance_km"].get<double>(), python_distance("seg(0, 0, -1, 1, 1, 1)"));
    // This and the next call go just beyond the upper limits of 180 degrees and 500 km.
    expect_refusal(s->command(s->a, "targets.near", {{"lon", 180.5}, {"lat", 0}, {"radius_km", 1}}), 400,
                   "the longitude must be a number from -180 to 180");
    expect_refusal(s->command(s->a, "targets.near", {{"lon", 0}, {"lat", 0}, {"radius_km", 500.1}}), 400,
                   "the radius in km must be a number from 0.01 to 500");
}

TEST(RfiBinaryTest, TwoAnswersAtOnceLeaveExactlyOneWinner) {
    auto s = start_rfi_server();
    ASSERT_TRUE(s);
    auto asked = s->call("POST", "/api/v1/rfis", s->a, Json{{"title", "Where"}, {"question", "What is at the depot?"}});
    ASSERT_EQ(asked.status, 201) << asked.body;
    const std::string rfi = body_json(asked)["id"];
    // The requester was not part of the request body; the server fills it in from the signed-in
    // person.
    EXPECT_EQ(s->folder.sql("SELECT json_extract(data, '$.status') || ',' || json_extract(data, '$.requester') FROM docs WHERE id = '" + rfi + "'"),
              "open," + s->a_id + "\n");
    // The fourth person's account was disabled during setup.
    expect_refusal(s->act(s->a, "rfis", rfi, "assign", {{"user", s->d_id}}), 400,
                   "choose an active person from your own organization");
    auto assigned = s->act(s->a, "rfis", rfi, "assign", {{"user", s->b_id}});
    ASSERT_EQ(assigned.status, 200) << assigned.body;
    EXPECT_EQ(body_json(assigned), Json({{"assignee", s->b_id}, {"status", "assigned"}}));
    expect_refusal(s->act(s->c, "rfis", rfi, "answer", {{"answer", "x"}}), 403,
                   "only the person this request is assigned to can answer it");

    const std::string url = s->served->url() + "/api/v1/rfis/" + rfi + "/actions/answer";
    // Builds a command that prints just the HTTP status and a line break. Token, body and address
    // are quoted, since the JSON holds double quotes the shell would otherwise strip.
    auto curl = [&](const char* text) {
        return "curl -s -o /dev/null -w '%{http_code}\\n' -X POST -H 'Content-Type: application/json' -H " +
               testing::shell_quote("Authorization: Bearer " + s->b) + " --data " +
               testing::shell_quote(Json{{"answer", text}}.dump()) + " " + testing::shell_quote(url);
    };
    // Both calls run in the background and wait holds the subshell until they are done. Either may
    // win, so sorting puts 200 before 409 and makes the output the same in both cases.
    auto both = testing::run_shell("(" + curl("first") + " & " + curl("second") + " & wait) | sort");
    EXPECT_EQ(both.out, "200\n409\n") << both.err;
    expect_refusal(s->act(s->b, "rfis", rfi, "answer", {{"answer", "third"}}), 409,
                   "this request is already answered or closed");
    // One notification proves that the losing answer had no side effect, which its status code
    // alone would not show.
    EXPECT_EQ(s->folder.sql("SELECT count(*) FROM docs WHERE kind = 'notifications' AND json_extract(data, '$.user') = '" +
                            s->a_id + "' AND json_extract(data, '$.title') = 'Your request was answered: Where'"),
              "1\n");

    // The text is the same as the stored question; naming the field is enough to be refused.
    expect_refusal(s->call("PATCH", "/api/v1/rfis/" + rfi, s->a, Json{{"question", "What is at the depot?"}}), 409,
                   "the question, target and area cannot change once the request has been answered");
    auto closed = s->act(s->a, "rfis", rfi, "close");
    EXPECT_EQ(closed.status, 200) << closed.body;
    expect_refusal(s->act(s->a, "rfis", rfi, "close"), 409, "this request is already closed");
    // The request is still assigned to this person, but being closed takes it off the list.
    auto mine = s->command(s->b, "rfis.mine", {{"role", "assigned"}});
    ASSERT_EQ(mine.status, 200) << mine.body;
    EXPECT_EQ(body_json(mine), Json({{"count", 0}, {"items", Json::array()}}));
}

}  // namespace
}  // namespace vuo
