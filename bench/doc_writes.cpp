// The checked document operations beside the bare SQLite statements that do the same row work, on a
// second file of the same folder opened with the same flags, pragmas and schema.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench/measure.h"

#include "kernel/db/database.h"
#include "kernel/engine/access.h"
#include "kernel/engine/create.h"
#include "kernel/engine/engine.h"
#include "kernel/engine/write.h"
#include "kernel/testkit/testkit.h"

using namespace vuo;

namespace {

// Times creating, updating, deleting and reading documents through the engine, beside prepared
// statements on a raw database. bench() opens both on first use and fills each with 10,000 notes;
// the benchmarks share that state, so rows added or changed by one are still there for the next.
// The raw side comes in steps: a bare statement, then a transaction with a re-read, then one that
// also writes a history row, so the cost of each part can be told apart. The last benchmark times
// engine reads while another thread keeps a write transaction open.
constexpr int kFill = 10000;
// Serves as both the number of rows made for deletion and the fixed iteration count of the delete
// benchmarks. The two must stay equal, because the loops index the rows without a bounds check.
constexpr int kDeletes = 2000;

// The two engine kinds differ only in name and in this history flag, so comparing them shows what
// history costs.
Resource bench_resource(const std::string& name, bool history) {
    Resource r = new_resource(name, "bench note", "Bench notes");
    r.history = history;
    return resource_fields(std::move(r), {text_field("title"), long_field("body"), int_field("n")});
}

// The 200-character body keeps rows about the same size; only the digits of i vary.
Json bench_data(int i) {
    return {{"title", "note " + std::to_string(i)}, {"body", std::string(200, 'b')}, {"n", i}};
}

// ids and raw_ids come from separate fills: the same position holds the same starting data, but
// under a different id. An id from one list finds nothing in the other database.
struct Bench {
    std::filesystem::path folder;
    EngineHandle engine;
    std::unique_ptr<Db> raw;
    std::vector<std::string> ids;      // engine documents of "bench_notes"
    std::vector<std::string> raw_ids;  // the same rows in the raw file
    Context member;
};

// Inserts count rows directly, in one transaction, without the engine's document operations and so
// without history rows. The fixed org 'A' and creator 'u-bench' match the actor made in bench().
// ids may be null when the caller doesn't need the new ids; any failure aborts.
void fill(Db& db, const std::string& kind, int count, std::vector<std::string>* ids) {
    DbLock lock(db);
    Transaction tx(lock);
    if (!tx.begin()) std::abort();
    for (int i = 0; i < count; ++i) {
        std::string id = new_id();
        std::string now = now_text();
        auto r = run_locked(lock,
                            "INSERT INTO docs (id, kind, org, data, created_at, updated_at, created_by) VALUES (?1, ?2, "
                            "'A', ?3, ?4, ?4, 'u-bench')",
                            {id, kind, bench_data(i).dump(), now});
        if (!r) std::abort();
        if (ids) ids->push_back(id);
    }
    if (!tx.commit()) std::abort();
}

Bench& bench() {
    // The static makes the opening and the two fills run once, on the first call.
    static Bench b = [] {
        Bench x;
        x.folder = make_temp_folder("vuo-bench-writes-");
        auto e = open_kit_engine(test_config(x.folder), [](Registry& reg) {
            add_resource(reg, bench_resource("bench_notes", true));
            add_resource(reg, bench_resource("bench_quiet", false));
        });
        if (!e) std::abort();
        x.engine = *e;
        auto raw = open_database(x.folder / "raw.db");
        if (!raw) std::abort();
        x.raw = std::move(*raw);
        fill(*x.engine->db, "bench_notes", kFill, &x.ids);
        fill(*x.raw, "bench_notes", kFill, &x.raw_ids);
        // Org and user id match the rows written by fill, so the member works on documents of its
        // own org that it created itself.
        Actor a;
        a.name = "bench@example.com";
        a.user_id = "u-bench";
        a.org_id = "A";
        a.permissions = {"*"};
        x.member = Context{a, x.engine};
        return x;
    }();
    // Removes the folder at exit; the files are only unlinked while the engine still holds them.
    static struct Cleanup {
        std::filesystem::path folder;
        ~Cleanup() {
            // The error-code overload keeps a failed removal from throwing out of a destructor.
            // This object is constructed after b and so destroyed before it, which is why the
            // engine is still open here.
            std::error_code ec;
            std::filesystem::remove_all(folder, ec);
        }
    } cleanup{b.folder};
    return b;
}

// A statement of the raw file, prepared once.
struct RawStatement {
    // Left accessible because callers that need a row's columns step the statement themselves.
    sqlite3_stmt* stmt = nullptr;
    explicit RawStatement(const char* sql) {
        // Calling bench() here means that constructing a statement also sets up the databases if
        // nothing has done so yet.
        if (sqlite3_prepare_v2(bench().raw->conn, sql, -1, &stmt, nullptr) != SQLITE_OK) std::abort();
    }
    ~RawStatement() { sqlite3_finalize(stmt); }
    // Parameter numbers start at 1. SQLITE_TRANSIENT makes SQLite copy the bytes during the call,
    // so temporaries such as new_id() can be passed.
    void text(int i, const std::string& v) { sqlite3_bind_text(stmt, i, v.data(), (int)v.size(), SQLITE_TRANSIENT); }
    // Runs the statement to its end, discards any rows and resets it for the next round. The reset
    // keeps the bound values, so each round has to bind whatever changes. True means the last step
    // returned SQLITE_DONE.
    bool step_done() {
        int rc;
        while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        }
        sqlite3_reset(stmt);
        return rc == SQLITE_DONE;
    }
};

// Argument 1 selects the kind with history and 0 the one without. Only benchmarks registered with
// Arg may call this, since it reads range(0).
const char* kind_for(const benchmark::State& state) { return state.range(0) ? "bench_notes" : "bench_quiet"; }

void BM_CreateDoc(benchmark::State& state) {
    Bench& b = bench();
    const char* kind = kind_for(state);
    int i = 0;
    for (auto _ : state) {
        // Each pass adds a document, so the table keeps growing through the run.
        auto r = create_doc(b.member, kind, bench_data(i++));
        if (!r) state.SkipWithError(r.error().message.c_str());
    }
}
BENCHMARK(BM_CreateDoc)->ArgName("history")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_RawInsert(benchmark::State& state) {
    // Runs the setup before the timed loop starts.
    Bench& b = bench();
    (void)b;
    RawStatement insert(
        "INSERT INTO docs (id, kind, org, data, created_at, updated_at, created_by) VALUES (?1, ?2, ?3, ?4, ?5, ?5, ?6)");
    int i = 0;
    for (auto _ : state) {
        // Making the id, the JSON text and the time is inside the timed loop, as part of the cost
        // of a row.
        insert.text(1, new_id());
        insert.text(2, "bench_notes");
        insert.text(3, "A");
        insert.text(4, bench_data(i++).dump());
        insert.text(5, now_text());
        insert.text(6, "u-bench");
        if (!insert.step_done()) state.SkipWithError("raw insert failed");
    }
}
BENCHMARK(BM_RawInsert)->Unit(benchmark::kMicrosecond);

void BM_UpdateDoc(benchmark::State& state) {
    Bench& b = bench();
    // The quiet kind gets its own rows so both runs change documents of their kind.
    static std::vector<std::string> quiet_ids = [&] {
        std::vector<std::string> ids;
        // The enclosing static keeps repeated calls of this benchmark from adding another 1000
        // rows each time.
        fill(*b.engine->db, "bench_quiet", 1000, &ids);
        return ids;
    }();
    const std::vector<std::string>& ids = state.range(0) ? b.ids : quiet_ids;
    const char* kind = kind_for(state);
    std::size_t i = 0;
    for (auto _ : state) {
        // The index wraps, so any number of iterations works with a fixed set of rows. The patch
        // names only n, unlike the raw update, which writes the whole data text.
        auto r = update_doc(b.member, kind, ids[i % ids.size()], {{"n", static_cast<std::int64_t>(i)}});
        if (!r) state.SkipWithError(r.error().message.c_str());
        ++i;
    }
}
BENCHMARK(BM_UpdateDoc)->ArgName("history")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_RawUpdate(benchmark::State& state) {
    Bench& b = bench();
    RawStatement update("UPDATE docs SET data = ?1, updated_at = ?2 WHERE id = ?3");
    std::size_t i = 0;
    for (auto _ : state) {
        // Replaces the complete JSON text of the row.
        update.text(1, bench_data(static_cast<int>(i)).dump());
        update.text(2, now_text());
        update.text(3, b.raw_ids[i % b.raw_ids.size()]);
        if (!update.step_done()) state.SkipWithError("raw update failed");
        ++i;
    }
}
BENCHMARK(BM_RawUpdate)->Unit(benchmark::kMicrosecond);

// What the re-read costs: the same update as a read-then-write transaction, as update_doc writes it.
void BM_RawReadUpdateTx(benchmark::State& state) {
    Bench& b = bench();
    // The transaction statements are prepared once like the others, so parsing SQL is not part of
    // the timing.
    RawStatement begin("BEGIN IMMEDIATE");
    RawStatement reread(
        "SELECT id, kind, org, data, created_at, updated_at, created_by FROM docs WHERE id = ?1 AND kind = ?2");
    RawStatement update("UPDATE docs SET data = ?1, updated_at = ?2 WHERE id = ?3");
    RawStatement commit("COMMIT");
    std::size_t i = 0;
    for (auto _ : state) {
        const std::string& id = b.raw_ids[i % b.raw_ids.size()];
        if (!begin.step_done()) state.SkipWithError("begin failed");
        reread.text(1, id);
        reread.text(2, "bench_notes");
        // Stepped directly because step_done would throw the row away.
        if (sqlite3_step(reread.stmt) != SQLITE_ROW) state.SkipWithError("re-read found nothing");
        // The column pointer is valid only until the statement is stepped again or reset, so it is
        // used before the reset.
        benchmark::DoNotOptimize(sqlite3_column_text(reread.stmt, 3));
        sqlite3_reset(reread.stmt);
        update.text(1, bench_data(static_cast<int>(i)).dump());
        update.text(2, now_text());
        update.text(3, id);
        // The || stops at the first failure, so COMMIT runs only after the update has succeeded.
        if (!update.step_done() || !commit.step_done()) state.SkipWithError("raw update failed");
        ++i;
    }
}
BENCHMARK(BM_RawReadUpdateTx)->Unit(benchmark::kMicrosecond);

void BM_DeleteDoc(benchmark::State& state) {
    Bench& b = bench();
    const char* kind = kind_for(state);
    std::vector<std::string> doomed;
    fill(*b.engine->db, kind, kDeletes, &doomed);  // made outside the timed loop
    std::size_t i = 0;
    for (auto _ : state) {
        auto r = delete_doc(b.member, kind, doomed[i++]);
        if (!r) state.SkipWithError(r.error().message.c_str());
    }
}
// Fixing the iterations at kDeletes makes every pass delete a different row that exists, and keeps
// doomed[i++] in range.
BENCHMARK(BM_DeleteDoc)->ArgName("history")->Arg(0)->Arg(1)->Iterations(kDeletes)->Unit(benchmark::kMicrosecond);

void BM_RawDelete(benchmark::State& state) {
    Bench& b = bench();
    std::vector<std::string> doomed;
    // New rows are made on each call, before the loop. The shared raw_ids are left alone because
    // the raw update and select benchmarks look them up.
    fill(*b.raw, "bench_notes", kDeletes, &doomed);
    RawStatement del("DELETE FROM docs WHERE id = ?1");
    std::size_t i = 0;
    for (auto _ : state) {
        del.text(1, doomed[i++]);
        if (!del.step_done()) state.SkipWithError("raw delete failed");
    }
}
BENCHMARK(BM_RawDelete)->Iterations(kDeletes)->Unit(benchmark::kMicrosecond);

void BM_GetDoc(benchmark::State& state) {
    Bench& b = bench();
    std::size_t i = 0;
    for (auto _ : state) {
        // Every id in b.ids still exists at this point, since the delete benchmarks only remove
        // rows they made themselves.
        auto r = get_doc(b.member, "bench_notes", b.ids[i++ % b.ids.size()]);
        if (!r) state.SkipWithError(r.error().message.c_str());
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_GetDoc)->Unit(benchmark::kMicrosecond);

void BM_RawSelect(benchmark::State& state) {
    Bench& b = bench();
    RawStatement select(
        "SELECT id, kind, org, data, created_at, updated_at, created_by FROM docs WHERE id = ?1 AND kind = 'bench_notes'");
    std::size_t i = 0;
    for (auto _ : state) {
        select.text(1, b.raw_ids[i++ % b.raw_ids.size()]);
        if (sqlite3_step(select.stmt) != SQLITE_ROW) state.SkipWithError("raw select found nothing");
        // Reading all seven columns makes SQLite produce the whole row; a step alone would leave
        // part of that work undone.
        for (int c = 0; c < 7; ++c) benchmark::DoNotOptimize(sqlite3_column_text(select.stmt, c));
        sqlite3_reset(select.stmt);
    }
}
BENCHMARK(BM_RawSelect)->Unit(benchmark::kMicrosecond);

// The references for the writes with history: the change and its history row in one immediate
// transaction on the raw file, as the engine now commits them.
const char* const kRawHistoryInsert =
    "INSERT INTO docs (id, kind, org, data, created_at, updated_at, created_by) VALUES (?1, 'history', ?2, ?3, ?4, ?4, ?5)";

// Builds the JSON text of one history row. changed names n whatever the action is, so the rows for
// create, update and delete are nearly the same size.
std::string raw_history_data(const char* action, const std::string& id) {
    return Json{{"action", action}, {"actor", "bench@example.com"}, {"at", now_text()}, {"changed", {"n"}},
                {"ref", id}, {"resource", "bench_notes"}}
        .dump();
}

// Only binds the five parameters of kRawHistoryInsert. The caller steps the statement itself,
// inside its open transaction, so that the history row commits together with the change.
void raw_history(RawStatement& history, const char* action, const std::string& id) {
    history.text(1, new_id());
    history.text(2, "A");
    history.text(3, raw_history_data(action, id));
    history.text(4, now_text());
    history.text(5, "u-bench");
}

void BM_RawInsertWithHistoryTx(benchmark::State& state) {
    bench();
    RawStatement begin("BEGIN IMMEDIATE"), commit("COMMIT");
    RawStatement insert(
        "INSERT INTO docs (id, kind, org, data, created_at, updated_at, created_by) VALUES (?1, ?2, ?3, ?4, ?5, ?5, ?6)");
    RawStatement history(kRawHistoryInsert);
    int i = 0;
    for (auto _ : state) {
        // Kept in a variable because the document and the history row's reference need the same
        // id.
        std::string id = new_id();
        if (!begin.step_done()) state.SkipWithError("begin failed");
        insert.text(1, id);
        insert.text(2, "bench_notes");
        insert.text(3, "A");
        insert.text(4, bench_data(i++).dump());
        insert.text(5, now_text());
        insert.text(6, "u-bench");
        raw_history(history, "create", id);
        // The document goes first, then its history row, and COMMIT is reached only if both were
        // written.
        if (!insert.step_done() || !history.step_done() || !commit.step_done()) state.SkipWithError("raw insert failed");
    }
}
BENCHMARK(BM_RawInsertWithHistoryTx)->Unit(benchmark::kMicrosecond);

void BM_RawUpdateWithHistoryTx(benchmark::State& state) {
    Bench& b = bench();
    RawStatement begin("BEGIN IMMEDIATE"), commit("COMMIT");
    RawStatement reread(
        "SELECT id, kind, org, data, created_at, updated_at, created_by FROM docs WHERE id = ?1 AND kind = 'bench_notes'");
    RawStatement update("UPDATE docs SET data = ?1, updated_at = ?2 WHERE id = ?3");
    RawStatement history(kRawHistoryInsert);
    std::size_t i = 0;
    for (auto _ : state) {
        // A reference is enough here: raw_ids is not changed during the loop, and the binds copy
        // the text.
        const std::string& id = b.raw_ids[i % b.raw_ids.size()];
        if (!begin.step_done()) state.SkipWithError("begin failed");
        reread.text(1, id);
        if (sqlite3_step(reread.stmt) != SQLITE_ROW) state.SkipWithError("re-read found nothing");
        benchmark::DoNotOptimize(sqlite3_column_text(reread.stmt, 3));
        // Resetting ends the read of this row before the update, and lets the statement be bound
        // again in the next round.
        sqlite3_reset(reread.stmt);
        update.text(1, bench_data(static_cast<int>(i)).dump());
        update.text(2, now_text());
        update.text(3, id);
        raw_history(history, "update", id);
        if (!update.step_done() || !history.step_done() || !commit.step_done()) state.SkipWithError("raw update failed");
        ++i;
    }
}
BENCHMARK(BM_RawUpdateWithHistoryTx)->Unit(benchmark::kMicrosecond);

void BM_RawDeleteWithHistoryTx(benchmark::State& state) {
    Bench& b = bench();
    std::vector<std::string> doomed;
    fill(*b.raw, "bench_notes", kDeletes, &doomed);
    RawStatement begin("BEGIN IMMEDIATE"), commit("COMMIT");
    RawStatement del("DELETE FROM docs WHERE id = ?1");
    RawStatement history(kRawHistoryInsert);
    std::size_t i = 0;
    for (auto _ : state) {
        // Used twice, for the delete and for the history row's reference, so the index moves on
        // only once per pass.
        const std::string& id = doomed[i++];
        if (!begin.step_done()) state.SkipWithError("begin failed");
        del.text(1, id);
        raw_history(history, "delete", id);
        if (!del.step_done() || !history.step_done() || !commit.step_done()) state.SkipWithError("raw delete failed");
    }
}
BENCHMARK(BM_RawDeleteWithHistoryTx)->Iterations(kDeletes)->Unit(benchmark::kMicrosecond);

// A read while another thread holds a write transaction open for 200 ms at a time (goal: under 1 ms,
// beside the same read with the writer idle).
void BM_GetDocDuringLongWrite(benchmark::State& state) {
    Bench& b = bench();
    std::atomic<bool> stop{false};
    std::atomic<int> held{0};
    // Each round takes the lock, opens an immediate transaction, which claims SQLite's write lock
    // at once, changes one row and then waits before committing. Lock and transaction end with the
    // loop body, so every round starts anew.
    std::thread writer([&] {
        while (!stop) {
            DbLock lock(*b.engine->db);
            Transaction tx(lock, TxMode::immediate);
            if (!tx.begin()) return;
            (void)run_locked(lock, "UPDATE docs SET updated_at = ?1 WHERE id = ?2", {now_text(), b.ids[0]});
            // Counted while the transaction is open; the main thread waits for the first count, so
            // timing starts only once a write is under way.
            ++held;
            // Twenty naps of 10 ms make up the 200 ms. Checking stop between them lets the writer
            // finish within about one nap at the end.
            for (int i = 0; i < 20 && !stop; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            (void)tx.commit();
        }
    });
    while (held == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::vector<double> during;
    std::size_t i = 0;
    for (auto _ : state) {
        during.push_back(vuo::bench::seconds_of([&] {
            // Skips ids[0], the row the writer changes. With 10,000 ids, i = 0 reads index 1, i =
            // 9998 reads index 9999, and i = 9999 is back at 1.
            auto r = get_doc(b.member, "bench_notes", b.ids[1 + i++ % (b.ids.size() - 1)]);
            if (!r) std::abort();
            benchmark::DoNotOptimize(r);
        }));
    }
    stop = true;
    // The writer has to be gone before the idle reads below, or they would not be idle.
    writer.join();
    std::vector<double> idle;
    for (int k = 0; k < 2000; ++k)
        idle.push_back(vuo::bench::seconds_of([&] {
            auto r = get_doc(b.member, "bench_notes", b.ids[1 + k % (b.ids.size() - 1)]);
            benchmark::DoNotOptimize(r);
        }));
    vuo::bench::report_medians(state, during, idle, "us", "idle");
    // The samples are in seconds, so the factor 1e6 gives microseconds.
    state.counters["during_max_us"] = *std::max_element(during.begin(), during.end()) * 1e6;
    state.counters["write_transactions"] = held.load();
}
// The fixed count gives the maximum a known number of samples and ensures the series is not empty.
BENCHMARK(BM_GetDocDuringLongWrite)->Iterations(20000)->Unit(benchmark::kMicrosecond);

}  // namespace
