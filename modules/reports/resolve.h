#pragma once
// Stored report blocks turned into content for one reader: blanks filled from the report's variables,
// tables and charts given their data (from the block or from a read-only command), maps drawn, pictures
// embedded. Nothing here fails: what cannot be shown becomes a note beginning "Not available: ".
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kernel/context.h"
#include "kernel/document.h"
#include "kernel/json.h"
#include "modules/reports/chart_svg.h"

namespace vuo {

struct Engine;

// One resolved block; only the fields of its kind are set. Texts are plain, not yet escaped, except `svg`.
struct ContentBlock {
    enum class Kind { heading, text, kpi, table, chart, map, image, pagebreak, note };
    Kind kind = Kind::note;
    std::string text;      // heading; note
    int level = 2;         // heading, 1 to 3
    std::string markdown;  // text
    std::string label, value, unit;  // kpi
    std::optional<std::string> caption;  // table, chart, map, image
    std::vector<std::string> header;     // table
    std::vector<std::vector<std::string>> rows;  // table
    std::string chart_kind;                      // chart
    std::vector<std::string> labels;             // chart
    std::vector<ChartSeries> series;             // chart
    std::string svg;   // map: a complete SVG element
    std::string note;  // map: the count and the box
    std::string src;   // image: a data: address
};

ContentBlock note_block(std::string text);

// The state of one rendering of one report, shared by all its pages in page order. Without `acting` the
// report is shown as on a shared link: pictures, maps and query data become notes.
struct BlockResolveContext {
    Json variables = Json::object();
    std::optional<Context> acting;
    std::uint32_t queries_left = 20;
};

inline constexpr std::uint32_t kMaxReportQueries = 20;

// One content block per stored block, in order; only `queries_left` carries from block to block.
std::vector<ContentBlock> resolve_report_blocks(BlockResolveContext& context, const Json& blocks);

// The page's `blocks` resolved; none when it has no list of blocks.
std::vector<ContentBlock> resolve_page_blocks(BlockResolveContext& context, const Document& page);

// A read-only command's result, or the whole "Not available: ..." text.
struct QueryAnswer {
    std::optional<Json> result;
    std::string unavailable;
};
QueryAnswer run_block_query(BlockResolveContext& context, const Json& query);

// The creator of the report acting, when that person still exists and is active; none otherwise.
std::optional<Context> report_author_context(Engine& engine, const Document& report);

// One series per element: the name's display text and each value read as a number (0 when it does not read).
std::vector<ChartSeries> read_chart_series(const Json& series);
// A list's entries as display texts; anything but a list gives an empty row.
std::vector<std::vector<std::string>> table_rows_from_lists(const Json& rows);
// The first `max_rows` entries, one cell per key (exact keys, no dotted paths); "" where there is none.
std::vector<std::vector<std::string>> table_rows_from_objects(const Json& rows, const std::vector<std::string>& keys,
                                                              std::size_t max_rows);

}  // namespace vuo
