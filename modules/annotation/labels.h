#pragma once
// Labels: one class, usually with a shape, in a labeling project. They are checked against the project's
// classes, go through review when the project asks for it, and each approved label is kept as exactly one
// feature of the project's target source.
#include <optional>
#include <string>
#include <vector>

#include "kernel/context.h"
#include "kernel/document.h"
#include "kernel/error.h"
#include "kernel/json.h"
#include "kernel/registry/registry.h"

namespace vuo {

Resource labels_resource();

// before_create: the project must take labels; the label is checked, gets its author and status, and an
// approved one its feature at once.
Result<void> prepare_new_label(const Context& ctx, NewDoc& label);
// after_create and after_update: the feature follows the status, then the project's figures are recounted.
Result<void> sync_label_feature(const Context& ctx, const Document& label, bool created);
// before_update: no move to another project; a content change is checked again and goes back to review.
Result<void> prepare_label_change(const Context& ctx, const Document& stored, Json& change);
// after_delete: the feature goes and the figures are recounted, while the project exists.
Result<void> drop_label_feature(const Context& ctx, const Document& label);

Result<Json> approve_label(const Context& ctx, const Document& label, const Json& args);
Result<Json> reject_label(const Context& ctx, const Document& label, const Json& args);

// The label's project, or none when it no longer exists.
Result<std::optional<Document>> load_label_project(const Context& ctx, const Document& label);
// The class, geometry and confidence of a label's data against its project.
Result<void> check_label(const Document& project, const Json& label);
// The shape of the first class whose trimmed name is `name`, or none.
std::optional<std::string> class_shape(const Document& project, const std::string& name);
// The text names of the project's classes, as stored, in list order.
std::vector<std::string> class_names(const Document& project);
bool is_area_class(const std::string& name, const Json& label_class);

// Rewrites the current feature, or makes one when there is none or it has gone; gives the feature's id.
Result<std::string> write_label_feature(const Context& ctx, const Document& project, const std::string& label_id,
                                        const Json& label, const std::optional<std::string>& current);
Result<void> remove_label_feature(const Context& ctx, const Document& label);
// Writes `feature` (or its removal) straight into the label's row: no hooks, history or event.
Result<void> store_label_feature_id(Engine& engine, const Document& label, const std::optional<std::string>& feature);
// Sets status, reviewer and note as the system for the label's organisation; the label as the caller sees it.
Result<Json> review_label(const Context& ctx, const Document& label, const std::string& status,
                          const std::optional<std::string>& note);

}  // namespace vuo
