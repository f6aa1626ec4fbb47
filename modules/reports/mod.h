#pragma once
// The reports module's checks of stored content: the block lists of templates and pages, the query object
// through which a table or chart reads a command's result, and a template's variable list. All are pure
// functions of the value they are given and answer an invalid Error.
#include <optional>
#include <string>
#include <vector>

#include "kernel/error.h"
#include "kernel/json.h"

namespace vuo {

// At most 200 blocks, each one of heading, text, kpi, table, chart, map, image or pagebreak with the fields
// of its type; the first bad block is named by its number from 1 and its type.
Result<void> check_report_blocks(const Json& blocks);

// The problem with a query object, or none: a command name, arguments that are an object (or null), and
// each of `required` as a text.
std::optional<std::string> check_block_query(const Json& query, const std::vector<std::string>& required);

// At most 50 variables, each with a name of ASCII letters, digits and underscores and a known kind.
Result<void> check_template_variables(const Json& variables);

}  // namespace vuo
