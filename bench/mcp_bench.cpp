// An MCP vuo_list should cost little more than the Backend list it wraps plus the pretty print the command
// line does; the tool list is built for every tools/list request, so it must stay cheap too.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "bench/measure.h"
#include "kernel/db/database.h"
#include "kernel/testkit/testkit.h"
#include "surfaces/backend/local_backend.h"
#include "surfaces/mcp/mcp.h"

using namespace vuo;
using namespace vuo::bench;

namespace {

// Measures what the MCP layer adds to a backend list, and what building the tool list costs, on a
// database of 100,000 generated documents. The corpus is built once: two SQL statements fill the
// kit's database, then one backend is made and handed to the MCP server. Direct list calls and
// tool calls therefore reach the same backend object and the same rows. Failures while filling the
// corpus or listing abort the process.
struct McpCorpus {
    TestKit kit;
    std::shared_ptr<LocalBackend> backend;
    std::shared_ptr<const McpServer> server;
};

// 50,000 finished jobs and 50,000 stored files, shaped as the engine writes them.
McpCorpus& mcp_corpus() {
    // Held by pointer and never deleted, so it outlives the benchmarks and no destructor runs for
    // it at exit.
    static McpCorpus* c = [] {
        auto* corpus = new McpCorpus{start_test_kit(), nullptr, nullptr};
        // The id pieces have 8, 4, 4, 4 and 12 hex digits, the shape of a version 4 UUID. The
        // fourth group starts with 'a' here and with 'b' for the files, so the two sets cannot
        // share an id. Creation times step by one second, from 00:00:01 for row 1 to 13:53:20 for
        // row 50,000. The kit must already hold an organisation and a user, which the subqueries
        // pick up.
        const char* jobs = R"(
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 50000),
     who AS (SELECT (SELECT id FROM docs WHERE kind = 'organizations' LIMIT 1) AS org,
                    (SELECT id FROM docs WHERE kind = 'users' LIMIT 1) AS usr)
INSERT INTO docs (id, kind, org, data, created_at, updated_at, created_by)
SELECT lower(hex(randomblob(4)) || '-' || hex(randomblob(2)) || '-4' || substr(hex(randomblob(2)), 2) || '-a' ||
             substr(hex(randomblob(2)), 2) || '-' || hex(randomblob(6))),
       'jobs', who.org,
       json_object('kind', 'geo.overviews', 'title', 'Overviews ' || i, 'status', 'succeeded', 'progress', 1.0,
                   'message', 'done', 'attempts', 1, 'priority', 0, 'payload', json_object('file', 'f' || i),
                   'result', json_object('levels', 4), 'error', NULL, 'summary', 'Overviews of file ' || i,
                   'run_after', '2026-01-01T00:00:00.000Z', 'started_at', '2026-01-01T00:00:01.000Z',
                   'finished_at', '2026-01-01T00:00:09.000Z'),
       strftime('%Y-%m-%dT%H:%M:%fZ', '2026-01-01', '+' || i || ' seconds'),
       strftime('%Y-%m-%dT%H:%M:%fZ', '2026-01-01', '+' || i || ' seconds'), who.usr
FROM n, who)";
        // Adds document rows only; no file contents are stored for them. Sizes grow by a byte per
        // row, from 1,048,577.
        const char* files = R"(
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 50000),
     who AS (SELECT (SELECT id FROM docs WHERE kind = 'organizations' LIMIT 1) AS org,
                    (SELECT id FROM docs WHERE kind = 'users' LIMIT 1) AS usr)
INSERT INTO docs (id, kind, org, data, created_at, updated_at, created_by)
SELECT lower(hex(randomblob(4)) || '-' || hex(randomblob(2)) || '-4' || substr(hex(randomblob(2)), 2) || '-b' ||
             substr(hex(randomblob(2)), 2) || '-' || hex(randomblob(6))),
       'files', who.org,
       json_object('name', 'scene-' || i || '.tif', 'mime', 'image/tiff', 'size', 1048576 + i,
                   'sha256', lower(hex(randomblob(32))), 'origin', 'upload', 'status', 'ready'),
       strftime('%Y-%m-%dT%H:%M:%fZ', '2026-01-01', '+' || i || ' seconds'),
       strftime('%Y-%m-%dT%H:%M:%fZ', '2026-01-01', '+' || i || ' seconds'), who.usr
FROM n, who)";
        {
            // run_locked works under this lock, and the inner block releases it before the backend
            // and server are built.
            DbLock lock(*corpus->kit.engine->db);
            if (!run_locked(lock, jobs, {}) || !run_locked(lock, files, {})) std::abort();
        }
        corpus->backend = std::make_shared<LocalBackend>(kit_admin_context(corpus->kit));
        auto server = build_mcp_server(corpus->backend, false);
        if (!server) std::abort();
        corpus->server = *server;
        return corpus;
    }();
    return *c;
}

// The pretty print belongs to the reference, so the ratio shows only what MCP adds. The tool call
// names no limit, so the two sides match only while the tool's own default page is 20 jobs too.
std::string mcp_bench_backend_list(const LocalBackend& backend) {
    auto r = backend.list("jobs", Query{{"limit", "20"}});
    if (!r) std::abort();
    return r->dump(2);
}

std::string mcp_bench_tool_list(const McpServer& server) {
    Json result = mcp_call_tool(server, "vuo_list", Json{{"resource", "jobs"}});
    // A tool failure arrives as a flag in the result. A missing flag reads as null, which is not
    // false either, so it aborts as well.
    if (result["isError"] != false) std::abort();
    return result["content"][0]["text"].get<std::string>();
}

void BM_LocalBackendList(benchmark::State& state) {
    McpCorpus& c = mcp_corpus();
    for (auto _ : state) benchmark::DoNotOptimize(mcp_bench_backend_list(*c.backend));
}
BENCHMARK(BM_LocalBackendList)->Iterations(200)->Unit(benchmark::kMillisecond);

// Both measured in turn in one run, so the ratio holds whatever the machine's load.
void BM_McpCallList(benchmark::State& state) {
    McpCorpus& c = mcp_corpus();
    std::vector<double> ours, reference;
    for (auto _ : state) {
        // Each iteration times one call of each kind back to back, so a slow spell on the machine
        // touches both series.
        ours.push_back(seconds_of([&] { benchmark::DoNotOptimize(mcp_bench_tool_list(*c.server)); }));
        reference.push_back(seconds_of([&] { benchmark::DoNotOptimize(mcp_bench_backend_list(*c.backend)); }));
    }
    // Medians keep a single stall among the 200 runs from moving the result. With medians of 0.003
    // s and 0.002 s the counters read 3, 2 and a ratio of 1.5.
    report_medians(state, ours, reference, "ms", "backend_list");
    // Only printed beside the ratio; nothing here fails when the ratio is higher.
    state.counters["goal_ratio"] = 1.5;
}
// The library's own time column covers both calls of an iteration, so the counters are the figures
// to read.
BENCHMARK(BM_McpCallList)->Iterations(200)->Unit(benchmark::kMillisecond);

void BM_McpListTools(benchmark::State& state) {
    McpCorpus& c = mcp_corpus();
    std::size_t bytes = 0;
    for (auto _ : state) {
        // Compact output. The replace handler puts U+FFFD in place of invalid UTF-8, where the
        // default would throw.
        std::string text = mcp_list_tools(*c.server).dump(-1, ' ', false, Json::error_handler_t::replace);
        bytes = text.size();
        benchmark::DoNotOptimize(text);
    }
    // Size of the text from the last iteration.
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_McpListTools)->Iterations(2000)->Unit(benchmark::kMicrosecond);

}  // namespace
