// The language-model client's pure parts: reading a profile, telling local addresses, writing requests,
// reading replies and the local model choice.
#include <gtest/gtest.h>

#include "modules/assistant/llm.h"

namespace vuo {
namespace llm_wire_test {

// Checks how a stored profile becomes LlmSettings, how settings and a conversation become a
// request body, and how a reply body becomes text, tool calls and a token count. Request tests
// pass their data through llm_settings_from_profile by way of settings_of, then hand the settings
// to build_llm_request or LlmRequestWriter; reply tests start from literal JSON. The tests share
// constants and helpers but no changing state, so their order does not matter. No server is
// started, and the one send_llm_request call has an empty address and must fail.
Document profile(Json data, std::optional<std::string> org = std::nullopt) {
    Document d;
    d.id = "p1";
    d.kind = "llm_profiles";
    d.org = std::move(org);
    d.data = std::move(data);
    return d;
}

// Members in extra replace those of the same name in base. The base is taken by value, so kOpenAi
// stays unchanged between cases.
Json with(Json base, const Json& extra) {
    base.update(extra);
    return base;
}

// The smallest data that yields settings for this provider; members left out take their defaults.
const Json kOpenAi = {{"provider", "openai"}, {"model", "m"}};

TEST(LlmSettingsTest, RefusalsComeInTheirOrder) {
    struct Case {
        const char* name;
        Json data;
        std::string message;
    };
    // The provider is judged before the model: "Anthropic" with a capital and no model reports the
    // missing language model, not the missing model name. A value of the wrong type counts like a
    // missing one, and a model of two spaces counts as blank.
    const Case cases[] = {
        {"offline", {{"provider", "offline"}, {"model", "m"}}, std::string(kNoLanguageModel)},
        {"capital letter, no model", {{"provider", "Anthropic"}}, std::string(kNoLanguageModel)},
        {"no provider, no model", Json::object(), std::string(kNoLanguageModel)},
        {"provider not text", {{"provider", 1}, {"model", "m"}}, std::string(kNoLanguageModel)},
        {"blank model", {{"provider", "openai"}, {"model", "  "}}, std::string(kNoModelName)},
        {"model not text", {{"provider", "anthropic"}, {"model", 5}}, std::string(kNoModelName)},
    };
    for (const Case& c : cases) {
        auto s = llm_settings_from_profile(profile(c.data));
        // Must be an ASSERT, since the next lines read the error, which exists only on failure.
        ASSERT_FALSE(s) << c.name;
        EXPECT_EQ(s.error().kind, ErrorKind::invalid) << c.name;
        EXPECT_EQ(s.error().message, c.message) << c.name;
    }
}

TEST(LlmSettingsTest, MembersFallBackAndClamp) {
    // The spaces around the model name must be trimmed. The organization given here is what makes
    // server_wide false further down.
    auto plain = llm_settings_from_profile(profile({{"provider", "anthropic"}, {"model", " claude "}}, "org-1"));
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->model, "claude");
    EXPECT_EQ(plain->base_url, "https://api.anthropic.com");
    EXPECT_FALSE(plain->api_key);
    EXPECT_DOUBLE_EQ(plain->temperature, 0.2);
    EXPECT_EQ(plain->max_tokens, 4096);
    EXPECT_EQ(plain->timeout_secs, 60u);
    EXPECT_EQ(plain->max_rounds, 40u);
    EXPECT_FALSE(plain->thinking);
    EXPECT_FALSE(plain->server_wide);
    auto openai = llm_settings_from_profile(profile(kOpenAi));
    ASSERT_TRUE(openai);
    EXPECT_EQ(openai->base_url, "https://api.openai.com/v1");
    EXPECT_TRUE(openai->server_wide);

    struct Case {
        const char* name;
        Json extra;
        std::uint64_t timeout, rounds;
    };
    // Whole numbers out of range move to the nearest limit: a wait stays within 5 to 300 seconds,
    // rounds within 1 to 100. So 1 becomes 5 and 1000 becomes 300. Values that cannot be taken as
    // a signed whole number, such as 30.5, text or 18446744073709551615, give the default of 60 or
    // 40 instead of a limit.
    const Case cases[] = {
        {"short wait", {{"timeout_secs", 1}}, 5, 40},
        {"long wait", {{"timeout_secs", 1000}}, 300, 40},
        {"fractional wait", {{"timeout_secs", 30.5}}, 60, 40},
        {"negative wait", {{"timeout_secs", -3}}, 5, 40},
        {"wait past 64 bits", {{"timeout_secs", 18446744073709551615ull}}, 60, 40},
        {"no steps", {{"max_rounds", 0}}, 60, 1},
        {"many steps", {{"max_rounds", 500}}, 60, 100},
        {"steps as text", {{"max_rounds", "x"}}, 60, 40},
    };
    for (const Case& c : cases) {
        auto s = llm_settings_from_profile(profile(with(kOpenAi, c.extra)));
        ASSERT_TRUE(s) << c.name;
        EXPECT_EQ(s->timeout_secs, c.timeout) << c.name;
        EXPECT_EQ(s->max_rounds, c.rounds) << c.name;
    }

    auto rest = llm_settings_from_profile(profile(with(kOpenAi, {{"base_url", "http://h///"},
                                                                  {"temperature", 3.5},
                                                                  {"api_key", ""},
                                                                  {"thinking", "yes"},
                                                                  {"max_tokens", 12}})));
    ASSERT_TRUE(rest);
    EXPECT_EQ(rest->base_url, "http://h");
    EXPECT_DOUBLE_EQ(rest->temperature, 3.5);
    EXPECT_FALSE(rest->api_key);
    EXPECT_FALSE(rest->thinking);
    EXPECT_EQ(rest->max_tokens, 12);
    // An empty address is kept as it is; the provider's default is used when the member is
    // missing, not when it is blank.
    auto empty = llm_settings_from_profile(profile(with(kOpenAi, {{"base_url", ""}})));
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->base_url, "");
    // No host to send to: the call fails before anything leaves.
    EXPECT_EQ(send_llm_request(*empty, Json::object()).failure(), kLlmUnreached);
}

TEST(LlmSettingsTest, LocalAddresses) {
    struct Case {
        const char* address;
        bool local;
    };
    const Case cases[] = {
        {"http://172.15.0.1", false},          {"http://172.32.0.1", false},   {"http://172.20.0.1:8000/v1", true},
        {"http://10.1.2.3", true},             {"http://192.168.0.1", true},   {"http://192.169.0.1", false},
        {"http://127.0.0.1:11434/v1", true},   {"http://localhost", true},     {"https://printer.local/x", true},
        {"http://host.docker.internal", true}, {"http://[::1]:8000", true},    {"http://[fe80::1]", false},
        {"http://169.254.1.1", false},         {"https://api.openai.com", false}, {"localhost:11434", false},
        {"not an address", false},             {"http://local", false},
    };
    for (const Case& c : cases) EXPECT_EQ(is_local_server_url(c.address), c.local) << c.address;
}

// ASSERT macros return without a value, so they cannot be used in a function that returns one. A
// failed read is reported through EXPECT_TRUE, and default settings keep the test from reading a
// missing result.
LlmSettings settings_of(Json data) {
    auto s = llm_settings_from_profile(profile(std::move(data)));
    EXPECT_TRUE(s);
    return s ? *s : LlmSettings{};
}

TEST(LlmRequestTest, AnthropicForm) {
    const std::vector<Json> messages = {{{"role", "user"}, {"content", "hi"}}};
    // The last argument asks for thinking but the profile does not, and no thinking member
    // appears: in this form the profile decides. An empty system text is still sent.
    Json plain = build_llm_request(settings_of({{"provider", "anthropic"}, {"model", "m"}, {"max_tokens", 100}}), "",
                                   messages, {}, true);
    EXPECT_EQ(plain, (Json{{"model", "m"},
                           {"system", ""},
                           {"messages", messages},
                           {"max_tokens", 100},
                           {"cache_control", {{"type", "ephemeral"}}}}));
    // The reverse of the case above: the argument is false, the profile says true, and thinking is
    // sent. The tool's parameters travel under the name input_schema, and a missing description
    // becomes null instead of being left out.
    Json tooled = build_llm_request(settings_of({{"provider", "anthropic"}, {"model", "m"}, {"thinking", true}}), "s",
                                    messages, {{{"name", "vuo_list"}, {"parameters", {{"type", "object"}}}}}, false);
    EXPECT_EQ(tooled["thinking"], (Json{{"type", "adaptive"}}));
    EXPECT_EQ(tooled["tools"], Json::parse(R"([{"name":"vuo_list","description":null,"input_schema":{"type":"object"}}])"));
    EXPECT_FALSE(tooled.contains("temperature"));
}

TEST(LlmRequestTest, OpenAiFormFollowsTheAddress) {
    struct Case {
        const char* name;
        const char* base;
        bool think;
        std::int64_t max_tokens;
        // What must go out, which may exceed max_tokens when a local model is asked to think.
        std::int64_t sent_tokens;
        const char* extra;  // the member added for a local server, or null
    };
    // With thinking off, a local server on port 11434 gets reasoning_effort and any other local
    // address gets chat_template_kwargs; a public address gets neither. With thinking on, no such
    // member is added, but a local server is given at least 8192 tokens: 4096 rises to 8192, while
    // 10000 stays. A public address keeps its 4096.
    const Case cases[] = {
        {"ollama port", "http://localhost:11434/v1", false, 4096, 4096, "reasoning_effort"},
        {"localhost, no port", "http://localhost/v1", false, 4096, 4096, "chat_template_kwargs"},
        {"vllm port", "http://127.0.0.1:8000/v1", false, 4096, 4096, "chat_template_kwargs"},
        {"public", "https://api.example.com/v1", false, 4096, 4096, nullptr},
        {"local thinking raises", "http://127.0.0.1:11434/v1", true, 4096, 8192, nullptr},
        {"local thinking keeps more", "http://127.0.0.1:11434/v1", true, 10000, 10000, nullptr},
        {"public thinking", "https://api.example.com/v1", true, 4096, 4096, nullptr},
    };
    const std::vector<Json> messages = {{{"role", "user"}, {"content", "hi"}}};
    for (const Case& c : cases) {
        // Here the think argument decides, not the profile, whose thinking member is left unset.
        Json r = build_llm_request(
            settings_of({{"provider", "openai"}, {"model", "m"}, {"base_url", c.base}, {"max_tokens", c.max_tokens}}),
            "sys", messages, {}, c.think);
        EXPECT_EQ(r["max_tokens"], c.sent_tokens) << c.name;
        // The null check comes first because building a std::string from a null pointer is
        // undefined. Testing both members against the one expected name also proves that the other
        // is absent.
        EXPECT_EQ(r.contains("reasoning_effort"), c.extra && std::string(c.extra) == "reasoning_effort") << c.name;
        EXPECT_EQ(r.contains("chat_template_kwargs"), c.extra && std::string(c.extra) == "chat_template_kwargs") << c.name;
        if (r.contains("reasoning_effort")) EXPECT_EQ(r["reasoning_effort"], "none");
        if (r.contains("chat_template_kwargs")) EXPECT_EQ(r["chat_template_kwargs"], (Json{{"enable_thinking", false}}));
        // This form has no separate system member, so the instructions become the first message.
        EXPECT_EQ(r["messages"], Json::parse(R"([{"role":"system","content":"sys"},{"role":"user","content":"hi"}])"))
            << c.name;
        EXPECT_EQ(r["temperature"], 0.2) << c.name;
        EXPECT_FALSE(r.contains("tools")) << c.name;
    }
    const Json tool = {{"name", "vuo_get"}, {"description", "d"}, {"parameters", Json::object()}};
    Json tooled = build_llm_request(settings_of(kOpenAi), "", messages, {tool}, false);
    // The tool is nested unchanged under "function", so its parameters keep their name, unlike in
    // the Anthropic form.
    EXPECT_EQ(tooled["tools"], (Json::array({{{"type", "function"}, {"function", tool}}})));
}

// The loop writes each round's body with the instructions and tools written out once; what goes out must be
// exactly the dump of the request build_llm_request makes, whatever the provider, server and messages.
TEST(LlmRequestTest, TheWriterSendsTheBytesOfTheBuiltRequest) {
    // \xc3 opens a two-byte UTF-8 sequence that the following space breaks off, and \xff is not
    // valid in UTF-8 at all. Quotes, backslash and line break need escaping. A writer that joins
    // ready-made pieces must treat these exactly as dump() does.
    const std::string broken = "caf\xc3 \xff and \"quotes\" \\ \n";
    const Json tool = {{"name", "vuo_get"}, {"description", "d " + broken}, {"parameters", {{"type", "object"}}}};
    // An empty list checks that the tools member is left out alike on both sides; the second tool
    // has no parameters, so missing members are compared as well.
    const std::vector<Json> tool_lists[] = {{}, {tool, {{"name", "skill_load"}, {"description", "s"}}}};
    // The empty conversation covers the edge where no message stands between the ready-made parts.
    // The other has a user text, an assistant turn with a call, and the tool's result.
    const std::vector<Json> conversations[] = {
        {},
        {{{"role", "user"}, {"content", "hi " + broken}},
         {{"role", "assistant"}, {"content", ""}, {"tool_calls", Json::array({{{"id", "c1"}, {"type", "function"}}})}},
         {{"role", "tool"}, {"tool_call_id", "c1"}, {"content", "[1,2]"}}},
    };
    // The set covers a public address, a local server on port 11434, another local server with its
    // own temperature, and the Anthropic form with thinking off and on, so the members that depend
    // on provider or address are written too.
    const Json profiles[] = {
        kOpenAi,
        {{"provider", "openai"}, {"model", "m"}, {"base_url", "http://127.0.0.1:11434/v1"}},
        {{"provider", "openai"}, {"model", "m"}, {"base_url", "http://127.0.0.1:8000/v1"}, {"temperature", 0.7}},
        {{"provider", "anthropic"}, {"model", "m"}},
        {{"provider", "anthropic"}, {"model", "m"}, {"thinking", true}, {"max_tokens", 100}},
    };
    for (const Json& data : profiles) {
        const LlmSettings settings = settings_of(data);
        for (const std::string system : {std::string(), "You help. " + broken})
            for (const auto& tools : tool_lists) {
                // One writer serves both conversations and both think values, so a body() call
                // that left something behind for the next would show up as a difference.
                const LlmRequestWriter writer(settings, system, tools);
                // The comparison is between strings, so member order, spacing and escapes count.
                // The replace handler puts U+FFFD in place of broken bytes; with the default
                // handler, dump() would throw on them.
                for (const auto& messages : conversations)
                    for (bool think : {false, true})
                        EXPECT_EQ(writer.body(messages, think),
                                  build_llm_request(settings, system, messages, tools, think)
                                      .dump(-1, ' ', false, Json::error_handler_t::replace))
                            << data.dump() << " tools " << tools.size() << " messages " << messages.size();
            }
    }
}

TEST(LlmReplyTest, AnthropicAnswers) {
    struct Case {
        const char* name;
        const char* body;
        bool readable;
        std::string text;
        std::int64_t tokens;
        bool refused;
    };
    // Texts are joined by a line break and other blocks skipped, so "a", a thinking block and "b"
    // give "a\nb"; a text that is not a string adds no empty line. Tokens are input plus output, 3
    // + 4 = 7, and a count that is not a number adds nothing. Stopping at the token limit is not a
    // refusal. Without a content list the reply is unreadable, while an empty list is fine.
    const Case cases[] = {
        {"empty content", R"({"content":[],"usage":{"input_tokens":3,"output_tokens":4}})", true, "", 7, false},
        {"two texts", R"({"content":[{"type":"text","text":"a"},{"type":"thinking","thinking":"t"},{"type":"text","text":"b"}]})",
         true, "a\nb", 0, false},
        {"text not a string", R"({"content":[{"type":"text","text":5},{"type":"text","text":"b"}]})", true, "b", 0, false},
        {"only input tokens", R"({"content":[],"usage":{"input_tokens":9,"output_tokens":"x"}})", true, "", 9, false},
        {"cut by the limit", R"({"content":[{"type":"text","text":"x"}],"stop_reason":"max_tokens"})", true, "x", 0, false},
        {"refusal", R"({"content":[],"stop_reason":"refusal"})", true, "", 0, true},
        {"content not a list", R"({"content":"text"})", false, "", 0, false},
        {"no content", R"({"id":"x"})", false, "", 0, false},
        {"not an object", R"([1,2])", false, "", 0, false},
    };
    for (const Case& c : cases) {
        auto reply = parse_llm_reply(true, Json::parse(c.body));
        ASSERT_EQ(reply.has_value(), c.readable) << c.name;
        // Unreadable bodies end here: there is no reply to look into, and indexing the array [1,2]
        // by "content" would throw.
        if (!reply) continue;
        EXPECT_EQ(reply->text, c.text) << c.name;
        EXPECT_EQ(reply->tokens, c.tokens) << c.name;
        EXPECT_EQ(reply->refused, c.refused) << c.name;
        // The message is the whole content list, with thinking blocks and calls kept, so it can go
        // back into the conversation.
        EXPECT_EQ(reply->message, Json::parse(c.body)["content"]) << c.name;
    }
    // The last block has no id and no input, and its name is a number. It must still be counted as
    // a call, with empty texts and null arguments, instead of making the whole reply unreadable.
    auto tools = parse_llm_reply(true, Json::parse(R"({"content":[{"type":"text","text":"looking"},
        {"type":"tool_use","id":"t1","name":"vuo_list","input":{"resource":"sources"}},
        {"type":"tool_use","name":7}]})"));
    ASSERT_TRUE(tools);
    ASSERT_EQ(tools->tool_calls.size(), 2u);
    EXPECT_EQ(tools->tool_calls[0].id, "t1");
    EXPECT_EQ(tools->tool_calls[0].name, "vuo_list");
    EXPECT_EQ(tools->tool_calls[0].arguments, (Json{{"resource", "sources"}}));
    EXPECT_EQ(tools->tool_calls[1].id, "");
    EXPECT_EQ(tools->tool_calls[1].name, "");
    EXPECT_TRUE(tools->tool_calls[1].arguments.is_null());
}

// Content is Json, not text, so a case can pass null or a list where a string belongs.
Json openai_answer(const Json& content, const char* finish = "stop") {
    return {{"choices", Json::array({{{"message", {{"role", "assistant"}, {"content", content}}}, {"finish_reason", finish}}})}};
}

TEST(LlmReplyTest, OpenAiAnswersLoseTheirThinking) {
    struct Case {
        const char* name;
        Json content;
        std::string text;
    };
    // Everything from the opening tag to the first closing tag goes, and what remains is trimmed:
    // " Intro <think>x</think> Answer " keeps both inner spaces. With a closing tag alone, all
    // text before it goes. Without a closing tag nothing is cut or trimmed, so an unfinished
    // thought stays visible. Content that is not text reads as empty.
    const Case cases[] = {
        {"think then answer", "<think>plan</think>\n\nHello", "Hello"},
        {"around the block", " Intro <think>x</think> Answer ", "Intro  Answer"},
        {"closing tag only", "half thought</think>Rest", "Rest"},
        {"opening tag only", " <think>never closed ", " <think>never closed "},
        {"second closing tag stays", "<think>a</think>b</think>c", "b</think>c"},
        {"no tags, untrimmed", "  plain  ", "  plain  "},
        {"content not text", Json::array({1}), ""},
        {"content null", nullptr, ""},
    };
    for (const Case& c : cases) {
        auto reply = parse_llm_reply(false, openai_answer(c.content));
        ASSERT_TRUE(reply) << c.name;
        EXPECT_EQ(reply->text, c.text) << c.name;
        // The conversation keeps what the model wrote, thoughts included.
        EXPECT_EQ(reply->message, (Json{{"role", "assistant"}, {"content", c.content}, {"tool_calls", nullptr}})) << c.name;
    }
}

TEST(LlmReplyTest, OpenAiShapesCallsAndTokens) {
    // Arguments are expected as a string holding JSON. The first call has that and is decoded; the
    // second gives an object directly and the third a broken string, and both yield null arguments
    // while the calls themselves are kept.
    const Json body = Json::parse(R"({"choices":[{"finish_reason":"content_filter","message":{"content":null,
        "tool_calls":[{"id":"c1","function":{"name":"vuo_get","arguments":"{\"id\":\"x\"}"}},
                      {"id":"c2","function":{"name":"vuo_list","arguments":{"resource":"sources"}}},
                      {"id":"c3","function":{"name":"vuo_search","arguments":"{not json"}}]}}],
        "usage":{"total_tokens":42}})");
    auto reply = parse_llm_reply(false, body);
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->tool_calls.size(), 3u);
    EXPECT_EQ(reply->tool_calls[0].id, "c1");
    EXPECT_EQ(reply->tool_calls[0].name, "vuo_get");
    EXPECT_EQ(reply->tool_calls[0].arguments, (Json{{"id", "x"}}));
    EXPECT_TRUE(reply->tool_calls[1].arguments.is_null());
    EXPECT_TRUE(reply->tool_calls[2].arguments.is_null());
    EXPECT_EQ(reply->tokens, 42);
    EXPECT_TRUE(reply->refused);
    EXPECT_EQ(reply->text, "");
    // The message holds the calls as received, so the broken argument string is still there even
    // though the decoded call has null.
    EXPECT_EQ(reply->message["tool_calls"], body["choices"][0]["message"]["tool_calls"]);
    EXPECT_TRUE(reply->message["content"].is_null());

    // An answer cut off by its length is not a refusal, and missing usage counts as zero tokens.
    EXPECT_FALSE(parse_llm_reply(false, openai_answer("x", "length"))->refused);
    EXPECT_EQ(parse_llm_reply(false, openai_answer("x"))->tokens, 0);
    EXPECT_FALSE(parse_llm_reply(false, Json::parse(R"({"choices":[]})")));
    EXPECT_FALSE(parse_llm_reply(false, Json::parse(R"({"id":"x"})")));
    EXPECT_FALSE(parse_llm_reply(false, Json::parse(R"("text")")));
    // A first choice without a message still gives a readable, empty reply, whereas an empty
    // choices list is unreadable.
    auto no_message = parse_llm_reply(false, Json::parse(R"({"choices":[7]})"));
    ASSERT_TRUE(no_message);
    EXPECT_EQ(no_message->text, "");
}

TEST(LlmReplyTest, ConversationForms) {
    EXPECT_EQ(Json(history_to_messages({{"user", "a"}, {"assistant", "b"}})),
              Json::parse(R"([{"role":"user","content":"a"},{"role":"assistant","content":"b"}])"));
    const std::vector<ToolResult> results = {{"t1", "done", true}, {"t2", "refused", false}};
    // is_error is written for a failed result alone; a successful one leaves the member out
    // instead of sending false.
    EXPECT_EQ(tool_result_blocks(results),
              Json::parse(R"([{"type":"tool_result","tool_use_id":"t1","content":"done"},
                              {"type":"tool_result","tool_use_id":"t2","content":"refused","is_error":true}])"));
    // Starts with a question already in place to show that results are appended, one message for
    // each, and nothing before them is replaced. This form carries no error mark, so the content
    // has to tell of the failure.
    std::vector<Json> conversation = {{{"role", "user"}, {"content", "q"}}};
    tool_result_messages(results, conversation);
    EXPECT_EQ(Json(conversation), Json::parse(R"([{"role":"user","content":"q"},
        {"role":"tool","tool_call_id":"t1","content":"done"},{"role":"tool","tool_call_id":"t2","content":"refused"}])"));
}

TEST(LocalModelChoiceTest, PicksByFamilyOrWish) {
    struct Case {
        const char* name;
        std::vector<std::string> names;
        std::optional<std::string> wanted;
        bool keep;
        std::optional<std::string> chosen;
    };
    // Without a wish the family order decides, not the list order: mistral wins although gemma2 is
    // listed first, and with no known family the first name is taken. A wish for "mistral" matches
    // "mistral:latest" and is returned as written. A wish that is not listed falls back to the
    // family order, so qwen2.5 beats gemma2, unless keep is true; then it is returned even for an
    // empty list. An empty list otherwise gives nullopt.
    const Case cases[] = {
        {"qwen3 first", {"llama3.2:3b", "qwen3:8b", "phi3"}, std::nullopt, false, "qwen3:8b"},
        {"mistral before gemma", {"gemma2:9b", "mistral:7b"}, std::nullopt, false, "mistral:7b"},
        {"no family", {"deepseek-r1:7b", "starcoder2"}, std::nullopt, false, "deepseek-r1:7b"},
        {"llama3.1 before llama3", {"llama3:8b", "llama3.1:8b"}, std::nullopt, false, "llama3.1:8b"},
        {"wish kept for latest", {"qwen3:8b", "mistral:latest"}, "mistral", false, "mistral"},
        {"wish listed", {"qwen3:8b", "phi3"}, "phi3", false, "phi3"},
        {"wish gone", {"gemma2:9b", "qwen2.5:7b"}, "mistral", false, "qwen2.5:7b"},
        {"wish kept unlisted", {"qwen3:8b"}, "my-model", true, "my-model"},
        {"kept even with no list", {}, "my-model", true, "my-model"},
        {"empty list", {}, std::nullopt, false, std::nullopt},
        {"empty list, wish", {}, "mistral", false, std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(choose_local_model(c.names, c.wanted, c.keep), c.chosen) << c.name;
}

}  // namespace llm_wire_test
}  // namespace vuo
