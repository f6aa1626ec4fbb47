#include "modules/annotation/projects.h"
#include "modules/register_modules.h"

namespace vuo {

void register_annotation(Registry& reg) {
    add_resource(reg, register_labeling_projects());
    // Labels, manual tasks and the labeling commands follow with their own work.
}

}  // namespace vuo
