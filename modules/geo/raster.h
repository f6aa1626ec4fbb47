#pragma once
// The raster calculator, job kind "geo.raster_calc": a formula over same-sized grids or pictures, stored as a
// new grid or picture and, when asked, registered as a raster source.
#include <array>
#include <string>
#include <vector>

#include "kernel/context.h"
#include "kernel/error.h"
#include "kernel/json.h"
#include "modules/geo/grid.h"
#include "modules/geo/raster_inputs.h"

namespace vuo {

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
