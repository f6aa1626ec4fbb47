/*
 * Turns the job runner by hand and checks what each run leaves behind: the stored job document,
 * the event in the log and the notice to the job's owner. Every test starts a fresh JobKit, queues
 * work with queue_job or plants a bare row with put_job, then calls run_one_job or run_jobs_now
 * and reads the job back by its id. Tests that must look inside a running job assign a lambda to
 * the kit's probe before the run, and test.probe jobs execute it. The last test opens a second
 * engine on the same folder and expects it to leave the work alone.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include "kernel/db/database.h"
#include "kernel/engine/statements.h"
#include "kernel/jobs/job_context.h"
#include "kernel/jobs/queue.h"
#include "kernel/jobs/runner.h"
#include "kernel/jobs/ticks.h"
#include "kernel/testkit/run_now.h"
#include "tests/kernel/jobs/job_fixture.h"

using namespace vuo;
using namespace vuo::jobtest;

namespace {

// Matches the user inside the JSON data and sorts oldest first, with rowid settling rows that
// share a created_at, so back() is the latest notice. A failed query marks the test as failed and
// gives an empty list, which is why callers check the size before they index.
std::vector<Document> notices_for(const JobKit& k, const std::string& user) {
    auto r = db_query_docs(*k.kit.engine->db,
                           std::string("SELECT ") + kDocColumns +
                               " FROM docs WHERE kind = 'notifications' AND json_extract(data, '$.user') = ?1 "
                               "ORDER BY created_at, rowid",
                           {user});
    EXPECT_TRUE(r);
    return r ? *r : std::vector<Document>{};
}

// Counts the notices of all users, so one sent to the wrong person would show up too. A failed
// query gives -1, which COUNT(*) can't return.
std::int64_t notice_count(const JobKit& k) {
    auto rows = db_query_rows(*k.kit.engine->db, "SELECT COUNT(*) FROM docs WHERE kind = 'notifications'", {});
    return rows && !rows->empty() ? std::get<std::int64_t>((*rows)[0][0]) : -1;
}

TEST(JobRunTest, OutcomesAreSavedThenAnnouncedThenNotified) {
    JobKit k = start_job_kit();
    Context owner = kit_user_context(k.kit, {"editor"});
    const std::string user = *owner.actor.user_id;
    struct Case {
        const char* kind;
        const char* status;
        const char* error;
        const char* message;
        const char* level;
        std::string printed;
    };
    // A null error marks the case that succeeds and picks the branch of checks further down. An
    // error the runner returns is stored on the job word for word, while a thrown exception is
    // stored only as "internal error" and is the one case that prints to stderr.
    const Case cases[] = {
        {"test.noop", "succeeded", nullptr, "done", "success", ""},
        {"test.fail", "failed", "the test job failed on purpose", "failed", "error", ""},
        {"test.throw", "failed", "internal error", "failed", "error",
         "internal error: the runner for test.throw panicked\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        auto job = queue_job(owner, c.kind, "My work", nullptr);
        ASSERT_TRUE(is_ok(job));
        // Starts after queueing and is read straight after the run, so the comparison covers what
        // the run printed; for the first two cases that must be nothing.
        StderrCapture err;
        auto ran = run_one_job(k.kit.engine);
        EXPECT_EQ(err.text(), c.printed);
        ASSERT_TRUE(is_ok(ran));
        EXPECT_TRUE(*ran);

        Document done = k.job(job->id);
        EXPECT_EQ(done.data["status"], c.status);
        EXPECT_EQ(done.data["message"], c.message);
        EXPECT_EQ(done.data["attempts"], 1);
        ASSERT_TRUE(done.data.contains("finished_at"));
        // The stamps are compared as text, which follows time order only as long as both use the
        // same fixed-width format. Equal stamps pass, since a short job can start and end within
        // one.
        EXPECT_GE(done.data["finished_at"].get<std::string>(), done.data["started_at"].get<std::string>());
        if (c.error) {
            EXPECT_EQ(done.data["error"], c.error);
            EXPECT_FALSE(done.data.contains("result"));
            EXPECT_EQ(done.data["progress"], 0.0);
        } else {
            EXPECT_EQ(done.data["progress"], 1.0);
            // The pid in the result ties the run to this very process.
            EXPECT_EQ(done.data["result"], (Json{{"pid", static_cast<std::int64_t>(getpid())}}));
            EXPECT_FALSE(done.data.contains("error"));
        }

        // The status doubles as the event name, so "failed" looks up "job.failed". The kit is
        // shared by all three cases: after test.throw the log holds two job.failed events and the
        // user has three notices, hence back() rather than an exact count.
        auto events = k.log->named(std::string("job.") + c.status);
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back().data, (Json{{"id", job->id}, {"kind", c.kind}, {"title", "My work"}}));
        EXPECT_EQ(events.back().org, k.kit.org);

        auto notices = notices_for(k, user);
        ASSERT_FALSE(notices.empty());
        const Document& n = notices.back();
        EXPECT_EQ(n.org, k.kit.org);
        EXPECT_EQ(n.data, (Json{{"user", user},
                                {"level", c.level},
                                {"title", std::string("Job ") + c.status + ": My work"},
                                {"body", ""},
                                {"link", "#/jobs/" + job->id},
                                {"read", false}}));
    }
    // Nothing left: the next turn claims nothing.
    auto idle = run_one_job(k.kit.engine);
    ASSERT_TRUE(is_ok(idle));
    EXPECT_FALSE(*idle);
}

TEST(JobRunTest, RowsThatNoRunnerKnowsOrWithoutOwnerOrTitle) {
    JobKit k = start_job_kit();
    Context owner = kit_user_context(k.kit, {"editor"});
    const std::string user = *owner.actor.user_id;
    // The kind "x" has no runner. Such a row must end as failed with a notice to its owner, not
    // stay queued for good.
    Document unknown = put_job(k.engine(), {{"kind", "x"}, {"title", "Old"}, {"status", "queued"}}, k.kit.org, user);
    ASSERT_TRUE(is_ok(run_jobs_now(k.kit)));
    Document failed = k.job(unknown.id);
    EXPECT_EQ(failed.data["status"], "failed");
    EXPECT_EQ(failed.data["error"], "no worker knows how to run \"x\" jobs");
    auto notices = notices_for(k, user);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].data["level"], "error");
    EXPECT_EQ(notices[0].data["title"], "Job failed: Old");

    // Queued by the system: the event goes out, nobody is notified; a title that is no text reads "job".
    Actor seen;
    *k.probe = [&](JobContext& job) -> Result<Json> {
        seen = job.ctx.actor;
        return Json::object();
    };
    Document ownerless = put_job(k.engine(), {{"kind", "test.probe"}, {"title", 7}, {"status", "queued"}}, k.kit.org);
    Document orgless = put_job(k.engine(), {{"kind", "test.probe"}, {"status", "queued"}});
    // Moves this job far into the future in creation order, so that it runs after the ownerless
    // one even if both were created in the same instant. The checks on events[0], events[1] and
    // the last seen actor all rely on that order.
    ASSERT_TRUE(db_run_statement(*k.kit.engine->db, "UPDATE docs SET created_at = ?1 WHERE id = ?2",
                                 {"2999-01-01T00:00:00.000Z", orgless.id}));
    const std::int64_t before = notice_count(k);
    auto ran = run_jobs_now(k.kit);
    ASSERT_TRUE(is_ok(ran));
    // Two is the ownerless and the orgless job; the failed "x" job from above is not picked up
    // again.
    EXPECT_EQ(*ran, 2);
    EXPECT_EQ(notice_count(k), before);
    auto events = k.log->named("job.succeeded");
    // The "x" job ended as job.failed, so this list holds the two probe runs and nothing else.
    ASSERT_EQ(events.size(), 2u);
    for (const auto& e : events) {
        EXPECT_EQ(e.data["title"], "job");
        EXPECT_EQ(e.data["kind"], "test.probe");
    }
    EXPECT_EQ(events[0].data["id"], ownerless.id);
    EXPECT_EQ(events[0].org, k.kit.org);
    EXPECT_EQ(events[1].data["id"], orgless.id);
    EXPECT_EQ(events[1].org, std::nullopt);
    // The last run, the job without organisation, ran as the plain system.
    EXPECT_TRUE(seen.system);
    EXPECT_EQ(seen.org_id, std::nullopt);
    EXPECT_EQ(seen.user_id, std::nullopt);
}

TEST(JobRunTest, OwnerContextActsForTheJobsOrganisationAndOwnerWithSystemRights) {
    JobKit k = start_job_kit();
    Context owner = kit_user_context(k.kit, {"viewer"});
    // Extends this context only: the owner has a viewer's rights plus jobs:write, so the "*" seen
    // inside the job can't have come from the owner.
    owner.actor.permissions.push_back("jobs:write");
    Actor seen;
    Document seen_job;
    *k.probe = [&](JobContext& job) -> Result<Json> {
        seen = job.ctx.actor;
        // Copied while the job runs, because the stored status moves on once the runner returns.
        // It also shows that the attempt is counted before the runner starts.
        seen_job = job.job;
        return Json::object();
    };
    auto job = queue_job(owner, "test.probe", "", nullptr);
    ASSERT_TRUE(is_ok(job));
    ASSERT_TRUE(is_ok(run_jobs_now(k.kit)));
    EXPECT_TRUE(seen.system);
    EXPECT_EQ(seen.permissions, (std::vector<std::string>{"*"}));
    EXPECT_EQ(seen.org_id, k.kit.org);
    EXPECT_EQ(seen.user_id, owner.actor.user_id);
    EXPECT_EQ(seen_job.data["status"], "running");
    EXPECT_EQ(seen_job.data["attempts"], 1);
}

// The job cancels itself from within its own runner, so the cancel is certain to land between
// claim and finish without a second thread or any timing.
TEST(JobRunTest, ACancelWhileRunningWins) {
    JobKit k = start_job_kit();
    Context owner = kit_user_context(k.kit, {"editor"});
    Result<void> progress_after_cancel;
    Json stored_during;
    *k.probe = [&](JobContext& job) -> Result<Json> {
        // A running job only becomes "cancelling" here; it turns "cancelled" once the runner has
        // returned.
        auto status = cancel_job_now(*job.ctx.engine, job.job.id);
        EXPECT_TRUE(status && *status == "cancelling");
        EXPECT_TRUE(job_cancel_requested(job));
        // Kept for checking after the run. The call must be refused with a conflict and write
        // nothing, so the row read on the next line still has progress 0.0 and no "almost"
        // message.
        progress_after_cancel = set_job_progress(job, 0.9, "almost");
        stored_during = load_doc(*job.ctx.engine, "jobs", job.job.id).value()->data;
        return Json{{"ignored", true}};  // a runner that does not look at the cancel
    };
    auto job = queue_job(owner, "test.probe", "Long one", nullptr);
    ASSERT_TRUE(is_ok(job));
    ASSERT_TRUE(is_ok(run_jobs_now(k.kit)));

    EXPECT_TRUE(is_error(progress_after_cancel, ErrorKind::conflict, "the job was cancelled"));
    EXPECT_EQ(stored_during["progress"], 0.0);
    EXPECT_FALSE(stored_during.contains("message"));

    Document done = k.job(job->id);
    EXPECT_EQ(done.data["status"], "cancelled");
    EXPECT_EQ(done.data["message"], "cancelled");
    // The runner returned {"ignored": true} as a success, yet the cancel decides the outcome and
    // that result is dropped.
    EXPECT_FALSE(done.data.contains("result"));
    EXPECT_FALSE(done.data.contains("error"));
    EXPECT_TRUE(done.data.contains("finished_at"));
    ASSERT_EQ(k.log->named("job.cancelled").size(), 1u);
    auto notices = notices_for(k, *owner.actor.user_id);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].data["level"], "info");
    EXPECT_EQ(notices[0].data["title"], "Job cancelled: Long one");
}

TEST(JobRunTest, ThrowingRunnerDoesNotStopTheQueue) {
    JobKit k = start_job_kit();
    Context sys = k.system_in_org();
    auto first = queue_job(sys, "test.throw", "", nullptr);
    auto second = queue_job(sys, "test.noop", "", nullptr);
    ASSERT_TRUE(is_ok(first));
    ASSERT_TRUE(is_ok(second));
    StderrCapture err;
    auto ran = run_jobs_now(k.kit);
    err.text();
    ASSERT_TRUE(is_ok(ran));
    // A job whose runner throws still counts as run, so the total is 2 and not 1.
    EXPECT_EQ(*ran, 2);
    EXPECT_EQ(k.job(first->id).data["status"], "failed");
    EXPECT_EQ(k.job(second->id).data["status"], "succeeded");
}

// Only the owner of the data folder claims jobs and runs ticks.
TEST(JobRunTest, AnEngineThatDoesNotOwnTheFolderRunsNothing) {
    JobKit k = start_job_kit();
    Config config = test_config(k.kit.folder);
    // The kit's engine stays open and keeps the folder lock, so this second engine on the same
    // folder has to come up without it.
    auto second = open_kit_engine(config, [](Registry& reg) { register_job_tests(reg, nullptr, nullptr); });
    ASSERT_TRUE(is_ok(second));
    ASSERT_FALSE(holds_folder_lock(**second));
    auto job = queue_job(system_for(system_context(*second), k.kit.org, std::nullopt), "test.noop", "", nullptr);
    ASSERT_TRUE(is_ok(job));
    auto ran = run_one_job(*second);
    ASSERT_TRUE(is_ok(ran));
    // Not owning the folder is reported as "nothing to do", not as an error.
    EXPECT_FALSE(*ran);
    // Even a forced pass runs no tick here: ownership outranks the force flag.
    EXPECT_EQ(run_ticks(*second, true), 0);
    EXPECT_EQ(k.job(job->id).data["status"], "queued");
    EXPECT_EQ(k.kv_int("test.ticks"), 0);

    // Queueing is open to any engine on the folder. The job waits in the shared database until the
    // owner takes it.
    auto owner_ran = run_jobs_now(k.kit);
    ASSERT_TRUE(is_ok(owner_ran));
    EXPECT_EQ(*owner_ran, 1);
    EXPECT_EQ(k.job(job->id).data["status"], "succeeded");
}

}  // namespace
