#pragma once
// The one place that says what a workflow's steps, inputs and trigger may hold, and in which order the
// steps run. Every check stops at the first problem with an invalid Error whose message says what to change.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/context.h"
#include "kernel/error.h"
#include "kernel/json.h"
#include "kernel/registry/registry.h"

namespace vuo {

inline constexpr std::size_t kMaxWorkflowSteps = 50;
inline constexpr std::size_t kMaxWorkflowIdChars = 64;
inline constexpr std::size_t kMaxStepArgsBytes = 20000;
inline constexpr std::size_t kMaxWorkflowInputs = 50;
inline constexpr std::int64_t kMinScheduleMinutes = 5;
inline constexpr std::int64_t kMaxScheduleMinutes = 10080;
inline constexpr std::size_t kMaxEventNameBytes = 200;
inline constexpr std::size_t kMaxTriggerConditions = 20;

enum class StepOnError { stop, continue_ };

// One checked step, as the runner uses it.
struct WorkflowStep {
    std::string id;
    std::string name;  // the command or job kind; may be empty only in a step that failed its checks
    bool job = false;  // true: queue the job kind `name`; false: run the command `name`
    Json args = Json::object();
    std::vector<std::string> after;
    std::optional<Json> when;
    StepOnError on_error = StepOnError::stop;
};

// `steps`, `inputs` and `trigger` of a workflow's data (a missing member counts as null), in that order.
Result<void> validate_workflow(const Context& ctx, const Json& data);

// The steps in the order they run. Reads only the registry's commands and job kinds, never the caller's rights.
Result<std::vector<WorkflowStep>> validate_workflow_steps(const Registry& reg, const Json& steps);
Result<void> validate_inputs(const Json& inputs);
Result<void> validate_trigger(const Json& trigger);

// A stored condition: a non-empty path, a known op and a value for every op but "exists". Messages begin
// with `label`.
Result<void> check_condition(const Json& condition, const std::string& label);

// Commands that would let a workflow start workflows, queue jobs by name or sign people in.
bool step_command_refused(std::string_view name);

// Every placeholder and `when` path of each step names a known root, and a step's result only of a step that
// runs before it.
Result<void> check_step_placeholders(const std::vector<WorkflowStep>& steps_in_run_order);

// The placeholder paths of every text inside a value: list elements in order, object members in key order.
std::vector<std::string> value_placeholder_paths(const Json& value);

}  // namespace vuo
