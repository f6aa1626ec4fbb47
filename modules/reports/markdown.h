#pragma once
// The small Markdown dialect of report text blocks (paragraphs, bullet and numbered lists; bold, italic,
// code and links inside a line), its HTML form, the escaping every report HTML and SVG writer uses, and the
// text helpers of the Markdown export.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vuo {

// & < > " ' as &amp; &lt; &gt; &quot; &#39;; everything else as it is.
std::string html_escape(std::string_view text);
// html_escape written onto the end of `out`, for writers that build one long text.
void append_html_escaped(std::string& out, std::string_view text);

// HTML without a wrapping element or line breaks between elements; every text is escaped, and links are
// made only for web and mail addresses.
std::string markdown_to_html(std::string_view markdown);

// One line's marks; from depth 4 on the text is only escaped.
std::string render_inline_markdown(std::string_view text, int depth);

// The address starts with http://, https:// or mailto:, ASCII letters compared without case.
bool is_safe_link(std::string_view address);

// Line feeds and carriage returns become spaces, then "<" becomes "&lt;".
std::string markdown_line_text(std::string_view text);

// As markdown_line_text, then "|" becomes "\|".
std::string markdown_table_cell(std::string_view text);

// A text block for the Markdown export: links to other than web or mail addresses keep only their text,
// and "<" becomes "&lt;".
std::string markdown_export_text(std::string_view markdown);

// A Markdown table with an optional bold caption; rows keep their own number of cells.
std::string markdown_table(const std::optional<std::string>& caption, const std::vector<std::string>& header,
                           const std::vector<std::vector<std::string>>& rows);

}  // namespace vuo
