// The checks of a workflow's steps, inputs and trigger, and the order its steps run in.
#include <gtest/gtest.h>

#include "kernel/builtin/builtin.h"
#include "modules/register_modules.h"
#include "modules/workflows/validate.h"

namespace vuo {
namespace {

// The registry every engine opens with.
const Registry& full_registry() {
    // Built on first use and shared by the tests here. It is held by a pointer that is not
    // deleted, so it lasts until the process ends and no destructor order matters.
    static const Registry* reg = [] {
        auto* r = new Registry;
        register_builtins(*r);
        register_modules(*r);
        return r;
    }();
    return *reg;
}

// Gives a step that passes the checks by itself, so a case states just what differs. Members of
// extra are added or replace the defaults: step("a", {{"run", "job"}}) keeps the id and name but
// changes run.
Json step(const std::string& id, Json extra = Json::object()) {
    Json s = {{"id", id}, {"run", "command"}, {"name", "auth.whoami"}};
    for (auto& item : extra.items()) s[item.key()] = item.value();
    return s;
}

// Arguments whose compact JSON text is exactly `bytes` long: {"x":"…"}.
Json args_of_size(std::size_t bytes) { return Json{{"x", std::string(bytes - 8, 'a')}}; }

// Success becomes an empty text, so a table can hold one expected message per case and use "" for
// accepted.
std::string failure(const Result<std::vector<WorkflowStep>>& r) { return r ? "" : r.error().message; }
// The same for checks that return no value, validate_inputs and validate_trigger.
std::string failure(const Result<void>& r) { return r ? "" : r.error().message; }

// Pairs each step list with the full message a person would read, so a change of wording in the
// checks has to be made here too.
TEST(WorkflowValidateTest, StepChecksSayWhatToChange) {
    Json many = Json::array();
    // Ids run from s0 to s50, one step over the limit of 50.
    for (int i = 0; i < 51; ++i) many.push_back(step("s" + std::to_string(i)));
    Json fifty = many;
    // Takes out index 50, the last one, which leaves s0 to s49 and sits exactly on the limit.
    fifty.erase(50);
    // The common ending for commands that are refused by name. The message in front of it names
    // the step and the command.
    const std::string refused = ": a workflow may not start workflows, queue jobs by name or sign people in.";
    // The common ending for kinds of job that exist but may not be started by a step, as opposed
    // to a kind that is unknown.
    const std::string button = ": it starts only from its own button, not from a workflow.";
    // Json::array makes sure that the result is a list with one step in it, whatever the braces
    // could otherwise be read as.
    auto one = [](Json s) { return Json::array({std::move(s)}); };
    struct Case {
        const char* name;
        Json steps;
        std::string message;  // empty: accepted
    };
    // Cases with two faults fix the order of the checks: the settings of all steps are looked at
    // before their "after" lists. A step without a usable id is named by its position, counted
    // from 1. The circle includes c, although c names nobody, because a step without "after" waits
    // for the one above it, here b. Unknown settings are reported by name order, retry before
    // timeout. A null args counts as none, and an on_error that is not a text is accepted.
    const std::vector<Case> cases = {
        {"absent", nullptr, "The steps must be a list."},
        {"an object", Json::object(), "The steps must be a list."},
        {"empty", Json::array(), "Add at least one step."},
        {"51 steps", many, "A workflow can have at most 50 steps. This one has 51."},
        {"50 steps", fifty, ""},
        {"not an object", Json::array({step("a"), "b"}), "Step number 2 must be an object with an id, run and name."},
        {"unknown member, first by name", one(step("a", {{"timeout", 2}, {"retry", 1}})),
         "Step \"a\" has a setting called \"retry\" that workflows do not know."},
        {"third without id", Json::array({step("a"), step("b"), Json{{"run", "command"}, {"name", "auth.whoami"}}}),
         "Step number 3 needs an id made of letters, digits and underscores (up to 64)."},
        {"id with a space", one(step("a b")), "Step \"a b\" needs an id made of letters, digits and underscores (up to 64)."},
        {"id accented", one(step("caf\xc3\xa9")),
         "Step \"caf\xc3\xa9\" needs an id made of letters, digits and underscores (up to 64)."},
        {"id of 64", one(step(std::string(64, 'a'))), ""},
        {"id of 65", one(step(std::string(65, 'a'))),
         "Step \"" + std::string(65, 'a') + "\" needs an id made of letters, digits and underscores (up to 64)."},
        {"id a number", one(Json{{"id", 7}, {"run", "command"}, {"name", "auth.whoami"}}),
         "Step number 1 needs an id made of letters, digits and underscores (up to 64)."},
        {"jobs.enqueue", one(step("a", {{"name", "jobs.enqueue"}})), "Step \"a\" cannot run \"jobs.enqueue\"" + refused},
        {"auth.login", one(step("a", {{"name", "auth.login"}})), "Step \"a\" cannot run \"auth.login\"" + refused},
        {"access.signup", one(step("a", {{"name", "access.signup"}})), "Step \"a\" cannot run \"access.signup\"" + refused},
        {"workflows.validate", one(step("a", {{"name", "workflows.validate"}})),
         "Step \"a\" cannot run \"workflows.validate\"" + refused},
        {"unknown command", one(step("a", {{"name", "nope.nothing"}})),
         "Step \"a\" uses a command called \"nope.nothing\", but there is no such command."},
        {"no name", one(Json{{"id", "a"}, {"run", "command"}}),
         "Step \"a\" uses a command called \"\", but there is no such command."},
        {"workflow.run job", one(step("a", {{"run", "job"}, {"name", "workflow.run"}})),
         "Step \"a\" cannot run \"workflow.run\"" + button},
        {"own-button job", one(step("a", {{"run", "job"}, {"name", "scheduler.command"}})),
         "Step \"a\" cannot run \"scheduler.command\"" + button},
        {"unknown job", one(step("a", {{"run", "job"}, {"name", "nope"}})),
         "Step \"a\" uses a job called \"nope\", but there is no such kind of job."},
        {"a job kind", one(step("a", {{"run", "job"}, {"name", "geo.raster_calc"}})), ""},
        {"run capitalised", one(step("a", {{"run", "Command"}})), "Step \"a\" must say what to run: \"command\" or \"job\"."},
        {"run missing", one(Json{{"id", "a"}, {"name", "auth.whoami"}}),
         "Step \"a\" must say what to run: \"command\" or \"job\"."},
        {"args a list", one(step("a", {{"args", Json::array()}})), "Step \"a\": the arguments must be an object."},
        {"args null", one(step("a", {{"args", nullptr}})), ""},
        {"args of 20,000 bytes", one(step("a", {{"args", args_of_size(20000)}})), ""},
        {"args of 20,001 bytes", one(step("a", {{"args", args_of_size(20001)}})),
         "Step \"a\": the arguments are too large (at most 20 KB)."},
        {"after a text", Json::array({step("a"), step("b", {{"after", "a"}})}),
         "Step \"b\": \"after\" must be a list of step ids."},
        {"after with a number", Json::array({step("a"), step("b", {{"after", {1}}})}),
         "Step \"b\": \"after\" must be a list of step ids."},
        {"when without path", one(step("a", {{"when", {{"op", "exists"}}}})),
         "Step \"a\": a condition needs a path, an op and a value."},
        {"when not an object", one(step("a", {{"when", "inputs.x"}})),
         "Step \"a\": a condition needs a path, an op and a value."},
        {"when eq without value", one(step("a", {{"when", {{"path", "inputs.x"}, {"op", "eq"}}}})),
         "Step \"a\": the condition \"eq\" needs a value."},
        {"when eq with null", one(step("a", {{"when", {{"path", "inputs.x"}, {"op", "eq"}, {"value", nullptr}}}})), ""},
        {"when exists", one(step("a", {{"when", {{"path", "inputs.x"}, {"op", "exists"}}}})), ""},
        {"when equals", one(step("a", {{"when", {{"path", "inputs.x"}, {"op", "equals"}, {"value", 1}}}})),
         "Step \"a\": the condition op must be one of eq, ne, gt, gte, lt, lte, contains, exists."},
        {"when without op", one(step("a", {{"when", {{"path", "inputs.x"}}}})),
         "Step \"a\": the condition op must be one of eq, ne, gt, gte, lt, lte, contains, exists."},
        {"on_error abort", one(step("a", {{"on_error", "abort"}})),
         "Step \"a\": \"on_error\" must be \"stop\" or \"continue\"."},
        {"on_error false", one(step("a", {{"on_error", false}})), ""},
        {"on_error 1", one(step("a", {{"on_error", 1}})), ""},
        {"id twice", Json::array({step("a"), step("a")}), "Two steps are called \"a\". Give each step its own id."},
        {"element checks come first", Json::array({step("a", {{"after", {"a"}}}), step("b", {{"on_error", "x"}})}),
         "Step \"b\": \"on_error\" must be \"stop\" or \"continue\"."},
        {"waits for itself", one(step("a", {{"after", {"a"}}})), "Step \"a\" cannot wait for itself."},
        {"waits for nobody", one(step("a", {{"after", {"z"}}})),
         "Step \"a\" waits for \"z\", but there is no step with that id."},
        {"circle", Json::array({step("a", {{"after", {"b"}}}), step("b", {{"after", {"a"}}}), step("c")}),
         "These steps wait for each other in a circle: a, b, c. Change their \"after\" lists."},
        {"later result", Json::array({step("a", {{"args", {{"x", "{{ steps.b.result }}"}}}}), step("b")}),
         "Step \"a\" uses the result of \"b\", which runs later. Move \"b\" before it."},
        {"own result", one(step("a", {{"args", {{"x", "{{ steps.a.status }}"}}}})),
         "Step \"a\" uses the result of \"a\", which runs later. Move \"a\" before it."},
        {"earlier result", Json::array({step("b"), step("a", {{"args", {{"x", "{{ steps.b.result.items.0 }}"}}}})}), ""},
        {"output", Json::array({step("b"), step("a", {{"args", {{"x", "{{ steps.b.output }}"}}}})}),
         "Step \"a\" uses \"steps.b.output\". After the step id, write result or status."},
        {"bare step", Json::array({step("b"), step("a", {{"args", {{"x", "{{ steps.b }}"}}}})}),
         "Step \"a\" uses \"steps.b\". After the step id, write result or status."},
        {"unknown step", one(step("a", {{"args", {{"x", "{{ steps.q.result }}"}}}})),
         "Step \"a\" uses \"steps.q.result\", but there is no step called \"q\"."},
        {"bare steps", one(step("a", {{"args", {{"x", "{{ steps }}"}}}})),
         "Step \"a\" uses \"steps\", but there is no step called \"\"."},
        {"data root", one(step("a", {{"args", {{"x", "{{ data.x }}"}}}})),
         "Step \"a\" uses \"data.x\", which must start with inputs, steps, event, now or user."},
        {"step root", one(step("a", {{"args", {{"x", {"in a list {{ step.b.result }}"}}}}})),
         "Step \"a\" uses \"step.b.result\", which must start with inputs, steps, event, now or user."},
        {"known roots", one(step("a", {{"args", {{"x", "{{ inputs.area }} {{ event.data.id }} {{ now }} {{ user.email }}"}}}})),
         ""},
        {"names are not searched", one(step("a", {{"args", {{"{{ data.x }}", 1}}}})), ""},
        {"when on a later step", Json::array({step("a", {{"when", {{"path", "steps.b.status"}, {"op", "exists"}}}}), step("b")}),
         "Step \"a\" uses the result of \"b\", which runs later. Move \"b\" before it."},
    };
    // EXPECT lets the remaining cases run after a mismatch, and the printed name tells which one
    // differed.
    for (const auto& c : cases) EXPECT_EQ(failure(validate_workflow_steps(full_registry(), c.steps)), c.message) << c.name;
}

// Covers the order that validate_workflow_steps returns, then the values it fills in for settings
// that were left out.
TEST(WorkflowValidateTest, StepsRunWhenWhatTheyWaitForHasRun) {
    // Returns the ids in the order of the parsed list, which is the order to run in and not the
    // order written.
    auto order = [](const Json& steps) {
        std::vector<std::string> ids;
        auto parsed = validate_workflow_steps(full_registry(), steps);
        // Does not stop the lambda, which returns a value. The check below then skips the loop,
        // and the caller compares against an empty list.
        EXPECT_TRUE(parsed.ok()) << failure(parsed);
        if (parsed)
            for (const auto& s : *parsed) ids.push_back(s.id);
        return ids;
    };
    using Ids = std::vector<std::string>;
    // None of these has an "after", so each waits for the step above it and the written order
    // stands.
    EXPECT_EQ(order(Json::array({step("a"), step("b"), step("c")})), (Ids{"a", "b", "c"}));
    // a waits for c, and b waits for a because that is the step written above it. The empty list
    // frees c from waiting for b, so c goes first, then a, then b.
    EXPECT_EQ(order(Json::array({step("a", {{"after", {"c"}}}), step("b"), step("c", {{"after", Json::array()}})})),
              (Ids{"c", "a", "b"}));
    // The list turns round completely: c waits for nobody, b for c and a for b. Without its empty
    // list, c would wait for b and close a circle.
    EXPECT_EQ(order(Json::array({step("a", {{"after", {"b"}}}), step("b", {{"after", {"c"}}}), step("c", {{"after", Json::array()}})})),
              (Ids{"c", "b", "a"}));
    // c names b before a, yet a still runs first. Between steps that are free to run, the written
    // order decides, not the order inside "after".
    EXPECT_EQ(order(Json::array({step("a", {{"after", Json::array()}}), step("b", {{"after", Json::array()}}),
                                 step("c", {{"after", {"b", "a"}}})})),
              (Ids{"a", "b", "c"}));

    // One job step with almost nothing set and one command step with arguments and a condition, so
    // that both given and filled-in values can be read back.
    auto parsed = validate_workflow_steps(
        full_registry(),
        Json::array({step("a", {{"run", "job"}, {"name", "geo.raster_calc"}, {"on_error", "continue"}}),
                     step("b", {{"args", {{"n", 1}}}, {"when", {{"path", "steps.a.status"}, {"op", "eq"}, {"value", "ok"}}}})}));
    ASSERT_TRUE(parsed.ok()) << failure(parsed);
    // Must hold before the two references below are taken, since they index into the list.
    ASSERT_EQ(parsed->size(), 2u);
    // Refers into parsed and is valid as long as parsed lives, which is to the end of the test.
    const WorkflowStep& a = (*parsed)[0];
    const WorkflowStep& b = (*parsed)[1];
    EXPECT_TRUE(a.job);
    EXPECT_EQ(a.name, "geo.raster_calc");
    // Arguments that were left out come back as an empty object and not as null.
    EXPECT_EQ(a.args, Json::object());
    // The first step has nothing above it to wait for, so its list stays empty.
    EXPECT_TRUE(a.after.empty());
    EXPECT_FALSE(a.when.has_value());
    EXPECT_EQ(a.on_error, StepOnError::continue_);
    EXPECT_FALSE(b.job);
    EXPECT_EQ(b.args, (Json{{"n", 1}}));
    // Filled in by the validator: b gave no "after", so it waits for a. That is also what lets its
    // condition read the status of a.
    EXPECT_EQ(b.after, std::vector<std::string>{"a"});
    // Stops here if there is no condition, because the next line reads the optional.
    ASSERT_TRUE(b.when.has_value());
    EXPECT_EQ((*b.when)["value"], "ok");
    // The value when "on_error" was left out, whereas a asked to continue.
    EXPECT_EQ(b.on_error, StepOnError::stop);
}

// Checks the inputs and trigger tables, then two helpers: the refusal of commands by name and the
// search for placeholders in values.
TEST(WorkflowValidateTest, InputAndTriggerChecks) {
    Json many = Json::array();
    // Names run from i0 to i50, one input above the limit of 50.
    for (int i = 0; i < 51; ++i) many.push_back({{"name", "i" + std::to_string(i)}});
    struct InputCase {
        const char* name;
        Json inputs;
        std::string message;
    };
    // An input without a kind is a text, and so is one whose kind is not itself a text: kind 5
    // with default 5 is refused as "not a text". Defaults are not converted, so "5" is no number
    // and 0 is no bool. A null default counts as none, even for a number. Names follow the same
    // limit as step ids, so 65 characters are refused.
    const std::vector<InputCase> inputs = {
        {"none", nullptr, ""},
        {"an object", Json{{"a", 1}}, "The inputs must be a list."},
        {"51 inputs", many, "A workflow can have at most 50 inputs."},
        {"without kind", Json::array({{{"name", "n"}, {"default", "x"}}}), ""},
        {"kind string", Json::array({{{"name", "n"}, {"kind", "string"}}}),
         "Input \"n\" must be of kind text, number, bool or json."},
        {"kind not text", Json::array({{{"name", "n"}, {"kind", 5}, {"default", 5}}}), "The default of input \"n\" is not a text."},
        {"number default text", Json::array({{{"name", "n"}, {"kind", "number"}, {"default", "5"}}}),
         "The default of input \"n\" is not a number."},
        {"bool default number", Json::array({{{"name", "b"}, {"kind", "bool"}, {"default", 0}}}),
         "The default of input \"b\" is not a bool."},
        {"null default", Json::array({{{"name", "n"}, {"kind", "number"}, {"default", nullptr}}}), ""},
        {"json default", Json::array({{{"name", "j"}, {"kind", "json"}, {"default", {1, "x"}}}}), ""},
        {"no name", Json::array({{{"kind", "text"}}}), "Every input needs a name made of letters, digits and underscores."},
        {"not an object", Json::array({"n"}), "Every input needs a name made of letters, digits and underscores."},
        {"name of 65", Json::array({{{"name", std::string(65, 'n')}}}),
         "Every input needs a name made of letters, digits and underscores."},
        {"name twice", Json::array({{{"name", "n"}}, {{"name", "n"}}}), "Two inputs are called \"n\"."},
    };
    for (const auto& c : inputs) EXPECT_EQ(failure(validate_inputs(c.inputs)), c.message) << c.name;

    // Both ends are allowed: 5 and 10080 pass, while 4 and 10081 give this message.
    const std::string minutes = "A schedule needs every_minutes between 5 and 10080.";
    const std::string event = "An event trigger needs the name of the event, for example acquisition.delivered.";
    // Takes the minutes as Json and not as a number, so the cases can pass 15.0, "15" or -15 with
    // the type kept.
    auto schedule = [](Json every) { return Json{{"kind", "schedule"}, {"every_minutes", std::move(every)}}; };
    // Extra members are laid over the trigger, which is how the cases add their conditions.
    auto on_event = [](Json name, Json extra = Json::object()) {
        Json t = {{"kind", "event"}, {"event", std::move(name)}};
        for (auto& item : extra.items()) t[item.key()] = item.value();
        return t;
    };
    Json conditions = Json::array();
    // Makes 21 conditions that are each acceptable, so their number is the only thing to refuse.
    for (int i = 0; i < 21; ++i) conditions.push_back({{"path", "data.id"}, {"op", "exists"}});
    Json twenty = conditions;
    // Removes index 20, which leaves the 20 that are allowed.
    twenty.erase(20);
    struct TriggerCase {
        const char* name;
        Json trigger;
        std::string message;
    };
    // Blanks around an event name are dropped before it is measured: two spaces, 200 letters and a
    // tab are 203 bytes and pass, while 201 letters do not. A manual trigger does not look at
    // every_minutes, so 1 is accepted there. Minutes must be a whole number in type as well as
    // value, so 15.0 is refused. Faults in conditions begin with "Trigger:", where a step's would
    // begin with its id.
    const std::vector<TriggerCase> triggers = {
        {"none", nullptr, ""},
        {"manual", Json{{"kind", "manual"}}, ""},
        {"manual with minutes", Json{{"kind", "manual"}, {"every_minutes", 1}}, ""},
        {"a text", "manual", "The trigger kind must be manual, event or schedule."},
        {"no kind", Json::object(), "The trigger kind must be manual, event or schedule."},
        {"other kind", Json{{"kind", "hourly"}}, "The trigger kind must be manual, event or schedule."},
        {"4 minutes", schedule(4), minutes},
        {"5 minutes", schedule(5), ""},
        {"10080 minutes", schedule(10080), ""},
        {"10081 minutes", schedule(10081), minutes},
        {"15.0 minutes", schedule(15.0), minutes},
        {"minutes as text", schedule("15"), minutes},
        {"negative minutes", schedule(-15), minutes},
        {"no minutes", Json{{"kind", "schedule"}}, minutes},
        {"blank event", on_event("   "), event},
        {"no event", Json{{"kind", "event"}}, event},
        {"event of 200 bytes", on_event("  " + std::string(200, 'e') + "\t"), ""},
        {"event of 201 bytes", on_event(std::string(201, 'e')), event},
        {"event with star", on_event("acquisition.*"), ""},
        {"conditions an object", on_event("x", {{"conditions", Json::object()}}), "The trigger conditions must be a list."},
        {"conditions null", on_event("x", {{"conditions", nullptr}}), ""},
        {"20 conditions", on_event("x", {{"conditions", twenty}}), ""},
        {"21 conditions", on_event("x", {{"conditions", conditions}}), "A trigger can have at most 20 conditions."},
        {"bad condition", on_event("x", {{"conditions", {{{"path", "data.n"}, {"op", "gt"}}}}}),
         "Trigger: the condition \"gt\" needs a value."},
        {"condition without path", on_event("x", {{"conditions", {{{"path", ""}, {"op", "gt"}, {"value", 1}}}}}),
         "Trigger: a condition needs a path, an op and a value."},
        {"condition paths name any root", on_event("x", {{"conditions", {{{"path", "data.x"}, {"op", "exists"}}}}}), ""},
    };
    for (const auto& c : triggers) EXPECT_EQ(failure(validate_trigger(c.trigger)), c.message) << c.name;

    // The whole auth group is refused, even a name that does not exist, with auth.whoami as the
    // exception shown next.
    EXPECT_TRUE(step_command_refused("auth.anything"));
    EXPECT_FALSE(step_command_refused("auth.whoami"));
    // jobs.enqueue is refused by its full name and not as a beginning, so a longer name passes.
    EXPECT_FALSE(step_command_refused("jobs.enqueue_more"));
    // Here the beginning "workflow." is enough, whatever follows it.
    EXPECT_TRUE(step_command_refused("workflow.x"));
    // Members are visited in key order, so "a" gives z twice before "b" gives x and y. Repeats are
    // kept, the number gives nothing, and n is absent because it stands in a key and not in a
    // value.
    EXPECT_EQ(value_placeholder_paths(Json::parse(R"({"b":["{{ x }}",{"{{ n }}":"{{ y }}"}],"a":"{{ z }}{{ z }}","c":5})")),
              (std::vector<std::string>{"z", "z", "x", "y"}));
}

}  // namespace
}  // namespace vuo
