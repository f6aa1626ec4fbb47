/*
 * Checks a workflow definition and answers with the first problem found, worded for the person who
 * wrote it. Steps are parsed one at a time into WorkflowStep values, then their waiting links are
 * checked, then they are sorted into run order, and only then are placeholders tested, since
 * whether a result is available depends on that order. Inputs and the trigger are checked on their
 * own. validate_workflow covers the whole definition, while the runner calls
 * validate_workflow_steps directly to get the sorted list it carries out.
 */
#include "modules/workflows/validate.h"

#include <algorithm>
#include <unordered_map>

#include "kernel/engine/engine.h"
#include "kernel/text.h"
#include "modules/workflows/expr.h"

namespace vuo {

namespace {

// A new step setting must be added here, or check_step turns away every step that uses it.
const char* const kStepMembers[] = {"id", "run", "name", "args", "after", "when", "on_error"};
const char* const kValueOps[] = {"eq", "ne", "gt", "gte", "lt", "lte", "contains"};
// Shown in the error message; it repeats kValueOps plus exists, so the two lists must change
// together.
const char* const kOpList = "eq, ne, gt, gte, lt, lte, contains, exists";

const Json* member(const Json& object, const char* name) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

// Absent and null read alike everywhere in these checks.
const Json* present(const Json& object, const char* name) {
    const Json* value = member(object, name);
    return value && !value->is_null() ? value : nullptr;
}

std::string text_member(const Json& object, const char* name) {
    const Json* value = member(object, name);
    return value && value->is_string() ? value->get<std::string>() : std::string();
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

std::string in_quotes(std::string_view text) { return "\"" + std::string(text) + "\""; }

// Ids and input names: ASCII letters, digits and underscores, so characters and bytes are the same count.
bool plain_name(std::string_view name) {
    if (name.empty() || name.size() > kMaxWorkflowIdChars) return false;
    // A name cannot contain a full stop, which path_segment relies on: an id "a.b" in
    // "steps.a.b.result" would be split in the wrong place. The ranges are spelled out, so the
    // locale has no say.
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    });
}

// Names the step for messages before its id has been checked, so it must cope with elements that
// are not objects. These, and steps with an empty or non-text id, are called by their place
// counted from 1.
std::string step_label(const Json& element, std::size_t position) {
    const Json* id = member(element, "id");
    if (id && id->is_string() && !id->get_ref<const std::string&>().empty()) return "Step " + in_quotes(id->get<std::string>());
    return "Step number " + std::to_string(position);
}

// Needs step.name to be set already and fills in step.job. A run value that is missing, not text
// or neither of the two words falls through to the last message.
Result<void> check_step_run(const Registry& reg, const Json& element, const std::string& label,
                            WorkflowStep& step) {
    const Json* run = member(element, "run");
    if (run && *run == "command") {
        // Refusal is tried before the lookup, so a barred command gets the reason whether or not
        // it is registered.
        if (step_command_refused(step.name))
            return invalid(label + " cannot run " + in_quotes(step.name) +
                           ": a workflow may not start workflows, queue jobs by name or sign people in.");
        if (!reg.command(step.name))
            return invalid(label + " uses a command called " + in_quotes(step.name) + ", but there is no such command.");
        step.job = false;
        return {};
    }
    if (run && *run == "job") {
        const JobKind* kind = reg.job_kind(step.name);
        // An unregistered kind gives null, so internal is read only after that test. workflow.run
        // is barred by name, whatever its registration says.
        if (step.name == "workflow.run" || (kind && kind->internal))
            return invalid(label + " cannot run " + in_quotes(step.name) +
                           ": it starts only from its own button, not from a workflow.");
        if (!kind)
            return invalid(label + " uses a job called " + in_quotes(step.name) + ", but there is no such kind of job.");
        step.job = true;
        return {};
    }
    return invalid(label + " must say what to run: \"command\" or \"job\".");
}

Result<void> check_step_args(const Json& element, const std::string& label, WorkflowStep& step) {
    const Json* args = present(element, "args");
    if (!args) return {};
    if (!args->is_object()) return invalid(label + ": the arguments must be an object.");
    // Measured as JSON text before any placeholder is filled in. replace keeps dump from throwing
    // on invalid UTF-8.
    if (args->dump(-1, ' ', false, Json::error_handler_t::replace).size() > kMaxStepArgsBytes)
        return invalid(label + ": the arguments are too large (at most 20 KB).");
    step.args = *args;
    return {};
}

// A missing list means waiting for the step written just before, so plain lists run from top to
// bottom. An explicit empty list means waiting for nothing. Whether the ids exist is left to
// check_after_entries, because a step may name one written later.
Result<void> check_step_after(const Json& element, const std::string& label, const std::string& previous_id,
                              bool first, WorkflowStep& step) {
    const Json* after = present(element, "after");
    if (!after) {
        if (!first) step.after.push_back(previous_id);
        return {};
    }
    const bool texts = after->is_array() && std::all_of(after->begin(), after->end(),
                                                        [](const Json& entry) { return entry.is_string(); });
    if (!texts) return invalid(label + ": \"after\" must be a list of step ids.");
    for (const Json& entry : *after) step.after.push_back(entry.get<std::string>());
    return {};
}

Result<void> check_step_on_error(const Json& element, const std::string& label, WorkflowStep& step) {
    const Json* on_error = member(element, "on_error");
    if (!on_error || !on_error->is_string()) return {};
    if (*on_error == "continue") step.on_error = StepOnError::continue_;
    else if (*on_error != "stop") return invalid(label + ": \"on_error\" must be \"stop\" or \"continue\".");
    return {};
}

// Item by item in the order the messages are tried; the first failure is the answer.
Result<WorkflowStep> check_step(const Registry& reg, const Json& element, std::size_t position,
                                const std::string& previous_id) {
    const std::string label = step_label(element, position);
    if (!element.is_object()) return invalid(label + " must be an object with an id, run and name.");
    for (const auto& item : element.items()) {
        const bool known = std::any_of(std::begin(kStepMembers), std::end(kStepMembers),
                                       [&](const char* name) { return item.key() == name; });
        if (!known) return invalid(label + " has a setting called " + in_quotes(item.key()) + " that workflows do not know.");
    }
    const Json* id = member(element, "id");
    if (!id || !id->is_string() || !plain_name(id->get_ref<const std::string&>()))
        return invalid(label + " needs an id made of letters, digits and underscores (up to 64).");

    WorkflowStep step;
    step.id = id->get<std::string>();
    // Must be set before check_step_run, which looks the name up.
    step.name = text_member(element, "name");
    if (auto r = check_step_run(reg, element, label, step); !r) return r.error();
    if (auto r = check_step_args(element, label, step); !r) return r.error();
    if (auto r = check_step_after(element, label, previous_id, position == 1, step); !r) return r.error();
    if (const Json* when = present(element, "when")) {
        if (auto r = check_condition(*when, label); !r) return r.error();
        step.when = *when;
    }
    if (auto r = check_step_on_error(element, label, step); !r) return r.error();
    return step;
}

// Step ids to their place in a list of steps.
using StepPlaces = std::unordered_map<std::string_view, std::size_t>;

// The keys are views of the ids inside steps, so the map is good only while that vector and its
// strings stay where they are.
StepPlaces places_of(const std::vector<WorkflowStep>& steps) {
    StepPlaces places;
    places.reserve(steps.size());
    for (std::size_t i = 0; i < steps.size(); ++i) places.emplace(steps[i].id, i);
    return places;
}

// Must pass before run_order, whose places.at() throws on an unknown id. A step waiting for itself
// would be reported there as a circle, but gets a more exact message here.
Result<void> check_after_entries(const std::vector<WorkflowStep>& steps, const StepPlaces& places) {
    for (const WorkflowStep& step : steps) {
        for (const std::string& entry : step.after) {
            if (entry == step.id) return invalid("Step " + in_quotes(step.id) + " cannot wait for itself.");
            if (!places.count(entry))
                return invalid("Step " + in_quotes(step.id) + " waits for " + in_quotes(entry) +
                               ", but there is no step with that id.");
        }
    }
    return {};
}

// Repeatedly the first remaining step, in list order, whose every `after` entry is already placed.
Result<std::vector<WorkflowStep>> run_order(std::vector<WorkflowStep> steps, const StepPlaces& places) {
    std::vector<char> done(steps.size(), 0);
    std::vector<std::size_t> order;
    order.reserve(steps.size());
    // Each pass places one step. With a after c, b after nothing and c after b, the passes take b,
    // then c, then a. The search starts again from the top each time, so a step that has just
    // become ready goes before ready ones written later.
    while (order.size() < steps.size()) {
        std::size_t next = steps.size();
        for (std::size_t i = 0; i < steps.size() && next == steps.size(); ++i) {
            if (done[i]) continue;
            const bool ready = std::all_of(steps[i].after.begin(), steps[i].after.end(),
                                           [&](const std::string& id) { return done[places.at(id)] != 0; });
            if (ready) next = i;
        }
        // No step is ready, so the rest contain a circle. The message names all the rest,
        // including steps that only wait for one in the circle.
        if (next == steps.size()) {
            std::string ids;
            for (std::size_t i = 0; i < steps.size(); ++i)
                if (!done[i]) ids += (ids.empty() ? "" : ", ") + steps[i].id;
            return invalid("These steps wait for each other in a circle: " + ids + ". Change their \"after\" lists.");
        }
        done[next] = 1;
        order.push_back(next);
    }
    std::vector<WorkflowStep> placed;
    placed.reserve(steps.size());
    // Moving the steps takes the ids away from under the views in places, so the map must not be
    // used after this point.
    for (std::size_t i : order) placed.push_back(std::move(steps[i]));
    return placed;
}

// The segment of `path` after `skip` full stops, up to the next one or the end; none when there are fewer.
std::optional<std::string_view> path_segment(std::string_view path, std::size_t skip) {
    // For "steps.fetch.result", skip 0 gives "steps", 1 gives "fetch", 2 gives "result" and 3
    // gives none. "steps." with skip 1 gives an empty segment, which is not the same as none. The
    // returned view points into path.
    std::size_t start = 0;
    for (std::size_t i = 0; i < skip; ++i) {
        const std::size_t dot = path.find('.', start);
        if (dot == std::string_view::npos) return std::nullopt;
        start = dot + 1;
    }
    const std::size_t end = path.find('.', start);
    return path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
}

// Walks nested lists and objects and reads each string value; the keys of objects are not
// searched. Paths are added to out, so one list can gather from several values.
void collect_paths(const Json& value, std::vector<std::string>& out) {
    if (value.is_string()) {
        for (auto& path : placeholder_paths(value.get_ref<const std::string&>())) out.push_back(std::move(path));
    } else if (value.is_array() || value.is_object()) {
        for (const Json& item : value) collect_paths(item, out);
    }
}

}  // namespace

// Both workflow prefixes are needed, since "workflow." does not match a name that begins with
// "workflows.". In the auth family auth.whoami is the one exception.
bool step_command_refused(std::string_view name) {
    if (name == "jobs.enqueue") return true;
    if (starts_with(name, "auth.")) return name != "auth.whoami";
    return starts_with(name, "access.") || starts_with(name, "workflows.") || starts_with(name, "workflow.");
}

Result<void> check_condition(const Json& condition, const std::string& label) {
    const std::string needs = label + ": a condition needs a path, an op and a value.";
    const Json* path = member(condition, "path");
    const bool usable = path && path->is_string() && !path->get_ref<const std::string&>().empty();
    const Json* op = member(condition, "op");
    if (!usable) return invalid(needs);
    if (op && op->is_string()) {
        const std::string& name = op->get_ref<const std::string&>();
        if (name == "exists") return {};
        const bool needs_value = std::any_of(std::begin(kValueOps), std::end(kValueOps),
                                             [&](const char* known) { return name == known; });
        if (needs_value) {
            // Only the key has to be there: a null value is accepted, so a path can be compared
            // with null.
            if (!member(condition, "value")) return invalid(label + ": the condition " + in_quotes(name) + " needs a value.");
            return {};
        }
    }
    return invalid(label + ": the condition op must be one of " + kOpList + ".");
}

std::vector<std::string> value_placeholder_paths(const Json& value) {
    std::vector<std::string> paths;
    collect_paths(value, paths);
    return paths;
}

// Expects the steps in run order, because a placeholder may only point to a step that has its turn
// earlier. What counts is the place in that order, not whether the other step is listed in after.
Result<void> check_step_placeholders(const std::vector<WorkflowStep>& steps) {
    const StepPlaces run_places = places_of(steps);
    std::vector<std::string> paths;
    for (std::size_t at = 0; at < steps.size(); ++at) {
        const WorkflowStep& step = steps[at];
        const std::string who = "Step " + in_quotes(step.id);
        paths.clear();
        collect_paths(step.args, paths);
        if (step.when)
            if (const Json* path = member(*step.when, "path"); path && path->is_string()) paths.push_back(path->get<std::string>());
        for (const std::string& path : paths) {
            const std::string_view root = *path_segment(path, 0);
            // For these four only the first word is checked; whether an input of that name exists
            // is not looked at here.
            if (root == "inputs" || root == "event" || root == "now" || root == "user") continue;
            if (root != "steps")
                return invalid(who + " uses " + in_quotes(path) + ", which must start with inputs, steps, event, now or user.");
            // A bare "steps" gives an empty name, which no step can have, and so ends in the
            // message below.
            const std::string_view other = path_segment(path, 1).value_or(std::string_view());
            auto place = run_places.find(other);
            if (place == run_places.end())
                return invalid(who + " uses " + in_quotes(path) + ", but there is no step called " + in_quotes(other) + ".");
            // An equal place is the step itself, so using one's own result is refused as well.
            if (place->second >= at)
                return invalid(who + " uses the result of " + in_quotes(other) + ", which runs later. Move " +
                               in_quotes(other) + " before it.");
            // Anything after the third segment is free: "steps.fetch.result.items" passes.
            const auto part = path_segment(path, 2);
            if (!part || (*part != "result" && *part != "status"))
                return invalid(who + " uses " + in_quotes(path) + ". After the step id, write result or status.");
        }
    }
    return {};
}

// The stages build on each other: each step alone together with duplicate ids, then after entries,
// order and placeholders. The answer is in run order, not written order.
Result<std::vector<WorkflowStep>> validate_workflow_steps(const Registry& reg, const Json& steps) {
    if (!steps.is_array()) return invalid("The steps must be a list.");
    if (steps.empty()) return invalid("Add at least one step.");
    if (steps.size() > kMaxWorkflowSteps)
        return invalid("A workflow can have at most " + std::to_string(kMaxWorkflowSteps) + " steps. This one has " +
                       std::to_string(steps.size()) + ".");
    std::vector<WorkflowStep> parsed;
    parsed.reserve(steps.size());
    StepPlaces places;
    places.reserve(steps.size());
    for (std::size_t i = 0; i < steps.size(); ++i) {
        auto step = check_step(reg, steps[i], i + 1, parsed.empty() ? std::string() : parsed.back().id);
        if (!step) return step.error();
        parsed.push_back(std::move(*step));
        // The view points into the step's own id, which the vector's growth does not move: it was reserved.
        if (!places.emplace(parsed.back().id, i).second)
            return invalid("Two steps are called " + in_quotes(parsed.back().id) + ". Give each step its own id.");
    }
    if (auto r = check_after_entries(parsed, places); !r) return r.error();
    // Moving the vector hands over its storage without moving the steps, so the views in places
    // stay valid inside run_order.
    auto ordered = run_order(std::move(parsed), places);
    if (!ordered) return ordered.error();
    if (auto r = check_step_placeholders(*ordered); !r) return r.error();
    return ordered;
}

Result<void> validate_inputs(const Json& inputs) {
    if (inputs.is_null()) return {};
    if (!inputs.is_array()) return invalid("The inputs must be a list.");
    if (inputs.size() > kMaxWorkflowInputs)
        return invalid("A workflow can have at most " + std::to_string(kMaxWorkflowInputs) + " inputs.");
    std::vector<std::string> names;
    for (const Json& input : inputs) {
        // An input that is not an object also reads as an empty name and is refused by the next
        // check.
        const std::string name = text_member(input, "name");
        if (!plain_name(name)) return invalid("Every input needs a name made of letters, digits and underscores.");
        if (std::find(names.begin(), names.end(), name) != names.end())
            return invalid("Two inputs are called " + in_quotes(name) + ".");
        names.push_back(name);
        std::string kind = "text";
        if (const Json* k = member(input, "kind"); k && k->is_string()) kind = k->get<std::string>();
        if (kind != "text" && kind != "number" && kind != "bool" && kind != "json")
            return invalid("Input " + in_quotes(name) + " must be of kind text, number, bool or json.");
        // A null default counts as none. The text "5" does not fit a number, while json takes any
        // value.
        if (const Json* given = present(input, "default")) {
            const bool fits = (kind == "number" && given->is_number()) || (kind == "text" && given->is_string()) ||
                              (kind == "bool" && given->is_boolean()) || kind == "json";
            if (!fits) return invalid("The default of input " + in_quotes(name) + " is not a " + kind + ".");
        }
    }
    return {};
}

Result<void> validate_trigger(const Json& trigger) {
    if (trigger.is_null()) return {};
    const Json* kind = member(trigger, "kind");
    if (kind && *kind == "manual") return {};
    if (kind && *kind == "schedule") {
        const Json* minutes = member(trigger, "every_minutes");
        bool fits = false;
        // Unsigned numbers have their own branch so that a huge one is compared as it is, not
        // turned negative first. 15.0 is a floating-point number and is refused.
        if (minutes && minutes->is_number_unsigned())
            fits = minutes->get<std::uint64_t>() >= static_cast<std::uint64_t>(kMinScheduleMinutes) &&
                   minutes->get<std::uint64_t>() <= static_cast<std::uint64_t>(kMaxScheduleMinutes);
        else if (minutes && minutes->is_number_integer())
            fits = minutes->get<std::int64_t>() >= kMinScheduleMinutes && minutes->get<std::int64_t>() <= kMaxScheduleMinutes;
        if (!fits)
            return invalid("A schedule needs every_minutes between " + std::to_string(kMinScheduleMinutes) + " and " +
                           std::to_string(kMaxScheduleMinutes) + ".");
        return {};
    }
    if (kind && *kind == "event") {
        const std::string event = text_member(trigger, "event");
        // Blanks around the name do not count, and event_matches trims them as well; the stored
        // text is left as it was.
        const std::size_t bytes = trim_white(event).size();
        if (bytes == 0 || bytes > kMaxEventNameBytes)
            return invalid("An event trigger needs the name of the event, for example acquisition.delivered.");
        const Json* conditions = present(trigger, "conditions");
        if (!conditions) return {};
        if (!conditions->is_array()) return invalid("The trigger conditions must be a list.");
        if (conditions->size() > kMaxTriggerConditions)
            return invalid("A trigger can have at most " + std::to_string(kMaxTriggerConditions) + " conditions.");
        // Whether a path leads anywhere is not checked here; event_matches looks it up in an
        // object holding the event's name and data.
        for (const Json& condition : *conditions)
            if (auto r = check_condition(condition, "Trigger"); !r) return r;
        return {};
    }
    return invalid("The trigger kind must be manual, event or schedule.");
}

// The first problem in steps, then inputs, then trigger is the answer. The sorted steps are
// dropped and data stays as it is; the runner sorts them anew at each run.
Result<void> validate_workflow(const Context& ctx, const Json& data) {
    // field returns a reference, so the value for a missing member must outlive the call.
    static const Json kNull;
    auto field = [&](const char* name) -> const Json& {
        const Json* value = member(data, name);
        return value ? *value : kNull;
    };
    auto steps = validate_workflow_steps(ctx.engine->registry, field("steps"));
    if (!steps) return steps.error();
    if (auto r = validate_inputs(field("inputs")); !r) return r;
    return validate_trigger(field("trigger"));
}

}  // namespace vuo
