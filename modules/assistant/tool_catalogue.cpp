/*
 * Builds the descriptions of the assistant's tools: name, help text and a JSON schema of the
 * arguments. The lists are made anew on each request, and tool_definitions joins the change tools
 * to the read tools when both the profile and the actor's rights allow it. A command returns the
 * same list for a chosen model profile, so a person can see what the assistant could do for them.
 * The names must match the two name lists and the branches of execute_tool, which decides again at
 * run time what may run.
 */
#include "modules/assistant/llm.h"
#include "modules/assistant/tools.h"

namespace vuo {

namespace {

Json text_schema() { return Json{{"type", "string"}}; }
Json text_schema(const char* description) { return Json{{"type", "string"}, {"description", description}}; }
Json integer_schema() { return Json{{"type", "integer"}}; }
Json object_schema() { return Json{{"type", "object"}}; }

constexpr const char* kResourceHelp = "The resource name, for example sources.";

// These are offered whatever the rights. vuo_command is among them although a command may change
// data, so run_command_tool tests the single command when it is called. The 300 seconds named for
// vuo_wait_job repeat the default in job_wait_limit; change both together.
std::vector<Json> read_tools() {
    return {
        make_tool("vuo_overview", "Shows what exists in the workspace: resources by group, commands and job kinds.",
                  Json::object(), {}),
        make_tool("vuo_describe", "Explains one resource, command or job kind: its fields, actions and arguments.",
                  Json{{"name", text_schema()}}, {"name"}),
        make_tool("vuo_list",
                  "Lists documents of a resource. Use filters for exact matches, for example {\"status\": \"failed\"}.",
                  Json{{"resource", text_schema(kResourceHelp)},
                       {"q", text_schema("One or two words to search for.")},
                       {"sort", text_schema("A field name, with a leading minus for newest first.")},
                       {"limit", integer_schema()},
                       {"filters", object_schema()}},
                  {"resource"}),
        make_tool("vuo_get", "Reads one document by id.", Json{{"resource", text_schema(kResourceHelp)}, {"id", text_schema()}},
                  {"resource", "id"}),
        make_tool("vuo_search", "Searches every resource the person can read.",
                  Json{{"q", text_schema()}, {"limit", integer_schema()}}, {"q"}),
        make_tool("vuo_command",
                  "Runs a command by its name, for example {\"name\": \"geo.search_place\", \"args\": {\"q\": \"Al Ain\"}}. "
                  "To start a job, use vuo_start_job instead.",
                  Json{{"name", text_schema("The command, for example geo.search_place.")}, {"args", object_schema()}},
                  {"name"}),
        make_tool("vuo_wait_job",
                  "Waits until a job is finished (at most max_seconds, 300 if not given) and returns its status and result.",
                  Json{{"id", text_schema()}, {"max_seconds", integer_schema()}}, {"id"}),
        make_tool("vuo_show", "Opens a page of the app on the person's screen, for example /maps/<id> after you made a map.",
                  Json{{"path", text_schema()}}, {"path"}),
        make_tool("skill_load",
                  "Reads the steps of a skill from the list in your instructions. Read it before you start that kind of task.",
                  Json{{"name", text_schema()}}, {"name"}),
    };
}

// A tool added here also has to go into kChangeTools, or execute_tool answers that it does not
// exist. The schemas tell the model what to send but enforce nothing here; execute_tool checks the
// text arguments itself.
std::vector<Json> change_tools() {
    return {
        make_tool("vuo_create", "Creates a document.", Json{{"resource", text_schema()}, {"data", object_schema()}},
                  {"resource", "data"}),
        make_tool("vuo_update", "Changes fields of a document.",
                  Json{{"resource", text_schema()}, {"id", text_schema()}, {"data", object_schema()}},
                  {"resource", "id", "data"}),
        make_tool("vuo_delete", "Deletes a document.", Json{{"resource", text_schema()}, {"id", text_schema()}},
                  {"resource", "id"}),
        make_tool("vuo_action", "Runs an action on one document.",
                  Json{{"resource", text_schema()}, {"id", text_schema()}, {"action", text_schema()}, {"args", object_schema()}},
                  {"resource", "id", "action"}),
        make_tool("vuo_start_job",
                  "Starts a background job of a kind from the catalog, with its payload. Returns the job id: then use "
                  "vuo_wait_job.",
                  Json{{"kind", text_schema("The job kind, for example geo.process.")},
                       {"title", text_schema()},
                       {"payload", object_schema()}},
                  {"kind", "payload"}),
        make_tool("memory_save",
                  "Keeps a one-line note for later chats with this person, such as a preference. The person approves it "
                  "first.",
                  Json{{"text", text_schema()}}, {"text"}),
        make_tool("skill_propose",
                  "Suggests a new skill: a short recipe of steps that worked, for an administrator to turn on. It is not "
                  "used before that.",
                  Json{{"name", text_schema()}, {"description", text_schema()}, {"steps", text_schema()}},
                  {"name", "description", "steps"}),
    };
}

// Takes the optional "profile" argument, where a value that is not text counts as not given, and
// builds the list for the calling actor. The returned "allow_writes" is the profile's flag alone:
// someone without full write rights can see it as true and still get just the read tools.
Result<Json> list_assistant_tools(const Context& ctx, const Json& args) {
    std::optional<std::string> wanted;
    if (args.is_object()) {
        auto it = args.find("profile");
        if (it != args.end() && it->is_string()) wanted = it->get<std::string>();
    }
    auto profile = pick_llm_profile(ctx, wanted, nullptr);
    if (!profile) return profile.error();
    auto flag = profile->data.find("allow_writes");
    // The type is tested before get<bool>, which throws on a value that is not a boolean. A
    // missing flag or a text such as "true" leaves writes off.
    const bool allow_writes = flag != profile->data.end() && flag->is_boolean() && flag->get<bool>();
    Json tools = Json::array();
    for (Json& tool : tool_definitions(ctx.actor, allow_writes)) tools.push_back(std::move(tool));
    return Json{{"allow_writes", allow_writes}, {"tools", std::move(tools)}};
}

}  // namespace

// Wraps the properties in an object schema, the form in which function tools are commonly
// described. For vuo_get the "required" part becomes ["resource", "id"].
Json make_tool(const std::string& name, const std::string& description, Json properties,
               const std::vector<std::string>& required) {
    // Starting from an explicit array keeps "required" as [] when nothing is required, as for
    // vuo_overview; a plain Json would stay null.
    Json req = Json::array();
    for (const std::string& r : required) req.push_back(r);
    return Json{{"name", name},
                {"description", description},
                {"parameters", Json{{"type", "object"}, {"properties", std::move(properties)}, {"required", std::move(req)}}}};
}

// The match is on the exact text, so an actor with "sources:write" alone does not pass, even for a
// change to a source. System and superadmin actors pass without a look at their permissions.
bool has_full_write_rights(const Actor& actor) {
    if (actor.system || actor.superadmin) return true;
    for (const std::string& p : actor.permissions) {
        if (p == "*" || p == "*:write") return true;
    }
    return false;
}

// Both conditions are needed for the change tools. They are appended after the read tools, so the
// order stays the same from one request to the next.
std::vector<Json> tool_definitions(const Actor& actor, bool allow_writes) {
    std::vector<Json> tools = read_tools();
    if (!allow_writes || !has_full_write_rights(actor)) return tools;
    for (Json& t : change_tools()) tools.push_back(std::move(t));
    return tools;
}

// The name starts with "assistant.", so is_refused_command keeps the assistant from running this
// command through vuo_command; it is there for people with "assistant:read".
Command register_assistant_tools() {
    Command c = new_command("assistant.tools", "Show the assistant's tools", list_assistant_tools);
    c = command_help(std::move(c), "The things the assistant can look up or do for you, so you know what to expect.");
    c = command_args(std::move(c), {field_help(text_field("profile"),
                                               "The model profile to show the tools of. Leave empty for the default.")});
    return command_permission(std::move(c), "assistant:read");
}

}  // namespace vuo
