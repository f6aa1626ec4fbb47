#pragma once
// A report made from an uploaded Markdown, text or JSON file.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/context.h"
#include "kernel/error.h"
#include "kernel/json.h"
#include "modules/reports/document.h"

namespace vuo {

struct ImportedReport {
    std::optional<std::string> title;
    Json fields = Json::object();
    std::vector<PageContent> pages;
};

// The handler of "reports.import": {"file": id, "format": "markdown" | "json" (optional)}.
Result<Json> import_report(const Context& ctx, const Json& args);

// Markdown or plain text in one pass: a "# " title, headings, "---" pages, pipe tables and text.
ImportedReport import_report_file(std::string_view text);
// The system's own report file, or {"title", "sections": [{"heading", "body"}]}.
Result<ImportedReport> import_report_json(std::string_view text);

PageContent page_content_from_json(const Json& page);
// The name before its last ".", "_" and "-" as spaces, trimmed, at most 200 characters; "Imported report".
std::string title_from_file_name(std::string_view name);

// Of a report file's report object: summary, variables, tags, geometry and sensitivity when not null.
Json report_file_fields(const Json& report);
std::vector<PageContent> page_specs_from_file(const Json& pages);
std::vector<PageContent> page_specs_from_blocks(const std::vector<Json>& block_lists);
// Split at line feeds, a carriage return before one dropped; no empty last line after a final line feed.
std::vector<std::string_view> text_lines(std::string_view text);
// Split at each "|", the first 50 pieces, each trimmed.
std::vector<std::string> table_line_cells(std::string_view line);

}  // namespace vuo
