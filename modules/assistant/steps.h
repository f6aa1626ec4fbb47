#pragma once
// The step records of an answer: one JSON object per tool call, kept in order in the answer's
// "tool_calls"; their one-line summaries, previews and made ids; the two callbacks of a background answer;
// and the run of one reply's tool calls.
#include <string>
#include <vector>

#include "kernel/context.h"
#include "kernel/json.h"
#include "modules/assistant/llm.h"
#include "modules/assistant/tools.h"

namespace vuo {

// "- <name> <arguments> (<state>)" and ", made <ids>" when the call made something.
std::string step_line(const Json& record);
// The outcome's text for the model, cut to 200 characters with "...".
std::string step_preview_text(const ToolOutcome& outcome);
// The ids a successful call made: "id" of vuo_create and vuo_start_job, the made data of vuo_wait_job.
std::vector<std::string> ids_made_by_call(const std::string& name, const Json& result);

// Writes the records so far into the answer's "tool_calls"; a failure only goes to standard error.
StepsCallback save_answer_steps(Context system, std::string answer_id);
// True once the answer is to stop: asked to, gone, or its person no longer active.
StopCheck answer_stop_check(Context person, Context system, std::string answer_id);

// One result per call, in order: at most eight run, and none after a stop.
std::vector<ToolResult> run_tool_calls(const std::vector<ToolCall>& calls, ToolRunState& state, const Context& ctx);

}  // namespace vuo
