// Loading half a million points into one source through the feature store, beside the same rows written by
// the raw SQLite C API, and a box query over the loaded source. The GeoJSON file comes from VUO_BENCH_FILE
// (bench/feature_store.sh writes it); every engine lies on a fresh folder in TMPDIR.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "kernel/db/database.h"
#include "kernel/engine/create.h"
#include "kernel/features/feature_object.h"
#include "kernel/features/feature_store.h"
#include "kernel/features/geojson.h"
#include "kernel/ordered_id.h"
#include "kernel/testkit/testkit.h"
#include "kernel/validate/json_depth.h"

using namespace vuo;

namespace {

// Times the feature store's load against plain SQLite inserts of the same rows, then queries the
// loaded source by box. FeatureStoreLoad parses the file, inserts it in batches and leaves its kit
// and source id in two globals; the three box benchmarks read those globals and skip themselves
// when no load has run. FeatureStoreRawInsert shares nothing with them but the input file and the
// batch size, and builds its own database. Both loaders use this batch size, so their transactions
// cover equally many rows.
constexpr std::size_t kBatch = 5000;

// Uses steady_clock, which does not jump when the system time is set.
double ms_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Returns false after marking the run as skipped, so callers have to return at once. The whole
// file goes into memory before timing starts, which keeps disk reads out of the figures.
bool bench_text(std::string& text, benchmark::State& state) {
    const char* path = std::getenv("VUO_BENCH_FILE");
    if (!path) {
        state.SkipWithError("set VUO_BENCH_FILE to a GeoJSON FeatureCollection (bench/feature_store.sh does)");
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    text = ss.str();
    return true;
}

// Takes the vector by value because sorting reorders it. With an even count it picks the upper of
// the two middle values: for ten batches that is index 5, the sixth smallest. An empty vector
// gives 0.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// The kit with the whole file loaded, kept for the box query.
TestKit* loaded_kit = nullptr;
// Belongs to loaded_kit: FeatureStoreLoad replaces both together, and the id means nothing in
// another kit's database.
std::string loaded_source;

void FeatureStoreLoad(benchmark::State& state) {
    std::string text;
    if (!bench_text(text, state)) return;
    for (auto _ : state) {
        // Replacing the kit and creating the source stay out of the measured time. The old kit
        // goes first, so two loaded databases do not exist side by side.
        state.PauseTiming();
        delete loaded_kit;
        loaded_kit = new TestKit(start_test_kit());
        auto source = create_doc(kit_admin_context(*loaded_kit), "sources", Json{{"name", "Points"}});
        if (!source) std::abort();
        loaded_source = source->id;
        state.ResumeTiming();

        auto start = std::chrono::steady_clock::now();
        auto value = read_outside_json(text, "not JSON");
        if (!value) std::abort();
        // Moving the parsed value in lets the features be taken from it without copying the whole
        // tree.
        auto items = geojson_items(std::move(*value));
        if (!items) std::abort();
        double parse_ms = ms_since(start);
        std::vector<double> batches;
        // The last batch may be short: 12,000 items give batches starting at 0, 5,000 and 10,000,
        // the last with 2,000 items.
        for (std::size_t at = 0; at < items->size(); at += kBatch) {
            // A load hands each batch over once; copying 5,000 features here would time the benchmark itself.
            std::vector<NewFeature> batch(std::make_move_iterator(items->begin() + at),
                                          std::make_move_iterator(items->begin() + std::min(at + kBatch, items->size())));
            // The clock starts after the batch vector is built, so the batch times and their sum,
            // insert_ms, cover insert_features alone.
            auto t = std::chrono::steady_clock::now();
            auto r = insert_features(*loaded_kit->engine, loaded_kit->org, loaded_source, std::nullopt, batch);
            if (!r) std::abort();
            batches.push_back(ms_since(t));
            std::fprintf(stderr, "batch %zu %.1f ms\n", batches.size(), batches.back());
        }
        double insert_ms = 0;
        for (double b : batches) insert_ms += b;
        // Comparing the medians of the first and last ten batches shows whether inserting slows
        // down as the source grows. With fewer than ten batches both vectors hold the whole run,
        // and below twenty they overlap.
        std::vector<double> first(batches.begin(), batches.begin() + std::min<std::size_t>(10, batches.size()));
        std::vector<double> last(batches.end() - std::min<std::size_t>(10, batches.size()), batches.end());
        state.counters["parse_ms"] = parse_ms;
        state.counters["insert_ms"] = insert_ms;
        state.counters["first10_median_ms"] = median(first);
        state.counters["last10_median_ms"] = median(last);
    }
}

// The same rows, data texts and ids made beforehand, through one prepared INSERT and one transaction per batch.
void FeatureStoreRawInsert(benchmark::State& state) {
    std::string text;
    if (!bench_text(text, state)) return;
    auto value = read_outside_json(text, "not JSON");
    auto items = geojson_items(*value);
    if (!value || !items) std::abort();
    // Ids of the form the store gives its rows, so both fill the id index alike.
    std::vector<std::string> ids = new_ordered_ids(items->size()), data;
    for (std::size_t i = 0; i < items->size(); ++i) {
        auto d = feature_data((*items)[i]);
        if (!d) std::abort();
        (*d)["source"] = "src";
        (*d)["sensitivity"] = 0;
        (*d)["seq"] = static_cast<std::int64_t>(i);
        // The rows are turned into text before the timed loop, so the raw figure holds SQLite's
        // work and not JSON writing.
        data.push_back(d->dump());
    }
    for (auto _ : state) {
        state.PauseTiming();
        auto folder = make_temp_folder("vuo-bench-raw-");
        auto path = folder / "raw.db";
        {
            // Lets the engine's own code create the tables and indexes, so the raw inserts meet
            // the same schema. The inner scope closes this connection before the raw one opens.
            auto made = open_database(path);  // the schema, then closed
            if (!made) std::abort();
        }
        sqlite3* db = nullptr;
        // NOMUTEX drops SQLite's per-connection locking, which is enough here because one thread
        // uses the connection.
        if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK)
            std::abort();
        // The synchronous setting belongs to a connection and is not stored in the file, so it has
        // to be set again on this one.
        sqlite3_exec(db, "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;", nullptr, nullptr, nullptr);
        sqlite3_stmt* insert = nullptr;
        sqlite3_prepare_v2(db,
                           "INSERT INTO docs (id, kind, org, data, created_at, updated_at, created_by) VALUES (?1, "
                           "'features', ?2, ?3, ?4, ?4, NULL)",
                           -1, &insert, nullptr);
        const std::string now = now_text();
        state.ResumeTiming();
        for (std::size_t at = 0; at < ids.size(); at += kBatch) {
            // IMMEDIATE takes the write lock at the start instead of at the first insert. One
            // transaction per batch means one commit per 5,000 rows.
            sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
            for (std::size_t i = at; i < std::min(at + kBatch, ids.size()); ++i) {
                // A statement that has been stepped must be reset before new values can be bound.
                // Reset keeps the old bindings, so the four parameters are bound again for the
                // next row.
                sqlite3_reset(insert);
                // SQLITE_STATIC tells SQLite not to copy the text, so ids, data and now must stay
                // unchanged until the step is done.
                sqlite3_bind_text(insert, 1, ids[i].data(), static_cast<int>(ids[i].size()), SQLITE_STATIC);
                sqlite3_bind_text(insert, 2, "org", 3, SQLITE_STATIC);
                sqlite3_bind_text(insert, 3, data[i].data(), static_cast<int>(data[i].size()), SQLITE_STATIC);
                sqlite3_bind_text(insert, 4, now.data(), static_cast<int>(now.size()), SQLITE_STATIC);
                if (sqlite3_step(insert) != SQLITE_DONE) std::abort();
            }
            sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        }
        state.PauseTiming();
        // The statement is finalized first because sqlite3_close refuses a connection that still
        // has open statements; the folder can go once the database is closed.
        sqlite3_finalize(insert);
        sqlite3_close(db);
        std::filesystem::remove_all(folder);
        state.ResumeTiming();
    }
}

// A box of 36 by 18 degrees: about 1% of points spread over the whole globe.
void FeatureStoreBoxQuery(benchmark::State& state) {
    if (!loaded_kit) {
        state.SkipWithError("run FeatureStoreLoad first");
        return;
    }
    // The box spans 46 - 10 = 36 by 38 - 20 = 18 degrees: 648 of the globe's 64,800 square
    // degrees, or 1%.
    FeatureBox box{10, 20, 46, 38};
    std::size_t rows = 0;
    std::int64_t counted = 0;
    for (auto _ : state) {
        auto page = list_features(*loaded_kit->engine, loaded_kit->org, loaded_source, box, 500000, 0);
        auto count = count_features(*loaded_kit->engine, loaded_kit->org, loaded_source, box);
        if (!page || !count) std::abort();
        // Both numbers are reported, so a difference between the listed and the counted features
        // would show up in the counters.
        rows = page->size();
        counted = *count;
    }
    state.counters["rows"] = static_cast<double>(rows);
    state.counters["counted"] = static_cast<double>(counted);
}

// The listing half of FeatureStoreBoxQuery by itself, with the same box and arguments, to show its
// share of the combined time.
void FeatureStoreListBox(benchmark::State& state) {
    if (!loaded_kit) {
        state.SkipWithError("run FeatureStoreLoad first");
        return;
    }
    FeatureBox box{10, 20, 46, 38};
    for (auto _ : state)
        if (!list_features(*loaded_kit->engine, loaded_kit->org, loaded_source, box, 500000, 0)) std::abort();
}

// The counting half of FeatureStoreBoxQuery by itself, over the same box.
void FeatureStoreCountBox(benchmark::State& state) {
    if (!loaded_kit) {
        state.SkipWithError("run FeatureStoreLoad first");
        return;
    }
    FeatureBox box{10, 20, 46, 38};
    for (auto _ : state)
        if (!count_features(*loaded_kit->engine, loaded_kit->org, loaded_source, box)) std::abort();
}

}  // namespace

// Has to be registered before the box benchmarks: they run in this order within one process and
// need the kit it leaves behind.
BENCHMARK(FeatureStoreLoad)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
// Three repetitions run the whole function again, preparation included, and add a summary of their
// spread to the report.
BENCHMARK(FeatureStoreRawInsert)->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(FeatureStoreBoxQuery)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(FeatureStoreListBox)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(FeatureStoreCountBox)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();
