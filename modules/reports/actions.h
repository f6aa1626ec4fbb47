#pragma once
// The buttons of one report: publish, archive, duplicate, render, share and unshare.
#include <string>
#include <vector>

#include "kernel/context.h"
#include "kernel/document.h"
#include "kernel/error.h"
#include "kernel/json.h"
#include "kernel/registry/registry.h"
#include "modules/reports/document.h"

namespace vuo {

// The reports resource with its actions added.
Resource register_report_actions(Resource reports);

Result<Json> publish_report(const Context& ctx, const Document& report, const Json& args);
Result<Json> archive_report(const Context& ctx, const Document& report, const Json& args);
Result<Json> duplicate_report(const Context& ctx, const Document& report, const Json& args);
// The report as an HTML page, Markdown or its JSON form: {"format", "mime", "content"}; with `as_file`
// the queued "report.render" job, paid before it is queued.
Result<Json> render_report_action(const Context& ctx, const Document& report, const Json& args);
// Only the SHA-256 of the link's secret is stored; the secret is answered once, when it is made.
Result<Json> share_report(const Context& ctx, const Document& report, const Json& args);
Result<Json> unshare_report(const Context& ctx, const Document& report, const Json& args);

// One report_pages document per page, numbered from 1, as the system for the caller's organisation and
// user; the first failure is answered and the pages made before it stay.
Result<void> create_report_pages(const Context& ctx, const std::string& report_id, const std::vector<PageContent>& pages);

}  // namespace vuo
