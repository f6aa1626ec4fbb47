// A place search answered from the cache beside its own two reads run directly; copying a source of 100,000
// features beside one INSERT ... SELECT through the SQLite C API; and the map server check against a loopback
// server beside a plain libcurl GET of the same address.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "kernel/db/database.h"
#include "kernel/engine/create.h"
#include "kernel/engine/engine.h"
#include "kernel/engine/list.h"
#include "kernel/engine/write.h"
#include "kernel/features/feature_store.h"
#include "kernel/registry/actions.h"
#include "kernel/registry/commands.h"
#include "kernel/testkit/testkit.h"
#include "modules/sources/tools.h"

using namespace vuo;

namespace {

// Times three engine operations, each beside a baseline that does the same work more directly: a
// place search against its two reads, a feature copy against one SQL statement, and a map server
// probe against a bare GET. The two sides of a pair share one fixture, held in a function-local
// static and built on the first call, before the timed loop starts. Each loop checks its result
// and reports a bad one through SkipWithError, so a failure is not passed off as a fast run.
const char* const kPlaceCacheKey = "geo.place:dubai||8";
const char* const kPlaceCachedItems =
    R"([{"bbox":[55.0,24.9,55.5,25.3],"kind":"city","lat":25.1,"lon":55.2,"name":"Dubai, AE","source":"geocoder"}])";

// The 69 seeded countries and a service address that is never asked: the answer is kept already.
TestKit& place_kit() {
    static TestKit kit = [] {
        TestKit k = start_test_kit({}, [](Config& c) { c.nominatim_url = "http://127.0.0.1:9"; });
        // The entry has to exist before the first search, because the search is expected to find
        // its answer here and not at the service address set above.
        if (!kv_set(*k.engine->db, kPlaceCacheKey, kPlaceCachedItems, 86400)) std::abort();
        return k;
    }();
    return kit;
}

void BM_PlaceSearchCached(benchmark::State& state) {
    TestKit& kit = place_kit();
    Context viewer = kit_user_context(kit, {"viewer"});
    const Json args{{"q", "dubai"}};
    for (auto _ : state) {
        auto r = execute_command(viewer, "geo.search_place", args);
        // Success alone does not show where the answer came from, so an answer that carries a
        // warning is counted as a cache miss too.
        if (!r || r->contains("warning")) state.SkipWithError("the search did not answer from the cache");
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_PlaceSearchCached)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_PlaceSearchCachedReads(benchmark::State& state) {
    TestKit& kit = place_kit();
    Context viewer = kit_user_context(kit, {"viewer"});
    for (auto _ : state) {
        auto kept = kv_get(*kit.engine->db, kPlaceCacheKey);
        // A limit of 500 is well above the 69 countries, so a single page holds them all.
        auto page = list_docs(as_system(viewer), "countries", set_limit(ListQuery{}, 500));
        // The first test catches a failed read, the second a key that has no value.
        if (!kept || !*kept || !page) state.SkipWithError("a read failed");
        benchmark::DoNotOptimize(kept);
        benchmark::DoNotOptimize(page);
    }
}
BENCHMARK(BM_PlaceSearchCachedReads)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

struct CopyBench {
    TestKit kit = start_test_kit();
    Document source;
};

// Builds the kit and its 100,000 points once. Both copy benchmarks call this ahead of their loops,
// so the filling is not timed.
CopyBench& copy_bench() {
    static CopyBench* b = [] {
        auto* made = new CopyBench;
        auto source = create_doc(kit_admin_context(made->kit), "sources", Json{{"name", "Points"}});
        if (!source) std::abort();
        made->source = *source;
        std::vector<NewFeature> points(100000);
        for (std::size_t i = 0; i < points.size(); ++i) {
            // Longitudes run from -180 to 179 and then repeat: i = 359 gives 179 and i = 360 gives
            // -180 again. The cast comes before the subtraction because i is unsigned, and 0 - 180
            // would wrap to a huge number.
            points[i].geometry = Json{{"type", "Point"}, {"coordinates", {static_cast<double>(i % 360) - 180, 10.5}}};
            points[i].properties = Json{{"n", i}, {"name", "point " + std::to_string(i)}};
        }
        if (!insert_features(*made->kit.engine, made->kit.org, made->source.id, std::nullopt, points)) std::abort();
        return made;
    }();
    return *b;
}

void BM_PlaceDuplicate100k(benchmark::State& state) {
    CopyBench& b = copy_bench();
    Context admin = kit_admin_context(b.kit);
    for (auto _ : state) {
        auto copy = run_action(admin, "sources", b.source.id, "duplicate", Json::object());
        // Only the copy is timed. Counting and deleting happen while the clock is stopped, and the
        // delete brings the store back to one source, so each iteration copies into a store of the
        // same size.
        state.PauseTiming();
        if (!copy || (*copy)["feature_count"] != 100000) state.SkipWithError("the copy failed");
        else if (!delete_doc(admin, "sources", (*copy)["id"].get<std::string>())) state.SkipWithError("delete failed");
        state.ResumeTiming();
    }
}
BENCHMARK(BM_PlaceDuplicate100k)->Unit(benchmark::kSecond)->Iterations(3)->Repetitions(3)->ReportAggregatesOnly(true);

// The same rows copied with new ids and source in one statement, on the same file.
void BM_PlaceDuplicate100kSql(benchmark::State& state) {
    CopyBench& b = copy_bench();
    sqlite3* db = nullptr;
    sqlite3_open_v2((b.kit.folder / "vuo.db").c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    // The kit's engine has the same file open, so a lock held there is waited for up to 5 seconds
    // instead of failing at once with SQLITE_BUSY.
    sqlite3_busy_timeout(db, 5000);
    // Each copied row gets a fresh id of 32 hex digits and the source 'bench-copy'. That marker
    // keeps the copies out of the next iteration's WHERE clause and lets the delete below find
    // them.
    const char* copy_sql =
        "INSERT INTO docs (id, kind, org, data, created_at, updated_at, created_by) SELECT lower(hex(randomblob(16))), "
        "kind, org, json_set(data, '$.source', 'bench-copy'), created_at, updated_at, created_by FROM docs WHERE kind = "
        "'features' AND json_extract(data, '$.source') = ?1";
    const char* drop_sql = "DELETE FROM docs WHERE kind = 'features' AND json_extract(data, '$.source') = 'bench-copy'";
    sqlite3_stmt* copy = nullptr;
    // Prepared once outside the loop, so parsing and planning the statement are not part of the
    // measured time.
    if (sqlite3_prepare_v2(db, copy_sql, -1, &copy, nullptr) != SQLITE_OK) state.SkipWithError(sqlite3_errmsg(db));
    for (auto _ : state) {
        // SQLite refuses to bind to a statement that has been stepped and not reset, so the reset
        // comes first.
        sqlite3_reset(copy);
        sqlite3_bind_text(copy, 1, b.source.id.c_str(), -1, SQLITE_TRANSIENT);
        // sqlite3_changes reports the latest INSERT, UPDATE or DELETE, so it must be read before
        // the delete below replaces the count.
        if (sqlite3_step(copy) != SQLITE_DONE || sqlite3_changes(db) != 100000) state.SkipWithError("the copy failed");
        state.PauseTiming();
        sqlite3_exec(db, drop_sql, nullptr, nullptr, nullptr);
        state.ResumeTiming();
    }
    sqlite3_finalize(copy);
    sqlite3_close_v2(db);
}
BENCHMARK(BM_PlaceDuplicate100kSql)->Unit(benchmark::kSecond)->Iterations(3)->Repetitions(3)->ReportAggregatesOnly(true);

FakePeer& tile_peer() {
    static FakePeer peer = serve_fake_peer([](const RecordedRequest&) { return FakeResponse{"image/png", "tile", 200}; });
    return peer;
}

void BM_PlaceMapServerCheck(benchmark::State& state) {
    Document server;
    server.kind = "map_servers";
    server.data = Json{{"url", tile_peer().base + "/{z}/{x}/{y}.png"}};
    for (auto _ : state) {
        auto r = probe_map_server(server);
        if (!r || (*r)["status"] != 200) state.SkipWithError("the check failed");
    }
}
BENCHMARK(BM_PlaceMapServerCheck)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

// libcurl takes any return value other than the number of bytes handed over as a write error and
// ends the transfer. Returning size * n accepts the whole chunk while dropping it; with no
// callback set, the body would go to standard output.
std::size_t place_discard(char*, std::size_t size, std::size_t n, void*) { return size * n; }

void BM_PlaceMapServerCheckCurl(benchmark::State& state) {
    const std::string url = tile_peer().base + "/0/0/0.png";
    for (auto _ : state) {
        // A new handle for each GET means no connection is kept from the one before, so every
        // iteration pays for connecting.
        CURL* curl = curl_easy_init();
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, place_discard);
        curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
        long status = 0;
        if (curl_easy_perform(curl) != CURLE_OK) state.SkipWithError("the GET failed");
        // The status has to be read before the cleanup frees the handle; it stays 0 if no response
        // arrived.
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        curl_easy_cleanup(curl);
        if (status != 200) state.SkipWithError("not 200");
    }
}
BENCHMARK(BM_PlaceMapServerCheckCurl)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
