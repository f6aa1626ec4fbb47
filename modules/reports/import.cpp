/*
 * Turns the text of an uploaded Markdown, plain text or JSON file into a new report. Control runs
 * through import_report, which fetches the stored file, settles the format and hands the text to
 * import_report_file or import_report_json. Both fill an ImportedReport with a title, extra fields
 * and a list of PageContent, so everything after that is the same for each format. Page and block
 * limits and the block check come before create_doc, so a file they refuse leaves no report
 * behind. The pages are handed over last, once the report has an id.
 */
#include "modules/reports/import.h"
#include "kernel/json_members.h"

#include "kernel/engine/access.h"
#include "kernel/engine/create.h"
#include "kernel/files/file_store.h"
#include "kernel/text.h"
#include "kernel/validate/json_depth.h"
#include "modules/reports/commands.h"
#include "modules/reports/mod.h"

namespace vuo {

namespace {

// 5 × 1024 × 1024 bytes; a file of exactly this size still passes.
constexpr std::int64_t kMaxImportBytes = 5242880;
constexpr std::size_t kMaxImportPages = 200;
// Counted per page, not over the whole file.
constexpr std::size_t kMaxImportBlocks = 200;
// Cells past this one are dropped silently, whereas too many pages or blocks refuse the whole
// import.
constexpr std::size_t kMaxTableCells = 50;
// In code points, not bytes, so the cut cannot split a character.
constexpr std::size_t kMaxTitleFromName = 200;

// Removes white space at the end only, so leading indentation stays. A last byte that is ASCII and
// not white settles it at once. Otherwise the text is decoded from the front, because white space
// outside ASCII takes several bytes, and `end` follows the last character that is not white. Text
// that does not decode is returned whole.
std::string_view trim_white_end(std::string_view s) {
    if (s.empty()) return s;
    if (auto last = static_cast<unsigned char>(s.back()); last < 0x80 && !is_white_space(last)) return s;
    std::size_t end = 0;
    std::size_t p = 0;
    while (p < s.size()) {
        auto cp = next_code_point(s, p);
        if (!cp) return s;
        if (!is_white_space(*cp)) end = p;
    }
    return s.substr(0, end);
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// The cells of a table line: outer bars removed first, so "| A | B |" has two cells.
std::vector<std::string> markdown_row_cells(std::string_view line) {
    // Every bar at either edge goes, so "|| A |" has one cell, while "| | A |" keeps its empty
    // first cell because a space stands between the bars.
    std::string_view inner = trim_white(line);
    while (!inner.empty() && inner.front() == '|') inner.remove_prefix(1);
    while (!inner.empty() && inner.back() == '|') inner.remove_suffix(1);
    return table_line_cells(inner);
}

// True when each cell is one or more dashes with optional colons at its ends: "|:--|--:|" passes,
// while an empty cell or a lone ":" fails.
bool separator_row(std::string_view line) {
    for (const std::string& cell : markdown_row_cells(line)) {
        std::string_view c = cell;
        while (!c.empty() && c.front() == ':') c.remove_prefix(1);
        while (!c.empty() && c.back() == ':') c.remove_suffix(1);
        if (c.empty() || c.find_first_not_of('-') != std::string_view::npos) return false;
    }
    return true;
}

bool table_line(std::string_view line) { return starts_with(trim_white(line), "|"); }

// Every "![alt](address)" removed, the text around it kept as it is.
std::string without_images(std::string_view line) {
    // `copied` marks the end of the last image removed; text from there on has not been written to
    // `out` yet. For "a ![x](u) b", "a " is appended, `copied` moves past the ")" and the final
    // append adds " b". An image that is not closed on the same line stays as text.
    std::string out;
    std::size_t copied = 0;
    std::size_t i = line.find('!');
    while (i != std::string_view::npos) {
        std::size_t next = i + 1;
        if (next < line.size() && line[next] == '[') {
            const std::size_t close = line.find(']', next + 1);
            if (close != std::string_view::npos && close + 1 < line.size() && line[close + 1] == '(') {
                const std::size_t end = line.find(')', close + 2);
                if (end != std::string_view::npos) {
                    out.append(line, copied, i - copied);
                    copied = end + 1;
                    next = end + 1;
                }
            }
        }
        // After a removal the search resumes behind the image, otherwise just behind the "!", so
        // an incomplete image does not hide a later one.
        i = line.find('!', next);
    }
    // A removed image takes at least five characters, so zero here means that none was found.
    if (copied == 0) return std::string(line);
    out.append(line, copied, std::string_view::npos);
    return out;
}

Json heading_block(std::string_view text, int level) {
    return Json{{"level", level}, {"text", std::string(text)}, {"type", "heading"}};
}

}  // namespace

// The lines are views into `text`, which must outlive them. "a\r\nb\r" gives "a" and "b\r": a
// carriage return is dropped only where a line feed follows it.
std::vector<std::string_view> text_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        const bool last = end == std::string_view::npos;
        if (last) end = text.size();
        std::string_view line = text.substr(start, end - start);
        if (!last && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        // On the last line `end` is the text's size, so this moves past it and ends the loop.
        // After a final line feed `start` equals the size, which ends it too.
        start = end + 1;
    }
    return lines;
}

// Has at least one cell: an empty line gives one empty cell, and "a|" gives "a" and "".
std::vector<std::string> table_line_cells(std::string_view line) {
    std::vector<std::string> cells;
    std::size_t start = 0;
    while (cells.size() < kMaxTableCells) {
        const std::size_t bar = line.find('|', start);
        const std::size_t end = bar == std::string_view::npos ? line.size() : bar;
        cells.emplace_back(trim_white(line.substr(start, end - start)));
        if (bar == std::string_view::npos) break;
        start = bar + 1;
    }
    return cells;
}

ImportedReport import_report_file(std::string_view text) {
    ImportedReport out;
    // Starts with one page, so that pages.back() is valid before any "---" has been seen.
    std::vector<PageContent> pages(1);
    std::string pending;
    bool has_pending = false;
    // Turns the collected text lines into one text block on the current page. It must run before
    // another block or a new page is added, or the text would land after that block or on the
    // wrong page. Text that is blank after trimming gives no block.
    auto flush = [&] {
        if (has_pending) {
            std::string_view joined = trim_white(pending);
            if (!joined.empty()) pages.back().blocks.push_back(Json{{"markdown", std::string(joined)}, {"type", "text"}});
        }
        pending.clear();
        has_pending = false;
    };
    const std::vector<std::string_view> lines = text_lines(text);
    std::size_t i = 0;
    while (i < lines.size()) {
        const std::string_view line = trim_white_end(lines[i]);
        // Only the first "# " line becomes the title, wherever it stands, and it makes no block.
        // It does not flush, so text lines before and after it join into one block. Later "# "
        // lines fall through to the level 1 heading.
        if (!out.title && starts_with(line, "# ")) {
            out.title = std::string(trim_white(line.substr(2)));
        } else if (starts_with(line, "### ")) {
            flush();
            pages.back().blocks.push_back(heading_block(line.substr(4), 3));
        } else if (starts_with(line, "## ")) {
            flush();
            pages.back().blocks.push_back(heading_block(line.substr(3), 2));
        } else if (starts_with(line, "# ")) {
            flush();
            pages.back().blocks.push_back(heading_block(line.substr(2), 1));
        } else if (trim_white(line) == "---") {
            flush();
            pages.emplace_back();
        } else if (table_line(line) && i + 1 < lines.size() && table_line(lines[i + 1]) &&
                   separator_row(trim_white_end(lines[i + 1]))) {
            flush();
            Json columns = Json::array();
            // A bar line counts as a header only when a separator row follows; without one it is
            // kept as ordinary text. Body rows keep their own number of cells, which may differ
            // from the header's.
            for (std::string& cell : markdown_row_cells(line)) columns.push_back(std::move(cell));
            Json rows = Json::array();
            i += 2;
            while (i < lines.size() && table_line(lines[i])) {
                Json row = Json::array();
                for (std::string& cell : markdown_row_cells(trim_white_end(lines[i]))) row.push_back(std::move(cell));
                rows.push_back(std::move(row));
                ++i;
            }
            pages.back().blocks.push_back(Json{{"columns", std::move(columns)}, {"rows", std::move(rows)}, {"type", "table"}});
            // `i` already stands on the first line after the table, so the increment at the loop's
            // end would skip that line.
            continue;
        } else {
            // Blank lines are collected too, so "a", "", "b" becomes "a\n\nb" and the paragraph
            // break survives.
            if (has_pending) pending += '\n';
            pending += without_images(line);
            has_pending = true;
        }
        ++i;
    }
    flush();
    // Pages without blocks are dropped, so a leading, trailing or doubled "---" adds no blank
    // page.
    for (PageContent& page : pages)
        if (!page.blocks.empty()) out.pages.push_back(std::move(page));
    if (out.title && out.title->empty()) out.title.reset();
    return out;
}

PageContent page_content_from_json(const Json& page) {
    PageContent out;
    if (const Json* blocks = json_member(page, "blocks"); blocks && blocks->is_array()) out.blocks = *blocks;
    if (const std::string* title = json_text_member(page, "title")) out.title = *title;
    if (const std::string* notes = json_text_member(page, "notes")) out.notes = *notes;
    return out;
}

// Copies a fixed list of keys, so anything else in the file's report object is left behind. The
// title is read separately by import_report_json.
Json report_file_fields(const Json& report) {
    Json fields = Json::object();
    for (const char* key : {"summary", "variables", "tags", "geometry", "sensitivity"})
        if (const Json* value = json_member(report, key); value && !value->is_null()) fields[key] = *value;
    return fields;
}

// One entry per page in the same order, including pages without blocks, unlike the Markdown
// reader.
std::vector<PageContent> page_specs_from_file(const Json& pages) {
    std::vector<PageContent> out;
    if (!pages.is_array()) return out;
    out.reserve(pages.size());
    for (const Json& page : pages) out.push_back(page_content_from_json(page));
    return out;
}

std::vector<PageContent> page_specs_from_blocks(const std::vector<Json>& block_lists) {
    std::vector<PageContent> out;
    out.reserve(block_lists.size());
    for (const Json& blocks : block_lists) out.push_back(PageContent{blocks, std::nullopt, std::nullopt});
    return out;
}

// Two shapes are accepted. A "format" of "vuo-report" selects the report file, where missing or
// null "pages" means no pages. Anything else needs a "sections" list, which becomes a single page.
Result<ImportedReport> import_report_json(std::string_view text) {
    auto value = read_outside_json(text, "That file is not valid JSON. Check it for a missing comma or bracket.");
    if (!value) return value.error();
    ImportedReport out;
    const std::string* format = json_text_member(*value, "format");
    if (format && *format == "vuo-report") {
        const Json* report = json_member(*value, "report");
        if (!report || !report->is_object()) return invalid("This report file has no \"report\" part.");
        out.fields = report_file_fields(*report);
        if (const Json* pages = json_member(*value, "pages"); pages && !pages->is_null()) {
            if (!pages->is_array()) return invalid("The \"pages\" of this report file must be a list.");
            out.pages = page_specs_from_file(*pages);
        }
        if (const std::string* title = json_text_member(*report, "title")) out.title = *title;
        return out;
    }
    const Json* sections = json_member(*value, "sections");
    if (!sections || !sections->is_array())
        return invalid("This JSON file is not a report. Use a Vuo report file, or an object like {\"title\": \"...\", "
                       "\"sections\": [{\"heading\": \"...\", \"body\": \"...\"}]}.");
    // All sections share this page: each gives a level 2 heading and then a text block, and a
    // blank part is skipped. The page is added even if it ends up without blocks.
    PageContent page;
    for (const Json& section : *sections) {
        if (const std::string* heading = json_text_member(section, "heading")) {
            std::string_view trimmed = trim_white(*heading);
            if (!trimmed.empty()) page.blocks.push_back(heading_block(trimmed, 2));
        }
        if (const std::string* body = json_text_member(section, "body"); body && !is_blank(*body))
            page.blocks.push_back(Json{{"markdown", *body}, {"type", "text"}});
    }
    out.pages.push_back(std::move(page));
    if (const std::string* title = json_text_member(*value, "title")) out.title = *title;
    return out;
}

// "q3_sales-report.final.md" becomes "q3 sales report.final", since only the part from the last
// "." is cut. A name such as ".md" leaves nothing and gets the fallback title.
std::string title_from_file_name(std::string_view name) {
    const std::size_t dot = name.rfind('.');
    std::string base(dot == std::string_view::npos ? name : name.substr(0, dot));
    for (char& c : base)
        if (c == '_' || c == '-') c = ' ';
    std::string_view trimmed = trim_white(base);
    if (trimmed.empty()) return "Imported report";
    return first_code_points(trimmed, kMaxTitleFromName);
}

Result<Json> import_report(const Context& ctx, const Json& args) {
    const std::string* file_id = json_text_member(args, "file");
    auto file = get_doc(ctx, "files", file_id ? *file_id : std::string());
    if (!file) return file.error();
    // The recorded size is tested before the content is loaded. A record without an integer size
    // skips this test.
    if (const Json* size = json_member(file->data, "size"); size && size->is_number_integer()) {
        // An unsigned value is compared as unsigned, because reading a huge one as signed could
        // turn it negative and let it pass.
        const bool too_big = size->is_number_unsigned() ? size->get<std::uint64_t>() > static_cast<std::uint64_t>(kMaxImportBytes)
                                                        : size->get<std::int64_t>() > kMaxImportBytes;
        if (too_big)
            return invalid("That file is larger than 5 MB. Split it into smaller files and import them one by one.");
    }
    const std::string* name = json_text_member(file->data, "name");
    std::string format;
    if (const std::string* given = json_text_member(args, "format")) {
        format = *given;
    } else {
        // Lowercased so that "REPORT.MD" matches. A file without a name has no ending to go by, so
        // it needs an explicit format.
        const std::string lower = unicode_lower(name ? *name : std::string("report"));
        if (ends_with(lower, ".md") || ends_with(lower, ".markdown") || ends_with(lower, ".txt")) format = "markdown";
        else if (ends_with(lower, ".json")) format = "json";
        else return invalid("Cannot tell what kind of file this is from its name. Choose markdown or json.");
    }
    auto loaded = read_stored_file(ctx, file->id);
    if (!loaded) return loaded.error();
    // A view into `loaded`, which must stay alive until the text has been read.
    std::string_view text = loaded->bytes;
    // Checked before either reader decodes the text. Leading byte order marks are removed next,
    // since one in front of "# " would keep the first line from being seen as the title.
    if (!valid_utf8(text)) return invalid("That file is not plain text, so it cannot be imported.");
    while (starts_with(text, "\xEF\xBB\xBF")) text.remove_prefix(3);

    ImportedReport imported;
    if (format == "json") {
        auto read = import_report_json(text);
        if (!read) return read.error();
        imported = std::move(*read);
    } else {
        imported = import_report_file(text);
    }
    if (imported.pages.size() > kMaxImportPages)
        return invalid("That file has more than " + std::to_string(kMaxImportPages) + " pages. Split it into smaller files.");
    // The page number in the message counts from 1 over the pages that were kept, so in Markdown
    // an empty page is not counted.
    for (std::size_t p = 0; p < imported.pages.size(); ++p) {
        const Json& blocks = imported.pages[p].blocks;
        if (blocks.size() > kMaxImportBlocks)
            return invalid("Page " + std::to_string(p + 1) + " has more than " + std::to_string(kMaxImportBlocks) +
                           " blocks. Split it over more pages.");
        if (auto checked = check_report_blocks(blocks); !checked) return checked.error();
    }
    // A blank title counts as missing, and the file's name then supplies one.
    std::string title;
    if (imported.title && !is_blank(*imported.title)) title = *imported.title;
    else title = title_from_file_name(name ? *name : std::string("report"));

    Json data = std::move(imported.fields);
    data["title"] = title;
    auto report = create_doc(ctx, "reports", std::move(data));
    if (!report) return report.error();
    return complete_new_report(ctx, report->id, imported.pages);
}

}  // namespace vuo
