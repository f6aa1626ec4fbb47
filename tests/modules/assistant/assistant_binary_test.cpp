// Model profiles through the real program: the kind's description, seeding at init from the settings, the
// connection test over HTTP against a loopback stand-in, and the search for a local model at serve start.
#include <gtest/gtest.h>

#include <strings.h>

#include "kernel/json.h"
#include "kernel/testkit/fake_peer.h"
#include "tests/surfaces/cli/binary_support.h"
#include "tests/surfaces/http/http_client.h"
#include "tests/surfaces/http/server_fixture.h"

namespace vuo {
namespace assistant_binary_test {

using testing::BinaryFolder;
using testing::ServedFolder;

// Checks how model profiles are described, seeded, tested and discovered, by running the built
// program and comparing its output, HTTP answers and stored rows. A fake peer on loopback plays
// the model: tests set its reply, trigger a call, then inspect the requests it recorded.
// ServedWithModel bundles folder, peer, server and token for the connection tests. The discovery
// tests instead hold fixed port 11434, where the program looks for a local model, and skip when
// that port is taken. Request counts taken before and after a step show whether the program
// contacted the model at all.
const std::string kProfileRows =
    "select json_extract(data,'$.name'), json_extract(data,'$.provider'), json_extract(data,'$.builtin'), "
    "json_extract(data,'$.default'), json_extract(data,'$.enabled'), org is null from docs where kind='llm_profiles' "
    "order by created_at, rowid";

// HTTP header names ignore case, so the comparison does too, and the first match wins. A missing
// header gives nullopt, which compares unequal to the expected text and fails the check cleanly.
std::optional<std::string> header_of(const RecordedRequest& request, const std::string& name) {
    for (const auto& [n, v] : request.headers)
        if (strcasecmp(n.c_str(), name.c_str()) == 0) return v;
    return std::nullopt;
}

// Repeats init on one folder under changing settings, so each expectation builds on the rows the
// previous run left. The order of the steps matters.
TEST(AssistantBinaryTest, DescribeAndSeeding) {
    BinaryFolder f;
    ASSERT_EQ(f.vuo("--data data init").exit, 0);
    auto described = f.vuo("--data data --json describe llm_profiles");
    ASSERT_EQ(described.exit, 0) << described.err;
    Json kind = Json::parse(described.out);
    EXPECT_EQ(kind["scope"], "shared");
    EXPECT_EQ(kind["group"], "assistant");
    EXPECT_EQ(kind["title"], "Model profiles");
    EXPECT_EQ(kind["singular"], "model profile");
    // Filled side by side in the order the fields are described, so the comparisons below pin the
    // order as well as the contents.
    std::vector<std::string> names, kinds;
    Json defaults = Json::object();
    for (const Json& field : kind["fields"]) {
        names.push_back(field["name"]);
        kinds.push_back(field["kind"]);
        // Fields whose default is null are left out, so the object compared below also proves
        // which fields have no default.
        if (!field["default"].is_null()) defaults[field["name"].get<std::string>()] = field["default"];
        // Holds for every field in turn: builtin must be read-only and all others writable.
        EXPECT_EQ(field["readonly"], field["name"] == "builtin") << field["name"];
        if (field["name"] == "provider") EXPECT_EQ(field["values"], Json::parse(R"(["offline","openai","anthropic"])"));
        if (field["name"] == "ask_before") EXPECT_EQ(field["values"], Json::parse(R"(["big_steps","every_change"])"));
    }
    EXPECT_EQ(names, (std::vector<std::string>{"name", "provider", "base_url", "api_key", "model", "temperature",
                                               "max_tokens", "max_rounds", "thinking", "system_prompt", "allow_writes",
                                               "confirm_writes", "ask_before", "default", "enabled", "timeout_secs",
                                               "builtin"}));
    // Lines up by position with the names above: the fourth entry, secret, belongs to api_key, and
    // the tenth, long, to system_prompt.
    EXPECT_EQ(kinds, (std::vector<std::string>{"text", "enum", "url", "secret", "text", "float", "int", "int", "bool",
                                               "long", "bool", "bool", "enum", "bool", "bool", "int", "bool"}));
    // Twelve of the seventeen fields have a default; name, base_url, api_key, model and
    // system_prompt do not.
    EXPECT_EQ(defaults, Json::parse(R"({"provider":"offline","temperature":0.2,"max_tokens":8192,"max_rounds":40,
        "thinking":false,"allow_writes":false,"confirm_writes":true,"ask_before":"big_steps","default":false,
        "enabled":true,"timeout_secs":60,"builtin":false})"));

    // Columns are name, provider, builtin, default, enabled and whether org is null. SQLite shows
    // true as 1, so this is an enabled built-in default that belongs to no organisation.
    EXPECT_EQ(f.sql(kProfileRows), "Offline helper|offline|1|1|1|1\n");
    // The provider is given in capitals but stored in lower case. The seeded profile takes the
    // default flag, so the offline helper's fourth column drops from 1 to 0.
    ASSERT_EQ(f.vuo("--data data init", "VUO_LLM_PROVIDER=ANTHROPIC VUO_LLM_MODEL=m1 VUO_LLM_KEY=k-1 VUO_LLM_URL=not-a-url").exit, 0);
    EXPECT_EQ(f.sql(kProfileRows), "Offline helper|offline|1|0|1|1\nDefault model|anthropic|1|1|1|1\n");
    // json_type gives SQL null only when the path is absent; a stored JSON null would give the
    // text "null". The final 1 therefore shows that the malformed URL was left out altogether,
    // while model and key were kept.
    EXPECT_EQ(f.sql("select json_extract(data,'$.model') || '|' || json_extract(data,'$.api_key') || '|' || "
                    "(json_type(data,'$.base_url') is null) from docs where json_extract(data,'$.name')='Default model'"),
              "m1|k-1|1\n");
    // Without the settings the seeded row is kept but switched off, and the default flag returns
    // to the offline helper.
    ASSERT_EQ(f.vuo("--data data init").exit, 0);
    EXPECT_EQ(f.sql(kProfileRows), "Offline helper|offline|1|1|1|1\nDefault model|anthropic|1|0|0|1\n");
    // This provider value seeds nothing at init, so the rows stay exactly as they were.
    ASSERT_EQ(f.vuo("--data data init", "VUO_LLM_PROVIDER=ollama").exit, 0);
    EXPECT_EQ(f.sql(kProfileRows), "Offline helper|offline|1|1|1|1\nDefault model|anthropic|1|0|0|1\n");
    // json_each unfolds the perms array, and exists counts a role once however many entries match.
    // A result of 2 means both roles carry the entry.
    EXPECT_EQ(f.sql("select count(*) from docs where kind='roles' and json_extract(data,'$.name') in ('editor','viewer') "
                    "and exists (select 1 from json_each(data,'$.perms') where value = '!llm_profiles:*')"),
              "2\n");
}

// The Default model pointed at a stand-in on loopback: a server-wide profile, so the plain client reaches it.
struct ServedWithModel {
    testing::BinaryFolder folder;
    // Shared with the peer's handler, which copies the current value for each request. Assigning
    // through this pointer changes what the model says next without restarting anything.
    std::shared_ptr<FakeResponse> next = std::make_shared<FakeResponse>(FakeResponse{"application/json", "{}", 200});
    FakePeer peer = serve_fake_peer([n = next](const RecordedRequest&) { return *n; });
    // Declared after folder and peer, so it is destroyed before them and the server never outlives
    // what it depends on.
    std::unique_ptr<ServedFolder> served;
    std::string token;

    // Init runs without model settings and the server gets them afterwards, so the Default model
    // that tests look up comes from seeding at serve start. ASSERT cannot be used in a
    // constructor, so failures here do not stop the test.
    explicit ServedWithModel(const std::string& provider) {
        EXPECT_EQ(folder.vuo("--data data init").exit, 0);
        served = std::make_unique<ServedFolder>(
            folder, "VUO_LLM_PROVIDER=" + provider + " VUO_LLM_MODEL=m1 VUO_LLM_KEY=k-1 VUO_LLM_URL=" + peer.base);
        EXPECT_TRUE(served->up()) << served->log();
        token = testing::sign_in(served->port(), testing::kBinaryAdminEmail, testing::kBinaryAdminPassword);
    }
    std::string profile_id(const std::string& name) const {
        std::string id = folder.sql("select id from docs where kind='llm_profiles' and json_extract(data,'$.name')='" +
                                    name + "'");
        // Cuts the newline that ends the query output. With no matching row the id is simply
        // empty.
        return id.substr(0, id.find('\n'));
    }
    testing::HttpResult post(const std::string& path, const Json& body) const {
        return testing::http_call(served->port(),
                                  testing::HttpCall{"POST", path, {"authorization: Bearer " + token, "content-type: application/json"},
                                                    body.dump()});
    }
    // A status other than 200 gives a null Json, so the caller's comparison fails as well instead
    // of parsing an unexpected body.
    Json test_profile(const std::string& id) const {
        auto r = post("/api/v1/commands/assistant.test_profile", {{"profile", id}});
        EXPECT_EQ(r.status, 200) << r.body;
        return r.status == 200 ? Json::parse(r.body) : Json();
    }
};

TEST(AssistantBinaryTest, TestingTheConfiguredModelOverHttp) {
    ServedWithModel s("anthropic");
    ASSERT_FALSE(s.token.empty());
    const std::string id = s.profile_id("Default model");
    *s.next = FakeResponse{"application/json",
                           R"({"content":[{"type":"text","text":"  OK \n"}],"usage":{"input_tokens":3,"output_tokens":1}})", 200};
    // The blanks and newline around the reply are trimmed: "  OK \n" comes back as "OK".
    EXPECT_EQ(s.test_profile(id), (Json{{"ok", true}, {"answer", "OK"}}));
    auto seen = recorded_requests(s.peer);
    // Exactly one request since the server started, so neither the start nor the sign-in called
    // the model.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].path, "/v1/messages");
    EXPECT_EQ(header_of(seen[0], "content-type"), "application/json");
    EXPECT_EQ(header_of(seen[0], "anthropic-version"), "2023-06-01");
    EXPECT_EQ(header_of(seen[0], "x-api-key"), "k-1");
    EXPECT_EQ(header_of(seen[0], "user-agent"), "vuo-zuzor/0.2.0");
    // Compares the whole body, so an extra key would fail too. max_tokens is the field's default
    // of 8192, and no temperature is sent in this form.
    EXPECT_EQ(Json::parse(seen[0].body), Json::parse(R"({"model":"m1","system":"You are a connection test.",
        "messages":[{"role":"user","content":"Reply with the single word OK."}],"max_tokens":8192,
        "cache_control":{"type":"ephemeral"}})"));

    struct Case {
        const char* name;
        FakeResponse answer;
        Json expected;
    };
    const Case cases[] = {
        {"401", {"application/json", "{}", 401}, {{"ok", false}, {"message", "The language model answered with an error (status 401)."}}},
        {"429", {"application/json", "{}", 429}, {{"ok", false}, {"message", "The language model answered with an error (status 429)."}}},
        {"not json", {"text/plain", "nope", 200}, {{"ok", false}, {"message", "The language model's answer could not be read."}}},
    };
    for (const Case& c : cases) {
        *s.next = c.answer;
        // A failing model is still a successful command: test_profile expects status 200, and the
        // failure travels in the body as ok false.
        EXPECT_EQ(s.test_profile(id), c.expected) << c.name;
    }
    // A snapshot of the count; the offline and organisation checks below must leave it unchanged.
    const std::size_t sent = recorded_requests(s.peer).size();
    EXPECT_EQ(s.test_profile(s.profile_id("Offline helper")), (Json{{"ok", true}, {"answer", "The built-in helper needs no model."}}));
    EXPECT_EQ(recorded_requests(s.peer).size(), sent);
    // Unlike a failing model, an unknown profile is an error of the command itself and answers
    // 404.
    auto unknown = s.post("/api/v1/commands/assistant.test_profile", {{"profile", "nope"}});
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(Json::parse(unknown.body)["error"]["message"], "model profile not found");

    // The key is masked in answers.
    auto got = testing::http_get(s.served->port(), "/api/v1/llm_profiles/" + id, {"authorization: Bearer " + s.token});
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(Json::parse(got.body)["api_key"], "********");
    // An organisation's profile may not reach loopback: nothing is sent.
    auto made = s.post("/api/v1/llm_profiles", {{"name", "org model"}, {"provider", "openai"}, {"model", "m"},
                                                {"base_url", s.peer.base}});
    ASSERT_EQ(made.status, 201) << made.body;
    // The address is the one the Default model has just reached, so the refusal comes from who
    // owns the profile, not from a dead peer. The unchanged count below confirms it.
    EXPECT_EQ(s.test_profile(Json::parse(made.body)["id"]), (Json{{"ok", false}, {"message", "The language model could not be reached."}}));
    EXPECT_EQ(recorded_requests(s.peer).size(), sent);
}

TEST(AssistantBinaryTest, TheOpenAiFormOverHttp) {
    ServedWithModel s("openai");
    *s.next = FakeResponse{"application/json", R"({"choices":[{"message":{"content":"OK"}}]})", 200};
    EXPECT_EQ(s.test_profile(s.profile_id("Default model")), (Json{{"ok", true}, {"answer", "OK"}}));
    auto seen = last_recorded_request(s.peer);
    ASSERT_TRUE(seen);
    // The base address here has no path, so this shows that the program adds just
    // "/chat/completions"; a "/v1" has to be part of the configured address.
    EXPECT_EQ(seen->path, "/chat/completions");
    EXPECT_EQ(header_of(*seen, "authorization"), "Bearer k-1");
    Json body = Json::parse(seen->body);
    // In this form the system text is the first message, not a separate field as in the Anthropic
    // body.
    EXPECT_EQ(body["messages"][0], (Json{{"role", "system"}, {"content", "You are a connection test."}}));
    EXPECT_TRUE(body["temperature"].is_number());
    // Follows from the profile's thinking field, which is false by default.
    EXPECT_EQ(body["chat_template_kwargs"], (Json{{"enable_thinking", false}}));
    // Nothing listening.
    s.peer.stop->store(true);
    // Waits until the peer's thread has really ended before asking again. Joining a thread that is
    // not joinable throws, hence the check.
    if (s.peer.thread.joinable()) s.peer.thread.join();
    EXPECT_EQ(s.test_profile(s.profile_id("Default model")),
              (Json{{"ok", false}, {"message", "The language model could not be reached."}}));
}

TEST(AssistantBinaryTest, ChecksOverHttp) {
    BinaryFolder f;
    ASSERT_EQ(f.vuo("--data data init").exit, 0);
    ServedFolder served(f);
    ASSERT_TRUE(served.up()) << served.log();
    const std::string token = testing::sign_in(served.port(), testing::kBinaryAdminEmail, testing::kBinaryAdminPassword);
    auto post = [&](const Json& body) {
        return testing::http_call(served.port(), testing::HttpCall{"POST", "/api/v1/llm_profiles",
                                                                   {"authorization: Bearer " + token, "content-type: application/json"},
                                                                   body.dump()});
    };
    struct Case {
        Json body;
        long status;
        // Null marks a case that must succeed, so there is no error text to compare.
        const char* message;
    };
    // Limits are probed from just outside: 0 and 32001 against 1 to 32000, and 4 against a minimum
    // of 5. The last case sits on the upper limit, since a temperature of exactly 2 is accepted
    // while 2.5 is not.
    const Case cases[] = {
        {{{"name", "t"}, {"temperature", 2.5}}, 400, "The temperature must be between 0 and 2."},
        {{{"name", "t"}, {"max_tokens", 0}}, 400, "The longest answer must be between 1 and 32000."},
        {{{"name", "t"}, {"max_tokens", 32001}}, 400, "The longest answer must be between 1 and 32000."},
        {{{"name", "t"}, {"max_rounds", 0}}, 400, "The number of steps must be between 1 and 100."},
        {{{"name", "t"}, {"timeout_secs", 4}}, 400, "The waiting time must be between 5 and 300 seconds."},
        {{{"name", "t"}, {"builtin", true}}, 400, "model profile: \"builtin\" is read-only"},
        {{{"name", "t"}, {"temperature", 2}}, 201, nullptr},
    };
    for (const Case& c : cases) {
        auto r = post(c.body);
        EXPECT_EQ(r.status, c.status) << c.body.dump() << r.body;
        if (c.message) EXPECT_EQ(testing::message_of(r), c.message) << c.body.dump();
    }
    std::string offline = f.sql("select id from docs where kind='llm_profiles' and json_extract(data,'$.name')='Offline helper'");
    offline = offline.substr(0, offline.find('\n'));
    // Deleting a built-in profile is refused, yet the PATCH below may switch it off: the guard
    // covers removal, not every change.
    auto gone = testing::http_call(served.port(), testing::HttpCall{"DELETE", "/api/v1/llm_profiles/" + offline,
                                                                    {"authorization: Bearer " + token}});
    EXPECT_EQ(gone.status, 400);
    EXPECT_EQ(testing::message_of(gone), "Built-in profiles cannot be deleted. Turn it off instead.");
    auto off = testing::http_call(served.port(), testing::HttpCall{"PATCH", "/api/v1/llm_profiles/" + offline,
                                                                   {"authorization: Bearer " + token, "content-type: application/json"},
                                                                   R"({"enabled":false})"});
    EXPECT_EQ(off.status, 200) << off.body;
}

// The expected pick, qwen3:8b, is second in the list, so taking the first entry would fail the
// test.
const char* kTags = R"({"models":[{"name":"llama3.2:3b"},{"name":"qwen3:8b"},{"name":"phi3"},{"name":"nomic-embed-text"}]})";

TEST(LocalModelServerBinaryTest, ServeStartFindsTheLocalModel) {
    auto ollama = serve_fake_peer_on(11434, [](const RecordedRequest& r) {
        if (r.path == "/api/tags") return FakeResponse{"application/json", kTags, 200};
        return FakeResponse{"text/plain", "not found", 404};
    });
    // The port cannot be varied, so a machine where something already listens there skips instead
    // of failing.
    if (!ollama) GTEST_SKIP() << "127.0.0.1:11434 is in use";
    const std::string rows = "select json_extract(data,'$.name') || '|' || json_extract(data,'$.default') from docs "
                             "where kind='llm_profiles' order by created_at, rowid";

    // Switched off: nothing is asked and nothing said.
    for (const char* off : {"VUO_LLM_AUTODETECT=' 0 '", "env -u VUO_LLM_AUTODETECT VUO_LLM_PROVIDER=ollama"}) {
        BinaryFolder f;
        ASSERT_EQ(f.vuo("--data data init").exit, 0);
        // The peer is shared by both passes, so the count is compared with its value at the start
        // of this pass, not with zero.
        const std::size_t asked = recorded_requests(*ollama).size();
        {
            ServedFolder served(f, off);
            ASSERT_TRUE(served.up()) << served.log();
            EXPECT_EQ(served.log().find("Assistant:"), std::string::npos) << off;
        }
        // Read after the inner block has destroyed the server object, so requests made during the
        // server's run are included.
        EXPECT_EQ(recorded_requests(*ollama).size(), asked) << off;
        EXPECT_EQ(f.sql(rows), "Offline helper|1\n") << off;
    }

    BinaryFolder f;
    ASSERT_EQ(f.vuo("--data data init").exit, 0);
    // The word false does not switch the search off the way 0 does; the checks below expect the
    // model to be found.
    ServedFolder served(f, "VUO_LLM_AUTODETECT=false");
    ASSERT_TRUE(served.up()) << served.log();
    EXPECT_NE(served.log().find("Assistant: using the local model qwen3:8b.\n"), std::string::npos) << served.log();
    // The found model takes over the default flag, and the offline helper stays but drops to 0.
    EXPECT_EQ(f.sql(rows), "Offline helper|0\nLocal model (Ollama)|1\n");
    // Several values differ from the field defaults: writes are allowed, answers are capped at
    // 4096 instead of 8192, and the wait is 300 seconds, the longest permitted, instead of 60.
    EXPECT_EQ(f.sql("select json_extract(data,'$.base_url') || '|' || json_extract(data,'$.allow_writes') || '|' || "
                    "json_extract(data,'$.confirm_writes') || '|' || json_extract(data,'$.ask_before') || '|' || "
                    "json_extract(data,'$.max_tokens') || '|' || json_extract(data,'$.timeout_secs') || '|' || "
                    "(org is null) from docs where json_extract(data,'$.name')='Local model (Ollama)'"),
              "http://127.0.0.1:11434/v1|1|1|big_steps|4096|300|1\n");
    std::string id = f.sql("select id from docs where json_extract(data,'$.name')='Local model (Ollama)'");
    id = id.substr(0, id.find('\n'));

    const std::string token = testing::sign_in(served.port(), testing::kBinaryAdminEmail, testing::kBinaryAdminPassword);
    auto connected = testing::http_call(served.port(),
                                        testing::HttpCall{"POST", "/api/v1/commands/assistant.connect_local",
                                                          {"authorization: Bearer " + token, "content-type: application/json"}, "{}"});
    ASSERT_EQ(connected.status, 200) << connected.body;
    // Connecting again answers with the id of the profile made at start, and the count of 2 below
    // shows that no second copy was stored.
    EXPECT_EQ(Json::parse(connected.body),
              (Json{{"connected", true}, {"profile", id}, {"name", "Local model (Ollama)"}, {"model", "qwen3:8b"}}));
    EXPECT_EQ(f.sql("select count(*) from docs where kind='llm_profiles'"), "2\n");
}

TEST(LocalModelServerBinaryTest, NoServerMeansNothingSaidOrStored) {
    // Holding the port with something that is no model server keeps the case the same on any machine.
    auto other = serve_fake_peer_on(11434, [](const RecordedRequest&) { return FakeResponse{"text/plain", "hello", 200}; });
    if (!other) GTEST_SKIP() << "127.0.0.1:11434 is in use";
    BinaryFolder f;
    ASSERT_EQ(f.vuo("--data data init").exit, 0);
    // Removes the autodetect variable from the server's environment, so the search runs by
    // default. The recorded request below proves that it did.
    ServedFolder served(f, "env -u VUO_LLM_AUTODETECT");
    ASSERT_TRUE(served.up()) << served.log();
    EXPECT_EQ(served.log().find("Assistant:"), std::string::npos) << served.log();
    // One request is enough: an answer that is no model list ends the search without a retry or a
    // further question to this port.
    EXPECT_EQ(recorded_requests(*other).size(), 1u);
    auto answer = f.local("--json run assistant.connect_local");
    // Finding no server is an ordinary result with exit code 0, told apart by connected being
    // false.
    ASSERT_EQ(answer.exit, 0) << answer.err;
    EXPECT_EQ(Json::parse(answer.out),
              (Json{{"connected", false},
                    {"message", "No model server was found on this computer. Install Ollama, pull a model such as qwen3, and try again."}}));
    // The one row is the offline helper from init, so neither the start nor the command stored a
    // profile.
    EXPECT_EQ(f.sql("select count(*) from docs where kind='llm_profiles'"), "1\n");
}

}  // namespace assistant_binary_test
}  // namespace vuo
