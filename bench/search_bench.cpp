// A search lists every searchable resource: it should cost little more than running the same LIKE
// statements by hand through the SQLite C API.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <vector>

#include "bench/measure.h"
#include "kernel/engine/engine.h"
#include "kernel/engine/list.h"
#include "kernel/ops/ops.h"
#include "kernel/testkit/testkit.h"

using namespace vuo;
using namespace vuo::bench;

namespace {

// Compares ops_search over ten resources with the list statements behind it, run by hand. corpus()
// registers the resources, fills them in one transaction and makes a reader allowed to read each
// of them. The benchmark then prepares the raw statements on a separate read-only connection and
// times both sides in turn within each pass. Both must yield 200 rows, which ties the corpus size,
// the page limit and the search limit together.
constexpr int kResources = 10;
constexpr int kDocsEach = 10000;

// The one source of these names: registration, the inserted kind, the reader's permissions and the
// registry look-up must all agree on them.
std::string resource_name(int i) { return "bench_search_" + std::to_string(i); }

void register_searchable(Registry& reg) {
    for (int i = 0; i < kResources; ++i)
        add_resource(reg, resource_fields(new_resource(resource_name(i), "thing", "Things"),
                                          {searched(text_field("name")), searched(text_field("description")),
                                           int_field("rank")}));
}

struct SearchCorpus {
    TestKit kit;
    Actor reader;
};

// Built on the first call and kept through a pointer that is never deleted, so the kit stays open
// until the process ends. The lock lasts until the lambda returns, so no benchmark runs while it
// is held.
SearchCorpus& corpus() {
    static SearchCorpus* c = [] {
        auto* corpus = new SearchCorpus{start_test_kit(register_searchable), {}};
        DbLock lock(*corpus->kit.engine->db);
        Transaction tx(lock, TxMode::immediate);
        if (!tx.begin()) std::abort();
        const std::string at = now_text();
        for (int r = 0; r < kResources; ++r) {
            // Names at i = 0, 100, 200 and so on match, which gives 100 matches per resource, well
            // above the 20 rows a page takes.
            for (int i = 0; i < kDocsEach; ++i) {
                // One document in a hundred matches "harbour".
                Json data = {{"name", (i % 100 == 0 ? "harbour " : "field ") + std::to_string(i)},
                             {"description", "a plain description of thing " + std::to_string(i)},
                             {"rank", i}};
                if (!run_locked(lock,
                                "INSERT INTO docs (id, kind, org, data, created_at, updated_at, created_by) VALUES (?1, ?2, "
                                "?3, ?4, ?5, ?5, NULL)",
                                {new_id(), resource_name(r), corpus->kit.org, data.dump(), at}))
                    std::abort();
            }
        }
        if (!tx.commit()) std::abort();
        corpus->reader.name = "reader@bench";
        corpus->reader.user_id = "u-reader";
        corpus->reader.org_id = corpus->kit.org;
        for (int r = 0; r < kResources; ++r) corpus->reader.permissions.push_back(resource_name(r) + ":read");
        return corpus;
    }();
    return *c;
}

void BM_OpsSearchBesideRawLike(benchmark::State& state) {
    SearchCorpus& c = corpus();
    Context ctx{c.reader, c.kit.engine};
    const std::string text = "harbour";

    // The statements the search runs for each resource (count and page), prepared once on a second connection.
    sqlite3* conn = open_read_only(c.kit.engine->config.db_path());
    std::vector<RawListStatements> statements;
    for (int r = 0; r < kResources; ++r) {
        ListQuery q;
        q.q = text;
        // 20 rows from each of 10 resources make the 200 that both sides are checked against.
        q.limit = 20;
        statements.push_back(prepare_list_statements(conn, ctx, *c.kit.engine->registry.resource(resource_name(r)), q));
    }

    std::vector<double> ours, raw;
    for (auto _ : state) {
        // Each pass times both sides one after the other, so a slow spell of the machine tends to
        // touch both. The benchmark's own time covers the two together; the separate figures come
        // from these vectors.
        ours.push_back(seconds_of([&] {
            auto r = ops_search(ctx, text, 200);
            if (!r || (*r)["hits"].size() != 200) std::abort();
            benchmark::DoNotOptimize(r);
        }));
        raw.push_back(seconds_of([&] {
            std::size_t rows = 0;
            for (auto& p : statements) rows += run_list_statements(p);
            if (rows != 200) std::abort();
        }));
    }
    // Statements go before their connection: sqlite3_close_v2 puts off the real close while any
    // statement is still open.
    for (auto& p : statements) finalize(p);
    sqlite3_close_v2(conn);
    report_medians(state, ours, raw, "ms");
}
BENCHMARK(BM_OpsSearchBesideRawLike)->Iterations(30)->Unit(benchmark::kMillisecond);

}  // namespace
