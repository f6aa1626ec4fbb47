#pragma once
// What the benchmarks share: timing single runs for medians, and, beside raw SQLite, binding the engine's
// parameters to a hand-prepared statement and reading rows the way the engine does.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "kernel/context.h"
#include "kernel/db/database.h"
#include "kernel/engine/list.h"
#include "kernel/json.h"
#include "kernel/registry/registry.h"

namespace vuo::bench {

inline void bind_all(sqlite3_stmt* stmt, const SqlParams& params) {
    sqlite3_reset(stmt);
    for (std::size_t i = 0; i < params.size(); ++i) {
        int idx = static_cast<int>(i + 1);
        const SqlValue& v = params[i];
        if (auto* n = std::get_if<std::int64_t>(&v)) sqlite3_bind_int64(stmt, idx, *n);
        else if (auto* d = std::get_if<double>(&v)) sqlite3_bind_double(stmt, idx, *d);
        else if (auto* s = std::get_if<std::string>(&v))
            sqlite3_bind_text(stmt, idx, s->data(), static_cast<int>(s->size()), SQLITE_TRANSIENT);
        else if (auto* b = std::get_if<SqlBlob>(&v))
            sqlite3_bind_blob(stmt, idx, b->bytes.data(), static_cast<int>(b->bytes.size()), SQLITE_TRANSIENT);
        else sqlite3_bind_null(stmt, idx);
    }
}

// Rows of the document column list, their data parsed as the engine does.
inline std::size_t parse_rows(sqlite3_stmt* stmt) {
    std::size_t n = 0;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        auto text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 3));
        Json data = Json::parse(text, text + sqlite3_column_bytes(stmt, 3));
        benchmark::DoNotOptimize(data);
        ++n;
    }
    return n;
}

// Processor time of every thread of this process so far, in ms: beside wall time it shows a loaded machine.
inline double process_cpu_ms() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

template <class F>
double seconds_of(F&& f) {
    auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A read-only connection of its own on the database file.
inline sqlite3* open_read_only(const std::filesystem::path& db) {
    sqlite3* conn = nullptr;
    if (sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK)
        std::abort();
    return conn;
}

inline sqlite3_stmt* prepare_or_abort(sqlite3* conn, const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(conn, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) std::abort();
    return stmt;
}

// The two statements list_docs runs for a query, the count and the page, with the same parameters.
struct RawListStatements {
    sqlite3_stmt* count = nullptr;
    sqlite3_stmt* page = nullptr;
    SqlParams params, page_params;
};

inline RawListStatements prepare_list_statements(sqlite3* conn, const Context& ctx, const Resource& resource,
                                                 const ListQuery& query) {
    SqlCondition vis = visibility_conditions(ctx, resource, std::nullopt, "docs");
    auto filters = filter_conditions(query, resource);
    auto order = order_clause(query, resource);
    if (!filters || !order) std::abort();
    std::string where = "WHERE docs.kind = " + sql_text_literal(resource.name) + vis.sql + filters->sql;
    RawListStatements s;
    s.params.insert(s.params.end(), vis.params.begin(), vis.params.end());
    s.params.insert(s.params.end(), filters->params.begin(), filters->params.end());
    s.page_params = s.params;
    s.page_params.emplace_back(static_cast<std::int64_t>(query.limit));
    s.page_params.emplace_back(static_cast<std::int64_t>(query.offset));
    s.count = prepare_or_abort(conn, "SELECT COUNT(*) FROM docs " + where);
    s.page = prepare_or_abort(conn, page_statement(where, *order));
    return s;
}

// Both statements once; answers how many page rows were read and parsed.
inline std::size_t run_list_statements(RawListStatements& s) {
    bind_all(s.count, s.params);
    if (sqlite3_step(s.count) != SQLITE_ROW) std::abort();
    benchmark::DoNotOptimize(sqlite3_column_int64(s.count, 0));
    sqlite3_reset(s.count);
    bind_all(s.page, s.page_params);
    std::size_t rows = parse_rows(s.page);
    sqlite3_reset(s.page);
    return rows;
}

inline void finalize(RawListStatements& s) {
    sqlite3_finalize(s.count);
    sqlite3_finalize(s.page);
    s.count = s.page = nullptr;
}

// The medians of the two series, scaled to the unit named ("ms" or "us"), and their ratio.
inline void report_medians(benchmark::State& state, const std::vector<double>& ours, const std::vector<double>& reference,
                           const std::string& unit, const std::string& reference_name = "raw") {
    double scale = unit == "us" ? 1e6 : 1e3;
    state.counters["ours_median_" + unit] = median(ours) * scale;
    state.counters[reference_name + "_median_" + unit] = median(reference) * scale;
    state.counters["ratio"] = median(ours) / median(reference);
}

}  // namespace vuo::bench
