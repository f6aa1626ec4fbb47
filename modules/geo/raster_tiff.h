#pragma once
// The picture side of the raster commands: information, previews and values of a GeoTIFF, answered from the
// statistics sample, the smallest fitting level and one block, so a picture of any size answers at once.
// Then the raster calculator over GeoTIFF pictures: the inputs must lie on one pixel grid, and the result, a
// one-band f32 picture with its halved levels, is written strip by strip so that it is never held whole.
#include <cstdint>
#include <string>
#include <vector>

#include "kernel/context.h"
#include "kernel/error.h"
#include "kernel/json.h"
#include "modules/geo/formula.h"
#include "modules/geo/geotiff.h"
#include "modules/geo/raster_inputs.h"

namespace vuo {

Result<Json> raster_info_picture(const PicturePtr& picture, const Json& args);
Result<Json> raster_preview_picture(const PicturePtr& picture, const Json& args);
Result<Json> raster_value_picture(const PicturePtr& picture, const Json& args);

inline constexpr std::uint64_t kMaxCalcPictureCells = 25'000'000;
// What one strip may read of all inputs together, in cells.
inline constexpr std::uint64_t kMaxStripInputCells = 33'554'432;

// The first picture's cell count when every input matches it in size, coordinate system and transform.
Result<std::uint64_t> check_same_grid(const std::vector<CalcInput>& inputs, const std::vector<PicturePtr>& pictures);

Result<Json> raster_calc_pictures(const JobContext& job, const Context& ctx, const std::vector<CalcInput>& inputs,
                                  const std::vector<PicturePtr>& pictures, const std::string& formula,
                                  const std::string& name, bool register_source);

// One value per cell of a strip, NaN for no value; the strip's own FormulaContext.
Result<std::vector<double>> calc_strip(const Formula& formula, const std::vector<CalcInput>& inputs,
                                       const std::vector<std::vector<double>>& strips);

// Rows per strip for n inputs: whole blocks of the first picture for about 4 million input cells, lowered so
// that n × width × rows stays within 33,554,432 (at least one row).
std::uint32_t calc_rows_per_strip(const Picture& first, std::size_t inputs);

}  // namespace vuo
