// "My spaces": one page of up to 500 spaces, then the newest message of each space the caller is in.
// The reference runs the same engine reads bare: the list_docs page of 500 spaces and 250 one-row
// message look-ups by space, without the membership test, the answer's JSON or the sort.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

#include "bench/measure.h"
#include "kernel/db/database.h"
#include "kernel/engine/engine.h"
#include "kernel/engine/list.h"
#include "kernel/registry/commands.h"
#include "kernel/testkit/testkit.h"

using namespace vuo;
using namespace vuo::bench;

namespace {

constexpr int kSpaces = 500;
constexpr int kPostsPerSpace = 20;

struct SpacesCorpus {
    TestKit kit;
    Context caller;
    std::vector<std::string> joined;  // the spaces the caller is in
};

SpacesCorpus& corpus() {
    static SpacesCorpus* c = [] {
        TestKit kit = start_test_kit();
        Context caller = kit_user_context(kit, {"editor"});
        Context other = kit_user_context(kit, {"editor"});
        auto* corpus = new SpacesCorpus{std::move(kit), caller, {}};
        const std::string& me = *caller.actor.user_id;
        const std::string& them = *other.actor.user_id;
        DbLock lock(*corpus->kit.engine->db);
        Transaction tx(lock, TxMode::immediate);
        if (!tx.begin()) std::abort();
        const std::string insert =
            "INSERT INTO docs (id, kind, org, data, created_at, updated_at, created_by) VALUES (?1, ?2, ?3, ?4, ?5, ?5, ?6)";
        for (int i = 0; i < kSpaces; ++i) {
            const std::string id = new_id();
            // Every other space has the caller as a viewer; the rest belong to someone else alone.
            Json members = Json::array({{{"user", them}, {"role", "editor"}}});
            if (i % 2 == 0) {
                members.push_back({{"user", me}, {"role", "viewer"}});
                corpus->joined.push_back(id);
            }
            Json data = {{"name", "Space " + std::to_string(i)}, {"members", members}, {"items", Json::array()},
                         {"status", i % 7 == 0 ? "archived" : "active"}, {"sensitivity", 0},
                         {"member_count", members.size()}, {"item_count", 0}};
            if (!run_locked(lock, insert, {id, "spaces", corpus->kit.org, data.dump(), now_text(), them})) std::abort();
            for (int j = 0; j < kPostsPerSpace; ++j) {
                Json post = {{"zuzor", id}, {"body", "message " + std::to_string(j)}, {"pinned", false},
                             {"author", them}, {"sensitivity", 0}};
                if (!run_locked(lock, insert, {new_id(), "zuzor_posts", corpus->kit.org, post.dump(), now_text(), them}))
                    std::abort();
            }
        }
        if (!tx.commit()) std::abort();
        return corpus;
    }();
    return *c;
}

void BM_MySpacesBesideItsBareReads(benchmark::State& state) {
    SpacesCorpus& c = corpus();
    std::vector<double> ours, bare;
    for (auto _ : state) {
        ours.push_back(seconds_of([&] {
            auto r = execute_command(c.caller, "spaces.mine", Json::object());
            if (!r || (*r)["items"].size() != c.joined.size()) std::abort();
            benchmark::DoNotOptimize(r);
        }));
        bare.push_back(seconds_of([&] {
            auto page = list_docs(c.caller, "spaces", set_limit(ListQuery{}, 500));
            if (!page || page->items.size() != kSpaces) std::abort();
            for (const std::string& id : c.joined) {
                ListQuery q = set_limit(set_sort(add_eq_filter(ListQuery{}, "zuzor", std::string_view(id)), "created_at", true), 1);
                auto newest = list_docs(c.caller, "zuzor_posts", q);
                if (!newest || newest->items.size() != 1) std::abort();
                benchmark::DoNotOptimize(newest);
            }
        }));
    }
    report_medians(state, ours, bare, "ms", "bare");
}
BENCHMARK(BM_MySpacesBesideItsBareReads)->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace
