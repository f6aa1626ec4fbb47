/*
 * Turns a small Markdown dialect into HTML, and prepares plain text for Markdown output.
 * markdown_to_html feeds lines to a Converter, which remembers the open list and the pending
 * paragraph between calls; finished text goes to append_inline, which finds marks with one pattern
 * and recurses through append_match for nested ones. Literal text reaches the HTML through
 * append_escaped. After the last line the paragraph must be flushed and the list closed, or the
 * end of the output is lost. The export helpers work directly on strings and leave Markdown marks
 * in place.
 */
#include "modules/reports/markdown.h"

#include <re2/re2.h>

#include "kernel/text.h"

namespace vuo {

namespace {

// RE2's \s and \d are ASCII only, and people write in every script: white space is the Unicode White_Space
// set and a digit any decimal digit (\p{Nd}). Each pattern is built once, on first use, for all threads.
#define MD_SPACE "[\\x{09}-\\x{0D}\\x{85}\\p{Z}]"
// Two groups: the text, then the address. The address holds no white space but may contain one
// level of paired parentheses, so in [a](b(c)d) it is b(c)d rather than ending at the first
// closing parenthesis.
#define MD_LINK "\\[([^\\]]+)\\]\\(((?:[^()\\x{09}-\\x{0D}\\x{85}\\p{Z}]|\\([^()\\x{09}-\\x{0D}\\x{85}\\p{Z}]*\\))+)\\)"

// The double star is tried before the single one, otherwise bold text would be taken for italic.
// Groups are 1 bold, 2 italic, 3 code, 4 link text and 5 address; append_match depends on these
// numbers, so a new group must not shift them.
const RE2& inline_pattern() {
    static const RE2 re("\\*\\*(.+?)\\*\\*|\\*(.+?)\\*|`([^`]+)`|" MD_LINK);
    return re;
}

const RE2& link_pattern() {
    static const RE2 re(MD_LINK);
    return re;
}

// Group 1 is the item's text. The written number is dropped, so the browser numbers the list
// itself.
const RE2& numbered_item_pattern() {
    static const RE2 re("^\\p{Nd}{1,9}\\." MD_SPACE "+(.*)$");
    return re;
}

#undef MD_LINK
#undef MD_SPACE

// A view into the matched text, not a copy: it is valid only as long as that text is.
std::string_view piece(const re2::StringPiece& group) { return {group.data(), group.size()}; }
// RE2 gives a group that took no part a null pointer, which tells it apart from a group that
// matched empty text.
bool took_part(const re2::StringPiece& group) { return group.data() != nullptr; }

// Copies whole runs between special characters; `plain` is the start of the run not yet written.
// For a<b the run "a" is written, then the entity, and "b" follows after the loop. The characters
// sought are ASCII, so no UTF-8 sequence is split.
void append_escaped(std::string& out, std::string_view text) {
    std::size_t plain = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char* entity = nullptr;
        switch (text[i]) {
            case '&': entity = "&amp;"; break;
            case '<': entity = "&lt;"; break;
            case '>': entity = "&gt;"; break;
            case '"': entity = "&quot;"; break;
            case '\'': entity = "&#39;"; break;
            default: continue;
        }
        out.append(text, plain, i - plain);
        out += entity;
        plain = i + 1;
    }
    out.append(text, plain, std::string_view::npos);
}

// Declared early because append_inline and append_match call each other.
void append_inline(std::string& out, std::string_view text, int depth);

void append_match(std::string& out, const re2::StringPiece* g, int depth) {
    if (took_part(g[1])) {
        out += "<strong>";
        append_inline(out, piece(g[1]), depth + 1);
        out += "</strong>";
    } else if (took_part(g[2])) {
        out += "<em>";
        append_inline(out, piece(g[2]), depth + 1);
        out += "</em>";
    } else if (took_part(g[3])) {
        out += "<code>";
        // Code is escaped but not searched for further marks, so stars inside it stay stars. The
        // same holds for link text below.
        append_escaped(out, piece(g[3]));
        out += "</code>";
    } else if (is_safe_link(piece(g[5]))) {
        out += "<a href=\"";
        append_escaped(out, piece(g[5]));
        out += "\" rel=\"noopener noreferrer\">";
        append_escaped(out, piece(g[4]));
        out += "</a>";
    } else {
        // A link whose address is_safe_link turns down keeps its text and loses the address.
        append_escaped(out, piece(g[4]));
    }
}

void append_inline(std::string& out, std::string_view text, int depth) {
    // Every mark starts with one of these; most lines of prose hold none.
    if (depth >= 4 || text.find_first_of("*`[") == std::string_view::npos) {
        append_escaped(out, text);
        return;
    }
    const RE2& re = inline_pattern();
    const re2::StringPiece whole(text.data(), text.size());
    re2::StringPiece g[6];
    std::size_t pos = 0;
    // Each alternative of the pattern needs at least three characters, so every match moves `pos`
    // forward and the loop ends. In "a *b* c" the match starts at 2 and `pos` becomes 5; the text
    // before it and the remaining " c" are escaped as they are.
    while (pos < text.size() && re.Match(whole, pos, text.size(), RE2::UNANCHORED, g, 6)) {
        const auto start = static_cast<std::size_t>(g[0].data() - text.data());
        append_escaped(out, text.substr(pos, start - pos));
        append_match(out, g, depth);
        pos = start + g[0].size();
    }
    append_escaped(out, text.substr(pos));
}

// Decimal digits outside ASCII begin with a byte above 0x7F.
bool may_start_number(char c) { return (c >= '0' && c <= '9') || static_cast<unsigned char>(c) >= 0x80; }

enum class OpenList { none, bullet, numbered };

// Between lines at most one thing is unfinished, an open list or a pending paragraph: item flushes
// the paragraph before it opens a list, and a paragraph line closes the list first.
struct Converter {
    std::string out;
    OpenList list = OpenList::none;
    std::string paragraph;
    bool has_paragraph = false;

    void flush_paragraph() {
        if (!has_paragraph) return;
        out += "<p>";
        append_inline(out, paragraph, 0);
        out += "</p>";
        paragraph.clear();
        has_paragraph = false;
    }
    void close_list() {
        if (list == OpenList::bullet) out += "</ul>";
        if (list == OpenList::numbered) out += "</ol>";
        list = OpenList::none;
    }
    // Neighbouring items of one kind share a list; a change of kind closes the old list and opens
    // another.
    void item(OpenList kind, std::string_view text) {
        flush_paragraph();
        if (list != kind) {
            close_list();
            out += kind == OpenList::bullet ? "<ul>" : "<ol>";
            list = kind;
        }
        out += "<li>";
        append_inline(out, text, 0);
        out += "</li>";
    }
    void line(std::string_view raw) {
        const std::string_view text = trim_white(raw);
        if (text.empty()) {
            flush_paragraph();
            close_list();
            return;
        }
        // The space is required, so a line such as "-5 degrees" stays part of a paragraph.
        if (text.size() >= 2 && text[0] == '-' && text[1] == ' ') {
            item(OpenList::bullet, text.substr(2));
            return;
        }
        re2::StringPiece g[2];
        // The cheap look at the first byte spares most lines the pattern match; the text is known
        // not to be empty here.
        if (may_start_number(text[0]) && numbered_item_pattern().Match(re2::StringPiece(text.data(), text.size()), 0, text.size(),
                                                           RE2::ANCHOR_BOTH, g, 2)) {
            item(OpenList::numbered, piece(g[1]));
            return;
        }
        close_list();
        // Lines of a paragraph are joined by a space and searched for marks only when flushed, so
        // bold text may begin on one line and end on the next.
        if (has_paragraph) paragraph += ' ';
        paragraph.append(text);
        has_paragraph = true;
    }
};

// Builds a new string in one pass, so a replacement that contains the replaced character, as "\|"
// does, is not replaced again.
void replace_all(std::string& text, char from, const char* to) {
    if (text.find(from) == std::string::npos) return;
    std::string out;
    out.reserve(text.size() + 16);
    for (char c : text) {
        if (c == from) out += to;
        else out += c;
    }
    text = std::move(out);
}

}  // namespace

void append_html_escaped(std::string& out, std::string_view text) { append_escaped(out, text); }

std::string html_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    append_escaped(out, text);
    return out;
}

std::string render_inline_markdown(std::string_view text, int depth) {
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    append_inline(out, text, depth);
    return out;
}

std::string markdown_to_html(std::string_view markdown) {
    Converter c;
    c.out.reserve(markdown.size() + markdown.size() / 4);
    std::size_t start = 0;
    while (start < markdown.size()) {
        std::size_t end = markdown.find('\n', start);
        const bool last = end == std::string_view::npos;
        if (last) end = markdown.size();
        std::string_view raw = markdown.substr(start, end - start);
        // A carriage return is removed only as part of a line ending, not at the end of the last,
        // unterminated line.
        if (!last && !raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
        c.line(raw);
        start = end + 1;
    }
    // The end of the input acts like a blank line.
    c.flush_paragraph();
    c.close_list();
    // The string is a member of a local, so without the move it would be copied.
    return std::move(c.out);
}

bool is_safe_link(std::string_view address) {
    for (std::string_view scheme : {"http://", "https://", "mailto:"}) {
        if (address.size() < scheme.size()) continue;
        bool same = true;
        for (std::size_t i = 0; same && i < scheme.size(); ++i) {
            char c = address[i];
            // Lower-cased by hand for ASCII only, so the result does not depend on the locale.
            // Only the start of the address is compared, and leading white space makes it fail.
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            same = c == scheme[i];
        }
        if (same) return true;
    }
    return false;
}

std::string markdown_line_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '\n' || c == '\r') out += ' ';
        else if (c == '<') out += "&lt;";
        else out += c;
    }
    return out;
}

std::string markdown_table_cell(std::string_view text) {
    std::string out = markdown_line_text(text);
    // An unescaped bar would end the cell and shift the rest of the row.
    replace_all(out, '|', "\\|");
    return out;
}

std::string markdown_export_text(std::string_view markdown) {
    std::string out;
    out.reserve(markdown.size());
    const RE2& re = link_pattern();
    const re2::StringPiece whole(markdown.data(), markdown.size());
    re2::StringPiece g[3];
    std::size_t pos = 0;
    while (pos < markdown.size() && re.Match(whole, pos, markdown.size(), RE2::UNANCHORED, g, 3)) {
        const auto start = static_cast<std::size_t>(g[0].data() - markdown.data());
        out.append(markdown, pos, start - pos);
        // An accepted link is copied exactly as written; otherwise only group 1, its text,
        // remains.
        out.append(piece(is_safe_link(piece(g[2])) ? g[0] : g[1]));
        pos = start + g[0].size();
    }
    out.append(markdown, pos, std::string_view::npos);
    // Done after the links, so it also covers text and addresses kept from them.
    replace_all(out, '<', "&lt;");
    return out;
}

std::string markdown_table(const std::optional<std::string>& caption, const std::vector<std::string>& header,
                           const std::vector<std::vector<std::string>>& rows) {
    std::string out;
    if (caption) out += "**" + markdown_line_text(*caption) + "**\n\n";
    auto cells = [&out](const std::vector<std::string>& row) {
        out += "| ";
        for (std::size_t i = 0; i < row.size(); ++i) {
            if (i) out += " | ";
            out += markdown_table_cell(row[i]);
        }
        out += " |\n";
    };
    cells(header);
    out += "|";
    // An empty header still gets one separator column. Two columns give "| --- | --- |".
    const std::size_t n = header.empty() ? 1 : header.size();
    for (std::size_t i = 0; i < n; ++i) {
        if (i) out += "|";
        out += " --- ";
    }
    out += "|\n";
    for (const auto& row : rows) cells(row);
    return out;
}

}  // namespace vuo
