#include "modules/register_modules.h"
#include "modules/system/system.h"

namespace vuo {

// The whole module in its fixed order: kinds with their hooks, the three seeds, then the commands.
void register_system_settings(Registry& reg) {
    add_resource(reg, settings_resource());
    add_resource(reg, announcements_resource());
    add_resource(reg, sensitivity_levels_resource());
    add_resource(reg, pages_resource());
    add_resource(reg, contact_messages_resource());

    on_start(reg, "system.settings", seed_settings, {"settings"});
    on_start(reg, "system.sensitivity_levels", seed_sensitivity_levels, {"sensitivity_levels"});
    on_start(reg, "system.pages", seed_pages, {"pages"});

    register_system_commands(reg);
    register_system_overview(reg);
    register_help_command(reg);
    register_system_admin(reg);
    register_update_check(reg);
}

}  // namespace vuo
