#include "kernel/engine/guide_picture.h"

#include <cstdint>
#include <limits>

#include "kernel/engine/access.h"
#include "kernel/files/file_link.h"

namespace vuo {

// A whole number in the signed 64-bit range; anything else counts as 0.
static std::int64_t sensitivity_level(const Document& file) {
    if (!file.data.is_object()) return 0;
    auto it = file.data.find("sensitivity");
    if (it == file.data.end()) return 0;
    if (it->is_number_unsigned()) {
        auto u = it->get<std::uint64_t>();
        return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? 0 : static_cast<std::int64_t>(u);
    }
    if (it->is_number_integer()) return it->get<std::int64_t>();
    return 0;
}

static Json text_or_null(const Document& doc, const char* name) {
    auto t = doc_str(doc, name);
    return t ? Json(*t) : Json(nullptr);
}

std::optional<Json> guide_picture_entry(const Context& ctx, const Document& attachment) {
    auto file_id = doc_str(attachment, "file");
    if (!file_id) return std::nullopt;
    // Read as the viewer: a guide shared across organisations must not hand out links to files the viewer
    // could not open itself.
    auto file = get_doc(ctx, "files", *file_id);
    if (!file) return std::nullopt;
    if (attachment.org && file->org != attachment.org) return std::nullopt;
    if (sensitivity_level(*file) > ctx.actor.clearance && !ctx.actor.superadmin && !ctx.actor.system)
        return std::nullopt;
    auto ticket = make_file_link(ctx, file->id, "dl", 600, Json::object());
    if (!ticket) return std::nullopt;
    Json entry = Json::object();
    entry["caption"] = text_or_null(attachment, "caption");
    entry["file"] = file->id;
    entry["id"] = attachment.id;
    entry["link"] = "/dl/" + *ticket;
    entry["mime"] = text_or_null(*file, "mime");
    entry["name"] = text_or_null(*file, "name");
    return entry;
}

}  // namespace vuo
