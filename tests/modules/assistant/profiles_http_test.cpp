// Who may reach model profiles over HTTP: editors not at all, organisation owners only their own.
#include <gtest/gtest.h>

#include "modules/assistant/llm.h"
#include "tests/surfaces/http/server_fixture.h"

namespace vuo {
namespace profiles_http_test {

using testing::HttpCall;
using testing::http_call;
using testing::with_token;

// The two sides of one rule: an editor is refused even the list, while an organisation owner may
// list and create but not touch what is shared. Both go through a real sign-in, so an empty token
// stops the test before its requests mean anything.
TEST(ModelProfileHttpTest, EditorsAndOwners) {
    auto server = testing::start_test_server();
    TestKit& kit = server->kit;
    Context editor = kit_user_context(kit, {"editor"});
    Context owner = kit_org_context(kit, "Owners");
    const std::string editor_token = testing::sign_in(server->port, editor.actor.name, kKitUserPassword);
    const std::string owner_token = testing::sign_in(server->port, owner.actor.name, kKitUserPassword);
    ASSERT_FALSE(editor_token.empty());
    ASSERT_FALSE(owner_token.empty());

    EXPECT_EQ(testing::http_get(server->port, "/api/v1/llm_profiles", with_token(editor_token)).status, 403);
    EXPECT_EQ(testing::http_get(server->port, "/api/v1/llm_profiles", with_token(owner_token)).status, 200);

    auto headers = with_token(owner_token);
    headers.push_back("content-type: application/json");
    // The explicit null organisation asks for a shared profile, which is refused with 403 rather
    // than quietly turned into one of the owner's own.
    auto shared = http_call(server->port, HttpCall{"POST", "/api/v1/llm_profiles", headers, R"({"name":"x","org":null})"});
    EXPECT_EQ(shared.status, 403);
    EXPECT_EQ(testing::message_of(shared), "only a system administrator can choose the organization");
    auto offline = find_builtin_profile(*kit.engine, kOfflineHelper);
    // Two layers to check before the id is read: the lookup succeeded, and it found a profile.
    ASSERT_TRUE(offline && *offline);
    auto changed = http_call(server->port,
                             HttpCall{"PATCH", "/api/v1/llm_profiles/" + (*offline)->id, headers, R"({"enabled":false})"});
    EXPECT_EQ(changed.status, 403);
    EXPECT_EQ(testing::message_of(changed), "this model profile is shared and read-only for your organization");
    auto own = http_call(server->port, HttpCall{"POST", "/api/v1/llm_profiles", headers,
                                                R"({"name":"mine","api_key":"secret-1","default":true})"});
    ASSERT_EQ(own.status, 201) << own.body;
    // The key sent as "secret-1" comes back as eight asterisks, even in the answer to the request
    // that set it.
    EXPECT_EQ(Json::parse(own.body)["api_key"], "********");
}

}  // namespace profiles_http_test
}  // namespace vuo
