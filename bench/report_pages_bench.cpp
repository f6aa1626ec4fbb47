// Adding a page to a report in a store of 100 reports of 100 pages each, beside the raw SQLite work of the
// same step on a second file of the same folder (same flags, pragmas and schema): the last page number,
// the page count, the page's insert and the report's new count.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "kernel/db/database.h"
#include "kernel/engine/create.h"
#include "kernel/engine/engine.h"
#include "kernel/testkit/testkit.h"
#include "modules/reports/model.h"

using namespace vuo;

namespace {

// Times adding a page through create_doc and, in a second benchmark, the raw statements for the
// same step. The engine writes to its own file and the raw side to raw.db, so neither benchmark
// adds rows to the other's data. pages_bench() creates both on its first call and fills them with
// the same report ids. The raw statements are prepared on the connection it holds.
constexpr int kReports = 100;
constexpr int kPagesEach = 100;

struct PagesBench {
    std::filesystem::path folder;
    EngineHandle engine;
    std::unique_ptr<Db> raw;
    std::vector<std::string> reports;  // the same ids in both files
    Context member;
};

// Writes 100 reports and their 10,000 pages in one transaction, so a failure part way aborts the
// run with nothing committed.
void fill_reports(Db& db, const std::vector<std::string>& reports) {
    DbLock lock(db);
    Transaction tx(lock);
    if (!tx.begin()) std::abort();
    const std::string now = now_text();
    const char* insert =
        "INSERT INTO docs (id, kind, org, data, created_at, updated_at, created_by) VALUES (?1, ?2, 'A', ?3, ?4, ?4, "
        "'u-bench')";
    for (const std::string& report : reports) {
        // The report stores its own page count, which must agree with the rows inserted below.
        Json data = {{"title", "Report " + report}, {"status", "draft"}, {"pages", kPagesEach}, {"sensitivity", 0}};
        if (!run_locked(lock, insert, {report, "reports", data.dump(), now})) std::abort();
        // Numbering starts at 1, so the last page is 100 and the first one a benchmark adds to a
        // report is 101.
        for (int n = 1; n <= kPagesEach; ++n) {
            Json page = {{"report", report}, {"number", n}, {"blocks", Json::array()}, {"sensitivity", 0}};
            if (!run_locked(lock, insert, {new_id(), "report_pages", page.dump(), now})) std::abort();
        }
    }
    if (!tx.commit()) std::abort();
}

PagesBench& pages_bench() {
    static PagesBench b = [] {
        PagesBench x;
        x.folder = make_temp_folder("vuo-bench-pages-");
        auto e = open_kit_engine(test_config(x.folder));
        if (!e) std::abort();
        x.engine = *e;
        auto raw = open_database(x.folder / "raw.db");
        if (!raw) std::abort();
        x.raw = std::move(*raw);
        for (int i = 0; i < kReports; ++i) x.reports.push_back(new_id());
        fill_reports(*x.engine->db, x.reports);
        fill_reports(*x.raw, x.reports);
        Actor a;
        a.name = "bench@example.com";
        // The user and organisation match the values written by fill_reports, so the member works
        // on reports it created in its own organisation.
        a.user_id = "u-bench";
        a.org_id = "A";
        a.permissions = {"*"};
        x.member = Context{a, x.engine};
        return x;
    }();
    static struct Cleanup {
        std::filesystem::path folder;
        ~Cleanup() {
            std::error_code ec;
            // The error_code overload reports a failed removal without throwing, which would end
            // the program if it left a destructor.
            std::filesystem::remove_all(folder, ec);
        }
    } cleanup{b.folder};
    return b;
}

// Owns one statement on the raw connection and finalizes it when destroyed. Callers bind values
// and then call first_integer or step_done; both reset the statement, which leaves it ready for
// the next bind.
struct RawStatement {
    sqlite3_stmt* stmt = nullptr;
    explicit RawStatement(const char* sql) {
        if (sqlite3_prepare_v2(pages_bench().raw->conn, sql, -1, &stmt, nullptr) != SQLITE_OK) std::abort();
    }
    ~RawStatement() { sqlite3_finalize(stmt); }
    // SQLITE_TRANSIENT makes SQLite copy the text, so temporaries such as new_id() can be passed.
    void text(int i, const std::string& v) { sqlite3_bind_text(stmt, i, v.data(), (int)v.size(), SQLITE_TRANSIENT); }
    // Returns -1 when there is no row; a NULL in the first column reads as 0.
    std::int64_t first_integer() {
        std::int64_t n = -1;
        if (sqlite3_step(stmt) == SQLITE_ROW) n = sqlite3_column_int64(stmt, 0);
        sqlite3_reset(stmt);
        return n;
    }
    bool step_done() {
        // The code is kept from the last step because the reset comes before the return; only
        // SQLITE_DONE counts as success.
        int rc;
        while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        }
        sqlite3_reset(stmt);
        return rc == SQLITE_DONE;
    }
};

// Round the reports: each grows by one page per hundred iterations on both sides alike.
void BM_CreateReportPage(benchmark::State& state) {
    PagesBench& b = pages_bench();
    std::size_t i = 0;
    for (auto _ : state) {
        auto page = create_doc(b.member, "report_pages", {{"report", b.reports[i++ % b.reports.size()]}});
        if (!page) state.SkipWithError(page.error().message.c_str());
    }
}
// With 100 reports, 2,000 iterations add 20 pages to each, taking them from 100 to 120.
BENCHMARK(BM_CreateReportPage)->Unit(benchmark::kMicrosecond)->Iterations(2000);

void BM_RawCreateReportPage(benchmark::State& state) {
    PagesBench& b = pages_bench();
    RawStatement last(kLastPageNumberSql);
    RawStatement count(kCountReportPagesSql);
    RawStatement insert(
        "INSERT INTO docs (id, kind, org, data, created_at, updated_at, created_by) VALUES (?1, 'report_pages', 'A', "
        "?2, ?3, ?3, 'u-bench')");
    RawStatement update(
        "UPDATE docs SET data = json_set(data, '$.pages', ?1), updated_at = ?2 WHERE id = ?3 AND kind = 'reports'");
    std::size_t i = 0;
    for (auto _ : state) {
        const std::string& report = b.reports[i++ % b.reports.size()];
        last.text(1, report);
        const std::int64_t number = last.first_integer() + 1;
        insert.text(1, new_id());
        insert.text(2, Json{{"report", report}, {"number", number}, {"blocks", Json::array()}, {"sensitivity", 0}}.dump());
        insert.text(3, now_text());
        if (!insert.step_done()) state.SkipWithError("raw insert failed");
        // Counted after the insert so that the new page is included: a report's first round
        // inserts number 101 and then counts 101.
        count.text(1, report);
        const std::int64_t pages = count.first_integer();
        // Bound as an integer so that json_set stores a number; bound as text, it would become a
        // JSON string.
        sqlite3_bind_int64(update.stmt, 1, pages);
        update.text(2, now_text());
        update.text(3, report);
        if (!update.step_done()) state.SkipWithError("raw update failed");
    }
}
BENCHMARK(BM_RawCreateReportPage)->Unit(benchmark::kMicrosecond)->Iterations(2000);

}  // namespace
