// The assistant's tools and chats as people reach them over HTTP: which tools each person is offered, and
// that chats stay private and go away whole.
#include <gtest/gtest.h>

#include "kernel/db/database.h"
#include "kernel/engine/create.h"
#include "kernel/engine/list.h"
#include "modules/assistant/llm.h"
#include "tests/surfaces/http/server_fixture.h"

namespace vuo {
namespace assistant_tools_http_test {

using testing::HttpCall;
using testing::HttpResult;
using testing::http_call;
using testing::with_token;

// One signed-in person. Port and token are bound once, so a test can send the same request as two
// people and compare what they get.
struct Caller {
    std::uint16_t port;
    std::string token;
    HttpResult call(const std::string& method, const std::string& path, const std::optional<std::string>& body = {}) const {
        auto headers = with_token(token);
        // The JSON header goes along only when there is a body, so the GET and DELETE calls below
        // carry just the headers that with_token gives.
        if (body) headers.push_back("content-type: application/json");
        return http_call(port, HttpCall{method, path, headers, body});
    }
};

// Names keep the order of the answer, so comparing with a vector checks the order of the tools as
// well as which ones are there.
std::vector<std::string> tool_names(const Json& answer) {
    std::vector<std::string> names;
    for (const Json& t : answer["tools"]) names.push_back(t["name"]);
    return names;
}

// The order matters, because checks below pick tools by position: 0 is vuo_overview, 2 is vuo_list
// and 7 is vuo_show. The writing tools are appended after these nine, so vuo_create lands at 9,
// vuo_update at 10 and skill_propose at 15.
const std::vector<std::string> kReadTools = {"vuo_overview", "vuo_describe", "vuo_list",  "vuo_get",   "vuo_search",
                                             "vuo_command",  "vuo_wait_job", "vuo_show",  "skill_load"};

TEST(AssistantToolsHttpTest, ToolsFollowTheProfileAndTheRights) {
    auto server = testing::start_test_server();
    TestKit& kit = server->kit;
    Caller admin{server->port, testing::sign_in(server->port, kKitAdminEmail, kKitAdminPassword)};
    Context editor_ctx = kit_user_context(kit, {"editor"});
    Context viewer_ctx = kit_user_context(kit, {"viewer"});
    // The context's actor name doubles as the sign-in name, so a person made inside the kit can
    // also get a token over HTTP.
    Caller editor{server->port, testing::sign_in(server->port, editor_ctx.actor.name, kKitUserPassword)};
    Caller viewer{server->port, testing::sign_in(server->port, viewer_ctx.actor.name, kKitUserPassword)};

    // The Offline helper is the default: reading only.
    auto first = admin.call("POST", "/api/v1/commands/assistant.tools", "{}");
    ASSERT_EQ(first.status, 200) << first.body;
    Json answer = Json::parse(first.body);
    EXPECT_EQ(answer["allow_writes"], false);
    EXPECT_EQ(tool_names(answer), kReadTools);
    // Exactly three members per tool. The checks here read a name, a description and parameters,
    // so any further member that slips into the answer fails.
    for (const Json& t : answer["tools"]) EXPECT_EQ(t.size(), 3u) << t.dump();
    EXPECT_EQ(answer["tools"][0]["parameters"], Json::parse(R"({"properties":{},"required":[],"type":"object"})"));
    EXPECT_EQ(answer["tools"][2]["parameters"], Json::parse(R"({"properties":{"filters":{"type":"object"},
        "limit":{"type":"integer"},"q":{"description":"One or two words to search for.","type":"string"},
        "resource":{"description":"The resource name, for example sources.","type":"string"},
        "sort":{"description":"A field name, with a leading minus for newest first.","type":"string"}},
        "required":["resource"],"type":"object"})"));
    // The order of the parameters is checked on the body text itself. The search starts at the
    // name vuo_list so that the same keys in an earlier tool are not found first, and since that
    // name sits at position 0, the first key has to come after it.
    const std::string raw = first.body.substr(first.body.find("\"vuo_list\""));
    std::size_t last = 0;
    for (const char* key : {"\"filters\"", "\"limit\"", "\"q\"", "\"resource\"", "\"sort\""}) {
        const std::size_t at = raw.find(key);
        EXPECT_LT(last, at) << key;
        last = at;
    }
    EXPECT_EQ(answer["tools"][7]["description"],
              "Opens a page of the app on the person's screen, for example /maps/<id> after you made a map.");

    // The new profile is made the default, so the calls below that send an empty object are
    // answered with it. That is what turns allow_writes from false to true without naming a
    // profile.
    auto made = admin.call("POST", "/api/v1/llm_profiles",
                           R"({"name":"W","provider":"openai","model":"m","allow_writes":true,"default":true,"org":null})");
    ASSERT_EQ(made.status, 201) << made.body;
    const std::string profile_id = Json::parse(made.body)["id"];

    std::vector<std::string> all = kReadTools;
    for (const char* n : {"vuo_create", "vuo_update", "vuo_delete", "vuo_action", "vuo_start_job", "memory_save",
                          "skill_propose"})
        all.push_back(n);
    struct Row {
        const Caller* who;
        std::size_t tools;
    };
    // The viewer still gets nine tools under a profile that allows writes: allow_writes follows
    // the profile, while the list also follows the person's rights. The shorter list must be an
    // exact front part of the full one.
    for (const Row& row : {Row{&admin, 16}, Row{&editor, 16}, Row{&viewer, 9}}) {
        auto r = row.who->call("POST", "/api/v1/commands/assistant.tools", "{}");
        ASSERT_EQ(r.status, 200) << r.body;
        Json a = Json::parse(r.body);
        EXPECT_EQ(a["allow_writes"], true);
        std::vector<std::string> names = tool_names(a);
        EXPECT_EQ(names, std::vector<std::string>(all.begin(), all.begin() + static_cast<long>(row.tools)));
        // Positions 9 to 15 exist only in the full list of 16; the viewer's list ends at position
        // 8.
        if (row.tools == 16) {
            EXPECT_EQ(a["tools"][10]["parameters"]["required"], Json::parse(R"(["resource","id","data"])"));
            EXPECT_EQ(a["tools"][15]["parameters"]["required"], Json::parse(R"(["name","description","steps"])"));
            EXPECT_EQ(a["tools"][9]["parameters"]["properties"]["resource"], Json::parse(R"({"type":"string"})"));
        }
    }

    // An id that matches nothing gives 404, a profile that exists but is turned off gives 400.
    // Turning it off has to come after the loop above, which needs it as the working default.
    auto missing = admin.call("POST", "/api/v1/commands/assistant.tools", R"({"profile":"nope"})");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(testing::message_of(missing), "There is no model profile with that id.");
    ASSERT_EQ(admin.call("PATCH", "/api/v1/llm_profiles/" + profile_id, R"({"enabled":false})").status, 200);
    auto off = admin.call("POST", "/api/v1/commands/assistant.tools", Json{{"profile", profile_id}}.dump());
    EXPECT_EQ(off.status, 400);
    EXPECT_EQ(testing::message_of(off), "This model profile is turned off. Pick another one, or ask an administrator.");
}

TEST(AssistantToolsHttpTest, ChatsArePrivateAndGoWhole) {
    auto server = testing::start_test_server();
    TestKit& kit = server->kit;
    Caller admin{server->port, testing::sign_in(server->port, kKitAdminEmail, kKitAdminPassword)};
    // This is the same admin who signed in over HTTP, seen from inside the process. Its user_id
    // shows below whom a new chat belongs to.
    Context admin_ctx = kit_admin_context(kit);
    Context editor_ctx = kit_user_context(kit, {"editor"});
    Caller editor{server->port, testing::sign_in(server->port, editor_ctx.actor.name, kKitUserPassword)};

    // The owner is taken from the caller. A body that names another user is refused outright and
    // not quietly ignored.
    auto foreign_user = admin.call("POST", "/api/v1/conversations", R"({"title":"x","user":"u"})");
    EXPECT_EQ(foreign_user.status, 400);
    EXPECT_EQ(testing::message_of(foreign_user), "conversation: \"user\" is read-only");
    auto made = admin.call("POST", "/api/v1/conversations", R"({"title":"x"})");
    ASSERT_EQ(made.status, 201) << made.body;
    Json chat = Json::parse(made.body);
    const std::string id = chat["id"];
    EXPECT_EQ(chat["user"], *admin_ctx.actor.user_id);
    EXPECT_EQ(chat["message_count"], 0);
    EXPECT_EQ(chat["pinned"], false);
    EXPECT_EQ(chat["archived"], false);
    // A chat without messages leaves the field out altogether; it is not sent as null.
    EXPECT_FALSE(chat.contains("last_message_at"));

    // The answer is 404 and not 403, so another person's chat looks as if it did not exist. The
    // list agrees: it succeeds and is empty.
    EXPECT_EQ(editor.call("GET", "/api/v1/conversations/" + id).status, 404);
    auto editor_list = editor.call("GET", "/api/v1/conversations");
    ASSERT_EQ(editor_list.status, 200);
    EXPECT_TRUE(Json::parse(editor_list.body)["items"].empty());

    // Messages are written by the assistant only.
    auto create = admin.call("POST", "/api/v1/chat_messages", "{}");
    EXPECT_EQ(create.status, 403);
    EXPECT_EQ(testing::message_of(create), "Chat messages cannot be created this way");
    for (const char* at : {"2025-01-01T00:00:00.000Z", "2025-01-01T00:00:00.001Z"}) {
        // HTTP refuses to create messages, so the rows are written straight into the engine with a
        // system context that acts for the admin. Both carry the conversation and the user, and
        // their times differ by one millisecond.
        auto row = create_doc(system_for(admin_ctx, kit.org, admin_ctx.actor.user_id), "chat_messages",
                              Json{{"conversation", id}, {"user", *admin_ctx.actor.user_id}, {"role", "user"},
                                   {"content", "hi"}, {"at", at}});
        ASSERT_TRUE(row) << row.error().message;
    }
    auto listed = admin.call("GET", "/api/v1/chat_messages?conversation=" + id);
    ASSERT_EQ(listed.status, 200);
    Json items = Json::parse(listed.body)["items"];
    ASSERT_EQ(items.size(), 2u);
    // Knowing the conversation id is not enough: the query that gives the admin two rows gives the
    // editor none.
    EXPECT_TRUE(Json::parse(editor.call("GET", "/api/v1/chat_messages?conversation=" + id).body)["items"].empty());
    const std::string message_id = items[0]["id"];
    // The admin owns this message and can read it, so the refusals here come from the kind of
    // write and not from missing access.
    auto patched = admin.call("PATCH", "/api/v1/chat_messages/" + message_id, R"({"content":"x"})");
    EXPECT_EQ(testing::message_of(patched), "Chat messages cannot be changed this way");
    auto removed = admin.call("DELETE", "/api/v1/chat_messages/" + message_id);
    EXPECT_EQ(testing::message_of(removed), "Chat messages cannot be deleted this way");

    auto described = admin.call("GET", "/api/v1/describe/chat_messages");
    ASSERT_EQ(described.status, 200);
    Json fields = Json::parse(described.body)["fields"];
    std::vector<std::string> names;
    for (const Json& f : fields) {
        names.push_back(f["name"]);
        if (f["name"] == "status")
            EXPECT_EQ(f["values"], Json::parse(R"(["working","stopping","done","stopped","failed","deciding"])")) << f.dump();
    }
    // The whole list is compared in order, so adding, removing or moving a field of chat_messages
    // means changing this test too.
    EXPECT_EQ(names, (std::vector<std::string>{"conversation", "user", "role", "content", "tool_calls", "status", "tokens",
                                               "error", "at"}));

    auto deleted = admin.call("DELETE", "/api/v1/conversations/" + id);
    ASSERT_EQ(deleted.status, 200) << deleted.body;
    EXPECT_EQ(Json::parse(deleted.body)["deleted"], true);
    // Looking in the engine directly tells rows that are gone from rows that are merely hidden
    // from a caller. The limit of 10 is above the two rows made here, so either one left behind
    // would show.
    auto left = find_docs_by_field(*kit.engine, "chat_messages", "conversation", id, 10);
    ASSERT_TRUE(left);
    EXPECT_TRUE(left->empty());
}

}  // namespace assistant_tools_http_test
}  // namespace vuo
