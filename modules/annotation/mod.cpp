#include "modules/annotation/labels.h"
#include "modules/annotation/projects.h"
#include "modules/register_modules.h"

namespace vuo {

void register_annotation(Registry& reg) {
    add_resource(reg, register_labeling_projects());
    add_resource(reg, labels_resource());
    // Manual tasks and the labeling commands follow with their own work.
}

}  // namespace vuo
