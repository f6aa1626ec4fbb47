#pragma once
// The rules of sources, map servers and import presets that field declarations cannot say, and the refusal
// to delete the countries and the built-in categories.
#include <optional>
#include <string>
#include <string_view>

#include "kernel/document.h"
#include "kernel/error.h"
#include "kernel/json.h"
#include "kernel/registry/registry.h"

namespace vuo {

// "#" and 3, 6 or 8 hexadecimal digits: the colours of styles and categories.
bool is_style_colour(std::string_view text);
// An absolute http or https address; the messages begin with `label`.
Result<void> check_web_address(const std::string& address, const std::string& label);
Result<void> check_source_settings(const Json& data);
Result<void> check_map_server(const Json& data);
// Absent (none) counts as missing.
Result<void> check_mapping(const Json* mapping);
// Escaped braces of a pasted tile template become plain braces in `url`.
void unescape_url_braces(Json& data);
// The stored data with each changed field laid over it whole; a null stays a null. Only for checking.
Json merged_data(const Document& stored, const Json& changes);
// forbidden "<what>, are part of Vuo Zurur and cannot be deleted" unless allowed.
Result<void> refuse_builtin_delete(bool allowed, const std::string& what);

// Appends the hooks above to sources, map_servers, mapping_presets, countries and categories, in that order.
void attach_source_checks(Registry& reg);

}  // namespace vuo
