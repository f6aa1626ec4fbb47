// What every open pays for the sources module's start hooks on a folder that already holds the built-in rows,
// beside the same look-ups through the SQLite C API; a text search without a match over 100,000 features beside
// one SQL statement that scans the same rows; and pages of a 1% box in a 500,000-feature source.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "bench/measure.h"
#include "kernel/db/database.h"
#include "kernel/engine/create.h"
#include "kernel/engine/engine.h"
#include "kernel/engine/list.h"
#include "kernel/features/feature_store.h"
#include "kernel/features/geojson.h"
#include "kernel/registry/commands.h"
#include "kernel/testkit/testkit.h"

using namespace vuo;

namespace {

// Sets three costs of the sources module side by side with plain SQLite where a raw counterpart
// exists: start hooks, a text search without a match, and pages of a box query. One kit serves all
// of them, and the large sources are added to it by the first benchmark that needs them.
// Benchmarks run in the order they are registered, so in a full run the hooks and look-ups are
// timed before those features swell the docs table. Reordering the registrations would change what
// they measure.
const char* const kSourcesBenchBasemap = "https://tile.openstreetmap.org/{z}/{x}/{y}.png";

// The kit is started once, with the basemap address set before the engine opens, and is shared by
// reference; what one benchmark writes stays there for the next.
TestKit& seeded_kit() {
    static TestKit kit = start_test_kit({}, [](Config& c) { c.basemap_url = kSourcesBenchBasemap; });
    return kit;
}

void BM_SourcesStartHooks(benchmark::State& state) {
    TestKit& kit = seeded_kit();
    Context system = kit_system_context(kit);
    std::vector<const Registry::StartHookEntry*> hooks;
    // rfind with position 0 matches only at the start of the name, so this keeps the hooks whose
    // names begin with "sources.". One timed pass runs all of them. The pointers refer into the
    // registry's own list, which must not change meanwhile.
    for (const auto& h : kit.engine->registry.start_hooks)
        if (h.name.rfind("sources.", 0) == 0) hooks.push_back(&h);
    for (auto _ : state)
        for (const auto* h : hooks)
            if (!h->hook(system)) state.SkipWithError("a start hook failed");
}
BENCHMARK(BM_SourcesStartHooks)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

// The hooks' look-ups: every built-in category and map server by name, every country by code, and the two
// retired names, with the engine's statement text and its rows parsed as the engine does.
void BM_SourcesSeedLookupsRaw(benchmark::State& state) {
    TestKit& kit = seeded_kit();
    struct Lookup {
        std::string kind, path, value;
    };
    std::vector<Lookup> lookups;
    // Takes the values from the stored rows, so these look-ups are for names and codes that exist.
    // The field becomes a JSON path, so "name" is bound as "$.name".
    auto add = [&](const char* kind, const char* field, const char* sql) {
        auto rows = db_query_rows(*kit.engine->db, sql, {});
        for (const auto& row : *rows) lookups.push_back({kind, std::string("$.") + field, std::get<std::string>(row[0])});
    };
    add("categories", "name", "SELECT json_extract(data, '$.name') FROM docs WHERE kind = 'categories' AND org IS NULL");
    add("countries", "code", "SELECT json_extract(data, '$.code') FROM docs WHERE kind = 'countries'");
    add("map_servers", "name", "SELECT json_extract(data, '$.name') FROM docs WHERE kind = 'map_servers' AND org IS NULL");
    for (const char* retired : {"Light (CARTO, free)", "Dark (CARTO, free)"}) lookups.push_back({"map_servers", "$.name", retired});
    state.counters["lookups"] = static_cast<double>(lookups.size());

    sqlite3* db = nullptr;
    sqlite3_open_v2((kit.folder / "vuo.db").c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
    sqlite3_stmt* stmt = nullptr;
    // Prepared once from the countries look-up and reused for the other kinds too, because kind,
    // path and value are all bound afresh for each look-up.
    std::string sql = lookup_statement("countries", "code");
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) state.SkipWithError("prepare failed");
    for (auto _ : state)
        for (const auto& l : lookups) {
            bench::bind_all(stmt, {l.kind, l.path, l.value, std::int64_t{50}});
            benchmark::DoNotOptimize(bench::parse_rows(stmt));
        }
    sqlite3_finalize(stmt);
    sqlite3_close_v2(db);
}
BENCHMARK(BM_SourcesSeedLookupsRaw)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

// One organisation's source filled straight through the feature store.
std::string filled_source(TestKit& kit, const std::string& name, int count, bool spread) {
    auto source = create_doc(kit_admin_context(kit), "sources", Json{{"name", name}});
    if (!source) std::abort();
    // A fixed seed, so a given build places the same points on every run.
    std::mt19937 rng(20261216);
    std::uniform_real_distribution<double> lon(-180, 180), lat(-90, 90);
    // Inserts in batches of 10,000, which bounds the memory held at once: 500,000 features take 50
    // batches. The min() below cuts the last one short when count is not a multiple, so 25,000
    // would end with a batch of 5,000.
    for (int start = 0; start < count; start += 10000) {
        std::vector<NewFeature> batch;
        for (int i = start; i < std::min(count, start + 10000); ++i) {
            // Without spread every point lies at 0, 0 and the generator is not drawn from; the
            // text search has no use for positions.
            double x = spread ? lon(rng) : 0, y = spread ? lat(rng) : 0;
            batch.push_back(point_geometry(x, y, Json{{"name", "Point " + std::to_string(i)}, {"rank", i % 1000}}));
        }
        if (!insert_features(*kit.engine, kit.org, source->id, std::nullopt, batch)) std::abort();
    }
    return source->id;
}

// Filled on first use and shared by the command and the raw statement, so both search the same
// 100,000 features.
const std::string& search_source() {
    static std::string id = filled_source(seeded_kit(), "Search", 100000, false);
    return id;
}

void BM_SourcesSearchNoMatch(benchmark::State& state) {
    TestKit& kit = seeded_kit();
    Context admin = kit_admin_context(kit);
    Json args{{"source", search_source()}, {"q", "nowhere to be found"}};
    for (auto _ : state) {
        auto r = execute_command(admin, "sources.search_features", args);
        if (!r || r->at("returned") != 0) state.SkipWithError("search failed");
    }
}
BENCHMARK(BM_SourcesSearchNoMatch)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_SourcesSearchNoMatchRaw(benchmark::State& state) {
    TestKit& kit = seeded_kit();
    const std::string& sid = search_source();
    sqlite3* db = nullptr;
    sqlite3_open_v2((kit.folder / "vuo.db").c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
    sqlite3_stmt* stmt = nullptr;
    // Only the data side goes through lower(), so the bound text must already be lower case. As
    // nothing matches, no row can end the scan early.
    const char* sql = "SELECT data FROM docs WHERE kind = 'features' AND json_extract(data, '$.source') = ? AND "
                      "instr(lower(data), ?) > 0";
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) state.SkipWithError("prepare failed");
    for (auto _ : state) {
        bench::bind_all(stmt, {sid, std::string("nowhere to be found")});
        int rows = 0;
        while (sqlite3_step(stmt) == SQLITE_ROW) ++rows;
        if (rows != 0) state.SkipWithError("raw search matched");
    }
    sqlite3_finalize(stmt);
    sqlite3_close_v2(db);
}
BENCHMARK(BM_SourcesSearchNoMatchRaw)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

// A box of 1% of the world's area over points spread evenly: about 5,000 of the 500,000 fall inside.
void BM_SourcesFeaturesBox(benchmark::State& state) {
    TestKit& kit = seeded_kit();
    // Static because this function is entered again for each argument and repetition; without it
    // every entry would insert another 500,000 features.
    static std::string sid = filled_source(kit, "Spread", 500000, true);
    Context admin = kit_admin_context(kit);
    // The box spans 36 by 18 degrees of 360 by 180, that is 648 of 64,800 or 1%. A limit of 1,000
    // cuts the roughly 5,000 matches short, while 20,000 lies above them; the "returned" counter
    // shows how many came back.
    Json args{{"source", sid}, {"bbox", Json::array({0, 0, 36, 18})}, {"limit", state.range(0)}};
    std::int64_t returned = 0;
    for (auto _ : state) {
        auto r = execute_command(admin, "sources.features", args);
        if (!r) state.SkipWithError("read failed");
        else returned = r->at("returned");
    }
    state.counters["returned"] = static_cast<double>(returned);
}
BENCHMARK(BM_SourcesFeaturesBox)->Arg(1000)->Arg(20000)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
