#pragma once
// The `models` and `architectures` kinds: their declarations, the hooks that keep a model consistent with
// its kind, and the model actions that queue work.
#include <string>

#include "kernel/context.h"
#include "kernel/document.h"
#include "kernel/engine/engine.h"
#include "kernel/error.h"
#include "kernel/json.h"
#include "kernel/registry/registry.h"

namespace vuo {

Resource architectures_resource();
Resource models_resource();
// "models.import": a stored bundle file becomes a new model.
Command import_model_command();

// By id, else the oldest kind of that name; invalid "there is no kind of model called `<text>`. ..." otherwise.
Result<Document> resolve_architecture(Engine& engine, const Json& value);
// The schema check, the checks by kind, then the pixel sizes and label map: the settings as they are stored.
Result<Json> check_model_settings(const Context& ctx, const Json& architecture, const Json& settings);

Result<void> check_new_model(const Context& ctx, NewDoc& doc);
Result<void> check_model_change(const Context& ctx, const Document& stored, Json& change);

// Queues the job with the non-null arguments and the model's id, titled "<prefix> <name>"; answers the job
// as the API shows it. Writes nothing on the model.
Result<Json> start_model_job(const Context& ctx, const std::string& job_kind, const std::string& title_prefix,
                             const Document& model, const Json& args);

Result<Json> train_model_action(const Context& ctx, const Document& model, const Json& args);
Result<Json> infer_model_action(const Context& ctx, const Document& model, const Json& args);
Result<Json> validate_model_action(const Context& ctx, const Document& model, const Json& args);

}  // namespace vuo
