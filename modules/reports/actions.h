#pragma once
// The buttons of one report.
#include "kernel/context.h"
#include "kernel/document.h"
#include "kernel/error.h"
#include "kernel/json.h"
#include "kernel/registry/registry.h"

namespace vuo {

// The reports resource with its actions added.
Resource register_report_actions(Resource reports);

// The report as an HTML page, Markdown or its JSON form, for the caller: {"format", "mime", "content"}.
Result<Json> render_report_action(const Context& ctx, const Document& report, const Json& args);

}  // namespace vuo
