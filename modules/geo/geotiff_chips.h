#pragma once
// Pictures as inputs of model runs: a pixel classifier run over one window through the class strip writer it
// is given, and rows read back from a raw file of fixed-length rows. Picture models' chips are in
// modules/models/image_chips.h.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kernel/context.h"
#include "kernel/error.h"
#include "kernel/files/anonymous_file.h"
#include "modules/geo/geotiff.h"
#include "modules/geo/geotiff_geotags.h"
#include "modules/geo/geotiff_read.h"
#include "modules/geo/geotiff_window.h"
#include "modules/geo/run_polygons.h"
#include "modules/models/pixel_model.h"

namespace vuo {

struct ClassifiedWindow {
    AnonymousFile file;
    std::vector<std::string> class_names;
    std::vector<std::uint64_t> class_pixels;
    std::vector<double> class_areas;  // km²
    std::vector<ClassRun> outline_pieces;
    std::uint64_t pixel_count = 0;
    std::uint32_t chunk_count = 0;
    std::uint32_t rows_per_chunk = 0;
    bool too_many_pieces = false;
};

// What the class strip writer works with: the job (for progress), the window, the picture, the model, the
// outline switch, and the counters it fills (all of `counts` but its file).
struct ClassifyState {
    const JobContext& job;
    PixelWindow window;
    PicturePtr picture;
    const PixelModel& model;
    bool outline = false;
    ClassifiedWindow& counts;
};

// Writes the window's one-band 8-bit class picture strip by strip and answers it, or the error that stopped it.
using ClassStripWriter =
    std::function<Result<AnonymousFile>(const Georef& georef, std::uint32_t rows_per_strip, ClassifyState& state)>;

Result<ClassifiedWindow> classify_window(const JobContext& job, const PicturePtr& picture, const PixelModel& model,
                                         std::uint64_t cell_budget, bool outline, const PixelWindow& window,
                                         const ClassStripWriter& write_class_strips);

// A raw file of fixed-length rows: row r holds bytes r × row_length up to (r + 1) × row_length.
struct RowFile {
    AnonymousFile& file;
    std::uint32_t row_length = 0;
};

// Rows first … end − 1; first = end gives no bytes. Every failure, a range that ends before it starts
// included, is the internal error.
Result<std::string> read_file_rows(RowFile& rows, std::uint32_t first, std::uint32_t end);

}  // namespace vuo
