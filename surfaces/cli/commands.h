#pragma once
// The document subcommands: thin handlers over one or two Backend operations each.
#include <optional>
#include <string>
#include <vector>

#include "surfaces/backend/backend.h"
#include "surfaces/cli/args.h"
#include "surfaces/cli/console.h"

namespace vuo {

// The field list of a resource (section "resources", key "fields") or the argument list of a command
// (section "commands", key "args"); not_found when the catalogue has no such name.
Result<Json> find_named(const Backend& backend, const std::string& name, const std::string& section,
                        const std::string& key);

// The list parameters of `list`: q, sort, limit, offset, then each filter (which may replace any of them).
Result<Query> list_query(const ListArgs& args);

// One page, or with `all` every page of 200 joined into one; printed as JSON or as a table.
Result<void> list_pages(const Backend& backend, const Global& global, Console& console, const std::string& resource,
                        const Query& query, bool all, const std::optional<std::string>& columns);

// Prints an answer as JSON or as a document, with a hint when it names a background job.
void show_result(const Global& global, Console& console, const Json& answer, const std::optional<std::string>& resource);

Result<void> cli_resources(const Backend& backend, const Global& global, Console& console);
Result<void> cli_describe(const Backend& backend, const Global& global, Console& console, const std::string& name);
Result<void> cli_list(const Backend& backend, const Global& global, Console& console, const ListArgs& args);
Result<void> cli_get(const Backend& backend, const Global& global, Console& console, const std::string& resource,
                     const std::string& id);
Result<void> cli_create(const Backend& backend, const Global& global, Console& console, const WriteArgs& args);
Result<void> cli_update(const Backend& backend, const Global& global, Console& console, const UpdateArgs& args);
Result<void> cli_delete(const Backend& backend, const Global& global, Console& console, const std::string& resource,
                        const std::string& id, bool yes);
Result<void> cli_action(const Backend& backend, const Global& global, Console& console, const ActionArgs& args);
Result<void> cli_run(const Backend& backend, const Global& global, Console& console, const RunArgs& args);
Result<void> cli_search(const Backend& backend, const Global& global, Console& console, const std::string& text,
                        std::uint64_t limit);

// Writes a JSON answer indented by two spaces, with a final line break.
void print_json(Console& console, const Json& value);

}  // namespace vuo
