#pragma once
// The inputs of a raster operation: a stored file that is a GeoTIFF picture or a grid file, and the
// calculator's "inputs" object read into named inputs, opened as all pictures or all grids.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kernel/context.h"
#include "kernel/error.h"
#include "kernel/json.h"
#include "modules/geo/geotiff.h"
#include "modules/geo/grid.h"

namespace vuo {

inline constexpr std::size_t kMaxCalcInputs = 100;
inline constexpr std::uint64_t kMaxCalcGridValues = 200'000'000;

struct CalcInput {
    std::string name;
    std::string file_id;
    std::optional<std::string> band;  // what followed the first "#"
};

// The picture when the file is a TIFF; none for any other file unless its name ends .tif or .tiff.
Result<std::optional<PicturePtr>> open_raster_input(const Context& ctx, const std::string& file_id);

// The entries in key order; the first name or value that cannot be used is the answer.
Result<std::vector<CalcInput>> parse_calc_inputs(const Json& inputs);

// The pictures in input order, none when no input is a picture; some of each is refused.
Result<std::optional<std::vector<PicturePtr>>> open_calc_pictures(const Context& ctx,
                                                                   const std::vector<CalcInput>& inputs);

// The grids in input order. An input naming a file read before shares its grid. The values held by all of
// them together (width × height × bands per input) stay within 200 million.
Result<std::vector<GridPtr>> read_calc_grids(const Context& ctx, const std::vector<CalcInput>& inputs);

}  // namespace vuo
