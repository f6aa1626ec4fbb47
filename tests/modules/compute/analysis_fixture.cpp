/*
 * Sets up engines, sources and features for analysis tests, runs their jobs on the spot and
 * records the SQL that runs meanwhile. A test usually starts a kit, creates a source with its
 * features, and then queues a job whose final document comes back as plain Json. Setup steps throw
 * when they fail, because nothing after them would make sense, while a job that cannot be queued
 * is returned as data for the test to examine. The statement watch listens on the engine's
 * connections for as long as it lives.
 */
#include "tests/modules/compute/analysis_fixture.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>

#include "kernel/engine/access.h"
#include "kernel/engine/create.h"
#include "kernel/engine/engine.h"
#include "kernel/features/feature_parts.h"
#include "kernel/jobs/queue.h"
#include "kernel/testkit/run_now.h"

namespace vuo::testing {

TestKit analysis_kit(bool billing, const RegisterFn& extra) {
    return start_test_kit(extra, [billing](Config& c) { c.billing = billing; });
}

// The source is saved first because the features are stored under its id; with no features it
// stays empty.
std::string analysis_source(const Context& ctx, const Json& data, const std::vector<NewFeature>& features) {
    auto doc = create_doc(ctx, "sources", data);
    if (!doc) throw std::runtime_error("analysis source: " + doc.error().message);
    if (!features.empty()) analysis_fill(ctx, doc->id, features);
    return doc->id;
}

// The context must belong to an organisation, since its id is read without a check.
void analysis_fill(const Context& ctx, const std::string& source, const std::vector<NewFeature>& features) {
    auto stored = insert_features(*ctx.engine, *ctx.actor.org_id, source, ctx.actor.user_id, features);
    if (!stored) throw std::runtime_error("analysis fill: " + stored.error().message);
}

NewFeature analysis_point(double lon, double lat, Json properties) {
    NewFeature f;
    f.geometry = Json{{"type", "Point"}, {"coordinates", {lon, lat}}};
    f.properties = std::move(properties);
    return f;
}

// The ring starts in the south-west, runs counter-clockwise and repeats its first corner to close:
// 0, 0, 1, 1 gives (0,0), (1,0), (1,1), (0,1), (0,0).
NewFeature analysis_square(double west, double south, double east, double north, Json properties) {
    NewFeature f;
    f.geometry = Json{{"type", "Polygon"},
                      {"coordinates",
                       {{{west, south}, {east, south}, {east, north}, {west, north}, {west, south}}}}};
    f.properties = std::move(properties);
    return f;
}

// Rows without geometry, numbered from zero: n = 3 gives i = 0, 1 and 2.
std::vector<NewFeature> analysis_table_rows(std::size_t n) {
    std::vector<NewFeature> rows(n);
    for (std::size_t i = 0; i < n; ++i) rows[i].properties = {{"i", i}};
    return rows;
}

Json analysis_job(const TestKit& kit, const Context& ctx, const std::string& kind, const Json& payload) {
    auto job = enqueue_job(ctx, kind, "", payload, std::nullopt, false);
    // A refusal to queue comes back under "queued", and no job is run.
    if (!job) return Json{{"queued", job.error().message}};
    auto ran = run_jobs_now(kit);
    EXPECT_TRUE(ran) << ran.error().message;
    // Read again as the system after the run, so the data shows how the job ended whoever queued
    // it.
    auto doc = get_doc(kit_system_context(kit), "jobs", job->id);
    EXPECT_TRUE(doc);
    Json data = doc ? doc->data : Json::object();
    data["id"] = job->id;
    return data;
}

std::string analysis_error(const Json& job) {
    // Without an "error" field the whole job is shown, so a failed comparison explains itself.
    return job.value("error", std::string("(no error: ") + job.dump() + ")");
}

std::int64_t analysis_count(const TestKit& kit, const std::string& kind) {
    auto rows = db_query_rows(*kit.engine->db, "SELECT COUNT(*) FROM docs WHERE kind = ?1", {kind});
    EXPECT_TRUE(rows);
    // -1 stands for a failed query, as no real count can be negative.
    return rows ? std::get<std::int64_t>(rows->at(0)[0]) : -1;
}

// Holding the read lock for the watch's whole life keeps the same read connection in hand from the
// first trace call to the last; when there is none, only the main connection is watched.
AnalysisStatementWatch::AnalysisStatementWatch(const TestKit& kit)
    : kit_(kit), read_(std::make_unique<ReadLock>(*kit.engine->db)) {
    sqlite3_trace_v2(kit_.engine->db->conn, SQLITE_TRACE_STMT, &AnalysisStatementWatch::trace, this);
    if (read_->conn()) sqlite3_trace_v2(read_->conn()->conn, SQLITE_TRACE_STMT, &AnalysisStatementWatch::trace, this);
}

// The callbacks hold a pointer to this object, so they are removed before the members go, while
// the read connection is still held.
AnalysisStatementWatch::~AnalysisStatementWatch() {
    sqlite3_trace_v2(kit_.engine->db->conn, 0, nullptr, nullptr);
    if (read_->conn()) sqlite3_trace_v2(read_->conn()->conn, 0, nullptr, nullptr);
}

int AnalysisStatementWatch::trace(unsigned type, void* self, void* stmt, void* unused) {
    auto* watch = static_cast<AnalysisStatementWatch*>(self);
    const char* x = static_cast<const char*>(unused);
    // Statements of triggers come as "--" comments; only the statements themselves count.
    if (type != SQLITE_TRACE_STMT || (x && x[0] == '-' && x[1] == '-')) return 0;
    auto* st = static_cast<sqlite3_stmt*>(stmt);
    const char* sql = sqlite3_sql(st);
    std::string text = sql ? sql : "";
    // SQLite hands over this text to be freed with sqlite3_free, and may give null; the plain text
    // then takes its place, so both lists gain one entry per statement.
    if (char* full = sqlite3_expanded_sql(st)) {
        watch->expanded.emplace_back(full);
        sqlite3_free(full);
    } else {
        watch->expanded.push_back(text);
    }
    watch->texts_.push_back(text);
    // A statement the callback runs itself is recorded, but does not call it again.
    if (watch->on_statement && !watch->inside_) {
        watch->inside_ = true;
        watch->on_statement(text);
        watch->inside_ = false;
    }
    return 0;
}

// Compares whole texts with their placeholders unfilled, whereas containing() searches the texts
// with bound values filled in.
std::size_t AnalysisStatementWatch::count(const std::string& sql) const {
    return static_cast<std::size_t>(std::count(texts_.begin(), texts_.end(), sql));
}

std::vector<std::string> AnalysisStatementWatch::containing(const std::string& part) const {
    std::vector<std::string> out;
    for (const std::string& e : expanded)
        if (e.find(part) != std::string::npos) out.push_back(e);
    return out;
}

// The condition uses the kit's own organisation, so the text fits sources that belong to it.
std::string analysis_page_sql(const TestKit& kit, const std::string& source) {
    return feature_sql::list_after(features_where(kit.org, source, std::nullopt));
}

std::string analysis_property_page_sql(const TestKit& kit, const std::string& source) {
    return feature_sql::list_after(features_where(kit.org, source, std::nullopt), feature_sql::kPageColumns);
}

}  // namespace vuo::testing
