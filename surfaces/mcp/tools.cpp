/*
 * Builds the answer to tools/list: a JSON description of each tool with a schema for its
 * arguments. The small helpers make schema fragments, and mcp_list_tools assembles them with the
 * names and catalogue held by the server. A read-only server gets a shorter list: the tools that
 * change documents are left out and the commands are filtered by mcp_command_reads_only. Nothing
 * here runs a tool or changes the server.
 */
#include "surfaces/mcp/mcp.h"

namespace vuo {
namespace {

// The enum is left out when no values are given, because an empty enum would allow no value at
// all.
Json mcp_text_property(const char* description, const std::vector<std::string>& values = {}) {
    Json p = {{"description", description}, {"type", "string"}};
    if (!values.empty()) p["enum"] = values;
    return p;
}

Json mcp_object_property(const char* description) { return {{"description", description}, {"type", "object"}}; }

Json mcp_plain_property(const char* type) { return {{"type", type}}; }

// The minimum is inclusive: 1 for a limit rules out 0, while 0 for an offset allows starting at
// the first document.
Json mcp_integer_property(std::int64_t minimum, const char* description = nullptr) {
    Json p = {{"minimum", minimum}, {"type", "integer"}};
    if (description) p["description"] = description;
    return p;
}

// Every tool's schema passes through here, so each one declares that argument names outside its
// properties are not allowed. A property missing from required is optional, and an empty required
// list is written as [].
Json mcp_input_schema(Json properties, const std::vector<std::string>& required) {
    return {{"additionalProperties", false},
            {"properties", std::move(properties)},
            {"required", Json(required)},
            {"type", "object"}};
}

Json mcp_tool(const char* name, std::string description, Json schema) {
    return {{"description", std::move(description)}, {"inputSchema", std::move(schema)}, {"name", name}};
}

// The length test must come first: size() is unsigned, so subtracting 5 from a shorter string
// would wrap round and compare would throw. "jobs:read" matches; "read" is too short, and
// "jobs:write" has another ending.
bool mcp_ends_with_read(const std::string& permission) {
    return permission.size() >= 5 && permission.compare(permission.size() - 5, 5, ":read") == 0;
}

}  // namespace

// Whether a read-only server offers this command.
bool mcp_command_reads_only(const McpCommandEntry& command) {
    // auth.whoami is let through by name, whatever permission it carries.
    return mcp_ends_with_read(command.permission) || command.name == "auth.whoami";
}

Json mcp_list_tools(const McpServer& server) {
    // Shared by each tool that takes a resource, so they all offer the same choices.
    const Json resource = mcp_text_property("The resource to use.", server.resources);
    const Json id = {{"description", "The id of the document."}, {"type", "string"}};
    // Appended to the descriptions of vuo_list and vuo_command only, which puts the catalogue in
    // front of the client without a call to vuo_overview first.
    const std::string suffix = "\n\nWhat exists:\n" + server.catalogue;

    Json tools = Json::array();
    // Json::object() is needed for a tool without arguments: an empty Json is null, and properties
    // has to be an object.
    tools.push_back(mcp_tool("vuo_overview",
                             "A compact map of everything you can use: resources, commands and job kinds.",
                             mcp_input_schema(Json::object(), {})));
    tools.push_back(mcp_tool("vuo_describe",
                             "One resource, command or job kind in full: its fields, actions and arguments.",
                             mcp_input_schema({{"name", mcp_text_property("The name to describe.", server.names)}},
                                              {"name"})));
    // Only resource is required. The default limit of 20 appears in the description text alone;
    // the schema sets no default.
    tools.push_back(mcp_tool(
        "vuo_list", "List documents of one resource, with optional search, sorting and filters." + suffix,
        mcp_input_schema(
            {{"resource", resource},
             {"q", mcp_text_property("Text to search for.")},
             {"sort", mcp_text_property("A field name; start with - for newest or largest first.")},
             {"limit", mcp_integer_property(1, "How many to return (default 20).")},
             {"offset", mcp_integer_property(0, "How many to skip.")},
             {"filters", mcp_object_property("Field values to match, like {\"status\": \"ready\"}. Add __gt, __gte, "
                                             "__lt, __lte, __ne or __has to a field name for other comparisons.")}},
            {"resource"})));
    tools.push_back(mcp_tool("vuo_get", "Get one document by its id.",
                             mcp_input_schema({{"resource", resource}, {"id", id}}, {"resource", "id"})));
    tools.push_back(mcp_tool("vuo_search", "Search every resource at once for some text.",
                             mcp_input_schema({{"q", mcp_plain_property("string")}, {"limit", mcp_integer_property(1)}},
                                              {"q"})));
    // A read-only server does not list these four tools at all, so a client is not shown a tool
    // that writes documents.
    if (!server.read_only) {
        tools.push_back(mcp_tool(
            "vuo_create", "Create a document.",
            mcp_input_schema({{"resource", resource}, {"data", mcp_object_property("The fields of the new document.")}},
                             {"resource", "data"})));
        tools.push_back(mcp_tool("vuo_update", "Change some fields of a document.",
                                 mcp_input_schema({{"resource", resource},
                                                   {"id", id},
                                                   {"data", mcp_object_property("Only the fields to change.")}},
                                                  {"resource", "id", "data"})));
        tools.push_back(mcp_tool("vuo_delete", "Delete a document.",
                                 mcp_input_schema({{"resource", resource}, {"id", id}}, {"resource", "id"})));
        // args is not in the required list, so an action without arguments can be called with
        // three fields.
        tools.push_back(mcp_tool("vuo_action", "Run an action of one document, such as refresh_stats on a source.",
                                 mcp_input_schema({{"resource", resource},
                                                   {"id", id},
                                                   {"action", mcp_plain_property("string")},
                                                   {"args", mcp_object_property("The action's arguments.")}},
                                                  {"resource", "id", "action"})));
    }
    // The names that go into the command enum. On a read-only server a command whose permission
    // ends in ":write" is dropped and one ending in ":read" stays; otherwise every command is
    // offered, in the server's order.
    std::vector<std::string> offered;
    for (const auto& c : server.commands)
        if (!server.read_only || mcp_command_reads_only(c)) offered.push_back(c.name);
    std::string command_text = server.read_only
                                   ? std::string("Run a read-only command.")
                                   : std::string("Run a command. This is how background jobs start: use jobs.enqueue.");
    // Listed on read-only servers too, with a narrower enum and a description that leaves out the
    // hint about starting jobs.
    tools.push_back(mcp_tool("vuo_command", command_text + suffix,
                             mcp_input_schema({{"name", mcp_text_property("The command to run.", offered)},
                                               {"args", mcp_object_property("The command's arguments.")}},
                                              {"name"})));
    // The session sends this object unchanged as the result of tools/list, so the array has to sit
    // under the "tools" key.
    return Json{{"tools", std::move(tools)}};
}

}  // namespace vuo
