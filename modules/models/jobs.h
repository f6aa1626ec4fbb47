#pragma once
// What every model action and model job reads before it works: the job's payload, the model's switch, the
// model's kind, and a free name for a new model. They hold the words people see when a model job cannot start.
#include <string>

#include "kernel/context.h"
#include "kernel/document.h"
#include "kernel/error.h"
#include "kernel/json.h"

namespace vuo {

// The job's `payload`, or null.
Json job_payload(const Document& job);
// The entry when it is a text (an empty one too), else invalid "the job needs a `<name>`".
Result<std::string> payload_text(const Json& payload, const std::string& name);
// What a model job starts from: its owner's context, its payload and the switched-on model it names.
struct ModelJobStart {
    Context owner;
    Json payload;
    Document model;
};
// The job's owner (`job_owner_context`), its payload and its `model` read as that owner, checked to be on.
Result<ModelJobStart> start_model_job_run(const JobContext& job);
// invalid "This model is switched off. ..." when `state` is exactly "inactive".
Result<void> check_model_active(const Document& model);
// The `architectures` document the model names, with no permission check; not_found "the kind of this model
// no longer exists" when there is none.
Result<Document> load_model_architecture(const Context& ctx, const Document& model);
// The name trimmed and cut to 188 characters, else the first of "<name> (2)" .. "<name> (999)" that no model
// of the caller's organisation has; conflict "too many models have this name. Choose another name" after that.
Result<std::string> unique_model_name(const Context& ctx, const std::string& name);

}  // namespace vuo
