#pragma once
// Report templates, reports and their numbered pages as documents: the three kinds, the hooks that keep a
// report's page count, box and page sensitivity in step, the page look-ups, and the built-in templates.
#include <cstdint>
#include <string>
#include <vector>

#include "kernel/context.h"
#include "kernel/document.h"
#include "kernel/error.h"
#include "kernel/json.h"
#include "kernel/registry/registry.h"

namespace vuo {

struct Engine;

Resource report_templates_resource();
Resource reports_resource();
Resource report_pages_resource();

// Template hooks: name, blocks and variables checked; built-in templates can be neither changed nor deleted.
Result<void> check_template_values(const Json& data);
Result<void> check_template_change(const Context& ctx, const Document& stored, Json& change);
Result<void> refuse_builtin_template_delete(const Context& ctx, const Document& stored);

// Report hooks. check_report_values also sets `bbox` from `geometry` when the data holds one.
Result<void> check_report_values(Json& data);
Result<void> copy_report_sensitivity(const Context& ctx, const Document& report);
Result<void> remove_report_pages(const Context& ctx, const Document& report);

// Page hooks.
Result<void> check_page_values(const Json& data);
Result<void> prepare_new_page(const Context& ctx, NewDoc& page);
Result<void> check_page_change(const Context& ctx, const Document& stored, Json& change);
Result<void> refresh_report_page_count(const Context& ctx, const Document& page);

// Across every organisation: report ids are unique in the store. The statements name the kind and path
// as literals, so SQLite reads them through the pages-by-report index.
extern const char* const kCountReportPagesSql;
extern const char* const kLastPageNumberSql;
Result<std::int64_t> count_report_pages(Engine& engine, const std::string& report_id);
// The highest page number of the report, 0 when it has none.
Result<std::int64_t> last_page_number(Engine& engine, const std::string& report_id);

// At most 10,000 pages of the report, unnumbered ones first, then by number, ties by creation time;
// no permission test: the caller has decided the report may be read.
Result<std::vector<Document>> load_report_pages(Engine& engine, const std::string& report_id);
// The same order applied to any list of pages (stable).
void sort_report_pages(std::vector<Document>& pages);

// The start hook that installs "Site summary" and "Blank report" where no organisation-less template of
// that name exists.
Result<void> seed_builtin_templates(const Context& ctx);

}  // namespace vuo
