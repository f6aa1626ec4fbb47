#pragma once
// Stored workflows: the hooks that check them and record whose rights they run with, their actions, the two
// commands, and the check of the values a run is started with.
#include "kernel/context.h"
#include "kernel/document.h"
#include "kernel/error.h"
#include "kernel/json.h"

namespace vuo {

// Hooks of `workflows`: check steps, inputs and trigger, and make the acting person `run_as`.
Result<void> workflow_before_create(const Context& ctx, NewDoc& doc);
// Only a change of steps, inputs or trigger is checked (on the merged data) and moves `run_as`.
Result<void> workflow_before_update(const Context& ctx, const Document& stored, Json& change);

// Actions of `workflows`.
Result<Json> run_workflow_now(const Context& ctx, const Document& workflow, const Json& args);
Result<Json> duplicate_workflow(const Context& ctx, const Document& workflow, const Json& args);
Result<Json> set_workflow_enabled(const Context& ctx, const Document& workflow, bool enabled);

// Commands "workflows.validate" and "workflows.catalog".
Result<Json> check_workflow_command(const Context& ctx, const Json& args);
Result<Json> workflow_catalog(const Context& ctx, const Json& args);

// The values a run starts with, one member per input that has a value (given, else its default), from the
// stored `inputs` declarations (null when absent) and the given object (null when nothing was given).
Result<Json> check_run_inputs(const Json& declarations, const Json& given);

}  // namespace vuo
