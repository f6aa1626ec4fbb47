/*
 * Runs one tool call from name and raw arguments to a finished tool result. mcp_call_tool checks
 * the read-only flag and the name, has the arguments read into a record, lets mcp_run_tool pick
 * the backend operation from the record's type, and renders the JSON answer as text. A refusal or
 * backend error on the way becomes a result with isError set, carrying the message. The server is
 * only read here, so calls share it without changing it.
 */
#include "surfaces/mcp/mcp.h"

#include "kernel/text.h"

namespace vuo {
namespace {

// Counted in characters, not bytes. The note about the cut comes on top of it.
constexpr std::size_t kMcpResultLimit = 60000;
constexpr std::uint64_t kMcpDefaultLimit = 20;

// Must agree with the branches of read_tool_arguments and with the names spelled out in
// mcp_call_tool's message.
const char* const kMcpToolNames[] = {"vuo_overview", "vuo_describe", "vuo_list",   "vuo_get",    "vuo_search",
                                     "vuo_create",   "vuo_update",   "vuo_delete", "vuo_action", "vuo_command"};

// vuo_command is left out on purpose of the check: whether it writes depends on the command, which
// mcp_run_tool looks up once the arguments are read.
bool mcp_is_write_tool(const std::string& name) {
    return name == "vuo_create" || name == "vuo_update" || name == "vuo_delete" || name == "vuo_action";
}

bool mcp_is_tool(const std::string& name) {
    for (const char* t : kMcpToolNames)
        if (name == t) return true;
    return false;
}

// An indent of -1 gives one compact line. The replace handler keeps dump from throwing on backend
// text that is not UTF-8.
std::string mcp_json_text(const Json& v, int indent) { return v.dump(indent, ' ', false, Json::error_handler_t::replace); }

// Pretty when it fits; else compact, cut when even that is too long.
std::string mcp_render(const Json& value) {
    std::string pretty = mcp_json_text(value, 2);
    if (code_point_length(pretty) <= kMcpResultLimit) return pretty;
    // After a cut the text is no longer complete JSON, which is why the note tells the agent how
    // to ask for less.
    return cut_long_text(mcp_json_text(value, -1), kMcpResultLimit,
                         "The result was cut here because it is long. Ask for fewer items with limit, or narrow it "
                         "with q or filters.");
}

// Filters go in first and the tool's own fields after them, so the latter win. With filters
// {"limit": 5, "sort": "name"} and neither field given, limit becomes 20 while sort stays "name".
Result<Query> mcp_list_query(const mcp::List& a) {
    Query q;
    if (a.filters && a.filters->is_object()) {
        for (auto it = a.filters->begin(); it != a.filters->end(); ++it) {
            const Json& v = it.value();
            // Query values are text: 5 becomes "5" and true becomes "true". Null, arrays and
            // objects have no such form and fail the whole call.
            if (v.is_string())
                q[it.key()] = v.get<std::string>();
            else if (v.is_number())
                q[it.key()] = v.dump();
            else if (v.is_boolean())
                q[it.key()] = v.get<bool>() ? "true" : "false";
            else
                return invalid("The filter " + it.key() + " must be a text, number or true/false value.");
        }
    }
    q["limit"] = std::to_string(a.limit.value_or(kMcpDefaultLimit));
    if (a.q) q["q"] = *a.q;
    if (a.sort) q["sort"] = *a.sort;
    if (a.offset) q["offset"] = std::to_string(*a.offset);
    return q;
}

// The pointer refers into the server's own list, so it lives as long as the server; null means the
// name is not listed.
const McpCommandEntry* mcp_find_command(const McpServer& server, const std::string& name) {
    for (const auto& c : server.commands)
        if (c.name == name) return &c;
    return nullptr;
}

Result<Json> mcp_run_tool(const McpServer& server, const std::string& name, const mcp::ToolArguments& record) {
    const Backend& b = *server.backend;
    // The one record two tools share, so the name decides between reading and deleting.
    if (auto* a = std::get_if<mcp::Target>(&record))
        return name == "vuo_delete" ? b.delete_(a->resource, a->id) : b.get(a->resource, a->id);
    if (std::holds_alternative<mcp::NoArgs>(record)) return b.overview();
    if (auto* a = std::get_if<mcp::Describe>(&record)) return b.describe(a->name);
    if (auto* a = std::get_if<mcp::List>(&record)) {
        auto query = mcp_list_query(*a);
        if (!query) return query.error();
        return b.list(a->resource, *query);
    }
    if (auto* a = std::get_if<mcp::Search>(&record)) return b.search(a->q, a->limit.value_or(kMcpDefaultLimit));
    if (auto* a = std::get_if<mcp::Create>(&record)) return b.create(a->resource, a->data);
    if (auto* a = std::get_if<mcp::Update>(&record)) return b.update(a->resource, a->id, a->data);
    // Args left out or null reach the backend as an empty object, here and for vuo_command.
    if (auto* a = std::get_if<mcp::Act>(&record))
        return b.action(a->resource, a->id, a->action, a->args.value_or(Json::object()));
    if (auto* a = std::get_if<mcp::Run>(&record)) {
        if (server.read_only) {
            // The command list is a snapshot of what was offered at start; anything else is refused rather
            // than run unchecked.
            const McpCommandEntry* known = mcp_find_command(server, a->name);
            if (!known)
                return invalid("The command " + a->name +
                               " is not offered by this read-only server. Use vuo_overview to see what exists.");
            if (!mcp_command_reads_only(*known))
                return invalid("The command " + a->name + " changes things, and this server is read-only.");
        }
        return b.run(a->name, a->args.value_or(Json::object()));
    }
    // Reached only if a record type is added to ToolArguments without a branch above.
    return internal_error("a tool record reached no operation");
}

}  // namespace

Json text_tool_result(std::string text, bool is_error) {
    return Json{{"content", Json::array({Json{{"text", std::move(text)}, {"type", "text"}}})}, {"isError", is_error}};
}

// Read-only is tested before the arguments are read, so a write tool is refused for that reason
// even when its arguments are wrong too.
Json mcp_call_tool(const McpServer& server, const std::string& name, const Json& arguments) {
    if (server.read_only && mcp_is_write_tool(name))
        return text_tool_result(name + " is not available because this server is read-only.", true);
    if (!mcp_is_tool(name))
        return text_tool_result("There is no tool called " + name +
                                    ". The tools are named vuo_overview, vuo_describe, vuo_list, vuo_get, vuo_search, "
                                    "vuo_create, vuo_update, vuo_delete, vuo_action and vuo_command.",
                                true);
    static const Json no_arguments = Json::object();
    // Null arguments become an empty object, so a tool with required fields answers with the
    // missing one.
    auto record = read_tool_arguments(name, arguments.is_object() ? arguments : no_arguments);
    if (!record) return text_tool_result(record.error().message, true);
    auto outcome = mcp_run_tool(server, name, *record);
    if (!outcome) return text_tool_result(outcome.error().message, true);
    return text_tool_result(mcp_render(*outcome), false);
}

}  // namespace vuo
