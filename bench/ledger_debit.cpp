// A debit and a capped refund sum the organisation's whole ledger inside their transaction; this times
// both at 10^4 and 10^5 entries beside the bare sum statement they run. With VUO_BENCH_KEEP_LEDGER set,
// each seeded file is copied to ledger-bench-<N>.db in the temporary folder for the sqlite3 shell.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "kernel/billing/billing.h"
#include "kernel/db/database.h"
#include "kernel/engine/engine.h"
#include "kernel/engine/ledger.h"
#include "kernel/testkit/testkit.h"

using namespace vuo;

namespace {

struct LedgerBench {
    TestKit kit;
    Context payer;
    std::string org;
};

// Grants of 1, and one debit of 1,000 under "R" so refunds under it never run out of cap.
void seed(const LedgerBench& b, int entries) {
    DbLock lock(*b.kit.engine->db);
    Transaction tx(lock, TxMode::immediate);
    if (!tx.begin()) std::abort();
    const std::string now = now_text();
    for (int i = 0; i < entries; ++i) {
        const bool debit = i == 0;
        Json data = {{"balance_after", 0.0},
                     {"delta", debit ? -1000.0 : 1.0},
                     {"kind", debit ? "debit" : "grant"},
                     {"reason", debit ? "Credits for bench" : "seed"},
                     {"ref", debit ? Json("R") : Json(nullptr)}};
        auto r = run_locked(lock,
                            "INSERT INTO docs (id, kind, org, data, created_at, updated_at) VALUES (?1, 'credit_ledger', "
                            "?2, ?3, ?4, ?4)",
                            {new_id(), b.org, data.dump(), now});
        if (!r) std::abort();
    }
    if (!tx.commit()) std::abort();
}

void keep_copy(const LedgerBench& b, int entries) {
    if (!std::getenv("VUO_BENCH_KEEP_LEDGER")) return;
    {
        DbLock lock(*b.kit.engine->db);
        if (!exec_batch_locked(lock, "PRAGMA wal_checkpoint(TRUNCATE)")) std::abort();
    }
    std::error_code ec;
    auto to = std::filesystem::temp_directory_path(ec) / ("ledger-bench-" + std::to_string(entries) + ".db");
    std::filesystem::copy_file(b.kit.engine->config.db_path(), to, std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) std::abort();
}

LedgerBench& bench(int entries) {
    static std::map<int, std::unique_ptr<LedgerBench>> benches;
    auto& slot = benches[entries];
    if (!slot) {
        TestKit kit = start_test_kit();
        Context payer = kit_org_context(kit, "Bench");
        std::string org = *payer.actor.org_id;
        slot = std::make_unique<LedgerBench>(LedgerBench{std::move(kit), std::move(payer), std::move(org)});
        seed(*slot, entries);
        keep_copy(*slot, entries);
    }
    return *slot;
}

void BM_LedgerDebit(benchmark::State& state) {
    LedgerBench& b = bench(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        auto r = debit_credits(b.payer, 0.001, "Credits for bench", std::string("D"));
        if (!r) state.SkipWithError(r.error().message.c_str());
    }
}

void BM_LedgerRefund(benchmark::State& state) {
    LedgerBench& b = bench(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        auto r = refund_credits(b.payer, 0.001, "Refund for bench", std::string("R"));
        if (!r) state.SkipWithError(r.error().message.c_str());
    }
}

// The reference: the one sum statement, under the lock, as the ledger runs it.
void BM_LedgerBareSum(benchmark::State& state) {
    LedgerBench& b = bench(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        DbLock lock(*b.kit.engine->db);
        auto r = credit_balance(lock, b.org);
        if (!r) state.SkipWithError(r.error().message.c_str());
        benchmark::DoNotOptimize(r);
    }
}

}  // namespace

BENCHMARK(BM_LedgerBareSum)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LedgerDebit)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LedgerRefund)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
