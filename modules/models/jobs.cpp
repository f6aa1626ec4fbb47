/*
 * Gathers and checks what a model job needs before its work begins, and finds free names for
 * models. Starting a job runs through the owner's context, the payload, the model it names and
 * that model's state, and the first failure is returned as the error.
 */
#include "modules/models/jobs.h"

#include "kernel/db/database.h"
#include "kernel/engine/engine.h"
#include "kernel/engine/access.h"
#include "kernel/engine/list.h"
#include "kernel/jobs/job_context.h"
#include "kernel/text.h"

namespace vuo {

Json job_payload(const Document& job) {
    auto it = job.data.find("payload");
    return it == job.data.end() ? Json() : *it;
}

// A payload that is no object, a missing entry and an entry that is not text all give the same
// error.
Result<std::string> payload_text(const Json& payload, const std::string& name) {
    if (payload.is_object())
        if (auto it = payload.find(name); it != payload.end() && it->is_string()) return it->get<std::string>();
    return invalid("the job needs a `" + name + "`");
}

// Only the state "inactive" refuses; a model without a state passes.
Result<void> check_model_active(const Document& model) {
    if (doc_str(model, "state") == std::optional<std::string>("inactive"))
        return invalid("This model is switched off. Switch it on (set its state to active) and try again.");
    return {};
}

Result<ModelJobStart> start_model_job_run(const JobContext& job) {
    auto owner = job_owner_context(job);
    if (!owner) return owner.error();
    Json payload = job_payload(job.job);
    auto model_id = payload_text(payload, "model");
    if (!model_id) return model_id.error();
    // Read in the owner's context, which is also handed on in the result.
    auto model = get_doc(*owner, "models", *model_id);
    if (!model) return model.error();
    if (auto active = check_model_active(*model); !active) return active.error();
    return ModelJobStart{*owner, std::move(payload), std::move(*model)};
}

Result<Document> load_model_architecture(const Context& ctx, const Document& model) {
    auto found = load_doc(*ctx.engine, "architectures", doc_str(model, "architecture").value_or(""));
    if (!found) return found.error();
    // The lookup can succeed and still find nothing, so the error and the empty result are tested
    // apart.
    if (!*found) return not_found("the kind of this model no longer exists");
    return std::move(**found);
}

Result<std::string> unique_model_name(const Context& ctx, const std::string& name) {
    // Cutting to 188 code points leaves room for a suffix: " (999)" adds 6, so a name has at most
    // 194.
    const std::string base = first_code_points(trim_white(name), 188);
    // As the system, so names the caller may not see still count, but only within the caller's organisation.
    const Context system = as_system(ctx);
    // With "Roads" and "Roads (2)" taken, the third round returns "Roads (3)".
    for (int n = 1; n <= 999; ++n) {
        std::string candidate = n == 1 ? base : base + " (" + std::to_string(n) + ")";
        auto taken = find_first_doc(system, "models", "name", candidate);
        if (!taken) return taken.error();
        if (!*taken) return candidate;
    }
    return conflict("too many models have this name. Choose another name");
}

}  // namespace vuo
