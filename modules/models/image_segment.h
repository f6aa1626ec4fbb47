#pragma once
// What a segmentation model answers: a class for every pixel of each chip, pasted into a class raster that
// covers the whole picture in a temporary file of one byte per pixel, then written as a one-band GeoTIFF
// class picture, stored, and outlined into area features. Memory stays bounded whatever the picture's size.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kernel/context.h"
#include "kernel/document.h"
#include "kernel/error.h"
#include "kernel/files/anonymous_file.h"
#include "kernel/json.h"
#include "modules/geo/geotiff.h"
#include "modules/models/image_chips.h"
#include "modules/models/image_onnx.h"
#include "modules/models/image_params.h"
#include "modules/models/image_vector.h"

namespace vuo {

inline constexpr const char* kTooManyPiecesNote =
    "The result has too many tiny pieces to outline as shapes. The class picture was saved; raise min_cells or "
    "the score threshold to get shapes.";

// One byte per picture pixel, row-major: 0 … 254 a class, 255 no picture data. Starts as zeros.
struct ClassRaster {
    AnonymousFile file;
    std::uint32_t width = 0, height = 0;
};
Result<ClassRaster> new_class_raster(std::uint32_t width, std::uint32_t height);

// The chip's S × S classes from its one answer, nearest cell when the answer has another size.
Result<std::vector<std::uint8_t>> segment_chip_classes(const ModelOutput& answer, const PictureModelSettings& settings,
                                                       std::uint32_t size);

// Writes the rows of the chip's central part: its class where the chip was valid, else 255.
Status paste_chip_classes(ClassRaster& raster, std::uint32_t x, std::uint32_t y, const ChipPart& part,
                          const std::vector<std::uint8_t>& classes, const std::vector<std::uint8_t>& valid,
                          std::uint32_t size);

// Fractions 0 … 1; an error (a cancelled job) ends the writing with it.
using SegmentProgress = std::function<Status(double)>;

struct SegmentPicture {
    Document file;                    // "<picture name> classes.tif"
    std::vector<Json> features;       // one per area placed on the map, in outline order
    std::optional<std::string> note;  // the outliner gave up: no features
};

// Writes, stores and outlines the class raster, which it closes in every case.
Result<SegmentPicture> write_segment_picture(const Context& ctx, const Picture& picture,
                                             const PictureModelSettings& settings, ClassRaster raster,
                                             const std::string& picture_name, const SegmentProgress& progress);

// Class names of areas: a single name in `classes` names class 1 only; else entry n; else "class_<n>".
std::string segment_class_name(const PictureModelSettings& settings, std::uint64_t cls);

// {"geometry", "label", "properties": {"area_km2", "cells", "class", "picture"}}; nothing when a point of
// the area has no finite place on the map.
std::optional<Json> area_feature(const Picture& picture, const PictureModelSettings& settings,
                                 const std::string& picture_name, const area_outline::ClassArea& area);

// RowsPerStrip of the class picture: 4,000,000 cells, in whole blocks of the picture, at most its height.
std::uint32_t segment_rows_per_strip(const Picture& picture);

// The class picture alone, without storing or outlining (the writing benchmark's part).
Result<AnonymousFile> write_class_picture_file(const Picture& picture, ClassRaster& raster,
                                               const SegmentProgress& progress);

}  // namespace vuo
