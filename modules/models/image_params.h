#pragma once
// The settings of ONNX picture models: their built-in kind with its parameter schema.
#include "modules/models/params.h"

namespace vuo {

// The built-in kind `image_onnx`: seventeen own settings, then the picture-model settings.
ArchitectureRecord image_model_param_schema();

}  // namespace vuo
