// The queue view and the cancelling of waiting jobs on the kit: counts per status and kind, the last day
// on the kit's clock, who may cancel what, and the index the statements use.
#include <gtest/gtest.h>

#include <chrono>

#include "kernel/clock.h"
#include "kernel/engine/access.h"
#include "kernel/engine/engine.h"
#include "kernel/jobs/queue.h"
#include "kernel/registry/commands.h"
#include "modules/compute/queue.h"
#include "tests/modules/compute/analysis_fixture.h"

using namespace vuo;
using namespace vuo::testing;

namespace {

// Both handlers return an empty object straight away. The tests don't depend on them running: jobs
// are put into a status by writing their fields, so the kinds only need to exist under these two
// names.
void register_queue_kinds(Registry& reg) {
    add_job_kind(reg, new_job_kind("test.plain", "Plain", [](JobContext&) -> Result<Json> { return Json::object(); }));
    JobKind own = new_job_kind("test.own", "Own button", [](JobContext&) -> Result<Json> { return Json::object(); });
    // An internal kind is queued here with own_button set to true. It gives the cancel test a job
    // that an editor has to skip and a system administrator may cancel.
    own.internal = true;
    add_job_kind(reg, std::move(own));
}

// A failed enqueue is recorded without stopping the test, because gtest's ASSERT macros can't be
// used in a function that returns a value. The caller then gets an empty id, so the first failure
// reported is the one to look at.
std::string queue_job_of(const Context& ctx, const std::string& kind, bool own_button = false) {
    auto job = enqueue_job(ctx, kind, "", Json::object(), std::nullopt, own_button);
    EXPECT_TRUE(job) << job.error().message;
    return job ? job->id : "";
}

// Writes the fields straight through the engine, with no worker involved, so a test can stage a
// status, a start and a finish without waiting for a real run.
void set_queue_job(const TestKit& kit, const std::string& id, const JobFields& fields) {
    auto r = set_job_fields(*kit.engine, id, fields);
    EXPECT_TRUE(r) << r.error().message;
}

// Reads with the system context rather than the context under test, so the answer doesn't depend
// on that actor's rights. "(gone)" marks a document that could not be read, as distinct from an
// empty text for one without a status.
std::string queue_status_of(const TestKit& kit, const std::string& id) {
    auto doc = get_doc(kit_system_context(kit), "jobs", id);
    return doc ? doc_str(*doc, "status").value_or("") : "(gone)";
}

// SQLite answers EXPLAIN QUERY PLAN with one row for each step of the plan and doesn't run the
// statement itself. The last column holds the readable description, which is why only r.back() is
// kept, one step to a line.
std::string queue_plan(const TestKit& kit, const std::string& sql, const SqlParams& params) {
    auto rows = db_query_rows(*kit.engine->db, "EXPLAIN QUERY PLAN " + sql, params);
    EXPECT_TRUE(rows);
    std::string plan;
    if (rows)
        for (const SqlRow& r : *rows) plan += std::get<std::string>(r.back()) + "\n";
    return plan;
}

// The reset sits in a destructor so that it also runs when an ASSERT leaves the test early.
// Otherwise the 25 hours added below would carry over into later tests of the same process.
struct QueueClockReset {
    ~QueueClockReset() { reset_clock(); }
};

}  // namespace

TEST(JobQueueViewTest, CountsByStatusAndKind) {
    TestKit kit = analysis_kit(false, register_queue_kinds);
    Context owner = kit_org_context(kit, "Queue Org");
    auto empty = execute_command(owner, "compute.queue", Json::object());
    ASSERT_TRUE(empty) << empty.error().message;
    // With no jobs the five statuses are still listed with 0, while the oldest wait is null rather
    // than 0. Comparing the whole text also pins the set of keys.
    EXPECT_EQ(empty->dump(),
              R"({"by_kind":[],"counts":{"cancelled":0,"failed":0,"queued":0,"running":0,"succeeded":0},)"
              R"("oldest_queued_seconds":null,"workers":0})");

    QueueClockReset reset;
    std::string old_success = queue_job_of(owner, "test.plain");
    // A run of 4 seconds that ends at the present clock; the clock is moved only afterwards, which
    // turns it into an old job.
    set_queue_job(kit, old_success,
                  {{"status", "succeeded"},
                   {"started_at", time_text_of_millis(wall_millis() - 4000)},
                   {"finished_at", time_text_of_millis(wall_millis())}});
    // 25 hours is just over a day, so the first success drops out of the 24-hour figures but stays
    // in the overall counts.
    advance_clock(std::chrono::hours(25));
    std::string recent = queue_job_of(owner, "test.plain");
    set_queue_job(kit, recent,
                  {{"status", "succeeded"},
                   {"started_at", time_text_of_millis(wall_millis() - 2000)},
                   {"finished_at", time_text_of_millis(wall_millis())}});
    std::string failed = queue_job_of(owner, "test.plain");
    set_queue_job(kit, failed, {{"status", "failed"}, {"finished_at", time_text_of_millis(wall_millis())}});
    std::string stopping = queue_job_of(owner, "test.plain");
    // No job in this test has the status "running". The single running job expected below is this
    // one, so a job being cancelled still counts as running.
    set_queue_job(kit, stopping, {{"status", "cancelling"}});
    std::string gone = queue_job_of(owner, "test.own", true);
    set_queue_job(kit, gone, {{"status", "cancelled"}});
    std::string waiting = queue_job_of(owner, "test.plain");
    // The creation time is a column of docs, so it is changed with SQL. A time in the future would
    // give a negative wait, and the view is expected to answer 0 instead.
    ASSERT_TRUE(db_run_statement(*kit.engine->db, "UPDATE docs SET created_at = '2999-01-01T00:00:00.000Z' WHERE id = ?1",
                                 {waiting}));
    // Another organisation's jobs stay out of this one's view.
    queue_job_of(kit_admin_context(kit), "test.plain");

    auto view = execute_command(owner, "compute.queue", Json::object());
    ASSERT_TRUE(view) << view.error().message;
    // Five statuses from six jobs: the two successes include the one from 25 hours ago, and the
    // job of the other organisation is left out.
    EXPECT_EQ((*view)["counts"], (Json{{"cancelled", 1}, {"failed", 1}, {"queued", 1}, {"running", 1}, {"succeeded", 2}}));
    EXPECT_EQ((*view)["oldest_queued_seconds"], 0) << "created in the future";
    const Json& kinds = (*view)["by_kind"];
    ASSERT_EQ(kinds.size(), 2u) << kinds.dump();
    EXPECT_EQ(kinds[0]["kind"], "test.own");
    // The cancelled job is enough to list its kind, yet it adds to none of the columns. With no
    // finished run to measure, the average is null.
    EXPECT_EQ(kinds[0].dump(),
              R"({"avg_seconds":null,"failed_24h":0,"kind":"test.own","queued":0,"running":0,"succeeded_24h":0})");
    EXPECT_EQ(kinds[1]["queued"], 1);
    EXPECT_EQ(kinds[1]["running"], 1);
    // One success here against two in the overall counts: the older one finished outside the last
    // day.
    EXPECT_EQ(kinds[1]["succeeded_24h"], 1);
    EXPECT_EQ(kinds[1]["failed_24h"], 1);
    ASSERT_TRUE(kinds[1]["avg_seconds"].is_number_float());
    // The average covers both successes, (4 + 2) / 2 = 3 seconds, so it is not limited to the last
    // day. The tolerance allows for the clock moving on between the separate wall_millis() calls.
    EXPECT_NEAR(kinds[1]["avg_seconds"].get<double>(), 3.0, 0.01);

    // A system administrator sees every organisation; the system actor and people without one get an error.
    auto all = execute_command(kit_admin_context(kit), "compute.queue", Json::object());
    ASSERT_TRUE(all);
    // One waiting job of Queue Org plus the one queued by the administrator.
    EXPECT_EQ((*all)["counts"]["queued"], 2);
    Context lost = owner;
    lost.actor.org_id.reset();
    for (const Context& c : {lost, kit_system_context(kit)}) {
        auto refused = execute_command(c, "compute.queue", Json::object());
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message, "this needs an organization");
    }
}

TEST(JobQueueViewTest, CancellingWaitingJobsFollowsTheJobsOwnRule) {
    TestKit kit = analysis_kit(false, register_queue_kinds);
    Context editor = kit_user_context(kit, {"editor"});
    std::string plain = queue_job_of(editor, "test.plain");
    std::string own = queue_job_of(editor, "test.own", true);
    std::string running = queue_job_of(editor, "test.plain");
    set_queue_job(kit, running, {{"status", "running"}});

    // A token narrowed to compute cannot cancel through the back door what it could not cancel one by one.
    Context token = editor;
    // The token passes the command's own compute:write check but holds no permission on jobs. Both
    // waiting jobs are therefore counted as skipped, and the running one appears in neither
    // number.
    token.actor.permissions = {"compute:*"};
    token.actor.token_limited = true;
    auto none = execute_command(token, "compute.cancel_queued", Json::object());
    ASSERT_TRUE(none) << none.error().message;
    EXPECT_EQ(none->dump(), R"({"cancelled":0,"skipped":2})");

    // A kind of blanks counts as no kind at all. Taken literally it would match nothing and give 0
    // and 0, instead of one plain job cancelled and one internal job skipped.
    auto by_editor = execute_command(editor, "compute.cancel_queued", {{"kind", "   "}});
    ASSERT_TRUE(by_editor) << by_editor.error().message;
    EXPECT_EQ(by_editor->dump(), R"({"cancelled":1,"skipped":1})");
    EXPECT_EQ(queue_status_of(kit, plain), "cancelled");
    EXPECT_EQ(queue_status_of(kit, own), "queued");
    EXPECT_EQ(queue_status_of(kit, running), "running");

    // A kind named cancels only that kind; a system administrator also cancels own-button kinds, but only in
    // its own organisation.
    Context admin = kit_admin_context(kit);
    std::string other_plain = queue_job_of(editor, "test.plain");
    Context elsewhere = kit_org_context(kit, "Far Org");
    std::string far = queue_job_of(elsewhere, "test.plain");
    // The blanks around the name are trimmed before it is compared. The plain job still waiting is
    // outside the filter, so it is not reported as skipped either.
    auto by_kind = execute_command(admin, "compute.cancel_queued", {{"kind", " test.own "}});
    ASSERT_TRUE(by_kind);
    EXPECT_EQ(by_kind->dump(), R"({"cancelled":1,"skipped":0})");
    EXPECT_EQ(queue_status_of(kit, other_plain), "queued");
    // One plain job is left in this organisation. The job of Far Org stays queued, although the
    // same administrator can see it in the queue view: cancelling reaches less far than looking.
    auto rest = execute_command(admin, "compute.cancel_queued", Json::object());
    ASSERT_TRUE(rest);
    EXPECT_EQ(rest->dump(), R"({"cancelled":1,"skipped":0})");
    EXPECT_EQ(queue_status_of(kit, far), "queued");

    // Reading compute is not enough to cancel.
    Context reader = editor;
    // Full rights on jobs don't make up for the missing compute:write, while the two read commands
    // below still work for the same actor.
    reader.actor.permissions = {"compute:read", "jobs:*"};
    auto refused = execute_command(reader, "compute.cancel_queued", Json::object());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "you are not allowed to do this (compute:write)");
    EXPECT_TRUE(execute_command(reader, "compute.queue", Json::object()));
    EXPECT_TRUE(execute_command(reader, "compute.evaluate_expression", {{"expression", "1"}}));
    Context lost = editor;
    lost.actor.org_id.reset();
    auto no_org = execute_command(lost, "compute.cancel_queued", Json::object());
    ASSERT_FALSE(no_org);
    EXPECT_EQ(no_org.error().message, "this needs an organization");
}

TEST(JobQueueViewTest, QueuedLookUpsUseTheJobsByStatusIndex) {
    TestKit kit = analysis_kit();
    struct Case {
        const char* sql;
        SqlParams params;
    };
    // Each statement is planned with and without its optional filter, the monostate being bound as
    // SQL NULL. The statements are the module's own constants, so an edit there that loses the
    // index shows up here.
    const Case cases[] = {
        {kOldestQueuedStatement, {kit.org}},
        {kOldestQueuedStatement, {SqlValue(std::monostate{})}},
        {kQueuedJobsStatement, {kit.org, SqlValue(std::monostate{})}},
        {kQueuedJobsStatement, {kit.org, "analytics.density"}},
    };
    for (const auto& c : cases) {
        std::string plan = queue_plan(kit, c.sql, c.params);
        // Either jobs-by-status index: the claim's (status first) or the one of status and creation time,
        // which also answers MIN(created_at) from the index.
        const bool by_status = plan.find("SEARCH docs USING INDEX idx_docs_job_claim (<expr>=?)") != std::string::npos ||
                               plan.find("SEARCH docs USING INDEX idx_docs_job_status (<expr>=?)") != std::string::npos;
        EXPECT_TRUE(by_status) << c.sql << "\n" << plan;
        // SQLite writes SCAN for a step that walks a whole table or index, so a plan may not
        // contain one next to the indexed search.
        EXPECT_EQ(plan.find("SCAN"), std::string::npos) << plan;
    }
}
