/*
 * Adds the labeling module's parts to the registry it is given: the resources for projects, labels
 * and manual tasks first, then a colleagues command, a browse command described by a BrowseSpec,
 * and the module's remaining commands.
 */
#include "kernel/browse/browse.h"
#include "kernel/engine/engine.h"
#include "modules/annotation/commands.h"
#include "modules/annotation/labels.h"
#include "modules/annotation/projects.h"
#include "modules/annotation/tasks.h"
#include "modules/register_modules.h"

namespace vuo {

void register_annotation(Registry& reg) {
    add_resource(reg, register_labeling_projects());
    add_resource(reg, labels_resource());
    add_resource(reg, register_manual_tasks());
    add_command(reg, colleagues_command("annotation.colleagues", "People who made labeling projects",
                                        std::string("annotation:read")));
    BrowseSpec spec;
    spec.kind = "annotation_projects";
    spec.shared_with_field = "members";
    spec.card = [](const Context& ctx, const Document& project) { return project_card(*ctx.engine, project); };
    // Must stay the text that the project's complete action writes as its status. The spec is
    // moved into the command below, so it has to be filled in before that.
    spec.completed_state = "done";
    add_command(reg, browse_command("annotation.browse", "Browse labeling projects",
                                    "Project cards: the picture's file name, class and member counts, who made it and "
                                    "whether you starred it. States: active, completed, archived. Default: active "
                                    "projects, newest first.",
                                    std::string("annotation:read"), std::move(spec)));
    register_annotation_commands(reg);
}

}  // namespace vuo
