#include "kernel/context.h"
#include "modules/models/params.h"
#include "modules/models/pixel_job.h"
#include "modules/models/resources.h"
#include "modules/models/train_job.h"
#include "modules/models/validation.h"
#include "modules/register_modules.h"

namespace vuo {

void describe_model_commands(Registry& reg) {
    add_resource(reg, architectures_resource());
    add_resource(reg, models_resource());
    add_resource(reg, validation_sets_resource());
    add_resource(reg, validation_versions_resource());
    add_resource(reg, validation_runs_resource());
    on_start(reg, "architectures.defaults", install_builtin_architectures);
    add_job_kind(reg, train_job_kind());
    // The other job kinds and commands of the model area follow in their fixed order.
    add_job_kind(reg, pixel_train_job_kind());
    add_job_kind(reg, pixel_classify_job_kind());
}

}  // namespace vuo
