// How fast the workers drain the queue: 10,000 jobs that do nothing, with 2 and with 8 workers, beside the
// same claim-and-finish statements run on one raw SQLite connection, and the bare claim look-up on a folder
// holding 10^5 finished and 10^3 queued jobs, and one claim with 10 beside 10^4 jobs waiting.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <thread>

#include "bench/measure.h"
#include "kernel/db/database.h"
#include "kernel/db/group_commit.h"
#include "kernel/engine/engine.h"
#include "kernel/jobs/queue.h"
#include "kernel/jobs/threads.h"
#include "kernel/testkit/testkit.h"

using namespace vuo;

namespace {

constexpr int kJobs = 10000;

void register_bench_kinds(Registry& reg) {
    add_job_kind(reg, new_job_kind("test.noop", "Nothing", [](JobContext&) -> Result<Json> { return Json::object(); }));
}

// Queued job rows as enqueue_job leaves them, written in one transaction so the set-up stays short.
void fill_jobs(Engine& engine, int queued, int finished) {
    DbLock lock(*engine.db);
    Transaction tx(lock, TxMode::immediate);
    if (!tx.begin()) std::abort();
    const std::string insert =
        "INSERT INTO docs (id, kind, org, data, created_at, updated_at, created_by) VALUES (?1, 'jobs', 'org-bench', ?2, "
        "?3, ?3, NULL)";
    auto row = [&](const char* status) {
        Json data = {{"kind", "test.noop"}, {"title", "Nothing"}, {"status", status}, {"progress", 0.0},
                     {"payload", Json::object()}, {"attempts", 0}, {"priority", 0}};
        if (!run_locked(lock, insert, {new_id(), data.dump(), now_text()})) std::abort();
    };
    for (int i = 0; i < finished; ++i) row("succeeded");
    for (int i = 0; i < queued; ++i) row("queued");
    if (!tx.commit()) std::abort();
}

std::int64_t unfinished(Engine& engine) {
    // Through the status index, so the watching costs the workers little.
    auto rows = db_query_rows(*engine.db,
                              "SELECT COUNT(*) FROM docs INDEXED BY idx_docs_job_status WHERE kind = 'jobs' AND "
                              "json_extract(data, '$.status') IN ('queued', 'running')",
                              {});
    return rows && !rows->empty() ? std::get<std::int64_t>((*rows)[0][0]) : -1;
}

void BM_DrainWithWorkers(benchmark::State& state) {
    const auto workers = static_cast<std::uint64_t>(state.range(0));
    GroupCommitCounts grouped;
    for (auto _ : state) {
        auto folder = make_temp_folder("vuo-bench-jobs-");
        Config config = test_config(folder);
        auto opened = open_kit_engine(config, register_bench_kinds);
        if (!opened) {
            state.SkipWithError("open failed");
            return;
        }
        EngineHandle engine = *opened;
        fill_jobs(*engine, kJobs, 0);
        engine->config.workers = workers;
        const auto before = group_commit_counts(*engine->db);
        auto start = std::chrono::steady_clock::now();
        start_job_threads(engine);
        while (unfinished(*engine) > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        stop_job_threads(*engine);
        state.SetIterationTime(took);
        const auto after = group_commit_counts(*engine->db);
        grouped.works += after.works - before.works;
        grouped.commits += after.commits - before.commits;
        engine.reset();
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }
    state.SetItemsProcessed(state.iterations() * kJobs);
    // How many claims and outcomes each commit carried.
    if (grouped.commits > 0)
        state.counters["writes_per_commit"] = static_cast<double>(grouped.works) / static_cast<double>(grouped.commits);
}
BENCHMARK(BM_DrainWithWorkers)->Arg(2)->Arg(8)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);

// The reference: the claim's transaction and the outcome's write, one job after another on one raw connection.
// Its items_per_second is per second of CPU time; the workers' figure is per second of wall time, so the wall
// rate of the same loop is given beside it (wall_items_per_second), for the comparison on a loaded machine.
void BM_DrainRawSqlite(benchmark::State& state) {
    double wall = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto folder = make_temp_folder("vuo-bench-jobs-raw-");
        {
            auto opened = open_kit_engine(test_config(folder), register_bench_kinds);
            if (!opened) std::abort();
            fill_jobs(**opened, kJobs, 0);
        }
        sqlite3* db = nullptr;
        sqlite3_open_v2((folder / "vuo.db").c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
        sqlite3_busy_timeout(db, 10000);
        sqlite3_exec(db, "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;", nullptr, nullptr, nullptr);
        sqlite3_stmt *pick = nullptr, *mark = nullptr, *back = nullptr, *done = nullptr;
        sqlite3_prepare_v2(db, kClaimNextJobStatement, -1, &pick, nullptr);
        sqlite3_prepare_v2(db,
                           "UPDATE docs SET updated_at = ?1, data = json_set(data, '$.status', 'running', '$.started_at', "
                           "?1, '$.attempts', COALESCE(json_extract(data, '$.attempts'), 0) + 1, '$.progress', 0.0) "
                           "WHERE id = ?2",
                           -1, &mark, nullptr);
        sqlite3_prepare_v2(db, "SELECT id, kind, org, data, created_at, updated_at, created_by FROM docs WHERE id = ?1",
                           -1, &back, nullptr);
        sqlite3_prepare_v2(db,
                           "UPDATE docs SET data = json_set(data, '$.status', json(?1), '$.finished_at', json(?2), "
                           "'$.progress', json(?3), '$.result', json(?4), '$.message', json(?5)), updated_at = ?6 WHERE "
                           "id = ?7 AND kind = 'jobs'",
                           -1, &done, nullptr);
        state.ResumeTiming();
        const auto began = std::chrono::steady_clock::now();
        for (;;) {
            std::string now = now_text();
            sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
            sqlite3_bind_text(pick, 1, now.c_str(), -1, SQLITE_TRANSIENT);
            if (sqlite3_step(pick) != SQLITE_ROW) {
                sqlite3_reset(pick);
                sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
                break;
            }
            std::string id = reinterpret_cast<const char*>(sqlite3_column_text(pick, 0));
            sqlite3_reset(pick);
            sqlite3_bind_text(mark, 1, now.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(mark, 2, id.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_step(mark);
            sqlite3_reset(mark);
            sqlite3_bind_text(back, 1, id.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_step(back);
            benchmark::DoNotOptimize(Json::parse(reinterpret_cast<const char*>(sqlite3_column_text(back, 3))));
            sqlite3_reset(back);
            sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
            std::string end = "\"" + now_text() + "\"";
            const char* values[] = {"\"succeeded\"", end.c_str(), "1.0", "{}", "\"done\""};
            for (int i = 0; i < 5; ++i) sqlite3_bind_text(done, i + 1, values[i], -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(done, 6, now.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(done, 7, id.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_step(done);
            sqlite3_reset(done);
        }
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        state.PauseTiming();
        for (auto* s : {pick, mark, back, done}) sqlite3_finalize(s);
        sqlite3_close_v2(db);
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kJobs);
    if (wall > 0) state.counters["wall_items_per_second"] = static_cast<double>(state.iterations() * kJobs) / wall;
}
BENCHMARK(BM_DrainRawSqlite)->Iterations(2)->Unit(benchmark::kMillisecond);

// What an idle worker pays three times a second once the folder has a long history.
void BM_ClaimLookup(benchmark::State& state) {
    static std::filesystem::path folder = [] {
        auto f = make_temp_folder("vuo-bench-claim-");
        auto opened = open_kit_engine(test_config(f), register_bench_kinds);
        if (!opened) std::abort();
        fill_jobs(**opened, 1000, 100000);
        return f;
    }();
    auto opened = open_kit_engine(test_config(folder), register_bench_kinds);
    if (!opened) {
        state.SkipWithError("open failed");
        return;
    }
    Engine& engine = **opened;
    const std::string now = now_text();
    for (auto _ : state) {
        auto rows = db_query_rows(*engine.db, kClaimNextJobStatement, {now});
        if (!rows || rows->empty()) state.SkipWithError("no job found");
        benchmark::DoNotOptimize(rows);
    }
}
BENCHMARK(BM_ClaimLookup)->Unit(benchmark::kMicrosecond);

// One claim with 10 and with 10,000 jobs waiting, each claimed job put back outside the timing: the
// claim walks its index, so the two should be about the same (goal: ratio at most 1.5).
void BM_ClaimFlatFromTenToTenThousand(benchmark::State& state) {
    struct Queue {
        std::filesystem::path folder;
        EngineHandle engine;
    };
    auto make = [](int queued) {
        Queue q;
        q.folder = make_temp_folder("vuo-bench-claim-flat-");
        auto opened = open_kit_engine(test_config(q.folder), register_bench_kinds);
        if (!opened) std::abort();
        q.engine = *opened;
        fill_jobs(*q.engine, queued, 0);
        return q;
    };
    Queue small = make(10), large = make(10000);
    const std::string now = now_text();
    auto claim_once = [&](Queue& q) {
        double took = vuo::bench::seconds_of([&] {
            auto claimed = claim_next_job(*q.engine->db, now);
            if (!claimed || !*claimed) std::abort();
            benchmark::DoNotOptimize(claimed);
            // Put back at once (timed on both sides alike): the queue keeps its length.
            if (!db_run_statement(*q.engine->db,
                                  "UPDATE docs SET data = json_set(data, '$.status', 'queued') WHERE id = ?1",
                                  {(*claimed)->id}))
                std::abort();
        });
        return took;
    };
    std::vector<double> few, many;
    for (auto _ : state) {
        few.push_back(claim_once(small));
        many.push_back(claim_once(large));
    }
    state.counters["claim_10_us"] = vuo::bench::median(few) * 1e6;
    state.counters["claim_10000_us"] = vuo::bench::median(many) * 1e6;
    state.counters["ratio"] = vuo::bench::median(many) / vuo::bench::median(few);
    for (Queue* q : {&small, &large}) {
        q->engine.reset();
        std::error_code ec;
        std::filesystem::remove_all(q->folder, ec);
    }
}
BENCHMARK(BM_ClaimFlatFromTenToTenThousand)->Iterations(2000)->Unit(benchmark::kMicrosecond);

}  // namespace
