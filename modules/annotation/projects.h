#pragma once
// Labeling projects: their declaration, the checks of their classes and picture, the source made for their
// approved labels, and the label counts by a field.
#include <string>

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

// Documents of `kind` in the project's organisation whose `project` is the project, grouped by `field`:
// value to count, "unknown" for those without a value.
Result<Json> count_labels_by(const Context& ctx, const std::string& kind, const Document& project,
                             const std::string& field);

}  // namespace vuo
