// Delivering imagery orders: (a) the download of one large picture of a STAC order into the file store, on a
// fresh data folder each time, from the address in VUO_BENCH_URL (bench/acquire_delivery.sh serves it); (b) the
// delivery of a 100-scene demonstration order beside storing the same 100 pictures alone.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include "bench/acquire_fixture.h"
#include "kernel/billing/billing.h"
#include "kernel/db/database.h"
#include "kernel/engine/create.h"
#include "kernel/engine/engine.h"
#include "kernel/engine/ledger.h"
#include "kernel/engine/list.h"
#include "kernel/files/file_store.h"
#include "kernel/jobs/queue.h"
#include "kernel/net/private_urls.h"
#include "kernel/registry/commands.h"
#include "kernel/testkit/testkit.h"
#include "modules/acquisition/demo.h"
#include "modules/acquisition/mod.h"
#include "modules/acquisition/orders.h"
#include "modules/acquisition/stac.h"

using namespace vuo;

namespace {

using bench::must;
using bench::square;

void AcquireDeliveryStac(benchmark::State& state) {
    const char* url = std::getenv("VUO_BENCH_URL");
    // Without an address there is nothing to fetch, so the run is reported as skipped, with the
    // reason, before any kit is built.
    if (!url) {
        state.SkipWithError("set VUO_BENCH_URL to a large picture's address (bench/acquire_delivery.sh does)");
        return;
    }
    // Comes before the provider is created and the picture fetched, since the address may be a
    // private one, such as a server on this machine.
    set_private_urls_override(true);
    std::uint64_t bytes = 0;
    for (auto _ : state) {
        // The clock stands still for the set-up, the checks and, because the inner block closes
        // before timing resumes, the removal of the kit.
        state.PauseTiming();
        {
            // Both size limits are raised for a large picture: 20480 MB for uploads here and 10240
            // MB for downloads on the provider below.
            TestKit kit = start_test_kit({}, [](Config& c) { c.max_upload_mb = 20480; });
            Context admin = kit_admin_context(kit);
            Document provider = must(create_doc(admin, "imagery_providers",
                                                {{"name", "Bench"}, {"kind", "stac"}, {"base_url", url},
                                                 {"max_download_mb", 10240}}),
                                     "provider");
            Json scene{{"id", "big"}, {"download_url", url}, {"footprint", square(10, 48, 10.1, 48.1)}};
            // No area: nothing to crop, the picture is stored as it came.
            Document order = must(insert_doc_row(*kit.engine, "orders", kit.org,
                                                 {{"name", "Big"}, {"status", "placed"}, {"provider", provider.id},
                                                  {"scenes", Json::array({scene})}},
                                                 admin.actor.user_id),
                                  "order");
            // The delivery runs inside a job, so a real job row is made for it; the benchmark then
            // calls the delivery itself with that job.
            Document job = must(enqueue_job(admin, "acquire.fulfil", "bench", {{"order", order.id}}, std::nullopt, true),
                                "job");
            JobContext run{system_for(admin, kit.org, admin.actor.user_id), job};
            state.ResumeTiming();
            Document delivered = must(stac_fulfil(run, order, provider), "delivery");
            state.PauseTiming();
            // The exact message proves that the one scene was delivered; an order that finished
            // with nothing delivered would look very fast.
            if (delivered.data.value("message", "") != "Delivered 1 scene(s).") std::abort();
            // The stored file takes its name from the scene id "big". Up to two are asked for, so
            // that a second copy would be noticed.
            auto files = must(find_docs_by_field(*kit.engine, "files", "name", "big.tif", 2), "files");
            if (files.size() != 1) std::abort();
            // Copied to a variable outside the block, because the kit is gone by the time the
            // counter is set.
            bytes = files[0].data.value("size", std::uint64_t{0});
        }
        state.ResumeTiming();
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}

// `scenes` and `pictures` run in parallel: entry i of one belongs to entry i of the other, and the
// file benchmark relies on it.
struct DemoSetup {
    TestKit kit;
    Context admin;
    std::string provider;
    std::vector<Json> scenes;
    std::vector<std::string> pictures;
};

DemoSetup& demo_setup() {
    static DemoSetup setup = [] {
        DemoSetup s;
        s.kit = start_test_kit();
        s.admin = kit_admin_context(s.kit);
        // Placing an order costs credits, and the kit is shared by all passes, so the balance is
        // made far larger than they can use.
        must(ledger_grant(as_system(s.admin), s.kit.org, 1e9, "bench", std::nullopt), "grant");
        Json found = must(execute_command(s.admin, "acquire.search",
                                          {{"geometry", square(10.05, 48.05, 10.35, 48.15)},
                                           {"from", "2025-01-01"}, {"to", "2026-01-31"}, {"limit", 100}}),
                          "search");
        s.provider = found["provider"];
        // Each picture is made here, once, so that the storing benchmark does not pay for drawing
        // it.
        for (const Json& scene : found["scenes"]) {
            s.scenes.push_back(scene);
            s.pictures.push_back(must(demo_picture(scene), "picture"));
        }
        // Both benchmarks are stated per 100 scenes; fewer from the search would make their
        // figures wrong without a sign.
        if (s.scenes.size() != 100) std::abort();
        return s;
    }();
    return setup;
}

void AcquireDeliveryDemo(benchmark::State& state) {
    DemoSetup& s = demo_setup();
    for (auto _ : state) {
        state.PauseTiming();
        // A delivery uses up its order, so each pass places a new one, with the clock stopped. It
        // covers the same square as the search that found the scenes.
        Document order = must(create_doc(s.admin, "orders", {{"name", "Hundred"}, {"geometry", square(10.05, 48.05, 10.35, 48.15)},
                                                              {"scenes", s.scenes}, {"provider", s.provider}}),
                              "order");
        must(place_order(s.admin, order), "place");
        // Earlier passes leave jobs with this same title in the shared kit, so the search can
        // return several. Taking the last one relies on the list running from oldest to newest.
        auto jobs = must(find_docs_by_field(*s.kit.engine, "jobs", "title", "Deliver imagery order Hundred", 100000), "jobs");
        Document job = jobs.back();
        JobContext run{system_for(s.admin, s.kit.org, s.admin.actor.user_id), job};
        state.ResumeTiming();
        Json result = must(fulfil_order(run), "fulfil");
        state.PauseTiming();
        // All 100 scenes must be reported and a source named, or the pass is not a full delivery.
        if (result.value("scenes", 0) != 100 || !result["source"].is_string()) std::abort();
        state.ResumeTiming();
    }
}

// The floor for the delivery above: the same 100 ready pictures, stored one by one for the same
// organisation and user, with no order, job or drawing involved.
void AcquireDeliveryDemoFiles(benchmark::State& state) {
    DemoSetup& s = demo_setup();
    Context owner = system_for(s.admin, s.kit.org, s.admin.actor.user_id);
    for (auto _ : state)
        for (std::size_t i = 0; i < s.pictures.size(); ++i)
            must(store_file_bytes(owner, s.scenes[i]["id"].get<std::string>() + ".asc", "text/plain", s.pictures[i],
                                  "acquisition"),
                 "store");
}

}  // namespace

// Wall-clock time, because a download mostly waits and CPU time would hide that. A single pass, as
// each one fetches the whole picture into a new folder.
BENCHMARK(AcquireDeliveryStac)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(AcquireDeliveryDemo)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(AcquireDeliveryDemoFiles)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
