// One model call against a loopback stand-in: what goes out, how each answer and failure comes back, and
// which addresses a profile may reach.
#include <gtest/gtest.h>

#include <strings.h>

#include <memory>
#include <mutex>

#include "kernel/net/outside_url.h"
#include "kernel/net/private_urls.h"
#include "kernel/testkit/fake_peer.h"
#include "modules/assistant/llm.h"
#include "tests/surfaces/http/server_fixture.h"

namespace vuo {
namespace llm_client_test {

// Sends real HTTP calls from test_llm_profile and send_llm_request to a fake server on this
// machine, then checks the returned text against the requests that server recorded. A test usually
// sets the next answer through ModelStandIn, builds a document with profile(), makes the call and
// reads the recorded headers with header_of, which ignores the case of names and returns the first
// match or nullopt. Where nothing may be sent, the recorded requests must not grow. The address
// tests also change global state, the private-address override and the name resolver, so they hold
// an AddressRules object.
std::optional<std::string> header_of(const RecordedRequest& request, const std::string& name) {
    for (const auto& [n, v] : request.headers)
        if (strcasecmp(n.c_str(), name.c_str()) == 0) return v;
    return std::nullopt;
}

// An OpenAI-compatible answer whose message says `content`.
std::string chat_answer(const std::string& content) {
    // Going through Json and dump() escapes quotes and control characters in the content. The
    // answer has no finish_reason and no usage, so the client must accept a reply without them.
    Json message = Json::object();
    message["content"] = content;
    Json choice = Json::object();
    choice["message"] = message;
    Json body = Json::object();
    body["choices"] = Json::array({choice});
    return body.dump();
}

// Leaving org out makes a profile for the whole server; a value such as "org-1" makes it one
// organization's profile, which may reach fewer addresses.
Document profile(Json data, std::optional<std::string> org = std::nullopt) {
    Document d;
    d.id = "p1";
    d.kind = "llm_profiles";
    d.org = std::move(org);
    d.data = std::move(data);
    return d;
}

// A stand-in whose next answer each test sets.
struct ModelStandIn {
    // The handler inside peer holds its own copies of these two pointers, so the data lives as
    // long as either side needs it. Both must stay declared before peer: members are initialized
    // in declaration order, and the captures read them.
    std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
    std::shared_ptr<FakeResponse> next = std::make_shared<FakeResponse>(FakeResponse{"application/json", "{}", 200});
    FakePeer peer = serve_fake_peer([m = mutex, n = next](const RecordedRequest&) {
        // The response is copied out under the lock, so a later answer() cannot change it halfway
        // through the read.
        std::lock_guard<std::mutex> g(*m);
        return *n;
    });
    // The answer stays in place until the next call, so several requests in one test may receive
    // the same one.
    void answer(std::uint16_t status, std::string body) {
        std::lock_guard<std::mutex> g(*mutex);
        *next = FakeResponse{"application/json", std::move(body), status};
    }
};

TEST(LlmClientTest, AnthropicRequestOnTheWire) {
    ModelStandIn s;
    s.answer(200, R"({"content":[{"type":"text","text":"  OK \n"}],"usage":{"input_tokens":3,"output_tokens":1}})");
    // The base address ends in a slash on purpose: joining must still give /v1/messages, without a
    // doubled slash. The spaces and line break around OK in the answer must be trimmed away.
    ProfileTest test = test_llm_profile(profile(
        {{"provider", "anthropic"}, {"model", "m1"}, {"api_key", "k-1"}, {"max_tokens", 8192}, {"base_url", s.peer.base + "/"}}));
    EXPECT_TRUE(test.ok);
    EXPECT_EQ(test.text, "OK");
    auto seen = recorded_requests(s.peer);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].path, "/v1/messages");
    EXPECT_EQ(header_of(seen[0], "content-type"), "application/json");
    EXPECT_EQ(header_of(seen[0], "anthropic-version"), "2023-06-01");
    EXPECT_EQ(header_of(seen[0], "x-api-key"), "k-1");
    EXPECT_EQ(header_of(seen[0], "user-agent"), "vuo-zuzor/0.2.0");
    EXPECT_FALSE(header_of(seen[0], "authorization"));
    // Comparing parsed values ignores member order but not additional members, so a temperature,
    // tools or thinking member would fail here.
    EXPECT_EQ(Json::parse(seen[0].body), Json::parse(R"({"model":"m1","system":"You are a connection test.",
        "messages":[{"role":"user","content":"Reply with the single word OK."}],"max_tokens":8192,
        "cache_control":{"type":"ephemeral"}})"));

    // Without a key no credential goes out, but the version still does.
    EXPECT_TRUE(test_llm_profile(profile({{"provider", "anthropic"}, {"model", "m1"}, {"api_key", ""}, {"base_url", s.peer.base}})).ok);
    seen = recorded_requests(s.peer);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_FALSE(header_of(seen[1], "x-api-key"));
    EXPECT_EQ(header_of(seen[1], "anthropic-version"), "2023-06-01");
}

TEST(LlmClientTest, OpenAiRequestOnTheWire) {
    ModelStandIn s;
    // The reasoning block must be gone from the returned text, leaving just OK.
    s.answer(200, R"({"choices":[{"message":{"content":"<think>hm</think>OK"}}]})");
    ProfileTest test = test_llm_profile(
        profile({{"provider", "openai"}, {"model", "qwen3"}, {"api_key", "k-1"}, {"base_url", s.peer.base}}));
    EXPECT_TRUE(test.ok);
    EXPECT_EQ(test.text, "OK");
    auto seen = last_recorded_request(s.peer);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->path, "/chat/completions");
    EXPECT_EQ(header_of(*seen, "authorization"), "Bearer k-1");
    EXPECT_FALSE(header_of(*seen, "anthropic-version"));
    Json body = Json::parse(seen->body);
    EXPECT_EQ(body["messages"][0], (Json{{"role", "system"}, {"content", "You are a connection test."}}));
    EXPECT_EQ(body["temperature"], 0.2);
    EXPECT_EQ(body["chat_template_kwargs"], (Json{{"enable_thinking", false}}));
    EXPECT_FALSE(body.contains("tools"));
}

TEST(LlmClientTest, AnswersAndFailuresAsTexts) {
    ModelStandIn s;
    // The multi-byte letters start after 190 plain ones, well beyond the cut, so this text tests
    // length alone.
    const std::string long_text = std::string(190, 'a') + "ääää" + "bbbbbb";
    struct Case {
        const char* name;
        std::uint16_t status;
        std::string body;
        bool ok;
        std::string text;
    };
    // A status outside success decides the text before the body matters: 429 with "slow down"
    // reports the status, not the body. Successful answers are cut to 80 characters, not bytes: 78
    // letters plus "äöü" make 81 characters, so "äö" stays and "ü" goes. A refusal still counts as
    // a working connection, hence ok with an empty text.
    const Case cases[] = {
        {"unauthorized", 401, R"({"error":"bad key"})", false, llm_status_failure(401)},
        {"too many", 429, "slow down", false, "The language model answered with an error (status 429)."},
        {"not json", 200, "nope", false, std::string(kLlmUnreadable)},
        {"wrong shape", 200, R"({"choices":[]})", false, std::string(kLlmUnreadable)},
        {"refusal keeps its text", 200, R"({"choices":[{"message":{"content":""},"finish_reason":"content_filter"}]})",
         true, ""},
        {"long answer cut", 200, chat_answer(long_text), true,
         std::string(80, 'a')},
        {"non-ascii counted as one", 200,
         chat_answer(std::string(78, 'a') + "äöü"), true,
         std::string(78, 'a') + "äö"},
    };
    const Document p = profile({{"provider", "openai"}, {"model", "m"}, {"base_url", s.peer.base}});
    for (const Case& c : cases) {
        s.answer(c.status, c.body);
        ProfileTest test = test_llm_profile(p);
        EXPECT_EQ(test.ok, c.ok) << c.name;
        EXPECT_EQ(test.text, c.text) << c.name;
    }
    // Nothing listening.
    const std::uint16_t closed = testing::free_port();
    EXPECT_EQ(test_llm_profile(profile({{"provider", "openai"}, {"model", "m"},
                                        {"base_url", "http://127.0.0.1:" + std::to_string(closed)}}))
                  .text,
              kLlmUnreached);
    // No model: nothing is sent.
    const std::size_t before = recorded_requests(s.peer).size();
    EXPECT_EQ(test_llm_profile(profile({{"provider", "offline"}, {"base_url", s.peer.base}})).text, kNoLanguageModel);
    EXPECT_EQ(recorded_requests(s.peer).size(), before);
}

TEST(LlmClientTest, ASlowModelEndsAtTheTimeOut) {
    FakePeer slow = serve_fake_peer(sleeping_response(std::chrono::milliseconds(6500), json_response(Json::object())));
    LlmAnswer answer = send_llm_request(
        *llm_settings_from_profile(profile({{"provider", "openai"}, {"model", "m"}, {"base_url", slow.base}, {"timeout_secs", 5}})),
        Json::object());
    EXPECT_FALSE(answer);
    EXPECT_EQ(answer.failure(), kLlmUnreached);
}

// Restores the private-address override and the name resolver however the test ends.
struct AddressRules {
    // Stays default-constructed unless the test stores what set_name_resolver returned.
    NameResolver previous;
    ~AddressRules() {
        // The override is set to true whatever it was before, so tests that need it false must set
        // that themselves.
        set_private_urls_override(true);
        set_name_resolver(previous);
    }
};

TEST(LlmClientTest, AnOrganizationsProfileStaysOutsideThePrivateNetwork) {
    ModelStandIn s;
    s.answer(200, R"({"choices":[{"message":{"content":"OK"}}]})");
    AddressRules restore;
    set_private_urls_override(false);
    // Both calls use the same data, so the organization is the one difference that can explain the
    // two outcomes.
    const Json data = {{"provider", "openai"}, {"model", "m"}, {"base_url", s.peer.base}};
    EXPECT_EQ(test_llm_profile(profile(data, "org-1")).text, kLlmUnreached);
    EXPECT_TRUE(recorded_requests(s.peer).empty());
    // The same address in a profile for the whole server is the operator's own choice.
    EXPECT_TRUE(test_llm_profile(profile(data)).ok);
    // Exactly one request in total: the refused call added none, the server-wide call added one.
    EXPECT_EQ(recorded_requests(s.peer).size(), 1u);
}

TEST(LlmClientTest, AKeyTravelsOnlyOverHttpsOrInside) {
    ModelStandIn s;
    s.answer(200, R"({"choices":[{"message":{"content":"OK"}}]})");
    AddressRules restore;
    restore.previous = set_name_resolver([](const std::string& host, std::uint16_t) -> std::optional<std::vector<IpAddress>> {
        if (host != "models.example.test") return std::nullopt;
        return std::vector<IpAddress>{*parse_ip("127.0.0.1")};
    });
    // Keeps the colon: a base ending in ":4321" gives ":4321", ready to append to the host name.
    const std::string port = s.peer.base.substr(s.peer.base.rfind(':'));
    const std::string outside = "http://models.example.test" + port;
    struct Case {
        const char* name;
        Json data;
        bool sent;
        std::string text;
    };
    const Case cases[] = {
        {"key over http to a public name", {{"api_key", "k"}, {"base_url", outside}}, false, std::string(kLlmKeyNeedsHttps)},
        {"no key", {{"base_url", outside}}, true, "OK"},
        {"key to this computer", {{"api_key", "k"}, {"base_url", s.peer.base}}, true, "OK"},
    };
    for (const Case& c : cases) {
        Json data = {{"provider", "openai"}, {"model", "m"}};
        data.update(c.data);
        // Counted afresh for each case, since requests from earlier cases stay in the list.
        const std::size_t before = recorded_requests(s.peer).size();
        ProfileTest test = test_llm_profile(profile(data, "org-1"));
        EXPECT_EQ(test.text, c.text) << c.name;
        EXPECT_EQ(recorded_requests(s.peer).size(), before + (c.sent ? 1 : 0)) << c.name;
    }
}

}  // namespace llm_client_test
}  // namespace vuo
