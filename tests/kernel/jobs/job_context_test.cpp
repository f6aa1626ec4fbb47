/*
 * Checks what a running job can do through its JobContext: report progress, notice a cancel, write
 * log lines and act as its owner. The earlier tests put a row marked "running" straight into the
 * database and call the helpers on it, with no runner involved. The last two queue real jobs and
 * run them, so that access is decided while the job runs. Results are mostly read back from the
 * job's row, because the row can change or vanish after the context was built.
 */
#include <regex>

#include <gtest/gtest.h>

#include "kernel/accounts/session.h"
#include "kernel/accounts/user_actor.h"
#include "kernel/db/database.h"
#include "kernel/jobs/job_context.h"
#include "kernel/jobs/queue.h"
#include "kernel/testkit/run_now.h"
#include "tests/kernel/jobs/job_fixture.h"

using namespace vuo;
using namespace vuo::jobtest;

namespace {

// Builds the context without claiming anything, so the named kind's runner is not called. Leaving
// out created_by gives a job with no owner, and keys in extra replace the defaults of the same
// name.
JobContext running(JobKit& k, std::optional<std::string> created_by = std::nullopt, Json extra = Json::object()) {
    Json data = {{"kind", "test.noop"}, {"status", "running"}, {"progress", 0.0}};
    data.update(extra);
    Document job = put_job(k.engine(), data, k.kit.org, std::move(created_by));
    return JobContext{k.system_in_org(), job};
}

TEST(JobContextTest, ProgressIsHeldBetweenZeroAndOne) {
    JobKit k = start_job_kit();
    JobContext job = running(k);
    // A value out of range is clamped and not refused: 1.5 is stored as 1.0 and -0.2 as 0.0, with
    // the message kept in both cases.
    const std::tuple<double, const char*, double> cases[] = {
        {1.5, "over", 1.0}, {-0.2, "under", 0.0}, {0.5, "Reading the file", 0.5}};
    for (const auto& [given, message, stored] : cases) {
        SCOPED_TRACE(message);
        ASSERT_TRUE(is_ok(set_job_progress(job, given, message)));
        Document after = k.job(job.job.id);
        EXPECT_EQ(after.data["progress"], stored);
        EXPECT_EQ(after.data["message"], message);
    }
}

// Progress is written only while no cancel was asked for; a cancel is only the status text "cancelling".
TEST(JobContextTest, ProgressIsRefusedOnlyOnceACancelWasAskedFor) {
    JobKit k = start_job_kit();
    const std::pair<Json, bool> cases[] = {
        {"cancelling", true}, {"running", false}, {"Cancelling", false}, {"cancelling ", false},
        {1, false},           {Json::array({"cancelling"}), false},      {nullptr, false},
    };
    for (const auto& [status, refused] : cases) {
        SCOPED_TRACE(status.dump());
        JobContext job = running(k);
        // The status is bound as JSON text and parsed by json(), so 1, the list and null are
        // stored as those types and not as strings. The row changes after the context was built,
        // so the helpers must look at the database to see it.
        ASSERT_TRUE(db_run_statement(*k.engine().db,
                                     "UPDATE docs SET data = json_set(data, '$.status', json(?1), '$.message', 'before') "
                                     "WHERE id = ?2",
                                     {status.dump(), job.job.id}));
        EXPECT_EQ(job_cancel_requested(job), refused);
        auto r = set_job_progress(job, 0.25, "Processed 1000 of 4000 features");
        Document after = k.job(job.job.id);
        if (refused) {
            EXPECT_TRUE(is_error(r, ErrorKind::conflict, "the job was cancelled"));
            // A refused call leaves the row as it was: the message set above and the 0.0 from
            // running() both survive.
            EXPECT_EQ(after.data["message"], "before");
            EXPECT_EQ(after.data["progress"], 0.0);
        } else {
            EXPECT_TRUE(is_ok(r));
            EXPECT_EQ(after.data["message"], "Processed 1000 of 4000 features");
            EXPECT_EQ(after.data["progress"], 0.25);
            // Writing progress must not touch the status, whatever type it holds.
            EXPECT_EQ(after.data["status"], status);
        }
    }
}

TEST(JobContextTest, TheLogKeepsTheLast500Lines) {
    JobKit k = start_job_kit();
    JobContext job = running(k);
    for (int i = 1; i <= 501; ++i) write_job_log(job, "line " + std::to_string(i));
    Json logs = k.job(job.job.id).data["logs"];
    ASSERT_EQ(logs.size(), 500u);
    const std::regex line(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z line (\d+))");
    for (std::size_t i = 0; i < logs.size(); ++i) {
        std::smatch m;
        std::string text = logs[i];
        ASSERT_TRUE(std::regex_match(text, m, line)) << text;
        EXPECT_EQ(m[1], std::to_string(i + 2));
    }

    // A log that is not a list starts again with the one new line.
    ASSERT_TRUE(is_ok(set_job_fields(k.engine(), job.job.id, {{"logs", "not a list"}})));
    write_job_log(job, "fresh");
    logs = k.job(job.job.id).data["logs"];
    ASSERT_EQ(logs.size(), 1u);
    // The timestamp, from the year to the closing Z, is 24 characters long, so the rest begins
    // with the separating space.
    EXPECT_EQ(logs[0].get<std::string>().substr(24), " fresh");
}

TEST(JobContextTest, AJobDeletedWhileRunning) {
    JobKit k = start_job_kit();
    JobContext job = running(k);
    ASSERT_TRUE(delete_doc_row(k.engine(), job.job.id));
    // The log call returns nothing, so its failure shows on standard error alone; the capture has
    // to start before the call.
    StderrCapture err;
    write_job_log(job, "lost");
    EXPECT_EQ(err.text(), "could not write a job log line: job not found\n");
    // A missing row is neither an error for progress nor a cancel, so a job that was deleted is
    // not stopped by these two calls.
    EXPECT_TRUE(is_ok(set_job_progress(job, 0.3, "still going")));
    EXPECT_FALSE(job_cancel_requested(job));
    // The load succeeds but finds nothing: neither the log line nor the progress brought the row
    // back.
    EXPECT_FALSE(load_doc(k.engine(), "jobs", job.job.id).value());
}

TEST(JobContextTest, OwnerContextRefusals) {
    JobKit k = start_job_kit();
    Context person = kit_user_context(k.kit, {"editor"});
    const std::string user = *person.actor.user_id;
    EXPECT_TRUE(is_error(job_owner_context(running(k)), ErrorKind::forbidden, "this job has no owner"));
    EXPECT_TRUE(is_error(job_owner_context(running(k, "no-such-user")), ErrorKind::forbidden,
                         "the job's owner no longer exists"));

    JobContext job = running(k, user);
    auto ctx = job_owner_context(job);
    ASSERT_TRUE(is_ok(ctx));
    // The owner's context is the person's own, with their organisation and permissions, although
    // the job itself runs under a system context.
    EXPECT_FALSE(ctx->actor.system);
    EXPECT_EQ(ctx->actor.user_id, user);
    EXPECT_EQ(ctx->actor.org_id, k.kit.org);
    EXPECT_EQ(ctx->actor.permissions, person.actor.permissions);
    EXPECT_EQ(ctx->engine, k.kit.engine);

    // The user is read at every call: disabling the account after queueing counts.
    for (const Json& status : {Json("disabled"), Json(1), Json(nullptr)}) {
        SCOPED_TRACE(status.dump());
        ASSERT_TRUE(db_run_statement(*k.kit.engine->db,
                                     "UPDATE docs SET data = json_set(data, '$.status', json(?1)) WHERE id = ?2",
                                     {status.dump(), user}));
        EXPECT_TRUE(is_error(job_owner_context(job), ErrorKind::forbidden, "the job's owner is disabled"));
    }
}

// A runner that reads what its payload names reads it as the owner: nobody gets a document through a job
// that they could not read themselves.
TEST(JobContextTest, PayloadDocumentsAreReadAsTheOwner) {
    JobKit k = start_job_kit();
    Context viewer = kit_user_context(k.kit, {"viewer"});
    // The added permission is for queueing the jobs; the clearance stays 0, below the secret
    // file's 5.
    viewer.actor.permissions.push_back("jobs:write");
    ASSERT_EQ(viewer.actor.clearance, 0);
    Context other = kit_org_context(k.kit, "Elsewhere");
    auto file = [&](const std::optional<std::string>& org, int sensitivity, const char* name) {
        auto d = insert_doc_row(k.engine(), "files", org, {{"name", name}, {"sensitivity", sensitivity}}, std::nullopt);
        EXPECT_TRUE(d);
        return d ? d->id : std::string();
    };
    const std::string open_file = file(k.kit.org, 0, "plain.tif");
    const std::string secret_file = file(k.kit.org, 5, "secret.tif");
    // This file has sensitivity 0, so its organisation is the one thing that can keep the viewer
    // from it.
    const std::string foreign_file = file(other.actor.org_id, 0, "theirs.tif");

    auto open_job = queue_job(viewer, "test.reader", "", {{"file", open_file}});
    // Queueing succeeds even for files the viewer cannot read, because the payload is not checked
    // until the runner loads the file as the owner.
    auto secret_job = queue_job(viewer, "test.reader", "", {{"file", secret_file}});
    auto foreign_job = queue_job(viewer, "test.reader", "", {{"file", foreign_file}});
    ASSERT_TRUE(is_ok(open_job));
    ASSERT_TRUE(is_ok(secret_job));
    ASSERT_TRUE(is_ok(foreign_job));
    ASSERT_TRUE(is_ok(run_jobs_now(k.kit)));

    EXPECT_EQ(k.job(open_job->id).data["status"], "succeeded");
    EXPECT_EQ(k.job(open_job->id).data["result"], (Json{{"name", "plain.tif"}}));
    for (const auto* job : {&*secret_job, &*foreign_job}) {
        Document done = k.job(job->id);
        EXPECT_EQ(done.data["status"], "failed");
        // A file that is too sensitive and one of another organisation give the same message, so
        // the job does not reveal that either exists.
        EXPECT_EQ(done.data["error"], "file not found");
    }
}

// Work started with an access token stops being the owner's once the token is gone.
TEST(JobContextTest, AJobWhoseTokenWasRevokedBeforeItRunsFails) {
    JobKit k = start_job_kit();
    Context viewer = kit_user_context(k.kit, {"editor"});
    auto file = insert_doc_row(k.engine(), "files", k.kit.org, {{"name", "plain.tif"}, {"sensitivity", 0}}, std::nullopt);
    ASSERT_TRUE(file);
    // The token is given two permissions of its own, and the actor built from it below is the one
    // that queues both jobs.
    auto token = create_session(viewer, "script", "api", std::nullopt, {"jobs:write", "files:read"});
    ASSERT_TRUE(token);
    auto user = load_doc(k.engine(), "users", *viewer.actor.user_id);
    ASSERT_TRUE(user && user->has_value());
    auto actor = actor_for_token(k.engine(), **user, token->doc.id);
    ASSERT_TRUE(actor);
    Context scripted{*actor, viewer.engine};

    // The first job runs while the token exists. Its success shows that the later failure comes
    // from the deletion and not from the token's permissions.
    auto kept = queue_job(scripted, "test.reader", "", {{"file", file->id}});
    ASSERT_TRUE(is_ok(kept));
    ASSERT_TRUE(is_ok(run_jobs_now(k.kit)));
    EXPECT_EQ(k.job(kept->id).data["status"], "succeeded");

    auto revoked = queue_job(scripted, "test.reader", "", {{"file", file->id}});
    ASSERT_TRUE(is_ok(revoked));
    // The job's row remembers which token queued it, which is what lets the run notice that the
    // token is gone.
    EXPECT_EQ(k.job(revoked->id).data["token"], token->doc.id);
    // The deletion has to fall between queueing and running; the user's account is left untouched,
    // so the token alone decides.
    ASSERT_TRUE(delete_doc_row(k.engine(), token->doc.id));
    ASSERT_TRUE(is_ok(run_jobs_now(k.kit)));
    Document done = k.job(revoked->id);
    EXPECT_EQ(done.data["status"], "failed");
    EXPECT_EQ(done.data["error"], "the access token this work was started with has been revoked or has expired");
}

}  // namespace
