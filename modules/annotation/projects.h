#pragma once
// Labeling projects: their declaration, the checks of their classes and picture, the source made for their
// approved labels, and the label counts by a field.
#include <string>

#include "kernel/actor.h"
#include "kernel/context.h"
#include "kernel/document.h"
#include "kernel/error.h"
#include "kernel/json.h"
#include "kernel/registry/registry.h"

namespace vuo {

Resource register_labeling_projects();

// before_create: members, classes, source, picture and category checked; the labels source made.
Result<void> prepare_new_project(const Context& ctx, NewDoc& doc);
// before_update: the same checks on the change; a class that still has labels cannot be removed.
Result<void> check_project_change(const Context& ctx, const Document& before, Json& change);

// 1 to 50 classes, each {name, shape, color?, description?, role?} with a name unique regardless of case.
Result<void> check_label_classes(const Json* classes);
// A non-empty text must be the id of a stored file the caller may read.
Result<void> check_project_picture(const Context& ctx, const Json* picture);
// True for "#" and 3 or 6 hexadecimal digits.
bool is_colour_text(std::string_view text);

// after_delete: the project's labels, then its manual tasks, 500 at a time through their own deletes.
Result<void> remove_project_children(const Context& ctx, const Document& project);
// The handler of complete ("done") and reopen ("active"): {"status": the new status}.
Result<Json> set_project_status(const Context& ctx, const Document& project, const std::string& status);
// Recounts the project's labels by status and by class into its `stats`.
Result<void> refresh_project_stats(const Context& ctx, const Document& project);

// May do what is otherwise left to the person concerned: a superadmin, the system, or a holder of the
// pattern "*" itself (a pattern that merely grants the same permission does not count).
bool is_owner(const Actor& actor);

// Documents of `kind` in the project's organisation whose `project` is the project, grouped by `field`:
// value to count, "unknown" for those without a value.
Result<Json> count_labels_by(const Context& ctx, const std::string& kind, const Document& project,
                             const std::string& field);

}  // namespace vuo
