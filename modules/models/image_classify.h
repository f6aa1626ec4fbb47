#pragma once
// The one answer of a classification run: the picture's footprint labelled with the class of the highest
// mean probability over all chips, with the five best classes beside it.
#include <string>

#include "kernel/error.h"
#include "kernel/json.h"
#include "modules/geo/geotiff.h"
#include "modules/models/image_chips.h"
#include "modules/models/image_params.h"

namespace vuo {

// {"geometry", "label", "properties": {"class", "picture", "score", "top"}}; invalid when no chip was added.
Result<Json> picture_class_feature(const Picture& picture, const PictureModelSettings& settings,
                                   const ClassScores& scores, const std::string& picture_name);

}  // namespace vuo
