/*
 * Makes a short-lived download link for a listing's cover, or answers nothing when a check fails.
 * listing_cover first decides whether the viewer may see the listing, then loads the file and
 * tests its organisation, type, size and sensitivity. The ticket comes last, so a refused cover
 * leaves none behind.
 */
#include <array>
#include <limits>

#include "kernel/context.h"
#include "kernel/json_members.h"
#include "kernel/db/database.h"
#include "kernel/engine/engine.h"
#include "kernel/files/file_link.h"
#include "kernel/text.h"
#include "modules/marketplace/marketplace.h"

namespace vuo {

namespace {

// 2 MiB; a file of exactly this size passes.
constexpr std::int64_t kMaxCoverBytes = 2097152;
constexpr std::int64_t kCoverLinkSeconds = 600;

bool web_picture(const Json& data) {
    static const std::array<const char*, 4> kTypes = {"image/jpeg", "image/webp", "image/png", "image/gif"};
    auto mime = data.find("mime");
    if (mime == data.end() || !mime->is_string()) return false;
    const std::string lowered = ascii_lower(mime->get_ref<const std::string&>());
    for (const char* type : kTypes)
        if (lowered == type) return true;
    return false;
}

}  // namespace

std::optional<std::string> listing_cover(const Context& ctx, const Document& listing,
                                         const std::optional<std::string>& viewer_org) {
    // Both organisations must be set and equal; two missing ones do not make an owner.
    const bool owner = viewer_org && listing.org && *viewer_org == *listing.org;
    if (!owner) {
        auto visibility = listing.data.find("visibility");
        if (visibility == listing.data.end() || *visibility != "public") return std::nullopt;
    }
    auto cover = listing.data.find("cover");
    if (cover == listing.data.end() || !cover->is_string() || cover->get_ref<const std::string&>().empty())
        return std::nullopt;
    const std::string cover_id = cover->get<std::string>();
    // load_doc gets the engine and not the viewer's context, so the tests below decide which file
    // may be linked.
    auto file = load_doc(*ctx.engine, "files", cover_id);
    if (!file || !*file) return std::nullopt;
    const Document& stored = **file;
    if (stored.org != listing.org) return std::nullopt;
    if (!web_picture(stored.data)) return std::nullopt;
    auto size = json_whole_member(stored.data, "size");
    if (!size || *size < 0 || *size > kMaxCoverBytes) return std::nullopt;
    // A level other than 0 needs an owner with enough clearance: at level 2, clearance 1 gets
    // nothing and clearance 2 goes on to the ticket.
    if (auto level = json_whole_member(stored.data, "sensitivity"); level && *level != 0)
        if (!owner || ctx.actor.clearance < *level) return std::nullopt;
    // The file store's own ticket writer: it keeps only the ticket's digest.
    auto ticket = make_file_link(system_for(ctx, listing.org, std::nullopt), cover_id, "dl", kCoverLinkSeconds,
                                 Json::object());
    if (!ticket) return std::nullopt;
    return "/dl/" + *ticket;
}

}  // namespace vuo
