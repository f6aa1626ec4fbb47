// Keys inside map server addresses, on the real server: only those who may change a server read them.
#include <gtest/gtest.h>

#include "kernel/db/database.h"
#include "kernel/engine/access.h"
#include "kernel/engine/create.h"
#include "kernel/engine/list.h"
#include "kernel/engine/write.h"
#include "tests/surfaces/http/server_fixture.h"

namespace vuo {
namespace {

// Starts a real server with an organisation's owner and a viewer, stores a map server whose
// address carries a key, and reads it back over HTTP as both. The owner gets the address whole,
// while the viewer gets it with the key's value masked, in the single read and in the list alike.
// The same row and tokens then serve the write-back and built-in cases, so the steps build on one
// another. The last step reads the history rows to see that the key was not copied there.
const char* const kKeyedUrl = "https://tiles.example.org/{z}/{x}/{y}.png?access_token=sk-123&style=dark";
// Just the value of access_token gives way to asterisks. The parameter's name and style=dark after
// it stay, so comparing the whole address also catches masking too much.
const char* const kMaskedUrl = "https://tiles.example.org/{z}/{x}/{y}.png?access_token=********&style=dark";

// Requests need a token, which a Context does not give, so this signs in over HTTP with the email
// on the person's user row. The Context must have a user_id and the user must still have the kit
// password.
std::string keys_token(testing::TestServer& s, const Context& person) {
    auto user = load_doc(*s.kit.engine, "users", *person.actor.user_id);
    std::string email = (**user).data["email"];
    return testing::sign_in(s.port, email, kKitUserPassword);
}

TEST(MapServerKeysTest, ReadersWhoMayNotChangeTheServerSeeNoKey) {
    auto s = testing::start_test_server();
    TestKit& kit = s->kit;
    Context owner = kit_org_context(kit, "Keyed Org");
    Context viewer = create_test_user(kit.engine, *owner.actor.org_id, {"viewer"});
    auto server = create_doc(owner, "map_servers", Json{{"name", "Keyed"}, {"url", kKeyedUrl}});
    ASSERT_TRUE(server.ok()) << server.error().message;
    EXPECT_EQ(server->data["url"], kKeyedUrl);

    std::string owner_token = keys_token(*s, owner);
    std::string viewer_token = keys_token(*s, viewer);
    ASSERT_FALSE(owner_token.empty());
    ASSERT_FALSE(viewer_token.empty());
    const std::string path = "/api/v1/map_servers/" + server->id;

    auto as_owner = testing::http_get(s->port, path, testing::with_token(owner_token));
    ASSERT_EQ(as_owner.status, 200) << as_owner.body;
    EXPECT_EQ(Json::parse(as_owner.body)["url"], kKeyedUrl);
    // The viewer still gets 200: the row stays readable and the key alone is covered.
    auto as_viewer = testing::http_get(s->port, path, testing::with_token(viewer_token));
    ASSERT_EQ(as_viewer.status, 200) << as_viewer.body;
    EXPECT_EQ(Json::parse(as_viewer.body)["url"], kMaskedUrl);
    auto listed = testing::http_get(s->port, "/api/v1/map_servers", testing::with_token(viewer_token));
    ASSERT_EQ(listed.status, 200) << listed.body;
    // Without this flag, a page that lacks the row would pass with nothing compared.
    bool seen = false;
    Json page = Json::parse(listed.body);
    for (const auto& item : page["items"])
        if (item["id"] == server->id) {
            seen = true;
            EXPECT_EQ(item["url"], kMaskedUrl);
        }
    EXPECT_TRUE(seen);

    // No probing the key through filters or the order.
    ListQuery by_url;
    by_url.filters.push_back(ListFilter{"url", FilterOp::eq, Json("x")});
    EXPECT_EQ(list_docs(viewer, "map_servers", by_url).error().message, "you cannot filter by url: it is a secret");
    ListQuery sorted;
    sorted.sort = "url";
    EXPECT_EQ(list_docs(viewer, "map_servers", sorted).error().message, "you cannot sort by url: it is a secret");

    // Given back as read, the masked address is refused rather than stored.
    auto patched = testing::http_call(s->port, testing::HttpCall{"PATCH", path, testing::with_token(owner_token),
                                                                 Json{{"url", kMaskedUrl}}.dump()});
    EXPECT_EQ(patched.status, 400) << patched.body;
    EXPECT_EQ(testing::message_of(patched),
              "The map server address still holds a hidden key (********). Type the key again.");

    // A built-in server only a system administrator may change: its key stays hidden from an owner.
    auto shared = create_doc(kit_system_context(kit), "map_servers",
                             Json{{"name", "Shared"}, {"url", "https://s.example.org/{z}/{x}/{y}.png?key=k-9"}});
    ASSERT_TRUE(shared.ok()) << shared.error().message;
    // This is the same owner token that read sk-123 in full above; the right to change the
    // particular row decides, not the role by itself.
    auto shared_owner = testing::http_get(s->port, "/api/v1/map_servers/" + shared->id, testing::with_token(owner_token));
    EXPECT_EQ(Json::parse(shared_owner.body)["url"], "https://s.example.org/{z}/{x}/{y}.png?key=********");
    EXPECT_EQ(doc_json(kit_admin_context(kit), "map_servers", *shared)["url"],
              "https://s.example.org/{z}/{x}/{y}.png?key=k-9");

    auto history = db_query_rows(*kit.engine->db, "SELECT data FROM docs WHERE kind = 'history'", {});
    ASSERT_TRUE(history.ok());
    // The rows come straight from the docs table, past the masking that readers get.
    for (const auto& row : *history) EXPECT_EQ(std::get<std::string>(row[0]).find("sk-123"), std::string::npos);
}

}  // namespace
}  // namespace vuo
