/*
 * Makes short-lived tickets for stored files and turns a ticket back into its file. Making a link
 * checks the caller's access through get_doc, then keeps a JSON record in kv; resolving rebuilds
 * the same key, reads the record and loads the file by the id in it. The route is part of the key,
 * so a ticket made for one route finds nothing under another.
 */
#include "kernel/files/file_link.h"

#include <algorithm>

#include "kernel/accounts/secrets.h"
#include "kernel/engine/access.h"
#include "kernel/engine/engine.h"
#include "kernel/files/file_store.h"
#include "kernel/validate/json_depth.h"

namespace vuo {

std::string file_link_key(const std::string& route, const std::string& ticket) {
    return route + ":" + sha256_hex(ticket);
}

Result<std::string> make_file_link(const Context& ctx, const std::string& file_id, const std::string& route,
                                   std::int64_t lifetime_seconds, const Json& extra) {
    auto file = get_doc(ctx, "files", file_id);
    if (!file) return file.error();
    Json value = extra.is_object() ? extra : Json::object();
    // Set after the copy, so values under "file" or "org" in `extra` cannot replace the checked
    // file's own.
    value["file"] = file->id;
    value["org"] = file->org ? Json(*file->org) : Json(nullptr);
    auto text = encode_json(value);
    if (!text) return text.error();
    std::string ticket = new_token();
    // A lifetime of 5 is kept as 10 seconds, and one of 86400 as 3600.
    if (auto r = kv_set(*ctx.engine->db, file_link_key(route, ticket), *text, std::clamp<std::int64_t>(lifetime_seconds, 10, 3600));
        !r)
        return r.error();
    return ticket;
}

Result<std::string> make_download_link(const Context& ctx, const std::string& file_id, std::int64_t lifetime_seconds) {
    return make_file_link(ctx, file_id, "dl", lifetime_seconds, Json::object());
}

Result<std::optional<FileLink>> resolve_file_link(Engine& engine, const std::string& route, const std::string& ticket) {
    auto kept = kv_get(*engine.db, file_link_key(route, ticket));
    if (!kept) return kept.error();
    if (!*kept) return std::optional<FileLink>{};
    auto read = read_outside_json(**kept, "a download link's record is not valid JSON");
    if (!read) return json_error(read.error().message);
    Json stored = std::move(*read);
    std::string id;
    if (stored.is_object()) {
        auto it = stored.find("file");
        if (it != stored.end() && it->is_string()) id = it->get<std::string>();
    }
    if (id.empty()) return std::optional<FileLink>{};
    auto file = load_doc(engine, "files", id);
    if (!file) return file.error();
    if (!*file) return std::optional<FileLink>{};
    // Needs the document's id, so it comes before the document is moved into the answer.
    std::filesystem::path blob = blob_path(engine.config, (*file)->id);
    return std::optional<FileLink>(FileLink{std::move(**file), std::move(blob), std::move(stored)});
}

}  // namespace vuo
