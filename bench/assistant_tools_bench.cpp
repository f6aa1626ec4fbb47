// The assistant's own work around the model: a whole question of ten tool turns beside the same requests
// sent bare and the same lists read directly; shaping a large list result beside a plain dump; and the
// instructions beside the catalogue they end with.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kernel/engine/create.h"
#include "kernel/net/http_client.h"
#include "kernel/ops/ops.h"
#include "kernel/testkit/testkit.h"
#include "kernel/text.h"
#include "kernel/url.h"
#include "modules/assistant/instructions.h"
#include "modules/assistant/llm.h"
#include "modules/assistant/tools.h"

using namespace vuo;

namespace {

// These two fix the size of a question: ten turns of three calls make 30 tool calls, and the
// closing text makes eleven requests. The set-up checks and the reference loop are derived from
// them.
constexpr int kToolTurns = 10;
constexpr int kCallsPerTurn = 3;

// Builds one model reply in the chat completions format that asks for three lists. The sort order
// alternates within a turn: calls 0 and 2 ask for the newest first, call 1 for names. Ids such as
// call_2_1 stay unique over the whole question.
Json list_call_reply(int turn) {
    Json calls = Json::array();
    for (int i = 0; i < kCallsPerTurn; ++i) {
        Json args = {{"resource", "sources"}, {"limit", 20}, {"sort", i % 2 ? "name" : "-updated_at"}};
        // The arguments travel as a string holding JSON, not as a nested object, hence the dump.
        calls.push_back({{"id", "call_" + std::to_string(turn) + "_" + std::to_string(i)},
                         {"type", "function"},
                         {"function", {{"name", "vuo_list"}, {"arguments", args.dump()}}}});
    }
    Json choice = {{"message", {{"role", "assistant"}, {"content", ""}, {"tool_calls", calls}}}};
    return {{"choices", Json::array({choice})}, {"usage", {{"total_tokens", 100}}}};
}

// A reply without tool calls is what ends the question. BM_AgentLoop compares its text word for
// word, so change both together.
Json text_reply() {
    Json choice = {{"message", {{"role", "assistant"}, {"content", "There are 1,000 sources."}}}};
    return {{"choices", Json::array({choice})}, {"usage", {{"total_tokens", 100}}}};
}

// Answers request n with reply n modulo eleven: ten turns of three lists, then a text.
FakePeer question_peer() {
    // The handler outlives this function, so it shares ownership of the replies and the counter.
    // The counter is atomic because requests may be answered on another thread.
    auto replies = std::make_shared<std::vector<std::string>>();
    for (int t = 0; t < kToolTurns; ++t) replies->push_back(list_call_reply(t).dump());
    replies->push_back(text_reply().dump());
    auto count = std::make_shared<std::atomic<std::size_t>>(0);
    return serve_fake_peer([replies, count](const RecordedRequest&) {
        // fetch_add returns the old value: requests 0 to 9 get lists, 10 the text, and 11 begins
        // the next question. Every user of the peer must therefore send whole groups of eleven, or
        // the next question would start in the middle.
        return FakeResponse{"application/json", (*replies)[count->fetch_add(1) % replies->size()], 200};
    });
}

struct Folder {
    TestKit kit;
    Context admin;
    std::optional<FakePeer> peer;
    LlmSettings settings;
    std::vector<std::string> bodies;  // the eleven requests of one question, as the loop sends them
};

// One set-up shared by the benchmarks that need a store or a peer. The order matters: the sources
// come before the question that lists them, and the peer before the settings that hold its
// address.
Folder& folder() {
    static Folder* f = [] {
        auto* p = new Folder();
        p->kit = start_test_kit();
        p->admin = kit_admin_context(p->kit);
        for (int i = 0; i < 1000; ++i)
            if (!create_doc(p->admin, "sources", Json{{"name", "Source " + std::to_string(i)}})) std::abort();
        p->peer.emplace(question_peer());
        p->settings.provider = LlmProvider::openai;
        p->settings.base_url = p->peer->base;
        p->settings.model = "m";
        p->settings.server_wide = true;
        p->settings.thinking = true;
        ToolRunState state;
        auto run = run_agent_loop(p->admin, p->settings, "You help.", {{"user", "How many sources?"}}, false, state, {});
        // An untimed question, run to check that all 30 tool calls take place and to record what
        // the loop sends.
        if (!run || state.steps.size() != kToolTurns * kCallsPerTurn) std::abort();
        // Read now, while the peer has seen this one question only; later its record would also
        // hold the requests of the benchmarks.
        for (const RecordedRequest& r : recorded_requests(*p->peer)) p->bodies.push_back(r.body);
        if (p->bodies.size() != kToolTurns + 1) std::abort();
        return p;
    }();
    return *f;
}

void BM_AgentLoop(benchmark::State& state) {
    Folder& f = folder();
    for (auto _ : state) {
        // A fresh state for each question, so steps of earlier ones do not pile up and slow down
        // later iterations.
        ToolRunState run_state;
        auto run = run_agent_loop(f.admin, f.settings, "You help.", {{"user", "How many sources?"}}, false, run_state,
                                  [](const std::vector<Json>&) {});
        // The right text also shows that the peer's replies were still in step with the questions.
        if (!run || run.outcome().text != "There are 1,000 sources.") {
            state.SkipWithError("the question was not answered");
            break;
        }
        benchmark::DoNotOptimize(run);
    }
}
BENCHMARK(BM_AgentLoop)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The least work that the same question needs: send the eleven recorded bodies, parse the answers
// and run the 30 lists. Sending all eleven per iteration also leaves the peer's counter at the
// start of a question.
void BM_LoopReference(benchmark::State& state) {
    Folder& f = folder();
    auto url = parse_url(f.settings.base_url + "/chat/completions");
    if (!url) std::abort();
    // The same lists the model asks for in each turn.
    const std::map<std::string, std::string> by_name = {{"limit", "20"}, {"sort", "name"}};
    const std::map<std::string, std::string> newest = {{"limit", "20"}, {"sort", "-updated_at"}};
    for (auto _ : state) {
        for (const std::string& bytes : f.bodies) {
            // A new client for each request, inside the timed part, so its creation counts towards
            // the reference.
            auto client = http_client(f.settings.timeout_secs);
            if (!client) std::abort();
            OutboundRequest request;
            request.method = "POST";
            request.url = *url;
            request.headers = {{"content-type", "application/json"}};
            request.body = bytes;
            auto response = client->send(request);
            if (!response || response->status != 200) {
                state.SkipWithError("no answer");
                return;
            }
            Json body = Json::parse(response->body);
            benchmark::DoNotOptimize(body);
        }
        for (int i = 0; i < kToolTurns * kCallsPerTurn; ++i) {
            // The position within the turn decides the order, not i alone: i = 3 is call 0 of the
            // second turn and must be newest first, while i % 2 would pick names.
            auto listed = ops_list(f.admin, "sources", i % kCallsPerTurn % 2 ? by_name : newest);
            if (!listed) std::abort();
            benchmark::DoNotOptimize(listed);
        }
    }
}
BENCHMARK(BM_LoopReference)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// 100 documents of 40 members each.
Json large_list() {
    Json items = Json::array();
    for (int i = 0; i < 100; ++i) {
        Json item = Json::object();
        item["id"] = "id-" + std::to_string(i);
        item["name"] = "Document " + std::to_string(i);
        item["status"] = "ready";
        // With id, name and status these 37 make 40 members. Every third is a number, the others
        // strings of 20 characters.
        for (int m = 0; m < 37; ++m) item["member_" + std::to_string(m)] = m % 3 ? Json(std::string(20, 'v')) : Json(m);
        items.push_back(std::move(item));
    }
    return {{"items", items}, {"total", 100}, {"limit", 100}, {"offset", 0}};
}

// The outcome is built before the loop, and BM_CompactDump writes out the same list, so the
// difference between them is the cost of shaping.
void BM_CompactToolResult(benchmark::State& state) {
    const ToolOutcome outcome(large_list());
    for (auto _ : state) {
        std::string text = compact_tool_result("vuo_list", outcome);
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_CompactToolResult)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

void BM_CompactDump(benchmark::State& state) {
    const Json value = large_list();
    for (auto _ : state) {
        std::string text = value.dump();
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_CompactDump)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

void BM_BuildInstructions(benchmark::State& state) {
    Folder& f = folder();
    Document profile, conversation;
    std::size_t length = 0;
    for (auto _ : state) {
        std::string text = build_instructions(f.admin, profile, conversation, WriteMode::big_steps, std::nullopt, {});
        length = text.size();
        benchmark::DoNotOptimize(text);
    }
    // Built once more after the timing to count code points; size() gives bytes, which is more
    // wherever the text is not plain ASCII.
    state.counters["chars"] = static_cast<double>(
        code_point_length(build_instructions(f.admin, profile, conversation, WriteMode::big_steps, std::nullopt, {})));
    benchmark::DoNotOptimize(length);
}
BENCHMARK(BM_BuildInstructions)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

// Uses the same context as BM_BuildInstructions, so the two times can be set against each other to
// see how much of the instructions is the catalogue.
void BM_CatalogText(benchmark::State& state) {
    Folder& f = folder();
    for (auto _ : state) {
        std::string text = catalog_text(f.admin);
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_CatalogText)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace
