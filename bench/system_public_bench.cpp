// The web application asks for the public settings on every page load before sign-in, and for the app's
// name after it: each command should cost little more than the one look-up it is built on.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "kernel/engine/engine.h"
#include "kernel/engine/list.h"
#include "kernel/testkit/testkit.h"
#include "modules/system/system.h"

using namespace vuo;

namespace {

// Pairs each of two settings commands with the find_docs_by_field look-up beneath it, over one
// shared corpus. Filling the corpus gives 1,000 organisations their own app.name, so reading that
// key has many rivals to choose among. The public pair runs with an empty actor, as before
// sign-in, and the other pair's command runs as a member of one organisation. The checks fix exact
// answers, so a change to the seeded settings can abort a benchmark.
struct SystemSettingsCorpus {
    TestKit kit;
    Context reader;
};

// The fifteen seeded settings and 1,000 organisations' own app.name.
SystemSettingsCorpus& system_settings_corpus() {
    // Built on the first call, before any timed loop, and never deleted, so the kit outlives every
    // benchmark. The lock is let go when the lambda returns.
    static SystemSettingsCorpus* c = [] {
        auto* corpus = new SystemSettingsCorpus{start_test_kit(), {}};
        DbLock lock(*corpus->kit.engine->db);
        Transaction tx(lock, TxMode::immediate);
        if (!tx.begin()) std::abort();
        for (int org = 0; org < 1000; ++org) {
            // These rows carry no "public" field, so they add nothing to the public look-up, which
            // still has to find its rows among them.
            Json data = {{"key", "app.name"}, {"value", "Team " + std::to_string(org)}, {"kind", "text"}};
            auto r = run_locked(lock,
                                "INSERT INTO docs (id, kind, org, data, created_at, updated_at, created_by) "
                                "VALUES (?1, 'settings', ?2, ?3, ?4, ?4, NULL)",
                                {new_id(), "org-" + std::to_string(org), data.dump(), now_text()});
            if (!r) std::abort();
        }
        if (!tx.commit()) std::abort();
        Actor reader;
        reader.name = "reader@bench";
        reader.user_id = "u-reader";
        // Organisation org-7 was given the value "Team 7", which is what BM_SystemReadSetting
        // expects back.
        reader.org_id = "org-7";
        reader.permissions = {"*"};
        corpus->reader = Context{reader, corpus->kit.engine};
        return corpus;
    }();
    return *c;
}

void BM_SystemPublicSettings(benchmark::State& state) {
    SystemSettingsCorpus& c = system_settings_corpus();
    Context anonymous{Actor{}, c.kit.engine};
    for (auto _ : state) {
        auto answer = list_public_settings(anonymous, Json::object());
        // One more entry than the 13 documents the bare query finds.
        if (!answer || answer->size() != 14) std::abort();
        benchmark::DoNotOptimize(answer);
    }
}
BENCHMARK(BM_SystemPublicSettings)->Unit(benchmark::kMicrosecond);

void BM_SystemPublicSettingsBareQuery(benchmark::State& state) {
    SystemSettingsCorpus& c = system_settings_corpus();
    for (auto _ : state) {
        auto docs = find_docs_by_field(*c.kit.engine, "settings", "public", Json(true), 500);
        if (!docs || docs->size() != 13) std::abort();
        benchmark::DoNotOptimize(docs);
    }
}
BENCHMARK(BM_SystemPublicSettingsBareQuery)->Unit(benchmark::kMicrosecond);

void BM_SystemReadSetting(benchmark::State& state) {
    SystemSettingsCorpus& c = system_settings_corpus();
    const Json args = {{"key", "app.name"}};
    for (auto _ : state) {
        auto answer = read_setting(c.reader, args);
        // Checks the value as well as success: another organisation's app.name would also be a
        // valid answer in shape.
        if (!answer || (*answer)["value"] != "Team 7") std::abort();
        benchmark::DoNotOptimize(answer);
    }
}
BENCHMARK(BM_SystemReadSetting)->Unit(benchmark::kMicrosecond);

void BM_SystemReadSettingBareQuery(benchmark::State& state) {
    SystemSettingsCorpus& c = system_settings_corpus();
    for (auto _ : state) {
        auto docs = find_docs_by_field(*c.kit.engine, "settings", "key", Json("app.name"), 50);
        // At least 1,000 rows hold this key, so the result is exactly the cap of 50. The bare
        // query does not pick out one organisation's row.
        if (!docs || docs->size() != 50) std::abort();
        benchmark::DoNotOptimize(docs);
    }
}
BENCHMARK(BM_SystemReadSettingBareQuery)->Unit(benchmark::kMicrosecond);

}  // namespace
