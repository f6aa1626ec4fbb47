/*
 * Puts the models part of the program into the registry: its resources, job kinds, commands and
 * the start hook that fills in the built-in architectures. The pieces come ready-made from builder
 * functions and are only handed over here, except the import command, which is put together in
 * place.
 */
#include "kernel/context.h"
#include "modules/models/bundle.h"
#include "modules/models/detector_train.h"
#include "modules/models/image_job.h"
#include "modules/models/params.h"
#include "modules/models/pixel_job.h"
#include "modules/models/resources.h"
#include "modules/models/score_job.h"
#include "modules/models/train_job.h"
#include "modules/models/validation.h"
#include "modules/register_modules.h"

namespace vuo {

Command import_model_command() {
    Command c = new_command("models.import", "Import a model", [](const Context& ctx, const Json& args) {
        auto file = args.is_object() ? args.find("file") : args.end();
        // A `file` that is missing or not text goes on as an empty string, which leaves the answer
        // to `import_model_bundle`. The object test is repeated so that `file` is read only when
        // it came from a real lookup.
        return import_model_bundle(ctx, args.is_object() && file != args.end() && file->is_string()
                                            ? file->get<std::string>()
                                            : std::string());
    });
    c = command_help(std::move(c), "Makes a model from a stored model bundle file.");
    c = command_args(std::move(c), {field_help(required(file_field("file")), "The model bundle (.vuomodel.json)")});
    return command_permission(std::move(c), "models:write");
}

void describe_model_commands(Registry& reg) {
    add_resource(reg, architectures_resource());
    add_resource(reg, models_resource());
    add_resource(reg, validation_sets_resource());
    add_resource(reg, validation_versions_resource());
    add_resource(reg, validation_runs_resource());
    // Can run at each start: it creates only kinds that are not stored yet and updates only those
    // whose schema differs.
    on_start(reg, "architectures.defaults", install_builtin_architectures, {"architectures"});
    add_job_kind(reg, train_job_kind());
    add_job_kind(reg, infer_job_kind());
    add_job_kind(reg, validate_job_kind());
    add_job_kind(reg, infer_picture_job_kind());
    add_job_kind(reg, detector_train_job_kind());
    add_job_kind(reg, pixel_train_job_kind());
    add_job_kind(reg, pixel_classify_job_kind());
    add_command(reg, sandbox_command());
    add_command(reg, import_model_command());
}

}  // namespace vuo
