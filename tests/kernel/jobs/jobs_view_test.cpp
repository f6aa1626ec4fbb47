/*
 * Exercises the calls that look at jobs or act on existing ones: sorting kinds into groups,
 * counting per state, bulk actions, queueing a copy of a finished job, and building the summary
 * kept on a job. Tests with data start their own kit, store or queue jobs, and then go through
 * execute_command or call the handler directly. The two routes can answer differently, because a
 * command checks its declared arguments and looks up ids before the handler runs. The caller's
 * context decides which organisation's jobs are counted, found or copied.
 */
#include <gtest/gtest.h>

#include "kernel/db/database.h"
#include "kernel/jobs/queue.h"
#include "kernel/jobs_view/jobs_view.h"
#include "kernel/registry/actions.h"
#include "kernel/registry/commands.h"
#include "kernel/testkit/run_now.h"
#include "tests/kernel/jobs/job_fixture.h"

using namespace vuo;
using namespace vuo::jobtest;

namespace {

// Arguments follow the life of a job, while the JSON keys are alphabetical. The total is passed in
// rather than added up, because a job with an unknown status raises the total alone, as in
// counts(0, 0, 0, 0, 0, 1).
Json counts(std::int64_t queued, std::int64_t running, std::int64_t succeeded, std::int64_t failed,
            std::int64_t cancelled, std::int64_t total) {
    return {{"cancelled", cancelled}, {"failed", failed},       {"queued", queued},
            {"running", running},     {"succeeded", succeeded}, {"total", total}};
}

// A null group means the kind belongs to none. Matching is case-sensitive. Ingestion goes by the
// prefix with its dot, so "ingest." matches and "ingest" does not, while "model.inferx" shows that
// starting with "model.infer" is not enough for inference.
TEST(JobViewTest, GroupsOfJobKinds) {
    const std::pair<const char*, const char*> cases[] = {
        {"ingest.file", "ingestion"},   {"ingest.", "ingestion"},       {"ingest", nullptr},
        {"Ingest.file", nullptr},       {"model.infer", "inference"},   {"model.infer_picture", "inference"},
        {"pixel.classify", "inference"}, {"model.inferx", nullptr},     {"analytics.density", "analytics"},
        {"export.source", "analytics"}, {"geo.raster_calc", "analytics"}, {"raster.change", "analytics"},
        {"model.train", "training"},    {"optimizer.run", "training"},  {"model.validate", "training"},
        {"notify.webhook", nullptr},    {"", nullptr},
    };
    for (const auto& [kind, group] : cases) {
        SCOPED_TRACE(kind);
        auto got = job_group(kind);
        // The null check must come first, since building a std::string from a null pointer is
        // undefined. The assertion macros are made to stand in an if without braces, so the else
        // belongs to this if.
        if (group) EXPECT_EQ(got, std::optional<std::string>(group));
        else EXPECT_EQ(got, std::nullopt);
    }
}

TEST(JobViewTest, CountsOnAFreshFolderAreAllZero) {
    JobKit k = start_job_kit();
    auto r = execute_command(kit_admin_context(k.kit), "jobs.counts", nullptr);
    ASSERT_TRUE(is_ok(r));
    // The four groups are listed even when they hold nothing, so a reader of the answer need not
    // handle a missing group. Without a requested group, "group" is null.
    Json zero = counts(0, 0, 0, 0, 0, 0);
    EXPECT_EQ((*r)["group"], nullptr);
    EXPECT_EQ((*r)["counts"], zero);
    EXPECT_EQ((*r)["all"], zero);
    EXPECT_EQ((*r)["groups"], (Json{{"analytics", zero}, {"inference", zero}, {"ingestion", zero}, {"training", zero}}));
}

TEST(JobViewTest, CountsPerStateAndGroupForTheCallersOrganisation) {
    JobKit k = start_job_kit();
    Engine& e = k.engine();
    // "cancelling" is not a column of its own: it is counted as running, which is where the single
    // running job in the expectations below comes from.
    for (const char* status : {"succeeded", "failed", "cancelling"})
        put_job(e, {{"kind", "model.train"}, {"status", status}}, k.kit.org);
    // This kind has no group, so it appears in "all" but in none of the groups. That is why
    // training shows 0 queued while "all" shows 1.
    put_job(e, {{"kind", "notify.webhook"}, {"status", "queued"}}, k.kit.org);
    Context other = kit_org_context(k.kit, "Other");
    put_job(e, {{"kind", "model.train"}, {"status", "queued"}}, other.actor.org_id);
    // No organisation is given here, so the editor's ingestion counts stay at zero. Callers who
    // count across organisations do see this job, in the total.
    put_job(e, {{"kind", "ingest.file"}, {"status", "weird"}});

    Context editor = kit_user_context(k.kit, {"editor"});
    auto mine = execute_command(editor, "jobs.counts", Json::object());
    ASSERT_TRUE(is_ok(mine));
    // Four jobs belong to the editor's organisation: three of training and the webhook. The queued
    // training job of the other organisation is left out.
    EXPECT_EQ((*mine)["all"], counts(1, 1, 1, 1, 0, 4));
    EXPECT_EQ((*mine)["counts"], (*mine)["all"]);
    EXPECT_EQ((*mine)["groups"]["training"], counts(0, 1, 1, 1, 0, 3));
    EXPECT_EQ((*mine)["groups"]["ingestion"], counts(0, 0, 0, 0, 0, 0));

    auto training = execute_command(editor, "jobs.counts", {{"group", "training"}});
    ASSERT_TRUE(is_ok(training));
    EXPECT_EQ((*training)["group"], "training");
    // With a group given, "counts" narrows to that group, while "groups" still holds the figures
    // per group. Without one, "counts" equals "all".
    EXPECT_EQ((*training)["counts"], (*training)["groups"]["training"]);

    // A superadmin, even inside an organisation, and the system without one, count every organisation;
    // a job whose status is none of the five counts only in the total.
    for (const Context& everyone : {kit_admin_context(k.kit), k.system()}) {
        auto all = count_jobs_by_group(everyone, Json::object());
        ASSERT_TRUE(is_ok(all));
        // The editor's 4, plus the other organisation's queued job, plus the "weird" one make 6.
        // The five states add up to 2 + 1 + 1 + 1 + 0 = 5, and the difference is the job with the
        // unknown status.
        EXPECT_EQ((*all)["all"], counts(2, 1, 1, 1, 0, 6));
        EXPECT_EQ((*all)["groups"]["ingestion"], counts(0, 0, 0, 0, 0, 1));
    }
    // An ordinary user with the "*" permission but no organisation is refused: permissions alone
    // do not widen the count to every organisation.
    Actor loose;
    loose.user_id = "u-loose";
    loose.permissions = {"*"};
    EXPECT_TRUE(is_error(count_jobs_by_group(Context{loose, k.kit.engine}, Json::object()), ErrorKind::invalid,
                         "this needs an organization"));
}

TEST(JobViewTest, CountsGroupArgument) {
    JobKit k = start_job_kit();
    Context editor = kit_user_context(k.kit, {"editor"});
    // The declared enum refuses anything but the four names before the handler runs.
    for (const char* group : {"all", " training ", "bogus"}) {
        // " training " fails here although the handler would trim it, because the declared enum
        // compares the text as given.
        SCOPED_TRACE(group);
        auto r = execute_command(editor, "jobs.counts", {{"group", group}});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, ErrorKind::invalid);
    }
    // Direct callers get the handler's own reading.
    const std::tuple<Json, Json> readings[] = {
        {Json(" training "), Json("training")}, {Json("all"), Json(nullptr)}, {Json(""), Json(nullptr)},
        {Json(3), Json(nullptr)}};
    // The handler trims the text first. "all", an empty text and a value that is not text mean no
    // group, and the answer then carries null.
    for (const auto& [given, group] : readings) {
        SCOPED_TRACE(given.dump());
        auto r = count_jobs_by_group(editor, {{"group", given}});
        ASSERT_TRUE(is_ok(r));
        EXPECT_EQ((*r)["group"], group);
    }
    // The message quotes the name after trimming, so the spaces around "bogus" are gone.
    EXPECT_TRUE(is_error(count_jobs_by_group(editor, {{"group", " bogus "}}), ErrorKind::invalid,
                         "unknown job group \"bogus\"; use ingestion, inference, analytics or training"));
}

TEST(JobViewTest, BulkActionsAnswerEveryDistinctId) {
    JobKit k = start_job_kit();
    Context editor = kit_user_context(k.kit, {"editor"});
    // The repeated "a" and the number 5 are dropped without an entry of their own, so four items
    // give two results, in the order of first appearance.
    auto r = execute_command(editor, "jobs.bulk", {{"ids", Json::array({"a", "a", 5, "b"})}, {"action", "cancel"}});
    ASSERT_TRUE(is_ok(r));
    EXPECT_EQ((*r)["action"], "cancel");
    ASSERT_EQ((*r)["results"].size(), 2u);
    EXPECT_EQ((*r)["results"][0]["id"], "a");
    EXPECT_EQ((*r)["results"][1]["id"], "b");
    // An id that fails gets its own entry with a code and a message. The call as a whole still
    // succeeds, so callers must look at the entries or at the two tallies.
    for (const auto& entry : (*r)["results"]) {
        EXPECT_EQ(entry["ok"], false);
        EXPECT_EQ(entry["code"], "not_found");
        EXPECT_TRUE(entry["error"].is_string());
    }
    EXPECT_EQ((*r)["succeeded"], 0);
    EXPECT_EQ((*r)["failed"], 2);

    auto queued = queue_job(editor, "test.noop", "", nullptr);
    ASSERT_TRUE(is_ok(queued));
    // The unknown id stands first on purpose: its failure must not stop the job after it from
    // being cancelled. Results keep the order of the ids, so the real job is at index 1.
    auto mixed = execute_command(editor, "jobs.bulk", {{"ids", Json::array({"nope", queued->id})}, {"action", "cancel"}});
    ASSERT_TRUE(is_ok(mixed));
    EXPECT_EQ((*mixed)["results"][1], (Json{{"id", queued->id}, {"ok", true}, {"result", {{"status", "cancelled"}}}}));
    EXPECT_EQ((*mixed)["succeeded"], 1);
    EXPECT_EQ((*mixed)["failed"], 1);

    // 201 distinct ids: refused before any job changes.
    auto another = queue_job(editor, "test.noop", "", nullptr);
    ASSERT_TRUE(is_ok(another));
    // The real job leads the list, so a handler that worked through the ids before checking their
    // number would already have cancelled it. With the 200 made-up ids the list is one over the
    // limit.
    Json ids = Json::array({another->id});
    for (int i = 0; i < 200; ++i) ids.push_back("id-" + std::to_string(i));
    EXPECT_TRUE(is_error(execute_command(editor, "jobs.bulk", {{"ids", ids}, {"action", "cancel"}}), ErrorKind::invalid,
                         "choose between 1 and 200 jobs"));
    EXPECT_EQ(doc_str(k.job(another->id), "status"), "queued");
    // An empty list, a list without any text and a value that is no list all come down to zero
    // usable ids. A bare "a" is not read as a list of one.
    for (const Json& none : {Json::array(), Json::array({1, 2}), Json("a")}) {
        SCOPED_TRACE(none.dump());
        EXPECT_TRUE(is_error(bulk_job_action(editor, {{"ids", none}, {"action", "rerun"}}), ErrorKind::invalid,
                             "choose between 1 and 200 jobs"));
    }
    // The id list is valid here, so the refusal can come only from the action's name.
    EXPECT_TRUE(is_error(bulk_job_action(editor, {{"ids", Json::array({"a"})}, {"action", "delete"}}),
                         ErrorKind::invalid, "action must be rerun or cancel"));
}

TEST(JobViewTest, RerunQueuesACopyOfAFinishedJob) {
    JobKit k = start_job_kit();
    Context editor = kit_user_context(k.kit, {"editor"});
    auto old = queue_job(editor, "test.reader", "Read it", {{"file", "f-1"}});
    ASSERT_TRUE(is_ok(old));
    // The job is still queued at this point. A copy may be made only once the original has come to
    // an end.
    EXPECT_TRUE(is_error(execute_command(editor, "job.rerun", {{"id", old->id}}), ErrorKind::conflict,
                         "only a finished, failed or cancelled job can be run again"));
    // Runs the waiting job, which ends as failed, one of the states that rerun accepts.
    ASSERT_TRUE(is_ok(run_jobs_now(k.kit)));
    ASSERT_EQ(doc_str(k.job(old->id), "status"), "failed");

    auto r = execute_command(editor, "job.rerun", {{"id", old->id}});
    ASSERT_TRUE(is_ok(r));
    EXPECT_EQ((*r)["status"], "queued");
    EXPECT_EQ((*r)["rerun_of"], old->id);
    // The copy is a new document that takes over kind, title and payload, starts as queued and
    // points back through "rerun_of". The caller is recorded as its creator.
    Document copy = k.job((*r)["job"]);
    EXPECT_EQ(copy.data["rerun_of"], old->id);
    EXPECT_EQ(copy.data["kind"], "test.reader");
    EXPECT_EQ(copy.data["title"], "Read it");
    EXPECT_EQ(copy.data["payload"], (Json{{"file", "f-1"}}));
    EXPECT_EQ(copy.data["status"], "queued");
    EXPECT_EQ(copy.created_by, editor.actor.user_id);
    // The same through the resource's action.
    auto again = run_action(editor, "jobs", old->id, "rerun", Json::object());
    // A second copy of the same job is allowed: the first rerun left the old job in its finished
    // state instead of putting it back in the queue.
    ASSERT_TRUE(is_ok(again));
    EXPECT_EQ((*again)["rerun_of"], old->id);

    // A null payload runs again with an empty one.
    Document bare = put_job(k.engine(), {{"kind", "test.noop"}, {"status", "cancelled"}, {"payload", nullptr}}, k.kit.org);
    auto from_bare = rerun_job(editor, bare);
    ASSERT_TRUE(is_ok(from_bare));
    EXPECT_EQ(k.job((*from_bare)["job"]).data["payload"], Json::object());
    // The stored job had no title, so the copy gets the default title of its kind, the same one a
    // blank title gives when queueing.
    EXPECT_EQ(k.job((*from_bare)["job"]).data["title"], "Nothing much");
}

TEST(JobViewTest, RerunRefusals) {
    JobKit k = start_job_kit();
    Context editor = kit_user_context(k.kit, {"editor"});
    Context other = kit_org_context(k.kit, "Other");
    Engine& e = k.engine();
    // These jobs are stored directly with put_job, which lets the test set finished states and a
    // kind that the queue itself would refuse.
    Document foreign = put_job(e, {{"kind", "test.noop"}, {"status", "succeeded"}}, other.actor.org_id);
    Document gone = put_job(e, {{"kind", "gone"}, {"status", "failed"}}, k.kit.org);
    Document internal = put_job(e, {{"kind", "test.internal"}, {"status", "succeeded"}}, k.kit.org);
    EXPECT_TRUE(is_error(rerun_job(editor, foreign), ErrorKind::forbidden,
                         "run this job again from inside its own organization"));
    // The same job gives a different error through the command: the look-up by id already fails
    // for a caller from another organisation, so the handler's forbidden answer is not reached.
    EXPECT_TRUE(is_error(execute_command(editor, "job.rerun", {{"id", foreign.id}}), ErrorKind::not_found,
                         "job not found"));
    EXPECT_TRUE(is_error(rerun_job(editor, gone), ErrorKind::not_found, "unknown job kind \"gone\""));
    EXPECT_TRUE(is_error(rerun_job(editor, internal), ErrorKind::forbidden,
                         "this job starts only from its own button; start it again from there"));
    // A system administrator of the same organisation may start it again.
    auto by_admin = rerun_job(kit_admin_context(k.kit), internal);
    ASSERT_TRUE(is_ok(by_admin));
    EXPECT_EQ(doc_str(k.job((*by_admin)["job"]), "kind"), "test.internal");
}

TEST(JobViewTest, SummariesNameWhatTheJobWorksOn) {
    JobKit k = start_job_kit();
    Engine& e = k.engine();
    Context editor = kit_user_context(k.kit, {"editor"});
    Context other = kit_org_context(k.kit, "Other");
    // Stores a document and returns its id. If that fails, the test is marked as failed and an
    // empty id comes back, so the empty result is not dereferenced.
    auto put = [&](const char* kind, std::optional<std::string> org, Json data) {
        auto d = insert_doc_row(e, kind, org, data, std::nullopt);
        EXPECT_TRUE(d);
        return d ? d->id : std::string();
    };
    const std::string tif = put("files", k.kit.org, {{"name", "a.tif"}, {"mime", "image/tiff"}, {"size", 42}});
    // Shared by having no organisation, and stored with a name that is a number, a size that is
    // not whole and no mime type, to see what the summary makes of them.
    const std::string csv = put("files", std::nullopt, {{"name", 5}, {"size", 1.5}});
    const std::string source = put("sources", k.kit.org, {{"name", "Layer"}, {"file", tif}});
    const std::string plain_source = put("sources", k.kit.org, {{"name", "Drawn"}});
    const std::string shared_model = put("models", std::nullopt, {{"name", "M"}, {"version", 3}});
    const std::string foreign_model = put("models", other.actor.org_id, {{"name", "Theirs"}, {"version", 1}});

    // The new job arrives with a summary already set. The expectations on the returned value
    // therefore also show that note_job_details replaces what the creator wrote.
    auto summary = [&](const Context& ctx, const std::string& kind, Json payload) {
        NewDoc doc{"new", k.kit.org, {{"kind", kind}, {"payload", payload}, {"summary", "creator's own"}}};
        EXPECT_TRUE(note_job_details(ctx, doc));
        return doc.data["summary"];
    };
    Json s = summary(editor, "model.infer", {{"picture", source}, {"model", shared_model}, {"source", plain_source}});
    EXPECT_EQ(s["group"], "inference");
    // The picture is a source here: id and name come from the source, while "file" and "mime" are
    // followed through to the file behind it.
    EXPECT_EQ(s["picture"], (Json{{"id", source}, {"name", "Layer"}, {"file", tif}, {"mime", "image/tiff"}}));
    EXPECT_EQ(s["model"], (Json{{"id", shared_model}, {"name", "M"}, {"version", 3}}));
    EXPECT_EQ(s["source"], (Json{{"id", plain_source}, {"name", "Drawn"}}));
    EXPECT_EQ(s["by"]["id"], *editor.actor.user_id);
    // rfind with position 0 tests only the start of the text, so a result of 0 means that the name
    // begins with "User ".
    EXPECT_EQ(s["by"]["name"].get<std::string>().rfind("User ", 0), 0u) << s["by"];
    EXPECT_FALSE(s.contains("file"));

    s = summary(editor, "model.train", {{"model", shared_model}, {"picture", plain_source}});
    // The same model has version 3 in its document, but a training job's summary leaves the
    // version null.
    EXPECT_EQ(s["model"]["version"], nullptr);
    // A source without a file keeps the two file members as null instead of dropping them.
    EXPECT_EQ(s["picture"], (Json{{"id", plain_source}, {"name", "Drawn"}, {"file", nullptr}, {"mime", nullptr}}));

    s = summary(k.system_in_org(), "ingest.file", {{"file", csv}, {"model", foreign_model}});
    // Comparing the whole object also proves what is absent: no "by", since the system is the
    // caller, and no "model", since that one belongs to another organisation. The shared file is
    // found, with its ill-typed name and size turned to null.
    EXPECT_EQ(s, (Json{{"group", "ingestion"},
                       {"file", {{"id", csv}, {"name", nullptr}, {"size", nullptr}, {"mime", nullptr}}}}));

    // An inference job without a picture takes its file as the picture; unknown ids leave members out.
    s = summary(editor, "model.infer", {{"file", tif}, {"source", "nope"}, {"model", ""}});
    // When a file serves as the picture, its own id fills both "id" and "file".
    EXPECT_EQ(s["picture"], (Json{{"id", tif}, {"name", "a.tif"}, {"file", tif}, {"mime", "image/tiff"}}));
    EXPECT_FALSE(s.contains("source"));
    EXPECT_FALSE(s.contains("model"));

    // Queued through the queue, the job carries its summary.
    auto job = queue_job(editor, "test.reader", "", {{"file", tif}});
    ASSERT_TRUE(is_ok(job));
    // This kind belongs to no group. The summary is still written, with a null group.
    EXPECT_EQ(k.job(job->id).data["summary"]["group"], nullptr);
    EXPECT_EQ(k.job(job->id).data["summary"]["by"]["id"], *editor.actor.user_id);
}

}  // namespace
