#pragma once
// The labeling commands: the next task from the queue, a project's progress, review requests over a
// source's features, the label export, and the project cards of the labeling screens.
#include <cstdint>
#include <string>
#include <vector>

#include "kernel/context.h"
#include "kernel/document.h"
#include "kernel/error.h"
#include "kernel/json.h"
#include "kernel/registry/registry.h"

namespace vuo {

// annotation.next_task, annotation.progress, annotation.request_review and annotation.export, in that order.
void register_annotation_commands(Registry& reg);

Result<Json> next_task(const Context& ctx, const Json& args);
// True when `a` comes before `b` in the queue: high before normal before low, a due date before none and
// the earlier one first, then the older task.
bool task_urgency_order(const Document& a, const Document& b);

Result<Json> project_progress(const Context& ctx, const Json& args);
// The distinct items that carry an approved label of the project.
Result<std::int64_t> count_labelled_items(Engine& engine, const Document& project);

Result<Json> export_labels(const Context& ctx, const Json& args);
Result<std::string> labels_csv(const std::vector<Document>& labels);
Json label_features(const std::vector<Document>& labels);

// class_count, member_count, completed and picture_name of a project's card.
Json project_card(Engine& engine, const Document& project);

// One task for each feature of a source that matches the filter: {"created": n, "tasks": [ids]}.
Result<Json> request_review(const Context& ctx, const Json& args);
// A text as it is, any other value as its compact JSON.
std::string plain_value_text(const Json& value);

}  // namespace vuo
