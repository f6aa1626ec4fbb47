// Every one-shot command opens the engine: opening and releasing it should cost little more than
// the same SQLite work done by hand.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include "kernel/engine/engine.h"
#include "kernel/testkit/testkit.h"

using namespace vuo;

namespace {

// Compares the time to open and release the engine with the same work done through the SQLite API,
// both on one database folder filled with 10,000 notes. The folder is built once per process, by
// whichever benchmark asks first, and is shared by both. Each asks for it before its timed loop,
// so the filling is never measured. A failure while filling aborts the process, since figures from
// a partly filled database would mean nothing.
const std::filesystem::path& filled_folder() {
    static std::filesystem::path folder = [] {
        auto f = make_temp_folder("vuo-bench-open-");
        auto e = open_kit_engine(test_config(f));
        if (!e) std::abort();
        // The lock and the transaction are declared after the engine, so they are destroyed before
        // it when the lambda returns.
        DbLock lock(*(*e)->db);
        // One transaction around all the inserts means one commit instead of 10,000.
        Transaction tx(lock);
        if (!tx.begin()) std::abort();
        for (int i = 0; i < 10000; ++i) {
            auto r = run_locked(lock,
                                "INSERT INTO docs (id, kind, org, data, created_at, updated_at, created_by) VALUES (?1, "
                                "'notes', NULL, ?2, ?3, ?3, NULL)",
                                {new_id(), std::string("{\"name\":\"note ") + std::to_string(i) + "\"}", now_text()});
            if (!r) std::abort();
        }
        if (!tx.commit()) std::abort();
        return f;
    }();
    return folder;
}

void BM_OpenEngine(benchmark::State& state) {
    Config config = test_config(filled_folder());
    for (auto _ : state) {
        // The result lives only for this pass, so its destruction at the closing brace is timed
        // along with the opening.
        auto e = open_kit_engine(config);
        if (!e) state.SkipWithError("open failed");
        benchmark::DoNotOptimize(e);
    }
}
BENCHMARK(BM_OpenEngine)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

// The reference: the same pragmas, schema and purge straight through the SQLite API.
void BM_OpenRawSqlite(benchmark::State& state) {
    std::string path = (filled_folder() / "vuo.db").string();
    // IF NOT EXISTS lets the script run again on every pass without failing on what is already
    // there. In the purge, the INTEGER affinity of expires_at makes SQLite compare the text from
    // strftime as a number, and rows with a NULL expiry are kept.
    const char* schema =
        "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;"
        "CREATE TABLE IF NOT EXISTS docs (id TEXT PRIMARY KEY, kind TEXT NOT NULL, org TEXT, data TEXT NOT NULL, "
        "created_at TEXT NOT NULL, updated_at TEXT NOT NULL, created_by TEXT);"
        "CREATE INDEX IF NOT EXISTS idx_docs_kind_org ON docs(kind, org, updated_at);"
        "CREATE INDEX IF NOT EXISTS idx_docs_token ON docs(json_extract(data, '$.token_hash')) WHERE kind = 'api_tokens';"
        "CREATE INDEX IF NOT EXISTS idx_docs_email ON docs(json_extract(data, '$.email')) WHERE kind = 'users';"
        "CREATE INDEX IF NOT EXISTS idx_docs_job_status ON docs(json_extract(data, '$.status'), created_at) WHERE kind = 'jobs';"
        "CREATE INDEX IF NOT EXISTS idx_docs_feature_source ON docs(json_extract(data, '$.source'), json_extract(data, "
        "'$.seq')) WHERE kind = 'features';"
        "CREATE INDEX IF NOT EXISTS idx_docs_job_claim ON docs(json_extract(data, '$.status'), "
        "COALESCE(json_extract(data, '$.priority'), 0) DESC, created_at) WHERE kind = 'jobs';"
        "CREATE TABLE IF NOT EXISTS kv (key TEXT PRIMARY KEY, value TEXT NOT NULL, expires_at INTEGER);"
        "DELETE FROM kv WHERE expires_at IS NOT NULL AND expires_at <= strftime('%s','now');";
    for (auto _ : state) {
        sqlite3* db = nullptr;
        // NOMUTEX drops the connection's own locking, which is enough here because a single thread
        // uses it.
        sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
        sqlite3_busy_timeout(db, 10000);
        // sqlite3_exec runs the statements in order and stops at the first that fails, so this one
        // check covers them all.
        if (sqlite3_exec(db, schema, nullptr, nullptr, nullptr) != SQLITE_OK) state.SkipWithError("raw open failed");
        // Closing belongs to the timed work, as releasing does in the engine's benchmark.
        sqlite3_close_v2(db);
    }
}
BENCHMARK(BM_OpenRawSqlite)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
