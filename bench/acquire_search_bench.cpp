// The demonstration archive search beside its floor, and the archive search command beside the bare kv
// writes of its kept scenes.
// - BM_AcquireSearchDemo: demo_search over latitude 88 to 88.8, longitude 0 to 50, 400 days, optical,
//   max_cloud 100, limit 500; BM_AcquireSearchSeedFloor: only the FNV-1a hashes of the same seed texts,
//   formatted the same way.
// - BM_AcquireSearchCommand: "acquire.search" through execute_command answering 500 scenes (and keeping
//   them); BM_AcquireSearchKvEach: the 500 kv upserts of the same keys and values, one transaction each;
//   BM_AcquireSearchKvOneTransaction: the same 500 in one transaction.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>

#include "kernel/db/database.h"
#include "kernel/engine/engine.h"
#include "kernel/engine/saved_scene.h"
#include "kernel/registry/commands.h"
#include "kernel/testkit/testkit.h"
#include "modules/acquisition/common.h"
#include "modules/acquisition/demo.h"

using namespace vuo;

namespace {

// A closed ring of five points, counter-clockwise from the south-west corner; the first point is
// repeated at the end, as GeoJSON asks.
Json box(double west, double south, double east, double north) {
    return {{"type", "Polygon"},
            {"coordinates", Json::array({Json::array({Json::array({west, south}), Json::array({east, south}),
                                                      Json::array({east, north}), Json::array({west, north}),
                                                      Json::array({west, south})})})}};
}

// The query used by both the search and its floor, so that they cover the same period and product.
// Both dates are well-formed constants, which is why the parsed results are used without a check.
ArchiveQuery polar_query() {
    ArchiveQuery q;
    q.product = "optical";
    q.max_cloud = 100;
    q.limit = 500;
    q.start = *parse_time("2025-01-01");
    // 365 days of 2025 and 35 more up to 5 February give the 400-day span.
    q.end = *parse_time("2026-02-05");
    return q;
}

const Json& polar_area() {
    static const Json area = box(0, 88, 50, 88.8);
    return area;
}

void BM_AcquireSearchDemo(benchmark::State& state) {
    const ArchiveQuery q = polar_query();
    for (auto _ : state) {
        auto scenes = demo_search(polar_area(), q);
        // The limit is 500, so a full answer has exactly that many scenes; a shorter one would
        // mean less work than the figure claims.
        if (!scenes || scenes->size() != 500) state.SkipWithError("the search did not answer 500 scenes");
        benchmark::DoNotOptimize(scenes);
    }
}
BENCHMARK(BM_AcquireSearchDemo)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Walks a grid of cells and times and hashes one seed text for each combination, leaving out
// everything else a search does. The cell size, time step and text have to follow those of
// demo_search, or this is no longer its floor.
void BM_AcquireSearchSeedFloor(benchmark::State& state) {
    const ArchiveQuery q = polar_query();
    // Cells are 0.2 degrees wide: longitude 0 gives cell 0 and 50 gives cell 250, so the loop
    // covers 251 columns, both ends included. Floor, unlike a plain cast, also rounds negative
    // coordinates downwards.
    const auto cell = [](double d) { return static_cast<std::int64_t>(std::floor(d / 0.2)); };
    const std::int64_t a = cell(0), b = cell(50), c = cell(88), d = cell(88.8);
    // Whole seconds, as the loop steps by 518400 of them, which is 6 days: over 400 days that
    // makes 67 times, the first at the start itself.
    const std::int64_t start = std::chrono::floor<std::chrono::seconds>(q.start.time_since_epoch()).count();
    const std::int64_t end = std::chrono::floor<std::chrono::seconds>(q.end.time_since_epoch()).count();
    // One buffer reused for each text. demo_seed_text fills it and returns the length, so the hash
    // reads just the part written.
    char seed[128];
    for (auto _ : state) {
        // Adding the hashes up gives DoNotOptimize a value that depends on each of them, so the
        // compiler cannot drop any.
        std::uint64_t sum = 0;
        for (std::int64_t i = a; i <= b; ++i)
            for (std::int64_t j = c; j <= d; ++j)
                for (std::int64_t t = start; t <= end; t += 518400)
                    sum += fnv1a_64(std::string_view(seed, demo_seed_text(seed, sizeof seed, i, j, t, q.product)));
        benchmark::DoNotOptimize(sum);
    }
}
BENCHMARK(BM_AcquireSearchSeedFloor)->Unit(benchmark::kMillisecond)->MinTime(2.0);

struct SearchFolder {
    TestKit kit;
    Context admin;
    Json args;
    std::vector<std::pair<std::string, std::string>> rows;  // the kept keys and values of one answer
};

// Runs the search once and keeps its answer as ready key and value texts, so the two kv benchmarks
// write what the command writes without paying for the search or the JSON encoding. The rows exist
// from then on, so the timed writes replace rows rather than add them.
SearchFolder& search_folder() {
    static SearchFolder f = [] {
        SearchFolder s{start_test_kit(), {}, {}, {}};
        s.admin = kit_admin_context(s.kit);
        // A different area from the polar one, but it too must answer the full 500 scenes, or the
        // set-up aborts.
        s.args = {{"geometry", box(10.0, 48.0, 11.0, 48.6)}, {"from", "2025-01-01"}, {"to", "2026-02-05"}, {"limit", 500}};
        auto answer = execute_command(s.admin, "acquire.search", s.args);
        if (!answer || (*answer)["scenes"].size() != 500) std::abort();
        for (const Json& scene : (*answer)["scenes"])
            s.rows.emplace_back(saved_scene_key(s.kit.org, (*answer)["provider"], scene["id"]), *encode_json(scene));
        return s;
    }();
    return f;
}

// An upsert, so writing the same 500 keys on each pass replaces the value and expiry instead of
// failing on the duplicate key.
const char* const kUpsert =
    "INSERT INTO kv (key, value, expires_at) VALUES (?1, ?2, ?3) ON CONFLICT(key) DO UPDATE SET value = "
    "excluded.value, expires_at = excluded.expires_at";

void BM_AcquireSearchCommand(benchmark::State& state) {
    SearchFolder& f = search_folder();
    for (auto _ : state) {
        auto answer = execute_command(f.admin, "acquire.search", f.args);
        if (!answer) state.SkipWithError(answer.error().message.c_str());
        benchmark::DoNotOptimize(answer);
    }
}
BENCHMARK(BM_AcquireSearchCommand)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_AcquireSearchKvEach(benchmark::State& state) {
    SearchFolder& f = search_folder();
    for (auto _ : state) {
        // Read once per pass: all 500 rows get the same expiry, and the clock is not part of each
        // write.
        const std::int64_t expires = std::time(nullptr) + kSceneKeepSeconds;
        // Each call stands alone and commits by itself, so a pass pays for 500 commits. That is
        // the difference from the benchmark below.
        for (const auto& [key, value] : f.rows)
            if (!db_run_statement(*f.kit.engine->db, kUpsert, {key, value, expires})) state.SkipWithError("write failed");
    }
}
BENCHMARK(BM_AcquireSearchKvEach)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_AcquireSearchKvOneTransaction(benchmark::State& state) {
    SearchFolder& f = search_folder();
    for (auto _ : state) {
        const std::int64_t expires = std::time(nullptr) + kSceneKeepSeconds;
        // Held until the end of the pass, after the commit, so no other user of this connection
        // can slip a statement into the open transaction. The statements inside therefore take the
        // lock as an argument.
        DbLock lock(*f.kit.engine->db);
        // IMMEDIATE takes SQLite's write lock at the start, so a competing writer shows up here
        // and not halfway through the rows.
        if (!exec_batch_locked(lock, "BEGIN IMMEDIATE")) state.SkipWithError("begin failed");
        for (const auto& [key, value] : f.rows)
            if (!run_locked(lock, kUpsert, {key, value, expires})) state.SkipWithError("write failed");
        if (!exec_batch_locked(lock, "COMMIT")) state.SkipWithError("commit failed");
    }
}
BENCHMARK(BM_AcquireSearchKvOneTransaction)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
