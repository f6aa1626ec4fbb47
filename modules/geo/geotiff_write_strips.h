#pragma once
// The one writer of computed pictures: a one-band uncompressed GeoTIFF built strip by strip, from the top, in
// an anonymous temporary file, with its own halved levels when its longer side passes 2048 pixels. Memory
// holds one strip of the result whatever its size.
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "kernel/context.h"
#include "kernel/error.h"
#include "kernel/files/anonymous_file.h"
#include "modules/geo/formula.h"
#include "modules/geo/geotiff_geotags.h"
#include "modules/geo/tiff_writer.h"

namespace vuo {

// Fills `samples` (given empty, capacity kept from the last strip) with the width × (end − first) samples of
// rows first … end − 1, row-major; or answers the error that ends the writing.
template <class T>
using StripFunction = std::function<Status(std::uint32_t first, std::uint32_t end, std::vector<T>& samples)>;

struct StripWriteOptions {
    std::uint64_t classic_limit = kClassicTiffLimit;  // a larger file is written as BigTIFF
};

// Instances: float (f32 results, levels by averaging that leaves nodata out) and std::uint8_t (class
// pictures, levels by the top-left sample). Rows per strip 0 counts as 1, more than the height as the height.
// Answers the finished picture positioned at its first byte; on any failure no file is left.
template <class T>
Result<AnonymousFile> write_strips(const Georef& georef, T nodata, std::uint32_t rows_per_strip,
                                   const StripFunction<T>& strip, const StripWriteOptions& options = {});

// The raster calculator's running figures, filled strip by strip.
struct CalcStats {
    std::optional<double> min, max;  // of the valid values, at full precision
    std::uint64_t valid = 0, nodata = 0;
};

// Rows first … end − 1 of each input's band, in input order, nodata as NaN.
Result<std::vector<std::vector<double>>> collect_strip_inputs(const std::vector<PicturePtr>& pictures,
                                                              const std::vector<std::uint32_t>& bands,
                                                              std::uint32_t first, std::uint32_t end);

// The calculator's picture: each strip reports progress ("Calculating the new picture", where a cancel is
// seen), reads its inputs, evaluates the formula, counts into `stats` and is stored as f32 with −9999 for NaN.
Result<AnonymousFile> write_calc_picture(const JobContext& job, const Georef& georef, std::uint32_t rows_per_strip,
                                         const std::vector<PicturePtr>& pictures,
                                         const std::vector<std::uint32_t>& bands,
                                         const std::vector<CalcInput>& inputs, const Formula& formula,
                                         CalcStats& stats);

}  // namespace vuo
