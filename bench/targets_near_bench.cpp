// Targets near a point: 20,000 targets (points and small squares over a 20 degree square) in one
// organisation, searched from its centre within 10 and 500 km. The reference is the bare box statement over
// the same four bounds. "My requests" for a person with 2,000 requests beside one list_docs page of 500.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

#include "bench/measure.h"
#include "kernel/db/database.h"
#include "kernel/engine/engine.h"
#include "kernel/engine/list.h"
#include "kernel/geom/geometry.h"
#include "kernel/registry/commands.h"
#include "kernel/testkit/testkit.h"

using namespace vuo;
using namespace vuo::bench;

namespace {

// Builds one seeded database on first use and times two commands over it, each beside a plainer
// read of the same data. Both benchmarks fetch the shared corpus before their loops, so the build
// stays out of the timings. Inside a loop the command and its reference run in turn, and their
// separate times go to report_medians. A failed call or an unexpected count aborts the process, so
// a wrong answer can't pass as a fast one.
constexpr int kTargets = 20000;
constexpr int kRequests = 2000;

// Keeps the kit alive together with the context made from it, since the benchmarks use the caller
// and the kit's engine side by side.
struct NearCorpus {
    TestKit kit;
    Context caller;
};

// The static pointer is set by a lambda that runs once, on the first call. The corpus is allocated
// with new and not deleted, so it lives until the process ends and its destructor doesn't run.
NearCorpus& corpus() {
    static NearCorpus* c = [] {
        TestKit kit = start_test_kit();
        Context caller = kit_user_context(kit, {"editor"});
        auto* corpus = new NearCorpus{std::move(kit), caller};
        const std::string& me = *caller.actor.user_id;
        // The lock is declared before the transaction, so on return the transaction is destroyed
        // first, while the lock is still held. All 22,000 inserts go into this one transaction,
        // which avoids a commit per row.
        DbLock lock(*corpus->kit.engine->db);
        Transaction tx(lock, TxMode::immediate);
        if (!tx.begin()) std::abort();
        // Six values fill seven columns: ?5 is used twice, so a row starts with equal created_at
        // and updated_at.
        const std::string insert =
            "INSERT INTO docs (id, kind, org, data, created_at, updated_at, created_by) VALUES (?1, ?2, ?3, ?4, ?5, ?5, ?6)";
        std::uint64_t seed = 7;
        // A linear congruential step that wraps at 64 bits. The shift keeps the top 53 bits and
        // the divisor is 2^53, so the result lies in [0, 1) and fits a double exactly. The fixed
        // seed gives the same positions on each run.
        auto next = [&] {
            seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
            return static_cast<double>(seed >> 11) / 9007199254740992.0;
        };
        for (int i = 0; i < kTargets; ++i) {
            // x is drawn before y, as declarators are evaluated in order; swapping them would
            // change the corpus. Even rows become points, odd rows squares 0.02 degrees wide whose
            // ring repeats its first corner to close.
            const double x = next() * 20, y = next() * 20, h = 0.01;
            Json geometry = i % 2 == 0 ? Json{{"type", "Point"}, {"coordinates", {x, y}}}
                                       : Json{{"type", "Polygon"},
                                              {"coordinates", {{{x - h, y - h}, {x + h, y - h}, {x + h, y + h},
                                                                {x - h, y + h}, {x - h, y - h}}}}};
            // The stored bounds must match the geometry, because the bare statement reads them
            // alone. A point has minx equal to maxx; a square centred on x = 5 gets 4.99 and 5.01.
            const double pad = i % 2 == 0 ? 0 : h;
            Json data = {{"name", "T" + std::to_string(i)}, {"geometry", geometry}, {"priority", "normal"},
                         {"status", "active"}, {"sensitivity", 0}, {"minx", x - pad}, {"miny", y - pad},
                         {"maxx", x + pad}, {"maxy", y + pad}};
            if (!run_locked(lock, insert, {new_id(), "targets", corpus->kit.org, data.dump(), now_text(), me})) std::abort();
        }
        const char* priorities[] = {"low", "normal", "high", "urgent"};
        for (int i = 0; i < kRequests; ++i) {
            // Each request has the caller as both requester and assignee. One in five is answered
            // (400 of 2,000), and these must count as well, since the benchmark below expects all
            // 2,000.
            Json data = {{"title", "R" + std::to_string(i)}, {"question", "Q"}, {"priority", priorities[i % 4]},
                         {"status", i % 5 == 0 ? "answered" : "assigned"}, {"requester", me}, {"assignee", me},
                         {"sensitivity", 0}};
            // A third of the requests get a due date. With i a multiple of 3, i % 9 is 0, 3 or 6,
            // so the days are 01, 04 and 07, and the single digit keeps the text well formed.
            if (i % 3 == 0) data["due_at"] = "2030-01-0" + std::to_string(1 + i % 9) + "T00:00:00.000Z";
            if (!run_locked(lock, insert, {new_id(), "rfis", corpus->kit.org, data.dump(), now_text(), me})) std::abort();
        }
        if (!tx.commit()) std::abort();
        return corpus;
    }();
    return *c;
}

void BM_TargetsNearBesideTheBareBox(benchmark::State& state) {
    NearCorpus& c = corpus();
    const double radius = static_cast<double>(state.range(0));
    const double lon = 10, lat = 10;
    const double half_height = radius / kKmPerDegree;
    // Meridians close up away from the equator, so the box must be wider in degrees than it is
    // high. At latitude 10, 500 km gives about 4.50 degrees of half height and 4.57 of half width.
    // The asin needs an argument of at most 1, which holds while the circle stays clear of the
    // pole.
    const double half_width = std::asin(std::sin(radius / kEarthRadiusKm) / std::cos(lat * kDegToRad)) * kRadToDeg;
    // An overlap test: a target matches when its box touches the search box, even in a corner
    // beyond the radius. The bounds bind in the order west, east, south, north. There is no limit
    // here, while the command is given 200.
    const std::string bare_sql =
        "SELECT id, data FROM docs WHERE kind = 'targets' AND org = ? AND json_extract(data, '$.maxx') >= ? AND "
        "json_extract(data, '$.minx') <= ? AND json_extract(data, '$.maxy') >= ? AND json_extract(data, '$.miny') <= ?";
    std::vector<double> ours, bare;
    for (auto _ : state) {
        ours.push_back(seconds_of([&] {
            auto r = execute_command(c.caller, "targets.near",
                                     {{"lon", lon}, {"lat", lat}, {"radius_km", radius}, {"limit", 200}});
            if (!r) std::abort();
            benchmark::DoNotOptimize(r);
        }));
        bare.push_back(seconds_of([&] {
            auto rows = db_query_rows(*c.kit.engine->db, bare_sql,
                                      {c.kit.org, lon - half_width, lon + half_width, lat - half_height, lat + half_height});
            if (!rows) std::abort();
            benchmark::DoNotOptimize(rows);
        }));
    }
    report_medians(state, ours, bare, "ms", "bare");
}
// The arguments are the radii in kilometres that state.range(0) reads.
BENCHMARK(BM_TargetsNearBesideTheBareBox)->Arg(10)->Arg(500)->Iterations(10)->Unit(benchmark::kMillisecond);

void BM_MyRequestsBesideOnePage(benchmark::State& state) {
    NearCorpus& c = corpus();
    std::vector<double> ours, bare;
    for (auto _ : state) {
        ours.push_back(seconds_of([&] {
            auto r = execute_command(c.caller, "rfis.mine", {{"role", "assigned"}});
            // Checking the count proves the command covered all the requests, not one page of
            // them.
            if (!r || (*r)["count"] != kRequests) std::abort();
            benchmark::DoNotOptimize(r);
        }));
        bare.push_back(seconds_of([&] {
            auto page = list_docs(c.caller, "rfis", set_limit(ListQuery{}, 500));
            if (!page || page->items.size() != 500) std::abort();
            benchmark::DoNotOptimize(page);
        }));
    }
    report_medians(state, ours, bare, "ms", "one page");
}
BENCHMARK(BM_MyRequestsBesideOnePage)->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace
