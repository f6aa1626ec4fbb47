#pragma once
// The MCP server: one AI agent works through the command line's Backend over JSON-RPC lines on standard
// input and output. Ten tools (six when read-only); every tool failure is a tool result marked as an error.
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kernel/config.h"
#include "kernel/error.h"
#include "kernel/json.h"
#include "surfaces/backend/backend.h"

namespace vuo {

struct McpCommandEntry {
    std::string name;
    std::string permission;  // empty when the catalogue names none
};

// Built once at start and never changed: every request and every running tool call share it.
struct McpServer {
    std::vector<std::string> resources;
    std::vector<McpCommandEntry> commands;
    std::vector<std::string> names;  // resources, commands, then job kinds
    std::string catalogue;           // the catalogue text, cut after 12,000 characters
    std::shared_ptr<Backend> backend;
    bool read_only = false;
};

// The argument record of each tool. An optional field is absent when its key is missing or null.
namespace mcp {
struct NoArgs {};
struct List {
    std::string resource;
    std::optional<std::string> q;
    std::optional<std::string> sort;
    std::optional<std::uint64_t> limit;
    std::optional<std::uint64_t> offset;
    std::optional<Json> filters;
};
struct Target {
    std::string resource;
    std::string id;
};
struct Search {
    std::string q;
    std::optional<std::uint64_t> limit;
};
struct Create {
    std::string resource;
    Json data;
};
struct Update {
    std::string resource;
    std::string id;
    Json data;
};
struct Act {
    std::string resource;
    std::string id;
    std::string action;
    std::optional<Json> args;
};
struct Run {
    std::string name;
    std::optional<Json> args;
};
struct Describe {
    std::string name;
};
using ToolArguments = std::variant<NoArgs, List, Target, Search, Create, Update, Act, Run, Describe>;
}  // namespace mcp

// The subcommand: the first two steps of the read-only decision, then mcp_start. Standard output belongs to
// the protocol for the whole session; anything else the process writes there lands on standard error.
Result<void> run_mcp_command(std::shared_ptr<Backend> backend, bool read_only, const EnvLookup& env = process_env());

// The last step of the read-only decision (VUO_MCP_READONLY read again, more widely), the server, the
// session on these two descriptors, and the end of every tool call still running.
Result<void> mcp_start(std::shared_ptr<Backend> backend, bool read_only, const EnvLookup& env = process_env(),
                       int in_fd = STDIN_FILENO, int out_fd = STDOUT_FILENO);

// True unless the value is absent, empty or "0", "no", "off", "false" (trimmed, any case). A value that is
// not UTF-8 was still set on purpose, so it counts as on.
bool mcp_readonly_value(const std::optional<std::string>& value);

// Calls meta, then catalog, once each; their errors come back unchanged.
Result<std::shared_ptr<const McpServer>> build_mcp_server(std::shared_ptr<Backend> backend, bool read_only);

// What initialize answers besides the protocol version: capabilities (tools only), instructions and
// serverInfo. The same value for every call.
Json mcp_server_info();
// The version asked for when it is one the session speaks, else the newest one.
std::string mcp_protocol_version(const Json& requested);
// The paragraph an agent reads first.
const std::string& mcp_instructions();

// The first `limit` characters (not bytes), then two line feeds and "[note]"; a text that fits stays whole.
std::string cut_long_text(std::string_view text, std::size_t limit, std::string_view note);

// The answer of tools/list: {"tools": [...]}.
// A read-only server offers a command whose permission ends with ":read", and auth.whoami.
bool mcp_command_reads_only(const McpCommandEntry& command);
Json mcp_list_tools(const McpServer& server);

// The tool's record, or an invalid Error holding the whole argument message for the agent.
Result<mcp::ToolArguments> read_tool_arguments(std::string_view tool, const Json& arguments);

// One tools/call: {"content": [{"text": ..., "type": "text"}], "isError": ...}. Never a protocol error.
// `arguments` is an object or null (absent).
Json mcp_call_tool(const McpServer& server, const std::string& name, const Json& arguments);

Json text_tool_result(std::string text, bool is_error);

// Serves one client until `in_fd` ends; answers are written to `out_fd`. Tool calls run on a pool of their
// own and are all finished before this returns.
Result<void> mcp_serve_stdio(std::shared_ptr<const McpServer> server, int in_fd = STDIN_FILENO,
                             int out_fd = STDOUT_FILENO);

}  // namespace vuo
