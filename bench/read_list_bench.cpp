// Reading and listing should cost little more than the same statements run by hand through the
// SQLite C API; validating GeoJSON little more than parsing it.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <random>
#include <vector>

#include "bench/measure.h"
#include "kernel/engine/access.h"
#include "kernel/engine/engine.h"
#include "kernel/engine/list.h"
#include "kernel/testkit/testkit.h"
#include "kernel/validate/validate.h"

using namespace vuo;
using namespace vuo::bench;

namespace {

// Measures list_docs and get_doc against the same SQL stepped by hand, and GeoJSON validation
// against plain parsing. The resource registered here is what both sides of the first two read,
// from a store filled once by corpus(); the hand-run statements use a second, read-only connection
// to that file. Each iteration times the engine and then the baseline, adding one sample to each
// vector, so both sides meet the same conditions. The medians are compared at the end, and the
// goal ratios are only reported beside them, not enforced here.
void register_items(Registry& reg) {
    add_resource(reg, resource_fields(new_resource("bench_items", "item", "Items"),
                                      {searched(text_field("name")), enum_field("status", {"open", "closed"}),
                                       int_field("priority"), int_field("sensitivity"), long_field("body")}));
}

struct Corpus {
    TestKit kit;
    std::string some_id;  // a document of the reader's organisation, visible to it
    Actor reader;
};

// 10 organisations of 10,000 items, half of them open.
Corpus& corpus() {
    static Corpus* c = [] {
        auto* corpus = new Corpus{start_test_kit(register_items), {}, {}};
        // The fixed seed gives the same priorities and sensitivities on every run, so timings from
        // different runs can be compared.
        std::mt19937 rng(7);
        std::string body(200, 'x');
        DbLock lock(*corpus->kit.engine->db);
        // All 100,000 rows go into one transaction; a commit for each row would make the setup far
        // slower.
        Transaction tx(lock, TxMode::immediate);
        if (!tx.begin()) std::abort();
        for (int org = 0; org < 10; ++org) {
            for (int i = 0; i < 10000; ++i) {
                Json data = {{"name", "item " + std::to_string(i)},
                             {"status", i % 2 ? "open" : "closed"},
                             {"priority", static_cast<int>(rng() % 1000)},
                             {"sensitivity", static_cast<int>(rng() % 20)},
                             {"body", body}};
                std::string id = new_id();
                // The random sensitivity lies between 0 and 19 and could exceed the reader's
                // clearance of 10. Setting it to 1 keeps this document readable, which the get_doc
                // benchmark relies on. Since 4242 is even, the item is a closed one.
                if (org == 0 && i == 4242) {
                    data["sensitivity"] = 1;
                    corpus->some_id = id;
                }
                std::string at = now_text();
                // ?4 is bound once and used twice, so a row's creation and update times are equal.
                auto r = run_locked(lock,
                                    "INSERT INTO docs (id, kind, org, data, created_at, updated_at, created_by) "
                                    "VALUES (?1, 'bench_items', ?2, ?3, ?4, ?4, NULL)",
                                    {id, "org-" + std::to_string(org), data.dump(), at});
                if (!r) std::abort();
            }
        }
        if (!tx.commit()) std::abort();
        corpus->reader.name = "reader@bench";
        corpus->reader.user_id = "u-reader";
        // The reader belongs to the organisation that holds some_id; the other nine only add rows
        // that the queries have to pass over.
        corpus->reader.org_id = "org-0";
        corpus->reader.permissions = {"*:read"};
        corpus->reader.clearance = 10;
        return corpus;
    }();
    return *c;
}

sqlite3* second_connection() {
    // Calling corpus() here makes sure the file exists and its rows are committed before the
    // second connection opens it.
    static sqlite3* conn = open_read_only(corpus().kit.engine->config.db_path());
    return conn;
}

void BM_ListDocsBesideRawSqlite(benchmark::State& state) {
    Corpus& c = corpus();
    Context ctx{c.reader, c.kit.engine};
    ListQuery query = set_sort(add_eq_filter(ListQuery{}, "status", "open"), "priority", true);
    const Resource& resource = *c.kit.engine->registry.resource("bench_items");

    // The very statements list_docs builds, prepared once on a second connection.
    RawListStatements raw_list = prepare_list_statements(second_connection(), ctx, resource, query);

    std::vector<double> ours, raw;
    for (auto _ : state) {
        ours.push_back(seconds_of([&] {
            auto r = list_docs(ctx, "bench_items", query);
            // The query sets no limit, so 50 is the default page size. The baseline must return
            // the same number, and a changed default would abort the run rather than compare
            // unequal work.
            if (!r || r->items.size() != 50) std::abort();
            benchmark::DoNotOptimize(r);
        }));
        raw.push_back(seconds_of([&] {
            if (run_list_statements(raw_list) != 50) std::abort();
        }));
    }
    finalize(raw_list);
    // Medians keep a few slow iterations, such as the first one on a cold cache, from shifting the
    // result.
    report_medians(state, ours, raw, "ms");
    state.counters["goal_ratio"] = 2.0;
}
BENCHMARK(BM_ListDocsBesideRawSqlite)->Iterations(60)->Unit(benchmark::kMillisecond);

void BM_GetDocBesideRawSqlite(benchmark::State& state) {
    Corpus& c = corpus();
    Context ctx{c.reader, c.kit.engine};
    const Resource& resource = *c.kit.engine->registry.resource("bench_items");
    SqlCondition vis = visibility_conditions(ctx, resource, std::nullopt, "docs");
    // The document id is the first placeholder and the visibility conditions follow it, so the
    // parameters below must be in that order: some_id first, then those of vis.
    sqlite3_stmt* one =
        prepare_or_abort(second_connection(), std::string("SELECT ") + kDocColumns + " FROM docs WHERE docs.kind = " +
                                                  sql_text_literal(resource.name) + " AND docs.id = ?" + vis.sql);
    SqlParams params{c.some_id};
    params.insert(params.end(), vis.params.begin(), vis.params.end());

    std::vector<double> ours, raw;
    for (auto _ : state) {
        ours.push_back(seconds_of([&] {
            auto d = get_doc(ctx, "bench_items", c.some_id);
            if (!d) std::abort();
            benchmark::DoNotOptimize(d);
        }));
        raw.push_back(seconds_of([&] {
            bind_all(one, params);
            if (parse_rows(one) != 1) std::abort();
            // Without this reset the next iteration could not bind its parameters again.
            sqlite3_reset(one);
        }));
    }
    sqlite3_finalize(one);
    report_medians(state, ours, raw, "us");
    state.counters["goal_ratio"] = 1.5;
}
BENCHMARK(BM_GetDocBesideRawSqlite)->Iterations(20000)->Unit(benchmark::kMicrosecond);

// One MultiPolygon of about a megabyte.
const std::string& geojson_megabyte() {
    static std::string text = [] {
        Json polygons = Json::array();
        std::mt19937 rng(3);
        std::uniform_real_distribution<double> lon(-179.0, 179.0), lat(-89.0, 89.0);
        std::size_t size = 0;
        // The size counts only the text of the rings, so the finished document, with its brackets
        // and commas, comes out slightly over a million bytes.
        while (size < 1'000'000) {
            Json ring = Json::array();
            double x = lon(rng), y = lat(rng);
            // The offsets stay small enough to keep every point in range: at most 179 + 0.063 for
            // the longitude and 89 + 0.003 for the latitude.
            for (int i = 0; i < 64; ++i) ring.push_back(Json::array({x + 0.001 * i, y + 0.0005 * (i % 7)}));
            // GeoJSON requires a ring to end on its first position, so the 64 points become 65.
            ring.push_back(ring[0]);
            size += ring.dump().size();
            polygons.push_back(Json::array({std::move(ring)}));
        }
        return Json{{"type", "MultiPolygon"}, {"coordinates", std::move(polygons)}}.dump();
    }();
    return text;
}

void BM_ValidateGeoBesideParse(benchmark::State& state) {
    const std::string& text = geojson_megabyte();
    Field shape = geo_field("shape");
    // This is a JSON string holding the text, not a parsed object, so validation starts from the
    // same input as the parse it is compared with.
    Json given = text;
    std::vector<double> ours, parse;
    for (auto _ : state) {
        ours.push_back(seconds_of([&] {
            auto r = validate_field_value(shape, given);
            if (!r) std::abort();
            benchmark::DoNotOptimize(r);
        }));
        parse.push_back(seconds_of([&] {
            Json v = Json::parse(text);
            benchmark::DoNotOptimize(v);
        }));
    }
    // Megabytes are decimal here: a text of 1.5 million bytes with a median of 0.01 seconds gives
    // 150 MB/s.
    double mb = static_cast<double>(text.size()) / 1e6;
    state.counters["validate_MB_per_s"] = mb / median(ours);
    state.counters["parse_MB_per_s"] = mb / median(parse);
    state.counters["ratio"] = median(ours) / median(parse);
}
BENCHMARK(BM_ValidateGeoBesideParse)->Iterations(30)->Unit(benchmark::kMillisecond);

}  // namespace
