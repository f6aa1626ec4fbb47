// Workflows through the real program: `vuo serve` on a loopback port for the API, and `describe` on the
// command line.
#include <gtest/gtest.h>

#include <memory>
#include <set>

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

// A test's own data folder, a server started on it and an administrator's token. The folder is
// declared before the server, so destruction, which runs in reverse, ends the server object while
// the folder it was built from still exists. Call up() and check that admin is not empty before
// relying on the calls below.
struct ServedWorkflows {
    BinaryFolder f;
    std::unique_ptr<testing::ServedFolder> s;
    std::string admin;

    ServedWorkflows() {
        // Initialising comes before the server is started on the folder. EXPECT is used because
        // GoogleTest's fatal assertions cannot stand in a constructor.
        EXPECT_EQ(f.vuo("--data data init").exit, 0);
        s = std::make_unique<testing::ServedFolder>(f);
        // With no server there is nothing to sign in to, so the token stays empty and the test
        // itself has to stop.
        if (s->up()) admin = testing::sign_in(s->port(), testing::kBinaryAdminEmail, testing::kBinaryAdminPassword);
    }
    // A null body sends no body at all, which is how the GET calls use it, while Json::object()
    // sends the two characters {}.
    HttpResult call(const std::string& method, const std::string& path, const Json& body, const std::string& token) {
        return testing::http_call(s->port(), HttpCall{method, path, testing::with_token(token),
                                                      body.is_null() ? std::nullopt : std::optional(body.dump())});
    }
    HttpResult post(const std::string& path, const Json& body, const std::string& token) {
        return call("POST", path, body, token);
    }
    // A person of the default organisation with these roles, signed in.
    std::string person(const std::string& email, const Json& roles) {
        // The administrator's token makes the account, so this works only after a successful
        // sign-in. The email doubles as the name, and the password sent here must match the one
        // used to sign in below.
        auto made = post("/api/v1/users",
                         Json{{"email", email}, {"name", email}, {"roles", roles}, {"password", "person-pass-12"}}, admin);
        EXPECT_EQ(made.status, 201) << made.body;
        return testing::sign_in(s->port(), email, "person-pass-12");
    }
};

// Parsing runs with exceptions off: text that is not JSON becomes a discarded value and a failed
// expectation that prints the body, instead of an exception that hides it.
Json body_of(const HttpResult& r) {
    Json j = Json::parse(r.body, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << r.body;
    return j;
}

// The message is compared whole, so a change of wording in a refusal has to be made here too. The
// last argument only labels the failure.
void expect_refusal(const HttpResult& r, long status, const std::string& message, const std::string& what) {
    EXPECT_EQ(r.status, status) << what << ": " << r.body;
    EXPECT_EQ(testing::message_of(r), message) << what;
}

const Json kServedSteps = Json::parse(R"([{"id":"s1","run":"command","name":"auth.whoami"}])");

TEST(WorkflowsBinaryTest, StoringCheckingAndStartingOverTheApi) {
    ServedWorkflows w;
    ASSERT_TRUE(w.s->up()) << w.s->log();
    ASSERT_FALSE(w.admin.empty());
    const std::string admin_id =
        w.f.sql("select id from docs where kind = 'users' and json_extract(data, '$.email') = '" +
                std::string(testing::kBinaryAdminEmail) + "'");

    auto made = w.post("/api/v1/workflows", Json{{"name", "B"}, {"steps", kServedSteps}}, w.admin);
    ASSERT_EQ(made.status, 201) << made.body;
    Json workflow = body_of(made);
    EXPECT_EQ(workflow["enabled"], true);
    EXPECT_EQ(workflow["trigger"], (Json{{"kind", "manual"}}));
    EXPECT_EQ(workflow["run_count"], 0);
    EXPECT_FALSE(workflow.contains("last_run"));
    // The sql helper's output keeps its closing newline, so one is added to the id before
    // comparing. The counts below are written as "2\n" and "0\n" for the same reason.
    EXPECT_EQ(workflow["run_as"].get<std::string>() + "\n", admin_id);
    // A is stored after B on purpose: the listing further down can then show that it sorts by name
    // and not by the order of creation.
    ASSERT_EQ(w.post("/api/v1/workflows", Json{{"name", "A"}, {"steps", kServedSteps}}, w.admin).status, 201);

    // One step more than the limit of 50. The ids run from s0 to s50 and are all different, so the
    // number of steps is the only thing to refuse.
    Json steps51 = Json::array();
    for (int i = 0; i < 51; ++i) steps51.push_back({{"id", "s" + std::to_string(i)}, {"run", "command"}, {"name", "auth.whoami"}});
    struct Case {
        const char* name;
        Json body;
        std::string message;
    };
    // Lays the given members over a valid workflow, replacing those with the same name. For
    // example, an extra "steps" takes the place of kServedSteps while the name stays "C", so each
    // case carries one fault.
    auto with = [](Json extra) {
        Json b = {{"name", "C"}, {"steps", kServedSteps}};
        for (auto& item : extra.items()) b[item.key()] = item.value();
        return b;
    };
    // The cases sit close to the rules they test: 4 minutes is one below the smallest interval,
    // three spaces do not count as an event name, and "5" in quotes is a text and not a number. In
    // the circle, a waits for b and b waits for a, so neither could start. In the braced lists,
    // the additional outer pair makes a list holding one object.
    const std::vector<Case> refused = {
        {"run_as", with({{"run_as", "x"}}), "workflow: \"run_as\" is read-only"},
        {"51 steps", with({{"steps", steps51}}), "A workflow can have at most 50 steps. This one has 51."},
        {"enqueue", with({{"steps", {{{"id", "a"}, {"run", "command"}, {"name", "jobs.enqueue"}}}}}),
         "Step \"a\" cannot run \"jobs.enqueue\": a workflow may not start workflows, queue jobs by name or sign people in."},
        {"circle", with({{"steps", Json::parse(R"([{"id":"a","run":"command","name":"auth.whoami","after":["b"]},
                                                   {"id":"b","run":"command","name":"auth.whoami","after":["a"]}])")}}),
         "These steps wait for each other in a circle: a, b. Change their \"after\" lists."},
        {"number default", with({{"inputs", {{{"name", "n"}, {"kind", "number"}, {"default", "5"}}}}}),
         "The default of input \"n\" is not a number."},
        {"schedule", with({{"trigger", {{"kind", "schedule"}, {"every_minutes", 4}}}}),
         "A schedule needs every_minutes between 5 and 10080."},
        {"event", with({{"trigger", {{"kind", "event"}, {"event", "   "}}}}),
         "An event trigger needs the name of the event, for example acquisition.delivered."},
    };
    for (const auto& c : refused) expect_refusal(w.post("/api/v1/workflows", c.body, w.admin), 400, c.message, c.name);
    // Only B and A are stored, so none of the refused bodies left a row behind.
    EXPECT_EQ(w.f.sql("select count(*) from docs where kind = 'workflows'"), "2\n");

    Json listed = body_of(w.call("GET", "/api/v1/workflows", nullptr, w.admin));
    ASSERT_EQ(listed["items"].size(), 2u) << listed.dump();
    EXPECT_EQ(listed["items"][0]["name"], "A");
    EXPECT_EQ(listed["items"][1]["name"], "B");

    // Checking without saving, as a viewer.
    const std::string viewer = w.person("viewer@example.test", {"viewer"});
    ASSERT_FALSE(viewer.empty());
    // Step a waits for c, and b waits for nothing. The expected order is c, a, b: going down the
    // list, a pulls c in ahead of itself and b follows. Taking whatever is ready first, in list
    // order, would give b, c, a instead, so this input tells the two apart.
    const Json ordered = Json::parse(R"({"steps":[{"id":"a","run":"command","name":"auth.whoami","after":["c"]},
                                                  {"id":"b","run":"command","name":"auth.whoami"},
                                                  {"id":"c","run":"command","name":"auth.whoami","after":[]}]})");
    auto checked = w.post("/api/v1/commands/workflows.validate", ordered, viewer);
    ASSERT_EQ(checked.status, 200) << checked.body;
    EXPECT_EQ(body_of(checked), (Json{{"ok", true}, {"order", {"c", "a", "b"}}}));
    Json bad_trigger = ordered;
    // A bare text instead of an object with a kind gets the same message as an unknown kind.
    bad_trigger["trigger"] = "manual";
    expect_refusal(w.post("/api/v1/commands/workflows.validate", bad_trigger, viewer), 400,
                   "The trigger kind must be manual, event or schedule.", "validate");
    // Neither the accepted check nor the refused one stored a workflow.
    EXPECT_EQ(w.f.sql("select count(*) from docs where kind = 'workflows'"), "2\n");

    // The catalogue for steps holds what the caller may run, in the members the pages read.
    for (const std::string& token : {w.admin, viewer}) {
        auto catalog = w.post("/api/v1/commands/workflows.catalog", Json::object(), token);
        ASSERT_EQ(catalog.status, 200) << catalog.body;
        Json answer = body_of(catalog);
        Json meta = body_of(w.call("GET", "/api/v1/meta", nullptr, token));
        std::set<std::string> may_run;
        for (const Json& c : meta["commands"]) may_run.insert(c["name"].get<std::string>());
        ASSERT_EQ(answer.size(), 2u);
        bool distance = false;
        for (const Json& c : answer["commands"]) {
            EXPECT_EQ(c.size(), 4u) << c.dump();
            const std::string name = c["name"];
            EXPECT_TRUE(may_run.count(name)) << name;
            // rfind with position 0 returns 0 when the name starts with the prefix and npos
            // otherwise, so a non-zero result means the prefix is absent: "auth.whoami" gives 0
            // and would fail. Both "workflow." and "workflows." are needed, because the dot keeps
            // the first from matching names that begin with the second.
            EXPECT_TRUE(name != "jobs.enqueue" && name.rfind("auth.", 0) && name.rfind("access.", 0) &&
                        name.rfind("workflows.", 0) && name.rfind("workflow.", 0))
                << name;
            distance = distance || name == "geo.distance";
        }
        // This is asked of the administrator alone. It also shows that the loop above saw real
        // commands and did not pass over an empty list.
        if (token == w.admin) {
            EXPECT_TRUE(distance);
        }
        for (const Json& j : answer["jobs"]) {
            // Three members in total, together with the three names tested next, means there is
            // nothing else in the entry.
            EXPECT_EQ(j.size(), 3u) << j.dump();
            EXPECT_TRUE(j.contains("name") && j.contains("title") && j.contains("args")) << j.dump();
            EXPECT_NE(j["name"], "scheduler.command");
            EXPECT_NE(j["name"], "workflow.run");
        }
    }

    // Run now, through the action.
    auto inputs = Json::parse(R"([{"name":"n","kind":"number","required":true}])");
    const std::string id = workflow["id"];
    // The workflow gets a required input and is turned off in one change. The run below is still
    // accepted, so being turned off does not stop a start by hand.
    ASSERT_EQ(w.call("PATCH", "/api/v1/workflows/" + id, Json{{"inputs", inputs}, {"enabled", false}}, w.admin).status, 200);
    const std::string run = "/api/v1/workflows/" + id + "/actions/run";
    expect_refusal(w.post(run, Json::object(), w.admin), 400, "The input \"n\" is required.", "run without inputs");
    expect_refusal(w.post(run, Json{{"inputs", {{"area", "north"}}}}, w.admin), 400,
                   "This workflow has no input called \"area\".", "run with another input");
    // Inputs are checked before anything is queued, so the two refusals leave no job.
    EXPECT_EQ(w.f.sql("select count(*) from docs where kind = 'jobs' and json_extract(data, '$.kind') = 'workflow.run'"), "0\n");
    auto queued = w.post(run, Json{{"inputs", {{"n", 5}}}}, w.admin);
    ASSERT_EQ(queued.status, 200) << queued.body;
    Json job = body_of(queued);
    EXPECT_EQ(job["kind"], "workflow.run");
    EXPECT_EQ(job["status"], "queued");
    EXPECT_EQ(job["title"], "Workflow: B");
    // The payload holds the checked inputs, how the run was started and the id of the workflow,
    // but no copy of the steps.
    EXPECT_EQ(job["payload"], (Json{{"inputs", {{"n", 5}}}, {"trigger", "manual"}, {"workflow", id}}));

    // Runs are the system's to write.
    expect_refusal(w.post("/api/v1/workflow_runs", Json{{"workflow", id}}, w.admin), 403,
                   "Workflow runs cannot be created this way", "workflow run");
    // Reading is a separate right from writing: the viewer can list runs although even the
    // administrator was refused creating one.
    EXPECT_EQ(w.call("GET", "/api/v1/workflow_runs", nullptr, viewer).status, 200);
}

TEST(WorkflowsBinaryTest, DescribeShowsTheFieldsInOrder) {
    BinaryFolder f;
    ASSERT_EQ(f.vuo("--data data init").exit, 0);
    auto described = f.local("--json describe workflows");
    ASSERT_EQ(described.exit, 0) << described.err;
    // A discarded value is not an object, so output that is not JSON fails the next assertion,
    // which prints it.
    Json resource = Json::parse(described.out, nullptr, false);
    ASSERT_TRUE(resource.is_object()) << described.out;
    struct Row {
        const char* name;
        const char* kind;
        bool required, list, search, readonly;
        Json default_value;
    };
    // One row for each field, in the order in which describe must print them. The defaults agree
    // with what a new workflow showed over the API: enabled is true, the trigger is manual,
    // run_count is 0, and last_run has none.
    const std::vector<Row> rows = {
        {"name", "text", true, true, true, false, nullptr},
        {"description", "long", false, false, true, false, nullptr},
        {"enabled", "bool", false, true, false, false, true},
        {"steps", "json", true, false, false, false, nullptr},
        {"inputs", "json", false, false, false, false, nullptr},
        {"trigger", "json", false, true, false, false, Json{{"kind", "manual"}}},
        {"tags", "tags", false, false, false, false, nullptr},
        {"run_as", "ref", false, false, false, true, nullptr},
        {"last_run", "time", false, true, false, true, nullptr},
        {"run_count", "int", false, true, false, true, 0},
    };
    const Json& fields = resource["fields"];
    // This has to stop the test on a mismatch, since the loop uses one index for both lists.
    ASSERT_EQ(fields.size(), rows.size()) << fields.dump();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // On a const value, operator[] must not be given a missing key, so each member read here
        // has to be in the output. A field without a default therefore shows null.
        const Json& field = fields[i];
        const Row& row = rows[i];
        EXPECT_EQ(field["name"], row.name);
        EXPECT_EQ(field["kind"], row.kind) << row.name;
        EXPECT_EQ(field["required"], row.required) << row.name;
        EXPECT_EQ(field["list"], row.list) << row.name;
        EXPECT_EQ(field["search"], row.search) << row.name;
        EXPECT_EQ(field["readonly"], row.readonly) << row.name;
        EXPECT_EQ(field["default"], row.default_value) << row.name;
    }
    // The positions follow the rows above: 0 is name, 6 is tags and 7 is run_as.
    EXPECT_EQ(fields[0]["help"], "A short name, for example \"Ingest delivered imagery\"");
    EXPECT_EQ(fields[6]["help"], "");
    EXPECT_EQ(fields[7]["target"], "users");
    EXPECT_EQ(fields[7]["help"], "Whose permissions it uses when it starts by itself: the person who last changed its "
                                 "steps, inputs or trigger");
    // Ascending by name is what puts A before B in the API listing.
    EXPECT_EQ(resource["sort"], "name");
    EXPECT_EQ(resource["sort_desc"], false);
    std::vector<std::string> actions;
    // Joining name and title lets one comparison cover both, along with the order and number of
    // the actions.
    for (const Json& a : resource["actions"]) actions.push_back(a["name"].get<std::string>() + ": " + a["title"].get<std::string>());
    EXPECT_EQ(actions, (std::vector<std::string>{"run: Run now", "duplicate: Duplicate", "enable: Turn on", "disable: Turn off"}));
    EXPECT_EQ(resource["actions"][1]["help"],
              "Makes a copy that is turned off, so it does not start by itself until you turn it on.");
}

}  // namespace
}  // namespace vuo
