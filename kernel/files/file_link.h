#pragma once
// Download links: a one-time ticket kept in kv under the route and the ticket's digest.
#include <cstdint>
#include <string>

#include "kernel/context.h"
#include "kernel/error.h"
#include "kernel/json.h"

namespace vuo {

// The caller must be allowed to read the file (get_doc's Error otherwise). The stored value is `extra`
// (when an object) with "file" and "org" set; the lifetime is kept within 10 to 3600 seconds. Answers the
// ticket, which is not stored anywhere: the key is "<route>:" and its SHA-256 in hexadecimal.
Result<std::string> make_file_link(const Context& ctx, const std::string& file_id, const std::string& route,
                                   std::int64_t lifetime_seconds, const Json& extra);

// The kv key of a ticket for a route.
std::string file_link_key(const std::string& route, const std::string& ticket);

}  // namespace vuo
