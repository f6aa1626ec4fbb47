/*
 * Builds the data that model job tests need and runs the jobs inside the test process, without a
 * server. Sources and models are stored through the engine, a job is queued by a model's action or
 * directly by kind, and the queue is then run at once. The caller gets the job's final stored data
 * with its id added, or an object with just `refused` when queueing failed. SQL triggers on the
 * jobs' rows let a test step in at a given progress message or record progress, so they have to be
 * installed before the job is run. Helpers that return a document throw when setup fails.
 */
#include "tests/modules/models/model_jobs_fixture.h"

#include <gtest/gtest.h>

#include "kernel/db/database.h"
#include "kernel/engine/access.h"
#include "kernel/engine/create.h"
#include "kernel/engine/engine.h"
#include "kernel/engine/list.h"
#include "kernel/engine/write.h"
#include "kernel/jobs/queue.h"
#include "kernel/registry/actions.h"
#include "kernel/testkit/run_now.h"
#include "tests/modules/credits/credits_fixture.h"

namespace vuo::testing {

TestKit model_jobs_kit(bool billing) {
    return start_test_kit({}, [billing](Config& c) { c.billing = billing; });
}

// The price rules must already exist, since they are looked up and changed, not created. A rate of
// 1.0 per unit with no minimum makes a cost equal the number of units, so expected charges can be
// read off the row count.
void model_jobs_prices(const TestKit& kit) {
    for (const char* action : {"model.train", "model.infer"}) {
        auto rule = find_docs_by_field(*kit.engine, "price_rules", "action", Json(action), 1);
        ASSERT_TRUE(rule && !rule->empty()) << action;
        auto changed = update_doc(kit_system_context(kit), "price_rules", rule->front().id,
                                  Json{{"rate", 1.0}, {"minimum", 0.0}, {"unit", "per_unit"}, {"enabled", true}});
        ASSERT_TRUE(changed) << changed.error().message;
    }
    give_credits(kit, kit.org, 1000.0);
}

Document model_jobs_source(const Context& ctx, const std::string& name, const std::vector<Json>& rows) {
    auto doc = create_doc(ctx, "sources", Json{{"name", name}});
    if (!doc) throw std::runtime_error("source: " + doc.error().message);
    std::vector<NewFeature> features(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        features[i].properties = rows[i];
        features[i].fid = "f" + std::to_string(i + 1);
        // Points fill a grid of 300 columns, 0.5 degrees apart from -75 to 74.5, and 100 rows, 0.1
        // apart. Index 301 lands at (-74.5, 0.1). From index 30,000 on positions repeat, but the
        // fids stay distinct.
        const double lon = static_cast<double>(i % 300) * 0.5 - 75.0;
        const double lat = static_cast<double>(i / 300 % 100) * 0.1;
        features[i].geometry = Json{{"type", "Point"}, {"coordinates", {lon, lat}}};
    }
    if (!rows.empty()) {
        // The organisation is taken from the stored source, so the context has to be one that
        // gives its documents an organisation.
        auto stored = insert_features(*ctx.engine, *doc->org, doc->id, ctx.actor.user_id, features);
        if (!stored) throw std::runtime_error("features: " + stored.error().message);
    }
    return *doc;
}

Document model_jobs_model(const Context& ctx, const Json& body) {
    auto made = create_doc(ctx, "models", body);
    if (!made) throw std::runtime_error("model: " + made.error().message);
    return *made;
}

Document model_jobs_stored(const TestKit& kit, const std::string& kind, const std::string& id) {
    // A failed read and a document that is not there are separate outcomes, and both throw.
    auto doc = load_doc(*kit.engine, kind, id);
    if (!doc || !*doc) throw std::runtime_error("no " + kind + " " + id);
    return **doc;
}

namespace {

Json model_jobs_finish(const TestKit& kit, const std::string& job_id) {
    auto ran = run_jobs_now(kit);
    EXPECT_TRUE(ran) << ran.error().message;
    // Read again from the store, because the copy returned at queueing knows nothing of the
    // outcome.
    return model_jobs_stored(kit, "jobs", job_id).data;
}

}  // namespace

Json model_jobs_action(const TestKit& kit, const Context& ctx, const std::string& model, const std::string& action,
                       const Json& args) {
    auto job = run_action(ctx, "models", model, action, args);
    if (!job) return Json{{"refused", job.error().message}};
    Json out = model_jobs_finish(kit, (*job)["id"].get<std::string>());
    out["id"] = (*job)["id"];
    return out;
}

Json model_jobs_run(const TestKit& kit, const Context& ctx, const std::string& kind, const Json& payload) {
    // Goes past the model's action, so a test can give a payload the action would not build.
    auto job = enqueue_job(ctx, kind, "Check", payload, std::nullopt, false);
    if (!job) return Json{{"refused", job.error().message}};
    Json out = model_jobs_finish(kit, job->id);
    out["id"] = job->id;
    return out;
}

// Runs one SQL statement, given without its closing semicolon, at the moment a job's message
// changes to the given text. This changes data in the middle of a job without threads or timing.
void model_jobs_on_progress(const TestKit& kit, const std::string& message, const std::string& sql) {
    static int number = 0;
    const std::string name = "model_jobs_step_" + std::to_string(++number);
    // The message is quoted by hand: a trigger body takes no parameters.
    std::string quoted = "'";
    // Doubles each single quote, so it's becomes 'it''s'.
    for (char c : message) quoted += c == '\'' ? std::string("''") : std::string(1, c);
    quoted += "'";
    // IS NOT also holds when the old message is null, where != would give null and the trigger
    // would stay silent. Further updates with the same message do not fire it again.
    auto made = db_run_statement(*kit.engine->db,
                                 "CREATE TRIGGER " + name +
                                     " AFTER UPDATE ON docs WHEN NEW.kind = 'jobs' AND "
                                     "json_extract(NEW.data, '$.message') = " + quoted +
                                     " AND json_extract(OLD.data, '$.message') IS NOT " + quoted + " BEGIN " + sql +
                                     "; END",
                                 {});
    ASSERT_TRUE(made) << made.error().message;
}

void model_jobs_watch_progress(const TestKit& kit) {
    // The REAL column turns whole numbers such as 1 into 1.0, which the reader below relies on as
    // it keeps only doubles.
    ASSERT_TRUE(db_run_statement(*kit.engine->db, "CREATE TABLE model_jobs_seen (value REAL)", {}));
    ASSERT_TRUE(db_run_statement(*kit.engine->db,
                                 "CREATE TRIGGER model_jobs_progress AFTER UPDATE ON docs WHEN NEW.kind = 'jobs' AND "
                                 "json_extract(NEW.data, '$.progress') IS NOT NULL BEGIN INSERT INTO model_jobs_seen "
                                 "VALUES (json_extract(NEW.data, '$.progress')); END",
                                 {}));
}

// Values come in the order they were written and may repeat, since any update of a job with
// progress set adds a row. Without model_jobs_watch_progress first, the query fails and the list
// is empty.
std::vector<double> model_jobs_progress_seen(const TestKit& kit) {
    auto rows = db_query_rows(*kit.engine->db, "SELECT value FROM model_jobs_seen ORDER BY rowid", {});
    std::vector<double> out;
    if (!rows) return out;
    for (const auto& row : *rows)
        if (auto* v = std::get_if<double>(&row.at(0))) out.push_back(*v);
    return out;
}

std::vector<Document> model_jobs_features(const TestKit& kit, const std::string& source) {
    auto source_doc = model_jobs_stored(kit, "sources", source);
    // Asks for up to 1,000,000 features from offset 0, so a test source fits in one page.
    auto page = list_features(*kit.engine, *source_doc.org, source, std::nullopt, 1000000, 0);
    if (!page) throw std::runtime_error(page.error().message);
    return *page;
}

}  // namespace vuo::testing
