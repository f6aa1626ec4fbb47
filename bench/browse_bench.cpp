// One page of cards from a browse list: the database returns at most 500 rows, the name order and the
// cards are made in memory.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "kernel/browse/browse.h"
#include "kernel/engine/engine.h"
#include "kernel/testkit/testkit.h"

using namespace vuo;

namespace {

const BrowseSpec kBenchBoards{"bench_boards", "shared_with",
                              [](const Context&, const Document& d) {
                                  auto layers = doc_value(d, "layers");
                                  return Json{{"layer_count", layers && layers->is_array() ? layers->size() : 0}};
                              },
                              std::string("sharing"), std::nullopt};

void register_boards(Registry& reg) {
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
    static BrowseCorpus* c = [] {
        TestKit kit = start_test_kit(register_boards);
        Context member = kit_user_context(kit, {"editor"});
        Context other = kit_user_context(kit, {"editor"});
        auto* corpus = new BrowseCorpus{std::move(kit), member};
        DbLock lock(*corpus->kit.engine->db);
        Transaction tx(lock, TxMode::immediate);
        if (!tx.begin()) std::abort();
        for (int i = 0; i < 500; ++i) {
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

void BM_BrowseListByName(benchmark::State& state) {
    BrowseCorpus& c = corpus();
    Json args = {{"sort", "name"}, {"limit", 24}};
    for (auto _ : state) {
        auto page = browse_list(c.member, kBenchBoards, args);
        if (!page || (*page)["items"].size() != 24 || (*page)["total"] != 500) std::abort();
        benchmark::DoNotOptimize(page);
    }
}
BENCHMARK(BM_BrowseListByName)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
