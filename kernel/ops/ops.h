#pragma once
// The operations every surface (HTTP API, local command line, MCP, assistant) calls: one per thing a caller
// can ask for. Each takes the caller's context, keeps no state, and passes errors of the engine through
// unchanged.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "kernel/context.h"
#include "kernel/error.h"
#include "kernel/json.h"

namespace vuo {

// {"app", "commands", "groups", "job_kinds", "version", "you"}: resources by group (those of no known group
// last, under "other"), commands and job kinds by name.
Json ops_overview(const Context& ctx);
// The catalogue entry of the name (resources first, then commands, then job kinds) with its "type".
Result<Json> ops_describe(const Context& ctx, const std::string& name);
// Three sections of one line per entry; every line ends with "\n".
std::string catalog_text(const Context& ctx);
Json ops_catalog(const Context& ctx);

// {"hits": [...]}: at most 200 hits, at most 20 from one resource, grouped by resource in name order.
Result<Json> ops_search(const Context& ctx, const std::string& text, std::uint64_t limit);
// The hits of every searchable resource the caller may read; the limit per resource is kept within 1..500.
Result<std::vector<Json>> search_docs(const Context& ctx, const std::string& text, std::uint64_t per_resource);

Result<Json> ops_list(const Context& ctx, const std::string& resource, const std::map<std::string, std::string>& args);
Result<Json> ops_get(const Context& ctx, const std::string& resource, const std::string& id);
Result<Json> ops_create(const Context& ctx, const std::string& resource, const Json& body);
Result<Json> ops_update(const Context& ctx, const std::string& resource, const std::string& id, const Json& change);
// {"deleted": true, "id": <the id as given>}
Result<Json> ops_delete(const Context& ctx, const std::string& resource, const std::string& id);
Result<Json> ops_action(const Context& ctx, const std::string& resource, const std::string& id,
                        const std::string& action, const Json& args);
Result<Json> ops_run(const Context& ctx, const std::string& command, const Json& args);

// Up to five catalogue names that contain the name or are contained in it, ignoring ASCII case.
std::vector<std::string> name_suggestions(const Json& catalog, const std::string& name);

}  // namespace vuo
