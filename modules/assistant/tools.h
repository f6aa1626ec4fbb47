#pragma once
// The assistant's tools: what the language model is offered, the write policy that holds big changes for
// the person's approval, the runs themselves with the person's own rights, and the bounded texts the model
// reads back.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/actor.h"
#include "kernel/context.h"
#include "kernel/document.h"
#include "kernel/error.h"
#include "kernel/json.h"
#include "kernel/registry/registry.h"

namespace vuo {

// How changes are confirmed during one question; the order also picks the instructions' paragraph.
enum class WriteMode : std::uint8_t { big_steps, every_change, none };

// none when "confirm_writes" is false, every_change when "ask_before" says so, else big_steps.
WriteMode write_mode_of_profile(const Document& profile);

using StopCheck = std::function<bool()>;
using StepsCallback = std::function<void(const std::vector<Json>&)>;

// The state of one question's tool calls; lives as long as the question, on its one thread.
struct ToolRunState {
    std::vector<Json> steps;  // one step record per call, in order
    std::set<std::string> created_ids;
    std::set<std::string> started_job_ids;
    std::set<std::string> failed_calls;
    StopCheck stop_check = [] { return false; };
    bool allow_writes = false;
    WriteMode write_mode = WriteMode::big_steps;
};

using ToolOutcome = Result<Json>;

enum class CallClass : std::uint8_t { read, small_change, big_change };

// ---- catalogue

Json make_tool(const std::string& name, const std::string& description, Json properties,
               const std::vector<std::string>& required);
// The nine read tools, and the seven change tools when writes are allowed and the person may make them.
std::vector<Json> tool_definitions(const Actor& actor, bool allow_writes);
// The system, a superadmin, or a pattern that is exactly "*" or "*:write".
bool has_full_write_rights(const Actor& actor);
// "assistant.tools".
Command register_assistant_tools();

// ---- write policy

CallClass classify_tool_call(const std::string& name, const Json& args, const Registry& registry,
                             const std::set<std::string>& created_ids);
// Holds or runs one call and appends its step record to the state.
ToolOutcome run_tool_call(const Context& ctx, const std::string& name, Json args, ToolRunState& state);

// ---- running the tools

ToolOutcome execute_tool(const Context& ctx, const std::string& name, const Json& args, bool allow_writes,
                         const StopCheck& stop_check);
// invalid "This tool needs "<name>" as text." unless the member is a JSON string.
Result<std::string> text_arg(const Json& args, const std::string& name);
// Account commands and the assistant's own commands, which the assistant never runs.
bool is_refused_command(std::string_view name);
// A registered command whose permission is absent or not a ":read" one, and not a reading command.
bool needs_write(const Registry& registry, const std::string& name);
// The list arguments of vuo_list: "q", "sort", "limit" (1 to 100, else 20), then every filter as text.
std::map<std::string, std::string> list_tool_args(const Json& args);
// Payload members that are not fields of the kind go into its "params", when it has that field.
Json fold_job_params(const JobKind& kind, Json payload);
// The wait in seconds: 300 without a number, else the number within 1 to 900.
std::int64_t job_wait_limit(std::optional<std::int64_t> seconds);
ToolOutcome wait_for_job(const Context& ctx, const std::string& id, std::optional<std::int64_t> seconds,
                         const StopCheck& stop_check);
// The pause between two reads of a waited-for job (2 seconds); tests put another in its place. An empty
// function restores the real pause.
void set_job_wait_pause(std::function<void()> pause);

// ---- shaping results

// The text the model reads: a list trimmed to the members that matter, any result cut to 8,000 characters.
std::string compact_tool_result(const std::string& name, const ToolOutcome& outcome);
std::string cut_tool_result(const ToolOutcome& outcome);
// At most `limit` characters: a longer text keeps its start and ends with `ending`.
std::string cut_text(std::string_view text, std::size_t limit, std::string_view ending);
// Compact JSON that never throws on bad UTF-8.
std::string compact_json(const Json& value);

}  // namespace vuo
