#pragma once
// The report commands: a report from a template, from an uploaded file, the reports on a map, and the
// page behind a public link.
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "kernel/context.h"
#include "kernel/document.h"
#include "kernel/error.h"
#include "kernel/json.h"
#include "kernel/registry/registry.h"
#include "modules/reports/document.h"

namespace vuo {

void register_report_commands(Registry& reg);

Result<Json> report_from_template(const Context& ctx, const Json& args);
// Creates the pages of a report just made and answers the report; removes it again when a page fails.
Result<Json> complete_new_report(const Context& ctx, const std::string& report_id, const std::vector<PageContent>& pages);

// West, south, east, north.
using ReportBox = std::array<double, 4>;
Result<std::optional<ReportBox>> read_report_box(const Json& bbox);
Result<Json> reports_on_map(const Context& ctx, const Json& args);
// The report's Feature, or none without a geometry or when its bounds miss the box.
std::optional<Json> report_map_feature(const Document& report, const std::optional<ReportBox>& box);

// Needs no sign-in: the report behind a link's secret, as {"content", "title"}.
Result<Json> open_shared_report(const Context& ctx, const Json& args);

}  // namespace vuo
