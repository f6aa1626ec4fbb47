#pragma once
// Picture pixel classifiers: their built-in kind.
#include "modules/models/params.h"

namespace vuo {

// The built-in kind `pixel_classifier`: nine own settings, then the picture-model settings.
ArchitectureRecord pixel_classifier_architecture();

}  // namespace vuo
