// The two acquisition ticks on a kit engine: (a) one pass of advance_acquisitions over 500 accepted and 500
// scheduled demonstration requests whose windows have started, beside the same 1,000 status changes as bare
// UPDATE statements; (b) one pass over 100 supplier requests polled against a loopback stand-in, beside 100
// plain GETs to it; (c) run_due_collections over 200 due demonstration tasks.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "bench/acquire_fixture.h"
#include "kernel/db/database.h"
#include "kernel/engine/create.h"
#include "kernel/engine/engine.h"
#include "kernel/engine/ledger.h"
#include "kernel/engine/list.h"
#include "kernel/net/http_client.h"
#include "kernel/testkit/fake_peer.h"
#include "kernel/testkit/testkit.h"
#include "modules/acquisition/collection.h"
#include "modules/acquisition/mod.h"
#include "modules/acquisition/tasking.h"

using namespace vuo;

namespace {

using bench::must;
using bench::square;

// A test kit with its administrator and the id of the provider chosen by default, which the
// demonstration requests are sent to.
struct Kit {
    TestKit kit;
    Context admin;
    std::string demo;
};

Kit start_kit() {
    Kit k;
    k.kit = start_test_kit();
    k.admin = kit_admin_context(k.kit);
    // Credits far beyond what the passes can spend, so a round that orders something does not fail
    // for lack of balance.
    must(ledger_grant(as_system(k.admin), k.kit.org, 1e9, "bench", std::nullopt), "grant");
    k.demo = must(choose_provider(k.admin, std::nullopt), "provider").id;
    return k;
}

// One request whose window lies wholly in the past, so it is due as soon as it exists. `i` moves
// the square east by 0.001 degrees: request 500 starts at longitude 10.5, and no two requests
// share a footprint.
Json request_data(const std::string& provider, const std::string& status, int i) {
    return {{"name", "Bench " + std::to_string(i)},
            {"provider", provider},
            {"geometry", square(10 + i * 0.001, 48, 10.1 + i * 0.001, 48.1)},
            {"product", "optical"},
            {"priority", "standard"},
            {"max_cloud", 20},
            {"window_start", "2025-01-01T00:00:00.000Z"},
            {"window_end", "2025-02-01T00:00:00.000Z"},
            {"charged_credits", 12.0},
            {"status", status}};
}

// Inserts `n` rows directly, numbered from `first`, and returns their ids in that order. A second
// call with first = 500 continues the names and squares at 500 instead of repeating those of the
// first.
std::vector<std::string> insert_requests(const Kit& k, const std::string& provider, const std::string& status, int n,
                                         int first, bool with_ref = false) {
    std::vector<std::string> ids;
    for (int i = first; i < first + n; ++i) {
        Json data = request_data(provider, status, i);
        // Only requests to an outside supplier carry a reference; it contains a space, as in "ref
        // 7".
        if (with_ref) data["provider_ref"] = "ref " + std::to_string(i);
        ids.push_back(
            must(insert_doc_row(*k.kit.engine, "taskings", k.kit.org, data, k.admin.actor.user_id), "request").id);
    }
    return ids;
}

void AcquireTicksAdvanceDemo(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        {
            // A pass changes the statuses it works on, so each iteration needs a new kit with
            // untouched requests, built and torn down while the clock is stopped.
            Kit k = start_kit();
            insert_requests(k, k.demo, "accepted", 500, 0);
            insert_requests(k, k.demo, "scheduled", 500, 500);
            state.ResumeTiming();
            must(advance_acquisitions(as_system(k.admin)), "pass");
            state.PauseTiming();
            // Each request must have moved exactly one step: the 500 accepted are now scheduled
            // and the 500 scheduled are now captured. Had the accepted ones moved two steps, 1000
            // would be captured; the limit of 1000 leaves room to see that.
            auto captured = must(find_docs_by_field(*k.kit.engine, "taskings", "status", Json("captured"), 1000), "read");
            auto scheduled = must(find_docs_by_field(*k.kit.engine, "taskings", "status", Json("scheduled"), 1000), "read");
            if (captured.size() != 500 || scheduled.size() != 500) std::abort();
        }
        state.ResumeTiming();
    }
}

void AcquireTicksBareUpdates(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        {
            Kit k = start_kit();
            auto ids = insert_requests(k, k.demo, "accepted", 500, 0);
            auto more = insert_requests(k, k.demo, "scheduled", 500, 500);
            // The accepted ids must come first, because the loop below picks the new status by
            // position.
            ids.insert(ids.end(), more.begin(), more.end());
            state.ResumeTiming();
            // Rows 0 to 499 go to "scheduled" and 500 to 999 to "captured", the same result as the
            // pass above, but with one statement per row and no reading or deciding.
            for (std::size_t i = 0; i < ids.size(); ++i)
                must(db_run_statement(*k.kit.engine->db,
                                      "UPDATE docs SET data = json_set(data, '$.status', ?1), updated_at = ?2 WHERE id = ?3",
                                      {std::string(i < 500 ? "scheduled" : "captured"), now_text(), ids[i]}),
                     "update");
            state.PauseTiming();
        }
        state.ResumeTiming();
    }
}

// `peer` is declared before `k`, so it is already serving when the provider is given its address,
// and it outlives the kit at the end.
struct SupplierSetup {
    FakePeer peer;
    Kit k;
    SupplierSetup() : peer(serve_fake_peer(json_response({{"status", "accepted"}, {"message", "In the queue."}}))) {
        k = start_kit();
        // The key "k" is the one the plain GETs send as their bearer token, which keeps the two
        // sets of requests alike.
        Document sup = must(create_doc(k.admin, "imagery_providers",
                                       {{"name", "Sup"}, {"kind", "http"}, {"base_url", peer.base}, {"api_key", "k"}}),
                            "provider");
        // Answered with the status they hold: every pass asks and writes nothing.
        insert_requests(k, sup.id, "accepted", 100, 0, true);
    }
};

// Shared by both supplier benchmarks. It can be reused across passes because the peer's answer
// leaves the requests as they were.
SupplierSetup& supplier_setup() {
    static SupplierSetup s;
    return s;
}

void AcquireTicksPollSupplier(benchmark::State& state) {
    SupplierSetup& s = supplier_setup();
    for (auto _ : state) must(advance_acquisitions(as_system(s.k.admin)), "pass");
    // At least one question per request must have reached the peer; a pass that polled nothing
    // would otherwise appear as a very fast one.
    if (recorded_requests(s.peer).size() < 100) std::abort();
}

void AcquireTicksPlainGets(benchmark::State& state) {
    SupplierSetup& s = supplier_setup();
    for (auto _ : state)
        for (int i = 0; i < 100; ++i) {
            // The client is built again for each GET, so its set-up is part of the reference and
            // no connection is carried over in it.
            auto client = must(http_client_for_url(s.peer.base, 30), "client");
            OutboundRequest get;
            // The space of a reference is written as "+" in the address, so "ref 7" is asked for
            // as "ref+7".
            get.url = must(parse_url(s.peer.base + "/tasking/ref+" + std::to_string(i)), "url");
            get.headers = {{"Authorization", "Bearer k"}};
            auto answer = must(client.first.send(get), "get");
            // The body is read and parsed as well, since a poll has to read the status out of the
            // JSON and not just receive it.
            if (!read_json_body(std::move(answer))) std::abort();
        }
}

void AcquireTicksCollect(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        {
            // A collection pass changes its tasks, so a new kit with 200 unused ones is built for
            // each iteration, outside the timing.
            Kit k = start_kit();
            // "next_run" lies in the past and the status is "active", so all 200 tasks are due in
            // the single pass that is timed.
            for (int i = 0; i < 200; ++i)
                must(insert_doc_row(*k.kit.engine, "collection_tasks", k.kit.org,
                                    {{"name", "Watch " + std::to_string(i)},
                                     {"provider", k.demo},
                                     {"geometry", square(10 + i * 0.001, 48, 10.1 + i * 0.001, 48.1)},
                                     {"product", "optical"},
                                     {"priority", "standard"},
                                     {"every_days", 7},
                                     {"max_cloud", 20},
                                     {"status", "active"},
                                     {"runs", 0},
                                     {"failures", 0},
                                     {"next_run", "2025-01-01T00:00:00.000Z"}},
                                    k.admin.actor.user_id),
                     "task");
            state.ResumeTiming();
            must(run_due_collections(as_system(k.admin)), "pass");
            state.PauseTiming();
            // The kit starts without requests, so exactly 200 accepted ones mean that each due
            // task sent one and none sent two.
            auto sent = must(find_docs_by_field(*k.kit.engine, "taskings", "status", Json("accepted"), 1000), "read");
            if (sent.size() != 200) std::abort();
        }
        state.ResumeTiming();
    }
    // A constant, not a measurement: divide the time of a pass by it to get the time of one task's
    // round.
    state.counters["rounds"] = 200;
}

}  // namespace

// Few passes, because each builds a kit and inserts 1000 rows first; that costs real time even
// though it is not counted.
BENCHMARK(AcquireTicksAdvanceDemo)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(AcquireTicksBareUpdates)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(AcquireTicksPollSupplier)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(AcquireTicksPlainGets)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(AcquireTicksCollect)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
