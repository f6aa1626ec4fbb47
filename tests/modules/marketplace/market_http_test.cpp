// The marketplace commands over the real server: their descriptions, visitors without a token, the HTTP
// status of each refusal, the installation switch, and cover links served by the download route.
#include <gtest/gtest.h>

#include "kernel/accounts/secrets.h"
#include "kernel/db/database.h"
#include "kernel/engine/create.h"
#include "kernel/engine/engine.h"
#include "kernel/engine/ledger.h"
#include "kernel/json.h"
#include "modules/system/system.h"
#include "tests/surfaces/http/http_client.h"
#include "tests/surfaces/http/server_fixture.h"

namespace vuo {
namespace market_http_test {

using testing::http_call;
using testing::http_get;
using testing::message_of;
using testing::with_token;

// A fresh server per instance, with the administrator signed in. The order of the members matters:
// the port comes from the server, and signing in needs the port. The buyer's token stays empty
// until a test has created that account.
struct Market {
    std::unique_ptr<testing::TestServer> server = testing::start_test_server();
    std::uint16_t port = server->port;
    std::string admin = testing::sign_in(port, kKitAdminEmail, kKitAdminPassword);
    std::string buyer;

    testing::HttpResult call(const std::string& token, const std::string& method, const std::string& path,
                             const std::optional<std::string>& body) {
        std::vector<std::string> headers = {"content-type: application/json"};
        // An empty token sends no authorization header at all, which is how the tests act as a
        // visitor.
        if (!token.empty()) headers.push_back("authorization: Bearer " + token);
        return http_call(port, testing::HttpCall{method, path, headers, body});
    }
    // The command's name goes into the path and its arguments are the whole JSON body. Use this
    // directly when a refusal is expected, since the raw status is kept.
    testing::HttpResult command(const std::string& token, const std::string& name, const Json& args) {
        return call(token, "POST", "/api/v1/commands/" + name, args.dump());
    }
    // For calls that must succeed: anything but 200 fails the test and gives a null value, because
    // the body is parsed only on success.
    Json answer(const std::string& token, const std::string& name, const Json& args) {
        auto r = command(token, name, args);
        EXPECT_EQ(r.status, 200) << name << " " << r.body;
        return r.status == 200 ? Json::parse(r.body) : Json();
    }
    // Creating a document answers 201, not 200. The id comes back, or "" after a failure.
    std::string made(const std::string& token, const std::string& path, const Json& body) {
        auto r = call(token, "POST", path, body.dump());
        EXPECT_EQ(r.status, 201) << path << " " << r.body;
        return r.status == 201 ? Json::parse(r.body).value("id", "") : "";
    }
};

// Compares the describe route's answers with a table. Argument names are compared as ordered
// lists, so moving an argument breaks the test just as removing one does.
TEST(MarketHttpTest, CommandDescriptions) {
    Market m;
    struct Case {
        const char* name;
        const char* title;
        const char* permission;  // null: callable without signing in
        std::vector<std::string> args;
    };
    // The two public commands take the arguments of their signed-in twins without provider: its
    // value is an organisation id, and visitors are not shown those.
    const Case cases[] = {
        {"marketplace.browse", "Browse the marketplace", "marketplace:read",
         {"q", "asset_kind", "category", "featured", "provider", "tag", "sort", "limit", "offset"}},
        {"marketplace.facets", "Marketplace filters", "marketplace:read", {"q", "asset_kind", "featured", "provider", "tag"}},
        {"marketplace.listing", "Show a listing", "marketplace:read", {"id"}},
        {"marketplace.providers", "Providers", "marketplace:read", {}},
        {"marketplace.public_browse", "Browse without signing in", nullptr,
         {"q", "asset_kind", "category", "featured", "tag", "sort", "limit", "offset"}},
        {"marketplace.public_facets", "Marketplace filters without signing in", nullptr,
         {"q", "asset_kind", "featured", "tag"}},
        {"marketplace.request_access", "Ask for access", "marketplace:write", {"listing", "message"}},
        {"marketplace.incoming", "Requests for my listings", "marketplace:write", {"status"}},
        {"marketplace.decide", "Approve or reject a request", "marketplace:write", {"request", "approve", "note"}},
        {"marketplace.cancel_request", "Cancel my request", "marketplace:write", {"request"}},
    };
    for (const Case& c : cases) {
        auto r = http_get(m.port, std::string("/api/v1/describe/") + c.name, with_token(m.admin));
        // Stops here on failure, because the body is parsed next and an error page need not be
        // JSON.
        ASSERT_EQ(r.status, 200) << c.name << " " << r.body;
        Json d = Json::parse(r.body);
        EXPECT_EQ(d["title"], c.title) << c.name;
        EXPECT_EQ(d["public"], c.permission == nullptr) << c.name;
        // A command without a permission must say so with an explicit null, and the public flag
        // above has to agree with it.
        EXPECT_EQ(d["permission"], c.permission ? Json(c.permission) : Json(nullptr)) << c.name;
        std::vector<std::string> names;
        for (const Json& arg : d["args"]) names.push_back(arg["name"]);
        EXPECT_EQ(names, c.args) << c.name;
    }
    Json browse = Json::parse(http_get(m.port, "/api/v1/describe/marketplace.browse", with_token(m.admin)).body);
    EXPECT_EQ(browse["help"], "Public listings from every organization.");
    // The fixed indexes lean on the order checked in the loop: q is 0, provider 4, sort 6, limit 7
    // and offset 8.
    const Json& sort = browse["args"][6];
    EXPECT_EQ(sort["kind"], "enum");
    EXPECT_EQ(sort["values"], Json({"newest", "oldest", "name", "price"}));
    EXPECT_EQ(sort["default"], "newest");
    EXPECT_EQ(sort["help"], "newest, oldest, name or price (cheapest first)");
    EXPECT_EQ(browse["args"][7]["kind"], "int");
    EXPECT_EQ(browse["args"][7]["default"], 20);
    EXPECT_EQ(browse["args"][8]["default"], 0);
    EXPECT_EQ(browse["args"][4]["help"], "The id of the offering organization (see marketplace.facets).");
    Json decide = Json::parse(http_get(m.port, "/api/v1/describe/marketplace.decide", with_token(m.admin)).body);
    // Index 1 is approve and index 2 is note. Approve is required, so a caller has to state the
    // decision.
    EXPECT_EQ(decide["args"][1]["kind"], "bool");
    EXPECT_EQ(decide["args"][1]["required"], true);
    EXPECT_EQ(decide["args"][2]["kind"], "long");
    EXPECT_EQ(decide["help"], "Approving takes the price from the buyer, pays you, and gives the buyer a copy.");
}

// One long story in which later steps need earlier ones: the listings are published before they
// are browsed, the request is made before it is refused and approved, and the public switch is
// turned off last and then back on.
TEST(MarketHttpTest, VisitorsRefusalsAndCovers) {
    Market m;
    ASSERT_FALSE(m.admin.empty());
    // The buyer is created through the API with a known password, because signing in over HTTP
    // needs one.
    const std::string blue = m.made(m.admin, "/api/v1/organizations", {{"name", "Blue Team"}, {"slug", "blue-team"}});
    m.made(m.admin, "/api/v1/users", {{"email", "owner@blue.test"}, {"name", "Blue owner"}, {"password", "a-long-blue-passphrase"},
                                      {"org", blue}, {"roles", {"owner"}}});
    m.buyer = testing::sign_in(m.port, "owner@blue.test", "a-long-blue-passphrase");
    // An empty token would quietly turn every buyer call below into a visitor's call.
    ASSERT_FALSE(m.buyer.empty());

    const std::string roads = m.made(m.admin, "/api/v1/sources", {{"name", "Roads"}});
    const std::string l1 = m.made(m.admin, "/api/v1/listings", {{"title", "Roads"}, {"asset_kind", "source"},
                                                                  {"asset_id", roads}, {"price_credits", 5}});
    const std::string l3 = m.made(m.admin, "/api/v1/listings", {{"title", "Atlas"}, {"asset_kind", "application"},
                                                                  {"link_url", "https://apps.example/atlas"}});
    for (const std::string& id : {l1, l3})
        ASSERT_EQ(m.call(m.admin, "POST", "/api/v1/listings/" + id + "/actions/publish", "{}").status, 200);

    // A 67-byte picture whose type is written in capitals, and an SVG, which is never shown as a cover.
    const std::string png = "\x89PNG\r\n\x1a\n" + std::string(59, 'x');
    // The signature is 8 bytes and the filler 59, which makes 67; a mistyped escape would change
    // the sum.
    ASSERT_EQ(png.size(), 67u);
    auto up = m.call(m.admin, "PUT", "/api/v1/files/upload?name=cover.png&mime=IMAGE/PNG", png);
    ASSERT_EQ(up.status / 100, 2) << up.body;
    // The plus sign is sent as %2B, since a bare one in a query string may be read as a space.
    auto svg = m.call(m.admin, "PUT", "/api/v1/files/upload?name=cover.svg&mime=image/svg%2Bxml", "<svg/>");
    ASSERT_EQ(svg.status / 100, 2) << svg.body;
    ASSERT_EQ(m.call(m.admin, "PATCH", "/api/v1/listings/" + l1, Json{{"cover", Json::parse(up.body)["id"]}}.dump()).status, 200);
    // Setting an SVG as the cover is accepted; it is the browse answer further down that leaves
    // its cover_url null.
    ASSERT_EQ(m.call(m.admin, "PATCH", "/api/v1/listings/" + l3, Json{{"cover", Json::parse(svg.body)["id"]}}.dump()).status, 200);

    Json page = m.answer(m.buyer, "marketplace.browse", Json::object());
    ASSERT_EQ(page["items"].size(), 2u);
    // Picks the items by id, so the test does not depend on the order of two listings published
    // one right after the other.
    const Json& road = page["items"][0]["id"] == l1 ? page["items"][0] : page["items"][1];
    const Json& atlas = page["items"][0]["id"] == l1 ? page["items"][1] : page["items"][0];
    EXPECT_TRUE(atlas["cover_url"].is_null());
    ASSERT_TRUE(road["cover_url"].is_string());
    const std::string link = road["cover_url"];
    ASSERT_EQ(link.rfind("/dl/", 0), 0u);
    auto served = http_get(m.port, link);
    // The link is fetched without a token, and the route returns the uploaded bytes unchanged.
    EXPECT_EQ(served.status, 200);
    EXPECT_EQ(served.body, png);
    // The stored key is "dl:" plus the SHA-256 of the part after "/dl/", not that part itself. For
    // "/dl/abc" the row would be found under the hash of "abc".
    auto kept = db_query_rows(*m.server->kit.engine->db, "SELECT COUNT(*) FROM kv WHERE key = ?1",
                              {"dl:" + sha256_hex(link.substr(4))});
    EXPECT_EQ(std::get<std::int64_t>((*kept)[0][0]), 1);

    // Visitors: no token, no organisation ids.
    Json visitor = m.answer("", "marketplace.public_browse", Json::object());
    // Checked first, because the loop below would pass without testing anything if the marketplace
    // were empty.
    ASSERT_EQ(visitor["total"], 2);
    for (const Json& item : visitor["items"]) {
        EXPECT_FALSE(item["seller"].contains("org"));
        // mine and my_request depend on the caller's organisation, which a visitor does not have.
        EXPECT_FALSE(item.contains("mine") || item.contains("my_request") || item.contains("link_url"));
    }
    EXPECT_FALSE(m.answer("", "marketplace.public_facets", Json::object())["providers"][0].contains("org"));
    EXPECT_EQ(m.command("", "marketplace.browse", Json::object()).status, 401);

    // The cases and decisions below all use this one request. It also sets up "asked again", which
    // is refused only because this one is still pending.
    const std::string request = m.answer(m.buyer, "marketplace.request_access", {{"listing", l1}})["id"];
    struct Case {
        const char* name;
        std::string token;
        const char* command;
        Json args;
        long status;
        const char* message;
    };
    // In the last case the buyer tries to decide a request it made itself. Only the seller can,
    // and the answer is 404 with the wording used for an unknown id, not a permission error.
    const Case cases[] = {
        {"bad sort", m.buyer, "marketplace.browse", {{"sort", "bogus"}}, 400, nullptr},
        {"hidden listing", m.buyer, "marketplace.listing", {{"id", "no-such-listing"}}, 404, "listing not found"},
        {"asked again", m.buyer, "marketplace.request_access", {{"listing", l1}}, 409,
         "Your organization already has a request for this listing."},
        {"another seller's request", m.buyer, "marketplace.decide", {{"request", request}, {"approve", true}}, 404,
         "request not found"},
    };
    for (const Case& c : cases) {
        auto r = m.command(c.token, c.command, c.args);
        EXPECT_EQ(r.status, c.status) << c.name << " " << r.body;
        // A null message means that only the status matters for that case.
        if (c.message) EXPECT_EQ(message_of(r), c.message) << c.name;
    }
    // The price is 5 and the buyer cannot cover it yet. The refusal must leave the request
    // pending, because the same id is approved once 10 credits have been granted.
    auto broke = m.command(m.admin, "marketplace.decide", {{"request", request}, {"approve", true}});
    EXPECT_EQ(broke.status, 402) << broke.body;
    EXPECT_EQ(message_of(broke), "not enough credits");
    ASSERT_TRUE(ledger_grant(kit_admin_context(m.server->kit), blue, 10, "test credits", std::nullopt).ok());
    auto approved = m.command(m.admin, "marketplace.decide", {{"request", request}, {"approve", true}});
    ASSERT_EQ(approved.status, 200) << approved.body;
    EXPECT_EQ(Json::parse(approved.body)["price_paid"], 5.0);
    // A second approval is a conflict, so repeating the call does not charge the buyer again.
    auto twice = m.command(m.admin, "marketplace.decide", {{"request", request}, {"approve", true}});
    EXPECT_EQ(twice.status, 409);
    EXPECT_EQ(message_of(twice), "This request has already been decided.");

    // The installation switch, through the settings route.
    auto setting = installation_setting(kit_admin_context(m.server->kit), "marketplace.public_browse");
    ASSERT_TRUE(setting.ok() && setting->has_value());
    // Settings are patched by document id, so the setting is first looked up by its key.
    const std::string path = "/api/v1/settings/" + (*setting)->id;
    ASSERT_EQ(m.call(m.admin, "PATCH", path, R"({"value": false})").status, 200);
    // The one switch closes both public commands, and they answer 503 rather than 401 or 404.
    for (const char* name : {"marketplace.public_browse", "marketplace.public_facets"}) {
        auto off = m.command("", name, Json::object());
        EXPECT_EQ(off.status, 503) << name;
        EXPECT_EQ(message_of(off), "The marketplace can only be browsed after signing in.");
    }
    ASSERT_EQ(m.call(m.admin, "PATCH", path, R"({"value": true})").status, 200);
    // The change takes hold on the running server, without a restart.
    EXPECT_EQ(m.command("", "marketplace.public_browse", Json::object()).status, 200);
}

}  // namespace market_http_test
}  // namespace vuo
