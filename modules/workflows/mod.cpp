/*
 * Registers the workflow feature: two stored resources, the job that carries out a run, two
 * commands and the triggers. The before-create and before-update hooks validate a workflow and
 * record in run_as whose rights it uses. A run started by hand goes from run_workflow_now through
 * check_run_inputs into a queued "workflow.run" job, whose handler is run_workflow_job. Plain
 * string names tie these parts together, so the job kind, its argument names and the payload must
 * stay in step.
 */
#include "kernel/engine/access.h"
#include "kernel/engine/create.h"
#include "kernel/engine/engine.h"
#include "kernel/engine/write.h"
#include "kernel/jobs/queue.h"
#include "kernel/registry/catalog.h"
#include "modules/register_modules.h"
#include "modules/workflows/runner.h"
#include "modules/workflows/triggers.h"
#include "modules/workflows/validate.h"
#include "modules/workflows/workflows.h"

namespace vuo {

namespace {

// The members whose change is checked and makes the editor the person the workflow runs as.
const char* const kWorkMembers[] = {"steps", "inputs", "trigger"};

// Returns a pointer into `object`, valid only as long as that object lives, or nullptr for a
// missing member and for a value that is not an object. Callers can thus pass JSON whose shape
// they have not checked.
const Json* member(const Json& object, const char* name) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

Json member_or_null(const Json& object, const char* name) {
    const Json* value = member(object, name);
    return value ? *value : Json(nullptr);
}

std::string in_quotes(const std::string& text) { return "\"" + text + "\""; }

Resource workflows_resource() {
    Resource r = new_resource("workflows", "workflow", "Workflows");
    r = resource_group(std::move(r), "reports");
    r = resource_help(std::move(r),
                      "Automations: steps that run one after another, started by hand, by an event or on a schedule.");
    r = resource_sort(std::move(r), "name", false);
    r = resource_fields(std::move(r), {
        field_help(searched(listed(required(text_field("name")))), "A short name, for example \"Ingest delivered imagery\""),
        field_help(searched(long_field("description")), "What this automation does and why"),
        field_help(listed(with_default(bool_field("enabled"), true)), "Turn off to stop it starting by itself"),
        field_help(required(json_field("steps")), "The steps to run, in order. Each has an id, what to run and its settings"),
        field_help(json_field("inputs"), "Values a person can give when starting it"),
        field_help(listed(with_default(json_field("trigger"), Json{{"kind", "manual"}})),
                   "When it starts: by hand, on an event, or every so many minutes"),
        tags_field("tags"),
        field_help(read_only(ref_field("run_as", "users")),
                   "Whose permissions it uses when it starts by itself: the person who last changed its steps, inputs "
                   "or trigger"),
        field_help(read_only(listed(time_field("last_run"))), "When it last ran"),
        field_help(read_only(listed(with_default(int_field("run_count"), 0))), "How many times it has run"),
    });
    // run_as is a read-only field; these two hooks set it from the acting user.
    r = on_before_create(std::move(r), workflow_before_create);
    r = on_before_update(std::move(r), workflow_before_update);
    r = resource_actions(std::move(r), {
        action_arg(action_help(new_action("run", "Run now", run_workflow_now),
                               "Starts a run now. You can follow it under Runs."),
                   field_help(json_field("inputs"), "Values for the inputs, for example {\"area\": \"north\"}")),
        action_arg(action_help(new_action("duplicate", "Duplicate", duplicate_workflow),
                               "Makes a copy that is turned off, so it does not start by itself until you turn it on."),
                   field_help(text_field("name"), "A name for the copy")),
        action_help(new_action("enable", "Turn on",
                               [](const Context& ctx, const Document& workflow, const Json&) {
                                   return set_workflow_enabled(ctx, workflow, true);
                               }),
                    "Lets it start by itself."),
        action_help(new_action("disable", "Turn off",
                               [](const Context& ctx, const Document& workflow, const Json&) {
                                   return set_workflow_enabled(ctx, workflow, false);
                               }),
                    "Stops it starting by itself."),
    });
    return r;
}

// Written only by the runner, with system rights, which these flags do not stop.
Resource workflow_runs_resource() {
    Resource r = new_resource("workflow_runs", "workflow run", "Workflow runs");
    r = resource_group(std::move(r), "reports");
    r = resource_help(std::move(r), "What happened each time a workflow ran, step by step.");
    r = resource_sort(std::move(r), "started_at", true);
    r = resource_title_field(std::move(r), "status");
    r.can_create = false;
    r.can_update = false;
    r.can_delete = false;
    r = resource_fields(std::move(r), {
        field_help(read_only(listed(ref_field("workflow", "workflows"))), "The workflow that ran"),
        read_only(listed(enum_field("status", {"running", "succeeded", "failed", "cancelled"}))),
        field_help(read_only(listed(text_field("trigger"))), "What started it: manual, an event or the schedule"),
        read_only(listed(time_field("started_at"))),
        read_only(time_field("finished_at")),
        field_help(read_only(json_field("inputs")), "The values it was started with"),
        field_help(read_only(json_field("steps")), "Each step with its status, result or error"),
        field_help(read_only(text_field("error")), "Why it failed, in plain words"),
        field_help(read_only(ref_field("job", "jobs")), "The background job that did the work"),
    });
    return r;
}

// The argument names are the keys of the payload that run_workflow_now builds. That function sends
// no `event` and no `depth`, so these two must stay optional.
JobKind workflow_run_kind() {
    JobKind k = new_job_kind("workflow.run", "Run a workflow", run_workflow_job);
    k.help = "Runs the steps of a workflow, one after another, with the rights of the person who started it.";
    k.args = {required(text_field("workflow")), json_field("inputs"), text_field("trigger"), json_field("event"),
              int_field("depth")};
    return job_kind_permission(std::move(k), "workflows:write");
}

Command validate_command() {
    Command c = new_command("workflows.validate", "Check a workflow", check_workflow_command);
    c = command_help(std::move(c),
                     "Checks steps, inputs and trigger without saving, and says which order the steps will run in.");
    c = command_args(std::move(c), {
        field_help(required(json_field("steps")), "The steps to check"),
        field_help(json_field("inputs"), "The inputs, if any"),
        field_help(json_field("trigger"), "The trigger, if not manual"),
    });
    return command_permission(std::move(c), "workflows:read");
}

Command catalog_command() {
    Command c = new_command("workflows.catalog", "What steps can use", workflow_catalog);
    c = command_help(std::move(c), "The commands and jobs that a step can run, limited to what you may run yourself.");
    return command_permission(std::move(c), "workflows:read");
}

// Names a step may never run, and that the catalogue for steps therefore leaves out.
bool hidden_from_steps(const Json& name) {
    if (!name.is_string()) return false;
    const std::string& text = name.get_ref<const std::string&>();
    // Matched whole, so other names beginning with "jobs." are not hidden.
    if (text == "jobs.enqueue") return true;
    // Each prefix ends in a dot, so "auth." hides "auth.x" but not "authors.x". "workflow." stands
    // beside "workflows." because the run job is named "workflow.run", which the plural does not
    // match.
    for (const char* prefix : {"auth.", "access.", "workflows.", "workflow."})
        if (text.rfind(prefix, 0) == 0) return true;
    return false;
}

// Cuts each entry down to the named members and skips those hidden from steps. A member the entry
// lacks becomes null, so the entries of one list share the same keys; input that is not a list
// gives an empty list.
Json catalog_entries(const Json& entries, std::initializer_list<const char*> members) {
    Json out = Json::array();
    if (!entries.is_array()) return out;
    for (const Json& entry : entries) {
        if (hidden_from_steps(member_or_null(entry, "name"))) continue;
        Json reduced = Json::object();
        for (const char* name : members) reduced[name] = member_or_null(entry, name);
        out.push_back(std::move(reduced));
    }
    return out;
}

bool input_fits(const std::string& kind, const Json& value) {
    if (kind == "number") return value.is_number();
    if (kind == "text") return value.is_string();
    if (kind == "bool") return value.is_boolean();
    return true;
}

}  // namespace

// Validation comes first, so a rejected document does not get its run_as set. An actor without a
// user id leaves run_as as it came.
Result<void> workflow_before_create(const Context& ctx, NewDoc& doc) {
    if (auto r = validate_workflow(ctx, doc.data); !r) return r;
    if (ctx.actor.user_id) doc.data["run_as"] = *ctx.actor.user_id;
    return {};
}

// Only a change that names steps, inputs or trigger is checked and sets run_as; renaming a
// workflow or turning it off does neither. A member counts as touched when it is present, even if
// its value equals the stored one.
Result<void> workflow_before_update(const Context& ctx, const Document& stored, Json& change) {
    if (!change.is_object()) return {};
    bool touches = false;
    for (const char* name : kWorkMembers) touches = touches || change.contains(name);
    if (!touches) return {};
    // The change need not hold the whole workflow, so it is laid over the stored data for the
    // check. Members are replaced whole: a change with only `steps` is validated together with the
    // stored inputs and trigger.
    Json merged = stored.data.is_object() ? stored.data : Json::object();
    for (const auto& item : change.items()) merged[item.key()] = item.value();
    if (auto r = validate_workflow(ctx, merged); !r) return r;
    // Written into `change`, since `merged` is only a working copy for the check and is dropped on
    // return.
    if (ctx.actor.user_id) change["run_as"] = *ctx.actor.user_id;
    return {};
}

// Turns what the caller gave into the values a run starts with: each declared input takes the
// given value, else its default. With `area` declared as text with default "north", {} and
// {"area": null} both give {"area": "north"}, and {"area": 5} is refused.
Result<Json> check_run_inputs(const Json& declarations, const Json& given_in) {
    const Json given = given_in.is_null() ? Json::object() : given_in;
    if (!given.is_object()) return invalid("The inputs must be an object of names and values.");
    static const Json kNone = Json::array();
    const Json& declared = declarations.is_array() ? declarations : kNone;

    auto declared_name = [](const Json& declaration) {
        const Json* name = member(declaration, "name");
        return name && name->is_string() ? name->get<std::string>() : std::string();
    };
    // Unknown names are looked for first, because the loop over the declarations further down
    // would silently drop a misspelt name.
    for (const auto& item : given.items()) {
        bool known = false;
        for (const Json& declaration : declared) {
            const Json* name = member(declaration, "name");
            known = known || (name && name->is_string() && *name == item.key());
        }
        if (!known) return invalid("This workflow has no input called " + in_quotes(item.key()) + ".");
    }

    Json values = Json::object();
    for (const Json& declaration : declared) {
        const std::string name = declared_name(declaration);
        std::string kind = "text";
        if (const Json* k = member(declaration, "kind"); k && k->is_string()) kind = k->get<std::string>();
        const Json* value = member(given, name.c_str());
        if (!value || value->is_null()) value = member(declaration, "default");
        if (value && !value->is_null()) {
            // Defaults pass the same test as given values, so a default of the wrong kind stops
            // the run here.
            if (!input_fits(kind, *value)) return invalid("The input " + in_quotes(name) + " must be a " + kind + ".");
            values[name] = *value;
        } else if (const Json* needed = member(declaration, "required"); needed && *needed == true) {
            // Reached only when neither the caller nor the default supplied a value other than
            // null and `required` is exactly true. An optional input without a value is left out
            // of the result, not stored as null.
            return invalid("The input " + in_quotes(name) + " is required.");
        }
    }
    return values;
}

// The inputs are checked before queueing, so a mistake is reported to the caller at once and no
// job is made. `enabled` is not looked at here, so a workflow that is turned off can still be
// queued by hand.
Result<Json> run_workflow_now(const Context& ctx, const Document& workflow, const Json& args) {
    auto values = check_run_inputs(member_or_null(workflow.data, "inputs"), member_or_null(args, "inputs"));
    if (!values) return values.error();
    const Json* name = member(workflow.data, "name");
    const std::string title = "Workflow: " + (name && name->is_string() ? name->get<std::string>() : "untitled");
    Json payload = Json::object();
    payload["inputs"] = std::move(*values);
    payload["trigger"] = "manual";
    payload["workflow"] = workflow.id;
    auto job = enqueue_job(ctx, "workflow.run", title, payload, std::nullopt, false);
    if (!job) return job.error();
    // The answer is the queued job, not the outcome of the run.
    return doc_json(ctx, "jobs", *job);
}

Result<Json> duplicate_workflow(const Context& ctx, const Document& workflow, const Json& args) {
    const Json* given = member(args, "name");
    std::string name;
    // A given text is used as it is, even when empty. Otherwise "Daily" becomes "Daily (copy)",
    // and a source without a name gives "Workflow (copy)".
    if (given && given->is_string()) {
        name = given->get<std::string>();
    } else {
        const Json* source = member(workflow.data, "name");
        name = (source && source->is_string() ? source->get<std::string>() : "Workflow") + " (copy)";
    }
    Json data = Json::object();
    // run_as, last_run and run_count are not in this list, so the copy does not take over the
    // source's rights or its run history.
    for (const char* copied : {"description", "steps", "inputs", "trigger", "tags"})
        if (const Json* value = member(workflow.data, copied); value && !value->is_null()) data[copied] = *value;
    data["name"] = name;
    // Set explicitly because the field's default is true, and the copied trigger could otherwise
    // start the copy by itself.
    data["enabled"] = false;
    auto copy = create_doc(ctx, "workflows", std::move(data));
    if (!copy) return copy.error();
    return doc_json(ctx, "workflows", *copy);
}

Result<Json> set_workflow_enabled(const Context& ctx, const Document& workflow, bool enabled) {
    // The change holds only `enabled`, which is not among kWorkMembers, so workflow_before_update
    // lets it through without validating the steps again or changing run_as.
    auto changed = update_doc(ctx, "workflows", workflow.id, Json{{"enabled", enabled}});
    if (!changed) return changed.error();
    return doc_json(ctx, "workflows", *changed);
}

// Checks the steps, then the inputs, then the trigger, and stops at the first error. A failure
// comes back as an error, so an answer that does arrive always has `ok` true.
Result<Json> check_workflow_command(const Context& ctx, const Json& args) {
    auto order = validate_workflow_steps(ctx.engine->registry, member_or_null(args, "steps"));
    if (!order) return order.error();
    if (auto r = validate_inputs(member_or_null(args, "inputs")); !r) return r.error();
    if (auto r = validate_trigger(member_or_null(args, "trigger")); !r) return r.error();
    Json ids = Json::array();
    for (const WorkflowStep& step : *order) ids.push_back(step.id);
    return Json{{"ok", true}, {"order", std::move(ids)}};
}

Result<Json> workflow_catalog(const Context& ctx, const Json&) {
    const Json catalog = catalog_json(ctx.engine->registry, ctx);
    Json answer = Json::object();
    answer["commands"] = catalog_entries(member_or_null(catalog, "commands"), {"name", "title", "help", "args"});
    answer["jobs"] = catalog_entries(member_or_null(catalog, "job_kinds"), {"name", "title", "args"});
    return answer;
}

void register_workflows(Registry& reg) {
    add_resource(reg, workflows_resource());
    add_resource(reg, workflow_runs_resource());
    // run_workflow_now queues its job by the name "workflow.run", so the kind registered here has
    // to keep that name.
    add_job_kind(reg, workflow_run_kind());
    add_command(reg, validate_command());
    add_command(reg, catalog_command());
    register_workflow_triggers(reg);
}

}  // namespace vuo
