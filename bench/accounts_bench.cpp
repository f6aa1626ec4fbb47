// Signing in at the real password cost beside the bare key derivation, and token authentication with
// 10^3 and 10^5 token rows beside the indexed look-up alone. Outside reference for the derivation:
// `openssl kdf -keylen 32 -kdfopt digest:SHA256 -kdfopt pass:x -kdfopt salt:y -kdfopt iter:210000 PBKDF2`.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "kernel/accounts/password.h"
#include "kernel/accounts/secrets.h"
#include "kernel/accounts/token_auth.h"
#include "kernel/accounts/user_account.h"
#include "kernel/db/database.h"
#include "kernel/engine/engine.h"
#include "kernel/engine/list.h"
#include "kernel/registry/commands.h"
#include "kernel/testkit/testkit.h"

using namespace vuo;

namespace {

constexpr const char* kPassword = "bench-password-1";

// One kit for the whole process, built on first use. The cost is set to 210000 before the account
// is created, matching the count that BM_Pbkdf2Alone uses; change both together or the comparison
// loses its meaning.
TestKit& sign_in_kit() {
    static TestKit kit = [] {
        TestKit k = start_test_kit({}, [](Config& c) { c.password_cost = 210000; });
        if (!create_user_account(k.engine, k.org, "bench@example.com", "Bench", {"viewer"}, kPassword)) std::abort();
        return k;
    }();
    return kit;
}

void BM_SignIn(benchmark::State& state) {
    TestKit& kit = sign_in_kit();
    // An empty actor: the login command is run by someone not yet signed in.
    Context anonymous{Actor{}, kit.engine};
    const Json args = {{"email", "bench@example.com"}, {"password", kPassword}};
    for (auto _ : state) {
        auto r = execute_command(anonymous, "auth.login", args);
        // A refused login marks the run as failed, and the loop ends before its next pass, so its
        // time is not reported as a sign-in.
        if (!r) state.SkipWithError(r.error().message.c_str());
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_SignIn)->Unit(benchmark::kMillisecond)->MinTime(3.0);

void BM_Pbkdf2Alone(benchmark::State& state) {
    const std::string salt = random_uuid_bytes();
    // Same password, 210000 rounds and a 32-byte key; the salt is drawn once, outside the loop.
    for (auto _ : state) benchmark::DoNotOptimize(pbkdf2_sha256(kPassword, salt, 210000, 32));
}
BENCHMARK(BM_Pbkdf2Alone)->Unit(benchmark::kMillisecond)->MinTime(3.0);

struct TokenFolder {
    TestKit kit;
    std::string token;
};

// `rows` api_tokens rows of one person; the measured token is one in the middle.
TokenFolder& token_folder(std::int64_t rows) {
    // One folder per row count, kept for the life of the process. Both token benchmarks ask for
    // the same sizes, so the 100000 rows are inserted once and both measure the same data.
    static std::map<std::int64_t, std::unique_ptr<TokenFolder>> folders;
    // Creates an empty slot on first use. References into a std::map stay valid when other sizes
    // are added later, so the returned folder does too.
    auto& slot = folders[rows];
    if (slot) return *slot;
    slot = std::make_unique<TokenFolder>();
    slot->kit = start_test_kit();
    auto user = create_user_account(slot->kit.engine, slot->kit.org, "tok@example.com", "Tok", {"viewer"}, kPassword);
    if (!user) std::abort();
    Db& db = *slot->kit.engine->db;
    {
        // One lock and one transaction around all inserts, as a commit for each of 100000 rows
        // would dominate the set-up. While the lock is held, statements go through run_locked with
        // that lock.
        DbLock lock(db);
        Transaction tx(lock);
        if (!tx.begin()) std::abort();
        for (std::int64_t i = 0; i < rows; ++i) {
            std::string token = new_token();
            // With 1000 rows this keeps token number 500. The clear text has to be caught here,
            // because the row stores only its hash.
            if (i == rows / 2) slot->token = token;
            Json data = {{"user", user->id}, {"kind", "api"}, {"name", "b"}, {"token_hash", sha256_hex(token)},
                         {"last_used", now_text()}};
            // Written straight into the docs table instead of through a create call, to keep the
            // set-up short. ?4 is used twice, so both timestamps are equal.
            if (!run_locked(lock,
                            "INSERT INTO docs (id, kind, org, data, created_at, updated_at, created_by) VALUES (?1, "
                            "'api_tokens', ?2, ?3, ?4, ?4, ?5)",
                            {new_id(), slot->kit.org, data.dump(), now_text(), user->id}))
                std::abort();
        }
        if (!tx.commit()) std::abort();
    }
    return *slot;
}

void BM_AuthenticateToken(benchmark::State& state) {
    TokenFolder& f = token_folder(state.range(0));
    for (auto _ : state) {
        auto actor = authenticate_token(*f.kit.engine, f.token);
        if (!actor) state.SkipWithError(actor.error().message.c_str());
        benchmark::DoNotOptimize(actor);
    }
}
BENCHMARK(BM_AuthenticateToken)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);

void BM_TokenLookupAlone(benchmark::State& state) {
    TokenFolder& f = token_folder(state.range(0));
    // The statement and the hash are prepared before the loop, so each pass times the query and
    // the reading of its row and nothing else.
    const std::string sql = lookup_statement("api_tokens", "token_hash");
    const std::string hash = sha256_hex(f.token);
    for (auto _ : state) {
        auto rows = db_query_docs(*f.kit.engine->db, sql, {hash, std::int64_t{1}});
        // An empty answer counts as a failure too; otherwise the time of a miss could pass for
        // that of a hit.
        if (!rows || rows->empty()) state.SkipWithError("token row not found");
        benchmark::DoNotOptimize(rows);
    }
}
BENCHMARK(BM_TokenLookupAlone)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);

}  // namespace
