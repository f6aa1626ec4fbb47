// The status of files that "ingest.file" jobs load: set by the jobs' creation hook and their end events.
#include <gtest/gtest.h>

#include <atomic>

#include "kernel/db/database.h"
#include "kernel/engine/create.h"
#include "kernel/engine/engine.h"
#include "kernel/files/file_status.h"
#include "kernel/files/file_store.h"
#include "kernel/testkit/testkit.h"

using namespace vuo;

namespace {

// While set, the hook registered below refuses each update of a file. It is shared by the whole
// process, so the test that sets it clears it right after the call it is meant for.
std::atomic<bool> refuse_file_updates{false};

// Until the kernel declares jobs, a stand-in with the hook the directory module attaches to the real one.
void registrations(Registry& reg) {
    // Adding the resource only when it is absent avoids declaring "jobs" twice.
    if (!reg.resource("jobs")) {
        Resource jobs = resource_fields(new_resource("jobs", "job", "Jobs"),
                                        {text_field("kind"), text_field("status"), json_field("payload")});
        add_resource(reg, std::move(jobs));
        extend_resource(reg, "jobs", [](Resource& r) { r.after_create.push_back(mark_file_processing); });
    }
    // Stands outside the condition above, because the refusal is needed whether or not "jobs" was
    // declared here.
    extend_resource(reg, "files", [](Resource& r) {
        r.before_update.push_back([](const Context&, const Document&, Json&) -> Result<void> {
            if (refuse_file_updates.load()) return conflict("files are frozen");
            return {};
        });
    });
}

// The members are initialised in the order they are declared: system needs the kit, and in_org
// needs both. Reordering them would read members that are not yet built.
struct StatusKit {
    TestKit kit = start_test_kit(registrations);
    Context system = kit_system_context(kit);
    Context in_org = system_for(system, kit.org, std::nullopt);

    // EXPECT is used here and in job() because ASSERT works only in functions that return nothing.
    Document file(const Context& ctx) {
        auto f = store_file_bytes(ctx, "a.csv", "", "x,y\n", "upload");
        EXPECT_TRUE(f);
        return *f;
    }
    // The file id is a Json value, not a string, so a test can also hand over a malformed one such
    // as the number 5.
    Document job(const Context& ctx, const std::string& kind, const Json& file_id) {
        auto j = create_doc(ctx, "jobs", Json{{"kind", kind}, {"status", "queued"}, {"payload", {{"file", file_id}}}});
        EXPECT_TRUE(j) << (j ? "" : j.error().message);
        return *j;
    }
    // Three answers are kept apart: the status text, null for a file that has none yet, and
    // "missing" when the row is absent or cannot be loaded.
    Json status(const std::string& id) {
        auto d = load_doc(*kit.engine, "files", id);
        return d && *d ? (*d)->data.value("status", Json(nullptr)) : Json("missing");
    }
    // Counts the history rows that refer to this id; -1 marks a failed query.
    std::int64_t history_rows(const std::string& id) {
        auto rows = db_query_rows(*kit.engine->db,
                                  "SELECT COUNT(*) FROM docs WHERE kind = 'history' AND json_extract(data, '$.ref') = ?1",
                                  {id});
        return rows && !rows->empty() ? std::get<std::int64_t>((*rows)[0][0]) : -1;
    }
};

}  // namespace

TEST(FileStatusTest, IngestJobsMoveTheirFileThroughItsStates) {
    StatusKit k;
    Document f = k.file(k.in_org);
    Document j = k.job(k.in_org, "ingest.file", f.id);
    // Creating the job is enough: its after_create hook has run by the time create_doc returns,
    // and no event has been sent yet.
    EXPECT_EQ(k.status(f.id), "processing");
    // The order matters. "job.failed" stands before both the succeeded and the cancelled step, so
    // each has to change the status to pass. A cancelled job leaves its file "completed", not
    // "failed".
    const std::pair<const char*, const char*> steps[] = {
        {"job.queued", "processing"}, {"job.failed", "failed"},     {"job.succeeded", "completed"},
        {"job.failed", "failed"},     {"job.cancelled", "completed"},
    };
    for (const auto& [event, status] : steps) {
        // The event carries the job's id but not the file's, so the file has to be found through
        // the job.
        emit_event(k.in_org, event, Json{{"id", j.id}, {"kind", "ingest.file"}, {"title", "t"}});
        EXPECT_EQ(k.status(f.id), status) << event;
    }
    emit_event(k.in_org, "job.failed", Json{{"id", j.id}});
    std::int64_t rows = k.history_rows(f.id);
    // Repeating the event asks for a status the file already has. Nothing is updated, so the
    // history must not grow.
    emit_event(k.in_org, "job.failed", Json{{"id", j.id}});
    EXPECT_EQ(k.history_rows(f.id), rows);
}

TEST(FileStatusTest, OtherJobsAndOtherOrganisationsLeaveFilesAlone) {
    StatusKit k;
    Document f = k.file(k.in_org);
    // Each of these three jobs must leave the file alone for a different reason: another kind, a
    // file id that is not text, and a job of another organisation. Job creation itself still
    // succeeds, as job() expects.
    k.job(k.in_org, "ingest.other", f.id);
    k.job(k.in_org, "ingest.file", 5);
    Context elsewhere = kit_org_context(k.kit, "Elsewhere");
    Document foreign_job = k.job(system_for(k.system, elsewhere.actor.org_id, std::nullopt), "ingest.file", f.id);
    // Null, not "processing": the file has never been given a status.
    EXPECT_EQ(k.status(f.id), nullptr);
    // The event is sent from the file's own organisation but names the foreign job, so the job's
    // organisation has to be compared, not just the sender's. The next event has a number for an
    // id and must be passed over.
    emit_event(k.in_org, "job.failed", Json{{"id", foreign_job.id}});
    emit_event(k.in_org, "job.failed", Json{{"id", 42}});
    EXPECT_EQ(k.status(f.id), nullptr);

    // Job and file both without organisation match (neither can be created so through the checked road).
    auto global = insert_doc_row(*k.kit.engine, "files", std::nullopt, Json{{"name", "g"}}, std::nullopt);
    auto global_job = insert_doc_row(*k.kit.engine, "jobs", std::nullopt,
                                     Json{{"kind", "ingest.file"}, {"payload", {{"file", global->id}}}}, std::nullopt);
    ASSERT_TRUE(global && global_job);
    // Called directly, because a row inserted this way does not go through create_doc and its
    // hooks.
    ASSERT_TRUE(mark_file_processing(k.system, *global_job));
    EXPECT_EQ(k.status(global->id), "processing");
}

TEST(FileStatusTest, ARefusedUpdateIsPrintedAndTheJobStays) {
    StatusKit k;
    Document f = k.file(k.in_org);
    // Set only after the file is stored, so the refusal meets the status update that follows from
    // creating the job.
    refuse_file_updates = true;
    ::testing::internal::CaptureStderr();
    Document j = k.job(k.in_org, "ingest.file", f.id);
    std::string err = ::testing::internal::GetCapturedStderr();
    // Cleared before the checks, so the switch does not leak into other tests.
    refuse_file_updates = false;
    EXPECT_FALSE(j.id.empty());
    // The printed line has to name the file and carry the hook's own reason, since the job's
    // creator sees no error.
    EXPECT_NE(err.find("could not set the status of file " + f.id + ": files are frozen"), std::string::npos) << err;
    EXPECT_EQ(k.status(f.id), nullptr);
}
