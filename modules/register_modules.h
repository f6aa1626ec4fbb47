#pragma once
// Every module registers here, in one fixed order: the order of start hooks, listeners, ticks and
// groups, and of the hooks that modules add to one another's resources, follows from it.
#include "kernel/registry/registry.h"

namespace vuo {

void register_organizations(Registry& reg);
void register_invitations(Registry& reg);
void register_password_reset(Registry& reg);
void register_signup(Registry& reg);
void register_mfa(Registry& reg);
void register_sso(Registry& reg);
void register_system_settings(Registry& reg);
void register_credits(Registry& reg);
void register_notify(Registry& reg);
void register_sources(Registry& reg);
void register_files_directory(Registry& reg);
void register_ingestion(Registry& reg);
void register_place(Registry& reg);
void register_shapes(Registry& reg);
void register_geo(Registry& reg);
void register_raster_index(Registry& reg);
void register_geo_process(Registry& reg);
void register_overviews(Registry& reg);
void register_compute(Registry& reg);
void describe_model_commands(Registry& reg);
void describe_amd_commands(Registry& reg);
void register_listings(Registry& reg);
void register_acquisition(Registry& reg);
void register_annotation(Registry& reg);
void register_targets(Registry& reg);
void register_rfis(Registry& reg);
void register_maps(Registry& reg);
void register_media(Registry& reg);
void register_reports(Registry& reg);
void register_workflows(Registry& reg);
void register_spaces(Registry& reg);
void register_scheduler(Registry& reg);
void register_assistant(Registry& reg);

// Calls the 33 registrations in order, tagging what each adds with its step number.
void register_modules(Registry& reg);

}  // namespace vuo
