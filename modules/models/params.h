#pragma once
// The kinds of model compiled into the program, their install at engine open, and the check that holds a
// model's settings against its kind's parameter schema.
#include <optional>
#include <string>
#include <vector>

#include "kernel/context.h"
#include "kernel/error.h"
#include "kernel/json.h"

namespace vuo {

// One built-in kind as the install writes it (plus `builtin` true).
struct ArchitectureRecord {
    std::string name;
    std::string title;
    std::string task;
    std::string description;
    bool needs_target = false;
    bool trainable = false;
    Json param_schema = Json::array();
};

// A setting description: {"help", "kind", "name"}; callers add default, min, max, required and values.
Json schema_field(const std::string& name, const std::string& kind, const std::string& help);

// The nine built-in kinds in their fixed order, built afresh on every call.
std::vector<ArchitectureRecord> builtin_architectures();
// The six settings every picture model appends to its own: family, model_type, the three pixel sizes, label_map.
Json gsd_param_fields();

// Creates the missing built-ins and puts back the schema (with its description) of any whose stored schema
// differs from the table; nothing else of a stored kind is touched. The first failure is returned.
Result<void> install_builtin_architectures(const Context& ctx);

// The settings completed with defaults and in their stored number forms, or the invalid error that names
// the first setting at fault. Reads nothing else.
Result<Json> check_model_params(const Json& schema, const Json& given);

// The pixel sizes must fit together and every category of the label map must be readable by the caller.
Result<void> check_gsd_and_label_map(const Context& ctx, const Json& settings);

// The warning a picture job adds when the picture's pixel size lies outside the model's range.
std::optional<std::string> gsd_mismatch_warning(const Json& settings, double pixel_size_m);

}  // namespace vuo
