/*
 * Supplies the steps the export writers share: counting features, reading them in pages, reporting
 * progress, and turning values and names into text fit for a file. The GeoJSON and CSV writers
 * count first, then call export_page with one cursor until a page comes back short or empty,
 * reporting after each page.
 */
#include <algorithm>

#include "kernel/jobs/job_context.h"
#include "kernel/text.h"
#include "modules/ingestion/export.h"

namespace vuo {

// Under the library's default handler dump() would throw on invalid UTF-8.
std::string export_json(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

void append_export_json(std::string& out, const Json& value) {
    // Straight into the page's text: no text of its own per feature.
    nlohmann::detail::serializer<Json> writer(nlohmann::detail::output_adapter<char>(out), ' ',
                                              Json::error_handler_t::replace);
    // No pretty printing, no ASCII escapes and no indent, the same choices as in export_json, so
    // both give the same text.
    writer.dump(value, false, false, 0);
}

Error source_without_org_error() { return invalid("This source does not belong to an organization."); }

Result<std::int64_t> count_export_features(Engine& engine, const Document& source,
                                           const std::optional<FeatureBox>& box) {
    if (!source.org) return source_without_org_error();
    auto n = count_features(engine, *source.org, source.id, box);
    if (!n) return n.error();
    return std::max<std::int64_t>(*n, 0);
}

Result<void> report_export_progress(const JobContext& job, std::int64_t written, std::int64_t total) {
    // 100 of 200 features gives 0.475. The lower bound of 1 avoids a division by zero for an empty
    // export, and a full count stops at 0.95 because the file still has to be finished.
    double fraction = static_cast<double>(written) / static_cast<double>(std::max<std::int64_t>(total, 1)) * 0.95;
    return set_job_progress(job, fraction,
                            "Written " + std::to_string(written) + " of " + std::to_string(total) + " features");
}

// The limit counts code points, not bytes, so the cut never splits a character. "a/b:c " becomes
// "a_b_c".
std::string export_file_name(std::string_view name) {
    std::string text = repair_utf8(name);
    std::string out;
    std::size_t pos = 0, taken = 0;
    while (pos < text.size() && taken < 100) {
        std::size_t start = pos;
        auto cp = next_code_point(text, pos);
        if (!cp) break;  // cannot happen after the repair
        ++taken;
        char32_t c = *cp;
        bool reserved = c < 32 || (c >= 127 && c <= 159) || c == '/' || c == '\\' || c == ':' || c == '*' ||
                        c == '?' || c == '"' || c == '<' || c == '>' || c == '|';
        if (reserved) out += '_';
        else out.append(text, start, pos - start);
    }
    std::string trimmed(trim_white(out));
    return trimmed.empty() ? "export" : trimmed;
}

Result<std::vector<Document>> export_page(Engine& engine, const Document& source,
                                          const std::optional<FeatureBox>& box, ExportCursor& cursor) {
    if (!source.org) return source_without_org_error();
    auto page = list_features_after(engine, *source.org, source.id, box, cursor.after, kExportPage);
    if (!page) return page.error();
    if (!page->empty()) {
        // The last feature's seq and id mark where the next page starts. Without a seq the cursor
        // could not move and the same page would be read again, hence the error. An empty page
        // leaves the cursor as it was.
        auto seq = doc_int(page->back(), "seq");
        if (!seq) return internal_error("an exported feature has no sequence number");
        cursor.after = FeatureCursor{*seq, page->back().id};
    }
    return page;
}

Json export_file_fields(std::int64_t sensitivity) {
    Json fields = Json::object();
    if (sensitivity > 0) fields["sensitivity"] = sensitivity;
    return fields;
}

}  // namespace vuo
