// Workflow runs through the real program: `vuo serve` on a loopback port with its ticker and two workers.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>

#include "kernel/json.h"
#include "tests/support/process.h"
#include "tests/surfaces/cli/binary_support.h"
#include "tests/surfaces/http/http_client.h"
#include "tests/surfaces/http/server_fixture.h"

namespace vuo {
namespace {

using testing::BinaryFolder;
using testing::HttpCall;
using testing::HttpResult;

// Runs the built program on a new data folder and follows workflows from an HTTP request to the
// run they record. ServedRuns holds the folder, the server and the admin's token, and its helpers
// create workflows, read runs and jobs, and call the command line. Runs happen in the background,
// so the tests poll with served_within or finished_job before they compare. Expected values come
// partly from the same commands run directly, and some rows are read or moved in time through SQL.
// The text here must equal the error stored for a run that was refused for its depth, word for
// word.
constexpr const char* kServedDepthMessage =
    "This workflow keeps starting itself, so it was stopped. Check what its steps and its trigger do.";

// Polls `check` every 200 ms for up to `seconds`.
template <class F>
bool served_within(int seconds, F check) {
    // Five tries make a second, so 30 seconds means 150 tries. The time check itself takes comes
    // on top, so a slow check waits longer than the seconds given.
    for (int i = 0; i < seconds * 5; ++i) {
        if (check()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    // One more look after the last pause. It also means that 0 seconds still checks once.
    return check();
}

// Parses without exceptions: a body that is not JSON fails the test with its text shown and comes
// back as a discarded value.
Json served_body(const HttpResult& r) {
    Json j = Json::parse(r.body, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << r.body;
    return j;
}

// The order of the members matters. They are destroyed from last to first, so the server goes
// before the folder it works in.
struct ServedRuns {
    BinaryFolder f;
    // A pointer, because the server can be started only after init has filled the folder, which
    // happens in the constructor's body.
    std::unique_ptr<testing::ServedFolder> s;
    std::string admin;

    ServedRuns() {
        // A constructor cannot use ASSERT, so this notes a failure and goes on. The tests then
        // check up() and the token themselves.
        EXPECT_EQ(f.vuo("--data data init").exit, 0);
        s = std::make_unique<testing::ServedFolder>(f);
        // When the server is not up, the token stays empty and no request is tried.
        if (s->up()) admin = testing::sign_in(s->port(), testing::kBinaryAdminEmail, testing::kBinaryAdminPassword);
    }
    // A null body sends none at all, which is what the GET calls rely on. An unexpected status
    // fails the test but the parsed answer is still returned, so the reply has to be JSON in
    // either case.
    Json call(const std::string& method, const std::string& path, const Json& body = nullptr, long want = 200) {
        auto r = testing::http_call(s->port(), HttpCall{method, path, testing::with_token(admin),
                                                        body.is_null() ? std::nullopt : std::optional(body.dump())});
        EXPECT_EQ(r.status, want) << method << " " << path << ": " << r.body;
        return served_body(r);
    }
    Json post(const std::string& path, const Json& body, long want = 200) { return call("POST", path, body, want); }
    // Expects 201 and hands back the new id. An answer without an id throws here, as null does not
    // convert to a string.
    std::string workflow(const Json& body) { return post("/api/v1/workflows", body, 201)["id"]; }
    // Sorted by start, so index 0 is the oldest run and back() the newest.
    Json runs(const std::string& workflow_id) {
        return call("GET", "/api/v1/workflow_runs?workflow=" + workflow_id + "&sort=started_at&limit=100")["items"];
    }
    // Waits for the job to end; its document.
    Json finished_job(const std::string& id) {
        Json job;
        // The outcome is not looked at: after about 60 seconds the last document seen is returned
        // as it is, and the caller's check of its status then fails.
        served_within(60, [&] {
            job = call("GET", "/api/v1/jobs/" + id);
            const std::string status = job.value("status", "");
            return status == "succeeded" || status == "failed" || status == "cancelled";
        });
        return job;
    }
    // Gives the result of a command without a workflow around it, for comparison with what a step
    // stored.
    Json cli_json(const std::string& args) {
        auto r = f.local(args);
        EXPECT_EQ(r.exit, 0) << args << ": " << r.err;
        return Json::parse(r.out, nullptr, false);
    }
    std::string cli_error(const std::string& args) {
        auto r = f.local(args);
        EXPECT_NE(r.exit, 0) << args;
        std::string err = r.err;
        while (!err.empty() && err.back() == '\n') err.pop_back();
        // Cuts the 7 characters of "Error: ", so that the rest can be compared with the error
        // stored for a step.
        return err.rfind("Error: ", 0) == 0 ? err.substr(7) : err;
    }
};

// Builds a command step. Members of extra, such as on_error or when, are added to it or replace
// what is there.
Json served_step(const std::string& id, const std::string& name, Json args = Json::object(), Json extra = Json::object()) {
    Json s = {{"id", id}, {"run", "command"}, {"name", name}, {"args", std::move(args)}};
    for (auto& item : extra.items()) s[item.key()] = item.value();
    return s;
}

// Takes three workflows through the API, for command steps, stopping on an error and job steps,
// and then queues two run jobs by hand.
TEST(WorkflowRunsBinaryTest, CommandStepsJobStepsAndDepthOverTheApi) {
    ServedRuns w;
    ASSERT_TRUE(w.s->up()) << w.s->log();
    ASSERT_FALSE(w.admin.empty());

    // Command steps: typed placeholders, a failure that goes on, a condition that holds and one that does not.
    const std::string w1 = w.workflow(
        {{"name", "W1"},
         {"inputs", Json::parse(R"([{"name":"to","kind":"json","default":[1,0]}])")},
         {"steps", {served_step("s1", "geo.distance", {{"from", {0, 0}}, {"to", "{{ inputs.to }}"}}),
                    served_step("s2", "geo.distance", {{"from", {0, 0}}, {"to", "{{ steps.s1.result.midpoint }}"}}),
                    served_step("s3", "jobs.counts", {{"group", "nope"}}, {{"on_error", "continue"}}),
                    served_step("s4", "auth.whoami", Json::object(), {{"when", {{"path", "steps.s3.status"}, {"op", "eq"}, {"value", "failed"}}}}),
                    served_step("s5", "auth.whoami", Json::object(), {{"when", {{"path", "steps.s1.result.km"}, {"op", "gt"}, {"value", 1000}}}})}}});
    // Gives no inputs, so the default [1, 0] of "to" has to be filled in.
    Json queued = w.post("/api/v1/workflows/" + w1 + "/actions/run", Json::object());
    Json job = w.finished_job(queued["id"]);
    ASSERT_EQ(job["status"], "succeeded") << job.dump();
    EXPECT_EQ(job["progress"], 1.0);
    EXPECT_EQ(job["message"], "done");
    Json runs = w.runs(w1);
    ASSERT_EQ(runs.size(), 1u) << runs.dump();
    Json run = runs[0];
    // The job's own result is short: it points to the run and repeats its status, while the steps
    // are kept in the run.
    EXPECT_EQ(job["result"], (Json{{"run", run["id"]}, {"status", "succeeded"}}));
    EXPECT_EQ(run["status"], "succeeded");
    EXPECT_EQ(run["trigger"], "manual");
    EXPECT_EQ(run["job"], queued["id"]);
    EXPECT_EQ(run["inputs"], (Json{{"to", {1, 0}}}));
    EXPECT_TRUE(run.contains("started_at") && run.contains("finished_at"));
    // The third step failed, but with on_error "continue" that leaves no error on the run.
    EXPECT_FALSE(run.contains("error"));
    const Json& steps = run["steps"];
    ASSERT_EQ(steps.size(), 5u);
    // The same distance worked out directly, so no kilometres need to be written into the test.
    const Json direct = w.cli_json("--json run geo.distance --json-args '{\"from\":[0,0],\"to\":[1,0]}'");
    EXPECT_EQ(steps[0]["status"], "succeeded");
    EXPECT_EQ(steps[0]["result"], direct);
    // The second step measured to the midpoint found by the first, so the same is done here with
    // the midpoint of the direct result.
    Json half = w.cli_json("--json run geo.distance --json-args " +
                           testing::shell_quote(Json{{"from", {0, 0}}, {"to", direct["midpoint"]}}.dump()));
    EXPECT_EQ(steps[1]["result"]["km"], half["km"]);
    const std::string counts_error = w.cli_error("run jobs.counts --json-args '{\"group\":\"nope\"}'");
    EXPECT_EQ(steps[2]["status"], "failed");
    EXPECT_EQ(steps[2]["error"], counts_error);
    EXPECT_EQ(steps[3]["status"], "succeeded");
    // One degree along the equator is about 111 km, so the condition of more than 1000 does not
    // hold.
    EXPECT_EQ(steps[4]["status"], "skipped");
    EXPECT_TRUE(steps[4].contains("finished_at"));
    // A skipped step has an end but no start, which tells it apart from one that ran.
    EXPECT_FALSE(steps[4].contains("started_at"));
    Json w1_doc = w.call("GET", "/api/v1/workflows/" + w1);
    EXPECT_EQ(w1_doc["run_count"], 1);
    EXPECT_TRUE(w1_doc["last_run"].is_string());

    // Stop on error.
    const std::string stops = w.workflow({{"name", "Stops"},
                                          {"steps", {served_step("s1", "jobs.counts", {{"group", "nope"}}), served_step("s2", "auth.whoami")}}});
    job = w.finished_job(w.post("/api/v1/workflows/" + stops + "/actions/run", Json::object())["id"]);
    // The job did its work even though the workflow failed. The failure shows in the result and in
    // the run.
    EXPECT_EQ(job["status"], "succeeded");
    EXPECT_EQ(job["result"]["status"], "failed");
    run = w.runs(stops)[0];
    EXPECT_EQ(run["error"], "Step \"s1\" failed: " + counts_error);
    // The whole object is compared, so a step that was not reached has no times, result or error.
    EXPECT_EQ(run["steps"][1], (Json{{"id", "s2"}, {"status", "pending"}}));

    // A job step: the result of the job it queued, or that job's error.
    Json source = w.post("/api/v1/sources", {{"name", "Points"}, {"kind", "vector"}}, 201);
    Json points = {{"type", "FeatureCollection"},
                   {"features", {{{"type", "Feature"}, {"geometry", {{"type", "Point"}, {"coordinates", {1, 1}}}}, {"properties", {{"v", 1}}}},
                                 {{"type", "Feature"}, {"geometry", {{"type", "Point"}, {"coordinates", {2, 2}}}}, {"properties", {{"v", 3}}}}}}};
    w.post("/api/v1/commands/sources.add_features", {{"source", source["id"]}, {"features", points}});
    const std::string summary = w.workflow(
        {{"name", "Summary"},
         {"inputs", Json::parse(R"([{"name":"src","kind":"text","required":true}])")},
         {"steps", {{{"id", "j1"}, {"run", "job"}, {"name", "analytics.summary"}, {"args", {{"source", "{{ inputs.src }}"}}}}}}});
    // The first source exists and the second does not, so one workflow shows both endings.
    for (const std::string& src : {source["id"].get<std::string>(), std::string("nope")}) {
        job = w.finished_job(w.post("/api/v1/workflows/" + summary + "/actions/run", {{"inputs", {{"src", src}}}})["id"]);
        EXPECT_EQ(job["status"], "succeeded") << src;
        run = w.runs(summary).back();
        Json step_jobs = w.call("GET", "/api/v1/jobs?kind=analytics.summary&limit=10")["items"];
        Json step_job;
        // The list may hold the jobs of both rounds, so the right one is found by the source in
        // its payload.
        for (const Json& j : step_jobs)
            if (j["payload"]["source"] == src) step_job = j;
        ASSERT_TRUE(step_job.is_object()) << step_jobs.dump();
        EXPECT_EQ(step_job["title"], "Summary: j1");
        // w1 was made by the same admin, so its run_as is the person expected for this workflow
        // too.
        EXPECT_EQ(step_job["created_by"], w1_doc["run_as"]);
        if (src == "nope") {
            EXPECT_EQ(step_job["error"], "source not found");
            EXPECT_EQ(run["status"], "failed");
            EXPECT_EQ(run["error"], "Step \"j1\" failed: source not found");
        } else {
            EXPECT_EQ(run["status"], "succeeded") << run.dump();
            EXPECT_EQ(run["steps"][0]["result"], step_job["result"]);
        }
    }

    // A depth given by hand is refused by the runner; a payload naming no workflow records no run.
    job = w.finished_job(w.post("/api/v1/commands/jobs.enqueue",
                                {{"kind", "workflow.run"}, {"payload", {{"workflow", w1}, {"depth", 4}}}})["id"]);
    // Depth 4 is past what the runner allows, yet the job succeeds and a failed run is recorded,
    // with its steps untouched.
    EXPECT_EQ(job["status"], "succeeded");
    EXPECT_EQ(job["result"]["status"], "failed");
    runs = w.runs(w1);
    ASSERT_EQ(runs.size(), 2u);
    run = runs[1];
    EXPECT_EQ(run["error"], kServedDepthMessage);
    for (const Json& s : run["steps"]) EXPECT_EQ(s["status"], "pending");
    // The refused run counts as a run as well.
    EXPECT_EQ(w.call("GET", "/api/v1/workflows/" + w1)["run_count"], 2);
    job = w.finished_job(w.post("/api/v1/commands/jobs.enqueue",
                                {{"kind", "workflow.run"}, {"payload", {{"workflow", "nope"}}}})["id"]);
    // With no workflow to record against, the job itself fails, unlike the refusal for depth.
    EXPECT_EQ(job["status"], "failed");
    EXPECT_EQ(job["error"], "workflow not found");
    EXPECT_EQ(w.f.sql("select count(*) from docs where kind = 'workflow_runs' and json_extract(data, '$.workflow') = 'nope'"),
              "0\n");
}

// Covers starts that no one asks for by hand, and ends with a workflow whose own activity starts
// it again.
TEST(WorkflowRunsBinaryTest, EventAndScheduleStartsAndChainsThatEnd) {
    ServedRuns w;
    ASSERT_TRUE(w.s->up()) << w.s->log();
    ASSERT_FALSE(w.admin.empty());
    const Json whoami = Json::array({served_step("s1", "auth.whoami")});

    // Event starts, with conditions against the event's name.
    const std::string on_area = w.workflow({{"name", "On area"}, {"trigger", {{"kind", "event"}, {"event", "aois.*"}}}, {"steps", whoami}});
    const std::string on_delete = w.workflow(
        {{"name", "On delete"},
         {"trigger", {{"kind", "event"}, {"event", "aois.*"}, {"conditions", {{{"path", "name"}, {"op", "eq"}, {"value", "aois.deleted"}}}}}},
         {"steps", whoami}});
    Json square{{"type", "Polygon"}, {"coordinates", {{{0, 0}, {1, 0}, {1, 1}, {0, 1}, {0, 0}}}}};
    Json area = w.post("/api/v1/aois", {{"name", "A"}, {"geometry", square}}, 201);
    // A run can be read while it is still going, so its existence is not enough. The size is
    // tested first, which keeps the index valid.
    ASSERT_TRUE(served_within(30, [&] { return w.runs(on_area).size() == 1 && w.runs(on_area)[0].value("status", "") != "running"; }));
    Json run = w.runs(on_area)[0];
    EXPECT_EQ(run["trigger"], "event:aois.created");
    EXPECT_EQ(run["status"], "succeeded");
    Json job = w.call("GET", "/api/v1/jobs/" + run["job"].get<std::string>());
    // Compared whole, so the payload holds the id of the new area, the event's name and depth 1,
    // and nothing more.
    EXPECT_EQ(job["payload"], (Json{{"workflow", on_area}, {"trigger", "event:aois.created"}, {"event", {{"id", area["id"]}}}, {"depth", 1}}));
    EXPECT_EQ(w.runs(on_delete).size(), 0u);
    // Sent without call(), which would insist on one status and on a JSON body. Any status below
    // 300 will do here.
    auto deleted = testing::http_call(w.s->port(), HttpCall{"DELETE", "/api/v1/aois/" + area["id"].get<std::string>(),
                                                           testing::with_token(w.admin), std::nullopt});
    EXPECT_LT(deleted.status, 300) << deleted.body;
    ASSERT_TRUE(served_within(30, [&] { return w.runs(on_delete).size() == 1; }));
    EXPECT_EQ(w.runs(on_delete)[0]["trigger"], "event:aois.deleted");

    // A schedule: due ten minutes after a creation moved back, once.
    const std::string every = w.workflow({{"name", "Every five"}, {"trigger", {{"kind", "schedule"}, {"every_minutes", 5}}}, {"steps", whoami}});
    // Written straight into the row, since waiting for 5 real minutes is out of the question. Ten
    // minutes back is past the interval.
    w.f.sql("update docs set created_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-10 minutes') where id = '" + every + "'");
    ASSERT_TRUE(served_within(45, [&] {
        Json r = w.runs(every);
        return r.size() == 1 && r[0].value("status", "") == "succeeded";
    })) << w.s->log();
    EXPECT_EQ(w.runs(every)[0]["trigger"], "schedule");
    // A second schedule made due only now: when it has run, a pass of the tick has seen the first with its
    // new last_run, and left it alone.
    const std::string witness = w.workflow({{"name", "Witness"}, {"trigger", {{"kind", "schedule"}, {"every_minutes", 5}}}, {"steps", whoami}});
    w.f.sql("update docs set created_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-10 minutes') where id = '" + witness + "'");
    ASSERT_TRUE(served_within(45, [&] { return w.runs(witness).size() == 1; })) << w.s->log();
    // Its created_at is still ten minutes back, so a schedule that ignored last_run would have
    // started it again by now.
    EXPECT_EQ(w.runs(every).size(), 1u);

    // A workflow that starts on every event ends after four runs, the fourth refused.
    const std::string loop = w.workflow({{"name", "Loop"}, {"trigger", {{"kind", "event"}, {"event", "*"}}}, {"steps", whoami}});
    // Counts the run jobs of all workflows that have not ended. The answer is the printed text, so
    // nothing left reads "0\n".
    auto unfinished = [&] {
        return w.f.sql("select count(*) from docs where kind = 'jobs' and json_extract(data, '$.kind') = 'workflow.run' "
                       "and json_extract(data, '$.status') in ('queued', 'running', 'cancelling')");
    };
    // Both parts are needed: between two links of the chain there may be no unfinished job for a
    // moment. At least 4 is asked for, so a fifth run reaches the exact check below instead of a
    // timeout.
    ASSERT_TRUE(served_within(30, [&] {
        Json r = w.runs(loop);
        return r.size() >= 4 && unfinished() == "0\n";
    })) << w.runs(loop).dump();
    Json runs = w.runs(loop);
    ASSERT_EQ(runs.size(), 4u) << runs.dump();
    std::vector<std::int64_t> depths;
    // The run names its job, and the depth is read from that job's payload.
    for (const Json& r : runs) {
        Json j = w.call("GET", "/api/v1/jobs/" + r["job"].get<std::string>());
        depths.push_back(j["payload"]["depth"].get<std::int64_t>());
    }
    // Sorted, so the result does not depend on the order in which the runs are listed.
    std::sort(depths.begin(), depths.end());
    EXPECT_EQ(depths, (std::vector<std::int64_t>{1, 2, 3, 4}));
    int refused = 0;
    // Runs without an error give an empty text and add 0. Three of the four runs were allowed, so
    // the sum must be 1.
    for (const Json& r : runs) refused += r.value("error", "") == kServedDepthMessage ? 1 : 0;
    EXPECT_EQ(refused, 1);
    // Nothing left that could start it again: every run has ended and no run job waits.
    EXPECT_EQ(unfinished(), "0\n");
    EXPECT_EQ(w.runs(loop).size(), 4u);
}

}  // namespace
}  // namespace vuo
