#include "kernel/builtin/builtin.h"

namespace vuo {

void register_builtins(Registry& reg) {
    add_group(reg, "access", "People & access");
    add_group(reg, "data", "Data");
    add_group(reg, "acquisition", "Acquisition");
    add_group(reg, "labeling", "Labeling");
    add_group(reg, "ai", "AI & models");
    add_group(reg, "maps", "Maps & media");
    add_group(reg, "reports", "Reports & workflows");
    add_group(reg, "assistant", "Assistant");
    add_group(reg, "system", "System");
}

}  // namespace vuo
