#include "kernel/context.h"
#include "modules/models/params.h"
#include "modules/models/resources.h"
#include "modules/register_modules.h"

namespace vuo {

void describe_model_commands(Registry& reg) {
    add_resource(reg, architectures_resource());
    add_resource(reg, models_resource());
    // validation_sets, validation_versions and validation_runs come here.
    on_start(reg, "architectures.defaults", install_builtin_architectures);
    // The job kinds and commands of the model area follow in their fixed order.
}

}  // namespace vuo
