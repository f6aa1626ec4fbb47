/*
 * Puts the maps module together: register_maps hands the registry to one step after another. The
 * workspaces resource goes in first, followed by the browse and colleagues commands, then feeds,
 * events, stories, comments, catalog, previews and public links.
 */
#include "kernel/browse/browse.h"
#include "modules/maps/catalog.h"
#include "modules/maps/maps.h"
#include "modules/register_modules.h"

namespace vuo {

namespace {

Command browse_maps_command() {
    BrowseSpec spec;
    spec.kind = "workspaces";
    spec.shared_with_field = "shared_with";
    // The lambda ignores the context because map_card_extra needs nothing but the document to
    // count its layers.
    spec.card = [](const Context&, const Document& map) { return map_card_extra(map); };
    spec.sharing_field = "sharing";
    return browse_command("maps.browse", "Browse maps",
                          "Map cards for the maps screen: the owner's name, layer count, how many people it is shared "
                          "with and whether you starred it. Default: active maps, newest first.",
                          std::string("maps:read"), std::move(spec));
}

}  // namespace

// The order is part of the registry: later steps extend what the earlier ones declared.
void register_maps(Registry& reg) {
    add_resource(reg, register_workspaces());
    add_command(reg, browse_maps_command());
    add_command(reg, colleagues_command("maps.colleagues", "People to open a map to", std::string("maps:read")));
    register_live_feeds(reg);
    register_world_events(reg);
    register_stories(reg);
    register_map_comments(reg);
    register_map_catalog(reg);
    register_map_preview(reg);
    register_public_maps(reg);
}

}  // namespace vuo
