#include "modules/register_modules.h"

#include "modules/amd/profile.h"
#include "modules/amd/resource.h"
#include "modules/amd/run.h"

namespace vuo {

// Auto model search: the runs, the job that searches, and the profile of a source's columns.
void describe_amd_commands(Registry& reg) {
    add_resource(reg, amd_runs_resource());
    add_job_kind(reg, amd_run_job_kind());
    add_command(reg, suggest_command());
}

}  // namespace vuo
