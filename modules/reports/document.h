#pragma once
// A report read and resolved for one reader, and its three outputs: one self-contained HTML page (which
// prints one report page per sheet), Markdown, and the report's JSON form.
#include <optional>
#include <string>
#include <vector>

#include "kernel/context.h"
#include "kernel/document.h"
#include "kernel/error.h"
#include "kernel/json.h"
#include "kernel/registry/registry.h"
#include "modules/reports/resolve.h"

namespace vuo {

struct Engine;

struct ReportDocument {
    std::string title;
    std::string summary;
    std::string author;
    std::string date;
    std::string page_size = "A4";
    std::vector<std::vector<ContentBlock>> pages;
    bool landscape = false;
};

// Pages in page order, all resolved with one allowance of queries. Without a viewer the blocks are
// resolved as on a shared link. The template and the author are read without a permission check.
Result<ReportDocument> build_report_document(Engine& engine, const std::optional<Context>& viewer,
                                             const Document& report);

// {"format": "vuo-report", "version": 1, "report": {...}, "pages": [...]}.
Result<Json> report_json_form(Engine& engine, const Document& report);

// A stored page as {"blocks", "notes", "number", "title"}.
Json page_json(const Document& page);

std::string report_to_html(const ReportDocument& report);

struct RenderedReport {
    std::string content;
    std::string mime;
};
// "markdown" (exactly) gives Markdown; every other format the HTML page.
RenderedReport render_report(const ReportDocument& report, const std::string& format);

// Always ends with a line feed.
std::string report_block_markdown(const ContentBlock& block);

// One row per label: the label, then each series' value text at its position ("" where it has none).
std::vector<std::vector<std::string>> chart_table_rows(const std::vector<std::string>& labels,
                                                       const std::vector<ChartSeries>& series);

// The copyable content of one stored page, and of one page about to be created.
struct PageContent {
    Json blocks = Json::array();
    std::optional<std::string> title;
    std::optional<std::string> notes;
};
// The page's `blocks` when a list (else none), its `title` and `notes` when texts.
PageContent read_page_content(const Document& page);

// The job kind "report.render": it starts only from the report's own render button.
JobKind report_render_job_kind();
// Renders the payload's report for the job's owner and stores it as an HTML or Markdown file:
// {"file": id, "size": bytes}.
Result<Json> render_report_file(JobContext& job);
// Gives back the payload's `charged` (or the current price) under the report's ref; a failure is only printed.
void refund_report_render(JobContext& job);
// The stored file's name: the title's safe characters, trimmed of white space and dots, at most 80
// characters, "report" when empty, then ".md" or ".html".
std::string report_file_name(std::string_view title, const std::string& format);

// Letters and digits of any script, space, "-", "." and "_" stay; every other character becomes "-".
std::string sanitize_file_name(std::string_view text);

}  // namespace vuo
