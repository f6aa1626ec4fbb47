#pragma once
// The buttons of an auto model run: start queues its job, cancel stops it, save_model saves the best choice
// of a finished run. Their writes to the run go through the system, past the run's settings check.
#include "kernel/context.h"
#include "kernel/document.h"
#include "kernel/error.h"
#include "kernel/json.h"

namespace vuo {

Result<Json> start_run(const Context& ctx, const Document& run);
Result<Json> cancel_run(const Context& ctx, const Document& run);
Result<Json> save_run_model(const Context& ctx, const Document& run);

}  // namespace vuo
