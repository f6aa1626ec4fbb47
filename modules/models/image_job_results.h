#pragma once
// What a picture model run leaves behind: a ready vector source of its boxes, areas or label, and for
// segmentation the class picture stored and registered as a raster source.
#include <optional>
#include <string>
#include <vector>

#include "kernel/document.h"
#include "kernel/error.h"
#include "kernel/json.h"
#include "modules/models/image_chips.h"
#include "modules/models/image_job.h"

namespace vuo {

// The trimmed `output_name` of the job, else "<model> on <picture>", with " (test area)" for a part of it.
std::string picture_output_name(const PictureRun& run);
// Creates the source, stores the features and marks it ready; a source whose features cannot be stored is
// removed again.
Result<Document> save_picture_results(const PictureRun& run, const std::vector<Json>& features, const std::string& label);
// The same with the features as records for the store and the source's style (see uniform_class_style).
Result<Document> save_picture_records(const PictureRun& run, const std::vector<NewFeature>& records,
                                      const std::optional<Json>& style, const std::string& label);
// Every chip's classes into a class raster, then the class picture, its areas and both sources.
Result<Json> run_segmentation(PictureRun& run);

}  // namespace vuo
