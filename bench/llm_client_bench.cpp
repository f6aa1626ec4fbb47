// One model call through the client (request built, sent, answer read) beside the same bytes sent with the
// bare HTTP client and parsed with nlohmann; and choosing a question's profile on a folder of 2,000
// organisations beside the raw SQLite statements that read the same rows.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "kernel/engine/create.h"
#include "kernel/net/http_client.h"
#include "kernel/testkit/testkit.h"
#include "kernel/url.h"
#include "modules/assistant/llm.h"

using namespace vuo;

namespace {

// About 50 kB: ten tool calls with their arguments as text, and a long answer.
std::string canned_answer() {
    // The size adds up from 10 * 2,000 characters of arguments, 4,000 of thinking and 24,000 of
    // answer, which makes 48,000 before the JSON around them.
    Json calls = Json::array();
    for (int i = 0; i < 10; ++i) {
        // dump() turns the arguments into a string inside the JSON, so parsing the whole answer
        // leaves them as text that needs a second parse.
        Json args = {{"resource", "sources"}, {"q", std::string(2000, 'q')}, {"limit", i}};
        calls.push_back({{"id", "call_" + std::to_string(i)},
                         {"type", "function"},
                         {"function", {{"name", "vuo_list"}, {"arguments", args.dump()}}}});
    }
    Json message = {{"role", "assistant"}, {"content", "<think>" + std::string(4000, 't') + "</think>" + std::string(24000, 'a')},
                    {"tool_calls", calls}};
    Json choice = Json::object();
    choice["message"] = message;
    choice["finish_reason"] = "tool_calls";
    Json body = Json::object();
    // Json::array spells out a list of one element. With a bare {choice}, some compilers would
    // copy the object instead of wrapping it.
    body["choices"] = Json::array({choice});
    body["usage"] = {{"total_tokens", 12345}};
    return body.dump();
}

// answer must stay declared before peer, because members are initialised in that order and peer's
// handler copies it. The handler ignores the request and gives the same 200 answer each time.
struct ModelPeer {
    std::string answer = canned_answer();
    FakePeer peer = serve_fake_peer([a = answer](const RecordedRequest&) { return FakeResponse{"application/json", a, 200}; });
};

// One server for the whole process, started on first use and shared by both call benchmarks, so
// they talk to the same peer.
ModelPeer& model_peer() {
    static ModelPeer p;
    return p;
}

// The profile exists in memory only and is never stored. Reading the peer's address here also
// starts the peer, so whoever holds these settings has a server to call.
LlmSettings bench_settings() {
    Document d;
    d.kind = "llm_profiles";
    d.data = {{"provider", "openai"}, {"model", "m"}, {"base_url", model_peer().peer.base}, {"max_tokens", 4096}};
    auto s = llm_settings_from_profile(d);
    if (!s) std::abort();
    return *s;
}

// Twenty messages that alternate from "user" at index 0 to "assistant" at index 19, each a little
// over 300 characters, so the request carries about 6 kB of conversation.
std::vector<Json> conversation() {
    std::vector<Json> messages;
    for (int i = 0; i < 20; ++i)
        messages.push_back({{"role", i % 2 ? "assistant" : "user"}, {"content", "message " + std::to_string(i) + std::string(300, 'm')}});
    return messages;
}

// Sixteen tools with one string parameter each; they add to the request that has to be built and
// serialised.
std::vector<Json> tool_list() {
    std::vector<Json> tools;
    for (int i = 0; i < 16; ++i)
        tools.push_back({{"name", "vuo_tool_" + std::to_string(i)},
                         {"description", "Does thing number " + std::to_string(i) + " for the person."},
                         {"parameters", {{"type", "object"}, {"properties", {{"id", {{"type", "string"}}}}}}}});
    return tools;
}

// Settings, messages and tools are made once outside the loop. Building the request, sending it
// and reading the reply are all timed.
void BM_LlmCall(benchmark::State& state) {
    const LlmSettings settings = bench_settings();
    const std::vector<Json> messages = conversation();
    const std::vector<Json> tools = tool_list();
    for (auto _ : state) {
        Json request = build_llm_request(settings, "You help.", messages, tools, false);
        LlmAnswer answer = send_llm_request(settings, request);
        if (!answer) {
            state.SkipWithError(answer.failure().c_str());
            break;
        }
        auto reply = parse_llm_reply(false, answer.json());
        // Ten is the number of calls canned_answer() writes; change both together. The check shows
        // that the reply was really taken apart, not merely received.
        if (!reply || reply->tool_calls.size() != 10) {
            state.SkipWithError("unreadable answer");
            break;
        }
        benchmark::DoNotOptimize(reply);
    }
}
BENCHMARK(BM_LlmCall)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

// The request is built and dumped once, outside the loop, from the same inputs as in BM_LlmCall.
// What remains in the loop is the HTTP exchange and one JSON parse, so the gap between the two
// benchmarks is what the model client adds.
void BM_RawCall(benchmark::State& state) {
    const LlmSettings settings = bench_settings();
    const std::string bytes = build_llm_request(settings, "You help.", conversation(), tool_list(), false).dump();
    auto url = parse_url(settings.base_url + "/chat/completions");
    if (!url) std::abort();
    for (auto _ : state) {
        // Made anew in each iteration, so the client's set-up counts in the figure.
        auto client = http_client(settings.timeout_secs);
        if (!client) std::abort();
        OutboundRequest request;
        request.method = "POST";
        request.url = *url;
        request.headers = {{"content-type", "application/json"}};
        request.body = bytes;
        auto response = client->send(request);
        if (!response || response->status != 200) {
            state.SkipWithError("no answer");
            break;
        }
        Json body = Json::parse(response->body);
        benchmark::DoNotOptimize(body);
    }
}
BENCHMARK(BM_RawCall)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

// 2,000 organisations with three profiles each, one of them its default.
struct ProfileFolder {
    // raw is a second, read-only connection to the kit's own database file, which lets the plain
    // SQL read the same rows as the pick.
    TestKit kit;
    std::string org;
    sqlite3* raw = nullptr;
};

// Built once and shared by both profile benchmarks. No organisation documents are created here: an
// organisation exists just as the org value on its three profiles, 6,000 rows in all.
ProfileFolder& profile_folder() {
    static ProfileFolder f = [] {
        ProfileFolder p;
        p.kit = start_test_kit();
        const Context sys = kit_system_context(p.kit);
        for (int o = 0; o < 2000; ++o) {
            const std::string org = "org-" + std::to_string(o);
            const Context owner = system_for(sys, org, std::nullopt);
            for (int i = 0; i < 3; ++i) {
                // The default is the second of the three, p1, so taking an organisation's first or
                // last profile would not find it.
                Json body = {{"name", "p" + std::to_string(i)}, {"provider", "openai"}, {"model", "m"}, {"default", i == 1}};
                if (!create_doc(owner, "llm_profiles", body)) std::abort();
            }
        }
        p.org = "org-1234";
        if (sqlite3_open_v2((p.kit.folder / "vuo.db").c_str(), &p.raw, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
            std::abort();
        return p;
    }();
    return f;
}

// The asker starts as the kit's system context, then loses the system flag and gets an
// organisation, so the pick is made for an ordinary actor of org-1234. Comparing picked->org tells
// that organisation's default from a shared one or another organisation's.
void BM_PickProfile(benchmark::State& state) {
    ProfileFolder& f = profile_folder();
    Context asker = kit_system_context(f.kit);
    asker.actor.system = false;
    asker.actor.org_id = f.org;
    for (auto _ : state) {
        auto picked = pick_llm_profile(asker, std::nullopt, nullptr);
        if (!picked || picked->org != f.org) {
            state.SkipWithError("wrong profile");
            break;
        }
        benchmark::DoNotOptimize(picked);
    }
}
BENCHMARK(BM_PickProfile)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

// The organisation's defaults, then the shared ones: every row read out as a pick reads it.
void BM_PickProfileRawSql(benchmark::State& state) {
    // Two statements are needed because org = ?1 never matches a NULL org. Nothing seeded here
    // lacks an org, but the second query is still prepared and run, as its cost belongs to the
    // comparison.
    ProfileFolder& f = profile_folder();
    const char* own_sql =
        "SELECT id, kind, org, data, created_at, updated_at, created_by FROM docs WHERE kind = 'llm_profiles' "
        "AND json_extract(data, '$.default') = 1 AND org = ?1 ORDER BY created_at ASC, rowid ASC LIMIT 1000";
    const char* shared_sql =
        "SELECT id, kind, org, data, created_at, updated_at, created_by FROM docs WHERE kind = 'llm_profiles' "
        "AND json_extract(data, '$.default') = 1 AND org IS NULL ORDER BY created_at ASC, rowid ASC LIMIT 1000";
    std::size_t bytes = 0;
    for (auto _ : state) {
        for (const char* sql : {own_sql, shared_sql}) {
            sqlite3_stmt* stmt = nullptr;
            // Prepared and finalised in each iteration, so compiling the SQL is part of the time.
            if (sqlite3_prepare_v2(f.raw, sql, -1, &stmt, nullptr) != SQLITE_OK) std::abort();
            // This compares pointers, which is enough because sql is a copy of one of the two.
            // Only own_sql has a parameter to bind.
            if (sql == own_sql) sqlite3_bind_text(stmt, 1, f.org.c_str(), -1, SQLITE_TRANSIENT);
            // Adding up the lengths of all seven columns makes SQLite fetch each value, and the
            // sum is used after the loop so the work can't be dropped. The JSON is not parsed
            // here.
            while (sqlite3_step(stmt) == SQLITE_ROW)
                for (int c = 0; c < 7; ++c) bytes += static_cast<std::size_t>(sqlite3_column_bytes(stmt, c));
            sqlite3_finalize(stmt);
        }
    }
    benchmark::DoNotOptimize(bytes);
}
BENCHMARK(BM_PickProfileRawSql)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace
