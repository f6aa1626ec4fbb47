// One page of cards from a browse list: the database returns at most 500 rows, the name order and the
// cards are made in memory. The reference runs the same two statements by hand through the SQLite C API and
// parses the rows, without sorting or making cards.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdlib>
#include <vector>

#include "bench/measure.h"
#include "kernel/browse/browse.h"
#include "kernel/engine/engine.h"
#include "kernel/engine/list.h"
#include "kernel/testkit/testkit.h"

using namespace vuo;
using namespace vuo::bench;

namespace {

// Times one name-sorted page of 24 cards from browse_list over 500 stored boards, beside the plain
// list statements on the same database file. corpus() builds the boards on first use and keeps
// them for the rest of the process. Each iteration takes one timing of both sides, and the two
// series go to report_medians together. Both sides abort on a wrong row count, so a broken query
// can't pass for a fast one.
const BrowseSpec kBenchBoards{"bench_boards", "shared_with",
                              [](const Context&, const Document& d) {
                                  // A board whose layers are missing or not an array gets 0; the
                                  // corpus value [1, 2, 3] gives 3.
                                  auto layers = doc_value(d, "layers");
                                  return Json{{"layer_count", layers && layers->is_array() ? layers->size() : 0}};
                              },
                              std::string("sharing"), std::nullopt};

void register_boards(Registry& reg) {
    // This name has to match the spec above, the kind in the corpus INSERT and the registry lookup
    // in the benchmark.
    Resource r = resource_fields(new_resource("bench_boards", "board", "Boards"),
                                 {searched(text_field("name")), text_field("sharing"), tags_field("shared_with"),
                                  json_field("layers")});
    r = resource_fields(std::move(r), browse_fields());
    r = resource_actions(std::move(r), browse_actions("bench_boards"));
    add_resource(reg, r);
}

struct BrowseCorpus {
    TestKit kit;
    Context member;
};

BrowseCorpus& corpus() {
    // The static pointer makes the build run once, and the corpus is never deleted, so the kit
    // outlives every use.
    static BrowseCorpus* c = [] {
        TestKit kit = start_test_kit(register_boards);
        Context member = kit_user_context(kit, {"editor"});
        Context other = kit_user_context(kit, {"editor"});
        // The kit is moved here, so from now on it must be reached through corpus->kit.
        auto* corpus = new BrowseCorpus{std::move(kit), member};
        DbLock lock(*corpus->kit.engine->db);
        Transaction tx(lock, TxMode::immediate);
        if (!tx.begin()) std::abort();
        for (int i = 0; i < 500; ++i) {
            // 7919 shares no factor with 500, so each number from 0 to 499 comes up once, out of
            // order: i = 1 gives 419, i = 2 gives 338. The name sort therefore has real work to
            // do.
            Json data = {{"name", "Board " + std::to_string((i * 7919) % 500)},
                         {"sharing", "org"},
                         {"shared_with", Json::array()},
                         {"layers", Json::array({1, 2, 3})},
                         {"starred_by", i % 3 ? Json::array() : Json::array({*member.actor.user_id})}};
            const std::string& creator = i % 2 ? *member.actor.user_id : *other.actor.user_id;
            if (!run_locked(lock,
                            "INSERT INTO docs (id, kind, org, data, created_at, updated_at, created_by) VALUES (?1, "
                            "'bench_boards', ?2, ?3, ?4, ?4, ?5)",
                            {new_id(), corpus->kit.org, data.dump(), now_text(), creator}))
                std::abort();
        }
        if (!tx.commit()) std::abort();
        return corpus;
    }();
    return *c;
}

void BM_BrowseListByNameBesideRawSqlite(benchmark::State& state) {
    BrowseCorpus& c = corpus();
    Json args = {{"sort", "name"}, {"limit", 24}};

    // What browse_list asks list_docs for: the active documents, newest updated first, at most 500.
    ListQuery q = set_sort(add_filter(ListQuery{}, "archived", FilterOp::ne, Json(true)), "updated_at", true);
    q.limit = 500;
    sqlite3* conn = open_read_only(c.kit.engine->config.db_path());
    // Prepared once before the loop, so the raw timings hold only the runs.
    RawListStatements raw_list =
        prepare_list_statements(conn, c.member, *c.kit.engine->registry.resource("bench_boards"), q);

    std::vector<double> ours, raw;
    for (auto _ : state) {
        ours.push_back(seconds_of([&] {
            auto r = browse_list(c.member, kBenchBoards, args);
            // The page is cut to 24 while the total still counts all 500 boards.
            if (!r || (*r)["items"].size() != 24 || (*r)["total"] != 500) std::abort();
            benchmark::DoNotOptimize(r);
        }));
        raw.push_back(seconds_of([&] {
            if (run_list_statements(raw_list) != 500) std::abort();
        }));
    }
    // The statements go before the connection they belong to.
    finalize(raw_list);
    sqlite3_close_v2(conn);
    report_medians(state, ours, raw, "ms");
}
BENCHMARK(BM_BrowseListByNameBesideRawSqlite)->Iterations(50)->Unit(benchmark::kMillisecond);

}  // namespace
