#pragma once
// The JSON descriptions of what a caller may use, and the catalogue that gathers them. Built anew on every
// call: the registry does not change after open, so the same context always gets the same document.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/context.h"
#include "kernel/json.h"
#include "kernel/registry/registry.h"

namespace vuo {

inline constexpr const char* kAppName = "Vuo Zurur";
inline constexpr const char* kAppVersion = "0.2.0";

Json describe_field(const Field& field);
Json describe_action(const Action& action, const std::string& resource, const Context& ctx);
Json describe_resource(const Resource& resource, const Context& ctx);
Json describe_command(const Command& command, const Context& ctx);

// Resources the caller may see, commands it may run and job kinds it may start, each in name order; every
// group in registration order.
Json catalog_json(const Registry& reg, const Context& ctx);
Json catalog_for(const Context& ctx);
// The entry named `name` in the catalogue's "resources" or "commands", exactly as catalog_json would hold it,
// without describing all the others; none when the caller may not see it, it does not exist or the section
// is another.
std::optional<Json> catalog_entry(const Registry& reg, const Context& ctx, std::string_view section,
                                  std::string_view name);

// The catalogue as the plain text catalog_text gives, written straight from the registry: what catalog_json
// holds for this caller, without building it.
std::string catalog_text_of(const Registry& reg, const Context& ctx);

// For field descriptions: each writable name, with "*" when required; other shapes are skipped.
std::vector<std::string> writable_field_names(const Json& fields);

}  // namespace vuo
