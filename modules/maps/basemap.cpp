/*
 * Decides which map server is drawn behind a saved map. check_basemap guards the value when it is
 * stored, using the saver's rights; resolve_basemap picks the server when the map is shown, going
 * by organisation and on/off state instead. It tries the named server first and then the defaults,
 * and both routes end in basemap_choice, so the answer has one shape.
 */
#include "modules/maps/basemap.h"

#include <limits>

#include "kernel/db/database.h"
#include "kernel/engine/access.h"
#include "kernel/engine/engine.h"

namespace vuo {

namespace {

Json text_or_null(const Document& server, const char* key) {
    auto it = server.data.find(key);
    if (it == server.data.end() || !it->is_string()) return nullptr;
    return *it;
}

// Fractions and numbers stored as floating point give null, as do unsigned values too large for a
// signed 64-bit integer, which the conversion below could not hold.
Json whole_or_null(const Document& server, const char* key) {
    auto it = server.data.find(key);
    if (it == server.data.end() || !it->is_number_integer()) return nullptr;
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
        return nullptr;
    return it->get<std::int64_t>();
}

Json basemap_choice(const Document& server) {
    return Json{{"id", server.id},
                {"name", text_or_null(server, "name")},
                {"kind", text_or_null(server, "kind")},
                {"url", text_or_null(server, "url")},
                {"layers", text_or_null(server, "layers")},
                {"attribution", text_or_null(server, "attribution")},
                {"min_zoom", whole_or_null(server, "min_zoom")},
                {"max_zoom", whole_or_null(server, "max_zoom")}};
}

// Only a stored false switches a server off; a missing or non-boolean value leaves it on.
bool switched_off(const Document& server) {
    auto it = server.data.find("enabled");
    return it != server.data.end() && it->is_boolean() && !it->get<bool>();
}

bool usable_for(const Document& server, const Document& map) {
    return !switched_off(server) && (!server.org || server.org == map.org);
}

// The map's own organisation's default servers and the shared ones, oldest first: what other tenants hold
// never pushes them out of the look.
std::optional<Document> default_basemap(Engine& engine, const Document& map) {
    // Switched-off servers are not filtered here but in the loop below, so they too count towards
    // the row limit. The rowid settles ties between equal creation times.
    const std::string sql = std::string("SELECT ") + kDocColumns +
                            " FROM docs WHERE kind = 'map_servers' AND json_extract(data, '$.basemap') = 1"
                            " AND (org IS NULL OR org = ?1) ORDER BY created_at ASC, rowid ASC LIMIT ?2";
    // In SQL nothing equals NULL, so a map without an organisation gets only the shared servers.
    SqlValue org = map.org ? SqlValue(*map.org) : SqlValue(std::monostate{});
    auto rows = db_query_docs(*engine.db, sql, {org, kMaxDefaultBasemaps});
    if (!rows) return std::nullopt;
    for (auto& server : *rows)
        if (usable_for(server, map)) return std::move(server);
    return std::nullopt;
}

}  // namespace

Result<void> check_basemap(const Context& ctx, const Json& basemap) {
    // Throws if the value is not text, so the caller must have checked that.
    const std::string& id = basemap.get_ref<const std::string&>();
    if (id == "none") return {};
    if (id.empty() || !get_doc(ctx, "map_servers", id)) return invalid("you cannot use that background map");
    return {};
}

std::optional<Json> resolve_basemap(const Context& ctx, const Document& map) {
    auto named = map.data.find("basemap");
    if (named != map.data.end() && named->is_string()) {
        const std::string& id = named->get_ref<const std::string&>();
        // An explicit "none" ends here, so it never falls through to a default background.
        if (id == "none") return std::nullopt;
        auto server = load_doc(*ctx.engine, "map_servers", id);
        // load_doc is given no caller, so usable_for is what keeps out another organisation's
        // server.
        if (server && *server && usable_for(**server, map)) return basemap_choice(**server);
    }
    auto fallback = default_basemap(*ctx.engine, map);
    if (!fallback) return std::nullopt;
    return basemap_choice(*fallback);
}

}  // namespace vuo
