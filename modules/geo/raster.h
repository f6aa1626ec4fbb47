#pragma once
// The raster commands over a stored grid file or picture: "geo.raster_info", "geo.raster_preview" and
// "geo.raster_value" (the grid side here, pictures in raster_tiff), and the raster calculator, job kind
// "geo.raster_calc": a formula over same-sized grids or pictures, stored as a new grid or picture and, when
// asked, registered as a raster source.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kernel/context.h"
#include "kernel/error.h"
#include "kernel/json.h"
#include "modules/geo/grid.h"
#include "modules/geo/raster_inputs.h"

namespace vuo {

// Handlers of the three read-only commands; a picture goes to its side in raster_tiff.
Result<Json> raster_info(const Context& ctx, const Json& args);
Result<Json> raster_preview(const Context& ctx, const Json& args);
Result<Json> raster_value(const Context& ctx, const Json& args);

// (row, column) of the cell holding the place; the eastern and southern edge lines belong to the last cell.
std::optional<std::pair<std::uint64_t, std::uint64_t>> grid_cell_at(const Grid& grid, double lon, double lat);
// (width, height) of a preview whose longer side is at most `largest`, never larger than the raster.
std::pair<std::uint64_t, std::uint64_t> preview_size(std::uint64_t width, std::uint64_t height, std::uint64_t largest);

// What both sides of the commands read from the arguments as handed to them: "max_size" as a whole number
// limited to 1 … 256 (128 otherwise), a coordinate as a number (NaN otherwise), a text argument when it is one.
std::uint32_t preview_largest(const Json& args);
double coordinate_arg(const Json& args, const char* key);
std::optional<std::string> text_arg(const Json& args, const char* key);

Result<Json> run_raster_calc(JobContext& job);

Result<void> check_grids_match(const std::vector<CalcInput>& inputs, const std::vector<GridPtr>& grids);

Result<Json> raster_calc_grids(const JobContext& job, const Context& ctx, const std::vector<CalcInput>& inputs,
                               const std::vector<GridPtr>& grids, const std::string& formula, const std::string& name,
                               bool register_source);

// A "sources" document of kind "raster" for a stored result, created with system rights for the caller's
// organisation and user; the caller checked "sources:write".
Result<std::string> register_raster_source(const Context& ctx, const std::string& name, const std::string& file_id,
                                           const std::string& format, const std::array<double, 4>& bbox,
                                           const Json& meta);

// The answer both kinds of calculation give.
Json raster_calc_answer(const std::string& file_id, const std::optional<std::string>& source, std::uint64_t cells,
                        std::uint64_t nodata_cells, std::optional<double> min, std::optional<double> max);

}  // namespace vuo
