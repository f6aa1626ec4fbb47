#include "kernel/files/file_link.h"

#include <algorithm>

#include "kernel/accounts/secrets.h"
#include "kernel/engine/access.h"
#include "kernel/engine/engine.h"

namespace vuo {

std::string file_link_key(const std::string& route, const std::string& ticket) {
    return route + ":" + sha256_hex(ticket);
}

Result<std::string> make_file_link(const Context& ctx, const std::string& file_id, const std::string& route,
                                   std::int64_t lifetime_seconds, const Json& extra) {
    auto file = get_doc(ctx, "files", file_id);
    if (!file) return file.error();
    Json value = extra.is_object() ? extra : Json::object();
    value["file"] = file->id;
    value["org"] = file->org ? Json(*file->org) : Json(nullptr);
    auto text = encode_json(value);
    if (!text) return text.error();
    std::string ticket = new_token();
    if (auto r = kv_set(*ctx.engine->db, file_link_key(route, ticket), *text, std::clamp<std::int64_t>(lifetime_seconds, 10, 3600));
        !r)
        return r.error();
    return ticket;
}

}  // namespace vuo
