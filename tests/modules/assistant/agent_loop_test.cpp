// The tool-using loop against a scripted model on loopback, in both wire forms: when it ends, how it nudges,
// what it sends again and how it shortens older results.
#include <gtest/gtest.h>

#include <atomic>
#include <map>

#include "kernel/testkit/testkit.h"
#include "kernel/text.h"
#include "modules/assistant/llm.h"
#include "modules/assistant/steps.h"
#include "modules/assistant/tools.h"

namespace vuo {
namespace agent_loop_test {

// Runs run_agent_loop and the tool functions around it against canned model replies from a local
// fake peer, then checks the outcome, the recorded steps and the requests the peer received. Each
// script is a list built by reply() and served by scripted(), so what the loop makes of one reply
// shows in the request that follows. Loop bundles a test kit, an admin context and the
// ToolRunState that a run fills, so a case that counts steps starts with a new Loop. Both nudge
// texts must match the loop's wording to the letter, because they are compared with what it sent.
constexpr const char* kCarryOn = "Carry on: make the next call with a tool now, or say plainly that you cannot do it.";
constexpr const char* kEmptyNudge = "Your last answer was empty. Make the next call with a tool now, or answer in words.";

struct Call {
    std::string id;
    std::string name;
    Json args;
};

// One reply of the model in the protocol's own form.
Json reply(bool anthropic, const std::string& text, const std::vector<Call>& calls = {}, const char* ending = nullptr) {
    // The token counts agree across the forms: 2 input plus 3 output here, a total of 5 below.
    // That lets a test expect one figure per reply whichever protocol it uses.
    if (anthropic) {
        Json content = Json::array();
        // Empty text adds no block, so an empty reply has an empty content array here; the OpenAI
        // form carries an empty string instead.
        if (!text.empty()) content.push_back({{"type", "text"}, {"text", text}});
        for (const Call& c : calls) content.push_back({{"type", "tool_use"}, {"id", c.id}, {"name", c.name}, {"input", c.args}});
        Json body{{"content", content}, {"usage", {{"input_tokens", 2}, {"output_tokens", 3}}}};
        if (ending) body["stop_reason"] = ending;
        return body;
    }
    Json message{{"role", "assistant"}, {"content", text}};
    if (!calls.empty()) {
        Json list = Json::array();
        // The arguments travel as JSON text inside a string here, while the Anthropic input above
        // is a plain object.
        for (const Call& c : calls)
            list.push_back({{"id", c.id}, {"type", "function"}, {"function", {{"name", c.name}, {"arguments", c.args.dump()}}}});
        message["tool_calls"] = list;
    }
    Json choice{{"message", message}};
    if (ending) choice["finish_reason"] = ending;
    return Json{{"choices", Json::array({choice})}, {"usage", {{"total_tokens", 5}}}};
}

// Answers the n-th request with the n-th reply (the last one again after the end).
FakePeer scripted(std::vector<Json> replies) {
    // The counter is shared and atomic because the handler outlives this function and requests may
    // be served on another thread.
    auto count = std::make_shared<std::atomic<std::size_t>>(0);
    return serve_fake_peer([replies = std::move(replies), count](const RecordedRequest&) {
        // With two replies, requests 0, 1 and 2 get replies 0, 1 and 1. The list must hold at
        // least one reply, since size() - 1 would wrap on an empty one.
        const std::size_t n = std::min(count->fetch_add(1), replies.size() - 1);
        return FakeResponse{"application/json", replies[n].dump(), 200};
    });
}

LlmSettings settings_for(const FakePeer& peer, bool anthropic) {
    LlmSettings s;
    s.provider = anthropic ? LlmProvider::anthropic : LlmProvider::openai;
    s.base_url = peer.base;
    s.model = "m";
    s.max_tokens = 100;
    // Well above the longest script here, which takes eight requests, so the round limit matters
    // just where a case lowers it.
    s.max_rounds = 20;
    s.server_wide = true;
    return s;
}

Json body_of(const RecordedRequest& r) { return Json::parse(r.body); }

// The tool results of one request by call id.
std::map<std::string, std::string> results_of(const Json& body) {
    // Reads both forms: OpenAI-compatible results are messages with the role "tool", Anthropic
    // results are tool_result blocks inside a message's content array. Every message needs a role
    // and a content key, because a const Json cannot insert a missing one.
    std::map<std::string, std::string> out;
    for (const Json& m : body["messages"]) {
        if (m["role"] == "tool") out[m["tool_call_id"]] = m["content"];
        if (m["content"].is_array())
            for (const Json& b : m["content"])
                if (b.value("type", "") == "tool_result") out[b["tool_use_id"]] = b["content"];
    }
    return out;
}

struct Loop {
    // The kit comes before admin, which is built from it when the members are initialised in this
    // order.
    TestKit kit = start_test_kit();
    Context admin = kit_admin_context(kit);
    ToolRunState state;
    int progress_calls = 0;

    AgentRun run(const LlmSettings& s, const std::string& question = "Question?") {
        return run_agent_loop(admin, s, "system text", {{"user", question}}, false, state,
                              [this](const std::vector<Json>&) { ++progress_calls; });
    }
};

// Asks for a workspace that does not exist, so the step fails; a failed step is what brings on the
// carry-on nudge.
const Call kFailing{"f1", "vuo_get", {{"resource", "workspaces"}, {"id", "missing"}}};
const Call kShow{"s1", "vuo_show", {{"path", "/"}}};

TEST(AgentLoopTest, HowTheLoopEnds) {
    for (bool anthropic : {false, true}) {
        SCOPED_TRACE(anthropic ? "anthropic" : "openai");
        {
            Loop l;
            // The text is "never" because the stop check is already true before the first request:
            // no tokens are spent and the peer records nothing.
            FakePeer peer = scripted({reply(anthropic, "never")});
            l.state.stop_check = [] { return true; };
            AgentRun r = l.run(settings_for(peer, anthropic));
            ASSERT_TRUE(r);
            EXPECT_EQ(r.outcome().text, "Stopped, as you asked. Tell me if I should carry on.");
            EXPECT_EQ(r.outcome().tokens, 0);
            EXPECT_TRUE(r.outcome().stopped);
            EXPECT_TRUE(recorded_requests(peer).empty());
        }
        {
            Loop l;
            FakePeer peer = scripted({reply(anthropic, "", {kShow})});
            LlmSettings s = settings_for(peer, anthropic);
            // The one allowed round goes to the tool call, which is still carried out and reported
            // as progress. Running out of rounds is a normal outcome with stopped false, not a
            // failure.
            s.max_rounds = 1;
            AgentRun r = l.run(s);
            ASSERT_TRUE(r);
            EXPECT_EQ(r.outcome().text, "I stopped after 1 steps without finishing. Tell me to carry on, or ask for a smaller part.");
            EXPECT_FALSE(r.outcome().stopped);
            EXPECT_EQ(l.progress_calls, 1);
            EXPECT_EQ(l.state.steps.size(), 1u);
        }
        {
            Loop l;
            FakePeer peer = scripted({reply(anthropic, "  Hello \n")});
            AgentRun r = l.run(settings_for(peer, anthropic));
            ASSERT_TRUE(r);
            // The answer comes back with its spaces and line break, untrimmed.
            EXPECT_EQ(r.outcome().text, "  Hello \n");
            EXPECT_EQ(r.outcome().tokens, 5);
            EXPECT_EQ(recorded_requests(peer).size(), 1u);
        }
        {
            Loop l;
            // The text is empty, so the ending alone has to tell a refusal from an empty answer,
            // which would be nudged instead.
            FakePeer peer = scripted({reply(anthropic, "", {}, anthropic ? "refusal" : "content_filter")});
            AgentRun r = l.run(settings_for(peer, anthropic));
            ASSERT_FALSE(r);
            EXPECT_EQ(r.failure(), "The model declined to help with this request.");
        }
    }
}

TEST(AgentLoopTest, CarryOnOnceAndPendingChanges) {
    Loop l;
    // The first text follows a failed step and is nudged. The second follows a failed step too,
    // but the nudge is spent, so it ends the run after four replies of 5 tokens, 20 in all.
    FakePeer peer = scripted({reply(false, "", {kFailing}), reply(false, "I cannot."),
                              reply(false, "", {{"f2", "vuo_get", {{"resource", "workspaces"}, {"id", "other"}}}}),
                              reply(false, "Still cannot.")});
    AgentRun r = l.run(settings_for(peer, false));
    ASSERT_TRUE(r);
    EXPECT_EQ(r.outcome().text, "Still cannot.");
    EXPECT_EQ(r.outcome().tokens, 20);
    auto seen = recorded_requests(peer);
    ASSERT_EQ(seen.size(), 4u);
    // The third request is the first one sent after the nudge: it repeats the model's own text and
    // then adds the nudge as a user message.
    const Json third = body_of(seen[2])["messages"];
    EXPECT_EQ(third[third.size() - 2], Json({{"content", "I cannot."}, {"role", "assistant"}}));
    EXPECT_EQ(third.back(), Json({{"content", kCarryOn}, {"role", "user"}}));

    // A held change ends the answer at its text, even after a failed step.
    Loop held;
    // With writes allowed, the delete below is held for approval and its step is marked pending.
    held.state.allow_writes = true;
    FakePeer peer2 = scripted({reply(false, "", {{"d1", "vuo_delete", {{"resource", "workspaces"}, {"id", "w"}}}, kFailing}),
                               reply(false, "Please approve.")});
    AgentRun r2 = held.run(settings_for(peer2, false));
    ASSERT_TRUE(r2);
    EXPECT_EQ(r2.outcome().text, "Please approve.");
    // A third request would mean that the failed second call had brought on a nudge despite the
    // held change.
    EXPECT_EQ(recorded_requests(peer2).size(), 2u);
    EXPECT_EQ(held.state.steps[0]["pending"], true);
}

TEST(AgentLoopTest, EmptyAnswers) {
    for (bool anthropic : {false, true}) {
        SCOPED_TRACE(anthropic ? "anthropic" : "openai");
        Loop l;
        // A lone space counts as empty and uses up the one nudge. The tool call between does not
        // renew it, so the second empty answer fails the run.
        FakePeer peer = scripted({reply(anthropic, " "), reply(anthropic, "", {kShow}), reply(anthropic, "")});
        AgentRun r = l.run(settings_for(peer, anthropic), "Where?");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.failure(), "The language model sent an empty answer.");
        auto seen = recorded_requests(peer);
        ASSERT_EQ(seen.size(), 3u);
        // The last message was already the user's, so the nudge is joined to the question after a
        // blank line instead of following as a second user message.
        EXPECT_EQ(body_of(seen[1])["messages"].back()["content"], std::string("Where?\n\n") + kEmptyNudge);

        // After a tool turn the nudge joins the results (Anthropic) or follows them (OpenAI-compatible).
        Loop after;
        FakePeer peer2 = scripted({reply(anthropic, "", {kShow}), reply(anthropic, ""), reply(anthropic, "Done.")});
        ASSERT_TRUE(after.run(settings_for(peer2, anthropic)));
        const Json last = body_of(recorded_requests(peer2)[2])["messages"].back();
        if (anthropic) {
            EXPECT_EQ(last["role"], "user");
            EXPECT_EQ(last["content"][0]["type"], "tool_result");
            EXPECT_EQ(last["content"].back(), Json({{"text", kEmptyNudge}, {"type", "text"}}));
        } else {
            EXPECT_EQ(last, Json({{"content", kEmptyNudge}, {"role", "user"}}));
            const Json messages = body_of(recorded_requests(peer2)[2])["messages"];
            EXPECT_EQ(messages[messages.size() - 2]["role"], "tool");
        }
    }
}

TEST(AgentLoopTest, OlderResultsAreShortened) {
    // The length of a vuo_show result grows with its path.
    auto show_of = [](std::size_t length) {
        // Measures the result for the path "/" and pads the path with the missing characters, so
        // the result has exactly the length asked for. The length must not be below that base, or
        // the subtraction wraps.
        const std::string base = compact_tool_result("vuo_show", ToolOutcome(Json{{"note", "The page opens on the person's screen."}, {"show", "/"}}));
        return Json{{"path", "/" + std::string(length - code_point_length(base), 'a')}};
    };
    for (bool anthropic : {false, true}) {
        SCOPED_TRACE(anthropic ? "anthropic" : "openai");
        Loop l;
        // Each reply makes one call, so request n carries the results t1 to t(n-1). The lengths
        // 429 and 430 sit on either side of the point where shortening starts to save anything.
        FakePeer peer = scripted({
            reply(anthropic, "", {{"t1", "vuo_show", show_of(1000)}}),
            reply(anthropic, "", {{"t2", "skill_load", {{"name", std::string(1000, 'k')}}}}),
            reply(anthropic, "", {{"t3", "vuo_show", show_of(429)}}),
            reply(anthropic, "", {{"t4", "vuo_show", show_of(430)}}),
            reply(anthropic, "", {{"t5", "vuo_show", show_of(1000)}}),
            reply(anthropic, "", {{"t6", "vuo_show", show_of(1000)}}),
            reply(anthropic, "", {{"t7", "vuo_show", show_of(1000)}}),
            reply(anthropic, "Shown."),
        });
        ASSERT_TRUE(l.run(settings_for(peer, anthropic)));
        auto seen = recorded_requests(peer);
        ASSERT_EQ(seen.size(), 8u);
        const auto fifth = results_of(body_of(seen[4]));
        // The first 400 characters stay and the note adds 29, which makes 429. The three newest
        // results, t2 to t4, are still whole in this request.
        EXPECT_EQ(code_point_length(fifth.at("t1")), 429u);
        EXPECT_EQ(fifth.at("t1").substr(400), " [shortened: an older result]");
        for (const char* id : {"t2", "t3", "t4"}) EXPECT_GE(code_point_length(fifth.at(id)), 429u) << id;
        EXPECT_EQ(code_point_length(fifth.at("t4")), 430u);
        const auto last = results_of(body_of(seen[7]));
        // By the last request t2 is old and long, yet the skill_load result is kept whole.
        EXPECT_GT(code_point_length(last.at("t2")), 1000u);
        // At 429 characters t3 would gain nothing from a cut and stays as it was; t4 with 430 is
        // cut to 400 plus the note.
        EXPECT_EQ(code_point_length(last.at("t3")), 429u);
        EXPECT_EQ(last.at("t3").find("[shortened"), std::string::npos);
        EXPECT_EQ(code_point_length(last.at("t4")), 429u);
        EXPECT_NE(last.at("t4").find("[shortened"), std::string::npos);
        for (const char* id : {"t5", "t6", "t7"}) EXPECT_EQ(code_point_length(last.at(id)), 1000u) << id;
    }
}

TEST(AgentLoopTest, LocalModelsThinkAfterAFailedStep) {
    Loop l;
    FakePeer peer = scripted({reply(false, "", {kFailing}), reply(false, "Sorry.")});
    ASSERT_TRUE(l.run(settings_for(peer, false)));
    auto seen = recorded_requests(peer);
    ASSERT_EQ(seen.size(), 3u);  // the text after the failed step is nudged once
    // The first request turns thinking off and keeps the configured 100 tokens. After the failed
    // step the switch is gone and the limit rises to at least 8192, leaving room to think.
    const Json first = body_of(seen[0]), second = body_of(seen[1]);
    EXPECT_EQ(first["chat_template_kwargs"], Json({{"enable_thinking", false}}));
    EXPECT_EQ(first["max_tokens"], 100);
    EXPECT_FALSE(second.contains("chat_template_kwargs"));
    EXPECT_FALSE(second.contains("reasoning_effort"));
    EXPECT_GE(second["max_tokens"].get<std::int64_t>(), 8192);
}

TEST(AgentLoopTest, ToolCallsOfOneReply) {
    Loop l;
    std::vector<ToolCall> nine;
    // One call more than the eight allowed. The ninth still gets a result under its own id, so no
    // call is left unanswered, but it adds no step.
    for (int i = 0; i < 9; ++i) nine.push_back({"c" + std::to_string(i), "vuo_show", Json{{"path", "/"}}});
    std::vector<ToolResult> results = run_tool_calls(nine, l.state, l.admin);
    ASSERT_EQ(results.size(), 9u);
    EXPECT_EQ(l.state.steps.size(), 8u);
    EXPECT_TRUE(results[7].ok);
    EXPECT_FALSE(results[8].ok);
    EXPECT_EQ(results[8].id, "c8");
    EXPECT_EQ(results[8].text, R"({"error":"Not done: make at most eight calls in one step."})");

    // The stop comes while the third call runs: the two after it are not done.
    ToolRunState stopping;
    int asked = 0;
    // Asked before each call, this says no three times and yes from the fourth, so calls 0 to 2
    // run and 3 and 4 are refused.
    stopping.stop_check = [&] { return ++asked > 3; };
    std::vector<ToolCall> five(nine.begin(), nine.begin() + 5);
    results = run_tool_calls(five, stopping, l.admin);
    EXPECT_EQ(stopping.steps.size(), 3u);
    for (std::size_t i : {3u, 4u}) {
        EXPECT_FALSE(results[i].ok);
        EXPECT_EQ(results[i].text, R"({"error":"Not done: the person stopped the assistant."})");
    }
}

TEST(AgentLoopTest, NamesAndDescriptions) {
    Document a, b;
    a.data = {{"name", "water"}, {"description", "Find water."}};
    // A name that is not text and a missing description both read as empty, which gives the line
    // "- : ". The list is added after what the string already holds.
    b.data = {{"name", 3}};
    std::string out = "x\n";
    list_names_and_descriptions({a, b}, out);
    EXPECT_EQ(out, "x\n- water: Find water.\n- : \n");
}

}  // namespace agent_loop_test
}  // namespace vuo
