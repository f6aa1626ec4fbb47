#pragma once
// Download links: a one-time ticket kept in kv under the route and the ticket's digest.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "kernel/context.h"
#include "kernel/document.h"
#include "kernel/error.h"
#include "kernel/json.h"

namespace vuo {

struct Engine;

// The caller must be allowed to read the file (get_doc's Error otherwise). The stored value is `extra`
// (when an object) with "file" and "org" set; the lifetime is kept within 10 to 3600 seconds. Answers the
// ticket, which is not stored anywhere: the key is "<route>:" and its SHA-256 in hexadecimal.
Result<std::string> make_file_link(const Context& ctx, const std::string& file_id, const std::string& route,
                                   std::int64_t lifetime_seconds, const Json& extra);
// make_file_link for route "dl" without extra values.
Result<std::string> make_download_link(const Context& ctx, const std::string& file_id, std::int64_t lifetime_seconds);

// The kv key of a ticket for a route.
std::string file_link_key(const std::string& route, const std::string& ticket);

struct FileLink {
    Document file;
    std::filesystem::path blob;
    Json stored;  // the object kept with the ticket
};

// The live ticket's file, loaded without any permission check: whoever holds the ticket may read it.
// Nothing when the ticket is unknown or expired, its "file" is not a text, or the file is gone; invalid
// "bad JSON: ..." when the kept value cannot be read.
Result<std::optional<FileLink>> resolve_file_link(Engine& engine, const std::string& route, const std::string& ticket);

}  // namespace vuo
