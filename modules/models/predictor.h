#pragma once
// The checks by kind that a model's settings pass after the schema check.
#include <string>

#include "kernel/context.h"
#include "kernel/error.h"
#include "kernel/json.h"

namespace vuo {

// By the kind's name: "model_file" needs its stored file and a public `url` when one is given; "remote"
// a public `url`; "image_onnx" settings the picture reader takes and a stored ONNX file that loads with
// them. Other names pass.
Result<void> check_architecture_settings(const Context& ctx, const std::string& architecture, const Json& params);
// The "image_onnx" branch of the check above.
Result<void> check_picture_model_file(const Context& ctx, const Json& params);

}  // namespace vuo
