#pragma once
// The table engine of the command line: widths in characters, columns narrowed to fit, cells cut with "…".
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/config.h"
#include "kernel/json.h"

namespace vuo {

// COLUMNS when it reads as a whole number of at least 20 (surrounding white space and a "+" allowed), else 120.
std::size_t terminal_width(const EnvLookup& env);

// The header line and one line per row, columns two spaces apart, no final line break and no trailing white
// space. While the table is wider than `limit`, the widest column of at least 5 (the rightmost on a tie) loses
// one character; columns below 5 are never narrowed, so a table may stay wider than the limit.
std::string layout_table(const std::vector<std::string>& headers, const std::vector<std::vector<std::string>>& rows,
                         std::size_t limit);

// Like layout_table, but the last column is never cut: its cells wrap at word boundaries onto further lines,
// in a column at least 20 wide, and the other columns give way first.
std::string layout_table_wrapping_last(const std::vector<std::string>& headers,
                                       const std::vector<std::vector<std::string>>& rows, std::size_t limit);

// The words of a text (white space collapsed) in lines of at most `width` characters; a longer word is broken.
std::vector<std::string> wrap_words(std::string_view text, std::size_t width);

// Null is empty, a text is itself, a list of texts is joined with ",", anything else is compact JSON; runs of
// white space become one space, and an empty result is "-".
std::string cell_text(const Json& value);

// Runs of White_Space become one space; none at either end.
std::string collapse_white(std::string_view text);

// Removes White_Space from the end.
std::string trim_end(std::string_view text);

// A JSON value as a compact or indented text; bytes that are not UTF-8 are replaced rather than refused.
std::string json_text(const Json& value, int indent = -1);

}  // namespace vuo
