/*
 * Checks the JSON of report blocks and template variables, and registers the module's parts at
 * start-up. Each block check returns the first problem as a sentence fragment, or nothing;
 * check_report_blocks picks the check by the block's type and puts the block's number and type in
 * front of the fragment. The checks read fields through member, which answers null for whatever is
 * not there, so they need no separate test for an object. Tables and charts take either a query,
 * checked by check_block_query, or their data written out in the block.
 */
#include "modules/reports/mod.h"

#include <cstdint>
#include <string_view>

#include "kernel/text.h"
#include "modules/register_modules.h"
#include "modules/reports/commands.h"
#include "modules/reports/document.h"
#include "modules/reports/model.h"

namespace vuo {

namespace {

constexpr std::size_t kMaxBlocks = 200;
// The limits on texts count code points, not bytes, because filled_text measures them that way.
constexpr std::size_t kMaxShortText = 1000;
constexpr std::size_t kMaxMarkdown = 100000;
// Applies to a table's written columns and to a query's fields alike.
constexpr std::size_t kMaxColumns = 50;
constexpr std::size_t kMaxRows = 10000;
constexpr std::size_t kMaxRowValues = 50;
constexpr std::size_t kMaxLabels = 50;
constexpr std::size_t kMaxSeries = 8;
constexpr std::size_t kMaxCommandName = 200;
constexpr std::size_t kMaxFileId = 200;
constexpr std::size_t kMaxVariables = 50;
constexpr std::size_t kMaxVariableName = 64;
// The message in check_map spells out 100 and 2000, so a change to either limit must be made there
// too.
constexpr std::int64_t kMinMapSide = 100;
constexpr std::int64_t kMaxMapSide = 2000;

// Repeats the names in kBlockChecks; a new block type has to be added in both places.
const char* const kBlockTypes = "Use heading, text, kpi, table, chart, map, image or pagebreak.";

// Null both for a missing key and for a value that is not an object. The pointer leads into the
// given JSON, so it must not outlive it or be used after it changes.
const Json* member(const Json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// Optional fields treat a JSON null as if the key were left out.
bool absent_or_null(const Json* value) { return !value || value->is_null(); }

// A text that is not blank and has at most `max` characters.
bool filled_text(const Json* value, std::size_t max) {
    if (!value || !value->is_string()) return false;
    const std::string& text = value->get_ref<const std::string&>();
    return !is_blank(text) && code_point_length(text) <= max;
}

// A JSON integer (never 2.0) from lo to hi.
bool whole_between(const Json& value, std::int64_t lo, std::int64_t hi) {
    // The reader keeps non-negative integers unsigned, so 3 arrives as one.
    if (value.is_number_unsigned()) {
        // The signs of the bounds are tested before the casts, because a negative bound cast to
        // unsigned would become a huge number. With bounds 1 and 3, the value 3 passes and 4
        // fails.
        const std::uint64_t n = value.get<std::uint64_t>();
        return hi >= 0 && n <= static_cast<std::uint64_t>(hi) && (lo <= 0 || n >= static_cast<std::uint64_t>(lo));
    }
    // Negative integers arrive here; fractions and numbers written with a decimal point are
    // refused.
    if (!value.is_number_integer()) return false;
    const std::int64_t n = value.get<std::int64_t>();
    return n >= lo && n <= hi;
}

// Present, not null and not the empty text; a text of spaces counts.
bool given(const Json* value) {
    if (absent_or_null(value)) return false;
    return !(value->is_string() && value->get_ref<const std::string&>().empty());
}

std::optional<std::string> check_heading(const Json& block) {
    if (!filled_text(member(block, "text"), kMaxShortText)) return "it needs some text.";
    // The level may be left out, but one that is present must be an integer: 2 passes, while 2.0
    // and "2" do not.
    if (const Json* level = member(block, "level"); !absent_or_null(level) && !whole_between(*level, 1, 3))
        return "the level must be 1, 2 or 3.";
    return std::nullopt;
}

std::optional<std::string> check_text(const Json& block) {
    if (!filled_text(member(block, "markdown"), kMaxMarkdown)) return "it needs some text in \"markdown\".";
    return std::nullopt;
}

std::optional<std::string> check_kpi(const Json& block) {
    if (!filled_text(member(block, "label"), kMaxShortText)) return "it needs a label.";
    const Json* value = member(block, "value");
    // Only the type is checked, so 0 and an empty text are both accepted as values.
    if (!value || !(value->is_number() || value->is_string())) return "it needs a value (text or a number).";
    return std::nullopt;
}

std::optional<std::string> check_table(const Json& block) {
    // A query that is not null takes over: columns and rows written in the same block are then not
    // looked at.
    if (const Json* query = member(block, "query"); !absent_or_null(query)) {
        // A query that is not an object stops here too, since member finds no command in it.
        if (auto problem = check_block_query(*query, {"rows_path"})) return problem;
        const Json* fields = member(*query, "fields");
        // The tests run from left to right, so size is asked only of an existing array, and `ok`
        // ends the loop at the first field that is not text.
        bool ok = fields && fields->is_array() && !fields->empty() && fields->size() <= kMaxColumns;
        for (std::size_t i = 0; ok && i < fields->size(); ++i) ok = (*fields)[i].is_string();
        if (!ok) return "the query needs \"fields\": the names of the columns to show.";
        return std::nullopt;
    }
    const Json* columns = member(block, "columns");
    if (!columns || !columns->is_array() || columns->empty() || columns->size() > kMaxColumns)
        return "it needs a list of columns (at most " + std::to_string(kMaxColumns) + ").";
    for (const Json& column : *columns)
        if (!column.is_string()) return "the column names must be text.";
    const Json* rows = member(block, "rows");
    // A table without rows is valid and has just its column names.
    if (absent_or_null(rows)) return std::nullopt;
    if (!rows->is_array()) return "the rows must be a list of lists.";
    if (rows->size() > kMaxRows) return "a table can have at most " + std::to_string(kMaxRows) + " rows.";
    // A row need not have as many values as there are columns; only the upper limit is enforced.
    for (const Json& row : *rows)
        if (!row.is_array() || row.size() > kMaxRowValues) return "each row must be a list of values.";
    return std::nullopt;
}

// The values must match the labels in number: with three labels, two or four values fail. A null
// among them fails too, so a gap cannot be expressed that way.
bool good_series(const Json& series, std::size_t labels) {
    const Json* values = member(series, "values");
    if (!values || !values->is_array() || values->size() != labels) return false;
    for (const Json& v : *values)
        if (!v.is_number()) return false;
    return filled_text(member(series, "name"), kMaxShortText);
}

std::optional<std::string> check_chart(const Json& block) {
    const Json* kind = member(block, "kind");
    // A view of the text inside the block, without a copy. A missing or non-text kind becomes an
    // empty view and fails the comparison below.
    const std::string_view k = kind && kind->is_string() ? std::string_view(kind->get_ref<const std::string&>()) : "";
    if (k != "bar" && k != "line" && k != "pie") return "the kind must be bar, line or pie.";
    // With a query the labels and values come from paths, so the written lists are not required.
    if (const Json* query = member(block, "query"); !absent_or_null(query))
        return check_block_query(*query, {"labels_path", "values_path"});
    const Json* labels = member(block, "labels");
    if (!labels || !labels->is_array()) return "it needs a list of labels.";
    if (labels->empty() || labels->size() > kMaxLabels)
        return "it needs between 1 and " + std::to_string(kMaxLabels) + " labels.";
    const Json* series = member(block, "series");
    if (!series || !series->is_array()) return "it needs a list of series.";
    if (series->empty() || series->size() > kMaxSeries)
        return "it needs between 1 and " + std::to_string(kMaxSeries) + " series.";
    for (const Json& one : *series)
        if (!good_series(one, labels->size())) return "each series needs a name and one number for every label.";
    return std::nullopt;
}

std::optional<std::string> check_map(const Json& block) {
    const Json* bbox = member(block, "bbox");
    // One of the three is enough. An empty text does not count as given, so a form field left
    // blank cannot stand in for a real choice.
    if (!given(member(block, "source")) && !given(member(block, "aoi")) && !given(bbox))
        return "it needs a source, an area or a box to show.";
    // Runs even when a source or area is given: a box that is present must be valid, and an empty
    // text, which did not count above, is refused here.
    if (!absent_or_null(bbox)) {
        bool four = bbox->is_array() && bbox->size() == 4;
        for (std::size_t i = 0; four && i < 4; ++i) four = (*bbox)[i].is_number();
        if (!four) return "the box must be four numbers: west, south, east, north.";
        const double west = (*bbox)[0].get<double>(), south = (*bbox)[1].get<double>();
        const double east = (*bbox)[2].get<double>(), north = (*bbox)[3].get<double>();
        // Phrased as "not all true" so that a NaN, for which every comparison is false, is
        // refused. The strict comparisons also refuse a box without width or height and one that
        // crosses the 180th meridian, such as west 170 and east -170.
        if (!(west >= -180 && east <= 180 && south >= -90 && north <= 90 && west < east && south < north))
            return "the box must stay on the Earth (longitude -180 to 180, latitude -90 to 90), with west before "
                   "east and south before north.";
    }
    for (const char* side : {"width", "height"})
        if (const Json* value = member(block, side); !absent_or_null(value) && !whole_between(*value, kMinMapSide, kMaxMapSide))
            return "the width and height must be whole numbers from 100 to 2000.";
    return std::nullopt;
}

// Looks only at the form of the id; whether such a file exists is not checked here.
std::optional<std::string> check_image(const Json& block) {
    if (!filled_text(member(block, "file"), kMaxFileId)) return "it needs the id of a stored image file.";
    return std::nullopt;
}

using BlockCheck = std::optional<std::string> (*)(const Json&);

// A page break has no fields to check, but the table below needs a function for each type, which
// is then called without a null test.
std::optional<std::string> check_pagebreak(const Json&) { return std::nullopt; }

struct BlockType {
    std::string_view name;
    BlockCheck check;
};

// The single place that links a type name to its check. Names must be unique: the lookup does not
// stop at a match, so a later duplicate would win.
const BlockType kBlockChecks[] = {
    {"heading", check_heading}, {"text", check_text}, {"kpi", check_kpi},     {"table", check_table},
    {"chart", check_chart},     {"map", check_map},   {"image", check_image}, {"pagebreak", check_pagebreak},
};

// Spelled out as ranges because the standard character tests depend on the locale.
bool ascii_name_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

bool good_variable_name(const Json* name) {
    if (!name || !name->is_string()) return false;
    const std::string& text = name->get_ref<const std::string&>();
    // Counting bytes is enough, since the loop below lets only ASCII characters through. A name
    // may begin with a digit.
    if (text.empty() || text.size() > kMaxVariableName) return false;
    for (char c : text)
        if (!ascii_name_char(c)) return false;
    return true;
}

}  // namespace

std::optional<std::string> check_block_query(const Json& query, const std::vector<std::string>& required) {
    if (!filled_text(member(query, "command"), kMaxCommandName)) return "the query needs the name of a command.";
    if (const Json* args = member(query, "args"); args && !args->is_null() && !args->is_object())
        return "the query arguments must be an object.";
    // Each required key must hold a text, but an empty one passes. The key is named in the
    // message, for instance: the query needs "rows_path".
    for (const std::string& key : required) {
        const Json* value = member(query, key.c_str());
        if (!value || !value->is_string()) return "the query needs \"" + key + "\".";
    }
    return std::nullopt;
}

// An empty list is valid. Checking stops at the first bad block, so one error is reported at a
// time.
Result<void> check_report_blocks(const Json& blocks) {
    if (!blocks.is_array()) return invalid("The blocks must be a list.");
    if (blocks.size() > kMaxBlocks)
        return invalid("A report page can hold at most " + std::to_string(kMaxBlocks) +
                       " blocks. Split the content over more pages.");
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        const std::string number = std::to_string(i + 1);
        // A block that is not an object is reported as having no type, because member answers null
        // for it.
        const Json* type = member(blocks[i], "type");
        if (!type || !type->is_string()) return invalid("Block " + number + " has no type. " + kBlockTypes);
        const std::string& name = type->get_ref<const std::string&>();
        const BlockType* found = nullptr;
        for (const BlockType& t : kBlockChecks)
            if (t.name == name) found = &t;
        if (!found) return invalid("Block " + number + " has an unknown type \"" + name + "\". " + kBlockTypes);
        // The fragment completes the sentence, which is why the checks begin theirs in lower case:
        // Block 3 (heading): it needs some text.
        if (auto problem = found->check(blocks[i])) return invalid("Block " + number + " (" + name + "): " + *problem);
    }
    return {};
}

Result<void> check_template_variables(const Json& variables) {
    if (!variables.is_array()) return invalid("The variables must be a list.");
    if (variables.size() > kMaxVariables)
        return invalid("A template can have at most " + std::to_string(kMaxVariables) + " variables.");
    for (const Json& variable : variables) {
        const Json* name = member(variable, "name");
        // Once this passes, `name` is known to be a text, which the message further down relies
        // on.
        if (!good_variable_name(name))
            return invalid("Each variable needs a name made of letters, numbers and underscores.");
        const Json* kind = member(variable, "kind");
        // A kind that is missing or is not a text counts as "text" and is accepted; only an
        // unknown word is refused.
        const std::string_view k = kind && kind->is_string() ? std::string_view(kind->get_ref<const std::string&>()) : "text";
        if (k != "text" && k != "number" && k != "date" && k != "source" && k != "aoi")
            return invalid("The variable \"" + name->get<std::string>() +
                           "\" has an unknown kind. Use text, number, date, source or aoi.");
    }
    return {};
}

// The resources are added before the start step, which lists report_templates by name, and before
// the job kind and commands.
void register_reports(Registry& reg) {
    add_resource(reg, report_templates_resource());
    add_resource(reg, reports_resource());
    add_resource(reg, report_pages_resource());
    on_start(reg, "reports.templates", seed_builtin_templates, {"report_templates"});
    add_job_kind(reg, report_render_job_kind());
    register_report_commands(reg);
}

}  // namespace vuo
