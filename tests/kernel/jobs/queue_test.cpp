/*
 * Tests the job queue against the kit's database file: queueing with its checks, claiming the next
 * due job, writing fields, cancelling and retrying. Many tests store jobs directly with put_job to
 * choose their state, call one queue function and read the document back. A claim takes the
 * current time as text, so jobs that wait for a start time are tested without sleeping. Other
 * tests hold the query plans of the claim and recovery statements to their indexes, and check that
 * a claim waits for a second connection that is writing.
 */
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "kernel/db/database.h"
#include "kernel/engine/statements.h"
#include "kernel/jobs/queue.h"
#include "tests/kernel/jobs/job_fixture.h"
#include "tests/support/process.h"

using namespace vuo;
using namespace vuo::jobtest;

namespace {

// Returns -1 when the query fails, so a failed read cannot pass for an empty queue. In the table a
// job's document has the kind 'jobs', while the kind of work is kept inside its data.
std::int64_t job_count(const JobKit& k) {
    auto rows = db_query_rows(*k.kit.engine->db, "SELECT COUNT(*) FROM docs WHERE kind = 'jobs'", {});
    return rows && !rows->empty() ? std::get<std::int64_t>((*rows)[0][0]) : -1;
}

// Sets the age by hand, because jobs stored in quick succession could share a creation time. A
// failed ASSERT here leaves only this helper, and the calling test goes on.
void set_created_at(JobKit& k, const std::string& id, const std::string& at) {
    ASSERT_TRUE(db_run_statement(*k.kit.engine->db, "UPDATE docs SET created_at = ?1 WHERE id = ?2", {at, id}));
}

TEST(JobQueueTest, EnqueueRefusesBeforeStoringAnything) {
    JobKit k = start_job_kit();
    Context admin = kit_admin_context(k.kit);
    Context editor = kit_user_context(k.kit, {"editor"});
    Context viewer = kit_user_context(k.kit, {"viewer"});
    Context anonymous{Actor{}, k.kit.engine};
    struct Case {
        const char* name;
        Context ctx;
        std::string kind;
        Json payload;
        ErrorKind want;
        std::string message;
    };
    // The rows pin the order of the checks. The kind is looked up before the sign-in, so an
    // anonymous caller with an unknown kind hears not_found, and an internal kind is refused even
    // to a superadmin who holds the permissions.
    const Case cases[] = {
        {"unknown kind before sign-in", anonymous, "nope", nullptr, ErrorKind::not_found, "unknown job kind \"nope\""},
        {"not signed in", anonymous, "test.noop", nullptr, ErrorKind::unauthorized, "sign in first"},
        {"internal kind by a superadmin", admin, "test.internal", nullptr, ErrorKind::forbidden,
         "this job starts only from its own button or command, not by hand"},
        {"no jobs:write", viewer, "test.noop", nullptr, ErrorKind::forbidden,
         "you are not allowed to do this (jobs:write)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(is_error(queue_job(c.ctx, c.kind, "", c.payload), c.want, c.message));
    }
    // A payload must be an object. Null is accepted elsewhere in these tests and stored as an
    // empty object, but lists, numbers and texts are invalid.
    for (const Json& payload : {Json::array({1}), Json(3), Json("x")}) {
        SCOPED_TRACE(payload.dump());
        auto r = queue_job(editor, "test.noop", "", payload);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, ErrorKind::invalid);
        // Only the beginning of the message is pinned, so that the wording of the detail after it
        // can change.
        EXPECT_EQ(r.error().message.rfind("job test.noop", 0), 0u) << r.error().message;
    }
    // None of the refusals above may leave a job or an event behind.
    EXPECT_EQ(job_count(k), 0);
    EXPECT_TRUE(k.log->named("job.queued").empty());

    // The kind's own code, or the system, may start an internal kind.
    EXPECT_TRUE(is_ok(enqueue_job(editor, "test.internal", "", nullptr, std::nullopt, true)));
    EXPECT_TRUE(is_ok(queue_job(k.system_in_org(), "test.internal", "", nullptr)));
    // One job came from the call with its last argument set to true, the other from the system's
    // context.
    EXPECT_EQ(job_count(k), 2);
}

TEST(JobQueueTest, EnqueueStoresTheQueuedJob) {
    JobKit k = start_job_kit();
    Context editor = kit_user_context(k.kit, {"editor"});
    auto blank = queue_job(editor, "test.noop", "  ", nullptr);
    ASSERT_TRUE(is_ok(blank));
    // A title of nothing but spaces counts as blank and is replaced by the kind's default. Other
    // titles are trimmed.
    EXPECT_EQ(doc_str(*blank, "title"), "Nothing much");
    auto trimmed = queue_job(editor, "test.noop", " T ", Json::object());
    ASSERT_TRUE(is_ok(trimmed));
    EXPECT_EQ(doc_str(*trimmed, "title"), "T");

    Document stored = k.job(blank->id);
    EXPECT_EQ(stored.org, k.kit.org);
    EXPECT_EQ(stored.created_by, editor.actor.user_id);
    for (const char* name : {"kind", "title", "status", "progress", "payload", "attempts"}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(stored.data.contains(name));
    }
    EXPECT_EQ(stored.data["kind"], "test.noop");
    EXPECT_EQ(stored.data["status"], "queued");
    EXPECT_EQ(stored.data["progress"], 0.0);
    EXPECT_EQ(stored.data["payload"], Json::object());
    EXPECT_EQ(stored.data["attempts"], 0);
    // Validation stores no entry for an optional null; readers see SQL NULL either way.
    EXPECT_EQ(stored.data.value("run_after", Json()), nullptr);
    EXPECT_EQ(stored.data.value("token", Json()), nullptr);

    auto events = k.log->named("job.queued");
    ASSERT_EQ(events.size(), 2u);
    // The event names the job but does not carry its payload.
    EXPECT_EQ(events[0].data, (Json{{"id", blank->id}, {"kind", "test.noop"}, {"title", "Nothing much"}}));
    EXPECT_EQ(events[0].org, k.kit.org);

    // The access token the caller used, and a start time, are kept on the job.
    Context with_token = editor;
    // The change is made on a copy of the context, so the editor used above stays without a token.
    with_token.actor.token_id = "tok-1";
    auto later = queue_job_after(with_token, "test.noop", "", nullptr, "2030-01-01T00:00:00.000Z");
    ASSERT_TRUE(is_ok(later));
    EXPECT_EQ(doc_str(k.job(later->id), "token"), "tok-1");
    EXPECT_EQ(doc_str(k.job(later->id), "run_after"), "2030-01-01T00:00:00.000Z");
}

TEST(JobQueueTest, ClaimTakesPriorityThenAgeAndHonoursRunAfter) {
    JobKit k = start_job_kit();
    Engine& e = k.engine();
    const std::string now = "2030-06-01T12:00:00.000Z";
    // This job has no priority and older_plain has priority 0. The two must rank alike, which
    // leaves their age to decide.
    Document old_plain = put_job(e, {{"kind", "test.noop"}, {"status", "queued"}, {"attempts", 0}});
    Document young_urgent = put_job(e, {{"kind", "test.noop"}, {"status", "queued"}, {"priority", 5}});
    Document older_plain = put_job(e, {{"kind", "test.noop"}, {"status", "queued"}, {"priority", 0}});
    Document ahead = put_job(e, {{"kind", "test.noop"}, {"status", "queued"}, {"run_after", "2030-06-01T12:01:00.000Z"}});
    // Its start time equals the claim's time exactly, which already counts as due. The other
    // fields are leftovers of an earlier run, to show what a claim resets and what it keeps.
    Document due = put_job(e, {{"kind", "test.noop"},
                               {"status", "queued"},
                               {"run_after", now},
                               {"attempts", 2},
                               {"message", "earlier run"},
                               {"result", {{"n", 1}}},
                               {"error", "boom"},
                               {"progress", 0.7}});
    Document finished = put_job(e, {{"kind", "test.noop"}, {"status", "succeeded"}});
    // The ages deliberately disagree with the order of insertion, so a claim that went by
    // insertion would fail. The oldest job is already finished and the next oldest is not yet due:
    // neither may be claimed, whatever its age.
    set_created_at(k, old_plain.id, "2030-01-01T00:00:02.000Z");
    set_created_at(k, young_urgent.id, "2030-01-01T00:00:09.000Z");
    set_created_at(k, older_plain.id, "2030-01-01T00:00:01.000Z");
    set_created_at(k, ahead.id, "2029-01-01T00:00:00.000Z");
    set_created_at(k, due.id, "2030-01-01T00:00:03.000Z");
    set_created_at(k, finished.id, "2020-01-01T00:00:00.000Z");

    std::vector<std::string> order;
    // Ends when a claim succeeds but returns no job. Claimed jobs turn to running and so leave the
    // queue, which is what brings the loop to an end.
    for (;;) {
        auto claimed = claim_next_job(*e.db, now);
        ASSERT_TRUE(is_ok(claimed));
        if (!*claimed) break;
        const Document& job = **claimed;
        order.push_back(job.id);
        EXPECT_EQ(job.data["status"], "running");
        EXPECT_EQ(job.data["started_at"], now);
        EXPECT_EQ(job.data["progress"], 0.0);
        EXPECT_EQ(job.updated_at, now);
        // The returned document must match the stored one, so a worker can use it without loading
        // the job again.
        EXPECT_EQ(job.data, k.job(job.id).data);
    }
    // Priority 5 comes first although it is the youngest. The rest have priority 0 and follow by
    // age: second 1, second 2, then second 3.
    EXPECT_EQ(order, (std::vector<std::string>{young_urgent.id, older_plain.id, old_plain.id, due.id}));
    Document after = k.job(due.id);
    // The counter goes from 2 to 3 at the claim, not at the end of the run. Progress was reset to
    // 0 in the loop above, but message, result and error of the earlier run stay until something
    // else overwrites them.
    EXPECT_EQ(after.data["attempts"], 3);
    EXPECT_EQ(after.data["message"], "earlier run");
    EXPECT_EQ(after.data["result"], (Json{{"n", 1}}));
    EXPECT_EQ(after.data["error"], "boom");
    EXPECT_EQ(k.job(old_plain.id).data["attempts"], 1);
    EXPECT_EQ(k.job(ahead.id).data["status"], "queued");

    // At its time the job that waited is due too.
    auto at_time = claim_next_job(*e.db, "2030-06-01T12:01:00.000Z");
    ASSERT_TRUE(is_ok(at_time));
    ASSERT_TRUE(*at_time);
    EXPECT_EQ((*at_time)->id, ahead.id);
}

// The look-up of every idle worker, three times a second: it must walk the claim index in the claim's
// order, so it sorts nothing however many jobs wait.
TEST(JobQueueTest, ClaimStatementWalksTheClaimIndexWithoutSorting) {
    JobKit k = start_job_kit();
    auto plan = db_query_rows(*k.engine().db, std::string("EXPLAIN QUERY PLAN ") + kClaimNextJobStatement,
                              {now_text()});
    ASSERT_TRUE(is_ok(plan));
    std::string details;
    // The last column of SQLite's query plan holds the readable description of each step.
    for (const auto& row : *plan) details += std::get<std::string>(row.back()) + "\n";
    EXPECT_NE(details.find("USING INDEX idx_docs_job_claim"), std::string::npos) << details;
    // SQLite reports a sorting step as a temporary B-tree, so its absence shows that the index
    // already delivers the rows in order.
    EXPECT_EQ(details.find("TEMP B-TREE"), std::string::npos) << details;

    // The same text in the sqlite3 shell, as an operator would check it.
    std::string sql = std::string("EXPLAIN QUERY PLAN ") + kClaimNextJobStatement;
    // The placeholder stays unbound in the shell and counts as NULL, which is enough because the
    // statement is planned and not run. The shell may also be another SQLite than the linked one.
    auto shell = vuo::testing::run_shell("sqlite3 " + vuo::testing::shell_quote((k.kit.folder / "vuo.db").string()) + " " +
                                    vuo::testing::shell_quote(sql));
    // A shell exits with 127 when it cannot find the command. The checks on the linked library
    // have already run by then.
    if (shell.exit == 127) GTEST_SKIP() << "no sqlite3 shell";
    EXPECT_NE(shell.out.find("idx_docs_job_claim"), std::string::npos) << shell.out << shell.err;
    EXPECT_EQ(shell.out.find("TEMP B-TREE"), std::string::npos) << shell.out;
}

// Every open runs the recovery: it must find the running jobs by their status, not read every job kept.
TEST(JobQueueTest, RecoveryStatementFindsRunningJobsByTheStatusIndex) {
    JobKit k = start_job_kit();
    const std::pair<const char*, SqlParams> statements[] = {{kRecoverJobsStatement, {now_text(), std::int64_t{3}}},
                                                            {kInterruptedJobsStatement, {}}};
    for (const auto& [statement, params] : statements) {
        // EXPLAIN QUERY PLAN describes a statement without carrying it out, so no job is recovered
        // or changed here.
        auto plan = db_query_rows(*k.engine().db, std::string("EXPLAIN QUERY PLAN ") + statement, params);
        ASSERT_TRUE(is_ok(plan));
        std::string details;
        for (const auto& row : *plan) details += std::get<std::string>(row.back()) + "\n";
        EXPECT_NE(details.find("USING INDEX idx_docs_job_status"), std::string::npos) << statement << "\n" << details;
    }
}

// A long queue drained one claim at a time comes out by priority, then by age, every job once.
TEST(JobQueueTest, DrainOfTenThousandJobsFollowsPriorityThenAge) {
    JobKit k = start_job_kit();
    constexpr int kJobs = 10000;
    struct Want {
        std::int64_t priority;
        std::string created_at;
        std::string id;
    };
    std::vector<Want> want;
    {
        // One transaction spares a commit for each of the many inserts. The surrounding braces
        // give up the lock before the claims below start.
        DbLock lock(*k.engine().db);
        Transaction tx(lock, TxMode::immediate);
        ASSERT_TRUE(is_ok(tx.begin()));
        for (int i = 0; i < kJobs; ++i) {
            // Priorities -1..3, and ages that do not follow insertion order; every fifth job has none.
            Json data = {{"kind", "test.noop"}, {"status", "queued"}};
            std::int64_t priority = (i * 7) % 5 - 1;
            // A job without a priority is expected to rank as 0, so that is what the wanted list
            // records for it.
            if (i % 5 != 0) data["priority"] = priority;
            else priority = 0;
            char at[32];
            // With i = 100 the minutes are 3700 % 60 = 40, the seconds 1300 % 60 = 40 and the
            // milliseconds 100, which gives 2030-01-01T00:40:40.100Z. The fixed width matters: it
            // makes comparing the texts the same as comparing the times.
            std::snprintf(at, sizeof at, "2030-01-01T00:%02d:%02d.%03dZ", (i * 37) % 60, (i * 13) % 60, i % 1000);
            std::string id = "job-" + std::to_string(100000 + i);
            ASSERT_TRUE(run_locked(lock,
                                   "INSERT INTO docs (id, kind, org, data, created_at, updated_at, created_by) "
                                   "VALUES (?1, 'jobs', NULL, ?2, ?3, ?3, NULL)",
                                   {id, data.dump(), std::string(at)}));
            want.push_back({priority, at, id});
        }
        ASSERT_TRUE(is_ok(tx.commit()));
    }
    // Same priority and age: the claim does not say which goes first, so the test does not either.
    std::stable_sort(want.begin(), want.end(), [](const Want& a, const Want& b) {
        // Higher priority first, then the earlier time. Ties do occur: jobs i and i + 3000 get the
        // same priority and the same time.
        if (a.priority != b.priority) return a.priority > b.priority;
        return a.created_at < b.created_at;
    });
    std::vector<Want> got;
    // Runs one turn more than there are jobs, so the loop reaches the claim that finds nothing. If
    // a job were handed out twice, the extra turn would make the size check below fail.
    for (int i = 0; i <= kJobs; ++i) {
        auto claimed = claim_next_job(*k.engine().db, "2031-01-01T00:00:00.000Z");
        ASSERT_TRUE(is_ok(claimed));
        if (!*claimed) break;
        ASSERT_EQ((*claimed)->data["status"], "running");
        // The jobs were stored without an attempts member. A missing counter is taken as 0, so the
        // first claim makes it 1.
        ASSERT_EQ((*claimed)->data["attempts"], 1);
        got.push_back({(*claimed)->data.value("priority", std::int64_t{0}), (*claimed)->created_at, (*claimed)->id});
    }
    ASSERT_EQ(got.size(), want.size());
    std::set<std::string> ids;
    for (std::size_t i = 0; i < got.size(); ++i) {
        // Compares priority and time by position but not the id, since tied jobs may come in
        // either order. The set of ids then proves that no job was claimed twice.
        ASSERT_EQ(got[i].priority, want[i].priority) << "claim " << i;
        ASSERT_EQ(got[i].created_at, want[i].created_at) << "claim " << i;
        ids.insert(got[i].id);
    }
    EXPECT_EQ(ids.size(), static_cast<std::size_t>(kJobs));
}

// Another connection commits between the claim's look-up and its status change: the claim must wait for
// it on the busy time-out instead of failing on its stale read.
TEST(JobQueueTest, ClaimWaitsForAnotherWriterInsteadOfFailing) {
    JobKit k = start_job_kit();
    Document job = put_job(k.engine(), {{"kind", "test.noop"}, {"status", "queued"}});
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open((k.kit.folder / "vuo.db").c_str(), &other), SQLITE_OK);
    // BEGIN IMMEDIATE takes the write lock at once, and the insert makes sure that the later
    // commit really changes the database. In WAL mode SQLite refuses outright to turn a read into
    // a write once the data has changed since that read, so a claim that began as a plain read
    // would fail without waiting.
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE; INSERT INTO kv (key, value) VALUES ('w', '1');", nullptr, nullptr,
                           nullptr),
              SQLITE_OK);
    // Holds the lock for 300 milliseconds, long enough for the claim on the main thread to run
    // into it.
    std::thread committer([other] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
    });
    StderrCapture err;
    auto claimed = claim_next_job(*k.engine().db, now_text());
    // Joined before any assertion, because a failing ASSERT would return from the test and
    // destroying a thread that is still joinable ends the process. The connection is closed only
    // after its last user is done.
    committer.join();
    sqlite3_close(other);
    std::string printed = err.text();
    ASSERT_TRUE(is_ok(claimed)) << printed;
    ASSERT_TRUE(*claimed);
    EXPECT_EQ((*claimed)->id, job.id);
    EXPECT_EQ(printed, "");
}

TEST(JobQueueTest, SetJobFieldsWritesOnlyJobs) {
    JobKit k = start_job_kit();
    Engine& e = k.engine();
    Document job = put_job(e, {{"kind", "test.noop"}, {"status", "running"}, {"message", "m"}});
    // Merges the named fields into the job's data. Nested values, null, accents and quotes must
    // come back unchanged, and fields that are not named, such as the message, stay as they are.
    ASSERT_TRUE(is_ok(set_job_fields(e, job.id, {{"progress", 0.25}, {"result", {{"a", Json::array({1, "x"})}}},
                                                 {"error", nullptr}, {"title", "é \"q\""}})));
    Document after = k.job(job.id);
    EXPECT_EQ(after.data["progress"], 0.25);
    EXPECT_EQ(after.data["result"], (Json{{"a", Json::array({1, "x"})}}));
    EXPECT_EQ(after.data["error"], nullptr);
    EXPECT_EQ(after.data["title"], "é \"q\"");
    EXPECT_EQ(after.data["message"], "m");
    // Not a strict comparison, since both writes can fall on the same clock reading.
    EXPECT_GE(after.updated_at, job.updated_at);

    // Writing to an id that does not exist is not an error, so callers cannot tell from the result
    // whether a job was changed.
    EXPECT_TRUE(is_ok(set_job_fields(e, "no-such-job", {{"status", "failed"}})));
    auto user = insert_doc_row(e, "users", k.kit.org, {{"status", "active"}}, std::nullopt);
    ASSERT_TRUE(user);
    // The id of another kind of document is treated the same way: the call succeeds and the user
    // keeps its data.
    EXPECT_TRUE(is_ok(set_job_fields(e, user->id, {{"status", "failed"}})));
    auto same = load_doc(e, "users", user->id);
    ASSERT_TRUE(same && *same);
    EXPECT_EQ((*same)->data, user->data);

    StderrCapture err;
    // A field name that contains quotes and a piece of SQL must end in an error, unlike the quotes
    // inside a value above.
    EXPECT_TRUE(is_error(set_job_fields(e, job.id, {{"status', 'x') --", "y"}}), ErrorKind::internal, "internal error"));
}

TEST(JobQueueTest, CancelStopsAQueuedJobForGoodAndReadsOnlyJobs) {
    JobKit k = start_job_kit();
    Engine& e = k.engine();
    auto job = queue_job(k.system_in_org(), "test.noop", "", nullptr);
    ASSERT_TRUE(is_ok(job));
    auto status = cancel_job_now(e, job->id);
    ASSERT_TRUE(is_ok(status));
    EXPECT_EQ(*status, "cancelled");
    // A queued job goes straight to cancelled, with no worker involved, and gets no finishing
    // time.
    EXPECT_FALSE(k.job(job->id).data.contains("finished_at"));
    auto claimed = claim_next_job(*e.db, now_text());
    ASSERT_TRUE(is_ok(claimed));
    // It was the sole job in the queue, so an empty claim shows that a cancelled job is not handed
    // out.
    EXPECT_FALSE(*claimed);

    // Another document's id, or no document at all, is "not found", and the document stays as it was.
    auto user = insert_doc_row(e, "users", k.kit.org, {{"status", "queued"}, {"email", "x@kit.test"}}, std::nullopt);
    // The user's status is "queued" on purpose: a cancel that looked at the status alone would
    // change this document.
    ASSERT_TRUE(user);
    for (const std::string& id : {user->id, std::string("no-such-id")}) {
        SCOPED_TRACE(id);
        EXPECT_TRUE(is_error(cancel_job_now(e, id), ErrorKind::not_found, "not found"));
    }
    auto same = load_doc(e, "users", user->id);
    ASSERT_TRUE(same && *same);
    EXPECT_EQ((*same)->data, user->data);
    EXPECT_EQ((*same)->updated_at, user->updated_at);
}

TEST(JobQueueTest, RetriedJobKeepsCountingAttempts) {
    JobKit k = start_job_kit();
    Engine& e = k.engine();
    Document job = put_job(e, {{"kind", "test.noop"}, {"status", "failed"}, {"attempts", 2}, {"error", "boom"}});
    // This puts the same job back in the queue, unlike rerun_job, which queues a copy and leaves
    // the original alone.
    ASSERT_TRUE(is_ok(rerun_job_now(e, job.id, std::nullopt)));
    // The first call has already set the job back to queued, so an immediate second one is a
    // conflict.
    EXPECT_TRUE(is_error(rerun_job_now(e, job.id, std::nullopt), ErrorKind::conflict,
                         "only a failed or cancelled job can be retried"));
    auto claimed = claim_next_job(*e.db, now_text());
    ASSERT_TRUE(is_ok(claimed));
    ASSERT_TRUE(*claimed);
    // The retry does not reset the counter: 2 earlier attempts and this claim make 3.
    EXPECT_EQ((*claimed)->data["attempts"], 3);
    // The message was set by the retry, and the claim leaves it in place.
    EXPECT_EQ((*claimed)->data["message"], "queued again");
}

}  // namespace
