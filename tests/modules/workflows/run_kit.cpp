/*
 * Builds the engine the workflow tests run on and the helpers that drive it by hand. Starting a
 * kit registers small commands and job kinds through a callback, and the step builders name these
 * in workflow documents. A test then creates a workflow, queues a run, drains the job queue on its
 * own thread and reads the outcome back as stored documents. The two hooks are process-wide state
 * shared between a test and the registered callbacks, so a test sets them after starting its kit,
 * which clears them. Helpers that return a value report failures without stopping the test and
 * hand back an empty value.
 */
#include "tests/modules/workflows/run_kit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "kernel/db/database.h"
#include "kernel/engine/create.h"
#include "kernel/engine/engine.h"
#include "kernel/jobs/job_context.h"
#include "kernel/jobs/runner.h"
#include "kernel/registry/actions.h"
#include "kernel/registry/registry.h"

namespace vuo::testing {

std::function<void(JobContext&)> on_never_started;
std::function<void(const Event&)> on_never_queued;

namespace {

// The running workflow.run job: what a step sees of its own run while it runs.
Result<Document> running_run_job(const Context& ctx) {
    // Several run jobs can be marked running at once when runs nest; the descending rowid picks
    // the one that was inserted last.
    auto jobs = db_query_docs(*ctx.engine->db,
                              std::string("SELECT ") + kDocColumns +
                                  " FROM docs WHERE kind = 'jobs' AND json_extract(data, '$.kind') = 'workflow.run' "
                                  "AND json_extract(data, '$.status') = 'running' ORDER BY rowid DESC LIMIT 1",
                              {});
    if (!jobs) return jobs.error();
    if (jobs->empty()) return not_found("no running run");
    return jobs->front();
}

void register_run_steps(Registry& reg) {
    // The arguments come back as they arrived, after the runner has filled in the templates, so a
    // step record shows what a template became.
    add_command(reg, command_args(new_command("wftest.echo", "Answers its arguments",
                                              [](const Context&, const Json& args) -> Result<Json> { return args; }),
                                  {json_field("status"), json_field("result"), json_field("who"), json_field("text"),
                                   json_field("report"), json_field("value")}));
    add_command(reg, new_command("wftest.fail", "Fails",
                                 [](const Context&, const Json&) -> Result<Json> { return invalid(kStepFailure); }));
    add_command(reg, command_args(new_command("wftest.make_aoi", "Creates an area", [](const Context& ctx, const Json& args) -> Result<Json> {
                    // A polygon ring must be closed, so the fifth position repeats the first.
                    Json square{{"type", "Polygon"}, {"coordinates", {{{0, 0}, {1, 0}, {1, 1}, {0, 1}, {0, 0}}}}};
                    auto made = create_doc(ctx, "aois", Json{{"name", args.value("name", "area")}, {"geometry", square}});
                    if (!made) return made.error();
                    return Json{{"id", made->id}};
                }), {text_field("name")}));
    // A text of `n` copies of `unit`, built here because step arguments are small.
    add_command(reg, command_args(new_command("wftest.text", "Answers a long text", [](const Context&, const Json& args) -> Result<Json> {
                    std::string text;
                    const std::string unit = args.value("unit", "x");
                    // Without "n" the loop never runs and the answer is an empty text; without
                    // "unit" each round adds one "x".
                    for (int i = 0; i < args.value("n", 0); ++i) text += unit;
                    return Json(text);
                }), {int_field("n"), text_field("unit")}));
    add_command(reg, command_args(new_command("wftest.length", "Measures a text", [](const Context&, const Json& args) -> Result<Json> {
                    // The presence check matters because reading a missing key of a const object
                    // is undefined. The conditional yields a temporary, and binding it to the
                    // reference keeps it alive to the end of the lambda.
                    const Json& v = args.contains("value") ? args["value"] : Json(nullptr);
                    // The size counts bytes, not characters, and is 0 for a value that is not a
                    // string. The type name tells an empty text from a missing value, which reads
                    // as "null".
                    return Json{{"type", v.type_name()}, {"bytes", v.is_string() ? v.get<std::string>().size() : 0}};
                }), {json_field("value")}));
    add_command(reg, new_command("wftest.peek", "Looks at the run's job", [](const Context& ctx, const Json&) -> Result<Json> {
                    auto job = running_run_job(ctx);
                    if (!job) return job.error();
                    return Json{{"progress", job->data["progress"]}, {"message", job->data.value("message", "")}};
                }));
    // Cancels through the same jobs action a user would call and then answers normally, so the
    // step itself succeeds and the runner has to notice the request afterwards.
    add_command(reg, new_command("wftest.cancel_run", "Cancels the run it is part of",
                                 [](const Context& ctx, const Json&) -> Result<Json> {
                                     auto job = running_run_job(ctx);
                                     if (!job) return job.error();
                                     auto cancelled = run_action(ctx, "jobs", job->id, "cancel", Json::object());
                                     if (!cancelled) return cancelled.error();
                                     return Json{{"cancelled", job->id}};
                                 }));
    JobKind ok = new_job_kind("wftest.ok", "Succeeds", [](JobContext& job) -> Result<Json> {
        // The payload is handed back so that a test can compare what the step sent with what the
        // job received.
        return Json{{"done", true}, {"payload", job.job.data["payload"]}};
    });
    ok.args = {json_field("n")};
    add_job_kind(reg, std::move(ok));
    add_job_kind(reg, new_job_kind("wftest.fail", "Fails", [](JobContext&) -> Result<Json> { return invalid(kJobFailure); }));
    // Polls for cancellation every 20 ms, up to 3000 times, so a job nobody cancels holds its
    // thread for about 60 seconds.
    add_job_kind(reg, new_job_kind("wftest.never", "Never finishes by itself", [](JobContext& job) -> Result<Json> {
                     // Called before the first poll, so a cancellation requested inside the hook
                     // is seen without any sleep.
                     if (on_never_started) on_never_started(job);
                     // Ends only when cancelled; the bound only keeps a broken test from hanging.
                     for (int i = 0; i < 3000 && !job_cancel_requested(job); ++i)
                         std::this_thread::sleep_for(std::chrono::milliseconds(20));
                     return conflict("the job was cancelled");
                 }));
    // Hears about every queued job but passes on only those of the never-ending kind, so the run's
    // own job does not set off the hook.
    on_event(reg, "job.queued", [](const Context&, const Event& event) -> Result<void> {
        if (on_never_queued && event.data.value("kind", "") == "wftest.never") on_never_queued(event);
        return {};
    });
}

Json step(const std::string& id, const char* run, const std::string& name, Json args, Json extra) {
    Json s = {{"id", id}, {"run", run}, {"name", name}, {"args", std::move(args)}};
    // Extra members are written last and replace a member of the same name. {"on_error":
    // "continue"} adds a fifth member, while an extra "args" would override the argument.
    for (auto& item : extra.items()) s[item.key()] = item.value();
    return s;
}

}  // namespace

// The hooks are cleared before the engine starts, because closures left by an earlier test may
// refer to locals that no longer exist.
TestKit start_run_kit() {
    on_never_started = nullptr;
    on_never_queued = nullptr;
    return start_test_kit(register_run_steps);
}

Json command_step(const std::string& id, const std::string& name, Json args, Json extra) {
    return step(id, "command", name, std::move(args), std::move(extra));
}
Json job_step(const std::string& id, const std::string& name, Json args, Json extra) {
    return step(id, "job", name, std::move(args), std::move(extra));
}

// A refused workflow marks the test as failed but does not stop it; the caller then goes on with a
// document whose id is empty.
Document make_workflow(const Context& ctx, Json data) {
    auto made = create_doc(ctx, "workflows", std::move(data));
    EXPECT_TRUE(made.ok()) << (made ? "" : made.error().message);
    return made ? *made : Document{};
}

Document run_now(const Context& ctx, const std::string& workflow_id, const Json& inputs) {
    Json args = Json::object();
    // Null inputs leave the key out of the arguments instead of sending an explicit null, so the
    // workflow's defaults can apply.
    if (!inputs.is_null()) args["inputs"] = inputs;
    auto job = run_action(ctx, "workflows", workflow_id, "run", args);
    EXPECT_TRUE(job.ok()) << (job ? "" : job.error().message);
    Document d;
    if (job) {
        // Only the id and data are filled in, from the action's answer. Use stored() where other
        // document fields, or the state after the run, are needed.
        d.id = (*job)["id"];
        d.data = *job;
    }
    return d;
}

// Counts only the jobs this loop started. A job that runs inside another job's wait is not
// counted, so a run with two job steps still counts as 1.
int drain(const TestKit& kit, int limit) {
    int ran = 0;
    while (ran < limit) {
        auto r = run_one_job(kit.engine);
        EXPECT_TRUE(r.ok()) << (r ? "" : r.error().message);
        // An error and an idle queue both end the loop; only the error has marked the test as
        // failed.
        if (!r || !*r) break;
        ++ran;
    }
    return ran;
}

Document stored(const TestKit& kit, const std::string& kind, const std::string& id) {
    auto doc = load_doc(*kit.engine, kind, id);
    EXPECT_TRUE(doc.ok() && *doc) << kind << " " << id;
    // Two levels are checked: whether the load worked, and whether it found a document.
    return doc && *doc ? **doc : Document{};
}

std::vector<Document> runs_of(const TestKit& kit, const std::string& workflow_id) {
    auto docs = db_query_docs(*kit.engine->db,
                              std::string("SELECT ") + kDocColumns +
                                  " FROM docs WHERE kind = 'workflow_runs' AND json_extract(data, '$.workflow') = ?1 "
                                  "ORDER BY rowid",
                              {workflow_id});
    EXPECT_TRUE(docs.ok());
    return docs ? *docs : std::vector<Document>{};
}

std::vector<Document> run_jobs_of(const TestKit& kit, const std::string& workflow_id) {
    auto docs = db_query_docs(*kit.engine->db,
                              std::string("SELECT ") + kDocColumns +
                                  " FROM docs WHERE kind = 'jobs' AND json_extract(data, '$.kind') = 'workflow.run' "
                                  "AND json_extract(data, '$.payload.workflow') = ?1 ORDER BY rowid",
                              {workflow_id});
    EXPECT_TRUE(docs.ok());
    return docs ? *docs : std::vector<Document>{};
}

// The value is bound as JSON text and parsed by json(), so a number or array keeps its type
// instead of being stored as a string. Path "attempts" with value 1 sets $.attempts to the number
// 1.
void set_member(const TestKit& kit, const std::string& id, const std::string& path, const Json& value) {
    auto r = db_run_statement(*kit.engine->db, "UPDATE docs SET data = json_set(data, ?1, json(?2)) WHERE id = ?3",
                              {"$." + path, value.dump(), id});
    // A fatal assertion leaves only this helper; the calling test carries on after it.
    ASSERT_TRUE(r.ok()) << r.error().message;
    ASSERT_EQ(*r, 1) << id;
}

void set_row_field(const TestKit& kit, const std::string& id, const std::string& column, const std::string& value) {
    // A column name cannot be a bound parameter and is joined into the statement, so only these
    // two names are let through.
    ASSERT_TRUE(column == "created_at" || column == "created_by");
    auto r = db_run_statement(*kit.engine->db, "UPDATE docs SET " + column + " = ?1 WHERE id = ?2", {value, id});
    ASSERT_TRUE(r.ok()) << r.error().message;
    ASSERT_EQ(*r, 1) << id;
}

// Counts unfinished jobs, including running and cancelling ones, not just those waiting. A failed
// query gives -1, which cannot be mistaken for an empty queue.
std::int64_t queued_jobs(const TestKit& kit) {
    auto rows = db_query_rows(*kit.engine->db,
                              "SELECT COUNT(*) FROM docs WHERE kind = 'jobs' AND json_extract(data, '$.status') IN "
                              "('queued', 'running', 'cancelling')",
                              {});
    EXPECT_TRUE(rows.ok());
    return rows ? std::get<std::int64_t>(rows->front().front()) : -1;
}

}  // namespace vuo::testing
