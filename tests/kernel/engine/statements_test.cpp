/*
 * Runs the engine's ready-made SQL statements for jobs, invitations, sensitivity levels and
 * deletes against a notes kit database, and checks which rows each one reaches and what it writes
 * there. Rows go in through put, which sets their updated_at to a fixed old time. A statement then
 * runs directly on the database or through its engine wrapper, and the rows are read back with
 * reload or exists. Near misses (another kind, organisation, parent or status) sit beside the
 * targets, so a condition that is too wide shows up in the returned count or in a changed
 * neighbour.
 */
#include <gtest/gtest.h>

#include "kernel/db/database.h"
#include "kernel/engine/statements.h"
#include "tests/kernel/engine/notes_fixture.h"

using namespace vuo;
using namespace vuo::testing;

namespace {

// Times are stored as fixed-width UTC text, which sorts in time order, so comparing updated_at
// with this string compares times.
const std::string kOld = "2000-01-01T00:00:00.000Z";

// A row of any kind with a fixed old updated_at, so any later write shows.
Document put(NotesKit& k, const std::string& kind, const Json& data, std::optional<std::string> org = std::nullopt) {
    auto doc = insert_doc_row(k.engine(), kind, org, data, std::nullopt);
    EXPECT_TRUE(doc);
    // The returned document was filled before this update, so tests compare a reloaded updated_at
    // with kOld and not with the one put returned.
    auto r = db_run_statement(*k.engine().db, "UPDATE docs SET updated_at = ?1 WHERE id = ?2", {kOld, doc->id});
    EXPECT_TRUE(r);
    return *doc;
}

// The load has two layers: the outer result fails on an error, the inner optional is empty when no
// row matches. Either one fails the test here, and the empty Document lets the remaining checks
// run without dereferencing nothing.
Document reload(NotesKit& k, const Document& d) {
    auto r = load_doc(k.engine(), d.kind, d.id);
    EXPECT_TRUE(r && *r);
    return r && *r ? **r : Document{};
}

// Unlike reload, a missing row is an ordinary answer here and fails no check, so a test can expect
// a deletion.
bool exists(NotesKit& k, const Document& d) {
    auto r = load_doc(k.engine(), d.kind, d.id);
    return r && *r;
}

// Nearly every field holds a telling value, so a rerun that clears too much or too little shows.
// Only token starts as null, ready to be replaced.
Json job(const std::string& status) {
    return {{"status", status},     {"attempts", 2},           {"error", "boom"},
            {"result", {{"x", 1}}}, {"logs", {"a", "b"}},      {"started_at", "2024-01-01T00:00:00.000Z"},
            {"progress", 0.5},      {"message", "half"},       {"finished_at", "2024-01-02T00:00:00.000Z"},
            {"token", nullptr}};
}

TEST(StatementsTest, RerunPutsOnlyFailedOrCancelledJobsBack) {
    NotesKit k = start_notes_kit();
    for (const char* status : {"failed", "cancelled"}) {
        SCOPED_TRACE(status);
        Document d = put(k, "jobs", job(status));
        ASSERT_TRUE(rerun_job_now(k.engine(), d.id, std::string("tok1")));
        Document after = reload(k, d);
        // The whole data is compared, so the fields not changed below must survive the rerun:
        // attempts stays 2, and result, logs and started_at keep their values.
        Json want = job(status);
        want["status"] = "queued";
        want["progress"] = 0.0;
        want["error"] = nullptr;
        want["finished_at"] = nullptr;
        want["message"] = "queued again";
        want["token"] = "tok1";
        EXPECT_EQ(after.data, want);
        EXPECT_GT(after.updated_at, kOld);
    }
    // A job still waiting, still running or already succeeded must not be queued again. The bare
    // statement reports this as 0 rows, and rerun_job_now turns that case into a conflict. Both
    // can use the same row because neither may change it.
    for (const char* status : {"queued", "running", "succeeded"}) {
        SCOPED_TRACE(status);
        Document d = put(k, "jobs", job(status));
        auto n = rerun_job_statement(*k.engine().db, now_text(), d.id, std::nullopt);
        ASSERT_TRUE(n);
        EXPECT_EQ(*n, 0);
        auto r = rerun_job_now(k.engine(), d.id, std::nullopt);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, ErrorKind::conflict);
        EXPECT_EQ(r.error().message, "only a failed or cancelled job can be retried");
        Document after = reload(k, d);
        EXPECT_EQ(after.updated_at, kOld);
        EXPECT_EQ(after.data, job(status));
    }
}

TEST(StatementsTest, CancelAnswersTheStatusAndReadsOnlyJobs) {
    NotesKit k = start_notes_kit();
    // A queued job is cancelled at once, while a running one only moves to cancelling. A finished
    // job keeps its status, and that status is the answer, not an error.
    const std::pair<const char*, const char*> cases[] = {
        {"queued", "cancelled"}, {"running", "cancelling"}, {"succeeded", "succeeded"}, {"failed", "failed"}};
    for (const auto& [before, after] : cases) {
        SCOPED_TRACE(before);
        Document d = put(k, "jobs", job(before));
        auto status = cancel_job_now(k.engine(), d.id);
        ASSERT_TRUE(status);
        EXPECT_EQ(*status, after);
        EXPECT_EQ(doc_str(reload(k, d), "status"), after);
        // The time moves in all four cases, even for succeeded and failed, where the status stays
        // as it was.
        EXPECT_GT(reload(k, d).updated_at, kOld);
    }
    // Another document's id must not answer that document's status, nor change it.
    Document note = put(k, "notes", {{"title", "n"}, {"status", "queued"}}, "A");
    // The note carries status queued on purpose: a statement that matched by id alone would answer
    // cancelled and change it. Its id must give the same not_found as an id that does not exist.
    for (const std::string& id : {note.id, std::string("no-such-id")}) {
        auto status = cancel_job_now(k.engine(), id);
        ASSERT_FALSE(status);
        EXPECT_EQ(status.error().kind, ErrorKind::not_found);
        EXPECT_EQ(status.error().message, "not found");
    }
    Document same = reload(k, note);
    EXPECT_EQ(same.data, note.data);
    EXPECT_EQ(same.updated_at, kOld);
}

TEST(StatementsTest, ExpireDocsAtATime) {
    NotesKit k = start_notes_kit();
    const std::string t = "2030-06-01T12:00:00.000Z";
    // One millisecond before t, the closest time that still counts as expired.
    Document before = put(k, "invitations", {{"status", "pending"}, {"expires_at", "2030-06-01T11:59:59.999Z"}});
    Document before2 = put(k, "invitations", {{"status", "pending"}, {"expires_at", "2029-01-01T00:00:00.000Z"}});
    // Expiry is strict: an invitation whose expires_at equals t stays pending.
    Document at = put(k, "invitations", {{"status", "pending"}, {"expires_at", t}});
    Document accepted = put(k, "invitations", {{"status", "accepted"}, {"expires_at", "2020-01-01T00:00:00.000Z"}});
    Document revoked = put(k, "invitations", {{"status", "revoked"}, {"expires_at", "2020-01-01T00:00:00.000Z"}});
    Document other = put(k, "notes", {{"status", "pending"}, {"expires_at", "2020-01-01T00:00:00.000Z"}}, "A");

    auto n = expire_docs_at(*k.engine().db, t);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 2);
    for (const Document* d : {&before, &before2}) {
        Document r = reload(k, *d);
        EXPECT_EQ(doc_str(r, "status"), "expired");
        // The time passed in is used both for the comparison and as the new updated_at.
        EXPECT_EQ(r.updated_at, t);
    }
    for (const Document* d : {&at, &accepted, &revoked, &other}) {
        Document r = reload(k, *d);
        EXPECT_EQ(r.data, d->data);
        EXPECT_EQ(r.updated_at, kOld);
    }
    // With the clock: a pending invitation that expired long ago; the 2030 one is still ahead.
    Document old = put(k, "invitations", {{"status", "pending"}, {"expires_at", "2020-01-01T00:00:00.000Z"}});
    auto now = expire_docs(*k.engine().db);
    ASSERT_TRUE(now);
    // Only the new row counts: the first two are already expired, and the accepted and revoked
    // ones are not pending although their dates have passed.
    EXPECT_EQ(*now, 1);
    EXPECT_EQ(doc_str(reload(k, old), "status"), "expired");
    EXPECT_EQ(doc_str(reload(k, at), "status"), "pending");
}

TEST(StatementsTest, ChildrenFollowTheParentsSensitivity) {
    NotesKit k = start_notes_kit();
    Document c0 = put(k, "workspace_comments", {{"workspace", "w1"}, {"sensitivity", 0}}, "A");
    Document cnone = put(k, "workspace_comments", {{"workspace", "w1"}}, "A");
    Document c5 = put(k, "workspace_comments", {{"workspace", "w1"}, {"sensitivity", 5}}, "A");
    Document elsewhere = put(k, "workspace_comments", {{"workspace", "w2"}, {"sensitivity", 0}}, "A");

    // Only rows whose level differs are written: c0 goes from 0 to 5 and cnone gains the field,
    // while c5 already holds 5, which makes 2.
    auto n = set_children_sensitivity(*k.engine().db, SensitivityChildren::map_comments, 5, "w1");
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 2);
    n = set_children_sensitivity(*k.engine().db, SensitivityChildren::map_comments, 0, "w1");
    ASSERT_TRUE(n);
    // All three rows hold 5 after the first call, so lowering the level to 0 writes each of them.
    // Levels follow the parent down as well as up.
    EXPECT_EQ(*n, 3);
    for (const Document* d : {&c0, &cnone, &c5}) {
        Document r = reload(k, *d);
        EXPECT_EQ(doc_int(r, "sensitivity"), 0);
        // A level taken from the parent is not an edit of the comment, so updated_at stays.
        EXPECT_EQ(r.updated_at, kOld);
    }
    EXPECT_EQ(reload(k, elsewhere).data, elsewhere.data);

    Document p1 = put(k, "report_pages", {{"report", "r1"}, {"sensitivity", 3}}, "A");
    Document p2 = put(k, "report_pages", {{"report", "r1"}}, "A");
    Document p3 = put(k, "report_pages", {{"report", "r2"}}, "A");
    n = set_children_sensitivity(*k.engine().db, SensitivityChildren::report_pages, 3, "r1");
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 2);  // every page of the report is written, also one that already had the value
    for (const Document* d : {&p1, &p2}) {
        Document r = reload(k, *d);
        EXPECT_EQ(doc_int(r, "sensitivity"), 3);
        EXPECT_EQ(r.updated_at, kOld);
    }
    // The page of the other report still has no sensitivity field at all, not a 0.
    EXPECT_FALSE(doc_int(reload(k, p3), "sensitivity"));
}

TEST(StatementsTest, SpaceMessagesTakeTheSpacesLevelWhereItDiffers) {
    NotesKit k = start_notes_kit();
    Document low = put(k, "zuzor_posts", {{"zuzor", "s1"}, {"sensitivity", 0}}, "A");
    Document none = put(k, "zuzor_posts", {{"zuzor", "s1"}}, "A");
    Document level = put(k, "zuzor_posts", {{"zuzor", "s1"}, {"sensitivity", 4}}, "A");
    Document other_space = put(k, "zuzor_posts", {{"zuzor", "s2"}, {"sensitivity", 0}}, "A");
    Document other_org = put(k, "zuzor_posts", {{"zuzor", "s1"}, {"sensitivity", 0}}, "B");
    Document no_org = put(k, "zuzor_posts", {{"zuzor", "s1"}, {"sensitivity", 0}});
    Document comment = put(k, "workspace_comments", {{"zuzor", "s1"}, {"sensitivity", 0}}, "A");

    auto n = set_zuzor_posts_sensitivity(*k.engine().db, 4, std::string("A"), "s1");
    ASSERT_TRUE(n);
    // The message at 0 and the one without a level are written; the one already at 4 is skipped.
    EXPECT_EQ(*n, 2);
    for (const Document* d : {&low, &none, &level}) {
        Document r = reload(k, *d);
        EXPECT_EQ(doc_int(r, "sensitivity"), 4);
        EXPECT_EQ(r.updated_at, kOld);
    }
    n = set_zuzor_posts_sensitivity(*k.engine().db, 4, std::string("A"), "s1");
    ASSERT_TRUE(n);
    // A second run finds nothing that differs, so repeating the call costs no writes.
    EXPECT_EQ(*n, 0);
    for (const Document* d : {&other_space, &other_org, &no_org, &comment}) EXPECT_EQ(reload(k, *d).data, d->data);
    // A space without organisation reaches only messages without one.
    n = set_zuzor_posts_sensitivity(*k.engine().db, 1, std::nullopt, "s1");
    ASSERT_TRUE(n);
    // In SQL, org = NULL matches no row, so a missing organisation needs a null-aware comparison.
    // The messages of A, now at 4, also differ from 1 and must not be counted.
    EXPECT_EQ(*n, 1);
    EXPECT_EQ(doc_int(reload(k, no_org), "sensitivity"), 1);
}

TEST(StatementsTest, DeletesTouchOnlyTheirKindAndParent) {
    NotesKit k = start_notes_kit();
    // Starting the kit may already have written history and events, so the count is remembered and
    // the log cleared. The last two checks then cover only what this test does.
    const std::int64_t history = k.count("history");
    k.log->clear();
    Document a1 = put(k, "features", {{"source", "s1"}, {"fid", "f1"}}, "A");
    Document a2 = put(k, "features", {{"source", "s1"}, {"fid", "f2"}}, "A");
    Document a3 = put(k, "features", {{"source", "s1"}, {"fid", "f3"}}, "A");
    Document s2 = put(k, "features", {{"source", "s2"}, {"fid", "f1"}}, "A");
    Document b1 = put(k, "features", {{"source", "s1"}, {"fid", "f1"}}, "B");

    // The feature ids travel as the text of a JSON array, and an empty array deletes nothing
    // instead of everything.
    auto n = delete_features_by_fid(*k.engine().db, "A", "s1", "[]");
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 0);
    n = delete_features_by_fid(*k.engine().db, "A", "s1", R"(["f1","f2"])");
    ASSERT_TRUE(n);
    // f1 also exists under source s2 and in organisation B. Only the two rows that match
    // organisation, source and id together go.
    EXPECT_EQ(*n, 2);
    EXPECT_FALSE(exists(k, a1));
    EXPECT_FALSE(exists(k, a2));
    EXPECT_TRUE(exists(k, a3));
    EXPECT_TRUE(exists(k, s2));
    EXPECT_TRUE(exists(k, b1));

    struct Case {
        const char* kind;
        const char* field;
        Result<std::int64_t> (*run)(Db&, const std::string&);
    };
    // These deletes take only the parent's id and no organisation, so children in both A and B are
    // removed.
    const Case cases[] = {{"workspace_comments", "workspace", delete_workspace_comments},
                          {"zuzor_posts", "zuzor", delete_zuzor_posts},
                          {"category_attachments", "category", delete_category_attachments}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        Document hit1 = put(k, c.kind, {{c.field, "p1"}}, "A");
        Document hit2 = put(k, c.kind, {{c.field, "p1"}}, "B");
        Document miss = put(k, c.kind, {{c.field, "p2"}}, "A");
        // Same field and same parent id under another kind: it survives only if the delete also
        // checks the kind.
        Document other_kind = put(k, "notes", {{c.field, "p1"}}, "A");
        auto gone = c.run(*k.engine().db, "p1");
        ASSERT_TRUE(gone);
        EXPECT_EQ(*gone, 2);
        EXPECT_FALSE(exists(k, hit1));
        EXPECT_FALSE(exists(k, hit2));
        EXPECT_TRUE(exists(k, miss));
        EXPECT_TRUE(exists(k, other_kind));
    }
    // Statements leave no history and emit nothing.
    EXPECT_EQ(k.count("history"), history);
    EXPECT_TRUE(k.log->events.empty());
}

TEST(StatementsTest, CancelWritesTheGivenTime) {
    NotesKit k = start_notes_kit();
    Document d = put(k, "jobs", job("queued"));
    // A time far from the clock shows that the argument is written, where cancel_job_now takes no
    // time from its caller.
    auto r = cancel_job(*k.engine().db, "2031-01-01T00:00:00.000Z", d.id);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, "cancelled");
    EXPECT_EQ(reload(k, d).updated_at, "2031-01-01T00:00:00.000Z");
}

}  // namespace
