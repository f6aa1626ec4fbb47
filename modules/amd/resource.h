#pragma once
// The `amd_runs` documents: their fields and actions, the settings check every person's change and every
// start passes, and the hooks that reset stale results and keep a run as secret as its source.
#include <string>
#include <vector>

#include "kernel/context.h"
#include "kernel/document.h"
#include "kernel/engine/column_kind.h"
#include "kernel/error.h"
#include "kernel/json.h"
#include "kernel/registry/registry.h"

namespace vuo {

Resource amd_runs_resource();

// The run's source document, or the first setting that cannot work.
Result<Document> check_run_settings(const Context& ctx, const Json& data);
Result<Document> check_picture_run_settings(const Context& ctx, const Json& data);
bool is_picture_run(const Json& data);
Error not_a_column_error(const std::string& name, const std::vector<ColumnProfile>& profiles);

// The member when the value is an object that has it, else null.
const Json* run_field(const Json& data, const char* name);
// A copy of the member, else null.
Json run_value(const Json& data, const char* name);
// The one reading of the column to predict: `target` trimmed, empty when absent or not a text. The check,
// the run's table and the saved model all read it through here, so what passed is what is learned.
std::string run_target(const Json& data);
// `status` when it is a text, else "draft".
std::string run_status(const Json& data);
// The larger of the run's and the source's sensitivity, each 0 unless a whole number.
std::int64_t raised_sensitivity(const Json& run, const Document& source);

Result<void> before_create_run(const Context& ctx, NewDoc& doc);
Result<void> before_update_run(const Context& ctx, const Document& stored, Json& change);

}  // namespace vuo
