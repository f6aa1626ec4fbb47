// Live feeds and map summaries, measured for bench/geostreams.sh: the feed tick over 10,000 feeds none of which
// is due beside the same statement through the raw SQLite C API, and over an empty folder; one feed read in
// replace mode from claim to end (the feed is served by the script's stand-in at VUO_BENCH_FEED_URL); the map
// preview of 1,000 shapes and the detections dashboard over 20 layers of 5,000 features.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "bench/measure.h"
#include "kernel/clock.h"
#include "kernel/db/database.h"
#include "kernel/engine/access.h"
#include "kernel/engine/create.h"
#include "kernel/features/feature_store.h"
#include "kernel/jobs/queue.h"
#include "kernel/jobs/runner.h"
#include "kernel/registry/commands.h"
#include "kernel/testkit/testkit.h"
#include "modules/maps/geostreams.h"

using namespace vuo;

namespace {

// Measures the feed scheduler, one feed read and two map summaries, each on a fresh kit with
// billing off. The tick benchmarks share tick_passes, which alternates the engine's pass with the
// same SQL on a raw connection and reports both medians. The feed read queues a job untimed and
// times the run that works it off. The map benchmarks build sources and layers with bench_layer,
// store a workspace that shows them, and time a command on it through command_calls.
constexpr int kTickFeeds = 10000;
// An odd number, so the middle value of the sorted times is one that was measured.
constexpr int kTickPasses = 101;

void no_billing(Config& c) { c.billing = false; }

Json bench_point(double lon, double lat) { return Json{{"type", "Point"}, {"coordinates", {lon, lat}}}; }

// 10,000 feeds read a minute ago with the default interval of five minutes: none is due.
void add_idle_feeds(TestKit& kit, const std::string& user) {
    // A recursive query makes the rows inside SQLite, so 10,000 feeds take one statement. It
    // counts from 1 and stops after ?4, giving the ids feed-00001 to feed-10000. json('true')
    // stores a real JSON boolean where a plain 'true' would be stored as text.
    const std::string sql =
        "INSERT INTO docs (id, kind, org, data, created_at, updated_at, created_by) "
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?4) "
        "SELECT printf('feed-%05d', i), 'geostreams', ?1, json_object('name', 'Feed ' || i, 'url', "
        "'https://feeds.example.org/' || i, 'target', 'source', 'source', 'none', 'format', 'geojson', 'mode', "
        "'replace', 'interval_secs', 300, 'enabled', json('true'), 'last_run', ?2, 'last_status', 'ok', "
        "'run_count', 1), ?2, ?2, ?3 FROM n";
    // 60 seconds ago against an interval of 300 leaves about four minutes before the feeds fall
    // due, so the measuring has to be over by then.
    const std::string a_minute_ago = time_text_of_millis(wall_millis() - 60000);
    if (!db_run_statement(*kit.engine->db, sql, {kit.org, a_minute_ago, user, std::int64_t{kTickFeeds}})) std::abort();
}

// Runs one scenario with or without the idle feeds; the empty folder gives the base cost of a
// tick. Filling the database and preparing the raw statement come before the loop.
void tick_passes(benchmark::State& state, bool with_feeds) {
    TestKit kit = start_test_kit({}, no_billing);
    Context admin = kit_admin_context(kit);
    if (with_feeds) add_idle_feeds(kit, *admin.actor.user_id);
    Context system = system_context(kit.engine);
    // A second connection to the same database file, so the reference reads the same rows through
    // the plain C API.
    sqlite3* raw = bench::open_read_only(kit.engine->config.db_path());
    sqlite3_stmt* stmt = bench::prepare_or_abort(raw, kDueFeedRows);
    std::vector<double> ours, reference;
    for (auto _ : state) {
        // The two measurements take turns within a pass, so a slow spell of the machine hits both
        // about equally.
        for (int i = 0; i < kTickPasses; ++i) {
            ours.push_back(bench::seconds_of([&] {
                if (!queue_due_feeds(system)) std::abort();
            }));
            reference.push_back(bench::seconds_of([&] {
                // Bound anew for each pass because the time has moved on; the limit is the one the
                // engine names for a pass.
                bench::bind_all(stmt, {now_text(), std::int64_t{kMaxFeedsPerPass}});
                int rows = 0;
                while (sqlite3_step(stmt) == SQLITE_ROW) ++rows;
                benchmark::DoNotOptimize(rows);
            }));
        }
    }
    // Checks the premise afterwards: had a feed been due, the passes would have timed the queuing
    // of jobs as well, and the figures would mean something else.
    auto queued = db_query_rows(*kit.engine->db, "SELECT COUNT(*) FROM docs WHERE kind = 'jobs'", {});
    if (!queued || std::get<std::int64_t>((*queued)[0][0]) != 0) state.SkipWithError("a feed was queued");
    // The statement has to be finalized before its connection is closed, or sqlite3_close would
    // refuse.
    sqlite3_finalize(stmt);
    sqlite3_close(raw);
    bench::report_medians(state, ours, reference, "us");
}

// The case with 10,000 feeds, where finding out that nothing is due is the work measured.
void BM_GeostreamsTickNoneDue(benchmark::State& state) { tick_passes(state, true); }
BENCHMARK(BM_GeostreamsTickNoneDue)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// The same passes with no feeds stored; the difference from BM_GeostreamsTickNoneDue is what the
// idle feeds cost.
void BM_GeostreamsTickEmptyFolder(benchmark::State& state) { tick_passes(state, false); }
BENCHMARK(BM_GeostreamsTickEmptyFolder)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// One read of the served feed into a source, from the claim of the job to its end; the cpu time is this
// thread's, where the job runs.
void BM_GeostreamsFeedRead(benchmark::State& state) {
    const char* url = std::getenv("VUO_BENCH_FEED_URL");
    if (!url) {
        state.SkipWithError("set VUO_BENCH_FEED_URL to the served feed (bench/geostreams.sh does)");
        return;
    }
    TestKit kit = start_test_kit({}, no_billing);
    Context admin = kit_admin_context(kit);
    auto source = create_doc(admin, "sources", Json{{"name", "Feed"}, {"kind", "vector"}});
    // If the source could not be created its error is carried over into feed, so the one check
    // below covers both steps.
    auto feed = source ? create_doc(admin, "geostreams", Json{{"name", "Bench feed"}, {"url", url}, {"source", source->id},
                                                               {"mode", "replace"}})
                       : Result<Document>(source.error());
    if (!feed) {
        state.SkipWithError(feed.error().message.c_str());
        return;
    }
    std::int64_t count = 0;
    for (auto _ : state) {
        // Queuing the job is preparation. Its id is kept so that the outcome can be looked up
        // after the run.
        state.PauseTiming();
        auto job = fetch_feed_now(admin, *feed, Json::object());
        if (!job) std::abort();
        const std::string id = (*job)["id"];
        state.ResumeTiming();
        // Runs the job on this thread, so the benchmark's processor time includes the job's work.
        auto ran = run_one_job(kit.engine);
        state.PauseTiming();
        auto done = load_doc(*kit.engine, "jobs", id);
        // That the runner returned is not enough, since a job can end in failure. The stored
        // status has to be "succeeded", or the time of a failed read would be reported as a
        // result.
        if (!ran || !*ran || !done || !*done || (**done).data["status"] != "succeeded") {
            state.SkipWithError(done && *done ? (**done).data.value("error", "the job did not succeed").c_str() : "no job");
            return;
        }
        // The feature count comes from the job's own result and goes into the report, which shows
        // what size of feed the time belongs to.
        count = (**done).data["result"]["count"].get<std::int64_t>();
        state.ResumeTiming();
    }
    state.counters["features"] = static_cast<double>(count);
}
// Each of the three repetitions starts with a new kit and an empty source.
BENCHMARK(BM_GeostreamsFeedRead)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1)->Repetitions(3);

// A source of `n` features made by `make(i)`, and a layer showing it.
template <class Make>
Json bench_layer(TestKit& kit, const Context& who, const std::string& name, int n, Make make) {
    // The features are built in memory and stored in one call. The returned object is a layer
    // entry that refers to the source by id, ready for a workspace's "layers" array. A failure
    // aborts, because a map with a layer missing would give a wrong figure.
    auto source = create_doc(who, "sources", Json{{"name", name}, {"kind", "vector"}});
    if (!source) std::abort();
    std::vector<NewFeature> features;
    features.reserve(n);
    for (int i = 0; i < n; ++i) features.push_back(make(i));
    if (!insert_features(*kit.engine, kit.org, source->id, who.actor.user_id, features)) std::abort();
    return Json{{"id", "l-" + source->id.substr(0, 8)}, {"type", "source"}, {"source", source->id}, {"name", name}};
}

// Times nothing but the command; callers finish their setup first. An error answer ends the run
// with its message and is not counted as a fast call.
void command_calls(benchmark::State& state, const Context& who, const std::string& command, const Json& args) {
    for (auto _ : state) {
        auto answer = execute_command(who, command, args);
        if (!answer) {
            state.SkipWithError(answer.error().message.c_str());
            return;
        }
        benchmark::DoNotOptimize(answer);
    }
}

// Three layers of 400 shapes each (the preview reads 400 a layer): polygons, lines and points, 1,000 drawn.
void BM_GeostreamsPreview(benchmark::State& state) {
    TestKit kit = start_test_kit({}, no_billing);
    Context admin = kit_admin_context(kit);
    // Lays the shapes on a grid 40 wide with steps of half a degree: i = 57 falls in column 17,
    // row 1, so x = 8.5 and y = 0.5. The five-cornered ring is 0.4 wide and 0.45 high, so
    // neighbours do not touch, and it repeats its first position to close.
    auto ring = [](int i) {
        double x = (i % 40) * 0.5, y = (i / 40) * 0.5;
        Json coords = {{{x, y}, {x + 0.4, y}, {x + 0.4, y + 0.3}, {x + 0.2, y + 0.45}, {x, y + 0.3}, {x, y}}};
        return NewFeature{std::nullopt, std::nullopt, Json{{"type", "Polygon"}, {"coordinates", coords}}, Json::object()};
    };
    // Uses the same grid as the rings, so the lines run across the polygons and the layers overlap
    // when drawn.
    auto line = [](int i) {
        double x = (i % 40) * 0.5, y = (i / 40) * 0.5 + 0.1;
        Json coords = {{x, y}, {x + 0.2, y + 0.1}, {x + 0.4, y}, {x + 0.45, y + 0.2}};
        return NewFeature{std::nullopt, std::nullopt, Json{{"type", "LineString"}, {"coordinates", coords}}, Json::object()};
    };
    // Puts the point inside the ring of the same number, 0.25 to the right of and 0.2 above its
    // corner.
    auto dot = [](int i) {
        return NewFeature{std::nullopt, std::nullopt, bench_point((i % 40) * 0.5 + 0.25, (i / 40) * 0.5 + 0.2),
                          Json::object()};
    };
    Json layers = {bench_layer(kit, admin, "Fields", 400, ring), bench_layer(kit, admin, "Tracks", 400, line),
                   bench_layer(kit, admin, "Wells", 400, dot)};
    auto map = create_doc(admin, "workspaces", Json{{"name", "Preview bench"}, {"layers", layers}});
    if (!map) std::abort();
    command_calls(state, admin, "maps.preview", Json{{"workspace", map->id}});
}
BENCHMARK(BM_GeostreamsPreview)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GeostreamsDashboard(benchmark::State& state) {
    TestKit kit = start_test_kit({}, no_billing);
    Context admin = kit_admin_context(kit);
    const char* classes[] = {"ship", "plane", "car", "truck", "tank"};
    Json layers = Json::array();
    for (int l = 0; l < 20; ++l)
        layers.push_back(bench_layer(kit, admin, "Detections " + std::to_string(l), 5000, [&](int i) {
            Json properties = {{"class", classes[(i + l) % 5]},
                               {"score", 0.5 + (i % 50) / 100.0},
                               {"date", "2024-05-" + std::string(i % 28 < 9 ? "0" : "") + std::to_string(i % 28 + 1)}};
            return NewFeature{std::nullopt, std::nullopt, bench_point(i % 360 - 180.0, (i % 170) - 85.0),
                              std::move(properties)};
        }));
    auto map = create_doc(admin, "workspaces", Json{{"name", "Dashboard bench"}, {"layers", layers}});
    if (!map) std::abort();
    // The dashboard is asked for over 20 x 5,000 = 100,000 features.
    command_calls(state, admin, "maps.dashboard", Json{{"workspace", map->id}});
}
BENCHMARK(BM_GeostreamsDashboard)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
