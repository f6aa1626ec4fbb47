// Stored workflows on a real engine: their hooks, actions, commands and the run documents.
#include <gtest/gtest.h>

#include <set>

#include "kernel/db/database.h"
#include "kernel/engine/access.h"
#include "kernel/engine/create.h"
#include "kernel/engine/list.h"
#include "kernel/engine/write.h"
#include "kernel/registry/actions.h"
#include "kernel/registry/catalog.h"
#include "kernel/registry/commands.h"
#include "kernel/testkit/testkit.h"
#include "modules/workflows/workflows.h"

namespace vuo {
namespace {

// The smallest list of steps that is accepted. The catalogue for steps leaves out names that start
// with "auth.", yet the check accepts auth.whoami, so the catalogue is narrower than what a
// workflow may hold.
const Json kWhoamiSteps = Json::parse(R"([{"id":"s1","run":"command","name":"auth.whoami"}])");

// Reads the document from the engine without a Context, so no person's rights come into it. A
// failed load is reported here and gives a null value, which lets the caller's comparison fail
// without dereferencing an empty result.
Json stored_workflow(const TestKit& kit, const std::string& id) {
    auto doc = load_doc(*kit.engine, "workflows", id);
    EXPECT_TRUE(doc.ok() && *doc) << id;
    return doc && *doc ? (*doc)->data : Json();
}

// Writes one member straight into the stored JSON, past the engine's field checks and the
// workflow's own. The tests use it for states that an ordinary change would refuse, such as a step
// naming a command that does not exist, or a value in a read-only field. A fatal assertion here
// leaves only this helper, not the test that called it.
void set_workflow_member(const TestKit& kit, const std::string& id, const std::string& name, const Json& value) {
    // json(?2) makes SQLite read the dumped text as JSON, so 3 is stored as a number and a list as
    // a list. Without it both would be stored as text.
    auto r = db_run_statement(*kit.engine->db, "UPDATE docs SET data = json_set(data, ?1, json(?2)) WHERE id = ?3",
                              {"$." + name, value.dump(), id});
    ASSERT_TRUE(r.ok()) << r.error().message;
    ASSERT_EQ(*r, 1) << id;
}

std::int64_t count_of(const TestKit& kit, const std::string& kind) {
    auto n = count_docs(*kit.engine, kind, std::nullopt);
    EXPECT_TRUE(n.ok());
    // A failed count gives -1, which equals no real count, so comparisons with an expected number
    // fail as well.
    return n ? *n : -1;
}

// An accepted result gives an empty text, so comparing with an expected message also fails when
// nothing was refused. There are two overloads because actions and commands return Json, while
// creating and updating return a Document.
std::string refusal(const Result<Json>& r) { return r ? "" : r.error().message; }
std::string refusal(const Result<Document>& r) { return r ? "" : r.error().message; }

TEST(WorkflowsTest, ANewWorkflowTakesItsDefaultsAndItsAuthor) {
    TestKit kit = start_test_kit();
    Context admin = kit_admin_context(kit);
    auto made = create_doc(admin, "workflows", Json{{"name", "B"}, {"steps", kWhoamiSteps}});
    ASSERT_TRUE(made.ok()) << made.error().message;
    const Json& data = made->data;
    EXPECT_EQ(data["enabled"], true);
    EXPECT_EQ(data["trigger"], (Json{{"kind", "manual"}}));
    EXPECT_EQ(data["run_count"], 0);
    EXPECT_FALSE(data.contains("last_run"));
    EXPECT_EQ(data["run_as"], *admin.actor.user_id);
    // Stored second although it sorts first, so that the listing below can show the order by name.
    ASSERT_TRUE(create_doc(admin, "workflows", Json{{"name", "A"}, {"steps", kWhoamiSteps}}).ok());

    // Refusals store nothing: the engine's own field checks, then the workflow's.
    struct Case {
        const char* name;
        Json body;
        std::string message;
    };
    // The order of the checks matters here: the engine's read-only and required rules come first,
    // then steps, then inputs, then the trigger. The last case is wrong in both steps and inputs,
    // and only the steps are reported. The braces around {"a", 1} make an object and not a list,
    // which is the fault being tested.
    const std::vector<Case> cases = {
        {"run_as given", Json{{"name", "C"}, {"steps", kWhoamiSteps}, {"run_as", "x"}}, "workflow: \"run_as\" is read-only"},
        {"steps absent", Json{{"name", "C"}}, "workflow: \"steps\" is required"},
        {"steps a text", Json{{"name", "C"}, {"steps", "s1"}}, "The steps must be a list."},
        {"no step", Json{{"name", "C"}, {"steps", Json::array()}}, "Add at least one step."},
        {"inputs an object", Json{{"name", "C"}, {"steps", kWhoamiSteps}, {"inputs", {{"a", 1}}}},
         "The inputs must be a list."},
        {"trigger a text", Json{{"name", "C"}, {"steps", kWhoamiSteps}, {"trigger", "manual"}},
         "The trigger kind must be manual, event or schedule."},
        {"steps before inputs", Json{{"name", "C"}, {"steps", Json::array()}, {"inputs", {{"a", 1}}}},
         "Add at least one step."},
    };
    for (const auto& c : cases) {
        auto r = create_doc(admin, "workflows", c.body);
        EXPECT_EQ(refusal(r), c.message) << c.name;
        // There is an error to read only when the call was refused. A case accepted by mistake has
        // already failed on its message.
        if (!r) {
            EXPECT_EQ(r.error().kind, ErrorKind::invalid) << c.name;
        }
    }
    // B and A only: no refused body was stored.
    EXPECT_EQ(count_of(kit, "workflows"), 2);

    auto page = list_docs(admin, "workflows", ListQuery{});
    ASSERT_TRUE(page.ok());
    ASSERT_EQ(page->items.size(), 2u);
    EXPECT_EQ(doc_str(page->items[0], "name"), "A");
    EXPECT_EQ(doc_str(page->items[1], "name"), "B");

    // The system may write run_as itself; without a user it does not take it over.
    auto by_system = create_doc(system_for(admin, kit.org, std::nullopt), "workflows",
                                Json{{"name", "S"}, {"steps", kWhoamiSteps}, {"run_as", *admin.actor.user_id}});
    ASSERT_TRUE(by_system.ok()) << by_system.error().message;
    EXPECT_EQ(by_system->data["run_as"], *admin.actor.user_id);
}

TEST(WorkflowsTest, OnlyChangesOfWhatRunsAreCheckedAndMoveRunAs) {
    TestKit kit = start_test_kit();
    // Two people with the same role, so that a move of run_as from one to the other can be seen
    // and has nothing to do with their rights.
    Context author = kit_user_context(kit, {"editor"});
    Context other = kit_user_context(kit, {"editor"});
    auto made = create_doc(author, "workflows", Json{{"name", "W"}, {"steps", kWhoamiSteps}, {"tags", {"a"}}});
    ASSERT_TRUE(made.ok()) << made.error().message;
    const std::string id = made->id;
    const Json author_id = *author.actor.user_id;

    // A command removed since the workflow was stored does not stop the changes that are not checked.
    set_workflow_member(kit, id, "steps", Json::parse(R"([{"id":"s1","run":"command","name":"gone.away"}])"));
    // The workflow starts out enabled, so turning it off first makes both actions real changes.
    // Both are done by the other editor, and run_as must still name the author.
    for (const char* action : {"disable", "enable"}) {
        auto r = run_action(other, "workflows", id, action, Json::object());
        ASSERT_TRUE(r.ok()) << action << ": " << r.error().message;
        // The right-hand side is a bool: false after "disable" and true after "enable".
        EXPECT_EQ((*r)["enabled"], std::string(action) == "enable") << action;
        EXPECT_EQ((*r)["run_as"], author_id) << action;
    }
    // Name, tags and description do not affect what runs. Each change goes through although the
    // stored step names a missing command, and run_as stays where it was.
    for (const Json& change : {Json{{"name", "W2"}}, Json{{"tags", {"b"}}}, Json{{"description", "d"}}}) {
        auto r = update_doc(other, "workflows", id, change);
        ASSERT_TRUE(r.ok()) << change.dump() << ": " << r.error().message;
        EXPECT_EQ(r->data["run_as"], author_id);
    }
    // The trigger sent is the same as the stored default, yet it is enough to set off the check.
    // That check also covers the stored steps, which this change does not mention, and so finds
    // the missing command.
    auto broken = update_doc(other, "workflows", id, Json{{"trigger", {{"kind", "manual"}}}});
    EXPECT_EQ(refusal(broken), "Step \"s1\" uses a command called \"gone.away\", but there is no such command.");
    // The steps must be valid again, or the change of trigger below would be refused for the same
    // reason as the one above.
    set_workflow_member(kit, id, "steps", kWhoamiSteps);

    auto scheduled = update_doc(other, "workflows", id, Json{{"trigger", {{"kind", "schedule"}, {"every_minutes", 60}}}});
    ASSERT_TRUE(scheduled.ok()) << scheduled.error().message;
    // An accepted change of trigger moves run_as from the author to the person who made the
    // change.
    EXPECT_EQ(scheduled->data["run_as"], *other.actor.user_id);

    // The whole document is kept for comparison, so a refused change that still moved run_as, or
    // wrote any other member, would be noticed. The refused changes come from the author, while
    // run_as now names the other editor.
    const Json before = stored_workflow(kit, id);
    EXPECT_EQ(refusal(update_doc(author, "workflows", id, Json{{"steps", Json::array()}})), "Add at least one step.");
    EXPECT_EQ(refusal(update_doc(author, "workflows", id, Json{{"inputs", {{{"name", "n"}, {"kind", "string"}}}}})),
              "Input \"n\" must be of kind text, number, bool or json.");
    EXPECT_EQ(stored_workflow(kit, id), before);

    // The system's changes are checked too, and leave run_as to the people.
    Context system = kit_system_context(kit);
    EXPECT_EQ(refusal(update_doc(system, "workflows", id, Json{{"steps", Json::array()}})), "Add at least one step.");
    // Two steps with different commands, so the result cannot be mistaken for the steps stored
    // before.
    auto two = Json::parse(R"([{"id":"a","run":"command","name":"auth.whoami"},{"id":"b","run":"command","name":"jobs.counts"}])");
    auto by_system = update_doc(system, "workflows", id, Json{{"steps", two}});
    ASSERT_TRUE(by_system.ok()) << by_system.error().message;
    EXPECT_EQ(by_system->data["steps"], two);
    // The last person whose change moved run_as was the other editor, through the schedule, and
    // the system's accepted change of steps does not alter that.
    EXPECT_EQ(by_system->data["run_as"], *other.actor.user_id);
}

TEST(WorkflowsTest, RunInputsAreCheckedAgainstTheirDeclarations) {
    // Each declaration shows a different rule: a required number, a text with a default and no
    // kind, an optional bool without a default, and a "required" that is the text "yes" and not
    // true. The last does not make the input required, since the cases that leave it out are
    // accepted.
    const Json declared = Json::parse(R"([
        {"name": "n", "kind": "number", "required": true},
        {"name": "area", "default": "north"},
        {"name": "flag", "kind": "bool"},
        {"name": "any", "kind": "json", "required": "yes"}
    ])");
    // An empty message marks a case that must be accepted, and only then is values compared. For a
    // refused case values is left null and is not looked at.
    struct Case {
        const char* name;
        Json declarations;
        Json given;
        Json values;          // when accepted
        std::string message;  // when refused
    };
    // With only n = 2.5 given, area becomes "north", while flag and any are left out of the result
    // and not set to null. A null counts as not given, so area falls back to its default again. Of
    // the unknown names zone and b, b is reported because a JSON object keeps its keys sorted.
    // Declarations that are not a list declare nothing, so giving nothing yields an empty object.
    // A default is held to the declared kind as well: "7" does not pass for a number.
    const std::vector<Case> cases = {
        {"all given", declared, Json{{"n", 5}, {"area", "south"}, {"flag", true}, {"any", {1}}},
         Json{{"n", 5}, {"area", "south"}, {"flag", true}, {"any", {1}}}, ""},
        {"defaults fill in", declared, Json{{"n", 2.5}}, Json{{"n", 2.5}, {"area", "north"}}, ""},
        {"null is not given", declared, Json{{"n", 1}, {"area", nullptr}}, Json{{"n", 1}, {"area", "north"}}, ""},
        {"nothing given", declared, nullptr, Json(), "The input \"n\" is required."},
        {"a text for a number", declared, Json{{"n", "5"}}, Json(), "The input \"n\" must be a number."},
        {"a number for a text", declared, Json{{"n", 1}, {"area", 5}}, Json(), "The input \"area\" must be a text."},
        {"unknown first by name", declared, Json{{"n", 1}, {"zone", 1}, {"b", 2}}, Json(),
         "This workflow has no input called \"b\"."},
        {"not an object", declared, Json::array(), Json(), "The inputs must be an object of names and values."},
        {"no declarations", nullptr, Json{{"area", "north"}}, Json(), "This workflow has no input called \"area\"."},
        {"declarations not a list", Json{{"n", 1}}, nullptr, Json::object(), ""},
        {"a default of the wrong type", Json::parse(R"([{"name":"n","kind":"number","default":"7"}])"), nullptr, Json(),
         "The input \"n\" must be a number."},
        {"without kind is text", Json::parse(R"([{"name":"t"}])"), Json{{"t", 5}}, Json(), "The input \"t\" must be a text."},
    };
    for (const auto& c : cases) {
        auto r = check_run_inputs(c.declarations, c.given);
        if (c.message.empty()) {
            // This stops the test before the value of a refused result is read in the next line.
            ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message;
            EXPECT_EQ(*r, c.values) << c.name;
        } else {
            EXPECT_EQ(refusal(r), c.message) << c.name;
            if (!r) {
                EXPECT_EQ(r.error().kind, ErrorKind::invalid);
            }
        }
    }
}

TEST(WorkflowsTest, RunNowQueuesOneJobWithTheCheckedInputs) {
    TestKit kit = start_test_kit();
    Context admin = kit_admin_context(kit);
    auto made = create_doc(admin, "workflows",
                           Json{{"name", "A"}, {"steps", kWhoamiSteps},
                                {"inputs", Json::parse(R"([{"name":"n","kind":"number","required":true}])")}});
    ASSERT_TRUE(made.ok()) << made.error().message;
    const std::string id = made->id;
    // Jobs are counted from here, so the test does not depend on the kit starting without any.
    const std::int64_t jobs_before = count_of(kit, "jobs");
    // A missing input, a value of the wrong type and an undeclared name are each refused before a
    // job is queued, which the count after the loop confirms.
    for (const auto& [given, message] : std::vector<std::pair<Json, std::string>>{
             {Json::object(), "The input \"n\" is required."},
             {Json{{"inputs", {{"n", "5"}}}}, "The input \"n\" must be a number."},
             {Json{{"inputs", {{"area", "north"}}}}, "This workflow has no input called \"area\"."},
         })
        EXPECT_EQ(refusal(run_action(admin, "workflows", id, "run", given)), message) << given.dump();
    EXPECT_EQ(count_of(kit, "jobs"), jobs_before);

    // The workflow is turned off first, to show that enabled does not stop a person from starting
    // it by hand.
    ASSERT_TRUE(run_action(admin, "workflows", id, "disable", Json::object()).ok());
    auto queued = run_action(admin, "workflows", id, "run", Json{{"inputs", {{"n", 5}}}});
    ASSERT_TRUE(queued.ok()) << queued.error().message;
    EXPECT_EQ((*queued)["kind"], "workflow.run");
    EXPECT_EQ((*queued)["status"], "queued");
    EXPECT_EQ((*queued)["title"], "Workflow: A");
    // The job belongs to the person who started the run.
    EXPECT_EQ((*queued)["created_by"], *admin.actor.user_id);
    EXPECT_EQ((*queued)["payload"], (Json{{"inputs", {{"n", 5}}}, {"trigger", "manual"}, {"workflow", id}}));
    EXPECT_EQ(count_of(kit, "jobs"), jobs_before + 1);

    // A required input with a default: the null given below counts as absent, the default 7 steps
    // in, and the requirement is met.
    set_workflow_member(kit, id, "inputs", Json::parse(R"([{"name":"n","kind":"number","required":true,"default":7}])"));
    // With a name that is a number and not a text, the job's title must fall back to "untitled"
    // and the run must still be queued.
    set_workflow_member(kit, id, "name", 12);
    auto defaulted = run_action(admin, "workflows", id, "run", Json{{"inputs", {{"n", nullptr}}}});
    ASSERT_TRUE(defaulted.ok()) << defaulted.error().message;
    EXPECT_EQ((*defaulted)["payload"]["inputs"], (Json{{"n", 7}}));
    EXPECT_EQ((*defaulted)["title"], "Workflow: untitled");

    // Both rights are the engine's to test: the action's, then the job's.
    auto made_role = create_doc(admin, "roles", Json{{"name", "automator"}, {"perms", {"workflows:*"}}});
    ASSERT_TRUE(made_role.ok()) << made_role.error().message;
    Context automator = kit_user_context(kit, {"automator"});
    // Empty arguments are enough here, because n now has a default. The refusal can therefore only
    // come from the missing right and not from the inputs.
    auto refused = run_action(automator, "workflows", id, "run", Json::object());
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind, ErrorKind::forbidden);
    EXPECT_EQ(refused.error().message, "you are not allowed to do this (jobs:write)");
    Context viewer = kit_user_context(kit, {"viewer"});
    // A viewer already fails at the first of the two rights, so the message names workflows:write
    // and not jobs:write.
    EXPECT_EQ(refusal(run_action(viewer, "workflows", id, "run", Json::object())),
              "you are not allowed to do this (workflows:write)");
    // Two more than at the start: the administrator's two accepted runs. The refused ones added
    // none.
    EXPECT_EQ(count_of(kit, "jobs"), jobs_before + 2);
}

TEST(WorkflowsTest, ADuplicateIsTurnedOffAndBelongsToWhoeverMadeIt) {
    TestKit kit = start_test_kit();
    Context author = kit_admin_context(kit);
    Context copier = kit_user_context(kit, {"editor"});
    // Every field a person can set has a value here except enabled, so the loop further down can
    // show that each one is carried over. 1440 minutes is one day, inside the range a schedule
    // allows.
    const Json source = {
        {"name", "Daily report"},
        {"description", "Every morning"},
        {"steps", kWhoamiSteps},
        {"inputs", Json::parse(R"([{"name":"area","default":"north"}])")},
        {"trigger", {{"kind", "schedule"}, {"every_minutes", 1440}}},
        {"tags", {"daily"}},
    };
    auto made = create_doc(author, "workflows", source);
    ASSERT_TRUE(made.ok()) << made.error().message;
    // Gives the source a history of runs. Without these two lines, a copy that wrongly carried the
    // history over would look just like one that starts afresh.
    set_workflow_member(kit, made->id, "run_count", 3);
    set_workflow_member(kit, made->id, "last_run", "2026-01-01T00:00:00.000Z");

    auto copy = run_action(copier, "workflows", made->id, "duplicate", Json::object());
    ASSERT_TRUE(copy.ok()) << copy.error().message;
    EXPECT_NE((*copy)["id"], made->id);
    EXPECT_EQ((*copy)["name"], "Daily report (copy)");
    // The source is enabled and has a schedule. The copy keeps the schedule but is off, so the two
    // do not both start by themselves.
    EXPECT_EQ((*copy)["enabled"], false);
    for (const char* field : {"description", "steps", "inputs", "trigger", "tags"})
        EXPECT_EQ((*copy)[field], source[field]) << field;
    EXPECT_EQ((*copy)["run_count"], 0);
    EXPECT_FALSE(copy->contains("last_run"));
    // The copy names the person who made it, although the source was created by someone else.
    EXPECT_EQ((*copy)["run_as"], *copier.actor.user_id);

    // A name in the arguments replaces the one built from the source with " (copy)" at the end.
    auto named = run_action(copier, "workflows", made->id, "duplicate", Json{{"name", "Weekly"}});
    ASSERT_TRUE(named.ok()) << named.error().message;
    EXPECT_EQ((*named)["name"], "Weekly");
    // A blank name is the engine's to refuse, as for any new workflow.
    EXPECT_EQ(refusal(run_action(copier, "workflows", made->id, "duplicate", Json{{"name", ""}})),
              "workflow: \"name\": must not be empty");
    // The copy is checked again: a command removed since fails it.
    set_workflow_member(kit, made->id, "steps", Json::parse(R"([{"id":"s1","run":"command","name":"gone.away"}])"));
    EXPECT_EQ(refusal(run_action(copier, "workflows", made->id, "duplicate", Json::object())),
              "Step \"s1\" uses a command called \"gone.away\", but there is no such command.");
    // The source, the first copy and "Weekly". The two refused duplicates stored nothing.
    EXPECT_EQ(count_of(kit, "workflows"), 3);
}

TEST(WorkflowsTest, RunRecordsAreWrittenOnlyByTheSystemAndListedNewestFirst) {
    TestKit kit = start_test_kit();
    Context admin = kit_admin_context(kit);
    Context editor = kit_user_context(kit, {"editor"});
    auto workflow = create_doc(admin, "workflows", Json{{"name", "W"}, {"steps", kWhoamiSteps}});
    ASSERT_TRUE(workflow.ok());
    // The members common to the runs. It has no started_at, which is added for each run below.
    const Json run = {{"workflow", workflow->id}, {"status", "succeeded"}, {"trigger", "manual"}};
    // An editor may not write runs, and the refusal is of the forbidden kind, unlike the invalid
    // kind that a faulty workflow gets.
    auto refused = create_doc(editor, "workflow_runs", run);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind, ErrorKind::forbidden);
    EXPECT_EQ(refused.error().message, "Workflow runs cannot be created this way");

    // A system context with no user behind it, which is what lets the same data be stored.
    Context system = system_for(admin, kit.org, std::nullopt);
    std::vector<std::string> ids;
    // The times are neither rising nor falling, so a listing that followed the order of creation,
    // in either direction, would not match.
    for (const char* started : {"2026-01-02T00:00:00.000Z", "2026-01-03T00:00:00.000Z", "2026-01-01T00:00:00.000Z"}) {
        Json data = run;
        data["started_at"] = started;
        auto stored = create_doc(system, "workflow_runs", data);
        ASSERT_TRUE(stored.ok()) << stored.error().message;
        ids.push_back(stored->id);
    }
    // The run exists and the editor can list it, so these refusals concern writing alone. Changing
    // and deleting each have their own message.
    EXPECT_EQ(refusal(update_doc(editor, "workflow_runs", ids[0], Json{{"error", "x"}})),
              "Workflow runs cannot be changed this way");
    auto deleted = delete_doc(editor, "workflow_runs", ids[0]);
    ASSERT_FALSE(deleted.ok());
    EXPECT_EQ(deleted.error().message, "Workflow runs cannot be deleted this way");

    auto page = list_docs(editor, "workflow_runs", ListQuery{});
    ASSERT_TRUE(page.ok()) << page.error().message;
    std::vector<std::string> listed;
    for (const auto& d : page->items) listed.push_back(d.id);
    // Newest start first: 3 January is ids[1], 2 January is ids[0] and 1 January is ids[2].
    EXPECT_EQ(listed, (std::vector<std::string>{ids[1], ids[0], ids[2]}));
}

TEST(WorkflowsTest, TheCheckAndTheCatalogueForSteps) {
    TestKit kit = start_test_kit();
    Context viewer = kit_user_context(kit, {"viewer"});
    // The list is a, b, c, but a waits for c, so the answer has to differ from the order given.
    const Json steps = Json::parse(R"([
        {"id":"a","run":"command","name":"auth.whoami","after":["c"]},
        {"id":"b","run":"command","name":"auth.whoami"},
        {"id":"c","run":"command","name":"auth.whoami","after":[]}
    ])");
    // This counts workflows, to show that the check stores none.
    const std::int64_t docs_before = count_of(kit, "workflows");
    auto checked = execute_command(viewer, "workflows.validate", Json{{"steps", steps}});
    ASSERT_TRUE(checked.ok()) << checked.error().message;
    EXPECT_EQ(*checked, (Json{{"ok", true}, {"order", {"c", "a", "b"}}}));
    EXPECT_EQ(count_of(kit, "workflows"), docs_before);
    struct Case {
        Json args;
        std::string message;
    };
    // Faults are reported in the order steps, inputs, trigger. Each case mends the first fault of
    // the one before, so the next message comes to light. Creating a workflow checks in the same
    // order.
    const std::vector<Case> cases = {
        {Json{{"steps", Json::array()}, {"inputs", {{"a", 1}}}, {"trigger", "x"}}, "Add at least one step."},
        {Json{{"steps", steps}, {"inputs", {{"a", 1}}}, {"trigger", "x"}}, "The inputs must be a list."},
        {Json{{"steps", steps}, {"trigger", "x"}}, "The trigger kind must be manual, event or schedule."},
    };
    for (const auto& c : cases) EXPECT_EQ(refusal(execute_command(viewer, "workflows.validate", c.args)), c.message);

    // The test's own statement of which names are left out. The dot ends each prefix, so
    // "workflow." covers "workflow.run" but not "workflows.validate", which needs the longer one.
    auto hidden = [](const std::string& name) {
        if (name == "jobs.enqueue") return true;
        for (const char* prefix : {"auth.", "access.", "workflows.", "workflow."})
            if (name.rfind(prefix, 0) == 0) return true;
        return false;
    };
    Context admin = kit_admin_context(kit);
    // Both are compared with what catalog_for gives the same person, so the expected lists already
    // reflect each one's rights and only the hidden names have to be taken out.
    for (const Context* who : {&admin, &viewer}) {
        auto catalog = execute_command(*who, "workflows.catalog", Json::object());
        ASSERT_TRUE(catalog.ok()) << catalog.error().message;
        ASSERT_EQ(catalog->size(), 2u);
        const Json full = catalog_for(*who);
        // Entries are rebuilt with just the members the catalogue should carry: name, title, help
        // and args for a command, but no help for a job. The comparison covers the order as well,
        // since these are arrays.
        Json want_commands = Json::array(), want_jobs = Json::array();
        for (const Json& c : full["commands"])
            if (!hidden(c["name"]))
                want_commands.push_back({{"name", c["name"]}, {"title", c["title"]}, {"help", c["help"]}, {"args", c["args"]}});
        for (const Json& k : full["job_kinds"])
            if (!hidden(k["name"])) want_jobs.push_back({{"name", k["name"]}, {"title", k["title"]}, {"args", k["args"]}});
        EXPECT_EQ((*catalog)["commands"], want_commands);
        EXPECT_EQ((*catalog)["jobs"], want_jobs);
        for (const Json& j : (*catalog)["jobs"]) {
            const JobKind* kind = kit.engine->registry.job_kind(j["name"]);
            // The pointer is followed in the next line, so a name unknown to the registry must
            // stop the test here.
            ASSERT_NE(kind, nullptr);
            EXPECT_FALSE(kind->internal) << j["name"];
        }
    }
    auto for_admin = execute_command(admin, "workflows.catalog", Json::object());
    auto for_viewer = execute_command(viewer, "workflows.catalog", Json::object());
    ASSERT_TRUE(for_admin.ok() && for_viewer.ok());
    // Reduces a list of entries to the set of their names, for testing membership without regard
    // to position.
    auto names = [](const Json& list) {
        std::set<std::string> out;
        for (const Json& e : list) out.insert(e["name"].get<std::string>());
        return out;
    };
    EXPECT_TRUE(names((*for_admin)["commands"]).count("geo.distance"));
    EXPECT_TRUE(names((*for_admin)["jobs"]).count("geo.raster_calc"));
    EXPECT_FALSE(names((*for_admin)["jobs"]).count("workflow.run"));
    // The comparison above would also pass if both people got the same lists, so this and the next
    // line show that the viewer is really offered less.
    EXPECT_LT((*for_viewer)["commands"].size(), (*for_admin)["commands"].size());
    EXPECT_FALSE(names((*for_viewer)["jobs"]).count("geo.raster_calc"));
}

}  // namespace
}  // namespace vuo
