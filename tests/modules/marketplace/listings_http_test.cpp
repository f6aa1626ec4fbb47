// Listings over the real server: the description, refusals with their HTTP status, an action's answer, the
// access requests that POST cannot make, and a cover link served by /dl.
#include <gtest/gtest.h>

#include "kernel/engine/create.h"
#include "kernel/engine/engine.h"
#include "kernel/files/file_store.h"
#include "kernel/json.h"
#include "modules/marketplace/marketplace.h"
#include "tests/surfaces/http/http_client.h"
#include "tests/surfaces/http/server_fixture.h"

namespace vuo {
namespace listings_http_test {

using testing::http_call;
using testing::http_get;
using testing::message_of;
using testing::with_token;

// One signed-in administrator makes the whole journey: read the descriptions, make a source, fail
// to list it in three ways, then list and publish it. The ids come from earlier answers, so the
// order matters. The cover part works directly on the server's own kit and returns to HTTP to
// fetch the link.
TEST(ListingsHttpTest, OverTheServer) {
    auto server = testing::start_test_server();
    const std::uint16_t port = server->port;
    const std::string token = testing::sign_in(port, kKitAdminEmail, kKitAdminPassword);
    ASSERT_FALSE(token.empty());
    // Sends the bearer token and a JSON body with each call. An action that takes no input still
    // gets an empty object.
    auto call = [&](const std::string& method, const std::string& path, const Json& body) {
        return http_call(port, testing::HttpCall{method, path, {"authorization: Bearer " + token, "content-type: application/json"},
                                                 body.dump()});
    };

    auto described = http_get(port, "/api/v1/describe/listings", with_token(token));
    ASSERT_EQ(described.status, 200) << described.body;
    Json kind = Json::parse(described.body);
    EXPECT_EQ(kind["group"], "ai");
    EXPECT_EQ(kind["title"], "Marketplace listings");
    EXPECT_EQ(kind["title_field"], "title");
    EXPECT_EQ(kind["sort"], "created_at");
    EXPECT_EQ(kind["sort_desc"], true);
    // The checks below read fields and actions by position, so a new or moved field changes what
    // index 8 means. The size is asserted first to keep those indexes in range.
    ASSERT_EQ(kind["fields"].size(), 15u);
    EXPECT_EQ(kind["fields"][8]["name"], "price_credits");
    EXPECT_TRUE(kind["fields"][8]["default"].is_number_float());
    // Json compares 0 and 0.0 as equal, so the type and the printed text are what show that the
    // default stays a decimal number over the wire.
    EXPECT_EQ(kind["fields"][8]["default"].dump(), "0.0");
    ASSERT_EQ(kind["actions"].size(), 4u);
    EXPECT_EQ(kind["actions"][3]["title"], "Stop featuring");
    auto requests = http_get(port, "/api/v1/describe/subscription_requests", with_token(token));
    Json req_kind = Json::parse(requests.body);
    EXPECT_EQ(req_kind["can_create"], false);
    EXPECT_EQ(req_kind["can_update"], false);
    EXPECT_EQ(req_kind["can_delete"], true);

    auto roads = call("POST", "/api/v1/sources", {{"name", "Roads"}});
    ASSERT_EQ(roads.status, 201) << roads.body;
    const std::string s = Json::parse(roads.body)["id"];
    struct Case {
        Json body;
        long status;
        std::string message;
    };
    // The first and third bodies name a real source, so the refusal comes from the visibility or
    // the read-only field and not from the item lookup.
    const Case cases[] = {
        {{{"title", "T"}, {"asset_kind", "source"}, {"asset_id", s}, {"visibility", "public"}}, 400,
         "Use Publish to make a listing public."},
        {{{"title", "T"}, {"asset_kind", "source"}, {"asset_id", "missing"}}, 404, "that item was not found in your organization"},
        {{{"title", "T"}, {"asset_kind", "source"}, {"asset_id", s}, {"featured", true}}, 400, "listing: \"featured\" is read-only"},
    };
    for (const Case& c : cases) {
        auto r = call("POST", "/api/v1/listings", c.body);
        EXPECT_EQ(r.status, c.status) << c.body.dump();
        EXPECT_EQ(message_of(r), c.message);
    }
    auto made = call("POST", "/api/v1/listings", {{"title", "Roads"}, {"asset_kind", "source"}, {"asset_id", s}});
    ASSERT_EQ(made.status, 201) << made.body;
    const std::string id = Json::parse(made.body)["id"];
    auto published = call("POST", "/api/v1/listings/" + id + "/actions/publish", Json::object());
    ASSERT_EQ(published.status, 200) << published.body;
    EXPECT_EQ(Json::parse(published.body)["visibility"], "public");
    // The listing named here exists and is public, so the 403 is about the kind of document and
    // not about a bad reference.
    auto refused = call("POST", "/api/v1/subscription_requests", {{"listing", id}});
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(message_of(refused), "Access requests cannot be created this way");

    // A cover link made for a viewer is served by the download route.
    Context admin = kit_admin_context(server->kit);
    // The content starts with a byte that is not valid UTF-8 on its own, so the comparison at the
    // end also shows that the bytes are not altered as text.
    auto cover = store_file_bytes(admin, "cover.png", "image/png", "\x89PNG-bytes", "upload");
    ASSERT_TRUE(cover.ok());
    // Built in memory with just the fields this check needs; the stored listing has no cover.
    Document listing{.id = id, .kind = "listings", .org = server->kit.org,
                     .data = {{"visibility", "public"}, {"cover", cover->id}}};
    // The viewer belongs to an organization other than the listing's, and the listing is public.
    auto link = listing_cover(admin, listing, std::string("another-org"));
    ASSERT_TRUE(link.has_value());
    // Fetched without the bearer token, so the link alone must be enough to get the file.
    auto served = http_get(port, *link);
    EXPECT_EQ(served.status, 200);
    EXPECT_EQ(served.body, "\x89PNG-bytes");
}

}  // namespace listings_http_test
}  // namespace vuo
