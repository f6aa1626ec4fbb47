// A search lists every searchable resource: it should cost little more than running the same LIKE
// statements by hand through the SQLite C API.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <vector>

#include "kernel/engine/engine.h"
#include "kernel/engine/list.h"
#include "kernel/ops/ops.h"
#include "kernel/testkit/testkit.h"

using namespace vuo;

namespace {

constexpr int kResources = 10;
constexpr int kDocsEach = 10000;

std::string resource_name(int i) { return "bench_search_" + std::to_string(i); }

void register_searchable(Registry& reg) {
    for (int i = 0; i < kResources; ++i)
        add_resource(reg, resource_fields(new_resource(resource_name(i), "thing", "Things"),
                                          {searched(text_field("name")), searched(text_field("description")),
                                           int_field("rank")}));
}

struct SearchCorpus {
    TestKit kit;
    Actor reader;
};

SearchCorpus& corpus() {
    static SearchCorpus* c = [] {
        auto* corpus = new SearchCorpus{start_test_kit(register_searchable), {}};
        DbLock lock(*corpus->kit.engine->db);
        Transaction tx(lock, TxMode::immediate);
        if (!tx.begin()) std::abort();
        const std::string at = now_text();
        for (int r = 0; r < kResources; ++r) {
            for (int i = 0; i < kDocsEach; ++i) {
                // One document in a hundred matches "harbour".
                Json data = {{"name", (i % 100 == 0 ? "harbour " : "field ") + std::to_string(i)},
                             {"description", "a plain description of thing " + std::to_string(i)},
                             {"rank", i}};
                if (!run_locked(lock,
                                "INSERT INTO docs (id, kind, org, data, created_at, updated_at, created_by) VALUES (?1, ?2, "
                                "?3, ?4, ?5, ?5, NULL)",
                                {new_id(), resource_name(r), corpus->kit.org, data.dump(), at}))
                    std::abort();
            }
        }
        if (!tx.commit()) std::abort();
        corpus->reader.name = "reader@bench";
        corpus->reader.user_id = "u-reader";
        corpus->reader.org_id = corpus->kit.org;
        for (int r = 0; r < kResources; ++r) corpus->reader.permissions.push_back(resource_name(r) + ":read");
        return corpus;
    }();
    return *c;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

template <class F>
double seconds_of(F&& f) {
    auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void bind_all(sqlite3_stmt* stmt, const SqlParams& params) {
    sqlite3_reset(stmt);
    for (std::size_t i = 0; i < params.size(); ++i) {
        int idx = static_cast<int>(i + 1);
        if (auto* n = std::get_if<std::int64_t>(&params[i])) sqlite3_bind_int64(stmt, idx, *n);
        else if (auto* s = std::get_if<std::string>(&params[i]))
            sqlite3_bind_text(stmt, idx, s->data(), static_cast<int>(s->size()), SQLITE_TRANSIENT);
        else sqlite3_bind_null(stmt, idx);
    }
}

void BM_OpsSearchBesideRawLike(benchmark::State& state) {
    SearchCorpus& c = corpus();
    Context ctx{c.reader, c.kit.engine};
    const std::string text = "harbour";

    // The statements the search runs for each resource (count and page), prepared once on a second connection.
    sqlite3* conn = nullptr;
    if (sqlite3_open_v2(c.kit.engine->config.db_path().c_str(), &conn, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK)
        std::abort();
    struct Prepared {
        sqlite3_stmt* count;
        sqlite3_stmt* page;
        SqlParams params, page_params;
    };
    std::vector<Prepared> statements;
    for (int r = 0; r < kResources; ++r) {
        const Resource& res = *c.kit.engine->registry.resource(resource_name(r));
        ListQuery q;
        q.q = text;
        q.limit = 20;
        SqlCondition vis = visibility_conditions(ctx, res, std::nullopt, "docs");
        SqlCondition filters = *filter_conditions(q, res);
        std::string where = "WHERE docs.kind = ?" + vis.sql + filters.sql;
        Prepared p{};
        p.params = {res.name};
        p.params.insert(p.params.end(), vis.params.begin(), vis.params.end());
        p.params.insert(p.params.end(), filters.params.begin(), filters.params.end());
        p.page_params = p.params;
        p.page_params.emplace_back(std::int64_t{20});
        p.page_params.emplace_back(std::int64_t{0});
        std::string count_sql = "SELECT COUNT(*) FROM docs " + where;
        std::string page_sql = std::string("SELECT ") + kDocColumns + " FROM docs " + where + *order_clause(q, res) +
                               " LIMIT ? OFFSET ?";
        if (sqlite3_prepare_v2(conn, count_sql.c_str(), -1, &p.count, nullptr) != SQLITE_OK ||
            sqlite3_prepare_v2(conn, page_sql.c_str(), -1, &p.page, nullptr) != SQLITE_OK)
            std::abort();
        statements.push_back(p);
    }

    std::vector<double> ours, raw;
    for (auto _ : state) {
        ours.push_back(seconds_of([&] {
            auto r = ops_search(ctx, text, 200);
            if (!r || (*r)["hits"].size() != 200) std::abort();
            benchmark::DoNotOptimize(r);
        }));
        raw.push_back(seconds_of([&] {
            std::size_t rows = 0;
            for (auto& p : statements) {
                bind_all(p.count, p.params);
                if (sqlite3_step(p.count) != SQLITE_ROW) std::abort();
                benchmark::DoNotOptimize(sqlite3_column_int64(p.count, 0));
                sqlite3_reset(p.count);
                bind_all(p.page, p.page_params);
                while (sqlite3_step(p.page) == SQLITE_ROW) {
                    auto t = reinterpret_cast<const char*>(sqlite3_column_text(p.page, 3));
                    Json data = Json::parse(t, t + sqlite3_column_bytes(p.page, 3));
                    benchmark::DoNotOptimize(data);
                    ++rows;
                }
                sqlite3_reset(p.page);
            }
            if (rows != 200) std::abort();
        }));
    }
    for (auto& p : statements) {
        sqlite3_finalize(p.count);
        sqlite3_finalize(p.page);
    }
    sqlite3_close_v2(conn);
    state.counters["ours_median_ms"] = median(ours) * 1e3;
    state.counters["raw_median_ms"] = median(raw) * 1e3;
    state.counters["ratio"] = median(ours) / median(raw);
}
BENCHMARK(BM_OpsSearchBesideRawLike)->Iterations(30)->Unit(benchmark::kMillisecond);

}  // namespace
