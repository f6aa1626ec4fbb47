/*
 * Runs every module's registration against one registry, in the order of the table. The position
 * in the table is also the step number, so moving or inserting an entry renumbers those after it.
 */
#include "modules/register_modules.h"

namespace vuo {

void register_modules(Registry& reg) {
    using Step = void (*)(Registry&);
    static const Step steps[] = {
        register_organizations,
        register_invitations,
        register_password_reset,
        register_signup,
        register_mfa,
        register_sso,
        register_system_settings,
        register_credits,
        register_notify,
        register_sources,
        register_files_directory,
        register_ingestion,
        register_place,
        register_shapes,
        register_geo,
        register_raster_index,
        register_geo_process,
        register_overviews,
        register_compute,
        describe_model_commands,
        describe_amd_commands,
        register_listings,
        register_acquisition,
        register_annotation,
        register_targets,
        register_rfis,
        register_maps,
        register_media,
        register_reports,
        register_workflows,
        register_spaces,
        register_scheduler,
        register_assistant,
    };
    // The number is set before the call, so that it is in place while the module registers.
    // Counting starts at 1: organizations is 1 and assistant is 33.
    int n = 0;
    for (Step step : steps) {
        reg.step = ++n;
        step(reg);
    }
}

}  // namespace vuo
