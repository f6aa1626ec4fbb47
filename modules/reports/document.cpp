/*
 * Gathers a stored report into one ReportDocument and writes that out as HTML or Markdown.
 * build_report_document loads the pages, resolves their blocks for the given viewer and adds
 * title, date, author and page setup; the writers then work from that structure alone and read
 * nothing from the store. report_json_form takes a separate path and copies stored fields and
 * blocks unresolved. The render job runs build and write in turn, stores the result as a file, and
 * gives the credits back if any step fails.
 */
#include "modules/reports/document.h"

#include <unicode/uchar.h>

#include <cmath>
#include <limits>

#include <iostream>

#include "kernel/billing/billing.h"
#include "kernel/db/database.h"
#include "kernel/engine/access.h"
#include "kernel/engine/write.h"
#include "kernel/files/file_store.h"
#include "kernel/jobs/job_context.h"
#include "kernel/engine/engine.h"
#include "kernel/text.h"
#include "modules/reports/chart_svg.h"
#include "modules/reports/markdown.h"
#include "modules/reports/model.h"
#include "modules/reports/values.h"

namespace vuo {

namespace {

// Answers null when the value is not an object or lacks the key. A stored JSON null still gives a
// pointer, so callers test for it themselves. The pointer leads into the object and is good only
// as long as that lives unchanged.
const Json* member(const Json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// Text only: a value of another type is treated as if it were absent.
const std::string* string_member(const Json& object, const char* key) {
    const Json* value = member(object, key);
    return value && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

// Lets the page use inline styles and data: images and nothing else. That is why the style sheet
// is written into the page; an image or font fetched by address would not load.
const char* const kContentSecurityPolicy = "default-src 'none'; style-src 'unsafe-inline'; img-src data:";

// Each section of class "page" starts a new sheet when printed, except that nothing follows the
// last one. The "break" class does the same for a page break inside a section.
const char* const kStyleSheet =
    "body{font-family:system-ui,-apple-system,'Segoe UI',Roboto,sans-serif;color:#1a202c;line-height:1.5;margin:0;"
    "padding:24px}"
    ".page{max-width:900px;margin:0 auto 32px;page-break-after:always}"
    ".page:last-of-type{page-break-after:auto}"
    ".break{break-after:page;page-break-after:always}"
    "h1{font-size:28px;margin:0 0 4px}"
    "h2{font-size:22px}"
    "h3{font-size:18px}"
    ".meta{color:#4a5568;margin:0 0 16px}"
    ".summary{font-size:16px}"
    ".kpi{display:inline-block;margin:8px 24px 8px 0}"
    ".kpi .value{font-size:36px;font-weight:700}"
    ".kpi .label{color:#4a5568}"
    "table{border-collapse:collapse;width:100%;margin:12px 0}"
    "caption{font-weight:600;text-align:left;padding:4px 0}"
    "th,td{border:1px solid #cbd5e0;padding:4px 8px;text-align:left}"
    "th{background:#edf2f7}"
    "figure{margin:12px 0}"
    "figcaption{color:#4a5568;font-size:13px}"
    "img,svg{max-width:100%;height:auto}"
    ".note{color:#744210;background:#fffaf0;border:1px solid #fbd38d;padding:8px;border-radius:4px}"
    "@media print{body{padding:0}.page{margin:0}}";

void escaped(std::string& out, std::string_view text) { append_html_escaped(out, text); }

void append_header(std::string& out, const ReportDocument& report) {
    out += "<header><h1>";
    escaped(out, report.title);
    out += "</h1><p class=\"meta\">";
    escaped(out, report.date);
    if (!report.author.empty()) {
        // The bytes are a middle dot in UTF-8. It is written together with the author, so a report
        // without one does not end its line in a separator.
        out += " \xC2\xB7 ";
        escaped(out, report.author);
    }
    out += "</p>";
    if (!report.summary.empty()) {
        out += "<p class=\"summary\">";
        escaped(out, report.summary);
        out += "</p>";
    }
    out += "</header>";
}

// Writes nothing for an absent caption, while one that is present but empty still gets its tags.
// open and close go in as they are and have to be markup.
void append_caption(std::string& out, const std::optional<std::string>& caption, const char* open, const char* close) {
    if (!caption) return;
    out += open;
    escaped(out, *caption);
    out += close;
}

// Appends one block as HTML. Plain fields are escaped here; converted Markdown, chart and map
// drawings are already markup and are appended unchanged, since escaping would show their tags as
// text.
void append_block_html(std::string& out, const ContentBlock& block) {
    using Kind = ContentBlock::Kind;
    switch (block.kind) {
        case Kind::heading: {
            const std::string level = std::to_string(block.level);
            out += "<h" + level + ">";
            escaped(out, block.text);
            out += "</h" + level + ">";
            return;
        }
        case Kind::text: out += markdown_to_html(block.markdown); return;
        case Kind::kpi:
            out += "<div class=\"kpi\"><div class=\"value\">";
            escaped(out, block.value);
            if (!block.unit.empty()) {
                out += " <small>";
                escaped(out, block.unit);
                out += "</small>";
            }
            out += "</div><div class=\"label\">";
            escaped(out, block.label);
            out += "</div></div>";
            return;
        case Kind::table:
            out += "<table>";
            append_caption(out, block.caption, "<caption>", "</caption>");
            out += "<thead><tr>";
            for (const std::string& h : block.header) {
                out += "<th>";
                escaped(out, h);
                out += "</th>";
            }
            out += "</tr></thead><tbody>";
            for (const auto& row : block.rows) {
                out += "<tr>";
                for (const std::string& cell : row) {
                    out += "<td>";
                    escaped(out, cell);
                    out += "</td>";
                }
                out += "</tr>";
            }
            out += "</tbody></table>";
            return;
        case Kind::chart:
            out += "<figure>";
            // The caption also serves as the title inside the drawing, with "Chart" in its place
            // when there is none.
            out += draw_chart_svg(block.chart_kind, block.caption.value_or("Chart"), block.labels, block.series);
            append_caption(out, block.caption, "<figcaption>", "</figcaption>");
            out += "</figure>";
            return;
        case Kind::map:
            out += "<figure>";
            out += block.svg;
            out += "<figcaption>";
            // The caption and the note share one figcaption; the space after the closing tag keeps
            // them apart.
            append_caption(out, block.caption, "<strong>", "</strong> ");
            escaped(out, block.note);
            out += "</figcaption></figure>";
            return;
        case Kind::image:
            out += "<figure><img src=\"";
            // Escaped because it stands inside a quoted attribute, which a quote mark would end
            // early.
            escaped(out, block.src);
            out += "\" alt=\"";
            escaped(out, block.caption.value_or("Image"));
            out += "\">";
            append_caption(out, block.caption, "<figcaption>", "</figcaption>");
            out += "</figure>";
            return;
        case Kind::pagebreak: out += "<div class=\"break\"></div>"; return;
        case Kind::note:
            out += "<p class=\"note\">";
            escaped(out, block.text);
            out += "</p>";
            return;
    }
}

// Only used to reserve memory, so a wrong guess costs time and not correctness. The 10 covers the
// nine characters of an empty row or cell; charts get no more than the flat 64 of a block.
std::size_t html_size_guess(const std::vector<ContentBlock>& page) {
    std::size_t n = 256;
    for (const ContentBlock& b : page) {
        n += b.text.size() + b.markdown.size() + b.svg.size() + b.src.size() + b.note.size() + 64;
        for (const auto& row : b.rows) {
            n += 10 + 10 * row.size();
            for (const auto& cell : row) n += cell.size();
        }
    }
    return n;
}

std::string markdown_title_part(const ReportDocument& report) {
    // The asterisk opened before the date is closed after the author, so both stand in one italic
    // line under the heading.
    std::string out = "# " + markdown_line_text(report.title) + "\n\n*" + markdown_line_text(report.date);
    if (!report.author.empty()) out += " \xC2\xB7 " + markdown_line_text(report.author);
    out += "*\n";
    return out;
}

std::string report_markdown(const ReportDocument& report) {
    std::vector<std::string> parts;
    parts.push_back(markdown_title_part(report));
    if (!report.summary.empty()) parts.push_back(markdown_line_text(report.summary) + "\n");
    for (std::size_t p = 0; p < report.pages.size(); ++p) {
        // A rule goes between pages and not before the first. A page break block writes the same
        // rule.
        if (p > 0) parts.push_back("---\n");
        for (const ContentBlock& block : report.pages[p]) parts.push_back(report_block_markdown(block));
    }
    std::size_t size = 0;
    // The extra 1 is the newline put between parts below. Together with the newline that ends a
    // part it makes the blank line Markdown needs between paragraphs.
    for (const std::string& part : parts) size += part.size() + 1;
    std::string out;
    out.reserve(size);
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += '\n';
        out += parts[i];
    }
    return out;
}

// A JSON integer within the signed 64-bit range.
bool whole_int64(const Json& value) {
    // Unsigned values are the ones that can be too large: 9223372036854775807 passes and the next
    // number does not. A signed one fits by its type.
    if (value.is_number_unsigned()) return value.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return value.is_number_integer();
}

}  // namespace

// The viewer matters only for resolving blocks. Pages, template and author are loaded through the
// engine without it, so whether someone may read the report has to be settled before this call.
Result<ReportDocument> build_report_document(Engine& engine, const std::optional<Context>& viewer,
                                             const Document& report) {
    ReportDocument out;
    const Json& data = report.data;
    BlockResolveContext context;
    if (const Json* variables = member(data, "variables"); variables && !variables->is_null()) context.variables = *variables;
    context.acting = viewer;
    auto pages = load_report_pages(engine, report.id);
    if (!pages) return pages.error();
    out.pages.reserve(pages->size());
    for (const Document& page : *pages) out.pages.push_back(resolve_page_blocks(context, page));

    if (const std::string* template_id = string_member(data, "template")) {
        auto found = load_doc(engine, "report_templates", *template_id);
        if (!found) return found.error();
        // Two different cases: a failed load ends the build above, while a template that is simply
        // not there leaves the default page setup.
        if (*found) {
            if (const std::string* size = string_member((*found)->data, "page_size")) out.page_size = *size;
            const std::string* orientation = string_member((*found)->data, "orientation");
            // Any other text, or none, gives portrait.
            out.landscape = orientation && *orientation == "landscape";
        }
    }
    // Works like the template: a failed load is an error, a missing user or name leaves the author
    // out of the header.
    if (report.created_by) {
        auto user = load_doc(engine, "users", *report.created_by);
        if (!user) return user.error();
        if (*user)
            if (const std::string* name = string_member((*user)->data, "name")) out.author = *name;
    }
    const std::string* title = string_member(data, "title");
    out.title = title ? *title : "Report";
    if (const std::string* summary = string_member(data, "summary")) out.summary = *summary;
    const std::string* published = string_member(data, "published_at");
    // Ten characters are the day of an ISO timestamp: "2026-03-31T08:15:00Z" gives "2026-03-31". A
    // report without a publishing time shows the day it was created.
    out.date = first_code_points(published && !published->empty() ? *published : report.created_at, 10);
    return out;
}

Json page_json(const Document& page) {
    Json out = Json::object();
    const Json* blocks = member(page.data, "blocks");
    // Missing or null blocks become an empty array; the other three fields become null when they
    // are missing or of the wrong type, so the page has the same four keys each time.
    out["blocks"] = blocks && !blocks->is_null() ? *blocks : Json::array();
    const Json* notes = member(page.data, "notes");
    out["notes"] = notes && notes->is_string() ? *notes : Json();
    const Json* number = member(page.data, "number");
    out["number"] = number && whole_int64(*number) ? *number : Json();
    const Json* title = member(page.data, "title");
    out["title"] = title && title->is_string() ? *title : Json();
    return out;
}

Result<Json> report_json_form(Engine& engine, const Document& report) {
    auto pages = load_report_pages(engine, report.id);
    if (!pages) return pages.error();
    Json fields = Json::object();
    // Copied as stored, without resolving anything, and a missing field becomes null so that the
    // six keys are there in every report.
    for (const char* key : {"title", "summary", "variables", "tags", "geometry", "sensitivity"}) {
        const Json* value = member(report.data, key);
        fields[key] = value ? *value : Json();
    }
    Json list = Json::array();
    for (const Document& page : *pages) list.push_back(page_json(page));
    return Json{{"format", "vuo-report"}, {"version", 1}, {"report", std::move(fields)}, {"pages", std::move(list)}};
}

std::string report_to_html(const ReportDocument& report) {
    std::string out;
    std::size_t guess = 4096;
    for (const auto& page : report.pages) guess += html_size_guess(page);
    out.reserve(guess);
    // The policy comes ahead of the style sheet and the body because a policy in a meta tag
    // governs only what follows it.
    out += "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\"><meta http-equiv=\"Content-Security-Policy\" "
           "content=\"";
    out += kContentSecurityPolicy;
    out += "\"><meta name=\"viewport\" content=\"width=device-width, initial-scale=1\"><title>";
    escaped(out, report.title);
    out += "</title><style>@page{size:";
    // Size and direction form one CSS value, such as "A4 portrait".
    escaped(out, report.page_size);
    out += report.landscape ? " landscape" : " portrait";
    out += ";margin:16mm;@bottom-center{content:counter(page);font-size:10px}}";
    out += kStyleSheet;
    out += "</style></head><body>";
    // The header is normally written with the first page, so a report without pages needs a
    // section of its own to show it.
    if (report.pages.empty()) {
        out += "<section class=\"page\">";
        append_header(out, report);
        out += "</section>";
    }
    for (std::size_t p = 0; p < report.pages.size(); ++p) {
        out += "<section class=\"page\">";
        // Placed inside the first section, so the header shares a sheet with the first blocks
        // instead of taking its own.
        if (p == 0) append_header(out, report);
        for (const ContentBlock& block : report.pages[p]) append_block_html(out, block);
        out += "</section>";
    }
    out += "</body></html>";
    return out;
}

RenderedReport render_report(const ReportDocument& report, const std::string& format) {
    // Any format other than "markdown" gives HTML, without an error. report_file_name makes the
    // same choice, which keeps the extension in step with the type.
    if (format == "markdown") return {report_markdown(report), "text/markdown"};
    return {report_to_html(report), "text/html"};
}

// One row per label: the label, then one cell for each series. A series that is too short gets
// empty cells, so the rows keep the same width: two labels and a series of one value leave the
// second row's last cell empty. Values past the last label are left out.
std::vector<std::vector<std::string>> chart_table_rows(const std::vector<std::string>& labels,
                                                       const std::vector<ChartSeries>& series) {
    std::vector<std::vector<std::string>> rows;
    rows.reserve(labels.size());
    for (std::size_t i = 0; i < labels.size(); ++i) {
        std::vector<std::string> row;
        row.reserve(series.size() + 1);
        row.push_back(labels[i]);
        for (const ChartSeries& s : series)
            row.push_back(i < s.values.size() ? number_text(s.values[i]) : std::string());
        rows.push_back(std::move(row));
    }
    return rows;
}

// Writes one block as Markdown that ends in a newline, which report_markdown counts on when it
// joins the parts.
std::string report_block_markdown(const ContentBlock& block) {
    using Kind = ContentBlock::Kind;
    switch (block.kind) {
        // The level is the number of # signs, so it must be at least 1 for the line to be a
        // heading.
        case Kind::heading: return std::string(static_cast<std::size_t>(block.level), '#') + " " + markdown_line_text(block.text) + "\n";
        case Kind::text: return markdown_export_text(block.markdown) + "\n";
        case Kind::kpi: {
            std::string out = "**" + markdown_line_text(block.label) + ":** " + markdown_line_text(block.value) + " " +
                              markdown_line_text(block.unit) + "\n";
            // Without a unit the line ends in a space and a newline; the space, second from the
            // end, is taken out, so "**Yield:** 42 " loses its last blank.
            if (out.size() >= 2 && out[out.size() - 2] == ' ') out.erase(out.size() - 2, 1);
            return out;
        }
        case Kind::table: return markdown_table(block.caption, block.header, block.rows);
        case Kind::chart: {
            // The label column has no name, but its empty heading is needed to make the header as
            // wide as the rows.
            std::vector<std::string> header{""};
            for (const ChartSeries& s : block.series) header.push_back(s.name);
            return markdown_table(block.caption, header, chart_table_rows(block.labels, block.series));
        }
        // The drawing has no Markdown form here, so the caption and the note stand for it. An
        // image is likewise replaced by a line of words.
        case Kind::map: {
            std::string out = "*Map";
            if (block.caption) out += " \"" + markdown_line_text(*block.caption) + "\"";
            return out + ": " + markdown_line_text(block.note) + "*\n";
        }
        case Kind::image: return "*[Image: " + (block.caption ? markdown_line_text(*block.caption) : "no caption") + "]*\n";
        case Kind::pagebreak: return "---\n";
        case Kind::note: return "*" + markdown_line_text(block.text) + "*\n";
    }
    // Reached only when the kind matches none of the cases.
    return "\n";
}

// Replaces each character that is not a letter, a digit or other number, a space, or one of - . _
// with a dash. "Plot 3/4: north" becomes "Plot 3-4- north". Letters of any script stay.
std::string sanitize_file_name(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t start = pos;
        auto cp = next_code_point(text, pos);
        if (!cp) {
            // A byte that does not decode becomes one dash, and the position is set to the byte
            // after it, so the loop moves on whatever the decoder did with pos.
            pos = start + 1;
            out += '-';
            continue;
        }
        const UChar32 c = static_cast<UChar32>(*cp);
        const auto category = u_charType(c);
        const bool keep = c == ' ' || c == '-' || c == '.' || c == '_' || u_hasBinaryProperty(c, UCHAR_ALPHABETIC) ||
                          category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER || category == U_OTHER_NUMBER;
        // Copies the original bytes of the character, so one of several bytes stays whole.
        if (keep) out.append(text, start, pos - start);
        else out += '-';
    }
    return out;
}

// Fields that are missing or of the wrong type keep the defaults of PageContent.
PageContent read_page_content(const Document& page) {
    PageContent out;
    if (const Json* blocks = member(page.data, "blocks"); blocks && blocks->is_array()) out.blocks = *blocks;
    if (const std::string* title = string_member(page.data, "title")) out.title = *title;
    if (const std::string* notes = string_member(page.data, "notes")) out.notes = *notes;
    return out;
}

// The order matters: unusable characters are replaced first, then spaces and dots are taken off
// the ends, then the length is cut and the extension added. " .Plot 3/4. " as HTML gives "Plot
// 3-4.html".
std::string report_file_name(std::string_view title, const std::string& format) {
    const std::string safe = sanitize_file_name(title);
    // base is a view into safe, so safe has to live until the name is copied out below.
    std::string_view base = trim_white(safe);
    while (!base.empty() && base.front() == '.') base.remove_prefix(1);
    while (!base.empty() && base.back() == '.') base.remove_suffix(1);
    // Counted in characters and not bytes, so the cut does not split a letter of several bytes.
    std::string name = first_code_points(base, 80);
    // A title made only of spaces and dots has nothing left at this point.
    if (name.empty()) name = "report";
    return name + (format == "markdown" ? ".md" : ".html");
}

namespace {

// Reads a text argument of the job from the payload of its stored document; a missing or non-text
// value gives the fallback.
std::string payload_text(const JobContext& job, const char* key, const char* fallback) {
    const Json* payload = member(job.job.data, "payload");
    const std::string* value = payload ? string_member(*payload, key) : nullptr;
    return value ? *value : std::string(fallback);
}

// A JSON integer of at least 1.
std::optional<std::int64_t> positive_whole(const Json* value) {
    if (!value) return std::nullopt;
    // Has to be tested first, because unsigned values also count as integers below, where one past
    // the signed range would be read as a negative number.
    if (value->is_number_unsigned()) {
        const auto n = value->get<std::uint64_t>();
        if (n >= 1 && n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return static_cast<std::int64_t>(n);
        return std::nullopt;
    }
    if (value->is_number_integer() && value->get<std::int64_t>() >= 1) return value->get<std::int64_t>();
    return std::nullopt;
}

}  // namespace

Result<Json> render_report_file(JobContext& job) {
    // The report is read, its blocks resolved and the file stored in this one context, so the job
    // works with its owner's rights and not the system's.
    auto owner = job_owner_context(job);
    if (!owner) return owner.error();
    const std::string report_id = payload_text(job, "report", "");
    const std::string format = payload_text(job, "format", "html");
    auto report = get_doc(*owner, "reports", report_id);
    if (!report) return report.error();
    // A failure to record progress ends the job like any other failure.
    if (auto p = set_job_progress(job, 0.1, "Reading the report"); !p) return p.error();
    auto document = build_report_document(*owner->engine, *owner, *report);
    if (!document) return document.error();
    if (auto p = set_job_progress(job, 0.7, "Writing the file"); !p) return p.error();
    RenderedReport rendered = render_report(*document, format);
    auto file = store_file_bytes(*owner, report_file_name(document->title, format), rendered.mime, rendered.content,
                                 "report", Json::object());
    if (!file) return file.error();
    // The file takes over the report's level, so that saving a copy does not drop it. A missing
    // level or 0 leaves the file as it was stored.
    if (auto level = positive_whole(member(report->data, "sensitivity"))) {
        // Done as the system, so it does not depend on the owner being allowed to change files.
        auto marked = update_doc(as_system(*owner), "files", file->id, Json{{"sensitivity", *level}});
        if (!marked) return marked.error();
    }
    return Json{{"file", file->id}, {"size", rendered.content.size()}};
}

void refund_report_render(JobContext& job) {
    const std::string ref = payload_text(job, "report", "");
    const Json* payload = member(job.job.data, "payload");
    const Json* charged = payload ? member(*payload, "charged") : nullptr;
    double amount = 0;
    if (charged && charged->is_number()) {
        amount = charged->get<double>();
    } else if (auto quote = quote_credits(job.ctx, "report.render", 1)) {
        amount = *quote;
    }
    // A refund that fails is only logged; the job still answers with the error that made the
    // render fail.
    if (auto refunded = refund_credits(job.ctx, amount, "Report file could not be made", ref); !refunded)
        std::cerr << "could not refund a report render: " << refunded.error().message << "\n";
}

JobKind report_render_job_kind() {
    // The refund sits in this wrapper so that every early return of render_report_file passes
    // through one place, and the original result is answered unchanged.
    JobKind kind = new_job_kind("report.render", "Save a report as a file", [](JobContext& job) -> Result<Json> {
        auto result = render_report_file(job);
        if (!result) refund_report_render(job);
        return result;
    });
    kind.help = "Renders a report and keeps it in your files.";
    kind = job_kind_permission(std::move(kind), "reports:read");
    kind.args = {
        field_help(required(text_field("report")), "The report to render"),
        field_help(with_default(enum_field("format", {"html", "markdown"}), "html"), "The kind of file to make"),
        field_help(float_field("charged"),
                   "The credits taken when the job was accepted, given back if the file cannot be made"),
    };
    // Queued only by the render action, which has taken the credits it names.
    kind.internal = true;
    return kind;
}

}  // namespace vuo
