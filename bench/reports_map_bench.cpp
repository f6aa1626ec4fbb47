// reports.map over 10,000 reports with point places, with and without a box, beside the raw SQLite
// statement that reads the same 10,000 geometries from the same file.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdlib>
#include <string>

#include "kernel/db/database.h"
#include "kernel/engine/engine.h"
#include "kernel/registry/commands.h"
#include "kernel/testkit/testkit.h"

using namespace vuo;

namespace {

// Times the reports.map command against a bare SQLite read of the same rows. The first benchmark
// to run makes map_bench() build one temporary engine, filled in a single transaction, and the
// others then share it. The two command benchmarks go through run_map(), which checks the feature
// count on each pass; the raw one takes the engine's own lock and connection and counts rows
// instead.
constexpr int kReports = 10000;

struct MapBench {
    std::filesystem::path folder;
    EngineHandle engine;
    Context member;
};

// The local static builds the corpus on the first call only. Callers ask for it before their timed
// loop, so the filling is not measured. A failed step aborts, since figures over a partly filled
// table would mean nothing.
MapBench& map_bench() {
    static MapBench b = [] {
        MapBench x;
        x.folder = make_temp_folder("vuo-bench-rmap-");
        auto e = open_kit_engine(test_config(x.folder));
        if (!e) std::abort();
        x.engine = *e;
        {
            DbLock lock(*x.engine->db);
            Transaction tx(lock);
            if (!tx.begin()) std::abort();
            const std::string now = now_text();
            const char* insert =
                "INSERT INTO docs (id, kind, org, data, created_at, updated_at, created_by) VALUES (?1, 'reports', 'A', "
                "?2, ?3, ?3, 'u-bench')";
            for (int i = 0; i < kReports; ++i) {
                // Walks a grid row by row: i = 345 gives longitude -165 and latitude -79. With
                // 10,000 points the latitude only reaches -51, so % 160 never wraps here.
                const double lon = -170 + (i % 340), lat = -80 + (i / 340) % 160;
                Json data = {{"title", "Report " + std::to_string(i)}, {"status", i % 3 ? "draft" : "published"},
                             {"tags", {"t"}}, {"pages", 0}, {"sensitivity", 0},
                             {"geometry", {{"type", "Point"}, {"coordinates", {lon, lat}}}}};
                if (!run_locked(lock, insert, {new_id(), data.dump(), now})) std::abort();
            }
            if (!tx.commit()) std::abort();
        }
        Actor a;
        a.name = "bench@example.com";
        a.user_id = "u-bench";
        a.org_id = "A";
        a.permissions = {"*"};
        x.member = Context{a, x.engine};
        return x;
    }();
    static struct Cleanup {
        std::filesystem::path folder;
        ~Cleanup() {
            // With an error_code a failed removal is ignored; the throwing form could end the
            // process from inside a destructor.
            std::error_code ec;
            std::filesystem::remove_all(folder, ec);
        }
    } cleanup{b.folder};
    return b;
}

void run_map(benchmark::State& state, const Json& args, std::size_t want) {
    MapBench& b = map_bench();
    for (auto _ : state) {
        auto r = execute_command(b.member, "reports.map", args);
        if (!r) {
            // SkipWithError does not leave a range-for loop by itself, so the break is needed
            // before r is used below.
            state.SkipWithError(r.error().message.c_str());
            break;
        }
        if ((*r)["features"].size() != want) {
            state.SkipWithError("unexpected feature count");
            break;
        }
        benchmark::DoNotOptimize(r);
    }
}

void BM_ReportsMapAll(benchmark::State& state) { run_map(state, Json::object(), kReports); }
BENCHMARK(BM_ReportsMapAll)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_ReportsMapBox(benchmark::State& state) {
    // Longitudes -170..169 in steps of 1 over every latitude row: the box keeps 0..9, ten of 340.
    std::size_t want = 0;
    // Restates the grid of map_bench(): longitude 0..9 is i % 340 in 170..179. 10,000 points make
    // 29 full rows and 140 more that stop at longitude -31, so the sum is 29 * 10 = 290. Change
    // both places together.
    for (int i = 0; i < kReports; ++i) want += (i % 340) >= 170 && (i % 340) <= 179;
    run_map(state, Json{{"bbox", {0, -90, 9, 90}}}, want);
}
BENCHMARK(BM_ReportsMapBox)->Unit(benchmark::kMillisecond)->Iterations(10);

// The 10,000 geometries read straight from the same file, newest first as the listing orders them.
void BM_RawReportGeometries(benchmark::State& state) {
    MapBench& b = map_bench();
    for (auto _ : state) {
        DbLock lock(*b.engine->db);
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(b.engine->db->conn,
                               "SELECT id, json_extract(data, '$.geometry') FROM docs WHERE kind = 'reports' AND "
                               "org = 'A' ORDER BY updated_at DESC",
                               -1, &stmt, nullptr) != SQLITE_OK)
            std::abort();
        std::size_t n = 0, bytes = 0;
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            ++n;
            // Reading the length of column 1 uses each extracted geometry, where counting rows
            // alone would not.
            bytes += static_cast<std::size_t>(sqlite3_column_bytes(stmt, 1));
        }
        sqlite3_finalize(stmt);
        if (n != kReports) state.SkipWithError("unexpected row count");
        benchmark::DoNotOptimize(bytes);
    }
}
BENCHMARK(BM_RawReportGeometries)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
