/*
 * Lays out text tables for a given width, measuring in code points so that multi-byte text lines
 * up. Values first become single-line cells; the layout then takes each column's natural width
 * from the headers and rows, narrows columns one character at a time, and only then renders. Both
 * layouts narrow by the same rule and share the line renderer, but one cuts its last column while
 * the other wraps it.
 */
#include "surfaces/cli/table.h"

#include <algorithm>

#include "kernel/text.h"

namespace vuo {

std::size_t terminal_width(const EnvLookup& env) {
    constexpr std::size_t fallback = 120;
    auto raw = env("COLUMNS");
    // The encoding is checked before the text is trimmed as characters.
    if (!raw || !valid_utf8(*raw)) return fallback;
    auto text = trim_white(*raw);
    std::size_t i = 0;
    if (i < text.size() && text[i] == '+') ++i;
    // Catches an empty value and a lone "+", which would otherwise be read as the number 0.
    if (i == text.size()) return fallback;
    std::size_t value = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return fallback;
        // Widths past 65,535 are not supported; a larger number is held there.
        value = std::min<std::size_t>(value * 10 + static_cast<std::size_t>(text[i] - '0'), 65535);
    }
    return value < 20 ? fallback : value;
}

// Scans forward and remembers the end of the last character that is not white space, since UTF-8
// is decoded from the front. Bytes that do not decode count as text and are kept.
std::string trim_end(std::string_view text) {
    std::size_t end = 0, pos = 0;
    while (pos < text.size()) {
        auto cp = next_code_point(text, pos);
        if (!cp) {
            ++pos;
            end = pos;
            continue;
        }
        if (!is_white_space(*cp)) end = pos;
    }
    return std::string(text.substr(0, end));
}

std::string collapse_white(std::string_view text) {
    std::string out;
    bool pending_space = false;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t at = pos;
        auto cp = next_code_point(text, pos);
        if (cp && is_white_space(*cp)) {
            // A space is only noted here and written before the next visible character, so none
            // appears at either end: "  a \n b " becomes "a b".
            pending_space = !out.empty();
            continue;
        }
        if (!cp) pos = at + 1;
        if (pending_space) out += ' ';
        pending_space = false;
        out.append(text.substr(at, pos - at));
    }
    return out;
}

std::string json_text(const Json& value, int indent) {
    return value.dump(indent, ' ', false, Json::error_handler_t::replace);
}

std::string cell_text(const Json& value) {
    std::string text;
    // Null leaves the text empty, and the last line turns that into "-".
    if (value.is_null()) {
    } else if (value.is_string()) {
        // An empty list also passes this test and ends as "-"; a mixed list such as [1,"a"] is
        // written as JSON.
        text = value.get<std::string>();
    } else if (value.is_array() && std::all_of(value.begin(), value.end(), [](const Json& v) { return v.is_string(); })) {
        for (std::size_t i = 0; i < value.size(); ++i) {
            if (i) text += ',';
            text += value[i].get<std::string>();
        }
    } else {
        text = json_text(value);
    }
    // Collapsing also removes line breaks, which would otherwise split a table row.
    text = collapse_white(text);
    return text.empty() ? "-" : text;
}

static std::size_t length(std::string_view text) { return code_point_length(text); }

// Cells beyond the known widths are dropped, and a short row simply ends early. Each cell is cut
// to its column and padded, and the padding at the end of the line is then trimmed.
static std::string render_line(const std::vector<std::string>& cells, const std::vector<std::size_t>& widths) {
    std::string line;
    std::size_t n = std::min(cells.size(), widths.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (i) line += "  ";
        std::string cell = truncate_text(cells[i], widths[i]);
        line += cell;
        line.append(widths[i] - std::min(widths[i], length(cell)), ' ');
    }
    return trim_end(line);
}

std::vector<std::string> wrap_words(std::string_view text, std::size_t width) {
    // A width of 0 would cut nothing from a long word, and the loop below would never end.
    width = std::max<std::size_t>(width, 1);
    std::vector<std::string> lines;
    std::string line;
    std::size_t line_length = 0;
    std::string word = collapse_white(text);
    std::size_t pos = 0;
    // The position goes one past the end after the last word, which is what stops the loop.
    while (pos <= word.size()) {
        std::size_t space = word.find(' ', pos);
        std::string_view piece = std::string_view(word).substr(pos, space == std::string::npos ? std::string::npos : space - pos);
        pos = space == std::string::npos ? word.size() + 1 : space + 1;
        if (piece.empty()) continue;
        // A word longer than the width is broken at the width; nothing is dropped.
        while (code_point_length(piece) > width) {
            // The line in progress is finished first to keep the order. At width 5, "ab abcdefg h"
            // gives "ab", "abcde" and "fg h": the rest of a broken word shares its line with what
            // follows.
            if (line_length > 0) {
                lines.push_back(std::move(line));
                line.clear();
                line_length = 0;
            }
            std::size_t cut = 0;
            for (std::size_t k = 0; k < width; ++k)
                if (!next_code_point(piece, cut)) ++cut;
            lines.emplace_back(piece.substr(0, cut));
            piece.remove_prefix(cut);
        }
        std::size_t n = code_point_length(piece);
        if (line_length > 0 && line_length + 1 + n > width) {
            lines.push_back(std::move(line));
            line.clear();
            line_length = 0;
        }
        if (line_length > 0) {
            line += ' ';
            ++line_length;
        }
        line.append(piece);
        line_length += n;
    }
    // An empty text still gives one empty line, so a caller has a first piece to print.
    if (line_length > 0 || lines.empty()) lines.push_back(std::move(line));
    return lines;
}

std::string layout_table_wrapping_last(const std::vector<std::string>& headers,
                                       const std::vector<std::vector<std::string>>& rows, std::size_t limit) {
    constexpr std::size_t kNarrowestWrap = 20;
    if (headers.empty()) return {};
    std::size_t last = headers.size() - 1;
    std::vector<std::size_t> widths;
    for (const auto& h : headers) widths.push_back(length(h));
    for (const auto& row : rows)
        for (std::size_t i = 0; i < std::min(row.size(), widths.size()); ++i)
            widths[i] = std::max(widths[i], length(row[i]));

    // The width taken up before the last column: the other columns plus a gap of two after each.
    std::size_t before = 2 * last;
    for (std::size_t i = 0; i < last; ++i) before += widths[i];
    // The other columns give way, by the table rule, only while the wrapped column would be narrower than 20.
    while (before + kNarrowestWrap > limit) {
        // The index of the last column means "none found yet", as that column is never a candidate
        // here.
        std::size_t widest = last;
        for (std::size_t i = 0; i < last; ++i)
            if (widths[i] >= 5 && (widest == last || widths[i] >= widths[widest])) widest = i;
        if (widest == last) break;
        --widths[widest];
        // Must fall together with the column. With columns of 30 and 14, before is 48; at a limit
        // of 60, eight steps bring it to 40 and leave 20 for the wrapped column.
        --before;
    }
    std::size_t room = limit > before ? limit - before : 0;
    // The column is no wider than its longest cell needs, but at least 20 even when that passes
    // the limit.
    widths[last] = std::max(kNarrowestWrap, std::min(widths[last], room));

    auto render = [&](const std::vector<std::string>& cells) {
        std::vector<std::string> head(cells.begin(), cells.begin() + static_cast<std::ptrdiff_t>(std::min(cells.size(), last)));
        std::vector<std::size_t> head_widths(widths.begin(), widths.begin() + static_cast<std::ptrdiff_t>(last));
        std::string first = render_line(head, head_widths);
        if (cells.size() <= last) return first;
        std::string pad;
        if (last > 0) {
            // render_line trimmed the padding at the end, so it is put back to make the wrapped
            // text start in its column.
            first.append(before - std::min(before, length(first)), ' ');
            pad.assign(before, ' ');
        }
        std::string out;
        auto pieces = wrap_words(cells[last], widths[last]);
        for (std::size_t k = 0; k < pieces.size(); ++k) {
            if (k) out += '\n';
            // Continuation lines start with blanks as wide as the other columns, so they stand
            // under the first piece.
            out += trim_end((k == 0 ? first : pad) + pieces[k]);
        }
        return out;
    };
    std::string out = render(headers);
    for (const auto& row : rows) {
        out += '\n';
        out += render(row);
    }
    return out;
}

std::string layout_table(const std::vector<std::string>& headers, const std::vector<std::vector<std::string>>& rows,
                         std::size_t limit) {
    std::vector<std::size_t> widths;
    widths.reserve(headers.size());
    for (const auto& h : headers) widths.push_back(length(h));
    for (const auto& row : rows)
        for (std::size_t i = 0; i < std::min(row.size(), widths.size()); ++i)
            widths[i] = std::max(widths[i], length(row[i]));

    auto total = [&] {
        std::size_t sum = widths.empty() ? 0 : 2 * (widths.size() - 1);
        for (auto w : widths) sum += w;
        return sum;
    };
    // The total is counted down with each character removed. Two columns of 10 with a limit of 18
    // start at 22 and, losing from the right one first, end at 8 and 8.
    for (std::size_t width = total(); width > limit; --width) {
        std::size_t widest = widths.size();
        for (std::size_t i = 0; i < widths.size(); ++i)
            if (widths[i] >= 5 && (widest == widths.size() || widths[i] >= widths[widest])) widest = i;
        // No column is left that may shrink, so the table stays wider than the limit.
        if (widest == widths.size()) break;
        --widths[widest];
    }

    std::string out = render_line(headers, widths);
    for (const auto& row : rows) {
        out += '\n';
        out += render_line(row, widths);
    }
    return out;
}

}  // namespace vuo
